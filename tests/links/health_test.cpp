/*
 * Tests link health. healthCheck runs parallel probes over links that are up, and
 * deriveAdapterHealth gives the adapter's entry the health of the real links. LinkHealth runs
 * passes through an injected check function and caches each pass for applyCachedHealth to lay over
 * freshly discovered links. Several tests hold a pass open with a latch or promise and then ask
 * from another thread, under a timeout, whether healthReady, healthCheckedAt and applyCachedHealth
 * answer without waiting for that pass. Others cover the probe time-out derived from the last
 * latency, the override for links that carry traffic, a ticker that starts only once, and a real
 * HTTP probe.
 */
#include "links/health.h"

#include <gtest/gtest.h>

#include <map>

#include <atomic>
#include <future>
#include <latch>
#include <set>
#include <thread>

#include "common/http_server.h"
#include "common/sys.h"
#include "support/fake_interfaces.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;

// A test link with a fixed address; a latency of -1 means none was measured, as the assertions
// below expect.
Link link(std::string name, bool up, bool healthy = false, int64_t latency = -1) {
    Link l;
    l.name = std::move(name);
    l.ip = "10.0.0.1";
    l.up = up;
    l.healthy = healthy;
    l.latencyMs = latency;
    return l;
}

// Each probe reports a result only if the other up link's probe runs at the same time, so probing
// one link after another would leave both empty. usb0 is down and the adapter's own entry is
// skipped, so neither may be probed.
TEST(LinkHealth, ProbesUpLinksInParallelButNeitherDownOnesNorTheAdapter) {
    std::vector<Link> links = {link("wlan0", true), link("eth0", true), link("usb0", false),
                               link("Veltrano", true)};
    std::latch bothStarted(2);
    std::mutex mu;
    std::set<std::string> probed;
    // Names are recorded under the mutex because each probe runs on its own thread.
    const ProbeFn probe = [&](const Link& l) {
        {
            std::lock_guard lock(mu);
            probed.insert(l.name);
        }
        // Succeeds only when the other probe runs at the same time.
        bothStarted.count_down();
        // Waits about five seconds at most, in 10 ms steps, for the other probe to arrive.
        for (int i = 0; i < 500 && !bothStarted.try_wait(); ++i) std::this_thread::sleep_for(10ms);
        if (!bothStarted.try_wait()) return HealthResult{};
        return l.name == "wlan0" ? HealthResult{true, 40} : HealthResult{false, 123};
    };
    // Results keep the input order, so they are read by index.
    links = healthCheck(links, probe, false);
    EXPECT_EQ(probed, (std::set<std::string>{"eth0", "wlan0"}));
    EXPECT_EQ(links[0].healthy, true);
    EXPECT_EQ(links[0].latencyMs, 40);
    EXPECT_EQ(links[1].healthy, false);
    EXPECT_EQ(links[1].latencyMs, -1);  // a failed probe has no latency
    EXPECT_EQ(links[2].healthy, false);
}

// While the adapter runs and is up, its entry takes the lowest latency among the other healthy
// links, here eth0's 25 rather than its own 5. The entry is unhealthy when the adapter is off or
// down, or when no other link is healthy.
TEST(LinkHealth, TheAdapterIsAsHealthyAsTheBestLinkWhileItRuns) {
    const std::vector<Link> links = {link("wlan0", true, true, 40), link("eth0", true, true, 25),
                                     link("usb0", true, false, -1),
                                     link("Veltrano", true, true, 5)};
    auto on = deriveAdapterHealth(links, true, false);
    EXPECT_TRUE(on[3].healthy);
    EXPECT_EQ(on[3].latencyMs, 25);
    auto off = deriveAdapterHealth(links, false, false);
    EXPECT_FALSE(off[3].healthy);
    EXPECT_EQ(off[3].latencyMs, -1);
    auto down = links;
    down[3].up = false;
    EXPECT_FALSE(deriveAdapterHealth(down, true, false)[3].healthy);
    auto none =
        deriveAdapterHealth({link("wlan0", true, false), link("Veltrano", true)}, true, false);
    EXPECT_FALSE(none[1].healthy);
}

