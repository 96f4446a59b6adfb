#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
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

std::optional<int> tapOwner(const std::string& name) {
    namespace fs = std::filesystem;
    // The kernel names a TUN/TAP descriptor's device in its fdinfo; a device
    // of the same name in another network namespace is another device.
    auto netns = [](const fs::path& proc) {
        struct stat st {};
        if (::stat((proc / "ns/net").c_str(), &st) != 0) return std::pair<dev_t, ino_t>{};
        return std::pair{st.st_dev, st.st_ino};
    };
    const auto ours = netns("/proc/thread-self");
    const std::string wanted = "iff:\t" + name;
    const int self = ::getpid();
    std::error_code ec;
    for (const auto& proc : fs::directory_iterator("/proc", ec)) {
        const std::string pidText = proc.path().filename().string();
        if (pidText.empty() || !std::ranges::all_of(pidText, ::isdigit)) continue;
        const int pid = std::stoi(pidText);
        if (pid == self || netns(proc.path()) != ours) continue;
        std::error_code fdErr;
        for (const auto& fd : fs::directory_iterator(proc.path() / "fdinfo", fdErr)) {
            std::ifstream in(fd.path());
            for (std::string line; std::getline(in, line);) {
                if (line == wanted) return pid;
            }
        }
    }
    return std::nullopt;
}

std::string tapInstallNoteText() { return {}; }

std::string tunDriverVersion() {
    // A tun driver built as a module says its version; a built-in one is
    // the kernel's own.
    std::string version;
    if (std::ifstream in("/sys/module/tun/version");
        in && std::getline(in, version) && !version.empty())
        return "tun " + version;
    utsname u{};
    if (::uname(&u) != 0) return {};
    return std::string("tun (kernel ") + u.release + ")";
}

Result<void> tapDriverInstall(CommandRunner& runner) {
    if (tapAvailable().first) return {};
    // A kernel with tun as a module loads it on the first open of the node
    // only where the node exists; a minimal system (a container) may have
    // neither.
    std::string modprobeNote;
    auto loaded = runner.run(Command{"modprobe", {"tun"}, std::chrono::seconds(30)});
    if (!loaded) {
        modprobeNote = "; modprobe tun: " + loaded.error().message();
    } else if (loaded->exitCode != 0) {
        modprobeNote = "; modprobe tun: " + std::string(trimSpace(loaded->output));
    }
    struct stat st {};
    if (::stat("/dev/net/tun", &st) != 0 && errno == ENOENT) {
        ::mkdir("/dev/net", 0755);
        // The kernel's fixed number for the tun device: misc major 10, minor 200.
        if (::mknod("/dev/net/tun", S_IFCHR | 0666, makedev(10, 200)) != 0) {
            const int e = errno;
            modprobeNote += std::string("; could not make /dev/net/tun: ") + std::strerror(e);
        }
    }
    if (auto [ok, why] = tapAvailable(); !ok) return fail(why + modprobeNote);
    return {};
}

std::string tapDriverInstalledMessage(const std::string& version) {
    return "The kernel's TUN/TAP driver is ready" + (version.empty() ? "" : " (" + version + ")") +
           ". The adapter device \"Veltrano\" is made when you turn the adapter ON.";
}

std::string tapDriverRemovedMessage() {
    return "The Veltrano adapter device is removed. The kernel's TUN/TAP driver stays: it is "
           "part of the system, and Linux is back on its normal networking.";
}

bool tapDriverFilesEmbedded() { return true; }

}  // namespace veltrano
