/*
 * Loads libraries with LoadLibraryExW, looks up symbols with GetProcAddress, and frees the module
 * when the last shared_ptr is released. Paths are passed as wide strings, so non-ASCII folder
 * names reach the loader intact.
 */
#include <windows.h>

#include "common/dynamic_library.h"
#include "common/wintext.h"

namespace veltrano {

Result<std::shared_ptr<DynamicLibrary>> DynamicLibrary::open(const std::filesystem::path& path) {
    // The library's own dependencies are looked for beside it first.
    HMODULE module =
        ::LoadLibraryExW(path.wstring().c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr)
        return fail(windowsError("LoadLibrary " + path.string(), ::GetLastError()));
    return std::shared_ptr<DynamicLibrary>(new DynamicLibrary(module));
}

// module_ holds the HMODULE as a void*, so it is cast back before FreeLibrary.
DynamicLibrary::~DynamicLibrary() { ::FreeLibrary(static_cast<HMODULE>(module_)); }

void* DynamicLibrary::symbol(const char* name) const {
    // GetProcAddress returns a function pointer type; it is cast to void* for the platform-neutral
    // interface.
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(module_), name));
}

}  // namespace veltrano
