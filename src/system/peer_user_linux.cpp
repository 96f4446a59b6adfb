/*
 * Linux side of PeerUsers: finds the uid that owns the client's socket with a netlink sock_diag
 * query, falls back to /proc/net/tcp or tcp6, and builds the account from the user database. whoIs
 * reaches the proc files only when sock_diag fails for a reason other than notFound, so the
 * kernel's "no such socket" answer is final. IPv4 clients that arrive as ::ffff:a.b.c.d are
 * unmapped before either lookup, because the client's socket is an IPv4 one.
 */
#include <arpa/inet.h>
#include <grp.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "common/files.h"
#include "common/ipv4.h"
#include "system/peer_user.h"

namespace veltrano {
namespace {

// Owns a file descriptor, closes it on destruction and cannot be copied. A negative value, as a
// failed socket() gives, is left alone.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    [[nodiscard]] int get() const { return fd_; }

private:
    int fd_;
};

// An IPv4 client of a dual-stack listener shows as ::ffff:a.b.c.d; its
// socket is an IPv4 one.
std::string unmapped(const std::string& addr) {
    if (addr.starts_with("::ffff:") && IPv4::parse(std::string_view(addr).substr(7))) {
        return addr.substr(7);
    }
    return addr;
}

// Asks the kernel for the one socket whose local end is the client's and
// whose remote end is ours: the client's own socket, never our accepted one.
Result<std::uint32_t> askSockDiag(const ConnectionEnds& ends) {
    const std::string remote = unmapped(ends.remoteAddr);
    const std::string local = unmapped(ends.localAddr);
    // The family follows the client's address after unmapping; a local address of the other family
    // then fails inet_pton below.
    const int family = IPv4::parse(remote) ? AF_INET : AF_INET6;

    struct {
        nlmsghdr header;
        inet_diag_req_v2 req;
    } msg{};
    msg.header.nlmsg_len = sizeof msg;
    msg.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.header.nlmsg_flags = NLM_F_REQUEST;
    msg.header.nlmsg_seq = 1;
    msg.req.sdiag_family = static_cast<std::uint8_t>(family);
    msg.req.sdiag_protocol = IPPROTO_TCP;
    // All TCP states are requested, and the four-tuple in id picks out the socket, with the
    // client's end as the source.
    msg.req.idiag_states = ~0u;
    msg.req.id.idiag_sport = htons(static_cast<std::uint16_t>(ends.remotePort));
    msg.req.id.idiag_dport = htons(static_cast<std::uint16_t>(ends.localPort));
    // No cookie is known, so the kernel matches by addresses and ports alone.
    msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (::inet_pton(family, remote.c_str(), msg.req.id.idiag_src) != 1 ||
        ::inet_pton(family, local.c_str(), msg.req.id.idiag_dst) != 1) {
        return fail("not an IP address: " + remote + " or " + local);
    }

    const Fd fd(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (fd.get() < 0) return fail(errnoError("sock_diag socket", errno));
    // The one-second receive timeout keeps a silent kernel from blocking the caller forever; an
    // expired wait shows up as a recv error.
    timeval tv{.tv_sec = 1, .tv_usec = 0};
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel) < 0) {
        return fail(errnoError("sock_diag request", errno));
    }
    alignas(nlmsghdr) char buf[8192];
    while (true) {
        const ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errnoError("sock_diag answer", errno));
        }
        // One recv may carry several netlink messages. The first error, DONE or answer decides the
        // result, and a buffer with none of them leads to another recv.
        int left = static_cast<int>(n);
        for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, left);
             h = NLMSG_NEXT(h, left)) {
            if (h->nlmsg_type == NLMSG_ERROR) {
                const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
                // ENOENT means the kernel has no socket with that tuple; it is reported as
                // notFound, the same as DONE.
                if (err->error == -ENOENT) {
                    return fail(ErrorKind::notFound, "no socket of this machine is the client");
                }
                return fail(errnoError("sock_diag", -err->error));
            }
            if (h->nlmsg_type == NLMSG_DONE) {
                return fail(ErrorKind::notFound, "no socket of this machine is the client");
            }
            if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
                return static_cast<const inet_diag_msg*>(NLMSG_DATA(h))->idiag_uid;
            }
        }
    }
}

