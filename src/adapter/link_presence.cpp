#include "adapter/link_presence.h"

namespace veltrano {

void LinkPresence::observe(const std::vector<Link>& links, Time now) {
    std::lock_guard lock(mu_);
    std::map<std::string, Seen> next;
    for (const Link& l : links) {
        Seen s{l.ip, l.enabled, l.up, l.healthy, l.probeFailed, now};
        if (const auto it = seen_.find(l.name); it != seen_.end() && it->second.up == l.up)
            s.since = it->second.since;
        next[l.name] = std::move(s);
    }
    seen_ = std::move(next);
}

bool LinkPresence::goneLocked(const Seen& s, Time now) {
    if (!s.enabled) return true;
    if (!s.up) return now - s.since > kLinkGoneGrace;
    if (s.healthy) return false;
    return s.probeFailed && now - s.since >= kProbeVerdictSettle;
}

bool LinkPresence::gone(IPv4 ip, Time now) const {
    const std::string text = ip.text();
    std::lock_guard lock(mu_);
    for (const auto& [name, s] : seen_) {
        if (s.ip == text && s.enabled) return goneLocked(s, now);
    }
    return true;
}

bool LinkPresence::waiting(Time now) const {
    std::lock_guard lock(mu_);
    for (const auto& [name, s] : seen_) {
        if (s.enabled && !(s.up && s.healthy) && !goneLocked(s, now)) return true;
    }
    return false;
}

}  // namespace veltrano
