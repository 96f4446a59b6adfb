// Link health: a link is healthy when an HTTPS request sent out through it
// gets an answer. Probes run in parallel; the latest results are cached.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/http_client.h"
#include "common/thread_annotations.h"
#include "common/timefmt.h"
#include "links/links.h"

namespace veltrano {

struct HealthResult {
    bool healthy = false;
    int64_t latencyMs = -1;
    std::string why{};  // a failed probe's reason, for the person looking
    bool operator==(const HealthResult&) const = default;
};

// One probe of one link. Thread-safe: probes of a pass run concurrently.
using ProbeFn = std::function<HealthResult(const Link&)>;

// The probe address, a public HTTPS address: VELTRANO_PROBE_URL when set.
[[nodiscard]] std::string probeURL();

// How long a probe may take in all, after one that took `lastLatencyMs`
// (-1: unknown, or the link failed): three times that, within [1.5 s, 6 s],
// so that a link that dies silently is noticed in about a second and a half
// rather than six, while a slow link or a lost SYN (retried after 1 s) still
// answers in time. Unknown: 6 s.
[[nodiscard]] std::chrono::milliseconds probeTimeout(int64_t lastLatencyMs);

// A HEAD of `url` from the link's address (and its device, on Linux) through
// a fresh connection, within probeTimeout of the link's last latency (at
// most 5 s of it to connect). Any HTTP answer, whatever its status, is
// healthy, with the elapsed whole milliseconds.
[[nodiscard]] ProbeFn makeHttpsProbe(std::string url);

// Probes every link that is up, except the virtual adapter, in parallel.
[[nodiscard]] std::vector<Link> healthCheck(std::vector<Link> links, const ProbeFn& probe,
                                            bool wintunRunning);

// The virtual adapter is as healthy as the best physical link while the
// adapter runs.
[[nodiscard]] std::vector<Link> deriveAdapterHealth(std::vector<Link> links, bool adapterOn,
                                                    bool wintunRunning);

// The cache of the last pass and the loop that refreshes it. Readers of the
// cache never wait for a pass in progress (a blackholed link's probe waits
// out its time-out): they get the last pass's results at once.
class LinkHealth {
public:
    struct Deps {
        LinkDiscovery& discovery;
        std::function<Profile()> currentProfile;
        std::function<std::vector<Link>(std::vector<Link>)> healthCheckFn;
        std::function<bool()> adapterRunning;
        std::function<bool()> wintunRunning;
    };
    explicit LinkHealth(Deps deps) : deps_(std::move(deps)) {}

    // Runs a pass now and returns the links with fresh health.
    std::vector<Link> refreshHealthNow();
    // Also states each link's "health": no carrier when down, probing until
    // a pass has seen it, else healthy or unhealthy with the probe's reason.
    // Never waits for a pass in progress.
    [[nodiscard]] std::vector<Link> applyCachedHealth(std::vector<Link> links) const;
    // Whether the first pass has finished. Never waits, not even for a pass
    // in progress: safe on the packet path.
    [[nodiscard]] bool healthReady() const;
    // Waits until the first pass has finished, `d` has passed or `stop` is
    // asked; whether it has finished.
    bool waitReady(std::stop_token stop, std::chrono::milliseconds d) const;
    // When the first pass finished; the zero time before it.
    // Never waits for a pass in progress.
    [[nodiscard]] Time healthCheckedAt() const;
    // How many passes have ended. Never waits.
    [[nodiscard]] uint64_t passes() const { return passes_.load(std::memory_order_acquire); }
    // Bytes are arriving on `link` now (a download's transfers). A probe that
    // fails on a link that delivers does not turn it unhealthy: a saturated
    // link answers late, not never. Never waits for a pass in progress.
    void noteFlowing(const std::string& link);
    // Starts the pass loop (a pass, then `pause`) once; later calls do nothing.
    void startHealthTicker(std::chrono::milliseconds pause = std::chrono::milliseconds(1500));
    // Ends the ticker and waits for its pass in progress, so that nothing it
    // calls is asked after its owner begins to tear down. Idempotent.
    void stopHealthTicker();

private:
    Deps deps_;
    // One pass at a time: a second one (a refresh asked for through the
    // API) waits for the pass in progress, whose results it then replaces.
    // Held for a whole pass; taken before healthMu_, never after.
    Mutex passMu_ ACQUIRED_BEFORE(healthMu_);
    // Guards the cache and the first pass's time; held only to read or
    // replace them, never across a probe.
    mutable Mutex healthMu_;
    std::map<std::string, HealthResult> healthByName_ GUARDED_BY(healthMu_);
    std::set<std::string> probedByName_ GUARDED_BY(healthMu_);  // the links the last pass probed
    Time healthChecked_ GUARDED_BY(healthMu_) = kZeroTime;
    // Set, under healthMu_, once healthChecked_ is; read without it.
    std::atomic<bool> ready_{false};
    // Guards nothing but the wait for ready_ (readyCv_); taken after
    // healthMu_, never with another.
    mutable std::mutex readyMu_;
    mutable std::condition_variable_any readyCv_;
    std::atomic<uint64_t> passes_{0};
    // When each link last delivered bytes; its own lock, never held for a pass.
    mutable Mutex flowMu_;
    std::map<std::string, std::chrono::steady_clock::time_point> flowing_ GUARDED_BY(flowMu_);
    std::once_flag tickerStarted_;
    std::jthread ticker_;  // last: stopped before the rest goes
};

}  // namespace veltrano
