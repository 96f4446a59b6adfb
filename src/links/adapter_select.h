// Which link carries traffic: the primary link, the best-effort fallback,
// the per-conversation choice under balancing and the links eligible for
// duplicates. The list pickers are pure functions of their input.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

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
