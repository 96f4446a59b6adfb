#include "links/adapter_select.h"

#include <algorithm>
#include <set>

namespace veltrano {
namespace {

bool usable(const Link& l) { return l.enabled && !overCap(l); }

// The first candidate in list order, or with `fastest` the one that
// lowerLatency prefers (a later one replaces the best only when preferred).
std::optional<Link> choose(const std::vector<Link>& links, bool fastest, bool needHealthy) {
    const Link* best = nullptr;
    for (const Link& l : links) {
        if (!usable(l) || (needHealthy && !l.healthy)) continue;
        if (!fastest) return l;
        if (best == nullptr || lowerLatency(l, *best)) best = &l;
    }
    if (best == nullptr) return std::nullopt;
    return *best;
}

}  // namespace

bool overCap(const Link& link) {
    return link.capMB > 0 && link.usedMB >= static_cast<double>(link.capMB);
}

double linkWeight(const Link& link) {
    return static_cast<double>(std::clamp<int64_t>(link.weight, 0, 100));
}

bool lowerLatency(const Link& a, const Link& b) {
    const bool aKnown = a.latencyMs >= 0;
    const bool bKnown = b.latencyMs >= 0;
    if (aKnown != bKnown) return aKnown;
    if (a.latencyMs != b.latencyMs) return a.latencyMs < b.latencyMs;
    if (a.priority != b.priority) return a.priority < b.priority;
    return a.name < b.name;
}

std::optional<Link> pickPassThroughLink(const std::vector<Link>& links, bool fastest) {
    return choose(links, fastest, true);
}

std::optional<Link> pickFastestHeld(const std::vector<Link>& links, FastestHold& hold, Time now) {
    std::optional<Link> best = choose(links, true, true);
    if (!best) {
        hold = {};
        return std::nullopt;
    }
    const auto kept = std::ranges::find_if(
        links, [&](const Link& l) { return l.name == hold.primary && usable(l) && l.healthy; });
    auto take = [&](const Link& l) {
        hold = FastestHold{};
        hold.primary = l.name;
        return l;
    };
    if (kept == links.end()) return take(*best);
    if (best->name == kept->name) {
        hold.challenger.clear();
        return *kept;
    }
    // An unknown latency is no measurement: a link with one is never the
    // fastest unless nothing is known, so only a known one is compared.
    const bool clearlyFaster =
        kept->latencyMs < 0 ||
        best->latencyMs <=
            kept->latencyMs -
                std::max<int64_t>(FastestHold::kMarginMinMs,
                                  static_cast<int64_t>(static_cast<double>(kept->latencyMs) *
                                                       FastestHold::kMarginShare));
    if (!clearlyFaster) {
        hold.challenger.clear();
        return *kept;
    }
    if (hold.challenger != best->name) {
        hold.challenger = best->name;
        hold.since = now;
    }
    if (now - hold.since >= FastestHold::kHold) return take(*best);
    return *kept;
}

std::optional<Link> pickBestEffortLink(const std::vector<Link>& links, bool fastest) {
    std::vector<Link> ordered = links;
    std::ranges::stable_sort(ordered, {}, &Link::priority);
    return choose(ordered, fastest, false);
}

std::vector<Link> eligibleLinksAll(const std::vector<Link>& links) {
    std::vector<Link> out;
    for (const Link& l : links) {
        if (usable(l) && l.healthy) out.push_back(l);
    }
    std::ranges::sort(out, [](const Link& a, const Link& b) {
        return a.priority != b.priority ? a.priority < b.priority : a.name < b.name;
    });
    return out;
}

std::map<std::string, double> normaliseWeights(const std::vector<Link>& links) {
    double sum = 0;
    for (const Link& l : links) {
        if (!overCap(l)) sum += linkWeight(l);
    }
    std::map<std::string, double> shares;
    for (const Link& l : links) {
        shares[l.name] =
            sum > 0 ? linkWeight(l) * 100 / sum : 100.0 / static_cast<double>(links.size());
    }
    return shares;
}

std::optional<Link> FlowSelector::pickBalanced(const std::vector<Link>& links) {
    const std::vector<Link> eligible = eligibleLinksAll(links);
    if (eligible.empty()) return std::nullopt;
    if (eligible.size() == 1) return eligible.front();
    const bool weighted =
        std::ranges::any_of(eligible, [](const Link& l) { return linkWeight(l) > 0; });
    if (weighted) return pickWeighted(eligible, normaliseWeights(eligible));
    std::map<std::string, double> equal;
    for (const Link& l : eligible) equal[l.name] = 100.0 / static_cast<double>(eligible.size());
    return pickWeighted(eligible, equal);
}

std::optional<Link> FlowSelector::pickWeighted(const std::vector<Link>& eligible,
                                               const std::map<std::string, double>& shares) {
    if (eligible.empty()) return std::nullopt;
    const auto share = [&](const Link& l) {
        auto it = shares.find(l.name);
        return it == shares.end() ? 0.0 : it->second;
    };
    std::lock_guard lock(mu_);
    double total = 0;
    for (const Link& l : eligible) total += share(l);
    const Link* best = nullptr;
    for (const Link& l : eligible) {
        double& score = current_[l.name];
        score += share(l);
        if (best == nullptr || score > current_[best->name]) best = &l;
    }
    current_[best->name] -= total;
    // A link that dropped out starts from nothing when it returns.
    std::set<std::string> names;
    for (const Link& l : eligible) names.insert(l.name);
    std::erase_if(current_, [&](const auto& entry) { return !names.contains(entry.first); });
    return *best;
}

std::map<std::string, double> FlowSelector::scores() const {
    std::lock_guard lock(mu_);
    return current_;
}

}  // namespace veltrano
