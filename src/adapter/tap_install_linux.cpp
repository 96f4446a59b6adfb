#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "adapter/tap_install.h"
#include "common/format.h"

namespace veltrano {

std::pair<bool, std::string> tapAvailable() {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        const int e = errno;
        return {false, std::string("cannot open /dev/net/tun: ") + std::strerror(e) +
                           (e == ENOENT                 ? " (the tun module is not loaded)"
                            : e == EACCES || e == EPERM ? " (Veltrano must run as root)"
                                                        : "")};
    }
    ::close(fd);
    return {true, ""};
}

Result<void> tapInstallIfNeeded() {
    if (auto [ok, why] = tapAvailable(); !ok)
        return fail("the TAP device cannot be created: " + why);
    return {};
}

Result<TapAdapter> findTapAdapter(const std::string& name) {
    namespace fs = std::filesystem;
    const fs::path dir = fs::path("/sys/class/net") / name;
    std::error_code ec;
    // Only tun/tap devices have tun_flags; a physical link of the same name
    // is not ours.
    if (name.empty() || name.find('/') != std::string::npos || !fs::exists(dir / "tun_flags", ec)) {
        return fail("no TAP adapter named " + quote(name) + " exists");
    }
    std::ifstream in(dir / "ifindex");
    std::string index;
    std::getline(in, index);
    return TapAdapter{std::string(trimSpace(index)), name};
}

std::string tapInstallNoteText() { return {}; }

}  // namespace veltrano
