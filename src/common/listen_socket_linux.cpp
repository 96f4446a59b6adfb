/*
 * Implements the listening-side socket calls over POSIX sockets, with each descriptor carried as a
 * SocketHandle. listenTcp resolves the host, tries each returned address until one binds and
 * listens, and reports the port the kernel actually bound. acceptTcp then takes connections from
 * that socket, sets their send timeout and records both ends through the two address helpers.
 * receiveSome and sendAll retry calls cut short by a signal. shutdownSocket before closeSocket
 * lets calls blocked in other threads return while the descriptor number is still held.
 */
#include "common/listen_socket.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace veltrano {

namespace {

// Formats the IP of an IPv6 address, or of an IPv4 one for any other family; the zeroed buffer
// leaves an empty string if inet_ntop fails.
std::string addressText(const sockaddr_storage& a) {
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET6) {
        ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr, text,
                    sizeof text);
    } else {
        ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a)->sin_addr, text,
                    sizeof text);
    }
    return text;
}

// The port in host byte order, read from the structure of the address's own family.
int portOf(const sockaddr_storage& a) {
    return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port)
                                   : ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
}

}  // namespace

// An empty host passes nullptr, which with AI_PASSIVE yields the wildcard addresses. The port goes
// as a numeric service string, so "0" asks the kernel for a free port.
Result<Listener> listenTcp(const std::string& what, const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (int rc =
            ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
        rc != 0) {
        // Resolution errors carry getaddrinfo's own text, not an errno.
        return fail(what + ": " + ::gai_strerror(rc));
    }
    // Frees the address list on every return below.
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, ::freeaddrinfo);
    // Reported only when the list yields no address at all; otherwise the errno of the last
    // failing attempt replaces it.
    int lastErr = EADDRNOTAVAIL;
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        // SOCK_CLOEXEC keeps the listener out of child processes from the moment it exists.
        const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
        if (fd < 0) {
            lastErr = errno;
            continue;
        }
        // SO_REUSEADDR lets a restart bind over connections in TIME_WAIT; no
        // SO_REUSEPORT, so a second instance can never share the port.
        int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        // A bind or listen failure closes this socket and moves on to the next address, so a host
        // that resolves to both IPv6 and IPv4 still listens when one family is unavailable.
        if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, SOMAXCONN) != 0) {
            lastErr = errno;
            ::close(fd);
            continue;
        }
        // With port 0 the port is only known after bind, so getsockname reads it back.
        sockaddr_storage bound{};
        socklen_t len = sizeof bound;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
        const int boundPort = bound.ss_family == AF_INET6
                                  ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        // The first address that binds and listens is the only one used; later entries are left
        // untried.
        return Listener{static_cast<SocketHandle>(fd), boundPort};
    }
    return fail(errnoError(what, lastErr));
}

SocketWait waitReadable(SocketHandle s, std::chrono::milliseconds timeout) {
    pollfd p{static_cast<int>(s), POLLIN, 0};
    const int rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (rc > 0) return SocketWait::ready;
    // A signal interrupting the wait counts as a timeout, so a caller that loops on timeout simply
    // waits again.
    if (rc == 0 || errno == EINTR) return SocketWait::timeout;
    return SocketWait::failed;
}

SocketHandle acceptTcp(SocketHandle listener, std::chrono::milliseconds sendTimeout,
                       ConnectionEnds& ends) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    // accept4 sets close-on-exec in the same call as the accept.
    const int fd = ::accept4(static_cast<int>(listener), reinterpret_cast<sockaddr*>(&peer), &len,
                             SOCK_CLOEXEC);
    // Every accept failure gives kNoSocket; the reason is not passed on.
    if (fd < 0) return kNoSocket;
    timeval tv{};
    // Splits milliseconds into seconds and microseconds: 2500 ms becomes 2 s and 500000 µs.
    tv.tv_sec = static_cast<time_t>(sendTimeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((sendTimeout.count() % 1000) * 1000);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    ends.remoteIp = addressText(peer);
    ends.remotePort = portOf(peer);
    sockaddr_storage local{};
    socklen_t localLen = sizeof local;
    // If getsockname fails, the local fields of `ends` keep whatever they held before.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLen) == 0) {
        ends.localIp = addressText(local);
        ends.localPort = portOf(local);
    }
    return static_cast<SocketHandle>(fd);
}

long receiveSome(SocketHandle s, char* buffer, size_t size) {
    while (true) {
        // Retries only on EINTR; 0 and every other negative result go straight back to the caller.
        const ssize_t n = ::recv(static_cast<int>(s), buffer, size, 0);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

bool sendAll(SocketHandle s, std::string_view data) {
    while (!data.empty()) {
        // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE. A
        // partial send drops what went and loops for the rest.
        const ssize_t n = ::send(static_cast<int>(s), data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // Zero bytes or an error, including the SO_SNDTIMEO timeout set at accept, ends with
        // false; how many bytes already went is not reported.
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// kNoSocket is ignored, so shutdown and close can be called on a handle that was never set.
void shutdownSocket(SocketHandle s) {
    if (s != kNoSocket) ::shutdown(static_cast<int>(s), SHUT_RDWR);
}

void closeSocket(SocketHandle s) {
    if (s != kNoSocket) ::close(static_cast<int>(s));
}

}  // namespace veltrano
