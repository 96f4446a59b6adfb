// Per-connection and per-link byte accounting: every conversation the
// adapter relays and every peer connection the program opens itself is a
// Flow; the registry keeps the flows, the per-link totals and their rates.
//
// Locking: the registry lock and a flow's lock are never held together, and
// the resolver and close callbacks run with no lock held.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/stream_conn.h"
#include "common/thread_annotations.h"
#include "common/timefmt.h"

namespace veltrano {

inline constexpr const char* kFlowKindAdapter = "adapter";
inline constexpr const char* kFlowKindTorrent = "torrent";

struct FlowSnapshot {
    std::string id, proto, kind, app, exePath, clientAddr, remoteAddr, link, state;
    int64_t bytesUp = 0, bytesDown = 0, rateUp = 0, rateDown = 0;
    Time startedAt{}, lastSeen{};
};
[[nodiscard]] Json flowSnapshotJson(const FlowSnapshot& f);

struct LinkStat {
    std::string name;
    int64_t bytesUp = 0, bytesDown = 0, rateUp = 0, rateDown = 0;
    double sharePct = 0;
    int64_t flowCount = 0;
    uint64_t newFlows = 0;
};

struct Aggregate {
    Time startedAt{};
    int64_t totalUp = 0, totalDown = 0, rateUp = 0, rateDown = 0;
    std::vector<LinkStat> links;  // written as null when empty
    int64_t flowCount = 0;
};
[[nodiscard]] Json aggregateJson(const Aggregate& a);

// Names the application that owns a relayed conversation; empty = unknown.
// Called from any task, concurrently, and never with a registry or flow lock
// held, so it may take its time reading the OS's owner tables.
class ProcResolver {
public:
    virtual ~ProcResolver() = default;
    struct Owner {
        std::string app, exePath;
    };
    virtual Owner resolve(const std::string& proto, const std::string& clientAddr,
                          const std::string& remoteAddr) = 0;
};

// One link's counters. Atomic, so that the data path and the program's own
// connections count without waiting for any lock; a handle stays valid for
// the registry's life and across resets.
struct LinkCounters {
    std::atomic<int64_t> up{0}, down{0};
    // Bytes counted with Billing::byRegistry not yet charged to usage.
    std::atomic<int64_t> unbilled{0};
};
using LinkCounterRef = std::shared_ptr<LinkCounters>;

class Flow {
public:
    // Fixed at registration; safe to read without the lock.
    [[nodiscard]] const std::string& id() const { return id_; }
    [[nodiscard]] const std::string& link() const { return link_; }
    [[nodiscard]] const std::string& kind() const { return kind_; }

    void addBytes(int64_t up, int64_t down);
    // Lock-free, for the packet path, which knows the time already.
    void addBytes(int64_t up, int64_t down, Time at);
    void setState(std::string state);
    void sampleRates(std::chrono::nanoseconds elapsed);  // elapsed > 0
    [[nodiscard]] FlowSnapshot snapshot() const;
    // Runs the close callback once; later calls do nothing.
    void close();

private:
    friend class FlowRegistry;
    friend struct FlowTestPeer;  // tests move lastAppTry_ back instead of waiting
    Flow() = default;

    std::string id_, proto_, kind_, clientAddr_, remoteAddr_, link_;
    // The counters of link_ once the registry first charged it through the
    // flow (addFlowBytes); the registry's table keeps them alive.
    std::atomic<LinkCounters*> linkCounters_{nullptr};
    int64_t seq_ = 0;  // orders flows started within one clock tick
    Time startedAt_{};

    // The byte counters and the last time bytes moved, counted without the lock.
    std::atomic<int64_t> bytesUp_{0}, bytesDown_{0};
    std::atomic<Time::rep> lastSeen_{0};

    // Guards what is named, the rates and the close callback.
    mutable Mutex mu_;
    std::string app_ GUARDED_BY(mu_), exePath_ GUARDED_BY(mu_), state_ GUARDED_BY(mu_);
    int64_t prevUp_ GUARDED_BY(mu_) = 0, prevDown_ GUARDED_BY(mu_) = 0;
    int64_t rateUp_ GUARDED_BY(mu_) = 0, rateDown_ GUARDED_BY(mu_) = 0;
    bool closed_ GUARDED_BY(mu_) = false;
    std::function<void()> onClose_ GUARDED_BY(mu_);
    Time lastAppTry_ GUARDED_BY(mu_){};
};

using FlowPtr = std::shared_ptr<Flow>;

// Who charges a link's bytes to its usage (the store's "usedMB"): relayed
// bytes are left to the registry's reader (takeUnbilled), while the
// downloader and the torrent client charge theirs by section and piece.
enum class Billing { byRegistry, byOwner };

// The links' counters by name, made on first use and never removed, so that
// a handle stays valid. Thread-safe.
class LinkCounterTable {
public:
    [[nodiscard]] LinkCounterRef find(const std::string& link) const;  // null: none yet
    [[nodiscard]] LinkCounterRef get(const std::string& link);         // made when none yet
    // A copy of the table, for readers that walk every link.
    [[nodiscard]] std::vector<std::pair<std::string, LinkCounterRef>> all() const;

private:
    // Guards the table, not the counters: shared to find a link, exclusive
    // only to add one.
    mutable SharedMutex mu_;
    std::unordered_map<std::string, LinkCounterRef> cells_ GUARDED_BY(mu_);
};

class FlowRegistry {
public:
    static constexpr size_t kMaxListFlows = 500;
    static constexpr size_t kMaxUIFlows = 15;
    // How long a listing waits before asking the resolver again about a
    // flow whose application is still unknown.
    static constexpr std::chrono::seconds kAppRetry{5};

