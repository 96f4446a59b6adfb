// The adapter's lifecycle, link tracking, capture handle and state file,
// with the device, the capture and the OS configuration faked.
#include "adapter/adapter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "adapter/capture_open.h"
#include "app/api.h"
#include "common/files.h"
#include "support/fake_adapter.h"
#include "support/packet_builder.h"
#include "support/temp_dir.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;

using testing::FakeDivert;
using testing::FakeNet;
using testing::FakeTap;

// Builds a link that is always up; only health and priority vary. In these tests the lower number
// is preferred: wlan0 with 1 is picked over eth0 with 2.
Link link(std::string name, std::string ip, int64_t priority, bool healthy = true) {
    Link l;
    l.name = std::move(name);
    l.ip = std::move(ip);
    l.up = true;
    l.healthy = healthy;
    l.priority = priority;
    return l;
}

template <class F>
bool eventually(F done) {
    // Polls up to 500 times, 10 ms apart, about five seconds in all. The last check after the loop
    // also counts a condition that turned true during the final sleep.
    for (int i = 0; i < 500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

class AdapterTest : public ::testing::Test {
protected:
    AdapterTest() {
        links_ = {link("wlan0", "10.1.0.2", 1), link("eth0", "10.2.0.2", 2),
                  link("Veltrano", "192.168.200.1", 9)};
    }

    // The health task ticks every `healthInterval`, by hand when an hour.
    std::unique_ptr<Adapter> make(std::chrono::milliseconds healthInterval = 1h,
                                  int probeEveryTicks = 12) {
        // Every dependency is a fake over fixture state guarded by mu_. gate_ is the one condition
        // variable: blocking fakes wait on it and the setters below notify it.
        AdapterDeps d;
        d.modes = &modes_;
        d.net = &net_;
        d.links = [this] {
            std::unique_lock g(mu_);
            ++linkReads_;
            // When this read is the one numbered holdRead_, it copies links_ before blocking until
            // releaseRead(). It therefore returns the list as it was when the read began, not one
            // set meanwhile.
            if (linkReads_ == holdRead_) {
                // Gives the links as they were when the read began.
                std::vector<Link> asRead = links_;
                gate_.wait(g, [this] { return holdRead_ == 0; });
                return asRead;
            }
            // Every other read blocks while holdLinks_ is set, which keeps a background refresh
            // pending.
            gate_.wait(g, [this] { return !holdLinks_; });
            return links_;
        };
        d.healthReady = [this] { return healthReady_.load(); };
        d.healthPasses = [this] { return healthPasses_.load(); };
        // Returns when health is ready, the timeout passes or a stop is requested. Waiting with a
        // stop_token is why gate_ is a condition_variable_any.
        d.waitHealthReady = [this](std::stop_token stop, std::chrono::milliseconds d) {
            std::unique_lock g(mu_);
            gate_.wait_for(g, stop, d, [this] { return healthReady_.load(); });
        };
        // A non-empty installError_ makes the install step fail with exactly that text.
        d.tapInstall = [this]() -> Result<void> {
            if (!installError_.empty()) return fail(installError_);
            return {};
        };
        d.openTap = [this](const std::string& name) -> Result<std::unique_ptr<TapDevice>> {
            EXPECT_EQ(name, "Veltrano");
            return std::make_unique<FakeTap>(tapCloses_, tapWritten_);
        };
        // Counts itself as waiting and notifies gate_, so a test can see that an open has begun.
        // It then blocks while holdOpens_ is set, and each finished open records the spec's filter
        // text in order.
        d.openDivert = [this](const CaptureSpec& spec) -> Result<std::unique_ptr<DivertHandle>> {
            std::unique_lock g(mu_);
            ++opensWaiting_;
            gate_.notify_all();
            gate_.wait(g, [this] { return !holdOpens_; });
            --opensWaiting_;
            filters_.push_back(spec.text());
            return std::make_unique<FakeDivert>();
        };
        d.registry = &registry_;
        d.availability = [this] {
            std::lock_guard g(mu_);
            return availability_;
        };
        // These fixed values show in the status as tapLinkSpeed and tapOperStatus.
        d.tapInfo = [] { return std::pair<std::string, std::string>{"10.0 Gbps", "Up"}; };
        // A test sets this to kZeroTime to stand for no finished health pass.
        d.healthCheckedAt = [this] { return healthCheckedAt_; };
        d.console = [this](const std::string& line) {
            std::lock_guard g(mu_);
            consoleLines_.push_back(line);
        };
        d.healthInterval = healthInterval;
        d.probeEveryTicks = probeEveryTicks;
        // The state file lives in the per-test temp dir, so each test starts with none.
        d.statePath = dir_ / "adapter.json";
        return std::make_unique<Adapter>(std::move(d));
    }
    // The links' first health pass has ended: the adapter is told.
    void healthIsReady() {
        {
            std::lock_guard g(mu_);
            // Set under mu_ and notified afterwards, so a waiter in waitHealthReady cannot miss it
            // between checking the predicate and sleeping.
            healthReady_ = true;
        }
        gate_.notify_all();
    }
    void setLinks(std::vector<Link> links) {
        std::lock_guard g(mu_);
        links_ = std::move(links);
    }
    void holdLinks(bool hold) {
        {
            std::lock_guard g(mu_);
            holdLinks_ = hold;
        }
        gate_.notify_all();
    }
    // The read numbered `n` (counting from the first) waits until releaseRead().
    void holdRead(int n) {
        // Counting starts at 1 with the first read of links. 0 turns the hold off.
        std::lock_guard g(mu_);
        holdRead_ = n;
    }
    void releaseRead() {
        {
            std::lock_guard g(mu_);
            holdRead_ = 0;
        }
        gate_.notify_all();
    }
    int linkReads() {
        std::lock_guard g(mu_);
        return linkReads_;
    }
    std::vector<std::string> filters() {
        std::lock_guard g(mu_);
        return filters_;
    }
    // The adapter's link change lines, in the order its snapshot gives them: newest first.
    static std::vector<std::string> texts(const Adapter& a) {
        std::vector<std::string> out;
        for (const auto& e : a.linkChangesSnapshot()) out.push_back(e.text);
        return out;
    }

    testing::TempDir dir_;
    // The rate task is not started, so the registry only holds and counts flows.
    FlowRegistry registry_{FlowRegistry::Options{.startRateTask = false}};
    // Available, with a driver version. The status shows the version only while the adapter is
    // available.
    AdapterAvailability availability_{.available = true, .why = "", .driverVersion = "tun 1.6"};
    Time healthCheckedAt_ = Clock::now();
    ModeFlags modes_;
    FakeNet net_;
    std::mutex mu_;
    std::vector<Link> links_;
    std::condition_variable_any gate_;
    bool holdLinks_ = false;  // the links source blocks, as a slow OS query would
    int holdRead_ = 0;        // 0: none
    int linkReads_ = 0;
    std::vector<std::string> filters_;
    bool holdOpens_ = false;  // capture opens wait, as a slow one would
    int opensWaiting_ = 0;
    std::vector<std::string> consoleLines_;
    std::string installError_;
    std::atomic<int> tapCloses_{0};
    std::shared_ptr<std::vector<Bytes>> tapWritten_ = std::make_shared<std::vector<Bytes>>();
    // True by default, so the adapter does not wait for a first health pass unless a test clears
    // it.
    std::atomic<bool> healthReady_{true};
    // A test bumps this to signal that a new health pass has produced results.
    std::atomic<uint64_t> healthPasses_{0};
};

TEST_F(AdapterTest, StartStopAndTheirFailures) {
    auto a = make();
    ASSERT_TRUE(a->start());
    EXPECT_TRUE(a->isRunning());
    {
        std::lock_guard g(net_.mu);
        ASSERT_EQ(net_.configuredLinks.size(), 2u);  // its own entry is not a link
        EXPECT_EQ(net_.configuredLinks[1].name, "eth0");
    }
    // The health task's first pass picks the primary and captures for it.
    ASSERT_TRUE(eventually([&] { return !texts(*a).empty(); }));
    // wlan0 is picked because it has the better priority (1).
    EXPECT_EQ(texts(*a), std::vector<std::string>{"Link picked: wlan0"});
    // Capturing for the pick took exactly one open.
    EXPECT_EQ(a->divertState().divertOpens, 1u);

    const auto again = a->start();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "the adapter is already running");
    // The refused second start did not configure the network again.
    EXPECT_EQ(net_.configures, 1);

    a->stop();
    EXPECT_FALSE(a->isRunning());
    EXPECT_EQ(net_.teardowns, 1);
    EXPECT_EQ(tapCloses_, 1);
    EXPECT_FALSE(a->divertState().open);
    a->stop();  // a stopped adapter touches nothing
    EXPECT_EQ(net_.teardowns, 1);

    // A failing step is the start's error and stays as the last error; a
    // device opened before the failure is closed again.
    installError_ = "no /dev/net/tun";
    // The install step fails first, before the network is configured.
    EXPECT_EQ(a->start().error().message(), "no /dev/net/tun");
    EXPECT_EQ(a->lastError(), "no /dev/net/tun");
    installError_.clear();
    net_.configureError = "ip: route add failed";
    // This failure comes after the device was opened, so it is closed again: tapCloses_ goes from
    // 1 to 2.
    EXPECT_FALSE(a->start());
    EXPECT_FALSE(a->isRunning());
    EXPECT_EQ(a->lastError(), "ip: route add failed");
    EXPECT_EQ(tapCloses_, 2);
    net_.configureError.clear();
    // A successful start clears the last error.
    ASSERT_TRUE(a->start());  // a new device, relay and tasks
    EXPECT_EQ(a->lastError(), "");
    EXPECT_TRUE(a->relay());
}

TEST_F(AdapterTest, LinkLookupsSkipDisabledLinksAndTheAdapterItself) {
    auto a = make();
    Link off = link("usb0", "10.3.0.2", 3);
    off.enabled = false;
    setLinks({link("wlan0", "10.1.0.2", 1), off, link("Veltrano", "192.168.200.1", 9)});
    a->refreshLinks();
    EXPECT_EQ(a->linkByIP("10.1.0.2")->name, "wlan0");
    EXPECT_FALSE(a->linkByIP("10.3.0.2"));  // disabled
    EXPECT_FALSE(a->linkByIP("192.168.200.1"));
    // Keyed by name, this snapshot keeps the disabled usb0 and drops only the adapter's own entry.
    EXPECT_EQ(a->linksIPSnapshot(),
              (std::map<std::string, std::string>{{"usb0", "10.3.0.2"}, {"wlan0", "10.1.0.2"}}));
    EXPECT_EQ(a->pickPassThroughLink()->name, "wlan0");
    // With balancing off there is no balanced pick at all, even with a healthy link.
    modes_.balancing = false;
    EXPECT_FALSE(a->pickBalancedLink());
    modes_.balancing = true;
    EXPECT_EQ(a->pickBalancedLink()->name, "wlan0");

    // An empty list: no link at once, and one refresh in the background
    // however many ask while it runs.
    setLinks({});
    // After this refresh the adapter holds an empty list, so the lookups below find nothing.
    a->refreshLinks();
    setLinks({link("eth0", "10.2.0.2", 2)});
    // The next read of the links blocks, which keeps the background refresh pending while three
    // lookups ask.
    holdLinks(true);
    const int reads = linkReads();
    EXPECT_FALSE(a->pickPassThroughLink());
    EXPECT_FALSE(a->pickBestEffortLink());
    EXPECT_FALSE(a->pickPassThroughLink());
    EXPECT_TRUE(a->linkRefreshPending());
    // However many lookups asked, exactly one further read began.
    ASSERT_TRUE(eventually([&] { return linkReads() == reads + 1; }));
    holdLinks(false);
    ASSERT_TRUE(eventually([&] { return !a->linkRefreshPending() && a->pickPassThroughLink(); }));
    // Still one read after the release: no refresh was queued behind the pending one.
    EXPECT_EQ(linkReads(), reads + 1);
    EXPECT_EQ(a->pickPassThroughLink()->name, "eth0");
}

TEST_F(AdapterTest, LinkChangeLines) {
    auto a = make();
    setLinks({link("wlan0", "10.1.0.2", 1), link("eth0", "10.2.0.2", 2, false),
              link("usb0", "10.3.0.2", 3)});
    a->refreshLinks();
    // Against the new list: eth0 was healthy and now is not (down), usb0 recovered (up), wwan0 is
    // missing (gone), and wlan0 is unchanged, so it gives no line.
    const Adapter::HealthTable before = {
        {"wlan0", true}, {"eth0", true}, {"usb0", false}, {"wwan0", true}};
    // The empty previous pick and no current link (the adapter is not running) give no pick line.
    a->noteLinkChanges(before, "");
    auto lines = texts(*a);
    std::sort(lines.begin(), lines.end());
    // wwan0 vanished: gone, not also down.
    EXPECT_EQ(lines, (std::vector<std::string>{"Link eth0 down (health check failed)",
                                               "Link usb0 up (healthy again)",
                                               "Link wwan0 gone (unplugged or disabled)"}));

    auto b = make();  // the picks: not running, so the engine has no link
    // nullopt skips the health comparison. A previous pick with no current link gives the "No link
    // picked" line.
    b->noteLinkChanges(std::nullopt, "wlan0");
    EXPECT_EQ(texts(*b), std::vector<std::string>{
                             "No link picked (was wlan0) — traffic waits for a healthy link"});
    b->noteLinkChanges(std::nullopt, "");  // nothing changed
    EXPECT_EQ(texts(*b).size(), 1u);

    ASSERT_TRUE(a->start());
    ASSERT_TRUE(
        eventually([&] { return texts(*a).front() == "Link picked: wlan0"; }));  // the first pass's
    // The previous pick eth0 differs from the current wlan0, so the line is a failover.
    a->noteLinkChanges(std::nullopt, "eth0");
    EXPECT_EQ(texts(*a).front(), "Link picked: wlan0 (was eth0) — failover");

    // The ring keeps the newest eight, newest first.
    for (int i = 1; i <= 9; ++i) b->noteLinkChange("line " + std::to_string(i));
    lines = texts(*b);
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines.front(), "line 9");
    EXPECT_EQ(lines.back(), "line 2");
}

