// What a burst of conversations leaves behind once they idled out: the
// memory goes back to the OS, not only to the allocator.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "common/sys.h"
#include "relay/passthrough.h"
#include "support/fake_links.h"
#include "support/packet_builder.h"
#include "traffic/flow_registry.h"

namespace veltrano {
namespace {

// Private memory of this process in KiB (what it dirtied itself, shared
// libraries left out).
long privateKiB() {
    std::ifstream rollup("/proc/self/smaps_rollup");
    long total = 0;
    for (std::string key; rollup >> key;) {
        long kib = 0;
        if (key == "Private_Dirty:" && rollup >> kib) total += kib;
        rollup.ignore(1 << 10, '\n');
    }
    return total;
}

TEST(NatMemory, ConversationsThatIdledOutGiveTheirMemoryBack) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer's allocator keeps freed memory in its quarantine";
#endif
    if (privateKiB() == 0) GTEST_SKIP() << "no /proc/self/smaps_rollup to read memory from";
    testing::FakeLinks links;
    links.primary = testing::kWifi;
    FlowRegistry registry{FlowRegistry::Options{.startRateTask = false}};
    PassThrough engine(links.deps(&registry));
    engine.attach();
    ASSERT_TRUE(engine.checkLink());
    returnFreedMemory();
    const long before = privateKiB();

    // 100,000 UDP conversations, each to its own peer.
    constexpr int kConversations = 100'000;
    for (int i = 0; i < kConversations; ++i) {
        const std::string peer =
            "198.51." + std::to_string(i / 250 % 256) + "." + std::to_string(1 + i % 250);
        const Bytes p = testing::udpPacket(
            "192.168.200.1", static_cast<uint16_t>(10000 + i % 50000), peer, 53, Bytes(32, 0x11));
        (void)engine.handleOutbound(p);
    }
    const long grown = privateKiB();
    ASSERT_GT(engine.table().size(), size_t{kConversations / 2});

    links.advance(std::chrono::hours(3));
    EXPECT_GE(engine.sweep(links.clock), size_t{kConversations / 2});
    EXPECT_EQ(engine.table().size(), 0u);
    EXPECT_EQ(registry.count(), 0u);
    // What the adapter does after a big sweep.
    returnFreedMemory();
    const long after = privateKiB();
    ASSERT_GT(grown - before, 8 * 1024) << "the conversations took too little to tell";
    EXPECT_LT(after - before, (grown - before) / 4)
        << "before " << before << " KiB, with the conversations " << grown << " KiB, after "
        << after << " KiB";
}

}  // namespace
}  // namespace veltrano
