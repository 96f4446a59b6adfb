#include "traffic/flow_registry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "support/fake_stream_conn.h"

namespace veltrano {

// Moves a flow's last resolution attempt back in time, so that the retry
// pause is tested without waiting for it.
struct FlowTestPeer {
    static void setLastAppTry(Flow& flow, Time t) {
        std::lock_guard lock(flow.mu_);
        flow.lastAppTry_ = t;
    }
};

namespace {

using namespace std::chrono_literals;
using testing::FakeStreamConn;

FlowRegistry::Options manual() { return {.startRateTask = false, .resolveOnWorker = false}; }

FlowPtr addAdapterFlow(FlowRegistry& reg, const std::string& link, int port = 50000) {
    return reg.registerFlow("TCP", kFlowKindAdapter, "192.168.200.2:" + std::to_string(port),
                            "203.0.113.9:443", link, "syn-sent");
}

std::map<std::string, LinkStat> linksByName(const Aggregate& a) {
    std::map<std::string, LinkStat> out;
    for (const LinkStat& l : a.links) out[l.name] = l;
    return out;
}

// Counts its calls and answers from a table keyed by client address. The
// table is set up while no other task calls.
class ScriptedResolver : public ProcResolver {
public:
    explicit ScriptedResolver(FlowRegistry* reg = nullptr) : reg_(reg) {}
    std::map<std::string, Owner> owners;
    std::atomic<int> calls = 0;