TEST_F(AdapterTest, SourceRulesFollowALinkThatComesOrChangesAddress) {
    auto a = make();
    ASSERT_TRUE(a->start());
    // The health task's own first pass, still reading the links after the
    // change below, would leave the tick by hand nothing to follow.
    ASSERT_TRUE(eventually([&] { return !texts(*a).empty(); }));
    auto followed = [&] {
        std::lock_guard g(net_.mu);
        return net_.followed;
    };
    // The second argument is the tick number. The links are as they were at start, so nothing is
    // followed.
    a->healthTick(Clock::now(), 1);
    EXPECT_TRUE(followed().empty()) << "nothing changed";
    setLinks(
        {link("wlan0", "10.1.0.7", 1), link("eth0", "10.2.0.2", 2), link("usb0", "10.3.0.2", 3)});
    a->healthTick(Clock::now(), 2);
    const auto calls = followed();
    ASSERT_EQ(calls.size(), 1u);
    std::vector<std::string> ips;
    for (const Link& l : calls[0]) ips.push_back(l.name + " " + l.ip);
    EXPECT_EQ(ips, (std::vector<std::string>{"wlan0 10.1.0.7", "eth0 10.2.0.2", "usb0 10.3.0.2"}));
    // An unchanged tick adds no call.
    a->healthTick(Clock::now(), 3);
    EXPECT_EQ(followed().size(), 1u);

    // A link that loses its carrier keeps its address; losing it and getting
    // it back, then being healthy again, are followed too.
    Link down = link("eth0", "10.2.0.2", 2, false);
    // Losing the carrier keeps the address, yet the change is still followed.
    down.up = false;
    setLinks({link("wlan0", "10.1.0.7", 1), down, link("usb0", "10.3.0.2", 3)});
    a->healthTick(Clock::now(), 4);
    EXPECT_EQ(followed().size(), 2u);
    setLinks({link("wlan0", "10.1.0.7", 1), link("eth0", "10.2.0.2", 2, false),
              link("usb0", "10.3.0.2", 3)});
    // The carrier is back but the link is unhealthy, and that counts as a change too.
    a->healthTick(Clock::now(), 5);
    EXPECT_EQ(followed().size(), 3u);
    setLinks(
        {link("wlan0", "10.1.0.7", 1), link("eth0", "10.2.0.2", 2), link("usb0", "10.3.0.2", 3)});
    // Healthy again: a fourth follow.
    a->healthTick(Clock::now(), 6);
    EXPECT_EQ(followed().size(), 4u);
    a->stop();
}

