#include "adapter/adapter.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <span>

#include "adapter/adapter_io.h"
#include "adapter/capture_open.h"
#include "adapter/port_reserver.h"
#include "adapter/send_batch.h"
#include "adapter/tap_install.h"
#include "adapter/tap_open.h"
#include "common/stop_sleep.h"
#include "common/sys.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;

// A whole offloaded TCP segment: its Ethernet header and up to 64 KiB of IP.
constexpr size_t kFrameBuffer = 14 + 65535;
// Frames taken from the device, and packets from the capture, per wake-up at most.
constexpr size_t kFramesPerWake = 16;
constexpr size_t kCapturedPerWake = 64;
// How often the health task looks for a health pass that has ended.
constexpr std::chrono::milliseconds kHealthFollowStep = 250ms;
// Conversations removed by one sweep past which freed memory is handed back.
constexpr size_t kTrimAfterSweep = 1024;

}  // namespace

AdapterDeps withPlatformDefaults(AdapterDeps deps) {
    if (!deps.tapInstall) deps.tapInstall = [] { return tapInstallIfNeeded(); };
    if (!deps.openTap) deps.openTap = [](const std::string& name) { return openTap(name); };
    if (!deps.openDivert)
        deps.openDivert = [](const CaptureSpec& spec) { return divertOpen(spec); };
    if (!deps.portReserver) deps.portReserver = makeSocketPortReserver();
    if (!deps.watchMtus) deps.watchMtus = [](LinkMtus& mtus) { return watchLinkMtus(mtus); };
    if (!deps.availability) {
        deps.availability = [] {
            const auto [tapOk, tapWhy] = tapAvailable();
            const auto [divertOk, divertWhy] = divertAvailable();
            AdapterAvailability a;
            a.available = tapOk && divertOk;
            if (!tapOk) {
                a.why = tapWhy;
            } else if (!divertOk) {
                a.why = divertWhy;
            } else {
                a.driverVersion = tunDriverVersion();
            }
            return a;
        };
    }
    return deps;
}

Adapter::Adapter(AdapterDeps deps)
    : deps_(std::move(deps)),
      links_(AdapterLinks::Deps{
          .modes = deps_.modes,
          .source = deps_.links,
          .wintunRunning = deps_.wintunRunning,
          .onEmpty = [this] { startBackgroundRefresh(); },
          .clock = deps_.clock,
      }),
      capture_(CaptureKeeper::Deps{
          .open = deps_.openDivert,
          .clock = deps_.clock,
          .log = [this](const std::string& line) { log(line); },
      }),
      stateFile_(deps_.statePath),
      pt_(PassThrough::Deps{
          .registry = deps_.registry,
          .linkFn = [this] { return links_.pickPassThrough(); },
          .bestEffortLinkFn = [this] { return links_.pickBestEffort(); },
          .balanceLinkFn = [this] { return links_.pickBalanced(); },
          .linkByIPFn = [this](IPv4 ip) { return links_.byIP(ip); },
          .linkTableFn = [this] { return links_.table(); },
          .healthReady = [this] { return deps_.healthReady ? deps_.healthReady() : true; },
          .balancingEnabled = [this] { return deps_.modes->balancing.load(); },
          .clock = deps_.clock,
          .portReserver = deps_.portReserver,
          .onMappingsDropped =
              [this](const std::vector<NatEntryPtr>& lost) {
                  if (const auto r = relay()) r->resetConversations(lost);
              },
          .linkGone = [this](IPv4 ip) { return presence_.gone(ip, now()); },
          .persistDestinations = [this] { return deps_.modes->persistence.load(); },
      }) {
    if (deps_.availability) available_ = deps_.availability();
}

Adapter::~Adapter() {
    stop();
    joinBackgroundTasks();
}

void Adapter::joinBackgroundTasks() {
    {
        MutexLock g(probeMu_);
        probeTask_.request_stop();
        if (probeTask_.joinable()) probeTask_.join();
    }
    MutexLock g(refreshMu_);
    if (refreshTask_.joinable()) refreshTask_.join();
}