    Owner resolve(const std::string& proto, const std::string& clientAddr,
                  const std::string& remoteAddr) override {
        ++calls;
        // Calling back into the registry would deadlock if a lock were held.
        if (reg_) (void)reg_->count();
        std::lock_guard lock(mu_);
        lastProto_ = proto;
        lastRemote_ = remoteAddr;
        auto it = owners.find(clientAddr);
        return it == owners.end() ? Owner{} : it->second;
    }
    std::pair<std::string, std::string> lastAsked() {
        std::lock_guard lock(mu_);
        return {lastProto_, lastRemote_};
    }

private:
    FlowRegistry* reg_;
    std::mutex mu_;
    std::string lastProto_, lastRemote_;
};

TEST(FlowRegistry, IdsCountUpAndAreNeverReused) {
    FlowRegistry reg(manual());
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(addAdapterFlow(reg, "wifi", 50000 + i)->id());
    EXPECT_EQ(ids, (std::vector<std::string>{"f1", "f2", "f3"}));

    reg.remove("f3");
    EXPECT_EQ(reg.count(), 2u);
    EXPECT_EQ(addAdapterFlow(reg, "wifi")->id(), "f4");
    EXPECT_EQ(reg.clearFlows(), 3u);
    EXPECT_EQ(addAdapterFlow(reg, "wifi")->id(), "f5");
}

TEST(FlowRegistry, RemoveClosesOnceAndClearFlowsClosesNothing) {
    FlowRegistry reg(manual());
    int closes = 0;
    int countSeenInClose = -1;
    FlowPtr flow = reg.registerFlow("UDP", kFlowKindAdapter, "192.168.200.2:5353", "203.0.113.9:53",
                                    "wifi", "active", [&] {
                                        ++closes;
                                        // No lock is held while the callback runs.
                                        countSeenInClose = static_cast<int>(reg.count());
                                    });
    reg.remove("f99");
    EXPECT_EQ(reg.count(), 1u);
    EXPECT_EQ(closes, 0);

    reg.remove(flow->id());
    reg.remove(flow->id());
    flow->close();
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(countSeenInClose, 0);
    EXPECT_EQ(reg.count(), 0u);

    int cleared = 0;
    for (int i = 0; i < 2; ++i) {
        reg.registerFlow("TCP", kFlowKindAdapter, "192.168.200.2:1", "203.0.113.9:80", "eth",
                         "syn-sent", [&] { ++cleared; });
    }
    reg.addLinkBytes("eth", 10, 20);
    EXPECT_EQ(reg.clearFlows(), 2u);
    EXPECT_EQ(reg.clearFlows(), 0u);
    EXPECT_EQ(cleared, 0);
    const Aggregate a = reg.aggregate();
    EXPECT_EQ(a.flowCount, 0);
    EXPECT_EQ(a.totalUp, 10);
    ASSERT_EQ(a.links.size(), 1u);
    EXPECT_EQ(a.links[0].newFlows, 2u);  // forgotten flows still count as started
}

TEST(FlowRegistry, RateIntervalIsClampedAndDefaultsTo500ms) {
    FlowRegistry reg(manual());
    EXPECT_EQ(reg.rateInterval(), 500ms);
    const std::pair<int64_t, std::chrono::milliseconds> cases[] = {
        {50, 100ms}, {-7, 100ms}, {100, 100ms}, {250, 250ms}, {5000, 5000ms}, {10000, 5000ms},
    };
    for (const auto& [set, want] : cases) {
        reg.setRateInterval(set);
        EXPECT_EQ(reg.rateInterval(), want) << set;
    }
}

TEST(FlowRegistry, RatesArePerSecondOfRealElapsedTime) {
    struct Case {
        std::chrono::nanoseconds elapsed;
        int64_t bytes, want;
    };
    const Case cases[] = {
        {750ms, 100, 133},                                 // 100 × 10⁹ ÷ 750 000 000, truncated
        {500ms, 100, 200}, {2s, 101, 50}, {3s, 300, 100},  // exact: a floating-point scale gives 99
        {0ns, 100, 200},  // a tick with no measurable time uses the nominal 500 ms
    };
    for (const Case& c : cases) {
        FlowRegistry reg(manual());
        FlowPtr flow = addAdapterFlow(reg, "wifi");
        flow->addBytes(c.bytes, 2 * c.bytes);
        reg.addLinkBytes("wifi", c.bytes, 2 * c.bytes);
        reg.sampleOnce(c.elapsed);

        const Aggregate a = reg.aggregate();
        const FlowSnapshot s = flow->snapshot();
        const int64_t got[] = {a.rateUp, a.links.at(0).rateUp, s.rateUp};
        for (int64_t rate : got) EXPECT_EQ(rate, c.want) << c.elapsed.count() << "ns";
        EXPECT_EQ(a.rateDown, reg.aggregate().links.at(0).rateDown);
        EXPECT_EQ(s.rateDown, a.rateDown);

        // The next tick measures only what came after this one.
        reg.sampleOnce(1s);
        EXPECT_EQ(reg.aggregate().rateUp, 0);
        EXPECT_EQ(flow->snapshot().rateUp, 0);
        EXPECT_EQ(flow->snapshot().bytesUp, c.bytes);
    }
}

TEST(FlowRegistry, ResettingOneLinkKeepsTheOthersAndLeavesNoRateSpike) {
    FlowRegistry reg(manual());
    FlowPtr wifiFlow = addAdapterFlow(reg, "wifi");
    addAdapterFlow(reg, "eth");
    reg.addLinkBytes("wifi", 300, 30);
    reg.addLinkBytes("eth", 700, 70);
    wifiFlow->addBytes(300, 30);
    reg.sampleOnce(1s);

    reg.resetLinkBytes("wifi");
    Aggregate a = reg.aggregate();
    EXPECT_EQ(a.totalUp, 700);
    EXPECT_EQ(a.totalDown, 70);
    auto links = linksByName(a);
    EXPECT_EQ(links["wifi"].bytesUp, 0);
    EXPECT_EQ(links["wifi"].bytesDown, 0);
    EXPECT_EQ(links["wifi"].newFlows, 0u);
    EXPECT_EQ(links["eth"].bytesUp, 700);
    EXPECT_EQ(links["eth"].newFlows, 1u);

    reg.addLinkBytes("wifi", 40, 4);
    reg.sampleOnce(1s);
    a = reg.aggregate();
    EXPECT_EQ(a.rateUp, 40);
    EXPECT_EQ(a.rateDown, 4);
    links = linksByName(a);
    EXPECT_EQ(links["wifi"].rateUp, 40);
    EXPECT_EQ(links["eth"].rateUp, 0);
    // Per-flow counters belong to the conversation and are not reset.
    EXPECT_EQ(wifiFlow->snapshot().bytesUp, 300);

    // A link never charged gets a zeroed new-flow count and nothing else.
    reg.resetLinkBytes("lte");
    EXPECT_EQ(reg.aggregate().links.size(), 2u);
    EXPECT_EQ(reg.aggregate().totalUp, 740);
}

TEST(FlowRegistry, ResettingEveryLinkLeavesNoRateSpike) {
    FlowRegistry reg(manual());
    addAdapterFlow(reg, "wifi");
    reg.addLinkBytes("wifi", 300, 3000);
    reg.addLinkBytes("eth", 100, 1000);
    reg.sampleOnce(1s);
    reg.addLinkBytes("eth", 50, 0);  // after the last tick, before the reset

    reg.resetLinkBytes("");
    Aggregate a = reg.aggregate();
    EXPECT_EQ(a.totalUp, 0);
    EXPECT_EQ(a.totalDown, 0);
    for (const LinkStat& l : a.links) {
        EXPECT_EQ(l.bytesUp + l.bytesDown, 0) << l.name;
        EXPECT_EQ(l.newFlows, 0u) << l.name;
        EXPECT_EQ(l.sharePct, 0) << l.name;
    }

    reg.sampleOnce(1s);
    a = reg.aggregate();
    EXPECT_EQ(a.rateUp, 0);
    EXPECT_EQ(a.rateDown, 0);
    for (const LinkStat& l : a.links) EXPECT_EQ(l.rateUp, 0) << l.name;

    reg.addLinkBytes("wifi", 8, 16);
    reg.sampleOnce(500ms);
    a = reg.aggregate();
    EXPECT_EQ(a.rateUp, 16);
    EXPECT_EQ(a.rateDown, 32);
}

TEST(FlowRegistry, AggregateSharesAndPerLinkCounts) {
    FlowRegistry reg(manual());
    Json empty = aggregateJson(reg.aggregate());
    EXPECT_TRUE(empty["links"].is_null());
    EXPECT_EQ(empty["flowCount"], 0);

    addAdapterFlow(reg, "wifi", 1);
    addAdapterFlow(reg, "wifi", 2);
    addAdapterFlow(reg, "eth", 3);
    reg.registerFlow("TCP", kFlowKindTorrent, "10.0.0.2:1", "198.51.100.7:6881", "eth",
                     "established");
    reg.addLinkBytes("wifi", 200, 100);
    reg.addLinkBytes("eth", 40, 60);
    reg.addLinkBytes("lte", 0, 0);  // charged with nothing: listed, with no share

    const Aggregate a = reg.aggregate();
    EXPECT_EQ(a.flowCount, 4);
    EXPECT_EQ(a.totalUp, 240);
    EXPECT_EQ(a.totalDown, 160);
    auto links = linksByName(a);
    ASSERT_EQ(links.size(), 3u);
    EXPECT_EQ(links["wifi"].sharePct, 75);
    EXPECT_EQ(links["eth"].sharePct, 25);
    EXPECT_EQ(links["lte"].sharePct, 0);
    EXPECT_EQ(links["wifi"].flowCount, 2);
    EXPECT_EQ(links["eth"].flowCount, 2);
    EXPECT_EQ(links["wifi"].newFlows, 2u);
    EXPECT_EQ(links["eth"].newFlows, 1u);  // torrent connections are not adapter flows
    EXPECT_EQ(links["lte"].newFlows, 0u);

    Aggregate one;
    one.startedAt = kZeroTime;
    one.totalUp = 3;
    one.links = {LinkStat{"wifi", 1, 2, 3, 4, 62.5, 5, 6}};
    one.flowCount = 7;
    EXPECT_EQ(toJson(aggregateJson(one)),
              R"({"startedAt":"0001-01-01T00:00:00Z","totalUp":3,"totalDown":0,"rateUp":0,)"
              R"("rateDown":0,"links":[{"name":"wifi","bytesUp":1,"bytesDown":2,"rateUp":3,)"
              R"("rateDown":4,"sharePct":62.5,"flowCount":5,"newFlows":6}],"flowCount":7})");
    EXPECT_EQ(aggregateJson(reg.aggregate())["startedAt"], formatRFC3339Nano(a.startedAt));
}

TEST(FlowRegistry, FlowSnapshotJsonLeavesOutUnknownOwners) {
    FlowSnapshot s;
    s.id = "f1";
    s.proto = "TCP";
    s.kind = "adapter";
    s.clientAddr = "192.168.200.2:50000";
    s.remoteAddr = "203.0.113.9:443";
    s.link = "wifi";
    s.state = "syn-sent";
    s.bytesUp = 1, s.bytesDown = 2, s.rateUp = 3, s.rateDown = 4;
    EXPECT_EQ(toJson(flowSnapshotJson(s)),
              R"({"id":"f1","proto":"TCP","kind":"adapter","clientAddr":"192.168.200.2:50000",)"
              R"("remoteAddr":"203.0.113.9:443","link":"wifi","state":"syn-sent","bytesUp":1,)"
              R"("bytesDown":2,"rateUp":3,"rateDown":4,"startedAt":"0001-01-01T00:00:00Z",)"
              R"("lastSeen":"0001-01-01T00:00:00Z"})");

    FlowRegistry reg(manual());
    FlowPtr flow = addAdapterFlow(reg, "wifi");
    flow->setState("established");
    flow->addBytes(5, 6);
    s = flow->snapshot();
    s.app = "Browser";
    s.exePath = "/usr/bin/browser";
    const Json j = flowSnapshotJson(s);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "proto", "kind", "app", "exePath", "clientAddr",
                                              "remoteAddr", "link", "state", "bytesUp", "bytesDown",
                                              "rateUp", "rateDown", "startedAt", "lastSeen"}));
    EXPECT_EQ(j["state"], "established");
    EXPECT_EQ(j["bytesDown"], 6);
    EXPECT_EQ(j["startedAt"], formatRFC3339Nano(s.startedAt));
    EXPECT_EQ(j["lastSeen"], formatRFC3339Nano(s.lastSeen));
    EXPECT_GE(s.lastSeen, s.startedAt);
}