TEST_F(AdapterTest, TheFirstHealthResultsAreTakenAsSoonAsTheyCome) {
    healthReady_ = false;
    // Both links are unhealthy when the start reads them, so nothing is eligible at first.
    setLinks({link("wlan0", "10.1.0.2", 1, false), link("eth0", "10.2.0.2", 2, false)});
    auto a = make();  // its own tick is an hour away
    ASSERT_TRUE(a->start());
    setLinks({link("wlan0", "10.1.0.2", 1), link("eth0", "10.2.0.2", 2)});
    healthIsReady();
    // Both become eligible without waiting for the hourly tick.
    EXPECT_TRUE(eventually([&] { return a->eligibleDupLinks().size() == 2; }));
    a->stop();
}

TEST_F(AdapterTest, ALinkThatFailsIsLeftAtTheNextHealthPassNotTheNextTick) {
    auto a = make();  // its own tick is an hour away
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(eventually([&] { return a->eligibleDupLinks().size() == 2; }));
    setLinks({link("wlan0", "10.1.0.2", 1, false), link("eth0", "10.2.0.2", 2)});
    // A new health pass count is the signal: wlan0 is dropped before the next tick.
    ++healthPasses_;
    EXPECT_TRUE(eventually([&] { return a->eligibleDupLinks().size() == 1; }));
    a->stop();
}

