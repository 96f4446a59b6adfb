// The adapter's side of the pass-through engine faked for the relay's
// tests: the links it picks and knows, and its clock, every answer set by
// the test.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "links/links.h"
#include "relay/passthrough.h"

namespace veltrano::testing {

inline LinkRef makeLink(const char* name, const char* ip, int64_t latency = 20) {
    return std::make_shared<const Link>(
        Link{.name = name, .ip = ip, .up = true, .healthy = true, .latencyMs = latency});
}

inline const LinkRef kWifi = makeLink("wlan0", "10.1.0.2");
inline const LinkRef kEth = makeLink("eth0", "10.2.0.2");
inline const LinkRef kCell = makeLink("wwan0", "10.3.0.2");

// Only the test's thread changes it, except where a test says otherwise:
// then it takes `mu` (the flags are atomics).
struct FakeLinks {
    std::mutex mu;  // guards everything but the atomics
    LinkRef primary;
    LinkRef bestEffort;
    LinkRef balanced;
    std::vector<LinkRef> enabled{kWifi, kEth};
    bool healthReady = false;
    std::atomic<bool> balancing{false};
    std::atomic<bool> persistence{true};
    Time clock = Time{} + std::chrono::hours(1);

    PassThrough::Deps deps(FlowRegistry* registry) {
        PassThrough::Deps d;
        d.registry = registry;
        d.linkFn = [this] {
            std::lock_guard l(mu);
            return primary;
        };
        d.bestEffortLinkFn = [this] {
            std::lock_guard l(mu);
            return bestEffort;
        };
        d.balanceLinkFn = [this] {
            std::lock_guard l(mu);
            return balancing ? balanced : nullptr;
        };
        d.linkByIPFn = [this](IPv4 ip) -> LinkRef {
            std::lock_guard l(mu);
            for (const LinkRef& link : enabled) {
                if (IPv4::parse(link->ip) == ip) return link;
            }
            return nullptr;
        };
        d.healthReady = [this] {
            std::lock_guard l(mu);
            return healthReady;
        };
        d.balancingEnabled = [this] { return balancing.load(); };
        d.persistDestinations = [this] { return persistence.load(); };
        d.clock = [this] {
            std::lock_guard l(mu);
            return clock;
        };
        return d;
    }
    void setPrimary(LinkRef l) {
        std::lock_guard g(mu);
        primary = std::move(l);
    }
    void advance(std::chrono::milliseconds d) {
        std::lock_guard g(mu);
        clock += d;
    }
};

}  // namespace veltrano::testing