TEST(FlowRegistry, ListingsAreNewestFirstAndCapped) {
    FlowRegistry reg(manual());
    for (int i = 1; i <= 20; ++i) addAdapterFlow(reg, i % 2 ? "wifi" : "eth", 50000 + i);
    const auto ui = reg.listFlowsForUI();
    ASSERT_EQ(ui.size(), 15u);
    for (size_t i = 0; i < ui.size(); ++i) EXPECT_EQ(ui[i].id, "f" + std::to_string(20 - i));
    EXPECT_EQ(reg.listFlows().size(), 20u);
    EXPECT_TRUE(reg.listFlowsCapped(0).empty());
}

TEST(FlowRegistry, ApplicationsAreResolvedOnceThenRetriedAtMostEvery5s) {
    FlowRegistry reg(manual());
    auto resolver = std::make_shared<ScriptedResolver>(&reg);
    resolver->owners["192.168.200.2:1"] = {"Browser", "/usr/bin/browser"};
    reg.setResolver(resolver);

    FlowPtr known = reg.registerFlow("UDP", kFlowKindAdapter, "192.168.200.2:1", "203.0.113.9:53",
                                     "wifi", "active");
    EXPECT_EQ(resolver->lastAsked(),
              (std::pair<std::string, std::string>{"UDP", "203.0.113.9:53"}));
    FlowPtr unknown = addAdapterFlow(reg, "wifi", 2);
    auto [conn, torrent] = reg.registerExternal(
        kFlowKindTorrent, std::make_unique<FakeStreamConn>("10.0.0.2:3", "198.51.100.7:6881"),
        "wifi", "198.51.100.7:6881");
    EXPECT_EQ(resolver->calls, 2);  // only adapter flows are the OS's to name
    EXPECT_EQ(known->snapshot().app, "Browser");
    EXPECT_EQ(known->snapshot().exePath, "/usr/bin/browser");

    // Listing right away asks nobody again.
    (void)reg.listFlows();
    EXPECT_EQ(resolver->calls, 2);

    // Not yet 5 s: still no retry. Past 5 s: one retry, which finds nothing
    // and so waits another 5 s.
    FlowTestPeer::setLastAppTry(*unknown, Clock::now() - 4s);
    (void)reg.listFlows();
    EXPECT_EQ(resolver->calls, 2);
    FlowTestPeer::setLastAppTry(*unknown, Clock::now() - 6s);
    (void)reg.listFlows();
    (void)reg.listFlows();
    EXPECT_EQ(resolver->calls, 3);

    // The owner shows up in the OS tables later: the next due retry names it,
    // and a named flow is never asked about again.
    resolver->owners["192.168.200.2:2"] = {"Game", ""};
    FlowTestPeer::setLastAppTry(*unknown, Clock::now() - 6s);
    FlowTestPeer::setLastAppTry(*known, Clock::now() - 6s);
    const auto listed = reg.listFlows();
    EXPECT_EQ(resolver->calls, 4);
    const auto it = std::ranges::find(listed, unknown->id(), &FlowSnapshot::id);
    ASSERT_NE(it, listed.end());
    EXPECT_EQ(it->app, "Game");
    EXPECT_FALSE(flowSnapshotJson(*it).contains("exePath"));
}

