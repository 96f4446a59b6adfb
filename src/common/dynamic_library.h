// A shared library loaded at run time by its full path: the program names
// the file it wants (one beside the executable), so neither the working
// folder nor PATH can hand it another of the same name.
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "common/error.h"

namespace veltrano {

class DynamicLibrary {
public:
    // Loads the file at `path`. Errors carry the loader's own text and, on
    // Windows, its error code (126 for a file that is not there).
    [[nodiscard]] static Result<std::shared_ptr<DynamicLibrary>> open(
        const std::filesystem::path& path);

    ~DynamicLibrary();
    DynamicLibrary(const DynamicLibrary&) = delete;
    DynamicLibrary& operator=(const DynamicLibrary&) = delete;

    // The exported symbol's address; nullptr when the library has none of
    // that name. Thread-safe.
    [[nodiscard]] void* symbol(const char* name) const;

private:
    explicit DynamicLibrary(void* module) : module_(module) {}
    void* module_;
};

// The file `fileName` in the running executable's folder.
[[nodiscard]] Result<std::filesystem::path> besideExecutable(std::string_view fileName);

}  // namespace veltrano