TEST_F(AdapterTest, FirstHealthResultsThatComeDuringTheFirstRefreshAreTakenToo) {
    healthReady_ = false;
    setLinks({link("wlan0", "10.1.0.2", 1, false), link("eth0", "10.2.0.2", 2, false)});
    auto a = make();  // its own tick is an hour away
    holdRead(2);      // the first read is the start's, the second the health task's
    ASSERT_TRUE(a->start());
    // The second read, the health task's, now blocks holding the unhealthy list.
    ASSERT_TRUE(eventually([&] { return linkReads() == 2; }));
    // The results come while the health task still reads the unchecked links.
    setLinks({link("wlan0", "10.1.0.2", 1), link("eth0", "10.2.0.2", 2)});
    healthIsReady();
    releaseRead();
    // The healthy results are taken although the held read returned the old, unchecked list.
    EXPECT_TRUE(eventually([&] { return a->eligibleDupLinks().size() == 2; }));
    a->stop();
}

TEST_F(AdapterTest, CaptureFollowsTheLinksInUse) {
    modes_.balancing = false;
    auto a = make();
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(eventually([&] { return a->divertState().divertOpens == 1; }));
    const std::string single = "10.1.0.2";
    // With balancing off, only the primary's address is captured.
    EXPECT_EQ(a->divertState().capturing.text(), single);
    EXPECT_FALSE(a->syncDivertHandle());  // nothing changed, nothing opened

    modes_.balancing = true;  // every eligible link's replies
    // Balancing on: both eligible links' addresses, so the filter changes and a handle is opened.
    EXPECT_TRUE(a->syncDivertHandle());
    EXPECT_EQ(a->divertState().capturing.text(), "10.1.0.2, 10.2.0.2");
    EXPECT_TRUE(a->forceReopenDivertHandle());  // the same capture, a new handle
    // Three opens: the first pass, the sync above and the forced reopen.
    EXPECT_EQ(a->divertState().divertOpens, 3u);
    // filters()[1] is the sync's filter, so the forced reopen used the same text.
    EXPECT_EQ(filters().back(), filters()[1]);

    // No link is healthy: the best-effort link carries the traffic, so its
    // replies are captured although it is not eligible.
    setLinks({link("wlan0", "10.1.0.2", 1, false), link("eth0", "10.2.0.2", 2, false)});
    a->refreshLinks();
    // With nothing healthy, checkLink falls back to a best-effort link.
    a->engine().checkLink();
    ASSERT_TRUE(a->engine().currentLink());
    EXPECT_TRUE(a->syncDivertHandle());
    // The best-effort link is wlan0, chosen by priority, and only its address is captured.
    EXPECT_EQ(a->divertState().capturing.text(), single);

    a->stop();
    EXPECT_FALSE(a->syncDivertHandle());  // a stopped adapter opens nothing
    // Four opens in all; the sync after the stop added none.
    EXPECT_EQ(filters().size(), 4u);
}

TEST_F(AdapterTest, CaptureKeepsTheLinkOfConversationsThatStayedWhenThePrimaryMoves) {
    modes_.balancing = false;
    // wlan0 is unhealthy, so eth0 becomes the primary.
    setLinks({link("wlan0", "10.1.0.2", 1, false), link("eth0", "10.2.0.2", 2)});
    auto a = make();
    ASSERT_TRUE(a->start());
    a->engine().checkLink();
    ASSERT_EQ(a->engine().currentLink()->name, "eth0");
    const Bytes syn =
        testing::tcpPacket("192.168.200.1", "203.0.113.10", {.srcPort = 50000, .dstPort = 443});
    // This SYN starts a conversation on eth0.
    ASSERT_EQ(a->engine().handleOutbound(syn).drop, "");

    setLinks({link("wlan0", "10.1.0.2", 1), link("eth0", "10.2.0.2", 2)});
    a->refreshLinks();
    a->engine().checkLink();
    ASSERT_EQ(a->engine().currentLink()->name, "wlan0");
    a->syncDivertHandle();
    // eth0's address stays in the capture for that conversation, ahead of the new primary wlan0.
    EXPECT_EQ(a->divertState().capturing.text(), "10.2.0.2, 10.1.0.2");
    a->stop();
}

TEST_F(AdapterTest, ProbesKeepTheLastRouteTextWhenTheCheckFails) {
    auto a = make();
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(eventually([&] { return a->probes().routes != ""; }));
    const AdapterProbes p = a->probes();
    // The fake's route check reports one half-route present and one missing.
    EXPECT_EQ(p.routes, "0.0.0.0/1: present · 128.0.0.0/1: MISSING");
    EXPECT_EQ(p.fwRule, "present");
    EXPECT_EQ(p.fwRuleNote, "rule ensured on start");
    EXPECT_EQ(p.tunMTU, 1400);
    EXPECT_EQ(p.routeCount, 3);

    // From now on the fake's route check fails.
    net_.routeCheckWorks = false;
    const int checks = net_.routeChecks;
    // Refreshes until at least two more checks have run, so failed checks have surely happened.
    ASSERT_TRUE(eventually([&] {
        a->refreshNetProfileState();
        return net_.routeChecks > checks + 1;
    }));
    EXPECT_EQ(a->probes().routes, "0.0.0.0/1: present · 128.0.0.0/1: MISSING");
}