Result<void> Adapter::start() {
    MutexLock lifecycle(lifecycleMu_);
    if (running_) return fail("the adapter is already running");
    auto failed = [this](const Error& e) {
        MutexLock g(mu_);
        lastErr_ = e.message();
        return fail(e);
    };
    raiseOpenFileLimit();
    keepFreedMemory();
    if (deps_.tapInstall) {
        if (auto r = deps_.tapInstall(); !r) return failed(r.error());
    }
    auto opened = deps_.openTap(std::string(kAdapterName));
    if (!opened) return failed(opened.error());
    std::shared_ptr<TapDevice> dev = std::move(*opened);

    // Before the configuration reads the links' MTUs: a change after that
    // read is then followed.
    std::unique_ptr<LinkMtuWatch> mtuWatch;
    if (deps_.watchMtus) {
        auto watch = deps_.watchMtus(mtus_);
        if (watch) {
            mtuWatch = std::move(*watch);
        } else {
            log("adapter: the links' MTUs are not followed: " + watch.error().message());
        }
    }
    refreshLinks();
    const std::vector<Link> links = links_.snapshot();
    if (auto r = deps_.net->configure(std::string(kAdapterName), links); !r) {
        dev->close();
        return failed(r.error());
    }

    {
        MutexLock g(mu_);
        tap_ = dev;
        running_ = true;
        startedAt_ = now();
        lastErr_.clear();
        applyNetProfilePending_ = true;
        mtuWatch_ = std::move(mtuWatch);
    }
    pt_.attach();

    TapRelay::Deps rd;
    rd.io = std::make_shared<AdapterIO>(dev, capture_);
    rd.tapMAC = dev->mac();
    rd.onRead = [this](std::chrono::nanoseconds d) { recordRead(d); };
    // The send sockets come with the capture: the packet that found the
    // link waits in the relay while the capture opens in the background.
    rd.onLinkReady = [this] {
        requestCaptureSync();
        return true;
    };
    rd.dupLinksFn = [this] { return eligibleDupLinks(); };
    rd.forceStable = [this] { return deps_.modes->forceStable.load(); };
    rd.linkMTU = [this](const Link& l) { return mtus_.get(l.name); };
    rd.clock = deps_.clock;
    auto relay = std::make_shared<TapRelay>(pt_, std::move(rd));
    {
        MutexLock g(mu_);
        relay_ = relay;
    }

    refreshNetProfileState();
    std::vector<std::jthread> tasks;
    tasks.emplace_back([this](std::stop_token s) { divertLoop(s); });
    tasks.emplace_back([this](std::stop_token s) { captureSyncLoop(s); });
    tasks.emplace_back([this](std::stop_token s) { tapReadLoop(s); });
    tasks.emplace_back([this](std::stop_token s) { healthLoop(s); });
    tasks.emplace_back([this](std::stop_token s) { watchdogLoop(s); });
    {
        MutexLock g(mu_);
        tasks_ = std::move(tasks);
    }
    log("adapter started");
    return {};
}

void Adapter::stop() {
    MutexLock lifecycle(lifecycleMu_);
    std::vector<std::jthread> tasks;
    std::shared_ptr<TapDevice> dev;
    std::unique_ptr<LinkMtuWatch> mtuWatch;
    if (!running_) return;
    // The relayed connections end with the adapter: reset at both ends
    // while the device and the links can still carry the resets, so that
    // applications reconnect at once instead of waiting on a dead mapping.
    (void)pt_.flushAll();
    {
        MutexLock g(mu_);
        if (!running_) return;
        running_ = false;
        tasks = std::move(tasks_);
    }
    for (auto& t : tasks) t.request_stop();
    closeDivertHandle();
    pt_.detach();
    {
        MutexLock g(mu_);
        dev = std::move(tap_);
        relay_.reset();
        mtuWatch = std::move(mtuWatch_);
    }
    if (dev) dev->close();
    mtuWatch.reset();
    // Every task ends before the tear-down, so that neither a route repair
    // of the health task nor the probe task's firewall ensure can put back
    // what it removes.
    tasks.clear();
    joinBackgroundTasks();
    deps_.net->teardown();
    log("adapter stopped");
}

bool Adapter::isRunning() const { return running_; }

// ---- links ----

void Adapter::refreshLinks() {
    links_.refresh();
    presence_.observe(links_.snapshot(), now());
}

void Adapter::startBackgroundRefresh() {
    uint32_t idle = 0;
    if (!refreshPending_.compare_exchange_strong(idle, 1)) return;
    // Asked on the packet path: it never waits for a stop joining the last
    // refresh, which may itself wait for a health pass.
    if (!refreshMu_.try_lock()) {
        refreshPending_ = 0;
        return;
    }
    if (refreshTask_.joinable()) refreshTask_.join();  // the last one has ended
    refreshTask_ = std::jthread([this] {
        refreshLinks();
        refreshPending_ = 0;
    });
    refreshMu_.unlock();
}

