#include "adapter/adapter_links.h"

#include <gtest/gtest.h>

namespace veltrano {
namespace {

using namespace std::chrono_literals;

Link link(const char* name, const char* ip, int64_t priority, bool up, bool healthy) {
    return Link{.name = name,
                .ip = ip,
                .up = up,
                .healthy = healthy,
                .probeFailed = up && !healthy,
                .priority = priority};
}

// With no link healthy, best effort keeps to the link that worked last: a
// probe of the one link left that fails under load must not send every new
// conversation to a link that died before it.
TEST(AdapterLinks, BestEffortTakesTheLinkThatWasHealthyLast) {
    struct Case {
        const char* name;
        std::vector<std::vector<Link>> seen;  // one list per refresh, a second apart
        const char* want;
    };
    const Link wifiOk = link("wlan0", "10.1.0.2", 1, true, true);
    const Link ethOk = link("eth0", "10.2.0.2", 2, true, true);
    const Link wifiDead = link("wlan0", "10.1.0.2", 1, true, false);
    const Link wifiNoCarrier = link("wlan0", "10.1.0.2", 1, false, false);
    const Link ethFailed = link("eth0", "10.2.0.2", 2, true, false);
    const Case cases[] = {
        {"the survivor's probe failed once",
         {{wifiOk, ethOk}, {wifiDead, ethOk}, {wifiDead, ethFailed}},
         "eth0"},
        {"the survivor's probe failed, the other has no carrier",
         {{wifiOk, ethOk}, {wifiNoCarrier, ethOk}, {wifiNoCarrier, ethFailed}},
         "eth0"},
        {"both failed together: the better priority",
         {{wifiOk, ethOk}, {wifiDead, ethFailed}},
         "wlan0"},
        {"never healthy: the better priority", {{wifiDead, ethFailed}}, "wlan0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ModeFlags modes;
        Time now = Time{} + 1h;
        AdapterLinks::Deps deps;
        deps.modes = &modes;
        deps.clock = [&] { return now; };
        AdapterLinks links(deps);
        for (const auto& list : c.seen) {
            links.replace(list);
            now += 1s;
        }
        EXPECT_EQ(links.pickPassThrough(), nullptr);
        const LinkRef got = links.pickBestEffort();
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->name, c.want);
    }
}

}  // namespace
}  // namespace veltrano