TEST_F(AdapterTest, StopWaitsForTheProbeTaskBeforeItTearsDown) {
    // The start's firewall ensure is slow; a stop comes meanwhile. The
    // ensure goes on once the tear-down is done, or after a while when the
    // stop waits for it (the bound only keeps the test going then).
    std::atomic<bool> ensuring{false};
    // The ensure blocks until the tear-down happens or 300 ms pass.
    net_.onEnsureFirewallRule = [&] {
        ensuring = true;
        net_.waitForTeardown(300ms);
    };
    auto a = make();
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(eventually([&] { return ensuring.load(); }));
    // The stop comes while the ensure is still blocked.
    a->stop();
    EXPECT_FALSE(net_.isInstalled());
    a.reset();  // whatever task was left has ended now
    // The ensure finished before the tear-down began; never the other way round.
    EXPECT_EQ(net_.eventLog(), (std::vector<std::string>{"ensureFirewallRule", "teardown"}));
    EXPECT_EQ(net_.ensuresWhileDown(), 0);
}

TEST_F(AdapterTest, StartStopLoopLeavesNothingInstalled) {
    // The health task ticks, repairs the routes and starts the probes all
    // the time; every other run has no links, so link refreshes run in the
    // background as well. Each stop ends them all before its tear-down.
    const std::vector<Link> links = links_;
    // The interval is 1 ms and a probe runs on every tick, so the tasks are busy throughout.
    auto a = make(1ms, 1);
    for (int i = 0; i < 50; ++i) {
        // Odd runs have no links, which sends link refreshes into the background.
        setLinks(i % 2 == 0 ? links : std::vector<Link>{});
        ASSERT_TRUE(a->start()) << i;
        // Every third run waits for at least two firewall ensures, so the probe task is running
        // when the stop comes.
        if (i % 3 == 0) {
            const int before = net_.ensures;
            ASSERT_TRUE(eventually([&] { return net_.ensures > before + 1; })) << i;
        }
        a->stop();
        ASSERT_FALSE(net_.isInstalled()) << i;
        ASSERT_EQ(net_.ensuresWhileDown(), 0) << i;
    }
    a.reset();
    EXPECT_EQ(net_.ensuresWhileDown(), 0);
    // One tear-down for each of the 50 stops.
    EXPECT_EQ(net_.teardowns, 50);
}

TEST_F(AdapterTest, StateFileAndEndpoints) {
    auto a = make();
    // No state file yet.
    EXPECT_FALSE(a->loadState());  // missing
    // An unparseable file also loads as false.
    ASSERT_TRUE(writeFileAtomic(dir_ / "adapter.json", "{not json"));
    EXPECT_FALSE(a->loadState());

    RouteTable routes;
    // A not-found removal is reported as already gone, not as an error.
    Result<void> removal = fail(ErrorKind::notFound, "no adapter named \"Veltrano\"");
    addAdapterRoutes(routes, a.get(), [&] { return removal; });
    auto call = [&](const std::string& path, const std::string& method = "POST") {
        HttpRequest req;
        req.method = method;
        req.path = path;
        req.headers["host"] = "127.0.0.1:8765";
        HttpResponse res;
        routes.dispatch(req, res);
        return std::pair{res.status, res.body};
    };
    EXPECT_EQ(call("/api/adapter/start"), (std::pair{200, std::string("{\"ok\":true}\n")}));
    // A start through the endpoint writes enabled true to the state file.
    EXPECT_EQ(*readFile(dir_ / "adapter.json"), "{\n  \"enabled\": true\n}");
    EXPECT_TRUE(a->loadState());
    EXPECT_EQ(call("/api/adapter/start"),
              (std::pair{409, std::string("the adapter is already running\n")}));
    // The stop endpoint takes only POST.
    EXPECT_EQ(call("/api/adapter/stop", "GET").first, 405);
    EXPECT_EQ(call("/api/adapter/stop"), (std::pair{200, std::string("{\"ok\":true}\n")}));
    EXPECT_EQ(*readFile(dir_ / "adapter.json"), "{\n  \"enabled\": false\n}");
    // Stopping an adapter that is already stopped still answers 200 but tears nothing down again.
    EXPECT_EQ(call("/api/adapter/stop").first, 200);  // also when stopped
    EXPECT_EQ(net_.teardowns, 1);

    EXPECT_EQ(call("/api/adapter/remove").second,
              "{\"note\":\"The adapter was already gone — nothing to remove.\",\"ok\":true}\n");
    // Any other removal error is a 409 carrying its message.
    removal = fail("ip: permission denied");
    EXPECT_EQ(call("/api/adapter/remove"),
              (std::pair{409, std::string("ip: permission denied\n")}));

    RouteTable none;
    // Without an adapter, the routes answer 503.
    addAdapterRoutes(none, nullptr, nullptr);
    HttpRequest req;
    req.method = "POST";
    req.path = "/api/adapter/start";
    req.headers["host"] = "127.0.0.1:8765";
    HttpResponse res;
    none.dispatch(req, res);
    EXPECT_EQ(res.status, 503);
    EXPECT_EQ(res.body, "adapter not initialised\n");
}

std::vector<std::string> keysOf(const Json& j) {
    std::vector<std::string> out;
    // Keys come out in the order the Json keeps them, so the comparisons below also check key
    // order.
    for (const auto& [k, v] : j.items()) out.push_back(k);
    return out;
}