// Registration happens on the packet path: the owner is looked up by the
// registry's own task, never by the caller of registerFlow.
TEST(FlowRegistry, NewAdapterFlowsAreNamedByTheRegistrysOwnTask) {
    class ThreadRecorder : public ProcResolver {
    public:
        Owner resolve(const std::string&, const std::string&, const std::string&) override {
            std::lock_guard lock(mu);
            callers.push_back(std::this_thread::get_id());
            return {"curl", "/usr/bin/curl"};
        }
        std::mutex mu;
        std::vector<std::thread::id> callers;
    };
    FlowRegistry reg({.startRateTask = false});
    auto resolver = std::make_shared<ThreadRecorder>();
    reg.setResolver(resolver);
    FlowPtr flow = addAdapterFlow(reg, "wifi");
    for (int i = 0; i < 1000 && flow->snapshot().app.empty(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(flow->snapshot().app, "curl");
    EXPECT_EQ(flow->snapshot().exePath, "/usr/bin/curl");
    std::lock_guard lock(resolver->mu);
    ASSERT_FALSE(resolver->callers.empty());
    EXPECT_NE(resolver->callers.front(), std::this_thread::get_id());
}

TEST(FlowRegistry, TorrentConnectionsAreChargedThroughTheirWrapper) {
    FlowRegistry reg(manual());
    auto fake = std::make_unique<FakeStreamConn>("10.0.0.2:51000", "198.51.100.7:6881");
    auto record = fake->record;
    fake->reads.push_back({"hello", std::nullopt});
    fake->reads.push_back({"abc", Error("connection reset by peer")});
    fake->reads.push_back({"", Error("i/o timeout")});
    fake->writeLimit = 4;

    auto [conn, flow] =
        reg.registerExternal(kFlowKindTorrent, std::move(fake), "wifi", "198.51.100.7:6881");
    FlowSnapshot s = flow->snapshot();
    EXPECT_EQ(s.app, "Veltrano torrent");
    EXPECT_EQ(s.state, "established");
    EXPECT_EQ(s.proto, "TCP");
    EXPECT_EQ(s.kind, "torrent");
    EXPECT_EQ(s.clientAddr, "10.0.0.2:51000");
    EXPECT_EQ(s.remoteAddr, "198.51.100.7:6881");
    EXPECT_EQ(s.link, "wifi");

    std::vector<uint8_t> buf(16);
    IoResult r = conn->read(buf);
    EXPECT_EQ(r.n, 5u);
    EXPECT_FALSE(r.error);
    r = conn->read(buf);  // bytes and an error together: the bytes still count
    EXPECT_EQ(r.n, 3u);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), "connection reset by peer");
    r = conn->read(buf);
    EXPECT_EQ(r.n, 0u);
    EXPECT_TRUE(r.error);
    const std::vector<uint8_t> out = {1, 2, 3, 4, 5, 6};
    r = conn->write(out);  // cut short after 4 bytes
    EXPECT_EQ(r.n, 4u);
    EXPECT_TRUE(r.error);

    s = flow->snapshot();
    EXPECT_EQ(s.bytesDown, 8);
    EXPECT_EQ(s.bytesUp, 4);
    const Aggregate a = reg.aggregate();
    EXPECT_EQ(a.totalDown, 8);
    EXPECT_EQ(a.totalUp, 4);
    ASSERT_EQ(a.links.size(), 1u);
    EXPECT_EQ(a.links[0].name, "wifi");
    EXPECT_EQ(a.links[0].newFlows, 0u);
    EXPECT_EQ(record->written, (std::vector<uint8_t>{1, 2, 3, 4}));

    // Everything else passes straight through; closing is not removing.
    EXPECT_EQ(conn->localAddr(), "10.0.0.2:51000");
    EXPECT_EQ(conn->remoteAddr(), "198.51.100.7:6881");
    const Time deadline = Clock::now() + 30s;
    EXPECT_TRUE(conn->setDeadline(deadline));
    EXPECT_TRUE(conn->close());
    EXPECT_EQ(record->closes, 1);
    EXPECT_EQ(record->deadlines, (std::vector<Time>{deadline}));
    EXPECT_EQ(reg.count(), 1u);
    reg.remove(flow->id());
    EXPECT_EQ(record->closes, 1);

    // Other kinds of connections are not named.
    auto [other, otherFlow] = reg.registerExternal(
        "probe", std::make_unique<FakeStreamConn>("", "203.0.113.9:443"), "eth", "203.0.113.9:443");
    EXPECT_EQ(otherFlow->snapshot().app, "");
    EXPECT_EQ(otherFlow->snapshot().clientAddr, "");
}

