/*
 * Loads libraries with dlopen, looks up symbols with dlsym, and closes the library with dlclose
 * when the last shared_ptr is released.
 */
#include <dlfcn.h>

#include "common/dynamic_library.h"

namespace veltrano {

Result<std::shared_ptr<DynamicLibrary>> DynamicLibrary::open(const std::filesystem::path& path) {
    // RTLD_NOW resolves every symbol at load, so a missing one fails here, not at its first call.
    // RTLD_LOCAL keeps the library's symbols from serving later loads.
    void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        const char* why = ::dlerror();
        // Every load failure is reported as notFound, with dlerror's text when the loader gives
        // one.
        return fail(ErrorKind::notFound, why != nullptr ? why : "could not load " + path.string());
    }
    // `new` is used because the constructor is private, and make_shared cannot reach it.
    return std::shared_ptr<DynamicLibrary>(new DynamicLibrary(module));
}

DynamicLibrary::~DynamicLibrary() { ::dlclose(module_); }

void* DynamicLibrary::symbol(const char* name) const { return ::dlsym(module_, name); }

}  // namespace veltrano