Result<std::uint32_t> readProcNet(const ConnectionEnds& ends) {
    ConnectionEnds v4 = ends;
    v4.remoteAddr = unmapped(ends.remoteAddr);
    v4.localAddr = unmapped(ends.localAddr);
    const bool isV4 = IPv4::parse(v4.remoteAddr).has_value();
    auto text = readFile(isV4 ? "/proc/net/tcp" : "/proc/net/tcp6");
    if (!text) return fail(text.error());
    // IPv4 sockets are listed in tcp and all others in tcp6, so the unmapped ends are used only
    // for the IPv4 file.
    if (auto uid = findOwnerInProcNet(*text, isV4 ? v4 : ends, !isV4)) return *uid;
    return fail(ErrorKind::notFound, "no socket of this machine is the client");
}

// The user's primary group and every group the user database gives it. A
// uid without a passwd entry gets the overflow group and no others.
Caller accountOf(std::uint32_t uid, std::string& name) {
    Caller c{.uid = uid, .gid = kNoGroup, .groups = {}};
    std::vector<char> buf(16384);
    passwd pw{};
    passwd* found = nullptr;
    // getpwuid_r returns ERANGE when the buffer is too small, and the buffer is then doubled up to
    // 1 MiB. Past that, found stays null and the uid is treated as having no entry.
    while (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == ERANGE &&
           buf.size() < (1u << 20)) {
        buf.resize(buf.size() * 2);
    }
    if (!found) return c;
    name = pw.pw_name;
    c.gid = pw.pw_gid;
    int count = 32;
    std::vector<gid_t> groups(static_cast<size_t>(count));
    // When the array is too short, getgrouplist returns -1 and sets count to the size needed. The
    // array then grows to that size plus 32 and the call repeats, and the final count trims the
    // unused entries.
    while (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &count) < 0) {
        groups.resize(static_cast<size_t>(count) + 32);
        count = static_cast<int>(groups.size());
    }
    groups.resize(static_cast<size_t>(count));
    c.groups.assign(groups.begin(), groups.end());
    return c;
}

class SystemPeerUsers final : public PeerUsers {
public:
    Result<PeerUser> whoIs(const ConnectionEnds& ends) override {
        auto uid = askSockDiag(ends);
        // Without sock_diag (a kernel without inet_diag) the proc files tell
        // the same, more slowly.
        if (!uid && uid.error().kind() != ErrorKind::notFound) uid = readProcNet(ends);
        if (!uid) return fail(uid.error());
        PeerUser user;
        std::string name;
        user.account = accountOf(*uid, name);
        // Only uid 0 is admin here; group membership is left to the caller through the account's
        // groups.
        user.admin = *uid == 0;
        user.name =
            name.empty() ? fmt::format("uid {}", *uid) : fmt::format("{} (uid {})", name, *uid);
        return user;
    }

    std::optional<std::uint32_t> groupId(std::string_view name) override {
        const std::string n(name);
        std::vector<char> buf(16384);
        group gr{};
        group* found = nullptr;
        // Uses the same ERANGE doubling as accountOf. A missing group or a failed lookup gives
        // nullopt.
        while (::getgrnam_r(n.c_str(), &gr, buf.data(), buf.size(), &found) == ERANGE &&
               buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
        }
        if (!found) return std::nullopt;
        return gr.gr_gid;
    }
};

}  // namespace

std::unique_ptr<PeerUsers> makeSystemPeerUsers() { return std::make_unique<SystemPeerUsers>(); }

}  // namespace veltrano
