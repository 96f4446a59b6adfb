// The adapter's view of the links: the current profile's links less the
// adapter's own entry, the enabled ones by address for the packet path, and
// the link choices the engine asks for on every new conversation.
//
// Thread-safety: every method may run concurrently with the others. One
// read-write lock guards the list and the by-address table; it is held only
// to copy or replace them, never while the links are read from their source
// or a choice is made, so the packet path never waits for a refresh. The
// capture keeper's lock may be held while it is taken (the capture follows
// the eligible links), never the other way round.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/thread_annotations.h"
#include "links/adapter_select.h"
#include "links/links.h"
#include "links/profiles.h"
#include "relay/nat.h"
#include "relay/passthrough.h"

namespace veltrano {

class AdapterLinks {
public:
    struct Deps {
        ModeFlags* modes = nullptr;  // required
        // The current profile's links with their cached health; none: the
        // view stays as it is.
        std::function<std::vector<Link>()> source;
        std::function<bool()> wintunRunning;
        // Called on the packet path when a choice finds no links at all, so
        // it must not wait.
        std::function<void()> onEmpty;
        std::function<Time()> clock = [] { return Clock::now(); };
    };

    explicit AdapterLinks(Deps deps);

    // Reads the links from their source (slow: the OS is asked) and takes them.
    void refresh();
    void replace(std::vector<Link> links);

    // The engine's link choices. With an empty list the first two call
    // onEmpty and give no link at once. With no healthy link, best effort
    // takes the link that was healthy last among those with a carrier: one
    // failed probe of the link that carries everything leaves the traffic
    // on it, not on a link that failed long before.
    [[nodiscard]] LinkRef pickPassThrough();
    [[nodiscard]] LinkRef pickBestEffort();
    [[nodiscard]] LinkRef pickBalanced();
    [[nodiscard]] std::vector<LinkRef> eligibleDup() const;
    // The enabled link with that address.
    [[nodiscard]] LinkRef byIP(IPv4 ip) const;
    // The enabled links by address, as the packet path reads them: a
    // snapshot replaced whole with the list, read without a lock.
    [[nodiscard]] LinksByIPRef table() const { return table_.load(std::memory_order_acquire); }
    [[nodiscard]] std::optional<Link> byIP(std::string_view ip) const;

    [[nodiscard]] std::vector<Link> snapshot() const;
    // Link name -> IP of every link in the list.
    [[nodiscard]] std::map<std::string, std::string> ipSnapshot() const;
    using HealthTable = std::map<std::string, bool>;
    // Link name -> healthy of every link in the list.
    [[nodiscard]] HealthTable healthSnapshot() const;

private:
    LinkRef pick(bool bestEffort);

    const Deps deps_;
    FlowSelector sel_;  // its own lock, taken alone
    // Guards fastest_; taken alone, never while mu_ is held.
    Mutex fastestMu_;
    FastestHold fastest_ GUARDED_BY(fastestMu_);
    // Guards links_ and lastHealthy_.
    mutable SharedMutex mu_;
    std::vector<Link> links_ GUARDED_BY(mu_);
    // When each link was last seen healthy.
    std::map<std::string, Time> lastHealthy_ GUARDED_BY(mu_);
    std::atomic<LinksByIPRef> table_{std::make_shared<const LinksByIP>()};
};

}  // namespace veltrano