LinkRef Adapter::pickPassThroughLink() { return links_.pickPassThrough(); }

LinkRef Adapter::pickBestEffortLink() { return links_.pickBestEffort(); }

LinkRef Adapter::pickBalancedLink() { return links_.pickBalanced(); }

std::vector<LinkRef> Adapter::eligibleDupLinks() const { return links_.eligibleDup(); }

LinkRef Adapter::linkByIP(IPv4 ip) const { return links_.byIP(ip); }

std::optional<Link> Adapter::linkByIP(std::string_view ip) const { return links_.byIP(ip); }

std::map<std::string, std::string> Adapter::linksIPSnapshot() const { return links_.ipSnapshot(); }

// ---- link-change lines ----

void Adapter::noteLinkChange(std::string text) {
    MutexLock g(mu_);
    linkChanges_.add({now(), std::move(text)});
}

std::vector<LinkChangeEvent> Adapter::linkChangesSnapshot() const {
    MutexLock g(mu_);
    return linkChanges_.newestFirst();
}

std::pair<Adapter::HealthTable, std::string> Adapter::linkHealthSnapshot() const {
    HealthTable health = links_.healthSnapshot();
    const LinkRef cur = pt_.currentLink();
    return {std::move(health), cur ? cur->name : std::string()};
}

void Adapter::noteLinkChanges(const std::optional<HealthTable>& previous,
                              const std::string& previousPicked) {
    const auto [health, picked] = linkHealthSnapshot();
    if (previous) {
        for (const auto& [name, healthy] : health) {
            auto was = previous->find(name);
            if (was == previous->end() || was->second == healthy) continue;
            noteLinkChange("Link " + name +
                           (healthy ? " up (healthy again)" : " down (health check failed)"));
        }
        for (const auto& [name, healthy] : health) {
            if (!previous->contains(name)) noteLinkChange("Link " + name + " appeared");
        }
        for (const auto& [name, healthy] : *previous) {
            if (!health.contains(name))
                noteLinkChange("Link " + name + " gone (unplugged or disabled)");
        }
    }
    if (picked == previousPicked) return;
    if (picked.empty()) {
        noteLinkChange("No link picked (was " + previousPicked +
                       ") — traffic waits for a healthy link");
    } else if (!previousPicked.empty()) {
        noteLinkChange("Link picked: " + picked + " (was " + previousPicked + ") — failover");
    } else {
        noteLinkChange("Link picked: " + picked);
    }
}

void Adapter::recordRead(std::chrono::nanoseconds d) {
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    readPackets_.fetch_add(1, std::memory_order_relaxed);
    int64_t seen = readMaxMs_.load(std::memory_order_relaxed);
    while (ms > seen) {
        if (readMaxMs_.compare_exchange_weak(seen, ms, std::memory_order_relaxed)) {
            readSlowestAt_.store(now().time_since_epoch().count(), std::memory_order_relaxed);
            break;
        }
    }
    if (ms > 100) readSlowCount_.fetch_add(1, std::memory_order_relaxed);
}

ReadTiming Adapter::readTiming() const {
    ReadTiming t;
    t.readPackets = readPackets_.load(std::memory_order_relaxed);
    t.readMaxMs = readMaxMs_.load(std::memory_order_relaxed);
    t.readSlowCount = readSlowCount_.load(std::memory_order_relaxed);
    t.readSlowestAt = Time(Time::duration(readSlowestAt_.load(std::memory_order_relaxed)));
    return t;
}

// ---- capture ----

std::optional<CaptureSpec> Adapter::wantedCapture(const LinkRef& current) const {
    if (!running_ || !current) return std::nullopt;
    std::vector<Link> links;
    if (deps_.modes->forceStable || deps_.modes->balancing) {
        for (const LinkRef& l : links_.eligibleDup()) links.push_back(*l);
    }
    // Conversations stay on the link they began on when the primary moves:
    // that link's replies must still reach the relay, not the host, which
    // would reset them.
    std::vector<IPv4> mapped = pt_.table().mappedIPs();
    std::ranges::sort(mapped);  // the same capture for the same links
    for (const IPv4 ip : mapped) {
        if (const LinkRef l = links_.byIP(ip)) links.push_back(*l);
    }
    // A best-effort link is not eligible, but it carries the traffic: its
    // replies must not reach the host, which would reset them.
    links.push_back(*current);
    return captureFor(links);
}

