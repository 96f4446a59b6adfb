/*
 * Counts the connections each (link, server) pair has open and makes transfers wait for a free
 * one. acquire and acquireAny put a caller's order in a pair's waiting set and return a Slot,
 * whose destruction calls release. refused lowers a pair's limit and sets a pause. Every change to
 * open counts or waiters bumps changes_ and wakes all waiters on freed_, and each waiter then
 * checks again whether it is first in order with room under the limit.
 */
#include "download/connection_gate.h"

#include <algorithm>
#include <cctype>

namespace veltrano {

// An existing pair keeps its limit, which refused may have lowered; only a pair made here starts
// at perLink_.
ConnectionGate::Pair& ConnectionGate::pairLocked(const std::pair<std::string, std::string>& key) {
    auto [it, added] = pairs_.try_emplace(key);
    if (added) it->second.limit = perLink_;
    return it->second;
}

std::optional<ConnectionGate::Slot> ConnectionGate::acquire(const std::string& link,
                                                            const std::string& server,
                                                            std::stop_token stop, int64_t order) {
    auto key = std::make_pair(link, server);
    MutexLock lock(mu_);
    // The order is registered before the first check, so a lower order that arrives later still
    // goes ahead of this one.
    pairLocked(key).waiting.insert(order);
    while (!stop.stop_requested()) {
        Pair& p = pairLocked(key);
        const auto now = Clock::now();
        // Three conditions: room under the limit, the refusal pause over, and this order the
        // lowest waiting. With waiting {100, 300}, section 300 waits even when a connection is
        // free.
        if (p.open < p.limit && now >= p.notBefore && *p.waiting.begin() == order) {
            ++p.open;
            // Erasing by iterator removes a single entry, so two sections with the same order each
            // keep their own.
            p.waiting.erase(p.waiting.find(order));
            ++changes_;
            freed_.notify_all();  // the next in order may go too
            return Slot(*this, std::move(key));
        }
        // A refusal's pause ends without a release to wake the waiters.
        if (now < p.notBefore) {
            (void)lock.waitFor(freed_, stop, p.notBefore - now, [] { return false; });
        } else {
            // Wakes when a connection or waiter changed, or when a refusal set a pause still
            // ahead; the next pass then takes the timed wait.
            const uint64_t seen = changes_;
            (void)lock.wait(freed_, stop, [&]() REQUIRES(mu_) {
                const Pair& q = pairLocked(key);
                return changes_ != seen || q.notBefore > Clock::now();
            });
        }
    }
    // Stopped: its order leaves the set and the others are woken, since the next one may now be
    // first.
    Pair& p = pairLocked(key);
    p.waiting.erase(p.waiting.find(order));
    ++changes_;
    freed_.notify_all();
    return std::nullopt;
}

std::optional<std::pair<ConnectionGate::Slot, size_t>> ConnectionGate::acquireAny(
    const std::vector<std::string>& links, const std::string& server, std::stop_token stop,
    int64_t order) {
    if (links.empty()) return std::nullopt;
    MutexLock lock(mu_);
    // The order waits only in its own link's set, and leaves that set whichever link it is served
    // on.
    Pair& own = pairLocked({links[0], server});
    own.waiting.insert(order);
    while (!stop.stop_requested()) {
        const auto now = Clock::now();
        for (size_t i = 0; i < links.size(); ++i) {
            auto key = std::make_pair(links[i], server);
            Pair& p = pairLocked(key);
            // With links {A, B}, A waiting {100, 200} and B free with nobody waiting, section 200
            // skips A, takes B and returns position 1.
            const bool free = p.open < p.limit && now >= p.notBefore;
            // Its own link in its turn; another link's connection only when
            // none of that link's own sections waits for it.
            if (!free || (i == 0 ? *p.waiting.begin() != order : !p.waiting.empty())) continue;
            own.waiting.erase(own.waiting.find(order));
            ++p.open;
            ++changes_;
            freed_.notify_all();  // the next in order may go too
            return std::make_pair(Slot(*this, std::move(key)), i);
        }
        // A refusal's pause ends without a release to wake the waiters.
        const uint64_t seen = changes_;
        (void)lock.waitFor(freed_, stop, std::chrono::milliseconds(250),
                           [&]() REQUIRES(mu_) { return changes_ != seen; });
    }
    own.waiting.erase(own.waiting.find(order));
    ++changes_;
    freed_.notify_all();
    return std::nullopt;
}

void ConnectionGate::refused(const std::string& link, const std::string& server,
                             Clock::time_point notBefore) {
    MutexLock g(mu_);
    Pair& p = pairLocked({link, server});
    // With limit 6 and 4 open, the limit becomes min(5, 3) = 3; with 0 open it still stays at 1.
    // Open connections are not closed, only new ones held back.
    p.limit = std::max(1, std::min(p.limit - 1, p.open - 1));
    // A later refusal never shortens an earlier, longer pause.
    p.notBefore = std::max(p.notBefore, notBefore);
}

int ConnectionGate::limit(const std::string& link, const std::string& server) const {
    MutexLock g(mu_);
    auto it = pairs_.find({link, server});
    // Read without creating the pair: a pair never seen reports perLink_ here and 0 open below.
    return it == pairs_.end() ? perLink_ : it->second.limit;
}

int ConnectionGate::open(const std::string& link, const std::string& server) const {
    MutexLock g(mu_);
    auto it = pairs_.find({link, server});
    return it == pairs_.end() ? 0 : it->second.open;
}

void ConnectionGate::release(const std::pair<std::string, std::string>& key) {
    {
        MutexLock g(mu_);
        --pairLocked(key).open;
        ++changes_;
    }
    // Notified after the lock is let go, so woken waiters do not block straight away on mu_.
    freed_.notify_all();
}

std::string serverOf(const std::string& url) {
    size_t from = url.find("://");
    from = from == std::string::npos ? 0 : from + 3;
    size_t to = url.find_first_of("/?#", from);
    if (to == std::string::npos) to = url.size();
    std::string host = url.substr(from, to - from);
    if (const size_t at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
    for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return host;
}

}  // namespace veltrano
