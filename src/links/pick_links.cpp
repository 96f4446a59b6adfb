/*
 * Narrows the current profile's discovered links to those a bulk transfer may use. pickLinks reads
 * the links, can run a first health pass and overlay the cached health, then hands the list to
 * eligibleLinks, which filters and orders it.
 */
#include "links/pick_links.h"

#include <algorithm>

namespace veltrano {

std::vector<Link> eligibleLinks(std::vector<Link> links, bool wintunRunning) {
    const int adapter = adapterLinkIndex(links, wintunRunning);
    std::vector<Link> out;
    for (size_t i = 0; i < links.size(); ++i) {
        const Link& l = links[i];
        if (static_cast<int>(i) == adapter || l.isVirtual) continue;
        if (!l.enabled || !l.healthy) continue;
        // A cap of 0 means no cap; with a cap of 500, a link that has used 500.0 MB is dropped and
        // one at 499.9 MB is kept.
        if (l.capMB >= 1 && l.usedMB >= static_cast<double>(l.capMB)) continue;
        out.push_back(l);
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const Link& a, const Link& b) { return a.priority < b.priority; });
    return out;
}

std::vector<Link> pickLinks(const Store& store, LinkDiscovery& discovery, LinkHealth& linkHealth,
                            bool health, bool wintunRunning) {
    const Profile profile = store.currentProfile();
    std::vector<Link> links = discovery.enumerateLinks(profile);
    if (health) {
        if (!linkHealth.healthReady()) {
            (void)linkHealth.refreshHealthNow();
            links = discovery.enumerateLinks(profile);
        }
        links = linkHealth.applyCachedHealth(std::move(links));
    }
    return eligibleLinks(std::move(links), wintunRunning);
}

}  // namespace veltrano
