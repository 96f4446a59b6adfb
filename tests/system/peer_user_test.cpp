/*
 * Tests the socket-free parts of peer lookup: which address strings count as loopback, how an
 * address and port are written as a /proc/net endpoint in either byte order, and how the owner uid
 * is found in /proc/net/tcp text.
 */
#include <gtest/gtest.h>

#include "system/peer_user.h"

namespace veltrano {
namespace {

TEST(PeerUser, LoopbackAddresses) {
    const std::pair<const char*, bool> cases[] = {
        {"127.0.0.1", true},
        {"127.255.0.9", true},
        {"::1", true},
        {"::ffff:127.0.0.1", true},
        {"0:0:0:0:0:0:0:1", true},
        {"10.0.0.5", false},
        {"128.0.0.1", false},
        {"::", false},
        {"::ffff:10.0.0.1", false},
        {"fe80::1", false},
        {"", false},
        {"localhost", false},
        {"::1::", false},
        {"1:2:3:4:5:6:7:8:9", false},
    };
    for (const auto& [addr, loopback] : cases) {
        EXPECT_EQ(isLoopbackAddress(addr), loopback) << addr;
    }
}

TEST(PeerUser, ProcNetEndpointsInBothByteOrders) {
    EXPECT_EQ(procNetEndpoint("127.0.0.1", 8765, false, true), "0100007F:223D");
    EXPECT_EQ(procNetEndpoint("127.0.0.1", 8765, false, false), "7F000001:223D");
    // Each 32-bit word of an IPv6 address is byte-swapped on its own, so ::1 ends in 01000000.
    EXPECT_EQ(procNetEndpoint("::1", 80, true, true), "00000000000000000000000001000000:0050");
    EXPECT_EQ(procNetEndpoint("::ffff:127.0.0.1", 1, true, true),
              "0000000000000000FFFF00000100007F:0001");
    // The family flag has to match the address; a mismatch either way gives nullopt.
    EXPECT_EQ(procNetEndpoint("::1", 80, false, true), std::nullopt);
    EXPECT_EQ(procNetEndpoint("127.0.0.1", 80, true, true), std::nullopt);
}

TEST(PeerUser, TheClientsLineOfProcNetTcpGivesItsOwner) {
    // The sample is text that a little-endian host writes, so the test is skipped on other hosts.
    if constexpr (std::endian::native != std::endian::little) GTEST_SKIP() << "little-endian text";
    // Our listener, our accepted socket and the client's socket: only the
    // last has the client's end as its local address.
    const std::string text =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
        "timeout inode\n"
        "   0: 0100007F:223D 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        "
        "0 100 1 0000000000000000 100 0 0 10 0\n"
        "   1: 0100007F:223D 0100007F:9C40 01 00000000:00000000 00:00000000 00000000     0        "
        "0 101 1 0000000000000000 20 4 30 10 -1\n"
        "   2: 0100007F:9C40 0100007F:223D 01 00000000:00000000 00:00000000 00000000  4321        "
        "0 102 1 0000000000000000 20 4 30 10 -1\n";
    const ConnectionEnds ends{.localAddr = "127.0.0.1",
                              .localPort = 8765,
                              .remoteAddr = "127.0.0.1",
                              .remotePort = 40000};
    // Only the entry with local end 9C40 (port 40000) and remote end 223D (8765) matches, and its
    // uid column reads 4321; the other two entries belong to uid 0.
    EXPECT_EQ(findOwnerInProcNet(text, ends, false), 4321u);
    ConnectionEnds other = ends;
    other.remotePort = 40001;
    // No entry has 40001 as its local port.
    EXPECT_EQ(findOwnerInProcNet(text, other, false), std::nullopt);
    EXPECT_EQ(findOwnerInProcNet("garbage\n\n", ends, false), std::nullopt);
}

}  // namespace
}  // namespace veltrano
