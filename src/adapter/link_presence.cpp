#include "adapter/link_presence.h"

#include <algorithm>

namespace veltrano {

void LinkPresence::observe(const std::vector<Link>& links, Time now) {
    MutexLock lock(mu_);
    std::map<std::string, Seen> next;
    for (const Link& l : links) {
        Seen s{l.ip, l.enabled, l.up, l.healthy, l.probeFailed, now};
        if (const auto it = seen_.find(l.name); it != seen_.end() && it->second.up == l.up)
            s.since = it->second.since;
        next[l.name] = std::move(s);
    }
    seen_ = std::move(next);
}

bool LinkPresence::goneLocked(const std::string& name, const Seen& s, Time now) const {
    if (!s.enabled) return true;
    if (!s.up) return now - s.since > kLinkGoneGrace;
    if (s.healthy || !s.probeFailed || now - s.since < kProbeVerdictSettle) return false;
    // A link with its carrier that the probes fail is given up only for a
    // working one: with none, its conversations are the best there is, and
    // a probe that failed under load would otherwise end them all.
    return std::ranges::any_of(seen_, [&](const auto& other) {
        return other.first != name && other.second.enabled && other.second.up &&
               other.second.healthy;
    });
}

bool LinkPresence::gone(IPv4 ip, Time now) const {
    const std::string text = ip.text();
    MutexLock lock(mu_);
    for (const auto& [name, s] : seen_) {
        if (s.ip == text && s.enabled) return goneLocked(name, s, now);
    }
    return true;
}

bool LinkPresence::waiting(Time now) const {
    MutexLock lock(mu_);
    for (const auto& [name, s] : seen_) {
        if (s.enabled && !(s.up && s.healthy) && !goneLocked(name, s, now)) return true;
    }
    return false;
}

}  // namespace veltrano
