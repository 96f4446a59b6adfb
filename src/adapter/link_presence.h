// Whether a link that stopped carrying is gone for good. A Wi-Fi blip takes
// the carrier away for a moment: new conversations leave the link at once,
// but the ones on it keep their mappings and stall, as they would without
// the adapter, until the link is back. Only a link that stays down past a
// short grace, or that the probes find broken while its carrier is up, has
// its conversations closed (and reset, so that applications reconnect).
//
// Thread-safety: every method may run concurrently; one lock guards the
// links seen, taken alone.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/ipv4.h"
#include "common/thread_annotations.h"
#include "common/timefmt.h"
#include "links/links.h"

namespace veltrano {

// How long a link may stay down before its conversations are closed.
inline constexpr std::chrono::seconds kLinkGoneGrace{6};
// How long a link's carrier must have been up for a failed probe to be the
// link's own fault rather than that of a carrier that came and went.
inline constexpr std::chrono::seconds kProbeVerdictSettle{2};

class LinkPresence {
public:
    // The links as seen at `now` (the adapter's list, disabled ones included).
    void observe(const std::vector<Link>& links, Time now);
    // Whether the conversations mapped to this address must go: no listed,
    // enabled link has it, or its link is down past the grace, or the probes
    // failed it while its carrier was up and another link is healthy.
    [[nodiscard]] bool gone(IPv4 ip, Time now) const;
    // Whether a link has stopped carrying and is not gone yet: its end of
    // grace is to be watched for.
    [[nodiscard]] bool waiting(Time now) const;

private:
    struct Seen {
        std::string ip;
        bool enabled = false;
        bool up = false;
        bool healthy = false;
        bool probeFailed = false;
        Time since{};  // when `up` last changed
    };
    [[nodiscard]] bool goneLocked(const std::string& name, const Seen& s, Time now) const
        REQUIRES(mu_);

    mutable Mutex mu_;  // guards seen_
    std::map<std::string, Seen> seen_ GUARDED_BY(mu_);
};

}  // namespace veltrano