bool Adapter::syncDivertHandle() {
    const LinkRef current = pt_.currentLink();
    return capture_.sync([&] { return wantedCapture(current); });
}

void Adapter::closeDivertHandle() { capture_.close(); }

bool Adapter::forceReopenDivertHandle() {
    capture_.forgetFilter();
    return syncDivertHandle();
}

DivertState Adapter::divertState() const { return capture_.state(); }

void Adapter::divertLoop(std::stop_token stop) {
    // The relay is set before this task starts and stays until it has
    // ended: taken once, not under the lock for every packet.
    std::shared_ptr<TapRelay> relay;
    {
        MutexLock g(mu_);
        if (running_) relay = relay_;
    }
    if (!relay) return;
    std::vector<CapturedPacket> packets;
    while (!stop.stop_requested()) {
        auto h = capture_.current();
        if (!h) {
            capture_.waitOpen(stop, 1s);
            continue;
        }
        // The packets of one wake-up together, their verdicts given as
        // runs when the next batch is asked for.
        packets.clear();
        Result<void> got;
        if (auto* batches = dynamic_cast<DivertBatchIO*>(h.get())) {
            got = batches->recvBatch(packets, kCapturedPerWake);
        } else if (auto one = h->recv()) {
            packets.push_back(std::move(*one));
        } else {
            got = fail(one.error());
        }
        if (!got) {
            if (!running_) return;
            // A resync closed the handle: go on with the new one at once.
            if (capture_.current() != h) continue;
            if (!sleepUnlessStopped(stop, 100ms)) return;
            continue;
        }
        for (CapturedPacket& packet : packets) {
            if (!running_) {
                h->release(packet);
                continue;
            }
            if (packet.impostor || packet.outbound) {
                h->release(packet);
                continue;
            }
            (void)relay->handleInbound(std::move(packet));
        }
        if (!running_) return;
    }
}

void Adapter::requestCaptureSync() {
    {
        MutexLock g(captureSyncMu_);
        captureSyncWanted_ = true;
    }
    captureSyncAsked_.notify_one();
}

void Adapter::captureSyncLoop(std::stop_token stop) {
    std::shared_ptr<TapRelay> relay;
    {
        MutexLock g(mu_);
        if (running_) relay = relay_;
    }
    if (!relay) return;
    while (!stop.stop_requested()) {
        {
            MutexLock g(captureSyncMu_);
            if (!g.wait(captureSyncAsked_, stop,
                        [this]() REQUIRES(captureSyncMu_) { return captureSyncWanted_; }))
                return;
            captureSyncWanted_ = false;
        }
        syncDivertHandle();
        relay->drainHold();
    }
}

void Adapter::tapReadLoop(std::stop_token stop) {
    std::shared_ptr<TapDevice> dev;
    std::shared_ptr<TapRelay> relay;
    {
        MutexLock g(mu_);
        if (!running_) return;
        dev = tap_;
        relay = relay_;
    }
    if (!dev || !relay) return;
    // The frames of one wake-up are handled as one batch: what they send
    // goes out per link in one call at its end.
    SendBatch sends(
        [this](std::span<const ConstBytes> packets, const std::string& link) {
            return capture_.sendOutboundRun(packets, link);
        },
        [this](const Error& e) { pt_.noteSendError("sendOut", e.message()); });
    auto* batches = dynamic_cast<TapBatchReader*>(dev.get());
    // Each buffer big enough for the largest frame; pages only a big frame
    // reaches are not touched until one comes.
    const size_t count = batches ? kFramesPerWake : 1;
    std::vector<std::unique_ptr<uint8_t[]>> pool;
    std::vector<MutableBytes> buffers;
    for (size_t i = 0; i < count; ++i) {
        pool.push_back(std::make_unique_for_overwrite<uint8_t[]>(kFrameBuffer));
        buffers.emplace_back(pool.back().get(), kFrameBuffer);
    }
    std::vector<TapFrame> frames(count);
    while (!stop.stop_requested()) {
        Result<size_t> got =
            batches ? batches->readBatch(buffers, frames) : [&]() -> Result<size_t> {
            auto one = dev->read(buffers[0]);
            if (!one) return fail(one.error());
            frames[0] = *one;
            return size_t{1};
        }();
        if (!got) {
            if (!running_ || !sleepUnlessStopped(stop, 100ms)) return;
            continue;
        }
        SendBatch::Scope batch(sends);
        for (size_t i = 0; i < *got; ++i) {
            (void)relay->readFrame(buffers[i].first(frames[i].size), frames[i].segmentSize);
        }
    }
}

