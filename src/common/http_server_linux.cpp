/*
 * Sets the options a listening socket gets on Linux and explains a failed bind by trying it again.
 * bindFailure asks bindErrno for the errno of a fresh bind to the same host and port. That bind is
 * made on a socket that configureListenSocket prepared the same way, and bindFailure turns the
 * errno into an Error.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/http_server.h"

namespace veltrano {

void configureListenSocket(std::uintptr_t socket) {
    const int fd = static_cast<int>(socket);
    // SO_REUSEADDR lets a restart bind over connections in TIME_WAIT; no
    // SO_REUSEPORT, so a second instance can never share the port.
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

namespace {

// Only numeric IPv4 or IPv6 text is accepted, with no name lookup, and any other host gives
// EADDRNOTAVAIL. The probe socket is closed either way, so nothing stays bound.
int bindErrno(const std::string& host, int port) {
    sockaddr_storage addr{};
    socklen_t len = 0;
    int family = AF_INET;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&addr);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&addr);
    if (::inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        len = sizeof *v4;
    } else if (::inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
        family = AF_INET6;
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        len = sizeof *v6;
    } else {
        return EADDRNOTAVAIL;
    }
    const int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    configureListenSocket(static_cast<std::uintptr_t>(fd));
    int err = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) err = errno;
    ::close(fd);
    return err;
}

}  // namespace

Error bindFailure(const std::string& what, const std::string& host, int port) {
    const int err = bindErrno(host, port);
    if (err != 0) return errnoError(what, err);
    // The fresh bind worked, so no errno is left to explain the first failure.
    return Error(what + ": the address could not be bound");
}

}  // namespace veltrano
