#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

#include "adapter/port_reserver.h"

namespace veltrano {
namespace {

// A host socket bound to 127.0.0.1:port, or -1 with errno.
int bindLoopback(int type, uint16_t port) {
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

uint16_t portOf(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

TEST(SocketPortReserver, GuardsPortsBothWays) {
    auto reserver = makeSocketPortReserver();
    const IPv4 loopback{0x7F000001};
    for (const auto& [type, proto] :
         {std::pair{SOCK_STREAM, uint8_t{6}}, std::pair{SOCK_DGRAM, uint8_t{17}}}) {
        // A port the host holds cannot be reserved.
        const int host = bindLoopback(type, 0);
        ASSERT_GE(host, 0);
        EXPECT_EQ(reserver->reserve(proto, loopback, portOf(host)), nullptr);
        const uint16_t freed = portOf(host);
        ::close(host);

        // A reserved port cannot be taken by the host until it is released.
        auto token = reserver->reserve(proto, loopback, freed);
        ASSERT_NE(token, nullptr);
        EXPECT_EQ(bindLoopback(type, freed), -1);
        EXPECT_EQ(errno, EADDRINUSE);
        token.reset();
        const int again = bindLoopback(type, freed);
        EXPECT_GE(again, 0);
        ::close(again);
    }
    // An address that is not ours guards nothing but does not refuse the mapping.
    EXPECT_NE(reserver->reserve(6, IPv4{0xCB00710A}, 443), nullptr);
}

}  // namespace
}  // namespace veltrano