void Adapter::healthLoop(std::stop_token stop) {
    // Asked before the first refresh: results that come after it, even
    // before the question below, would otherwise wait for the next tick.
    const bool checkedBefore = !deps_.healthReady || deps_.healthReady();
    uint64_t seenPass = deps_.healthPasses ? deps_.healthPasses() : 0;
    refreshLinks();
    pt_.checkLink();
    syncDivertHandle();
    noteLinkChanges(std::nullopt, "");
    int tick = 1;
    // Started before the links' first health check ended, the adapter sees
    // every link unchecked until its next tick: it takes the results as soon
    // as they come instead.
    if (!checkedBefore) {
        const auto until = std::chrono::steady_clock::now() + deps_.healthInterval;
        while (!deps_.healthReady() && !stop.stop_requested()) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left <= 0ms) break;
            if (deps_.waitHealthReady) {
                deps_.waitHealthReady(stop, left);
            } else if (!sleepUnlessStopped(stop, left)) {
                return;
            }
        }
        if (stop.stop_requested()) return;
        if (deps_.healthReady()) healthTick(now(), tick++);
    }
    // Between ticks, a health pass that has ended since the links were last
    // read is followed at once: new connections leave a link that failed
    // within a second, not at the next tick.
    auto nextTick = std::chrono::steady_clock::now() + deps_.healthInterval;
    uint64_t seenMtus = mtus_.changes();
    while (sleepUnlessStopped(
        stop, std::min<std::chrono::milliseconds>(deps_.healthInterval, kHealthFollowStep))) {
        // A link whose MTU fell would refuse the device's bigger packets:
        // the device follows the smallest at once.
        if (const uint64_t m = mtus_.changes(); m != seenMtus && running_) {
            seenMtus = m;
            deps_.net->followLinks(links_.snapshot());
        }
        const uint64_t pass = deps_.healthPasses ? deps_.healthPasses() : 0;
        if (std::chrono::steady_clock::now() >= nextTick) {
            healthTick(now(), tick++);
            nextTick = std::chrono::steady_clock::now() + deps_.healthInterval;
        } else if (pass != seenPass) {
            followHealth();
        } else if (presence_.waiting(now()) &&
                   std::ranges::any_of(pt_.table().mappedIPs(),
                                       [&](IPv4 ip) { return presence_.gone(ip, now()); })) {
            // A link's grace has ended: its state is read again before its
            // conversations go.
            followHealth();
        }
        seenPass = pass;
    }
}

void Adapter::healthTick(Time at, int tick) {
    // Many conversations that idled out together leave their memory spread
    // through the heap, where the allocator would keep it for good.
    if (pt_.sweep(at) >= kTrimAfterSweep) returnFreedMemory();
    followHealth();
    if (deps_.probeEveryTicks > 0 && tick % deps_.probeEveryTicks == 0) {
        refreshNetProfileState();
        if (running_) {
            if (auto r = deps_.net->ensureRoutes(std::string(kAdapterName)); !r) {
                console("adapter: could not restore the /1 routes: " + r.error().message());
            }
        }
    }
}

void Adapter::followHealth() {
    const auto [previous, previousPicked] = linkHealthSnapshot();
    const auto previousIPs = linksIPSnapshot();
    // Whether each link is up and healthy: a link whose carrier returned
    // gets its source routes back, once its own routes are there again
    // (it is healthy only then).
    auto states = [](const std::vector<Link>& links) {
        std::map<std::string, std::pair<bool, bool>> out;
        for (const Link& l : links) out[l.name] = {l.up, l.healthy};
        return out;
    };
    const auto previousStates = states(links_.snapshot());
    refreshLinks();
    // A link that came later, or that was given a new address, gets its
    // source rule now rather than at the next start.
    if (running_) {
        std::vector<Link> current = links_.snapshot();
        if (links_.ipSnapshot() != previousIPs || states(current) != previousStates)
            deps_.net->followLinks(current);
    }
    pt_.checkLink();
    syncDivertHandle();
    noteLinkChanges(previous, previousPicked);
    // A failed link's conversations cannot go on: they are closed, in every
    // mode, rather than left to idle out under applications that wait.
    flushLostLinks();
}

