/*
 * Resolves a file name against the folder of the running executable.
 */
#include "common/dynamic_library.h"

#include "common/sys.h"

namespace veltrano {

Result<std::filesystem::path> besideExecutable(std::string_view fileName) {
    auto exe = executablePath();
    if (!exe) return fail(Error::wrap("could not find the exe's folder: ", exe.error()));
    // The name goes through std::u8string, so its bytes are read as UTF-8, not in the narrow code
    // page.
    return exe->parent_path() /
           std::filesystem::path(std::u8string(fileName.begin(), fileName.end()));
}

}  // namespace veltrano
