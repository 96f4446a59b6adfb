// Link changes from the kernel's routing socket: a dump of every device
// first, then each RTM_NEWLINK as it comes (an MTU change is one).
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "adapter/link_mtu.h"

namespace veltrano {
namespace {

// Owns the routing socket and the eventfd and closes both in its destructor; its task reads the
// socket and writes each device's name and MTU into the shared LinkMtus table.
class NetlinkMtuWatch final : public LinkMtuWatch {
public:
    // askAll runs before the task starts, so seq_ is only ever used by one thread at a time. The
    // dump's answers wait on the socket until run reads them.
    NetlinkMtuWatch(LinkMtus& mtus, int fd, int wake) : mtus_(mtus), fd_(fd), wake_(wake) {
        asked_ = askAll();
        task_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    ~NetlinkMtuWatch() override {
        // request_stop alone does not wake a poll that has no timeout; the eventfd write does. The
        // join comes before the closes, so the task never polls a closed descriptor.
        task_.request_stop();
        const uint64_t one = 1;
        (void)!::write(wake_, &one, sizeof one);
        if (task_.joinable()) task_.join();
        ::close(fd_);
        ::close(wake_);
    }
    NetlinkMtuWatch(const NetlinkMtuWatch&) = delete;
    NetlinkMtuWatch& operator=(const NetlinkMtuWatch&) = delete;

    // Whether the first question for every device went out.
    [[nodiscard]] bool asked() const { return asked_; }

private:
    // Asks for every device; the answers come in like the changes.
    bool askAll() {
        struct {
            nlmsghdr header;
            ifinfomsg body;
        } request{};
        // The length covers the header and the ifinfomsg together; NLM_F_DUMP asks for every
        // device, and AF_UNSPEC limits no family.
        request.header.nlmsg_len = sizeof request;
        request.header.nlmsg_type = RTM_GETLINK;
        request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        request.header.nlmsg_seq = ++seq_;
        request.body.ifi_family = AF_UNSPEC;
        // A zeroed sockaddr_nl (port 0) addresses the kernel.
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        return ::sendto(fd_, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
                        sizeof kernel) == static_cast<ssize_t>(sizeof request);
    }

    void run(std::stop_token stop) {
        std::vector<uint8_t> buffer(64 * 1024);
        while (!stop.stop_requested()) {
            pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
            // Any poll error other than EINTR ends the task, and the table is no longer updated.
            if (::poll(fds, 2, -1) < 0) {
                if (errno == EINTR) continue;
                return;
            }
            // The wake event is checked first, so a stop ends the task even while link messages
            // are still waiting.
            if (fds[1].revents & POLLIN) return;
            // If recv fails with an error other than ENOBUFS, the loop goes back to poll.
            const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n < 0) {
                // Changes were lost while the socket was full: read them all again.
                if (errno == ENOBUFS) (void)askAll();
                continue;
            }
            // One read can hold several netlink messages, for example one part of the dump.
            take(buffer.data(), static_cast<size_t>(n));
        }
    }

    void take(const uint8_t* data, size_t size) {
        auto len = static_cast<unsigned>(size);
        for (auto* m = reinterpret_cast<const nlmsghdr*>(data); NLMSG_OK(m, len);
             m = NLMSG_NEXT(m, len)) {
            // Only complete RTM_NEWLINK messages are used. Nothing here removes an entry, so a
            // deleted device keeps its last MTU in the table.
            if (m->nlmsg_type != RTM_NEWLINK || m->nlmsg_len < NLMSG_LENGTH(sizeof(ifinfomsg)))
                continue;
            const auto* info = static_cast<const ifinfomsg*>(NLMSG_DATA(m));
            std::string name;
            size_t mtu = 0;
            // rest is the number of attribute bytes after the aligned ifinfomsg; RTA_OK stops at
            // an attribute that is short or runs past the message.
            int rest = static_cast<int>(m->nlmsg_len - NLMSG_LENGTH(sizeof(ifinfomsg)));
            for (auto* a = reinterpret_cast<const rtattr*>(reinterpret_cast<const uint8_t*>(info) +
                                                           NLMSG_ALIGN(sizeof(ifinfomsg)));
                 RTA_OK(a, rest); a = RTA_NEXT(a, rest)) {
                const auto* value = static_cast<const char*>(RTA_DATA(a));
                if (a->rta_type == IFLA_IFNAME) {
                    // strnlen keeps a name that has no terminator inside its payload.
                    name.assign(value, ::strnlen(value, RTA_PAYLOAD(a)));
                } else if (a->rta_type == IFLA_MTU && RTA_PAYLOAD(a) >= sizeof(uint32_t)) {
                    uint32_t v = 0;
                    // memcpy avoids reading an unaligned uint32_t; a payload shorter than four
                    // bytes is ignored.
                    std::memcpy(&v, value, sizeof v);
                    mtu = v;
                }
            }
            // A message without a name or a nonzero MTU leaves the table unchanged.
            if (!name.empty() && mtu > 0) mtus_.set(name, mtu);
        }
    }

    LinkMtus& mtus_;
    const int fd_;
    const int wake_;
    uint32_t seq_ = 0;  // askAll runs in the constructor, then only on the task
    bool asked_ = false;
    std::jthread task_;
};

}  // namespace

Result<std::unique_ptr<LinkMtuWatch>> watchLinkMtus(LinkMtus& mtus) {
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return fail(errnoError("could not open a routing socket", errno));
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    // RTMGRP_LINK subscribes the socket to link events, so changes arrive without being asked for.
    local.nl_groups = RTMGRP_LINK;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        const int err = errno;
        ::close(fd);
        return fail(errnoError("could not follow the link changes", err));
    }
    // The nonblocking flag keeps the destructor's write from waiting.
    const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        const int err = errno;
        ::close(fd);
        return fail(errnoError("could not create the watch's wake-up event", err));
    }
    auto watch = std::make_unique<NetlinkMtuWatch>(mtus, fd, wake);
    // On this return the watch is destroyed, and its destructor stops the task and closes both
    // descriptors.
    if (!watch->asked()) return fail("could not ask the kernel for its links");
    return std::unique_ptr<LinkMtuWatch>(std::move(watch));
}

}  // namespace veltrano
