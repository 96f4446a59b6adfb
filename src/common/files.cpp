#include "common/files.h"

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

namespace veltrano {

Result<std::string> readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::error_code ec;
        const int err = std::filesystem::exists(path, ec) ? EACCES : ENOENT;
        return fail(errnoError("could not read " + path.string(), err));
    }
    std::ostringstream content;
    content << in.rdbuf();
    if (in.bad()) return fail(errnoError("could not read " + path.string(), EIO));
    return content.str();
}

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
