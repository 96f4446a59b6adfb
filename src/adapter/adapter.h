// The bonded adapter as one object: the virtual device and its relay, the
// pass-through engine, the capture handle, the adapter's view of the links,
// and the tasks that keep them going. Start() brings the data path and the
// OS configuration up, Stop() takes both down again; the health task follows
// the links every few seconds in between.
//
// The Adapter itself is the lifecycle; the capture handle (CaptureKeeper),
// the view of the links (AdapterLinks) and the state file (AdapterStateFile)
// are collaborators with one lock each, saying in their headers what it
// guards; readers such as the status may ask them directly.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "adapter/adapter_links.h"
#include "adapter/adapter_state.h"
#include "adapter/capture_keeper.h"
#include "adapter/link_mtu.h"
#include "adapter/link_presence.h"
#include "adapter/netconfig.h"
#include "adapter/status.h"
#include "adapter/watchdog.h"
#include "common/error.h"
#include "common/json.h"
#include "common/thread_annotations.h"
#include "common/timefmt.h"
#include "links/adapter_select.h"
#include "links/links.h"
#include "links/profiles.h"
#include "relay/divert.h"
#include "relay/passthrough.h"
#include "relay/tap_device.h"
#include "relay/tap_relay.h"
#include "traffic/flow_registry.h"

namespace veltrano {

// How long the relay took to handle frames and captured packets.
struct ReadTiming {
    uint64_t readPackets = 0;
    int64_t readMaxMs = 0;
    uint64_t readSlowCount = 0;  // longer than 100 ms
    Time readSlowestAt{};
};

// The OS-side probe results, refreshed in the background while running.
struct AdapterProbes {
    std::string netProfile;
    std::string netProfileNote;
    std::string fwRule;  // "present" or "missing"
    std::string fwRuleNote;
    std::string fwProfiles;
    std::string routes;
    std::string adapters;
    std::string specificRoutes;
    int routeCount = 0;
    int tunMTU = 0;
    // The device's speed and media state ("10.0 Gbps", "Up").
    std::string tapLinkSpeed;
    std::string tapOperStatus;
};

// Whether the adapter can work here, and why not; asked by the probe task.
struct AdapterAvailability {
    bool available = false;
    std::string why;  // empty when available
    std::string driverVersion;
};

// What the relay watchdog has done.
struct WatchdogState {
    uint64_t checks = 0;
    Time lastCheck{};
    uint64_t reinitCount = 0;
    Time lastReinit{};
    std::string lastReason;
    int64_t heldOut = 0, heldIn = 0;  // held packets delivered at the last re-initialisation
    uint64_t heldDropped = 0;
    std::deque<HSCounts> snapshots;  // oldest first, the window's
    bool warned = false;             // a warning stands until its condition clears
};

// Everything the adapter is built from. The platform functions default to
// this machine's; tests replace them.
struct AdapterDeps {
    FlowRegistry* registry = nullptr;  // none: flows are not registered
    ModeFlags* modes = nullptr;        // required
    NetConfig* net = nullptr;          // required
    // The current profile's links with their cached health.
    std::function<std::vector<Link>()> links;
    // Whether the links' first health pass has finished; asked on the packet
    // path, so it must never wait for a pass in progress.
    std::function<bool()> healthReady;
    // Waits until the links' first health pass has finished, `d` has passed
    // or the stop is asked. Empty: the health task waits out `d`.
    std::function<void(std::stop_token, std::chrono::milliseconds)> waitHealthReady;
    // How many health passes have ended; a change is followed at once.
    std::function<uint64_t()> healthPasses;
    std::function<bool()> wintunRunning = [] { return false; };
    std::function<Result<void>()> tapInstall;
    std::function<Result<std::unique_ptr<TapDevice>>(const std::string&)> openTap;
    std::function<Result<std::unique_ptr<DivertHandle>>(const CaptureSpec&)> openDivert;
    std::shared_ptr<PortReserver> portReserver;
    // Follows the devices' MTUs into the table while the adapter runs.
    std::function<Result<std::unique_ptr<LinkMtuWatch>>(LinkMtus&)> watchMtus;
    std::function<void(const std::string&)> log;      // the process log
    std::function<void(const std::string&)> console;  // the console
    std::chrono::milliseconds healthInterval{std::chrono::seconds(5)};
    // Every this many health ticks: the probes and the route repair.
    int probeEveryTicks = 12;
    std::chrono::milliseconds watchdogInterval{kWatchdogCheckEvery};
    std::function<Time()> clock = [] { return Clock::now(); };
    // The OS probes the status shows; they may run commands or open files,
    // so only the probe task (and the constructor) asks them.
    std::function<AdapterAvailability()> availability;
    std::function<std::pair<std::string, std::string>()> tapInfo;  // (speed, media state)
    // When the links' last health pass ended; must not wait for a pass.
    std::function<Time()> healthCheckedAt;
    std::filesystem::path statePath = "adapter.json";
};

// Deps with this platform's functions filled in where left empty.
[[nodiscard]] AdapterDeps withPlatformDefaults(AdapterDeps deps);

class Adapter {
public:
    explicit Adapter(AdapterDeps deps);
    ~Adapter();
    Adapter(const Adapter&) = delete;
    Adapter& operator=(const Adapter&) = delete;

