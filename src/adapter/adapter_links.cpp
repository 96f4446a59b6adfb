/*
 * Keeps the adapter's copy of the link list and answers the engine's link choices from it.
 * refresh() reads the links from their source, drops the adapter's own entry and passes the rest
 * to replace(). replace() builds a new by-address table, then under the writer lock stamps the
 * healthy links with one clock reading and publishes the list and the table. The choosers copy the
 * list under the reader lock and decide on that copy. Best effort also copies the last-healthy
 * times, and the fastest choice keeps its hold under a mutex of its own.
 */
#include "adapter/adapter_links.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <utility>

namespace veltrano {
namespace {

LinkRef refOf(const std::optional<Link>& link) {
    // Copies the chosen link into a shared const object, so the caller keeps it after the list is
    // replaced; no link gives a null reference.
    return link ? std::make_shared<const Link>(*link) : nullptr;
}

// Among the enabled links with a carrier and room under their cap, the one
// seen healthy last; none when none of them ever was.
std::optional<Link> pickLastHealthy(const std::vector<Link>& links,
                                    const std::map<std::string, Time>& lastHealthy) {
    const Link* best = nullptr;
    Time bestAt{};
    for (const Link& l : links) {
        if (!l.enabled || !l.up || overCap(l)) continue;
        const auto it = lastHealthy.find(l.name);
        if (it == lastHealthy.end()) continue;
        // Ties keep the list's order: the better priority.
        if (best == nullptr || it->second > bestAt) {
            best = &l;
            bestAt = it->second;
        }
    }
    return best ? std::optional<Link>(*best) : std::nullopt;
}

}  // namespace

AdapterLinks::AdapterLinks(Deps deps) : deps_(std::move(deps)) {}

void AdapterLinks::refresh() {
    if (!deps_.source) return;
    std::vector<Link> links = deps_.source();
    // A missing wintunRunning counts as false, and only a non-negative index removes an entry.
    const int own = adapterLinkIndex(links, deps_.wintunRunning && deps_.wintunRunning());
    if (own >= 0) links.erase(links.begin() + own);
    replace(std::move(links));
}

void AdapterLinks::replace(std::vector<Link> links) {
    // The table is built before the lock is taken, so readers of the list wait only for the swap.
    auto table = std::make_shared<LinksByIP>();
    for (const Link& l : links) {
        if (!l.enabled) continue;
        const auto ip = IPv4::parse(l.ip);
        if (!ip) continue;
        // One link per address: a later one in the list takes it over.
        auto link = std::make_shared<const Link>(l);
        const auto same = std::ranges::find(table->links, *ip, &LinksByIP::Entry::ip);
        if (same != table->links.end()) {
            same->link = std::move(link);
        } else {
            table->links.push_back({*ip, std::move(link)});
        }
    }
    // A single clock reading stamps every healthy link of this list.
    const Time now = deps_.clock();
    WriterLock g(mu_);
    for (const Link& l : links) {
        if (l.healthy) lastHealthy_[l.name] = now;
    }
    // Times of names no longer in the list are dropped, so the map holds only current names and
    // cannot grow with removed or renamed links.
    std::erase_if(lastHealthy_, [&](const auto& e) {
        return std::ranges::none_of(links, [&](const Link& l) { return l.name == e.first; });
    });
    links_ = std::move(links);
    // The release store pairs with the acquire load in table(), so a lock-free reader that sees
    // the new table also sees its entries fully built.
    table_.store(std::move(table), std::memory_order_release);
}

LinkRef AdapterLinks::pick(bool bestEffort) {
    // The choice works on a copy, so it runs without mu_ held.
    const std::vector<Link> links = snapshot();
    if (links.empty()) {
        if (deps_.onEmpty) deps_.onEmpty();
        return nullptr;
    }
    const bool fastest = deps_.modes->fastestLink;
    if (bestEffort) {
        std::map<std::string, Time> lastHealthy;
        {
            ReaderLock g(mu_);
            // The times are copied and the lock released before choosing.
            lastHealthy = lastHealthy_;
        }
        // The last-healthy link is tried first; pickBestEffortLink runs only when no eligible link
        // was ever stamped healthy.
        return refOf(pickLastHealthy(links, lastHealthy).or_else([&] {
            return pickBestEffortLink(links, fastest);
        }));
    }
    if (!fastest) return refOf(pickPassThroughLink(links, false));
    const Time now = deps_.clock();
    // fastest_ is read and updated under fastestMu_ alone, after snapshot() has released mu_.
    MutexLock g(fastestMu_);
    return refOf(pickFastestHeld(links, fastest_, now));
}

LinkRef AdapterLinks::pickPassThrough() { return pick(false); }

LinkRef AdapterLinks::pickBestEffort() { return pick(true); }

LinkRef AdapterLinks::pickBalanced() {
    // With balancing off, or with an empty list, no link is given and onEmpty is not called,
    // unlike in pick().
    if (!deps_.modes->balancing) return nullptr;
    const std::vector<Link> links = snapshot();
    if (links.empty()) return nullptr;
    return refOf(sel_.pickBalanced(links));
}

std::vector<LinkRef> AdapterLinks::eligibleDup() const {
    const std::vector<Link> links = snapshot();
    std::vector<LinkRef> out;
    for (Link& l : eligibleLinksAll(links))
        out.push_back(std::make_shared<const Link>(std::move(l)));
    return out;
}

LinkRef AdapterLinks::byIP(IPv4 ip) const { return table()->byIP(ip); }

// An unparsable address gives nullopt, the same as an address with no enabled link.
std::optional<Link> AdapterLinks::byIP(std::string_view ip) const {
    const auto parsed = IPv4::parse(ip);
    if (!parsed) return std::nullopt;
    const LinkRef l = byIP(*parsed);
    return l ? std::optional<Link>(*l) : std::nullopt;
}

std::vector<Link> AdapterLinks::snapshot() const {
    ReaderLock g(mu_);
    return links_;
}

std::map<std::string, std::string> AdapterLinks::ipSnapshot() const {
    ReaderLock g(mu_);
    std::map<std::string, std::string> out;
    // With duplicate names the later link's IP wins; healthSnapshot() does the same for health.
    for (const Link& l : links_) out[l.name] = l.ip;
    return out;
}

AdapterLinks::HealthTable AdapterLinks::healthSnapshot() const {
    ReaderLock g(mu_);
    HealthTable health;
    for (const Link& l : links_) health[l.name] = l.healthy;
    return health;
}

}  // namespace veltrano
