/*
 * Checks whether each network link can reach the outside by sending one HTTPS HEAD out through it,
 * and keeps the latest results in a cache that readers use without waiting. A pass in
 * LinkHealth::refreshHealthNow enumerates the links and seeds each with its last healthy latency,
 * so that probeTimeout can size the wait. It then runs the injected health check, keeps a link
 * that is moving bytes healthy despite a failed probe, and gives the virtual adapter the health of
 * the best physical link. The pass replaces healthByName_ under healthMu_, and the first pass also
 * records its time and wakes waitReady. passMu_ lets one pass run at a time, and the ticker thread
 * repeats passes until stopHealthTicker.
 */
#include "links/health.h"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <set>

#include "common/stop_sleep.h"

namespace veltrano {

std::string probeURL() {
    // An empty VELTRANO_PROBE_URL counts as unset.
    if (const char* url = std::getenv("VELTRANO_PROBE_URL"); url != nullptr && *url != '\0')
        return url;
    // An address literal: the probe then needs no name lookup of its own.
    return "https://1.1.1.1/";
}

std::chrono::milliseconds probeTimeout(int64_t lastLatencyMs) {
    using std::chrono::milliseconds;
    if (lastLatencyMs < 0) return milliseconds(6000);
    // Examples: a last latency of 200 ms gives 600, raised to 1500; 800 ms gives 2400; 3000 ms
    // gives 9000, cut to 6000.
    return std::clamp(milliseconds(3 * lastLatencyMs), milliseconds(1500), milliseconds(6000));
}

ProbeFn makeHttpsProbe(std::string url) {
    return [url = std::move(url)](const Link& link) {
        // A fresh client each time: no connection is ever shared between
        // probes or links.
        HttpClient client({link.ip, link.name});
        HttpClientRequest head;
        head.method = "HEAD";
        head.url = url;
        head.totalTimeout = probeTimeout(link.latencyMs);
        // Connecting may take at most 5 s and never longer than the whole probe: a total of 6000
        // ms gives 5000 ms, and a total of 1500 ms gives 1500 ms.
        head.connectTimeout =
            std::min<std::chrono::milliseconds>(head.totalTimeout, std::chrono::seconds(5));
        head.headerTimeout = std::chrono::milliseconds(0);
        const auto start = std::chrono::steady_clock::now();
        // Any failure to send makes the link unhealthy, with the error's message and the default
        // latency of -1.
        if (auto sent = client.send(head); !sent)
            return HealthResult{.why = sent.error().message()};
        const auto elapsed = std::chrono::steady_clock::now() - start;
        // The latency is measured from just before send to its return, so it includes connecting.
        return HealthResult{true,
                            std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()};
    };
}

std::vector<Link> healthCheck(std::vector<Link> links, const ProbeFn& probe, bool wintunRunning) {
    const int adapter = adapterLinkIndex(links, wintunRunning);
    std::vector<std::jthread> probes;
    for (size_t i = 0; i < links.size(); ++i) {
        // Down links and the adapter keep the health fields they came in with; the adapter's
        // health comes later from deriveAdapterHealth.
        if (static_cast<int>(i) == adapter || !links[i].up) continue;
        // Each probe writes its own link only.
        probes.emplace_back([&links, &probe, i] {
            const HealthResult r = probe(links[i]);
            links[i].healthy = r.healthy;
            // A failure resets the latency to -1, so the next pass gives this link the full 6 s.
            links[i].latencyMs = r.healthy ? r.latencyMs : -1;
            links[i].healthWhy = r.healthy ? std::string() : r.why;
        });
    }
    // Destroying the jthreads joins them; this must come before the return because each thread
    // writes into links.
    probes.clear();  // joins every probe
    return links;
}

std::vector<Link> deriveAdapterHealth(std::vector<Link> links, bool adapterOn, bool wintunRunning) {
    const int adapter = adapterLinkIndex(links, wintunRunning);
    if (adapter < 0) return links;
    Link& v = links[static_cast<size_t>(adapter)];
    v.healthy = false;
    v.latencyMs = -1;
    // A down link, or a stopped adapter, stays unhealthy with latency -1.
    if (!v.up || !adapterOn) return links;
    for (size_t i = 0; i < links.size(); ++i) {
        const Link& l = links[i];
        if (static_cast<int>(i) == adapter || !l.healthy) continue;
        // The first healthy link is taken, and then any lower latency replaces it: healthy links
        // at 40 ms and 25 ms give the adapter 25 ms.
        if (!v.healthy || l.latencyMs < v.latencyMs) {
            v.healthy = true;
            v.latencyMs = l.latencyMs;
        }
    }
    return links;
}

void LinkHealth::noteFlowing(const std::string& link) {
    MutexLock g(flowMu_);
    flowing_[link] = std::chrono::steady_clock::now();
}

std::vector<Link> LinkHealth::refreshHealthNow() {
    // Held for the whole pass, probes included, so a second caller waits here.
    MutexLock pass(passMu_);
    std::vector<Link> links = deps_.discovery.enumerateLinks(deps_.currentProfile());
    // Links that delivered bytes within this while count as alive.
    constexpr auto kFlowingWithin = std::chrono::seconds(3);
    std::set<std::string> flowing;
    {
        // flowMu_ is held only to copy the names, so noteFlowing never waits for probes.
        MutexLock g(flowMu_);
        const auto now = std::chrono::steady_clock::now();
        for (const auto& [name, at] : flowing_) {
            if (now - at <= kFlowingWithin) flowing.insert(name);
        }
    }
    std::map<std::string, HealthResult> before;
    {
        MutexLock g(healthMu_);
        // The cache is copied so that healthMu_ is not held while probes run.
        before = healthByName_;
    }
    // Each probe's time-out follows its link's last answer; a loaded link's
    // probe gets the longest.
    for (Link& l : links) {
        const auto it = before.find(l.name);
        // Only a healthy last result supplies a latency; any other link gets -1 and so the longest
        // time-out.
        l.latencyMs = it != before.end() && it->second.healthy ? it->second.latencyMs : -1;
        // A link that is carrying traffic answers slowly, so its probe also gets the full 6 s.
        if (flowing.contains(l.name)) l.latencyMs = -1;
    }
    links = deps_.healthCheckFn(std::move(links));
    for (Link& l : links) {
        const auto it = before.find(l.name);
        // A failed probe is overridden only when the link is up, has delivered bytes within 3 s,
        // and was healthy in the last pass; in that case it keeps its last latency.
        if (l.up && !l.healthy && flowing.contains(l.name) && it != before.end() &&
            it->second.healthy) {
            l.healthy = true;
            l.latencyMs = it->second.latencyMs;
        }
    }
    links = deriveAdapterHealth(std::move(links), deps_.adapterRunning(), deps_.wintunRunning());
    std::map<std::string, HealthResult> fresh;
    std::set<std::string> probed;
    // probed leaves out the adapter and down links, so applyCachedHealth reports a probe failure
    // only for links that a probe actually tried.
    const int adapter = adapterLinkIndex(links, deps_.wintunRunning());
    for (size_t i = 0; i < links.size(); ++i) {
        const Link& l = links[i];
        fresh[l.name] = {l.healthy, l.latencyMs, l.healthWhy};
        if (l.up && static_cast<int>(i) != adapter) probed.insert(l.name);
    }
    {
        MutexLock g(healthMu_);
        healthByName_ = std::move(fresh);
        probedByName_ = std::move(probed);
        // Only the first pass sets the time and the ready flag; later passes leave them alone.
        if (healthChecked_ == kZeroTime) {
            healthChecked_ = Clock::now();
            {
                // The flag is stored under readyMu_ so that a waiter cannot test the predicate,
                // miss this store, and then sleep through the notify.
                std::lock_guard ready(readyMu_);
                ready_.store(true, std::memory_order_release);
            }
            readyCv_.notify_all();
        }
    }
    // The count rises only after the cache has been replaced.
    passes_.fetch_add(1, std::memory_order_release);
    return links;
}

std::vector<Link> LinkHealth::applyCachedHealth(std::vector<Link> links) const {
    MutexLock lock(healthMu_);
    for (Link& l : links) {
        // The reason is cleared on every call and set again only for an unhealthy cached link.
        l.healthWhy.clear();
        // Being down overrides whatever the cache holds.
        if (!l.up) {
            l.healthy = false;
            l.latencyMs = -1;
            l.health = kHealthNoCarrier;
        } else if (auto it = healthByName_.find(l.name); it != healthByName_.end()) {
            l.healthy = it->second.healthy;
            l.latencyMs = it->second.latencyMs;
            // An unhealthy result counts as a failed probe only for links the last pass probed;
            // the adapter's derived state is not a probe failure.
            l.probeFailed = !l.healthy && probedByName_.contains(l.name);
            l.health = l.healthy ? kHealthHealthy : kHealthUnhealthy;
            if (!l.healthy) l.healthWhy = it->second.why;
        } else {
            // An up link missing from the cache has not been seen by any pass yet.
            l.health = kHealthProbing;
        }
    }
    return links;
}

bool LinkHealth::healthReady() const { return ready_.load(std::memory_order_acquire); }

bool LinkHealth::waitReady(std::stop_token stop, std::chrono::milliseconds d) const {
    std::unique_lock g(readyMu_);
    // This also wakes when stop is requested; the predicate's value at that moment is returned.
    return readyCv_.wait_for(g, stop, d, [this] { return ready_.load(std::memory_order_acquire); });
}

// Written once, before ready_ is set, and never again: read without
// healthMu_, so the polled status never waits for a pass in progress.
Time LinkHealth::healthCheckedAt() const NO_THREAD_SAFETY_ANALYSIS {
    // The acquire load pairs with the release store made after healthChecked_ was written, so a
    // true flag guarantees the written time is visible.
    if (!ready_.load(std::memory_order_acquire)) return kZeroTime;
    return healthChecked_;
}

void LinkHealth::stopHealthTicker() {
    ticker_.request_stop();
    // The joinable check makes a second call, or a call when the ticker never started, do nothing.
    if (ticker_.joinable()) ticker_.join();
}

void LinkHealth::startHealthTicker(std::chrono::milliseconds pause) {
    // call_once makes every later call a no-op, whatever pause it passes.
    std::call_once(tickerStarted_, [&] {
        ticker_ = std::jthread([this, pause](std::stop_token stop) {
            // The first pass runs at once; the loop ends when sleepUnlessStopped returns false.
            do {
                refreshHealthNow();
            } while (sleepUnlessStopped(stop, pause));
        });
    });
}

}  // namespace veltrano
