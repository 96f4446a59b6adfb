/*
 * Tests LinkPresence, which observe feeds with timed snapshots of the listed links. gone answers
 * for one link address, and waiting reports whether presence is still undecided. Each case replays
 * its steps on a fresh instance, pairing the Wi-Fi link with one other link in every snapshot. It
 * then asks both questions at one moment.
 */
#include "adapter/link_presence.h"

#include <gtest/gtest.h>

namespace veltrano {
namespace {

using namespace std::chrono_literals;

// Puts every observation well past the zero Time.
const Time kT0 = Time{} + std::chrono::hours(1);
// The address asked about is the same one wifi() gives the link.
const IPv4 kWifiIP = *IPv4::parse("10.1.0.2");

Link wifi(bool up, bool healthy, bool probeFailed = false, bool enabled = true) {
    return Link{.name = "wlan0",
                .ip = "10.1.0.2",
                .up = up,
                .healthy = healthy,
                .probeFailed = probeFailed,
                .enabled = enabled};
}

const Link kEthWorking{.name = "eth0", .ip = "10.2.0.2", .up = true, .healthy = true};

// A link is gone when it stays down past the grace or the probes fail it
// while its carrier is up and another link works; a blink, however often,
// is not.
TEST(LinkPresence, ALinkIsGoneOnlyPastItsGraceOrByTheProbes) {
    struct Step {
        std::chrono::milliseconds at;
        Link link;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::chrono::milliseconds askedAt;
        bool gone;
        bool waiting;
        // The other link shapes the verdict on a probe failure: wlan0 is gone by its probes only
        // if this link works.
        Link other = kEthWorking;  // the PC's other link
    };
    // Grace boundary: carrier lost at 1 s is still waiting at exactly 1 s + kLinkGoneGrace and
    // gone 1 ms later. The flapping link is still waiting, not gone, at 7.5 s. A probe failure 0.5
    // s after the carrier returned does not end the link. Being disabled, or missing from a
    // snapshot (both entries there are eth0), makes it gone at once.
    const Case cases[] = {
        {"working", {{0ms, wifi(true, true)}}, 60s, false, false},
        {"carrier lost a moment ago",
         {{0ms, wifi(true, true)}, {1s, wifi(false, false)}},
         2s,
         false,
         true},
        {"carrier lost just within the grace",
         {{0ms, wifi(true, true)}, {1s, wifi(false, false)}},
         1s + kLinkGoneGrace,
         false,
         true},
        {"carrier lost past the grace",
         {{0ms, wifi(true, true)}, {1s, wifi(false, false)}},
         1s + kLinkGoneGrace + 1ms,
         true,
         false},
        {"flapping: each time down for a second",
         {{0ms, wifi(false, false)},
          {1s, wifi(true, false)},
          {2s, wifi(false, false)},
          {3s, wifi(true, false)},
          {4s, wifi(false, false)},
          {5s, wifi(true, false)},
          {6s, wifi(false, false)},
          {7s, wifi(true, false)}},
         7500ms,
         false,
         true},
        {"back up, unhealthy until it is probed",
         {{0ms, wifi(false, false)}, {1s, wifi(true, false)}},
         60s,
         false,
         true},
        {"the probes failed it while up", {{0ms, wifi(true, false, true)}}, 3s, true, false},
        // Its conversations are the best there is: a probe that failed
        // under load must not end them all.
        {"the probes failed it while up, and the other link too",
         {{0ms, wifi(true, false, true)}},
         3s,
         false,
         true,
         Link{.name = "eth0", .ip = "10.2.0.2", .up = true, .probeFailed = true}},
        {"the probes failed it while up, and the other link has no carrier",
         {{0ms, wifi(true, false, true)}},
         3s,
         false,
         true,
         Link{.name = "eth0", .ip = "10.2.0.2"}},
        {"the probes failed it right after its carrier came back",
         {{0ms, wifi(false, false)}, {1s, wifi(true, false, true)}},
         1500ms,
         false,
         true},
        {"disabled", {{0ms, wifi(true, true, false, false)}}, 0ms, true, false},
        {"no longer listed",
         {{0ms, wifi(true, true)},
          {1s, Link{.name = "eth0", .ip = "10.2.0.2", .up = true, .healthy = true}}},
         1s,
         true,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkPresence presence;
        // Each step observes the step's link together with the case's other link, at kT0 plus the
        // step's offset.
        for (const Step& s : c.steps) presence.observe({s.link, c.other}, kT0 + s.at);
        EXPECT_EQ(presence.gone(kWifiIP, kT0 + c.askedAt), c.gone);
        EXPECT_EQ(presence.waiting(kT0 + c.askedAt), c.waiting);
    }
}

}  // namespace
}  // namespace veltrano
