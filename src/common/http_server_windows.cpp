/*
 * Gives listening sockets their Winsock options and explains a failed bind by repeating it.
 * configureListenSocket makes the port exclusive and clears the socket handle's inherit flag, so
 * processes this program starts do not receive it. bindErrno applies the same setup to a probe
 * socket, binds it to the host and port and closes it. bindFailure turns any error code from that
 * probe into an Error through windowsError.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include "common/http_server.h"
#include "common/wintext.h"

namespace veltrano {

void configureListenSocket(std::uintptr_t socket) {
    // Exclusive use: no other program may bind the same port beside us.
    const SOCKET s = static_cast<SOCKET>(socket);
    BOOL yes = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}

namespace {

// Returns a Winsock error code, not errno. An unparsable host gives WSAEADDRNOTAVAIL, socket and
// bind failures give WSAGetLastError, and 0 means the probe bind worked and was closed again.
int bindErrno(const std::string& host, int port) {
    sockaddr_storage addr{};
    int len = 0;
    int family = AF_INET;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<u_short>(port));
        len = sizeof *v4;
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        family = AF_INET6;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<u_short>(port));
        len = sizeof *v6;
    } else {
        return WSAEADDRNOTAVAIL;
    }
    const SOCKET s = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return ::WSAGetLastError();
    configureListenSocket(static_cast<std::uintptr_t>(s));
    int err = 0;
    if (::bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0) err = ::WSAGetLastError();
    ::closesocket(s);
    return err;
}

}  // namespace

Error bindFailure(const std::string& what, const std::string& host, int port) {
    const int err = bindErrno(host, port);
    if (err != 0) return windowsError(what, static_cast<unsigned long>(err));
    return Error(what + ": the address could not be bound");
}

}  // namespace veltrano