// Every byte shows on its link whoever moved it; only the relayed ones are
// left for the registry's reader to charge to usage, since the downloader
// and the torrent client charge theirs by section and piece.
TEST(FlowRegistry, RelayedBytesWaitToBeChargedTheOwnersBytesDoNot) {
    FlowRegistry reg(manual());
    reg.addLinkBytes("wifi", 100, 200);
    reg.addLinkBytes("wifi", 5, 7, Billing::byOwner);
    const LinkCounterRef usb = reg.linkCounters("usb");
    EXPECT_EQ(reg.linkCounters("usb"), usb) << "one set of counters per link";
    reg.addLinkBytes(*usb, 1, 2, Billing::byRegistry);
    auto fake = std::make_unique<FakeStreamConn>("10.0.0.2:51000", "198.51.100.7:6881");
    fake->reads.push_back({"12345678", std::nullopt});
    auto [conn, flow] =
        reg.registerExternal(kFlowKindTorrent, std::move(fake), "eth", "198.51.100.7:6881");
    std::vector<uint8_t> buf(16);
    ASSERT_EQ(conn->read(buf).n, 8u);

    const auto links = linksByName(reg.aggregate());
    EXPECT_EQ(links.at("wifi").bytesUp, 105);
    EXPECT_EQ(links.at("wifi").bytesDown, 207);
    EXPECT_EQ(links.at("eth").bytesDown, 8);
    EXPECT_EQ(links.at("usb").bytesUp + links.at("usb").bytesDown, 3);
    using Table = std::unordered_map<std::string, int64_t>;
    const Table pending = reg.unbilled();
    EXPECT_EQ(pending, (Table{{"wifi", 300}, {"usb", 3}}));

    // Bytes that come while the reader charges wait for its next look.
    reg.addLinkBytes("wifi", 10, 0);
    reg.settleUnbilled(pending);
    EXPECT_EQ(reg.unbilled(), (Table{{"wifi", 10}}));

    // A usage reset takes the unbilled bytes with it; a reader that charged
    // them meanwhile takes nothing below zero.
    const Table before = reg.unbilled();
    reg.resetLinkBytes("wifi");
    reg.settleUnbilled(before);
    EXPECT_TRUE(reg.unbilled().empty());
    reg.addLinkBytes("wifi", 4, 0);
    EXPECT_EQ(reg.unbilled(), (Table{{"wifi", 4}}));
    EXPECT_EQ(linksByName(reg.aggregate()).at("wifi").bytesUp, 4);
}