void Adapter::flushLostLinks() {
    const Time t = now();
    for (const IPv4 ip : pt_.table().mappedIPs()) {
        if (!presence_.gone(ip, t)) continue;
        const size_t n = pt_.flushByIP(ip);
        if (n == 0) continue;
        std::string name = ip.text();
        for (const auto& [link, address] : linksIPSnapshot()) {
            if (address == name) name = link;
        }
        noteLinkChange(fmt::format(
            "Link {} down — closed {} flow(s) on it (the other links' flows were kept)", name, n));
    }
}

// ---- probes ----

void Adapter::refreshNetProfileState() {
    bool idle = false;
    if (!probing_.compare_exchange_strong(idle, true)) return;
    MutexLock g(probeMu_);
    if (probeTask_.joinable()) probeTask_.join();  // it has ended
    probeTask_ = std::jthread([this](std::stop_token stop) {
        runProbes(stop);
        probing_ = false;
    });
}

void Adapter::runProbes(std::stop_token stop) {
    NetConfig& net = *deps_.net;
    const std::string dev(kAdapterName);
    bool firstOfRun = false;
    {
        MutexLock g(mu_);
        firstOfRun = running_ && std::exchange(applyNetProfilePending_, false);
    }
    AdapterProbes p;
    // A stop waits for this task; what is left after its request would be
    // discarded anyway.
    if (firstOfRun && !stop.stop_requested()) {
        // The category and the firewall rule are ensured once per start.
        const size_t notesBefore = net.notes().size();
        if (auto r = net.setPrivateProfile(dev); !r) {
            p.netProfileNote = "set to Private failed: " + r.error().message();
        } else {
            const auto notes = net.notes();
            p.netProfileNote =
                notes.size() > notesBefore ? notes.back() : "set to Private on start";
        }
        if (auto r = net.ensureFirewallRule(dev); !r) {
            p.fwRuleNote = "rule ensure failed: " + r.error().message();
        } else {
            p.fwRuleNote = "rule ensured on start";
        }
    }
    if (stop.stop_requested()) return;
    p.netProfile = net.netProfile(dev);
    p.fwRule = net.firewallRulePresent(dev) ? "present" : "missing";
    p.fwProfiles = net.firewallProfiles();
    if (stop.stop_requested()) return;
    p.adapters = net.adapters();
    std::tie(p.specificRoutes, p.routeCount) = net.specificRoutes(dev);
    p.tunMTU = net.mtu(dev);
    const RoutesPresent routes = net.routesPresent(dev);
    if (deps_.tapInfo) std::tie(p.tapLinkSpeed, p.tapOperStatus) = deps_.tapInfo();
    std::optional<AdapterAvailability> available;
    if (deps_.availability) available = deps_.availability();
    MutexLock g(mu_);
    if (available) available_ = std::move(*available);
    if (!running_) return;  // a result after Stop is discarded
    // The notes are those of the start; a failed route check keeps the
    // last text it had.
    if (!firstOfRun) {
        p.netProfileNote = probes_.netProfileNote;
        p.fwRuleNote = probes_.fwRuleNote;
    }
    p.routes = routes.checked ? fmt::format("0.0.0.0/1: {} · 128.0.0.0/1: {}",
                                            routes.zero ? "present" : "MISSING",
                                            routes.upper ? "present" : "MISSING")
                              : probes_.routes;
    probes_ = std::move(p);
}

AdapterProbes Adapter::probes() const {
    MutexLock g(mu_);
    return probes_;
}

std::shared_ptr<TapRelay> Adapter::relay() const {
    MutexLock g(mu_);
    return relay_;
}

std::string Adapter::lastError() const {
    MutexLock g(mu_);
    return lastErr_;
}

Time Adapter::startedAt() const {
    MutexLock g(mu_);
    return startedAt_;
}

WatchdogState Adapter::watchdogState() const {
    MutexLock g(watchdogMu_);
    return watchdog_;
}

