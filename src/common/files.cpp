#include "common/files.h"

#include <system_error>

namespace veltrano {

std::filesystem::path locateStateFile(std::string_view name, const std::filesystem::path& exeDir) {
    std::error_code ec;
    const std::filesystem::path local(name);
    if (std::filesystem::is_regular_file(local, ec)) return local;
    return exeDir / local;
}

std::filesystem::path mustAbs(const std::filesystem::path& path) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(path, ec);
    return ec ? path : abs;
}

}  // namespace veltrano