// The keys every status carries, in their order; `extra` are the optional
// ones expected, each inserted after the key it follows.
std::vector<std::string> statusKeys(const std::vector<std::pair<std::string, std::string>>& extra) {
    std::vector<std::string> keys = {"running",
                                     "available",
                                     "availableWhy",
                                     "name",
                                     "tunIP",
                                     "dataPath",
                                     "tunWriteErrors",
                                     "handshakes",
                                     "readPackets",
                                     "readMaxMs",
                                     "readSlowCount",
                                     "lateAckCount",
                                     "ackMismatchTotal",
                                     "failFastTotal",
                                     "staleSynTotal",
                                     "passThrough",
                                     "ptForwardedOut",
                                     "ptForwardedBack",
                                     "ptBytesOut",
                                     "ptBytesBack",
                                     "ptDupOut",
                                     "ptPassedLocal",
                                     "ptDropped",
                                     "ptDroppedNoLink",
                                     "ptDroppedNoEntry",
                                     "ptDroppedParse",
                                     "ptDroppedProto",
                                     "ptSendErrors",
                                     "ptNatSize",
                                     "ptLinkWaitMs",
                                     "ptLinkWaits",
                                     "ptInjectTunIfIdx",
                                     "ptInjectFallbackIfIdx",
                                     "ptInjectTunIfIdxValue",
                                     "ptInjectRecvIfIdx",
                                     "ptInjectRecvIfIdxValue",
                                     "tapFramesRead",
                                     "tapFramesWritten",
                                     "tapARPAnswered",
                                     "tapARPRequests",
                                     "tapWriteErrors",
                                     "ptV6Dropped",
                                     "hsPrompt",
                                     "hsSlow",
                                     "hsLate",
                                     "hsUnanswered",
                                     "tapWriteCount",
                                     "tapWriteMaxMs",
                                     "tapWriteSlow100",
                                     "tapWriteSlow1s",
                                     "tapWriteHist",
                                     "divertOpens",
                                     "ptPassedNoEntry",
                                     "ptPassedNoEntryOld",
                                     "ptPassedNoEntryLost",
                                     "ptPassedLinkIP",
                                     "aggregate",
                                     "flows",
                                     "flowCount"};
    // Extras are applied in the given order, and an anchor may be an extra added earlier:
    // startedAt goes after readSlowCount, then driverVersion after startedAt.
    for (const auto& [after, key] : extra) {
        auto it = std::ranges::find(keys, after);
        EXPECT_NE(it, keys.end()) << after;
        // A missing anchor fails the expectation, and its key is appended at the end.
        keys.insert(it == keys.end() ? it : it + 1, key);
    }
    return keys;
}

TEST_F(AdapterTest, StatusOfAFreshAdapterHasOnlyTheKeysThatAlwaysShow) {
    healthCheckedAt_ = kZeroTime;  // no health pass has ended yet
    auto a = make();
    Json j = adapterStatusJson(a->status());
    // Available, so driverVersion is the one extra key; nothing of a run shows.
    EXPECT_EQ(keysOf(j), statusKeys({{"readSlowCount", "driverVersion"}})) << j.dump();
    EXPECT_EQ(j["running"], false);
    EXPECT_EQ(j["available"], true);
    EXPECT_EQ(j["availableWhy"], "");
    EXPECT_EQ(j["name"], "Veltrano");
    EXPECT_EQ(j["tunIP"], "192.168.200.1");
    EXPECT_EQ(j["driverVersion"], "tun 1.6");
    // The write-time histogram always has six buckets, all zero here.
    EXPECT_EQ(j["tapWriteHist"], Json::parse("[0,0,0,0,0,0]"));
    EXPECT_EQ(j["flows"], Json::array());
    EXPECT_EQ(j["handshakes"], Json::array());

    // Unavailable: the reason shows and the driver version does not, even
    // when one was found.
    {
        std::lock_guard g(mu_);
        availability_ = {
            .available = false, .why = "cannot open /dev/net/tun", .driverVersion = "x"};
    }
    auto b = make();
    j = adapterStatusJson(b->status());
    // Unavailable: not even driverVersion shows.
    EXPECT_EQ(keysOf(j), statusKeys({})) << j.dump();
    EXPECT_EQ(j["available"], false);
    EXPECT_EQ(j["availableWhy"], "cannot open /dev/net/tun");
}