// A fixture with two fake interfaces and a check function that marks only wlan0 healthy at 30 ms
// and gives the other links a reason. It counts the passes and the threads they ran on.
class LinkHealthCache : public ::testing::Test {
protected:
    LinkHealthCache() {
        OsInterface wlan{"wlan0", 2, true, false, true, {"10.1.0.2"}};
        OsInterface eth{"eth0", 3, true, false, true, {"10.2.0.2"}};
        source.set({wlan, eth});
    }
    testing::FakeInterfaceSource source;
    LinkDiscovery discovery{source, [] { return false; }};
    std::atomic<int> passes{0};
    std::mutex idsMu;
    std::set<std::thread::id> passThreads;
    LinkHealth health{{discovery, [] { return Profile{}; },
                       [this](std::vector<Link> links) {
                           ++passes;
                           {
                               std::lock_guard lock(idsMu);
                               passThreads.insert(std::this_thread::get_id());
                           }
                           for (Link& l : links) {
                               l.healthy = l.name == "wlan0";
                               l.latencyMs = l.healthy ? 30 : -1;
                               if (!l.healthy) l.healthWhy = "connect timed out";
                           }
                           return links;
                       },
                       [] { return false; }, [] { return false; }}};
};

// healthCheckedAt reads kZeroTime until the first pass. A second pass 5 ms later leaves it
// unchanged, so the time of the first completed pass is kept.
TEST_F(LinkHealthCache, ReadyAfterTheFirstPassWhoseTimeStays) {
    EXPECT_FALSE(health.healthReady());
    EXPECT_EQ(health.healthCheckedAt(), kZeroTime);
    const auto links = health.refreshHealthNow();
    ASSERT_EQ(links.size(), 2u);
    EXPECT_TRUE(health.healthReady());
    const Time first = health.healthCheckedAt();
    EXPECT_NE(first, kZeroTime);
    std::this_thread::sleep_for(5ms);
    health.refreshHealthNow();
    EXPECT_EQ(health.healthCheckedAt(), first);
}

// The adapter's status reads the time on every poll; a slow pass (probes
// time out after seconds) must not hold it up.
TEST(LinkHealthTime, IsReadWithoutWaitingForAPassInProgress) {
    testing::FakeInterfaceSource source;
    source.set({OsInterface{"wlan0", 2, true, false, true, {"10.1.0.2"}}});
    LinkDiscovery discovery{source, [] { return false; }};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::latch inPass(1);
    std::atomic<int> n{0};
    // Only the second pass blocks inside the check function, and it stays there until release is
    // set.
    LinkHealth health{{discovery, [] { return Profile{}; },
                       [&](std::vector<Link> links) {
                           if (++n == 2) {
                               inPass.count_down();
                               released.wait();
                           }
                           return links;
                       },
                       [] { return false; }, [] { return false; }}};
    health.refreshHealthNow();
    const Time first = health.healthCheckedAt();
    ASSERT_NE(first, kZeroTime);
    // The jthread joins when the scope ends, which is after release has been set.
    std::jthread slowPass([&] { health.refreshHealthNow(); });
    inPass.wait();
    auto read = std::async(std::launch::async, [&] { return health.healthCheckedAt(); });
    // A read that waited for the pass would still be waiting: it is let go
    // only after this check.
    const bool answered = read.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    release.set_value();
    ASSERT_TRUE(answered);
    // The time read during the blocked pass is still the first pass's time.
    EXPECT_EQ(read.get(), first);
}

