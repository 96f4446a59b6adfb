/*
 * Implements the same listening-side socket calls over Winsock, with SOCKET values carried as
 * SocketHandle. listenTcp starts Winsock once per process, then tries each resolved address until
 * one binds and listens with exclusive use and no inheritance, and returns the bound port.
 * acceptTcp gives each accepted socket the same non-inheritance and a send timeout. Winsock takes
 * int lengths, so receiveSome and sendAll pass at most 2^30 bytes per call, and sendAll loops over
 * the rest. Errors are formatted through windowsError with the Winsock code.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <windows.h>

#include <memory>
#include <mutex>

#include "common/listen_socket.h"
#include "common/wintext.h"

namespace veltrano {
namespace {

// Text of the IPv6 address, or of the IPv4 one for any other family; empty if inet_ntop fails.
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

// The port in host byte order, read from the family's own structure.
int portOf(const sockaddr_storage& a) {
    return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port)
                                   : ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
}

}  // namespace

namespace {

// Winsock must be started once before the first socket of the process.
void startWinsock() {
    // The once_flag makes concurrent first calls start Winsock exactly once.
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    });
}

}  // namespace

Result<Listener> listenTcp(const std::string& what, const std::string& host, int port) {
    // Started before getaddrinfo, which also needs Winsock running.
    startWinsock();
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (int rc =
            ::getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &found);
        rc != 0) {
        // getaddrinfo returns a Winsock error code, which windowsError turns into text.
        return fail(windowsError(what, static_cast<unsigned long>(rc)));
    }
    std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(found, ::freeaddrinfo);
    // Reported only when resolution yields no address at all; otherwise the last failing attempt's
    // code replaces it.
    int lastErr = WSAEADDRNOTAVAIL;
    for (const addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
        // Winsock has no close-on-exec flag at creation, so inheritance is removed afterwards with
        // SetHandleInformation.
        const SOCKET s = ::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol);
        if (s == INVALID_SOCKET) {
            lastErr = ::WSAGetLastError();
            continue;
        }
        // Exclusive use: no other program may bind the same port beside us.
        BOOL yes = TRUE;
        ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes),
                     sizeof yes);
        ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
        // On a bind or listen failure this socket is closed and the next address is tried.
        if (::bind(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0 ||
            ::listen(s, SOMAXCONN) != 0) {
            lastErr = ::WSAGetLastError();
            ::closesocket(s);
            continue;
        }
        // Reads back the port actually bound, which is the only way to learn it when port 0 was
        // asked for.
        sockaddr_storage bound{};
        int len = sizeof bound;
        ::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &len);
        const int boundPort = bound.ss_family == AF_INET6
                                  ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                  : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        // Returns on the first address that listens; later entries are not tried.
        return Listener{static_cast<SocketHandle>(s), boundPort};
    }
    return fail(windowsError(what, static_cast<unsigned long>(lastErr)));
}

SocketWait waitReadable(SocketHandle s, std::chrono::milliseconds timeout) {
    // POLLRDNORM covers both data to read and a pending connection on a listener.
    WSAPOLLFD p{static_cast<SOCKET>(s), POLLRDNORM, 0};
    const int rc = ::WSAPoll(&p, 1, static_cast<INT>(timeout.count()));
    if (rc > 0) return SocketWait::ready;
    // Any negative result is reported as failed; there is no separate interrupted case here.
    if (rc == 0) return SocketWait::timeout;
    return SocketWait::failed;
}

SocketHandle acceptTcp(SocketHandle listener, std::chrono::milliseconds sendTimeout,
                       ConnectionEnds& ends) {
    sockaddr_storage peer{};
    int len = sizeof peer;
    // accept has no flag for inheritance, so it is cleared on the next line.
    const SOCKET s =
        ::accept(static_cast<SOCKET>(listener), reinterpret_cast<sockaddr*>(&peer), &len);
    if (s == INVALID_SOCKET) return kNoSocket;
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    // Here SO_SNDTIMEO takes whole milliseconds as a DWORD, not a timeval.
    const DWORD ms = static_cast<DWORD>(sendTimeout.count());
    ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&ms), sizeof ms);
    ends.remoteIp = addressText(peer);
    ends.remotePort = portOf(peer);
    sockaddr_storage local{};
    int localLen = sizeof local;
    // If getsockname fails, the local fields keep whatever they held before.
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&local), &localLen) == 0) {
        ends.localIp = addressText(local);
        ends.localPort = portOf(local);
    }
    return static_cast<SocketHandle>(s);
}

long receiveSome(SocketHandle s, char* buffer, size_t size) {
    // Clamps to 2^30 so the size fits recv's int length; a larger buffer just gets a shorter read.
    const int chunk = size > 1u << 30 ? 1 << 30 : static_cast<int>(size);
    // recv's result is returned as is: SOCKET_ERROR is -1, so failures read as < 0 and an orderly
    // end as 0.
    return ::recv(static_cast<SOCKET>(s), buffer, chunk, 0);
}

bool sendAll(SocketHandle s, std::string_view data) {
    while (!data.empty()) {
        // At most 2^30 bytes per call so the count fits in int; the loop sends the remainder.
        const int chunk = data.size() > 1u << 30 ? 1 << 30 : static_cast<int>(data.size());
        const int n = ::send(static_cast<SOCKET>(s), data.data(), chunk, 0);
        // Zero or SOCKET_ERROR, including a send timeout from SO_SNDTIMEO, ends with false.
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

// SD_BOTH ends both directions, as SHUT_RDWR does on Linux.
void shutdownSocket(SocketHandle s) {
    if (s != kNoSocket) ::shutdown(static_cast<SOCKET>(s), SD_BOTH);
}

void closeSocket(SocketHandle s) {
    if (s != kNoSocket) ::closesocket(static_cast<SOCKET>(s));
}

}  // namespace veltrano
