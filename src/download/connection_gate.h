// How many connections a download keeps open to one server on one link.
// Sections are units of work: a section's transfer waits for a free
// connection of its link, so a file of hundreds of sections still opens only
// a few connections per link. A server that turns connections away (503,
// 429, a refused connection) gets fewer from then on, and none before the
// time it asked for.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "common/thread_annotations.h"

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
    // was requested first. Waiters of one link are served lowest `order`
    // first (a section's offset: the file then arrives from its start,
    // and its join keeps up).
    [[nodiscard]] std::optional<Slot> acquire(const std::string& link, const std::string& server,
                                              std::stop_token stop, int64_t order = 0)
        EXCLUDES(mu_);
    // For a section that may go on another of `links` than its own (the
    // first): a free connection of its own link, else one of another link
    // that no section is waiting for, so that a link that has worked off
    // its own sections takes the next waiting one of a busier link. The
    // slot and the position of its link in `links`; none when `stop` was
    // requested first.
    [[nodiscard]] std::optional<std::pair<Slot, size_t>> acquireAny(
        const std::vector<std::string>& links, const std::string& server, std::stop_token stop,
        int64_t order = 0) EXCLUDES(mu_);
    // The server turned a connection of `link` away: one fewer than were
    // open then (at least one stays), and no new one before `notBefore`.
    void refused(const std::string& link, const std::string& server, Clock::time_point notBefore)
        EXCLUDES(mu_);
    // How many connections `link` may have open to `server` now.
    [[nodiscard]] int limit(const std::string& link, const std::string& server) const EXCLUDES(mu_);
    // How many it has open now.
    [[nodiscard]] int open(const std::string& link, const std::string& server) const EXCLUDES(mu_);

private:
    struct Pair {
        int limit = 0;
        int open = 0;
        std::multiset<int64_t> waiting;  // the orders of the sections waiting for one
        Clock::time_point notBefore{};
    };
    void release(const std::pair<std::string, std::string>& key) EXCLUDES(mu_);
    Pair& pairLocked(const std::pair<std::string, std::string>& key) REQUIRES(mu_);

    const int perLink_;
    mutable Mutex mu_;  // guards pairs_ and changes_
    std::condition_variable_any freed_;
    // Connections taken or given back and waiters gone so far: a waiter
    // looks again when it moved.
    uint64_t changes_ GUARDED_BY(mu_) = 0;
    std::map<std::pair<std::string, std::string>, Pair> pairs_ GUARDED_BY(mu_);
};

// The server part of a URL ("host:port"), the key connections are counted by.
[[nodiscard]] std::string serverOf(const std::string& url);

}  // namespace veltrano
