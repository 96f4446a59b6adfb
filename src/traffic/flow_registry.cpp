/*
 * Keeps the live flows (connections) with their byte counts and owning applications, and sums
 * bytes per link and in total. Bytes come in through Flow::addBytes, addFlowBytes, addLinkBytes,
 * or a CountingConn that registerExternal wraps around a stream. Link sums live in
 * LinkCounterTable cells, created on first use and found by name. Optional background tasks
 * resolve flows' owners from a bounded queue and sample rates each interval; sampleOnce turns the
 * change since the previous sample into bytes per second for the totals, each link and each flow.
 * Bytes counted with Billing::byRegistry pile up as unbilled per link until settleUnbilled
 * subtracts what was charged.
 */
#include "traffic/flow_registry.h"

#include <algorithm>
#include <cmath>
#include <span>

namespace veltrano {
namespace {

// Becomes the application name of every flow registerExternal registers with the torrent kind.
constexpr const char* kTorrentAppName = "Veltrano torrent";

// Bytes per second over `elapsed`, truncated toward zero, in exact integer
// arithmetic: a floating-point scale would make 300 bytes in 3 s read 99.
int64_t rateOf(int64_t delta, std::chrono::nanoseconds elapsed) {
    // The 128-bit product keeps delta × 10^9 from overflowing. Example: 300 bytes over 3 × 10^9 ns
    // gives 300 × 10^9 / (3 × 10^9) = 100. A negative delta truncates toward zero too. elapsed
    // must not be zero, and sampleOnce never passes zero.
    return static_cast<int64_t>(static_cast<__int128>(delta) * 1'000'000'000 / elapsed.count());
}

// Counts every byte that moves through the connection on its flow and link.
// The torrent client charges usage by verified piece, so these bytes are
// shown, not billed.
class CountingConn final : public StreamConn {
public:
    // The link's cell is looked up once here, so each read and write adds to it without a table
    // lookup. The registry is held by reference and must outlive the connection.
    CountingConn(std::unique_ptr<StreamConn> inner, FlowPtr flow, FlowRegistry& registry,
                 const std::string& link)
        : inner_(std::move(inner)),
          flow_(std::move(flow)),
          registry_(registry),
          counters_(registry.linkCounters(link)) {}

    // Only a positive count is added, so a failed or empty read changes nothing. Reads count as
    // down, and Billing::byOwner leaves the link's unbilled total unchanged.
    IoResult read(std::span<uint8_t> buffer) override {
        IoResult r = inner_->read(buffer);
        if (r.n > 0) {
            const auto n = static_cast<int64_t>(r.n);
            flow_->addBytes(0, n);
            registry_.addLinkBytes(*counters_, 0, n, Billing::byOwner);
        }
        return r;
    }

    // Writes count as up, in the same way as reads.
    IoResult write(std::span<const uint8_t> data) override {
        IoResult r = inner_->write(data);
        if (r.n > 0) {
            const auto n = static_cast<int64_t>(r.n);
            flow_->addBytes(n, 0);
            registry_.addLinkBytes(*counters_, n, 0, Billing::byOwner);
        }
        return r;
    }

    // Closing passes straight through: the flow itself stays registered until the registry removes
    // it.
    Result<void> close() override { return inner_->close(); }
    [[nodiscard]] std::string localAddr() const override { return inner_->localAddr(); }
    [[nodiscard]] std::string remoteAddr() const override { return inner_->remoteAddr(); }
    Result<void> setDeadline(Time t) override { return inner_->setDeadline(t); }

private:
    std::unique_ptr<StreamConn> inner_;
    FlowPtr flow_;
    FlowRegistry& registry_;
    LinkCounterRef counters_;
};

}  // namespace

// app and exePath are left out while unknown; both times are written as RFC 3339 with nanoseconds.
Json flowSnapshotJson(const FlowSnapshot& f) {
    Json j;
    j["id"] = f.id;
    j["proto"] = f.proto;
    j["kind"] = f.kind;
    if (!f.app.empty()) j["app"] = f.app;
    if (!f.exePath.empty()) j["exePath"] = f.exePath;
    j["clientAddr"] = f.clientAddr;
    j["remoteAddr"] = f.remoteAddr;
    j["link"] = f.link;
    j["state"] = f.state;
    j["bytesUp"] = f.bytesUp;
    j["bytesDown"] = f.bytesDown;
    j["rateUp"] = f.rateUp;
    j["rateDown"] = f.rateDown;
    j["startedAt"] = formatRFC3339Nano(f.startedAt);
    j["lastSeen"] = formatRFC3339Nano(f.lastSeen);
    return j;
}

Json aggregateJson(const Aggregate& a) {
    Json j;
    j["startedAt"] = formatRFC3339Nano(a.startedAt);
    j["totalUp"] = a.totalUp;
    j["totalDown"] = a.totalDown;
    j["rateUp"] = a.rateUp;
    j["rateDown"] = a.rateDown;
    // With no links, the list is written as null rather than an empty array.
    if (a.links.empty()) {
        j["links"] = nullptr;
    } else {
        Json links = Json::array();
        for (const LinkStat& l : a.links) {
            Json s;
            s["name"] = l.name;
            s["bytesUp"] = l.bytesUp;
            s["bytesDown"] = l.bytesDown;
            s["rateUp"] = l.rateUp;
            s["rateDown"] = l.rateDown;
            s["sharePct"] = l.sharePct;
            s["flowCount"] = l.flowCount;
            s["newFlows"] = l.newFlows;
            links.push_back(std::move(s));
        }
        j["links"] = std::move(links);
    }
    j["flowCount"] = a.flowCount;
    return j;
}

// ---- Flow ----

void Flow::addBytes(int64_t up, int64_t down) { addBytes(up, down, Clock::now()); }

// The byte counts are added only for a non-zero direction, but lastSeen_ moves to `at` on every
// call, even one with two zeros. It is stored as the clock's tick count, and snapshot rebuilds the
// time from it.
void Flow::addBytes(int64_t up, int64_t down, Time at) {
    // Relaxed: each is a sum or a time on its own; a reader wants every
    // byte once, not an order between them.
    if (up != 0) bytesUp_.fetch_add(up, std::memory_order_relaxed);
    if (down != 0) bytesDown_.fetch_add(down, std::memory_order_relaxed);
    lastSeen_.store(at.time_since_epoch().count(), std::memory_order_relaxed);
}

void Flow::setState(std::string state) {
    MutexLock lock(mu_);
    state_ = std::move(state);
}

// Each sample measures from the counts of the previous sample. Example: 5000 new bytes up over 500
// ms gives an up rate of 10000.
void Flow::sampleRates(std::chrono::nanoseconds elapsed) {
    MutexLock lock(mu_);
    const int64_t up = bytesUp_.load(std::memory_order_relaxed);
    const int64_t down = bytesDown_.load(std::memory_order_relaxed);
    rateUp_ = rateOf(up - prevUp_, elapsed);
    rateDown_ = rateOf(down - prevDown_, elapsed);
    prevUp_ = up;
    prevDown_ = down;
}

// Fields under mu_ come from one moment, but the atomic counts are read separately, so they may
// run slightly ahead of the rates.
FlowSnapshot Flow::snapshot() const {
    MutexLock lock(mu_);
    return FlowSnapshot{id_,
                        proto_,
                        kind_,
                        app_,
                        exePath_,
                        clientAddr_,
                        remoteAddr_,
                        link_,
                        state_,
                        bytesUp_.load(std::memory_order_relaxed),
                        bytesDown_.load(std::memory_order_relaxed),
                        rateUp_,
                        rateDown_,
                        startedAt_,
                        Time(Time::duration(lastSeen_.load(std::memory_order_relaxed)))};
}

// Runs the close callback at most once: a second call finds closed_ set and returns. The callback
// is moved out under the lock and run after it is released.
void Flow::close() {
    std::function<void()> onClose;
    {
        MutexLock lock(mu_);
        if (closed_) return;
        closed_ = true;
        onClose = std::move(onClose_);
        onClose_ = nullptr;
    }
    if (onClose) onClose();
}

// ---- FlowRegistry ----

FlowRegistry::FlowRegistry(Options options) : startedAt_(Clock::now()) {
    // Without the resolve task, registerFlow asks the resolver inline. Without the rate task,
    // someone else must call sampleOnce for rates to change.
    if (options.resolveOnWorker) {
        resolveTask_ = std::jthread([this](std::stop_token stop) { resolveLoop(stop); });
    }
    if (options.startRateTask) {
        rateTask_ = std::jthread([this](std::stop_token stop) { rateLoop(stop); });
    }
}

// The tasks are the last members, so they are stopped and joined first.
FlowRegistry::~FlowRegistry() = default;

void FlowRegistry::setResolver(std::shared_ptr<ProcResolver> resolver) {
    MutexLock lock(mu_);
    resolver_ = std::move(resolver);
}

// The flow is filled in before it is published in flows_, so no other thread sees a half-built
// flow. Only adapter-kind flows count as new per link and are sent for owner resolution.
FlowPtr FlowRegistry::registerFlow(const std::string& proto, const std::string& kind,
                                   std::string clientAddr, std::string remoteAddr,
                                   const std::string& link, std::string state,
                                   std::function<void()> onClose) {
    FlowPtr flow(new Flow());
    flow->proto_ = proto;
    flow->kind_ = kind;
    flow->clientAddr_ = std::move(clientAddr);
    flow->remoteAddr_ = std::move(remoteAddr);
    flow->link_ = link;
    {
        MutexLock flowLock(flow->mu_);  // nobody else has it yet; for the analysis
        flow->state_ = std::move(state);
        flow->onClose_ = std::move(onClose);
    }

    const bool adapter = kind == kFlowKindAdapter;
    std::shared_ptr<ProcResolver> resolver;
    {
        MutexLock lock(mu_);
        // Taken under the lock so that start times follow the IDs.
        flow->startedAt_ = Clock::now();
        flow->lastSeen_.store(flow->startedAt_.time_since_epoch().count(),
                              std::memory_order_relaxed);
        // IDs run "f1", "f2", … from one counter taken under mu_, and seq_ keeps the number for
        // ordering lists.
        flow->seq_ = ++seq_;
        flow->id_ = "f" + std::to_string(seq_);
        flows_[flow->id_] = flow;
        if (adapter && !link.empty()) ++linkNewFlows_[link];
        resolver = resolver_;
    }

    // The resolver is copied under mu_ and used after the lock is released, so a concurrent
    // setResolver does not affect this call.
    if (adapter && resolver) {
        if (!resolveTask_.joinable()) {
            resolveFlow(*flow, *resolver);
        } else {
            // A flow the task cannot take now keeps no attempt time, so the
            // next listing asks about it.
            MutexLock lock(resolveMu_);
            // The queue is capped at kMaxPendingResolves; a flow beyond that is not queued and
            // waits for listFlowsCapped to ask about it.
            if (pending_.size() < kMaxPendingResolves) {
                pending_.push_back(flow);
                resolveWake_.notify_one();
            }
        }
    }
    return flow;
}

void FlowRegistry::resolveFlow(Flow& flow, ProcResolver& resolver) {
    // The resolver is called without any lock, since reading owner tables may be slow.
    ProcResolver::Owner owner = resolver.resolve(flow.proto_, flow.clientAddr_, flow.remoteAddr_);
    MutexLock lock(flow.mu_);
    // The attempt time is recorded even when nothing is found, so listFlowsCapped waits kAppRetry
    // before asking again.
    flow.lastAppTry_ = Clock::now();
    // An application already known is kept; only the first name found is stored.
    if (!owner.app.empty() && flow.app_.empty()) {
        flow.app_ = std::move(owner.app);
        flow.exePath_ = std::move(owner.exePath);
    }
}

void FlowRegistry::resolveLoop(std::stop_token stop) {
    while (!stop.stop_requested()) {
        std::vector<std::weak_ptr<Flow>> batch;
        {
            MutexLock lock(resolveMu_);
            // Sleeps until something is queued; a false result means the stop was requested.
            if (!lock.wait(resolveWake_, stop,
                           [this]() REQUIRES(resolveMu_) { return !pending_.empty(); }))
                return;
            // Swapping empties the queue at once, so registerFlow can queue new flows while this
            // batch is resolved. The queue holds weak pointers and keeps no flow alive.
            batch.swap(pending_);
        }
        std::shared_ptr<ProcResolver> resolver;
        {
            MutexLock lock(mu_);
            resolver = resolver_;
        }
        // Without a resolver, the batch is dropped.
        if (!resolver) continue;
        for (const auto& weak : batch) {
            if (stop.stop_requested()) return;
            // A flow that ended meanwhile is nobody's concern any more.
            if (FlowPtr flow = weak.lock()) resolveFlow(*flow, *resolver);
        }
    }
}

std::pair<std::unique_ptr<StreamConn>, FlowPtr> FlowRegistry::registerExternal(
    const std::string& kind, std::unique_ptr<StreamConn> conn, const std::string& link,
    std::string remoteAddr) {
    // The connection's local address serves as the client address, and the flow starts in state
    // "established".
    FlowPtr flow =
        registerFlow("TCP", kind, conn->localAddr(), std::move(remoteAddr), link, "established");
    if (kind == kFlowKindTorrent) {
        MutexLock lock(flow->mu_);
        flow->app_ = kTorrentAppName;
    }
    // The caller must use the returned connection from now on; only bytes moving through it are
    // counted on the flow and the link.
    auto wrapped = std::make_unique<CountingConn>(std::move(conn), flow, *this, link);
    return {std::move(wrapped), std::move(flow)};
}

// An unknown ID is ignored. The flow is erased under mu_ and closed after the lock is released, so
// its close callback runs without mu_ held.
void FlowRegistry::remove(const std::string& id) {
    FlowPtr flow;
    {
        MutexLock lock(mu_);
        auto it = flows_.find(id);
        if (it == flows_.end()) return;
        flow = std::move(it->second);
        flows_.erase(it);
    }
    flow->close();
}

LinkCounterRef LinkCounterTable::find(const std::string& link) const {
    ReaderLock lock(mu_);
    auto it = cells_.find(link);
    return it == cells_.end() ? nullptr : it->second;
}

// Most calls find an existing cell under the shared lock. Another thread may create the cell
// between the two locks, so the writer looks again before making one.
LinkCounterRef LinkCounterTable::get(const std::string& link) {
    if (LinkCounterRef found = find(link)) return found;
    WriterLock lock(mu_);
    LinkCounterRef& cell = cells_[link];
    if (!cell) cell = std::make_shared<LinkCounters>();
    return cell;
}

// Copies the pairs under the read lock, so callers can iterate without holding it.
std::vector<std::pair<std::string, LinkCounterRef>> LinkCounterTable::all() const {
    ReaderLock lock(mu_);
    return {cells_.begin(), cells_.end()};
}

LinkCounterRef FlowRegistry::linkCounters(const std::string& link) { return counters_.get(link); }

void FlowRegistry::addLinkBytes(LinkCounters& counters, int64_t up, int64_t down, Billing billing) {
    // Relaxed: each counter is a sum on its own; readers want no ordering
    // between them, only every byte once.
    // A direction with nothing to add costs nothing: a packet moves one way.
    if (up != 0) {
        counters.up.fetch_add(up, std::memory_order_relaxed);
        totalUp_.fetch_add(up, std::memory_order_relaxed);
    }
    if (down != 0) {
        counters.down.fetch_add(down, std::memory_order_relaxed);
        totalDown_.fetch_add(down, std::memory_order_relaxed);
    }
    // Only bytes billed by the registry wait to be charged; CountingConn's bytes, billed by their
    // owner, never reach unbilled.
    if (billing == Billing::byRegistry && up + down != 0)
        counters.unbilled.fetch_add(up + down, std::memory_order_relaxed);
}

// The flow's cell is found once and cached as a raw pointer. Release and acquire make sure a
// thread that reads the pointer also sees the cell's construction.
void FlowRegistry::addFlowBytes(Flow& flow, int64_t up, int64_t down, Time at) {
    flow.addBytes(up, down, at);
    LinkCounters* counters = flow.linkCounters_.load(std::memory_order_acquire);
    if (!counters) {
        // Two tasks may both look it up first: they find the same cell.
        counters = counters_.get(flow.link_).get();
        flow.linkCounters_.store(counters, std::memory_order_release);
    }
    addLinkBytes(*counters, up, down, Billing::byRegistry);
}

void FlowRegistry::addLinkBytes(const std::string& link, int64_t up, int64_t down,
                                Billing billing) {
    addLinkBytes(*counters_.get(link), up, down, billing);
}

// Links with nothing unbilled are left out of the map.
std::unordered_map<std::string, int64_t> FlowRegistry::unbilled() const {
    std::unordered_map<std::string, int64_t> out;
    for (const auto& [name, cell] : counters_.all()) {
        if (const int64_t n = cell->unbilled.load(std::memory_order_relaxed); n > 0) out[name] = n;
    }
    return out;
}

// Links not in the table are skipped. The loop retries until the subtraction lands on the value it
// read. Example: if a reset left 30 unbilled and 100 was charged, the result is 30 − min(30, 100)
// = 0.
void FlowRegistry::settleUnbilled(const std::unordered_map<std::string, int64_t>& charged) {
    for (const auto& [name, n] : charged) {
        const LinkCounterRef cell = counters_.find(name);
        if (!cell) continue;
        // A reset in between dropped what was unbilled: never below zero.
        std::atomic<int64_t>& left = cell->unbilled;
        int64_t now = left.load(std::memory_order_relaxed);
        while (
            !left.compare_exchange_weak(now, now - std::min(now, n), std::memory_order_relaxed)) {
        }
    }
}

// An empty name resets every link, and any other name resets only that link.
void FlowRegistry::resetLinkBytes(const std::string& name) {
    MutexLock lock(mu_);
    // The previous-sample values move with the counters, so the next sample
    // shows no negative rate for the bytes that vanished. What was not yet
    // charged to usage goes too: the usage it belonged to was reset.
    auto resetOne = [&](const std::string& link, LinkCounters& c) REQUIRES(mu_) {
        const int64_t up = c.up.exchange(0, std::memory_order_relaxed);
        const int64_t down = c.down.exchange(0, std::memory_order_relaxed);
        c.unbilled.store(0, std::memory_order_relaxed);
        totalUp_.fetch_sub(up, std::memory_order_relaxed);
        totalDown_.fetch_sub(down, std::memory_order_relaxed);
        prevTotalUp_ -= up;
        prevTotalDown_ -= down;
        prevLinkUp_[link] = 0;
        prevLinkDown_[link] = 0;
    };
    if (!name.empty()) {
        if (const LinkCounterRef cell = counters_.find(name)) resetOne(name, *cell);
        // The new-flow count is zeroed, and its entry created, even for a link that has no counter
        // cell.
        linkNewFlows_[name] = 0;
        // Example: if the last sample saw a total of 1000 and this link now holds 1500,
        // subtracting it would leave the previous total at −500, so it is held at 0.
        prevTotalUp_ = std::max<int64_t>(prevTotalUp_, 0);
        prevTotalDown_ = std::max<int64_t>(prevTotalDown_, 0);
        return;
    }
    for (const auto& [link, cell] : counters_.all()) resetOne(link, *cell);
    // The previous totals are set to the totals themselves, so bytes that arrive during the reset
    // do not show as a jump in the next rate.
    prevTotalUp_ = totalUp_.load(std::memory_order_relaxed);
    prevTotalDown_ = totalDown_.load(std::memory_order_relaxed);
    for (auto& [link, n] : linkNewFlows_) n = 0;
}

// mu_ is held while the counter table's own lock is taken for all(), in that order.
Aggregate FlowRegistry::aggregate() const {
    MutexLock lock(mu_);
    Aggregate a;
    a.startedAt = startedAt_;
    a.totalUp = totalUp_.load(std::memory_order_relaxed);
    a.totalDown = totalDown_.load(std::memory_order_relaxed);
    a.rateUp = rateUp_;
    a.rateDown = rateDown_;
    a.flowCount = static_cast<int64_t>(flows_.size());

    // A flow's link is fixed at registration, so it is read without the
    // flow's lock.
    std::unordered_map<std::string, int64_t> flowsPerLink;
    for (const auto& [id, flow] : flows_) ++flowsPerLink[flow->link()];

    // A key missing from the table reads as the mapped type's zero value.
    auto valueOr0 = [](const auto& table, const std::string& key) {
        auto it = table.find(key);
        return it == table.end() ? typename std::decay_t<decltype(table)>::mapped_type{}
                                 : it->second;
    };
    const auto cells = counters_.all();
    a.links.reserve(cells.size());
    for (const auto& [name, cell] : cells) {
        LinkStat s;
        s.name = name;
        s.bytesUp = cell->up.load(std::memory_order_relaxed);
        s.bytesDown = cell->down.load(std::memory_order_relaxed);
        a.links.push_back(std::move(s));
    }
    // The shares of one reading, so that they add up to 100.
    int64_t total = 0;
    for (const LinkStat& s : a.links) total += s.bytesUp + s.bytesDown;
    for (LinkStat& s : a.links) {
        const std::string& name = s.name;
        // Rates come from the last sample, so a link created since then shows 0.
        s.rateUp = valueOr0(linkRateUp_, name);
        s.rateDown = valueOr0(linkRateDown_, name);
        // Example: links holding 300 and 100 bytes get 75 and 25 percent; when no link holds any
        // bytes, every share is 0.
        s.sharePct = total > 0 ? static_cast<double>(s.bytesUp + s.bytesDown) * 100.0 /
                                     static_cast<double>(total)
                               : 0.0;
        s.flowCount = valueOr0(flowsPerLink, name);
        s.newFlows = valueOr0(linkNewFlows_, name);
    }
    return a;
}

size_t FlowRegistry::count() const {
    MutexLock lock(mu_);
    return flows_.size();
}

// Flows are copied under mu_, and owners are resolved and snapshots taken after the lock is
// released.
std::vector<FlowSnapshot> FlowRegistry::listFlowsCapped(size_t limit) {
    std::vector<FlowPtr> flows;
    std::shared_ptr<ProcResolver> resolver;
    {
        MutexLock lock(mu_);
        flows.reserve(flows_.size());
        for (const auto& [id, flow] : flows_) flows.push_back(flow);
        resolver = resolver_;
    }

    // Owner tables are costly to read, so an unknown application is asked
    // about again only now and then, and only when somebody looks.
    if (resolver) {
        for (const FlowPtr& flow : flows) {
            if (flow->kind() != kFlowKindAdapter) continue;
            {
                MutexLock lock(flow->mu_);
                // Asks again only for an adapter flow with no application whose last attempt is
                // older than kAppRetry.
                if (!flow->app_.empty() || Clock::now() - flow->lastAppTry_ <= kAppRetry) {
                    continue;
                }
            }
            resolveFlow(*flow, *resolver);
        }
    }

    std::vector<std::pair<int64_t, FlowSnapshot>> snaps;
    snaps.reserve(flows.size());
    for (const FlowPtr& flow : flows) snaps.emplace_back(flow->seq_, flow->snapshot());
    // Newest first by start time; flows started at the same time put the higher sequence number
    // first.
    std::ranges::sort(snaps, [](const auto& a, const auto& b) {
        if (a.second.startedAt != b.second.startedAt) {
            return a.second.startedAt > b.second.startedAt;
        }
        return a.first > b.first;
    });
    // Only the first `limit` entries of the sorted list are kept.
    if (snaps.size() > limit) snaps.resize(limit);

    std::vector<FlowSnapshot> out;
    out.reserve(snaps.size());
    for (auto& [seq, snap] : snaps) out.push_back(std::move(snap));
    return out;
}

// Returns how many flows were dropped. No flow is closed and no close callback runs.
size_t FlowRegistry::clearFlows() {
    std::unordered_map<std::string, FlowPtr> dropped;
    {
        MutexLock lock(mu_);
        dropped.swap(flows_);
    }
    // The flows are released here, outside the lock: their owners may still
    // hold them, and nothing is closed.
    return dropped.size();
}

// Example: 50 becomes 100 and 9000 becomes 5000.
void FlowRegistry::setRateInterval(int64_t ms) {
    rateIntervalMs_.store(std::clamp<int64_t>(ms, 100, 5000));
}

std::chrono::milliseconds FlowRegistry::rateInterval() const {
    const int64_t ms = rateIntervalMs_.load();
    // A value below 1 is read as 500 ms.
    return std::chrono::milliseconds(ms < 1 ? 500 : ms);
}

void FlowRegistry::sampleOnce(std::chrono::nanoseconds elapsed) {
    // Rates are per second of the time that really passed, which is longer
    // than the nominal interval when the task was scheduled late.
    const std::chrono::nanoseconds span =
        elapsed.count() >= 1 ? elapsed : std::chrono::nanoseconds(rateInterval());

    // Total and per-link rates are computed under mu_, and each flow samples its own rates after
    // the lock is released, under the flow's own lock.
    std::vector<FlowPtr> flows;
    {
        MutexLock lock(mu_);
        const int64_t totalUp = totalUp_.load(std::memory_order_relaxed);
        const int64_t totalDown = totalDown_.load(std::memory_order_relaxed);
        rateUp_ = rateOf(totalUp - prevTotalUp_, span);
        rateDown_ = rateOf(totalDown - prevTotalDown_, span);
        prevTotalUp_ = totalUp;
        prevTotalDown_ = totalDown;
        for (const auto& [name, cell] : counters_.all()) {
            const int64_t up = cell->up.load(std::memory_order_relaxed);
            const int64_t down = cell->down.load(std::memory_order_relaxed);
            // A link seen for the first time starts from a previous value of 0, so all of its
            // bytes count toward this first rate.
            int64_t& prevUp = prevLinkUp_[name];
            int64_t& prevDown = prevLinkDown_[name];
            linkRateUp_[name] = rateOf(up - prevUp, span);
            linkRateDown_[name] = rateOf(down - prevDown, span);
            prevUp = up;
            prevDown = down;
        }
        flows.reserve(flows_.size());
        for (const auto& [id, flow] : flows_) flows.push_back(flow);
    }
    for (const FlowPtr& flow : flows) flow->sampleRates(span);
}

void FlowRegistry::rateLoop(std::stop_token stop) {
    using SteadyClock = std::chrono::steady_clock;
    auto previous = SteadyClock::now();
    while (true) {
        {
            MutexLock lock(rateWaitMu_);
            // The predicate is always false, so the wait ends only when the interval passes or a
            // stop is requested.
            lock.waitFor(rateWake_, stop, rateInterval(), [] { return false; });
        }
        if (stop.stop_requested()) return;
        const auto now = SteadyClock::now();
        // The steady clock measures how much time really passed, so a change of the wall clock
        // does not distort the rates.
        sampleOnce(now - previous);
        previous = now;
    }
}

}  // namespace veltrano
