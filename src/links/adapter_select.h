// Which link carries traffic: the primary link, the best-effort fallback,
// the per-conversation choice under balancing and the links eligible for
// duplicates. The list pickers are pure functions of their input.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/timefmt.h"
#include "links/links.h"

namespace veltrano {

// CapMB > 0 and UsedMB >= CapMB.
[[nodiscard]] bool overCap(const Link& link);
// Weight clamped to 0..100.
[[nodiscard]] double linkWeight(const Link& link);
// Whether `a` is preferred to `b` by latency: a known latency beats an
// unknown one, then the smaller latency, the smaller priority, the first name.
[[nodiscard]] bool lowerLatency(const Link& a, const Link& b);

// The primary link: enabled, healthy, under its cap; by list order (priority)
// or, with `fastest`, by latency.
[[nodiscard]] std::optional<Link> pickPassThroughLink(const std::vector<Link>& links, bool fastest);
// Fastest-link mode keeps its primary until another link has been clearly
// faster for a while: latencies are single probes, and two links of about
// the same speed would otherwise trade places on every measurement.
struct FastestHold {
    // A challenger must beat the primary's latency by this share of it…
    static constexpr double kMarginShare = 0.2;
    // …and by at least this much…
    static constexpr int64_t kMarginMinMs = 5;
    // …on every pick for this long before it takes over.
    static constexpr std::chrono::seconds kHold{10};

    std::string primary;     // the link kept, "" before the first pick
    std::string challenger;  // the link that has been clearly faster since `since`
    Time since{};
};
// The primary link of fastest-link mode with `hold` applied: the kept
// primary stays while it is a candidate unless the fastest candidate has
// been clearly faster for the hold time; a kept primary that is no longer a
// candidate gives way at once. Updates `hold`.
[[nodiscard]] std::optional<Link> pickFastestHeld(const std::vector<Link>& links, FastestHold& hold,
                                                  Time now);
// The fallback when no link is known to be healthy: health is ignored.
[[nodiscard]] std::optional<Link> pickBestEffortLink(const std::vector<Link>& links, bool fastest);
// Enabled, healthy, under their cap; by priority, then name.
[[nodiscard]] std::vector<Link> eligibleLinksAll(const std::vector<Link>& links);
// Each link's share of new conversations in percent.
[[nodiscard]] std::map<std::string, double> normaliseWeights(const std::vector<Link>& links);

// Smooth weighted round-robin over the eligible links: each receives new
// conversations in proportion to its share, interleaved rather than in runs.
// Thread-safe.
class FlowSelector {
public:
    [[nodiscard]] std::optional<Link> pickBalanced(const std::vector<Link>& links);
    [[nodiscard]] std::optional<Link> pickWeighted(const std::vector<Link>& eligible,
                                                   const std::map<std::string, double>& shares);
    // The running scores, for tests and diagnostics.
    [[nodiscard]] std::map<std::string, double> scores() const;

private:
    mutable std::mutex mu_;
    std::map<std::string, double> current_;
};

}  // namespace veltrano
