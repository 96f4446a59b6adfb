#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

#include "adapter/port_reserver.h"

namespace veltrano {
namespace {

// A socket bound to the address and port without SO_REUSEADDR: the host's
// own bind() to it fails, and connect() does not pick it as an ephemeral port.
// The relay's replies never reach it: they are captured before the socket layer.
class SocketPortReserver final : public PortReserver {
public:
    std::shared_ptr<void> reserve(uint8_t proto, IPv4 ip, uint16_t port) override {
        const int type = proto == 6 ? SOCK_STREAM : SOCK_DGRAM;
        const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (fd < 0) return holdsNothing();  // out of descriptors: map without the guard
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(ip.value);
        sa.sin_port = htons(port);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
            const int err = errno;
            ::close(fd);
            if (err == EADDRINUSE) return nullptr;
            return holdsNothing();  // not a local address (yet): nothing to guard
        }
        return std::shared_ptr<void>(new int(fd), [](void* p) {
            auto* held = static_cast<int*>(p);
            ::close(*held);
            delete held;
        });
    }

private:
    static std::shared_ptr<void> holdsNothing() { return std::make_shared<int>(-1); }
};

}  // namespace

std::shared_ptr<PortReserver> makeSocketPortReserver() {
    return std::make_shared<SocketPortReserver>();
}

}  // namespace veltrano