    // Fails with the failing step's message, kept as lastError().
    [[nodiscard]] Result<void> start();
    // Does nothing when stopped. Waits for every task of the adapter (the
    // probe and link-refresh tasks too) before it tears the OS configuration
    // down, so nothing of theirs lands after it.
    void stop();
    // One pass of the health task (which runs them every healthInterval).
    void healthTick(Time now, int tick);
    // The links' latest health taken up: the picks, the capture, the
    // source rules, and the conversations of a link that failed closed.
    void followHealth();
    [[nodiscard]] bool isRunning() const;

    // ---- links ----
    void refreshLinks();
    // The engine's link choices. With an empty list the first two start one
    // background refresh and give no link at once.
    [[nodiscard]] LinkRef pickPassThroughLink();
    [[nodiscard]] LinkRef pickBestEffortLink();
    [[nodiscard]] LinkRef pickBalancedLink();
    [[nodiscard]] std::vector<LinkRef> eligibleDupLinks() const;
    // The enabled link with that address.
    [[nodiscard]] LinkRef linkByIP(IPv4 ip) const;
    [[nodiscard]] std::optional<Link> linkByIP(std::string_view ip) const;
    // Link name -> IP of every link in the current list.
    [[nodiscard]] std::map<std::string, std::string> linksIPSnapshot() const;
    [[nodiscard]] bool linkRefreshPending() const { return refreshPending_.load() != 0; }
    [[nodiscard]] const AdapterLinks& links() const { return links_; }
    // The devices' MTUs as last reported; followed while running.
    [[nodiscard]] LinkMtus& linkMtus() { return mtus_; }

    // ---- the link-change lines ----
    void noteLinkChange(std::string text);
    [[nodiscard]] std::vector<LinkChangeEvent> linkChangesSnapshot() const;
    using HealthTable = AdapterLinks::HealthTable;
    // (link name -> healthy, the engine's current link or "").
    [[nodiscard]] std::pair<HealthTable, std::string> linkHealthSnapshot() const;
    // The lines for what changed since `previous` (none: only the pick).
    void noteLinkChanges(const std::optional<HealthTable>& previous,
                         const std::string& previousPicked);

    void recordRead(std::chrono::nanoseconds d);
    [[nodiscard]] ReadTiming readTiming() const;

    // ---- capture ----
    // Opens, reopens or closes the capture so that it matches the links in
    // use; true when it closed, opened or tried to open a handle.
    bool syncDivertHandle();
    void closeDivertHandle();
    bool forceReopenDivertHandle();
    [[nodiscard]] DivertState divertState() const;
    [[nodiscard]] const CaptureKeeper& capture() const { return capture_; }

    // ---- state for the status ----
    // Runs no command and opens no file; safe from any thread, while the
    // adapter starts and stops.
    [[nodiscard]] AdapterStatus status();
    [[nodiscard]] const HandshakeDiag& handshakeDiag() const { return handshakeDiag_; }
    // The registry the adapter's conversations are registered in; may be null.
    [[nodiscard]] FlowRegistry* registry() const { return deps_.registry; }
    [[nodiscard]] WatchdogState watchdogState() const;

    // ---- the watchdog ----
    // One check of the handshake counters (the watchdog task runs one every
    // watchdogInterval while the adapter runs).
    void watchdogCheck();
    // Reopens the capture, clears the flows and the NAT table, and delivers
    // what the relay held meanwhile, in order; the adapter stays up.
    void reinitializeRelay(const std::string& reason, uint64_t total, uint64_t unanswered,
                           uint64_t consecutive, std::chrono::seconds span);
    [[nodiscard]] PassThrough& engine() { return pt_; }
    [[nodiscard]] std::shared_ptr<TapRelay> relay() const;
    [[nodiscard]] std::string lastError() const;
    [[nodiscard]] Time startedAt() const;
    [[nodiscard]] AdapterProbes probes() const;
    // Starts the probes in the background unless they already run.
    void refreshNetProfileState();