// The overlay copies healthy and latency from the cache by link name, and a name with no cache
// entry keeps what discovery gave it.
TEST_F(LinkHealthCache, OverlayCopiesTheCacheForUpLinksOnly) {
    health.refreshHealthNow();
    std::vector<Link> fresh = {link("wlan0", true), link("eth0", true), link("new0", true)};
    fresh = health.applyCachedHealth(fresh);
    EXPECT_TRUE(fresh[0].healthy);
    EXPECT_EQ(fresh[0].latencyMs, 30);
    EXPECT_FALSE(fresh[1].healthy);
    EXPECT_EQ(fresh[2].latencyMs, -1);  // no entry: as discovery gave it

    // Down now: unhealthy whatever the cache still says.
    const auto down = health.applyCachedHealth({link("wlan0", false, true, 7)});
    // A down link reads as unhealthy with no latency, even though both the cache and the link
    // passed in say healthy.
    EXPECT_FALSE(down[0].healthy);
    EXPECT_EQ(down[0].latencyMs, -1);
}

// The health string is "probing" for an up link with no cache entry, healthy or unhealthy with the
// cached reason once a pass has run, and "no carrier" for a down link. enabled=false does not
// change any of these.
TEST_F(LinkHealthCache, StatesEachLinksHealthApartFromItsSwitch) {
    // Before any pass every link that is up is still being probed.
    auto before = health.applyCachedHealth({link("wlan0", true)});
    EXPECT_EQ(before[0].health, kHealthProbing);
    health.refreshHealthNow();
    Link off = link("eth0", true);
    off.enabled = false;  // switched off by the user: its health is still its own
    auto links = health.applyCachedHealth(
        {link("wlan0", true), off, link("new0", true), link("wlan0", false, true, 7)});
    const std::vector<std::pair<std::string, std::string>> want = {
        {"healthy", ""},
        {"unhealthy", "connect timed out"},
        {"probing", ""},
        {"no carrier", ""},
    };
    std::vector<std::pair<std::string, std::string>> got;
    for (const Link& l : links) got.emplace_back(l.health, l.healthWhy);
    EXPECT_EQ(got, want);
    // linkJson writes healthWhy only when a reason is set.
    const Json written = linkJson(links[1]);
    EXPECT_EQ(written["health"], "unhealthy");
    EXPECT_EQ(written["healthWhy"], "connect timed out");
    EXPECT_FALSE(linkJson(links[0]).contains("healthWhy"));
}

// The check function records the latencyMs each link carries into the pass: -1 on the first pass,
// then the previous pass's result.
TEST_F(LinkHealthCache, EachProbeLearnsItsLinksLastLatency) {
    std::vector<std::map<std::string, int64_t>> given;  // per pass: what each probe was told
    LinkHealth probed{{discovery, [] { return Profile{}; },
                       [&](std::vector<Link> links) {
                           auto& pass = given.emplace_back();
                           for (Link& l : links) {
                               pass[l.name] = l.latencyMs;
                               l.healthy = l.name == "wlan0";
                               l.latencyMs = l.healthy ? 40 : -1;
                           }
                           return links;
                       },
                       [] { return false; }, [] { return false; }}};
    probed.refreshHealthNow();
    probed.refreshHealthNow();
    ASSERT_EQ(given.size(), 2u);
    EXPECT_EQ(given[0], (std::map<std::string, int64_t>{{"wlan0", -1}, {"eth0", -1}}));
    // wlan0 answered in 40 ms; eth0 failed, so its next probe gets the full time.
    EXPECT_EQ(given[1], (std::map<std::string, int64_t>{{"wlan0", 40}, {"eth0", -1}}));
}

