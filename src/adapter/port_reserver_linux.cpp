#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "adapter/port_reserver.h"

namespace veltrano {
namespace {

// A socket bound to the address and port without SO_REUSEADDR: the host's
// own bind() to it fails, and connect() does not pick it as an ephemeral port.
// The relay's replies never reach it: they are captured before the socket layer.
//
// Each guard costs a descriptor for the mapping's life, so guards stop at a
// budget well inside the process's limit: a burst of connections must never
// take the descriptors that link discovery, the probes and the API need.
// Mappings beyond it go unguarded, which is how a NAT elsewhere on the path
// would treat them.
class SocketPortReserver final : public PortReserver {
public:
    SocketPortReserver() : budget_(budgetOfLimit()) {}

    std::shared_ptr<void> reserve(uint8_t proto, IPv4 ip, uint16_t port) override {
        if (held_->load(std::memory_order_relaxed) >= budget_) return holdsNothing();
        const int fd = openBound(proto, ip.value, port);
        if (fd == -EADDRINUSE) {
            // A datagram socket bound to every address (0.0.0.0) holds the
            // port on the link too; that is the client itself sending from
            // it, so its port may be kept. A holder of the link's address
            // alone leaves another local address free.
            if (proto == protoUDP && holdsEveryAddress(ip, port)) return holdsNothing();
            return nullptr;
        }
        if (fd < 0) return holdsNothing();  // no such local address (yet), no descriptor
        held_->fetch_add(1, std::memory_order_relaxed);
        return std::shared_ptr<void>(new int(fd), [held = held_](void* p) {
            auto* guard = static_cast<int*>(p);
            ::close(*guard);
            held->fetch_sub(1, std::memory_order_relaxed);
            delete guard;
        });
    }

private:
    // A quarter of the descriptor limit, within [256, 65536].
    static size_t budgetOfLimit() {
        rlimit r{};
        if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return 65536;
        return std::clamp<size_t>(static_cast<size_t>(r.rlim_cur) / 4, 256, 65536);
    }

    // The bound socket, or -errno.
    static int openBound(uint8_t proto, uint32_t address, uint16_t port) {
        const int type = proto == protoTCP ? SOCK_STREAM : SOCK_DGRAM;
        const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
        if (fd < 0) return -errno;
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(address);
        sa.sin_port = htons(port);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
            const int err = errno;
            ::close(fd);
            return -err;
        }
        return fd;
    }

    static bool holdsEveryAddress(IPv4 taken, uint16_t port) {
        // Every 127/8 address is local.
        const uint32_t other = taken.value == 0x7F000002 ? 0x7F000003 : 0x7F000002;
        const int fd = openBound(protoUDP, other, port);
        if (fd >= 0) ::close(fd);
        return fd == -EADDRINUSE;
    }

    static std::shared_ptr<void> holdsNothing() { return std::make_shared<int>(-1); }

    const size_t budget_;
    // Shared with the guards' deleters, which may outlive the reserver.
    std::shared_ptr<std::atomic<size_t>> held_ = std::make_shared<std::atomic<size_t>>(0);
};

}  // namespace

std::shared_ptr<PortReserver> makeSocketPortReserver() {
    return std::make_shared<SocketPortReserver>();
}

}  // namespace veltrano
