#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "common/signals.h"
#include "system/service.h"

namespace veltrano {
namespace {

bool envSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

}  // namespace

ServiceRun runAsService(const std::function<void()>& begin,
                        const std::function<Result<void>()>& run, const std::function<void()>& stop,
                        const std::function<void(std::string_view)>& log) {
    // systemd gives every process of a unit its invocation id, and a
    // notify-type unit its socket; a console start has neither.
    if (!envSet("INVOCATION_ID") && !envSet("NOTIFY_SOCKET")) return {false, {}};
    begin();
    onTerminationSignal([stop, log] {
        if (log) log("service Stop/Shutdown received — stopping the app");
        notifyServiceManager("STOPPING=1");
        stop();
    });
    return {true, run()};
}

void notifyServiceManager(std::string_view state) {
    const char* socketName = std::getenv("NOTIFY_SOCKET");
    if (socketName == nullptr || *socketName == '\0') return;
    const std::string name(socketName);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // An abstract socket is written with a leading '@' and named with a
    // leading NUL; its name is not NUL-terminated.
    if (name[0] != '/' && name[0] != '@') return;
    if (name.size() >= sizeof(addr.sun_path)) return;
    std::memcpy(addr.sun_path, name.data(), name.size());
    if (name[0] == '@') addr.sun_path[0] = '\0';
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                            (name[0] == '/' ? 1 : 0));
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    (void)::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL,
                   reinterpret_cast<const sockaddr*>(&addr), len);
    ::close(fd);
}

std::filesystem::path serviceStateDirectory(const std::filesystem::path& exe) {
    const std::string dir = exe.parent_path().lexically_normal().string();
    if (dir == "/usr" || dir.starts_with("/usr/")) return "/var/lib/veltrano";
    return exe.parent_path();
}

}  // namespace veltrano