TEST(FlowRegistry, RateTaskSamplesByItselfAndStopsPromptly) {
    auto reg = std::make_unique<FlowRegistry>();
    reg->setRateInterval(100);
    FlowPtr flow = addAdapterFlow(*reg, "wifi");
    flow->addBytes(1000, 0);
    reg->addLinkBytes("wifi", 1000, 0);
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (flow->snapshot().rateUp == 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_GT(flow->snapshot().rateUp, 0);
    EXPECT_GT(reg->aggregate().rateUp, 0);

    // A long interval in progress does not hold up destruction.
    reg->setRateInterval(5000);
    std::this_thread::sleep_for(150ms);  // let the task enter the long wait
    const auto before = std::chrono::steady_clock::now();
    reg.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 4s);  // not the whole 5 s
}

TEST(FlowRegistry, ConcurrentUseKeepsTotalsExact) {
    FlowRegistry reg;
    reg.setRateInterval(100);
    reg.setResolver(std::make_shared<ScriptedResolver>(&reg));
    constexpr int kThreads = 4, kRounds = 500;
    std::vector<std::jthread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&reg, t] {
            const std::string link = t % 2 ? "wifi" : "eth";
            for (int i = 0; i < kRounds; ++i) {
                FlowPtr f = addAdapterFlow(reg, link, i);
                f->addBytes(1, 2);
                reg.addLinkBytes(link, 1, 2);
                if (i % 50 == 0) (void)reg.listFlowsForUI();
                if (i % 3 == 0) reg.remove(f->id());
            }
        });
    }
    workers.emplace_back([&reg] {
        for (int i = 0; i < 200; ++i) {
            (void)reg.aggregate();
            reg.sampleOnce(1ms);
        }
    });
    // A reader charging usage meanwhile, as the program's does every second.
    std::atomic<bool> counting{true};
    int64_t charged = 0;
    std::jthread biller([&] {
        while (counting) {
            const auto pending = reg.unbilled();
            for (const auto& [link, n] : pending) charged += n;
            reg.settleUnbilled(pending);
        }
    });
    workers.clear();
    counting = false;
    biller.join();
    for (const auto& [link, n] : reg.unbilled()) charged += n;
    EXPECT_EQ(charged, 3 * kThreads * kRounds) << "every relayed byte charged once";

    const Aggregate a = reg.aggregate();
    EXPECT_EQ(a.totalUp, kThreads * kRounds);
    EXPECT_EQ(a.totalDown, 2 * kThreads * kRounds);
    uint64_t started = 0;
    for (const LinkStat& l : a.links) started += l.newFlows;
    EXPECT_EQ(started, static_cast<uint64_t>(kThreads * kRounds));
    EXPECT_EQ(reg.count(), static_cast<size_t>(kThreads * (kRounds - (kRounds + 2) / 3)));
}

}  // namespace
}  // namespace veltrano
