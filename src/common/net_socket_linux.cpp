/*
 * Implements outgoing TCP connections and connected UDP sockets on Linux, all IPv4, non-blocking
 * and close-on-exec. dialTcp and dialUdp resolve the host to its first IPv4 address, open a socket
 * bound for the link through bindSocketForLink, and connect it; a TCP connect still in progress is
 * waited out until the connect timeout. TcpConn and LinuxUdpConn try each call at once and, when
 * it would block, wait in waitFor's slices, which recheck the deadline and a quit test between
 * slices. TcpConn keeps closed_ and deadline_ atomic so close() and setDeadline() may come from
 * another thread while a read or write waits.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>

#include "common/net_socket.h"

namespace veltrano {
namespace {

// Waits are cut into slices so that a close() from another thread, which
// only marks the socket, ends a blocked call soon after.
constexpr auto kSlice = std::chrono::milliseconds(200);

// Builds the error of kind timedOut that deadlines produce, with the text "<what>: i/o timeout".
Error timedOut(std::string_view what) {
    return Error::ofKind(ErrorKind::timedOut, std::string(what) + ": i/o timeout");
}

std::string addrText(const sockaddr_in& a) {
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// Empty when getsockname fails.
std::string localText(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "";
    return addrText(a);
}

// AF_INET only, and only the first result is used; the numeric service flag means the port string
// is never looked up as a service name.
Result<sockaddr_in> resolve(const std::string& host, int port, int socktype) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = socktype;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        return fail("lookup " + host + ": " + ::gai_strerror(rc));
    }
    sockaddr_in out{};
    // Copies sizeof(sockaddr_in) bytes, which an AF_INET result's ai_addr holds.
    std::memcpy(&out, found->ai_addr, sizeof out);
    ::freeaddrinfo(found);
    return out;
}

// A socket of `type`, non-blocking, not inherited, bound for the link.
Result<int> openBound(int type, const HttpBinding& from, std::string_view what) {
    // SOCK_NONBLOCK makes later calls return EAGAIN instead of blocking, so waitFor decides how
    // long to wait.
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return fail(errnoError(what, errno));
    if (!bindSocketForLink(static_cast<std::uintptr_t>(fd), from)) {
        // errno is saved before close() can overwrite it.
        const int err = errno;
        ::close(fd);
        return fail(errnoError(std::string(what) + ": bind " + from.localIP, err));
    }
    return fd;
}

// Waits for `events` on fd until `deadline` (kZeroTime: no limit), giving up
// early when `quit` says so. 1 ready, 0 deadline passed, -1 quit.
int waitFor(int fd, short events, Time deadline, const std::function<bool()>& quit) {
    // quit is tested before each slice, so a quit already set returns -1 without polling at all.
    for (;;) {
        if (quit && quit()) return -1;
        auto slice = kSlice;
        // With kZeroTime there is no limit: slices repeat until the socket is ready or quit says
        // so.
        if (deadline != kZeroTime) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return 0;
            // One extra millisecond makes the last slice end past the deadline, not just before
            // it: 50 ms left gives a 51 ms poll, after which left is <= 0 and 0 is returned.
            slice = std::min(slice, left + std::chrono::milliseconds(1));
        }
        pollfd p{fd, events, 0};
        // A return of 0 (the slice ran out) or EINTR loops to recheck quit and the deadline.
        const int rc = ::poll(&p, 1, static_cast<int>(slice.count()));
        if (rc > 0) return 1;
        if (rc < 0 && errno != EINTR) return 1;  // the call that follows reports it
    }
}

// A StreamConn over one connected, non-blocking descriptor it owns; the destructor closes it.
class TcpConn final : public StreamConn {
public:
    // The local address is read once here, after connect, and kept for localAddr().
    TcpConn(int fd, std::string remote)
        : fd_(fd), local_(localText(fd)), remote_(std::move(remote)) {}
    ~TcpConn() override { ::close(fd_); }

    IoResult read(std::span<uint8_t> buffer) override {
        for (;;) {
            // Checked on each pass, so a close() from another thread ends a waiting read within
            // one slice.
            if (closed_) return {0, Error("read " + remote_ + ": use of closed connection")};
            const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
            // 0 is the peer's orderly end and goes back with no error.
            if (n >= 0) return {static_cast<size_t>(n), std::nullopt};
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                return {0, errnoError("read " + remote_, errno)};
            }
            // Only the deadline ends the wait with an error here; on a quit the loop comes round,
            // sees closed_ and returns that error instead.
            const int w = waitFor(fd_, POLLIN, deadline(), [this] { return closed_.load(); });
            if (w == 0) return {0, timedOut("read " + remote_)};
        }
    }

    IoResult write(std::span<const uint8_t> data) override {
        // done counts the bytes sent and every return carries it, so a caller knows how much went
        // before an error or timeout.
        size_t done = 0;
        while (done < data.size()) {
            if (closed_) return {done, Error("write " + remote_ + ": use of closed connection")};
            // MSG_NOSIGNAL turns a write to a closed peer into EPIPE rather than SIGPIPE.
            const ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            // A send of 0 bytes with data left falls through to the wait, as EAGAIN does.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                return {done, errnoError("write " + remote_, errno)};
            }
            const int w = waitFor(fd_, POLLOUT, deadline(), [this] { return closed_.load(); });
            if (w == 0) return {done, timedOut("write " + remote_)};
        }
        return {done, std::nullopt};
    }

    Result<void> close() override {
        // exchange lets only the first close succeed; every later one gets the use-of-closed
        // error.
        if (closed_.exchange(true)) return fail("close " + remote_ + ": use of closed connection");
        // The descriptor stays open until destruction, so a call blocked in
        // another thread never meets a reused number.
        ::shutdown(fd_, SHUT_RDWR);
        return {};
    }

    [[nodiscard]] std::string localAddr() const override { return local_; }
    [[nodiscard]] std::string remoteAddr() const override { return remote_; }

    Result<void> setDeadline(Time t) override {
        // Kept as the clock's tick count in one atomic; a read or write reads it each time it
        // starts waiting.
        deadline_.store(t.time_since_epoch().count());
        return {};
    }

private:
    // Rebuilds the Time from the stored ticks; the initial 0 is the clock's epoch.
    [[nodiscard]] Time deadline() const { return Time(Clock::duration(deadline_.load())); }

    const int fd_;
    const std::string local_;
    const std::string remote_;
    std::atomic<bool> closed_{false};
    std::atomic<Clock::rep> deadline_{0};
};

// Owns one connected UDP descriptor and closes it on destruction.
class LinuxUdpConn final : public UdpConn {
public:
    LinuxUdpConn(int fd, std::string remote) : fd_(fd), remote_(std::move(remote)) {}
    ~LinuxUdpConn() override { ::close(fd_); }

    Result<void> send(std::span<const uint8_t> datagram) override {
        for (;;) {
            // A datagram goes whole or not at all, so any n >= 0 is success.
            const ssize_t n = ::send(fd_, datagram.data(), datagram.size(), MSG_NOSIGNAL);
            if (n >= 0) return {};
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                // A full send buffer is waited on for at most 5 seconds, with no quit test; if it
                // does not become writable the send fails with errnoError.
                if (waitFor(fd_, POLLOUT, Clock::now() + std::chrono::seconds(5), {}) == 1)
                    continue;
            }
            return fail(errnoError("write udp " + remote_, errno));
        }
    }

    Result<size_t> receive(std::span<uint8_t> buffer, Time deadline,
                           std::stop_token stop) override {
        for (;;) {
            const ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
            // recv on a connected UDP socket returns one datagram, cut to the buffer's size when
            // longer.
            if (n >= 0) return static_cast<size_t>(n);
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                return fail(errnoError("read udp " + remote_, errno));
            }
            // The stop token is read between slices, so a stop request ends the wait within about
            // one 200 ms slice.
            const int w = waitFor(fd_, POLLIN, deadline, [&stop] { return stop.stop_requested(); });
            if (w == 0) return fail(timedOut("read udp " + remote_));
            if (w < 0) return fail("stopped");
        }
    }

private:
    const int fd_;
    const std::string remote_;
};

}  // namespace

Result<std::unique_ptr<StreamConn>> dialTcp(const std::string& host, int port,
                                            const HttpBinding& from,
                                            const TcpDialOptions& options) {
    // The host is resolved before the socket opens, so every later message can name the numeric
    // remote address.
    auto to = resolve(host, port, SOCK_STREAM);
    if (!to) return fail(to.error());
    const std::string remote = addrText(*to);
    auto fd = openBound(SOCK_STREAM, from, "dial tcp " + remote);
    if (!fd) return fail(fd.error());
    // TCP_NODELAY is set before connect, so it holds from the first byte.
    if (options.noDelay) {
        int yes = 1;
        ::setsockopt(*fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    }
    // On a non-blocking socket connect normally fails with EINPROGRESS; an immediate success skips
    // the wait.
    if (::connect(*fd, reinterpret_cast<const sockaddr*>(&*to), sizeof *to) != 0) {
        if (errno != EINPROGRESS) {
            const int err = errno;
            ::close(*fd);
            return fail(errnoError("dial tcp " + remote, err));
        }
        const Time deadline = Clock::now() + options.connectTimeout;
        // No quit test here: only the connect timeout ends the wait.
        if (waitFor(*fd, POLLOUT, deadline, {}) == 0) {
            ::close(*fd);
            return fail(timedOut("dial tcp " + remote));
        }
        // Writable means the connect finished either way; SO_ERROR tells which, such as
        // ECONNREFUSED for a refusal.
        int err = 0;
        socklen_t len = sizeof err;
        ::getsockopt(*fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0) {
            ::close(*fd);
            return fail(errnoError("dial tcp " + remote, err));
        }
    }
    // TcpConn owns the descriptor from here on and closes it when destroyed.
    return std::make_unique<TcpConn>(*fd, remote);
}

Result<std::unique_ptr<UdpConn>> dialUdp(const std::string& host, int port,
                                         const HttpBinding& from) {
    auto to = resolve(host, port, SOCK_DGRAM);
    if (!to) return fail(to.error());
    const std::string remote = addrText(*to);
    auto fd = openBound(SOCK_DGRAM, from, "dial udp " + remote);
    if (!fd) return fail(fd.error());
    // connect on UDP only fixes the peer, so sends need no address and recv takes datagrams from
    // that address alone.
    if (::connect(*fd, reinterpret_cast<const sockaddr*>(&*to), sizeof *to) != 0) {
        const int err = errno;
        ::close(*fd);
        return fail(errnoError("dial udp " + remote, err));
    }
    return std::make_unique<LinuxUdpConn>(*fd, remote);
}

}  // namespace veltrano