    struct Options {
        bool startRateTask = true;  // tests drive sampleOnce() themselves
        // Owners of new adapter flows are looked up by a task of the
        // registry's own, so that registering (on the packet path) never
        // waits for the OS's tables; without it, registerFlow asks the
        // resolver itself.
        bool resolveOnWorker = true;
    };
    FlowRegistry() : FlowRegistry(Options{}) {}
    explicit FlowRegistry(Options options);
    ~FlowRegistry();
    FlowRegistry(const FlowRegistry&) = delete;
    FlowRegistry& operator=(const FlowRegistry&) = delete;

    void setResolver(std::shared_ptr<ProcResolver> resolver);
    // How many new flows may wait for the resolver's task; beyond that a
    // flow is left to the next listing's retry.
    static constexpr size_t kMaxPendingResolves = 4096;

    // `register` in the data model; the word is taken in C++.
    FlowPtr registerFlow(const std::string& proto, const std::string& kind, std::string clientAddr,
                         std::string remoteAddr, const std::string& link, std::string state,
                         std::function<void()> onClose = {});
    // A connection the program made itself, wrapped so that its reads and
    // writes are charged to the flow and the link. `conn` must not be null;
    // the wrapper refers to this registry and must not outlive it.
    std::pair<std::unique_ptr<StreamConn>, FlowPtr> registerExternal(
        const std::string& kind, std::unique_ptr<StreamConn> conn, const std::string& link,
        std::string remoteAddr);

    // Forgets the flow and closes it; unknown IDs are ignored.
    void remove(const std::string& id);
    // Counts bytes that moved on the link: its card, its rate, the totals.
    // Waits for no lock unless the link is seen for the first time.
    void addLinkBytes(const std::string& link, int64_t up, int64_t down,
                      Billing billing = Billing::byRegistry);
    // The link's counters, made on first use, for a caller that charges
    // many times (a connection): addLinkBytes(counters, ...) then needs no
    // look-up at all.
    [[nodiscard]] LinkCounterRef linkCounters(const std::string& link);
    void addLinkBytes(LinkCounters& counters, int64_t up, int64_t down, Billing billing);
    // The packet path's charge: the flow's bytes and its own link's,
    // without a look-up after the first.
    void addFlowBytes(Flow& flow, int64_t up, int64_t down, Time at);
    // Bytes per link counted with Billing::byRegistry and not charged yet.
    // The caller charges them and then calls settleUnbilled with the same
    // table, so that a reader never sees them nowhere.
    [[nodiscard]] std::unordered_map<std::string, int64_t> unbilled() const;
    void settleUnbilled(const std::unordered_map<std::string, int64_t>& charged);
    void resetLinkBytes(const std::string& name);  // "" = every link

    [[nodiscard]] Aggregate aggregate() const;
    [[nodiscard]] size_t count() const;
    [[nodiscard]] std::vector<FlowSnapshot> listFlowsCapped(size_t limit);
    [[nodiscard]] std::vector<FlowSnapshot> listFlows() { return listFlowsCapped(kMaxListFlows); }
    [[nodiscard]] std::vector<FlowSnapshot> listFlowsForUI() {
        return listFlowsCapped(kMaxUIFlows);
    }
    // Forgets every flow without closing it; returns how many there were.
    size_t clearFlows();

    void setRateInterval(int64_t ms);  // clamped to 100…5000
    [[nodiscard]] std::chrono::milliseconds rateInterval() const;

    // One rate sample as the rate task takes it, `elapsed` since the last.
    void sampleOnce(std::chrono::nanoseconds elapsed);

private:
    void rateLoop(std::stop_token stop);
    void resolveLoop(std::stop_token stop);
    static void resolveFlow(Flow& flow, ProcResolver& resolver);

    // Guards the flows, the rates and the previous-sample values; the byte
    // counters are atomics in counters_, whose table lock may be taken while
    // mu_ is held, never the other way round.
    mutable Mutex mu_;
    std::unordered_map<std::string, FlowPtr> flows_ GUARDED_BY(mu_);
    std::unordered_map<std::string, int64_t> linkRateUp_ GUARDED_BY(mu_),
        linkRateDown_ GUARDED_BY(mu_), prevLinkUp_ GUARDED_BY(mu_), prevLinkDown_ GUARDED_BY(mu_);
    std::unordered_map<std::string, uint64_t> linkNewFlows_ GUARDED_BY(mu_);
    int64_t rateUp_ GUARDED_BY(mu_) = 0, rateDown_ GUARDED_BY(mu_) = 0;
    int64_t prevTotalUp_ GUARDED_BY(mu_) = 0, prevTotalDown_ GUARDED_BY(mu_) = 0;
    LinkCounterTable counters_;
    std::atomic<int64_t> totalUp_{0}, totalDown_{0};
    int64_t seq_ GUARDED_BY(mu_) = 0;
    Time startedAt_{};
    std::shared_ptr<ProcResolver> resolver_ GUARDED_BY(mu_);
    std::atomic<int64_t> rateIntervalMs_{500};
    Mutex rateWaitMu_;  // only for the rate task's wait
    std::condition_variable_any rateWake_;
    Mutex resolveMu_;  // guards pending_
    std::vector<std::weak_ptr<Flow>> pending_ GUARDED_BY(resolveMu_);
    std::condition_variable_any resolveWake_;
    std::jthread resolveTask_;
    std::jthread rateTask_;  // the tasks last: stopped before the fields they read go
};

}  // namespace veltrano