// A saturated link's probe times out while its transfers deliver: it stays
// healthy, and its probe gets the longest time-out; a link that delivers
// nothing is judged by its probe alone.
TEST_F(LinkHealthCache, ALinkThatDeliversIsNotTakenForDead) {
    bool answers = true;
    std::vector<std::map<std::string, int64_t>> given;
    LinkHealth busy{{discovery, [] { return Profile{}; },
                     [&](std::vector<Link> links) {
                         auto& pass = given.emplace_back();
                         for (Link& l : links) {
                             pass[l.name] = l.latencyMs;
                             l.healthy = answers;
                             l.latencyMs = answers ? 40 : -1;
                         }
                         return links;
                     },
                     [] { return false; }, [] { return false; }}};
    // In the first pass both links answer at 40 ms.
    busy.refreshHealthNow();
    answers = false;
    // wlan0 is marked as carrying traffic just before the second pass, in which every probe fails.
    busy.noteFlowing("wlan0");
    const auto links = busy.refreshHealthNow();
    std::map<std::string, bool> healthy;
    for (const Link& l : links) healthy[l.name] = l.healthy;
    // wlan0 stays healthy because it delivered traffic, while eth0 follows its failed probe.
    EXPECT_EQ(healthy, (std::map<std::string, bool>{{"wlan0", true}, {"eth0", false}}));
    ASSERT_EQ(given.size(), 2u);
    EXPECT_EQ(given[1].at("wlan0"), -1) << "a loaded link's probe gets the full time";
    EXPECT_EQ(given[1].at("eth0"), 40);
}

// The time-out is three times the last latency, held between 1.5 s and 6 s. For example, 800 gives
// 2400 ms, 5000 would give 15000 and is capped at 6000, and -1 gets the full 6 s.
TEST(LinkHealthProbe, TimeOutFollowsTheLastAnswer) {
    using std::chrono::milliseconds;
    const std::pair<int64_t, milliseconds> cases[] = {
        {-1, milliseconds(6000)},    // unknown or failed: the full time
        {0, milliseconds(1500)},     // never below a second and a half
        {30, milliseconds(1500)},    //
        {800, milliseconds(2400)},   // three times a slow link's
        {5000, milliseconds(6000)},  // never above the full time
    };
    for (const auto& [last, want] : cases) EXPECT_EQ(probeTimeout(last), want) << last;
}

// The second start must not add a ticker, so all of the first 20 passes must come from one thread.
TEST_F(LinkHealthCache, TheTickerStartsOnce) {
    health.startHealthTicker(1ms);
    health.startHealthTicker(1ms);
    while (passes < 20) std::this_thread::sleep_for(1ms);
    // The lock pairs with the insert in the check function, which the ticker thread may still be
    // running.
    std::lock_guard lock(idsMu);
    EXPECT_EQ(passThreads.size(), 1u);
}

// The link list the page polls comes from the cache: a pass whose probe of
// a blackholed link waits out its time-out holds up neither the answer nor
// changes what it says before the pass ends.
TEST(LinkHealthCachedAnswer, IsGivenAtOnceWhileAProbeHangs) {
    testing::FakeInterfaceSource source;
    source.set({OsInterface{"wlan0", 2, true, false, true, {"10.1.0.2"}},
                OsInterface{"eth0", 3, true, false, true, {"10.2.0.2"}}});
    LinkDiscovery discovery{source, [] { return false; }};
    std::latch probing(1), letGo(1);
    std::atomic<int> n{0};
    // The first pass makes wlan0 healthy. The second pass blocks and would then make eth0 healthy,
    // so an answer given during the block must still show the first pass's results.
    LinkHealth health{{discovery, [] { return Profile{}; },
                       [&](std::vector<Link> links) {
                           const bool hang = ++n == 2;
                           if (hang) {
                               probing.count_down();
                               letGo.wait();
                           }
                           for (Link& l : links) {
                               l.healthy = hang ? l.name == "eth0" : l.name == "wlan0";
                               l.latencyMs = l.healthy ? 30 : -1;
                           }
                           return links;
                       },
                       [] { return false; }, [] { return false; }}};
    (void)health.refreshHealthNow();
    std::thread pass([&] { (void)health.refreshHealthNow(); });
    probing.wait();
    auto answer = std::async(std::launch::async, [&] {
        // Discovery reads the fake source, and the overlay must answer from the cache without
        // waiting for the blocked pass.
        return health.applyCachedHealth(discovery.enumerateLinks(Profile{}));
    });
    // The bound only keeps a regression from hanging the suite.
    const bool answered = answer.wait_for(10s) == std::future_status::ready;
    letGo.count_down();
    pass.join();
    ASSERT_TRUE(answered) << "the cached answer waited for the pass in progress";
    std::map<std::string, std::pair<bool, int64_t>> got;
    for (const Link& l : answer.get()) got[l.name] = {l.healthy, l.latencyMs};
    EXPECT_EQ(got, (std::map<std::string, std::pair<bool, int64_t>>{{"eth0", {false, -1}},
                                                                    {"wlan0", {true, 30}}}));
    // The pass's own results, once it ended.
    got.clear();
    // Once the blocked pass has ended, the overlay shows that pass's results: eth0 healthy and
    // wlan0 not.
    for (const Link& l : health.applyCachedHealth(discovery.enumerateLinks(Profile{})))
        got[l.name] = {l.healthy, l.latencyMs};
    EXPECT_EQ(got, (std::map<std::string, std::pair<bool, int64_t>>{{"eth0", {true, 30}},
                                                                    {"wlan0", {false, -1}}}));
}