    // ---- the state file: whether the user left the adapter on ----
    [[nodiscard]] bool loadState() const;
    [[nodiscard]] Result<void> saveState(bool enabled) const;
    [[nodiscard]] const AdapterStateFile& stateFile() const { return stateFile_; }

private:
    // What the capture should catch while `current` carries the traffic:
    // nullopt for nothing (stopped, or no link).
    [[nodiscard]] std::optional<CaptureSpec> wantedCapture(const LinkRef& current) const;
    void startBackgroundRefresh();
    void divertLoop(std::stop_token stop);
    // Opens the capture for a link the engine has just taken, off the
    // packet path, then lets the relay deliver what it held meanwhile.
    void captureSyncLoop(std::stop_token stop);
    void requestCaptureSync();
    void tapReadLoop(std::stop_token stop);
    void healthLoop(std::stop_token stop);
    // Closes (and resets) the conversations of every link that is gone.
    void flushLostLinks();
    void runProbes(std::stop_token stop);
    void watchdogLoop(std::stop_token stop);
    // Waits for the probe and link-refresh tasks (the probe task is asked
    // to stop first).
    void joinBackgroundTasks();
    void log(const std::string& line) const;
    void console(const std::string& line) const;
    [[nodiscard]] Time now() const { return deps_.clock(); }

    AdapterDeps deps_;
    AdapterLinks links_;
    LinkPresence presence_;  // its own lock, taken alone
    LinkMtus mtus_;          // read by the packet path without waiting
    CaptureKeeper capture_;
    AdapterStateFile stateFile_;
    PassThrough pt_;
    HandshakeDiag handshakeDiag_;

    // Serialises start() and stop(); taken before any other lock, the
    // collaborators' included.
    Mutex lifecycleMu_;
    // Lifecycle fields, the notes, the ring and the probe results. Held only
    // to read or write them, never while another lock is taken.
    mutable Mutex mu_;
    std::atomic<bool> running_{false};
    std::shared_ptr<TapDevice> tap_ GUARDED_BY(mu_);
    std::shared_ptr<TapRelay> relay_ GUARDED_BY(mu_);
    Time startedAt_ GUARDED_BY(mu_){};
    std::string lastErr_ GUARDED_BY(mu_);
    SampleRing<LinkChangeEvent, 8> linkChanges_ GUARDED_BY(mu_);
    // The category and firewall rule, once per start.
    bool applyNetProfilePending_ GUARDED_BY(mu_) = false;
    AdapterProbes probes_ GUARDED_BY(mu_);
    AdapterAvailability available_ GUARDED_BY(mu_);
    std::vector<std::jthread> tasks_ GUARDED_BY(mu_);
    std::unique_ptr<LinkMtuWatch> mtuWatch_ GUARDED_BY(mu_);

    std::atomic<uint32_t> refreshPending_{0};
    // Guards refreshTask_. The packet path only tries it (see
    // startBackgroundRefresh).
    Mutex refreshMu_;
    std::jthread refreshTask_ GUARDED_BY(refreshMu_);

    // The read timings, taken on the packet path: counters, not a lock.
    // The slowest read's time may briefly lag its duration.
    std::atomic<uint64_t> readPackets_{0};
    std::atomic<int64_t> readMaxMs_{0};
    std::atomic<uint64_t> readSlowCount_{0};
    std::atomic<Time::rep> readSlowestAt_{0};

    // Guards captureSyncWanted_, only to set or take it; the packet path
    // takes it to ask for a sync.
    Mutex captureSyncMu_;
    std::condition_variable_any captureSyncAsked_;
    bool captureSyncWanted_ GUARDED_BY(captureSyncMu_) = false;

    // Guards watchdog_; never held while the engine, the relay or the
    // capture is called.
    mutable Mutex watchdogMu_;
    WatchdogState watchdog_ GUARDED_BY(watchdogMu_);

    // Guards probeTask_.
    Mutex probeMu_;
    std::jthread probeTask_ GUARDED_BY(probeMu_);
    std::atomic<bool> probing_{false};
};

}  // namespace veltrano