TEST_F(AdapterTest, StatusOfARunningAdapterCountsWhatWentThroughIt) {
    auto a = make();
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(eventually([&] { return !a->probes().netProfile.empty(); }));
    ASSERT_TRUE(eventually([&] { return a->divertState().divertOpens > 0; }));
    const auto relay = a->relay();
    ASSERT_TRUE(relay);
    // Ethernet header: destination 02-00-00-00-00-01 (the tapMAC checked below), source
    // 02-00-00-00-00-09, EtherType 0x0800 for IPv4.
    Bytes frame = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 9, 0x08, 0x00};
    const Bytes udp = testing::udpPacket("192.168.200.2", 40000, "203.0.113.5", 53, Bytes(20, 7));
    frame.insert(frame.end(), udp.begin(), udp.end());
    (void)relay->handleFrame(ConstBytes(frame.data(), frame.size()));

    const Json j = adapterStatusJson(a->status());
    // The slowest read has a time only once a read took a millisecond or
    // more, which a slow machine may or may not see here.
    std::vector<std::string> want = statusKeys({{"readSlowCount", "startedAt"},
                                                {"startedAt", "driverVersion"},
                                                {"driverVersion", "netProfile"},
                                                {"netProfile", "netProfileNote"},
                                                {"netProfileNote", "firewallRule"},
                                                {"firewallRule", "firewallNote"},
                                                {"firewallNote", "firewallProfiles"},
                                                {"firewallProfiles", "routes"},
                                                {"staleSynTotal", "adapters"},
                                                {"adapters", "routeCount"},
                                                {"routeCount", "tunMTU"},
                                                {"passThrough", "ptLink"},
                                                {"ptLink", "ptLinkIP"},
                                                {"ptLinkIP", "linkChanges"},
                                                {"ptInjectRecvIfIdxValue", "tapMAC"},
                                                {"tapWriteHist", "tapLinkSpeed"},
                                                {"tapLinkSpeed", "tapOperStatus"},
                                                {"divertOpens", "lastDivertOpenAt"},
                                                {"ptPassedLinkIP", "ptFirstForwardedAt"},
                                                {"ptFirstForwardedAt", "healthCheckedAt"},
                                                {"healthCheckedAt", "ptRetained"}});
    // readSlowestAt sits right after readSlowCount, but only when readMaxMs is above zero.
    if (j["readMaxMs"].get<int64_t>() > 0) {
        want.insert(std::find(want.begin(), want.end(), "readSlowCount") + 1, "readSlowestAt");
    }
    EXPECT_EQ(keysOf(j), want) << j.dump();
    EXPECT_EQ(j["running"], true);
    EXPECT_EQ(j["ptLink"], "wlan0");
    EXPECT_EQ(j["ptLinkIP"], "10.1.0.2");
    EXPECT_EQ(j["ptForwardedOut"], 1);
    // Counts the IP packet alone, without the 14-byte Ethernet header.
    EXPECT_EQ(j["ptBytesOut"], udp.size());
    EXPECT_EQ(j["ptNatSize"], 1);
    EXPECT_EQ(j["tapFramesRead"], 1);
    EXPECT_EQ(j["tapMAC"], "02-00-00-00-00-01");
    EXPECT_EQ(j["tapLinkSpeed"], "10.0 Gbps");
    EXPECT_EQ(j["tunMTU"], 1400);
    EXPECT_EQ(j["flowCount"], 1);
    ASSERT_EQ(j["flows"].size(), 1u);
    EXPECT_EQ(j["flows"][0]["link"], "wlan0");
    EXPECT_EQ(j["linkChanges"][0]["text"], "Link picked: wlan0");

    // Stopped again: the run's own keys go, the counters stay.
    a->stop();
    const Json stopped = adapterStatusJson(a->status());
    EXPECT_FALSE(stopped.contains("startedAt"));
    EXPECT_FALSE(stopped.contains("tapMAC"));
    EXPECT_FALSE(stopped.contains("tapLinkSpeed"));
    EXPECT_EQ(stopped["ptForwardedOut"], 1);
    // The device's frame count goes with the run, while the relay's forwarded count stays at 1.
    EXPECT_EQ(stopped["tapFramesRead"], 0);
}

TEST_F(AdapterTest, StatusPolledWhileTheAdapterStartsAndStopsNeverBlocksOrCrashes) {
    // The 1 ms health interval keeps the tasks busy while the poller reads status.
    auto a = make(1ms, 1);
    std::atomic<bool> done{false};
    std::atomic<int> polls{0};
    std::jthread poller([&] {
        while (!done) {
            const Json j = adapterStatusJson(a->status());
            EXPECT_EQ(j["tapWriteHist"].size(), 6u);
            ++polls;
        }
    });
    for (int i = 0; i < 30; ++i) {
        ASSERT_TRUE(a->start()) << i;
        const int seen = polls;
        // Each run lasts until at least one poll has happened inside it.
        ASSERT_TRUE(eventually([&] { return polls > seen; })) << i;
        a->stop();
    }
    done = true;
    poller.join();
    // More than one poll per run on average, so the poller never stalled.
    EXPECT_GT(polls, 30);
}

TEST_F(AdapterTest, StatusEndpoint) {
    auto a = make();
    RouteTable routes;
    addAdapterRoutes(routes, a.get(), nullptr);
    RouteTable none;
    addAdapterRoutes(none, nullptr, nullptr);
    // The status endpoint accepts both methods.
    for (const std::string method : {"GET", "POST"}) {
        HttpRequest req;
        req.method = method;
        req.path = "/api/adapter";
        req.headers["host"] = "127.0.0.1:8765";
        HttpResponse res;
        routes.dispatch(req, res);
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.body.back(), '\n');
        EXPECT_EQ(Json::parse(res.body)["name"], "Veltrano");
        HttpResponse early;
        none.dispatch(req, early);
        EXPECT_EQ(early.status, 503);
        EXPECT_EQ(early.body, "adapter not initialised\n");
    }
}

Bytes udpFrame(uint16_t srcPort) {
    // The same Ethernet header as the status test, wrapping a UDP packet from the given port.
    Bytes frame = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 9, 0x08, 0x00};
    const Bytes udp = testing::udpPacket("192.168.200.2", srcPort, "203.0.113.5", 53, Bytes(20, 7));
    frame.insert(frame.end(), udp.begin(), udp.end());
    return frame;
}

