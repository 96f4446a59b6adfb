// How many connections a download keeps open to one server on one link.
// Sections are units of work: a section's transfer waits for a free
// connection of its link, so a file of hundreds of sections still opens only
// a few connections per link. A server that turns connections away (503,
// 429, a refused connection) gets fewer from then on, and none before the
// time it asked for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

namespace veltrano {

// Thread-safe; shared by the transfers of one job.
class ConnectionGate {
public:
    using Clock = std::chrono::steady_clock;

    explicit ConnectionGate(int perLink) : perLink_(perLink < 1 ? 1 : perLink) {}
    ConnectionGate(const ConnectionGate&) = delete;
    ConnectionGate& operator=(const ConnectionGate&) = delete;

    // A connection held; given back when destroyed.
    class Slot {
    public:
        Slot(ConnectionGate& gate, std::pair<std::string, std::string> key)
            : gate_(&gate), key_(std::move(key)) {}
        Slot(Slot&& o) noexcept : gate_(std::exchange(o.gate_, nullptr)), key_(std::move(o.key_)) {}
        Slot& operator=(Slot&&) = delete;
        Slot(const Slot&) = delete;
        ~Slot() {
            if (gate_) gate_->release(key_);
        }

    private:
        ConnectionGate* gate_;
        std::pair<std::string, std::string> key_;
    };

    // Waits for a free connection of `link` to `server`; none when `stop`
    // was requested first.
    [[nodiscard]] std::optional<Slot> acquire(const std::string& link, const std::string& server,
                                              std::stop_token stop);
    // The server turned a connection of `link` away: one fewer than were
    // open then (at least one stays), and no new one before `notBefore`.
    void refused(const std::string& link, const std::string& server, Clock::time_point notBefore);
    // How many connections `link` may have open to `server` now.
    [[nodiscard]] int limit(const std::string& link, const std::string& server) const;
    // How many it has open now.
    [[nodiscard]] int open(const std::string& link, const std::string& server) const;

private:
    struct Pair {
        int limit = 0;
        int open = 0;
        Clock::time_point notBefore{};
    };
    void release(const std::pair<std::string, std::string>& key);
    Pair& pairLocked(const std::pair<std::string, std::string>& key);

    const int perLink_;
    mutable std::mutex mu_;  // guards pairs_
    std::condition_variable_any freed_;
    std::map<std::pair<std::string, std::string>, Pair> pairs_;
};

// The server part of a URL ("host:port"), the key connections are counted by.
[[nodiscard]] std::string serverOf(const std::string& url);

}  // namespace veltrano