AdapterStatus Adapter::status() {
    AdapterStatus s;
    AdapterAvailability available;
    AdapterProbes probes;
    std::shared_ptr<TapRelay> relay;
    std::shared_ptr<TapDevice> dev;
    {
        MutexLock g(mu_);
        available = available_;
        probes = probes_;
        relay = relay_;
        dev = tap_;
        s.Running = running_;
        s.LastError = lastErr_;
        if (running_) s.StartedAt = startedAt_;
    }
    s.Available = available.available;
    s.AvailableWhy = available.available ? std::string() : available.why;
    if (s.Available) s.DriverVersion = available.driverVersion;
    s.Name = std::string(kAdapterName);
    s.TunIP = std::string(kTunIP);
    s.DataPath = std::string(kDataPathText);

    s.Handshakes = handshakeDiag_.snapshot();
    if (deps_.registry) {
        s.Agg = deps_.registry->aggregate();
        s.Flows = deps_.registry->listFlowsCapped(kStatusFlows);
        s.FlowCount = deps_.registry->count();
    }

    s.PassThrough = true;
    std::tie(s.PT, s.PTNATSize) = pt_.snapshot();
    s.PTSendErrorSamples = pt_.sendErrorSamplesSnapshot();
    if (relay) {
        const TapRelayCounters c = relay->snapshot();
        s.TapFramesRead = c.framesRead;
        s.TapFramesWritten = c.framesWritten;
        s.TapARPAnswered = c.arpAnswered;
        s.TapARPRequests = c.arpRequests;
        s.TapWriteErrors = c.writeErrors;
        const TapWriteStats w = relay->writeStats();
        s.TapWriteCount = w.writeCount;
        s.TapWriteMaxMs = w.writeMaxMs;
        s.TapWriteSlow100 = w.writeSlow100;
        s.TapWriteSlow1s = w.writeSlow1s;
        s.TapWriteHist = w.writeHist;
        s.TapLinkSpeed = probes.tapLinkSpeed;
        s.TapOperStatus = probes.tapOperStatus;
    }
    if (dev) s.TapMAC = formatMAC(dev->mac());
    {
        const WatchdogState wd = watchdogState();
        s.WatchdogChecks = wd.checks;
        s.WatchdogLastCheck = wd.lastCheck;
        s.WatchdogReinitCount = wd.reinitCount;
        s.WatchdogLastReinit = wd.lastReinit;
        s.WatchdogLastReason = wd.lastReason;
        s.WatchdogHeldOut = wd.heldOut;
        s.WatchdogHeldIn = wd.heldIn;
        s.WatchdogHeldDropped = wd.heldDropped;
    }
    s.TapInstall = tapInstallNoteText();
    s.PTParseSamples = pt_.parseSamplesSnapshot();
    s.HSTimings = pt_.handshakeTimingsSnapshot();
    if (deps_.healthCheckedAt) s.HealthCheckedAt = deps_.healthCheckedAt();
    s.PTNoEntrySamples = pt_.noEntrySamplesSnapshot();
    s.PTRetained = pt_.retainedPacketsSnapshot();
    if (const LinkRef cur = pt_.currentLink()) {
        s.PTLink = cur->name;
        s.PTLinkIP = cur->ip;
    }
    s.LinkChanges = linkChangesSnapshot();

    const HSSessionTotals totals = handshakeDiag_.sessionTotals();
    s.AckMismatchTotal = totals.ackMismatch;
    s.FailFastTotal = totals.failFast;
    s.StaleSynTotal = totals.staleSyn;
    s.LateAckByReason = handshakeDiag_.lateAckBreakdown();
    s.LateAckRecent = handshakeDiag_.lateAckRecentLine();

    const ReadTiming rt = readTiming();
    s.ReadPackets = rt.readPackets;
    s.ReadMaxMs = rt.readMaxMs;
    s.ReadSlowCount = rt.readSlowCount;
    s.ReadSlowestAt = rt.readSlowestAt;

    const DivertState ds = capture_.state();
    s.InboundErr = ds.inboundErr;
    s.DivertOpens = ds.divertOpens;
    s.LastDivertOpen = ds.lastDivertOpen;
    s.NetProfile = probes.netProfile;
    s.NetProfileNote = probes.netProfileNote;
    s.FirewallRule = probes.fwRule;
    s.FirewallNote = probes.fwRuleNote;
    s.FirewallProfiles = probes.fwProfiles;
    s.Routes = probes.routes;
    s.Adapters = probes.adapters;
    s.SpecificRoutes = probes.specificRoutes;
    s.RouteCount = probes.routeCount;
    s.TunMTU = probes.tunMTU;

    if (const auto synAck = handshakeDiag_.firstSynAckPacket()) {
        s.SynAckPacket = synAck->hex;
        s.SynAckSummary = synAck->summary;
    }
    s.Timelines = handshakeDiag_.recentTimelines(8);
    return s;
}

