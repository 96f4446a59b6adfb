/*
 * Implements outgoing TCP connections and connected UDP sockets over Winsock, all IPv4,
 * non-blocking and not inherited. dialTcp and dialUdp start Winsock, resolve the host to its first
 * IPv4 address, open a socket bound for the link through bindSocketForLink, and connect it; a TCP
 * connect in progress is waited out with select until the connect timeout. TcpConn and
 * WindowsUdpConn try each call at once and, when Winsock reports would-block, wait with waitFor in
 * 200 ms slices that recheck the deadline and a quit test. Stream reads and writes are clamped to
 * 2^30 bytes per call to fit Winsock's int lengths.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>

#include "common/net_socket.h"
#include "common/wintext.h"

namespace veltrano {
namespace {

// Waits are cut into slices so that a close() from another thread, which
// only marks the socket, ends a blocked call soon after.
constexpr auto kSlice = std::chrono::milliseconds(200);

// Winsock must be started before the first socket of the process; it counts
// its starts, so one more beside the server's is harmless.
void startWinsock() {
    // The once_flag makes concurrent first calls start Winsock only once, so the repeated calls
    // below cost nothing after the first.
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    });
}

// Builds the error of kind timedOut that deadlines produce, with the text "<what>: i/o timeout".
Error timedOut(std::string_view what) {
    return Error::ofKind(ErrorKind::timedOut, std::string(what) + ": i/o timeout");
}

// Winsock codes are formatted through windowsError, as Windows error numbers.
Error socketError(std::string_view what, int code) {
    return windowsError(what, static_cast<unsigned long>(code));
}

// "ip:port" text, used in messages and as the connection's addresses.
std::string addrText(const sockaddr_in& a) {
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    return std::string(ip) + ":" + std::to_string(ntohs(a.sin_port));
}

// Empty when getsockname fails.
std::string localText(SOCKET s) {
    sockaddr_in a{};
    int len = sizeof a;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "";
    return addrText(a);
}

// AF_INET only, and only the first result is used; the port goes as a numeric service string.
Result<sockaddr_in> resolve(const std::string& host, int port, int socktype) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = socktype;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        // getaddrinfo's return value is itself a Winsock code, so it is formatted like the others.
        return fail(socketError("lookup " + host, rc));
    }
    sockaddr_in out{};
    std::memcpy(&out, found->ai_addr, sizeof out);
    ::freeaddrinfo(found);
    return out;
}

// A socket of `type`, non-blocking, not inherited, bound for the link.
Result<SOCKET> openBound(int type, const HttpBinding& from, std::string_view what) {
    // The socket is created here, so Winsock must already be running.
    startWinsock();
    // The protocol is named explicitly: TCP for stream sockets, UDP for every other type.
    const SOCKET s = ::socket(AF_INET, type, type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP);
    if (s == INVALID_SOCKET) return fail(socketError(what, ::WSAGetLastError()));
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    // FIONBIO makes the socket non-blocking, since Winsock has no flag for it at creation.
    u_long nonBlocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonBlocking);
    if (!bindSocketForLink(static_cast<std::uintptr_t>(s), from)) {
        // The code is read before closesocket can replace it.
        const int err = ::WSAGetLastError();
        ::closesocket(s);
        return fail(socketError(std::string(what) + ": bind " + from.localIP, err));
    }
    return s;
}

// Waits for `events` on s until `deadline` (kZeroTime: no limit), giving up
// early when `quit` says so. 1 ready, 0 deadline passed, -1 quit.
int waitFor(SOCKET s, short events, Time deadline, const std::function<bool()>& quit) {
    for (;;) {
        // quit is tested before each slice, so a quit already set returns -1 without polling.
        if (quit && quit()) return -1;
        auto slice = kSlice;
        if (deadline != kZeroTime) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return 0;
            // One extra millisecond makes the last slice end past the deadline: 30 ms left gives a
            // 31 ms poll, after which 0 is returned.
            slice = std::min(slice, left + std::chrono::milliseconds(1));
        }
        WSAPOLLFD p{s, events, 0};
        const int rc = ::WSAPoll(&p, 1, static_cast<INT>(slice.count()));
        // Any nonzero result, SOCKET_ERROR included, ends the wait with 1; only a slice that ran
        // out loops again.
        if (rc != 0) return 1;  // ready, or a failure the call that follows reports
    }
}

// WSAEINPROGRESS is treated like WSAEWOULDBLOCK, so the caller waits and tries again.
bool wouldBlock(int err) { return err == WSAEWOULDBLOCK || err == WSAEINPROGRESS; }

class TcpConn final : public StreamConn {
public:
    // The local address is read once here, after connect, and kept for localAddr().
    TcpConn(SOCKET s, std::string remote)
        : s_(s), local_(localText(s)), remote_(std::move(remote)) {}
    ~TcpConn() override { ::closesocket(s_); }

    IoResult read(std::span<uint8_t> buffer) override {
        // Clamped once to 2^30 so the length fits recv's int; a larger buffer just gets a shorter
        // read.
        const int want = static_cast<int>(std::min<size_t>(buffer.size(), 1 << 30));
        for (;;) {
            // Checked on each pass, so a close() from another thread ends a waiting read within
            // one slice.
            if (closed_) return {0, Error("read " + remote_ + ": use of closed connection")};
            const int n = ::recv(s_, reinterpret_cast<char*>(buffer.data()), want, 0);
            // 0 is the peer's orderly end and goes back with no error.
            if (n >= 0) return {static_cast<size_t>(n), std::nullopt};
            const int err = ::WSAGetLastError();
            if (!wouldBlock(err)) return {0, socketError("read " + remote_, err)};
            // Only the deadline ends the wait with an error; after a quit the loop sees closed_
            // and returns that error.
            if (waitFor(s_, POLLRDNORM, deadline(), [this] { return closed_.load(); }) == 0) {
                return {0, timedOut("read " + remote_)};
            }
        }
    }

    IoResult write(std::span<const uint8_t> data) override {
        // done counts the bytes sent and every return carries it, so a caller knows how much went
        // before an error or timeout.
        size_t done = 0;
        while (done < data.size()) {
            if (closed_) return {done, Error("write " + remote_ + ": use of closed connection")};
            // Each send takes at most 2^30 of the bytes still left.
            const int want = static_cast<int>(std::min<size_t>(data.size() - done, 1 << 30));
            const int n = ::send(s_, reinterpret_cast<const char*>(data.data() + done), want, 0);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            const int err = ::WSAGetLastError();
            // A send of 0 bytes, or a would-block error, waits for room and tries again.
            if (n < 0 && !wouldBlock(err)) return {done, socketError("write " + remote_, err)};
            if (waitFor(s_, POLLWRNORM, deadline(), [this] { return closed_.load(); }) == 0) {
                return {done, timedOut("write " + remote_)};
            }
        }
        return {done, std::nullopt};
    }

    Result<void> close() override {
        // exchange lets only the first close succeed; every later one gets the use-of-closed
        // error.
        if (closed_.exchange(true)) return fail("close " + remote_ + ": use of closed connection");
        // The handle stays open until destruction, so a call blocked in
        // another thread never meets a reused one.
        ::shutdown(s_, SD_BOTH);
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

    const SOCKET s_;
    const std::string local_;
    const std::string remote_;
    std::atomic<bool> closed_{false};
    std::atomic<Clock::rep> deadline_{0};
};

// Owns one connected UDP socket and closes it on destruction.
class WindowsUdpConn final : public UdpConn {
public:
    WindowsUdpConn(SOCKET s, std::string remote) : s_(s), remote_(std::move(remote)) {}
    ~WindowsUdpConn() override { ::closesocket(s_); }

    Result<void> send(std::span<const uint8_t> datagram) override {
        for (;;) {
            const int n = ::send(s_, reinterpret_cast<const char*>(datagram.data()),
                                 static_cast<int>(datagram.size()), 0);
            // One datagram per send, so any n >= 0 is success.
            if (n >= 0) return {};
            const int err = ::WSAGetLastError();
            // Would-block waits up to 5 seconds for room, with no quit test; if none appears the
            // would-block code becomes the error.
            if (wouldBlock(err) &&
                waitFor(s_, POLLWRNORM, Clock::now() + std::chrono::seconds(5), {}) == 1) {
                continue;
            }
            return fail(socketError("write udp " + remote_, err));
        }
    }

    Result<size_t> receive(std::span<uint8_t> buffer, Time deadline,
                           std::stop_token stop) override {
        for (;;) {
            const int n = ::recv(s_, reinterpret_cast<char*>(buffer.data()),
                                 static_cast<int>(buffer.size()), 0);
            // recv on a connected UDP socket returns one datagram from the fixed peer.
            if (n >= 0) return static_cast<size_t>(n);
            const int err = ::WSAGetLastError();
            // A datagram longer than the buffer arrives cut, as on Linux.
            if (err == WSAEMSGSIZE) return buffer.size();
            if (!wouldBlock(err)) return fail(socketError("read udp " + remote_, err));
            // The stop token is read between slices, so a stop request ends the wait within about
            // one slice.
            const int w =
                waitFor(s_, POLLRDNORM, deadline, [&stop] { return stop.stop_requested(); });
            if (w == 0) return fail(timedOut("read udp " + remote_));
            if (w < 0) return fail("stopped");
        }
    }

private:
    const SOCKET s_;
    const std::string remote_;
};

}  // namespace

Result<std::unique_ptr<StreamConn>> dialTcp(const std::string& host, int port,
                                            const HttpBinding& from,
                                            const TcpDialOptions& options) {
    // getaddrinfo in resolve needs Winsock running; the later call in openBound then does nothing.
    startWinsock();
    auto to = resolve(host, port, SOCK_STREAM);
    if (!to) return fail(to.error());
    const std::string remote = addrText(*to);
    auto s = openBound(SOCK_STREAM, from, "dial tcp " + remote);
    if (!s) return fail(s.error());
    if (options.noDelay) {
        BOOL yes = TRUE;
        ::setsockopt(*s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&yes), sizeof yes);
    }
    // A non-blocking connect reports WSAEWOULDBLOCK while the connection is still being made.
    if (::connect(*s, reinterpret_cast<const sockaddr*>(&*to), sizeof *to) != 0) {
        const int err = ::WSAGetLastError();
        if (!wouldBlock(err)) {
            ::closesocket(*s);
            return fail(socketError("dial tcp " + remote, err));
        }
        // select, not WSAPoll: WSAPoll of older Windows never reports a
        // refused connect, which would then wait out the whole limit.
        fd_set writable, failed;
        // A connect that succeeds makes the socket writable; one that fails puts it in the
        // exception set, so both are watched.
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(*s, &writable);
        FD_SET(*s, &failed);
        const auto ms = options.connectTimeout.count();
        // Splits milliseconds into seconds and microseconds: 1500 ms becomes 1 s and 500000 µs.
        timeval limit{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
        // 0 means neither set was marked within connectTimeout; the first argument of select is
        // ignored by Winsock.
        if (::select(0, nullptr, &writable, &failed, &limit) == 0) {
            ::closesocket(*s);
            return fail(timedOut("dial tcp " + remote));
        }
        // Both outcomes of select land here: SO_ERROR is 0 for a made connection and holds the
        // failure's code otherwise.
        int soErr = 0;
        int len = sizeof soErr;
        ::getsockopt(*s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len);
        if (soErr != 0) {
            ::closesocket(*s);
            return fail(socketError("dial tcp " + remote, soErr));
        }
    }
    // TcpConn owns the socket from here on and closes it when destroyed.
    return std::make_unique<TcpConn>(*s, remote);
}

Result<std::unique_ptr<UdpConn>> dialUdp(const std::string& host, int port,
                                         const HttpBinding& from) {
    startWinsock();
    auto to = resolve(host, port, SOCK_DGRAM);
    if (!to) return fail(to.error());
    const std::string remote = addrText(*to);
    auto s = openBound(SOCK_DGRAM, from, "dial udp " + remote);
    if (!s) return fail(s.error());
    // connect on UDP only fixes the peer, so sends need no address and recv takes datagrams from
    // that address alone.
    if (::connect(*s, reinterpret_cast<const sockaddr*>(&*to), sizeof *to) != 0) {
        const int err = ::WSAGetLastError();
        ::closesocket(*s);
        return fail(socketError("dial udp " + remote, err));
    }
    return std::make_unique<WindowsUdpConn>(*s, remote);
}

}  // namespace veltrano