TEST_F(AdapterTest, ReinitialisingTheRelayHoldsWhatComesMeanwhileAndKeepsTheAdapterUp) {
    auto a = make();
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(eventually([&] { return a->divertState().divertOpens > 0; }));
    const auto relay = a->relay();
    // A handshake that may have stalled, and a datagram conversation.
    Bytes syn = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 9, 0x08, 0x00};
    const Bytes tcp = testing::tcpPacket("192.168.200.2", "203.0.113.5", {.srcPort = 40001});
    syn.insert(syn.end(), tcp.begin(), tcp.end());
    (void)relay->handleFrame(ConstBytes(syn.data(), syn.size()));
    const Bytes udp = udpFrame(40002);
    (void)relay->handleFrame(ConstBytes(udp.data(), udp.size()));
    // Two NAT entries: one for the handshake and one for the datagram conversation.
    ASSERT_EQ(a->engine().snapshot().second, 2u);
    ASSERT_EQ(registry_.count(), 2u);
    const uint64_t opensBefore = a->divertState().divertOpens;

    // Frames read while the capture reopens wait for the end and then go
    // out, as new conversations in a table that was emptied.
    {
        std::lock_guard g(mu_);
        // Holding opens stalls the reinit at reopening the capture.
        holdOpens_ = true;
    }
    std::jthread reinit(
        [&] { a->reinitializeRelay("consecutive unanswered handshakes", 12, 10, 10, 150s); });
    {
        std::unique_lock g(mu_);
        // Waits until the reinit's open has begun, so the frames below arrive mid-reinit.
        ASSERT_TRUE(gate_.wait_for(g, 10s, [this] { return opensWaiting_ > 0; }));
    }
    for (uint16_t port : {40003, 40004, 40005}) {
        const Bytes f = udpFrame(port);
        (void)relay->handleFrame(ConstBytes(f.data(), f.size()));
    }
    // Still 2: the three frames are held, not forwarded.
    EXPECT_EQ(a->engine().snapshot().first.ForwardedOut, 2u);  // held, not handled
    {
        std::lock_guard g(mu_);
        holdOpens_ = false;
    }
    gate_.notify_all();
    reinit.join();

    EXPECT_TRUE(a->isRunning());
    EXPECT_EQ(a->relay(), relay);  // the relay and the device stayed
    EXPECT_EQ(a->divertState().divertOpens, opensBefore + 1);
    const auto [stats, natSize] = a->engine().snapshot();
    // 2 before the reinit plus the 3 held ones.
    EXPECT_EQ(stats.ForwardedOut, 5u);
    // The handshake went; the datagram conversation stayed, and the held
    // ones were handled after the flush.
    EXPECT_EQ(natSize, 4u);
    EXPECT_EQ(registry_.count(), 4u);
    const WatchdogState w = a->watchdogState();
    EXPECT_EQ(w.reinitCount, 1u);
    EXPECT_EQ(w.lastReason, "consecutive unanswered handshakes");
    EXPECT_EQ(w.heldOut, 3);
    EXPECT_EQ(w.heldIn, 0);
    // No warning is raised on this reinit.
    EXPECT_FALSE(w.warned);
    const Json j = adapterStatusJson(a->status());
    EXPECT_EQ(j["watchdogReinitCount"], 1);
    EXPECT_EQ(j["watchdogHeldOut"], 3);
    EXPECT_EQ(j["watchdogLastReason"], "consecutive unanswered handshakes");
    {
        std::lock_guard g(mu_);
        ASSERT_FALSE(consoleLines_.empty());
        EXPECT_EQ(
            consoleLines_.back(),
            "watchdog: reinitialized the relay (consecutive unanswered handshakes) — 10 of 12 "
            "handshakes in the last 2m30s unanswered (10 consecutive). " +
                std::string(captureName()) +
                " handle reopened=true, 1 UI flows cleared, 1 NAT entries flushed (NAT table was "
                "2), held packets delivered: 3 out / 0 in, dropped for a full hold queue: 0. "
                "Handshakes overall: prompt 0 · slow 0 · late 0 · unanswered 0. The adapter "
                "stayed UP — no restart, no service gap.");
    }
    a->stop();
}

// Switched off, the adapter takes its mappings with it: each relayed TCP
// connection is reset through the device before it goes, so that the
// application reconnects when the adapter is back instead of hanging.
TEST_F(AdapterTest, StoppingResetsTheRelayedConnections) {
    auto a = make();
    ASSERT_TRUE(a->start());
    ASSERT_TRUE(eventually([&] { return a->engine().currentLink() != nullptr; }));
    // The decision carries the link used and the rewritten packet.
    const OutboundDecision out = a->engine().handleOutbound(
        testing::tcpPacket("192.168.200.1", "203.0.113.5", {.srcPort = 40001, .dstPort = 443}));
    ASSERT_EQ(out.drop, "");
    // The SYN-ACK goes to the link's address and to the source port the relay gave the packet it
    // sent out, so it matches the mapping.
    const Bytes synAck = testing::tcpPacket("203.0.113.5", out.link->ip,
                                            {.srcPort = 443,
                                             .dstPort = testing::srcPort(out.out),
                                             .flags = tcpSYN | tcpACK,
                                             .seq = 900,
                                             .ack = 2});
    ASSERT_EQ(a->engine().handleInbound(synAck).drop, "");
    // Cleared so that only what the stop writes remains.
    tapWritten_->clear();

    a->stop();
    // The stop emptied the NAT table.
    EXPECT_EQ(a->engine().snapshot().second, 0u);
    ASSERT_EQ(tapWritten_->size(), 1u);
    const auto eth = parseEthernetFrame(tapWritten_->front());
    ASSERT_TRUE(eth);
    const Bytes reset(eth->payload.begin(), eth->payload.end());
    EXPECT_EQ(testing::dstIP(reset), "192.168.200.1");
    EXPECT_EQ(testing::dstPort(reset), 40001);
    // Offset 33 is the TCP flags byte when the IPv4 header is 20 bytes (20 + 13).
    EXPECT_EQ(reset[33] & tcpRST, tcpRST);
}

TEST_F(AdapterTest, WatchdogChecksCountOnlyWhileRunning) {
    auto a = make();
    a->watchdogCheck();
    // A check before start counts nothing.
    EXPECT_EQ(a->watchdogState().checks, 0u);
    ASSERT_TRUE(a->start());
    a->watchdogCheck();
    a->watchdogCheck();
    const WatchdogState w = a->watchdogState();
    EXPECT_EQ(w.checks, 2u);
    EXPECT_NE(w.lastCheck, kZeroTime);
    // Each counted check keeps one snapshot.
    EXPECT_EQ(w.snapshots.size(), 2u);
    EXPECT_EQ(w.reinitCount, 0u);  // nothing went unanswered
    a->stop();
    EXPECT_EQ(a->watchdogState().checks, 2u);  // kept over the stop
}

}  // namespace
}  // namespace veltrano
