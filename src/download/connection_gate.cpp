#include "download/connection_gate.h"

#include <algorithm>
#include <cctype>

namespace veltrano {

ConnectionGate::Pair& ConnectionGate::pairLocked(const std::pair<std::string, std::string>& key) {
    auto [it, added] = pairs_.try_emplace(key);
    if (added) it->second.limit = perLink_;
    return it->second;
}

std::optional<ConnectionGate::Slot> ConnectionGate::acquire(const std::string& link,
                                                            const std::string& server,
                                                            std::stop_token stop) {
    auto key = std::make_pair(link, server);
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
        Pair& p = pairLocked(key);
        const auto now = Clock::now();
        if (p.open < p.limit && now >= p.notBefore) {
            ++p.open;
            return Slot(*this, std::move(key));
        }
        // A refusal's pause ends without a release to wake the waiters.
        if (now < p.notBefore) {
            const auto until = p.notBefore;
            freed_.wait_until(lock, stop, until, [] { return false; });
        } else {
            freed_.wait(lock, stop, [&] {
                const Pair& q = pairLocked(key);
                return q.open < q.limit || q.notBefore > Clock::now();
            });
        }
    }
    return std::nullopt;
}

void ConnectionGate::refused(const std::string& link, const std::string& server,
                             Clock::time_point notBefore) {
    std::lock_guard g(mu_);
    Pair& p = pairLocked({link, server});
    p.limit = std::max(1, std::min(p.limit - 1, p.open - 1));
    p.notBefore = std::max(p.notBefore, notBefore);
}

int ConnectionGate::limit(const std::string& link, const std::string& server) const {
    std::lock_guard g(mu_);
    auto it = pairs_.find({link, server});
    return it == pairs_.end() ? perLink_ : it->second.limit;
}

int ConnectionGate::open(const std::string& link, const std::string& server) const {
    std::lock_guard g(mu_);
    auto it = pairs_.find({link, server});
    return it == pairs_.end() ? 0 : it->second.open;
}

void ConnectionGate::release(const std::pair<std::string, std::string>& key) {
    {
        std::lock_guard g(mu_);
        --pairLocked(key).open;
    }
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