TEST(LinkHealthReady, IsAnsweredWhileTheFirstPassIsStillProbing) {
    testing::FakeInterfaceSource source;
    source.set({OsInterface{"wlan0", 2, true, false, true, {"10.1.0.2"}}});
    LinkDiscovery discovery{source, [] { return false; }};
    std::latch probing(1), letGo(1);
    LinkHealth health{{discovery, [] { return Profile{}; },
                       [&](std::vector<Link> links) {
                           probing.count_down();
                           letGo.wait();  // a probe waiting out its time-out
                           return links;
                       },
                       [] { return false; }, [] { return false; }}};
    // The first pass runs on its own thread and blocks in the check function.
    std::thread pass([&] { (void)health.refreshHealthNow(); });
    probing.wait();
    // Asked from another task, as the packet path asks it. It must answer
    // before the probe is let go; the bound only keeps a regression from
    // hanging the suite.
    auto ready = std::async(std::launch::async, [&] { return health.healthReady(); });
    const bool answered = ready.wait_for(10s) == std::future_status::ready;
    letGo.count_down();
    pass.join();
    ASSERT_TRUE(answered) << "healthReady waited for the pass in progress";
    // false, because the first pass had not finished when asked; it reads true once the pass ends.
    EXPECT_FALSE(ready.get());
    EXPECT_TRUE(health.healthReady());
}

// Skipped without admin rights. The server answers every request with 500, and that still counts
// as healthy because any HTTP answer does. After shutdown the same port refuses, giving unhealthy,
// -1 and a non-empty reason.
TEST(LinkHealthProbe, AnyAnswerIsHealthyAndNoAnswerIsNot) {
    if (!isAdmin()) GTEST_SKIP() << "binding a probe to a device needs root";
    RouteTable routes;
    routes.add({.path = "/", .handler = [](const HttpRequest&, HttpResponse& res) {
                    writeError(res, 500, "broken");
                }});
    HttpServer server(std::move(routes));
    // Port 0 lets the system pick a free port, which server.port() reads back for the probe URL.
    ASSERT_TRUE(server.bind("127.0.0.1:0"));
    std::thread serving([&] { (void)server.serve(); });

    Link lo = link("lo", true);
    lo.ip = "127.0.0.1";
    const auto answered =
        makeHttpsProbe("http://127.0.0.1:" + std::to_string(server.port()) + "/")(lo);
    EXPECT_TRUE(answered.healthy);
    EXPECT_GE(answered.latencyMs, 0);
    (void)server.shutdown(5s);
    serving.join();

    const auto refused =
        makeHttpsProbe("http://127.0.0.1:" + std::to_string(server.port()) + "/")(lo);
    EXPECT_FALSE(refused.healthy);
    EXPECT_EQ(refused.latencyMs, -1);
    EXPECT_FALSE(refused.why.empty()) << "the reason is shown on the link's card";
}

}  // namespace
}  // namespace veltrano