// ---- watchdog ----

void Adapter::watchdogLoop(std::stop_token stop) {
    while (sleepUnlessStopped(stop, deps_.watchdogInterval)) watchdogCheck();
}

void Adapter::watchdogCheck() {
    if (!running_) return;
    const Time at = now();
    const PassThroughStats stats = pt_.snapshot().first;
    WatchdogInput in;
    {
        MutexLock g(watchdogMu_);
        WatchdogState& w = watchdog_;
        ++w.checks;
        w.lastCheck = at;
        w.snapshots.push_back({at, stats.HSPrompt, stats.HSSlow, stats.HSLate, stats.HSUnanswered});
        while (w.snapshots.size() > 1 && w.snapshots.front().at < at - kWatchdogWindow)
            w.snapshots.pop_front();
        in.oldest = w.snapshots.front();
        in.newest = w.snapshots.back();
        in.lastReinit = w.lastReinit;
        in.warned = w.warned;
    }
    in.now = at;
    for (const HandshakeTiming& t : pt_.handshakeTimingsSnapshot()) {
        if (!t.Unanswered) break;
        ++in.consecutive;
    }
    const WatchdogVerdict v = watchdogDecide(in);
    using A = WatchdogVerdict::Action;
    switch (v.action) {
        case A::reinit:
            reinitializeRelay(v.reason, v.total, v.unanswered, v.consecutive, v.span);
            break;
        case A::clearWarning: {
            MutexLock g(watchdogMu_);
            watchdog_.warned = false;
            break;
        }
        case A::warn: {
            {
                MutexLock g(watchdogMu_);
                watchdog_.warned = true;
            }
            console(
                fmt::format("watchdog: handshake delay is rising — {} of {} handshakes in the "
                            "last {} unanswered ({} consecutive). No reinitialize yet (warning "
                            "only).",
                            v.unanswered, v.total, formatWatchdogSpan(v.span), v.consecutive));
            break;
        }
        case A::none:
        case A::cooldown:
            break;
    }
}

void Adapter::reinitializeRelay(const std::string& reason, uint64_t total, uint64_t unanswered,
                                uint64_t consecutive, std::chrono::seconds span) {
    const auto [stats, natSize] = pt_.snapshot();
    const std::shared_ptr<TapRelay> r = relay();
    if (r) r->beginHold();
    const bool reopened = forceReopenDivertHandle();
    // Only what may have stalled is cleared: an established conversation's
    // mapping removed under it would be reset by the server at its next
    // packet, and the flows of the program's own downloads are not the
    // relay's. Each cleared entry takes its flow with it.
    const size_t flushed = pt_.flushNotEstablished();
    const size_t flowsCleared = flushed;
    HoldDrain held;
    if (r) held = r->drainHold();
    {
        MutexLock g(watchdogMu_);
        WatchdogState& w = watchdog_;
        ++w.reinitCount;
        w.lastReinit = now();
        w.lastReason = reason;
        w.heldOut = static_cast<int64_t>(held.outbound);
        w.heldIn = static_cast<int64_t>(held.inbound);
        w.heldDropped = held.dropped;
        w.warned = false;
    }
    console(fmt::format(
        "watchdog: reinitialized the relay ({}) — {} of {} handshakes in the last {} unanswered "
        "({} consecutive). {} handle reopened={}, {} UI flows cleared, {} NAT entries "
        "flushed (NAT table was {}), held packets delivered: {} out / {} in, dropped for a full "
        "hold queue: {}. Handshakes overall: prompt {} · slow {} · late {} · unanswered {}. The "
        "adapter stayed UP — no restart, no service gap.",
        reason, unanswered, total, formatWatchdogSpan(span), consecutive, captureName(), reopened,
        flowsCleared, flushed, natSize, held.outbound, held.inbound, held.dropped, stats.HSPrompt,
        stats.HSSlow, stats.HSLate, stats.HSUnanswered));
}

// ---- state file ----

bool Adapter::loadState() const { return stateFile_.load(); }

Result<void> Adapter::saveState(bool enabled) const { return stateFile_.save(enabled); }

void Adapter::log(const std::string& line) const {
    if (deps_.log) deps_.log(line);
}

void Adapter::console(const std::string& line) const {
    if (deps_.console) deps_.console(line);
}

}  // namespace veltrano
