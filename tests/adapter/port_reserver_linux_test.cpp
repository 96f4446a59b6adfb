/*
 * Checks against real host sockets that a socket-backed port reserver keeps host sockets off the
 * ports it has reserved, and refuses ports the host already holds. bindLoopback and portOf handle
 * the host side. A socket bound to port 0 gets a kernel-chosen free port, and portOf reads that
 * number back so it can be handed to the reserver. Each reserve call returns a token whose
 * lifetime is the reservation, and dropping the token gives the port back. The last test caps the
 * descriptor limit only while the reserver is built, so its guard budget comes from that limit.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>

#include "adapter/port_reserver.h"

namespace veltrano {
namespace {

// A host socket bound to 127.0.0.1:port (or another address), or -1 with errno.
int bindLoopback(int type, uint16_t port, uint32_t address = INADDR_LOOPBACK) {
    const int fd = ::socket(AF_INET, type, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(address);
    sa.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        // errno is saved before close and restored after it, so a caller checking for EADDRINUSE
        // sees bind's error and not one left by close.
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
        // The port is read before the close, while the descriptor still names the bound socket;
        // after the close the port is free for the reserver.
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

TEST(SocketPortReserver, KeepsTheClientsOwnDatagramPortButNotAnotherSocketsPort) {
    auto reserver = makeSocketPortReserver();
    const IPv4 loopback{0x7F000001};
    struct Case {
        const char* name;
        int type;
        uint8_t proto;
        uint32_t hostAddress;
        bool kept;
    };
    const Case cases[] = {
        // A datagram client bound to every address: its own port stays.
        {"UDP on 0.0.0.0", SOCK_DGRAM, 17, INADDR_ANY, true},
        {"UDP on the link's address", SOCK_DGRAM, 17, INADDR_LOOPBACK, false},
        {"TCP on 0.0.0.0", SOCK_STREAM, 6, INADDR_ANY, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int host = bindLoopback(c.type, 0, c.hostAddress);
        ASSERT_GE(host, 0);
        // Only the datagram socket on the wildcard address keeps its reservation; a UDP socket on
        // the link's own address, or a TCP socket on the wildcard, makes reserve return null.
        EXPECT_EQ(reserver->reserve(c.proto, loopback, portOf(host)) != nullptr, c.kept);
        ::close(host);
    }
}

TEST(SocketPortReserver, GuardsStopAtABudgetInsideTheDescriptorLimit) {
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    if (before.rlim_max != RLIM_INFINITY && before.rlim_max < 2000) GTEST_SKIP() << "limit too low";
    rlimit low = before;
    low.rlim_cur = 1200;  // a budget of 300 guards
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    auto reserver = makeSocketPortReserver();
    // The limit is restored before any guard is taken, yet the count of 300 below still holds, so
    // the budget is fixed when the reserver is made.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);

    const IPv4 loopback{0x7F000001};
    std::vector<std::shared_ptr<void>> tokens;
    int guarded = 0;
    // All 400 reservations must succeed, but only 300 of them can hold a guard, so the host's
    // binds on the other 100 ports go through.
    for (uint16_t port = 40000; port < 40400; ++port) {
        auto token = reserver->reserve(17, loopback, port);
        ASSERT_NE(token, nullptr) << port;
        const int host = bindLoopback(SOCK_DGRAM, port);
        if (host < 0)
            ++guarded;
        else
            ::close(host);
        tokens.push_back(std::move(token));
    }
    EXPECT_EQ(guarded, 300);
    // Dropping every token past the first 100 releases the guards those tokens held, so the
    // reservation of port 40500 gets a guard again and the host's bind there fails.
    tokens.resize(100);  // guards given back make room again
    auto token = reserver->reserve(17, loopback, 40500);
    EXPECT_EQ(bindLoopback(SOCK_DGRAM, 40500), -1);
}

}  // namespace
}  // namespace veltrano
