#include "adapter/link_mtu.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "support/netns.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;

TEST(LinkMtus, KeepsEachDevicesLatestSizeAndCountsOnlyChanges) {
    LinkMtus mtus;
    EXPECT_EQ(mtus.get("eth0"), 0u);
    mtus.set("eth0", 1500);
    mtus.set("wlan0", 1500);
    EXPECT_EQ(mtus.changes(), 2u);
    mtus.set("eth0", 1500);  // the same again: nothing changed
    EXPECT_EQ(mtus.changes(), 2u);
    mtus.set("eth0", 1400);
    EXPECT_EQ(mtus.changes(), 3u);
    EXPECT_EQ(mtus.get("eth0"), 1400u);
    EXPECT_EQ(mtus.get("wlan0"), 1500u);
    EXPECT_EQ(mtus.get("eth1"), 0u);
    // More devices than the table holds: the first keep their sizes, the
    // rest stay unknown.
    for (int i = 0; i < 200; ++i) mtus.set("veth" + std::to_string(i), 1000 + i);
    EXPECT_EQ(mtus.get("eth0"), 1400u);
    size_t known = 0;
    for (int i = 0; i < 200; ++i) {
        const size_t got = mtus.get("veth" + std::to_string(i));
        if (got != 0) {
            EXPECT_EQ(got, static_cast<size_t>(1000 + i));
            ++known;
        }
    }
    EXPECT_EQ(known, LinkMtus::kSlots - 2);
}

// Waits (bounded) until the table says `mtu` for `device`.
bool seen(const LinkMtus& mtus, const std::string& device, size_t mtu) {
    for (int i = 0; i < 500 && mtus.get(device) != mtu; ++i) std::this_thread::sleep_for(10ms);
    return mtus.get(device) == mtu;
}

TEST(LinkMtuWatch, FollowsADevicesMTUAsTheKernelChangesIt) {
    if (auto why = testing::NetNamespace::unavailableReason()) GTEST_SKIP() << *why;
    testing::NetNamespace ns;
    ASSERT_TRUE(ns.ok());
    LinkMtus mtus;
    std::unique_ptr<LinkMtuWatch> watch;
    ns.run([&] {
        testing::mustRun({"ip", "link", "add", "vtmtu0", "type", "veth", "peer", "name", "vtmtu1"});
        auto w = watchLinkMtus(mtus);
        ASSERT_TRUE(w) << w.error().message();
        watch = std::move(*w);
    });
    // What was there before the watch began, then each change.
    EXPECT_TRUE(seen(mtus, "vtmtu0", 1500));
    EXPECT_TRUE(seen(mtus, "lo", 65536));
    ns.run([] { testing::mustRun({"ip", "link", "set", "dev", "vtmtu0", "mtu", "1400"}); });
    EXPECT_TRUE(seen(mtus, "vtmtu0", 1400));
    ns.run([] { testing::mustRun({"ip", "link", "set", "dev", "vtmtu1", "mtu", "1280"}); });
    EXPECT_TRUE(seen(mtus, "vtmtu1", 1280));
    watch.reset();  // ends its task
}

}  // namespace
}  // namespace veltrano
