// The downloader's pure parts that keep it polite and honest: names that
// fit and do not clobber, the connection gate, and the server's own words
// about sizes and waits.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "download/connection_gate.h"
#include "download/download.h"
#include "download/internals.h"
#include "download/rate_limit.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;

TEST(Filenames, TooLongNamesAreShortenedKeepingTheExtension) {
    const std::string stem300(296, 'a');
    struct Case {
        std::string name;
        std::string want;
    };
    const std::string euro = "\xE2\x82\xAC";  // three bytes
    std::string euros;
    for (int i = 0; i < 100; ++i) euros += euro;  // 300 bytes
    const Case cases[] = {
        {"short.iso", "short.iso"},
        {stem300 + ".bin", std::string(251, 'a') + ".bin"},
        {std::string(300, 'b'), std::string(255, 'b')},
        // Cut between characters, never inside one: 84 euros are 252 bytes.
        {euros + ".txt",
         [&] {
             std::string s;
             for (int i = 0; i < 83; ++i) s += euro;
             return s + ".txt";
         }()},
    };
    for (const Case& c : cases) {
        const std::string got = fitFilename(c.name);
        EXPECT_EQ(got, c.want) << c.name.size() << " bytes";
        EXPECT_LE(got.size(), kMaxFilenameBytes);
    }
}

TEST(Filenames, AnExistingFileGetsTheNextFreeNumber) {
    struct Case {
        std::set<std::string> taken;
        std::string name;
        std::string want;
    };
    const Case cases[] = {
        {{}, "file.bin", "file.bin"},
        {{"file.bin"}, "file.bin", "file (1).bin"},
        {{"file.bin", "file (1).bin", "file (2).bin"}, "file.bin", "file (3).bin"},
        {{"README"}, "README", "README (1)"},
        {{".hidden"}, ".hidden", ".hidden (1)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(freeFilename(c.name, [&](const std::string& n) { return c.taken.contains(n); }),
                  c.want);
    }
    // A name at the longest still fits with its number.
    const std::string longest = std::string(251, 'x') + ".bin";
    const std::string got =
        freeFilename(longest, [&](const std::string& n) { return n == longest; });
    EXPECT_LE(got.size(), kMaxFilenameBytes);
    EXPECT_TRUE(got.ends_with(" (1).bin")) << got;
}

TEST(ServerWords, ContentRangeTotalAndRetryAfter) {
    EXPECT_EQ(contentRangeTotal("bytes 0-99/1234"), 1234);
    EXPECT_EQ(contentRangeTotal("bytes 0-99/*"), -1);
    EXPECT_EQ(contentRangeTotal(""), -1);
    EXPECT_EQ(contentRangeTotal("bytes 5-9/10 "), 10);
    EXPECT_EQ(parseRetryAfter("3"), std::chrono::milliseconds(3000));
    EXPECT_EQ(parseRetryAfter(" 0"), std::chrono::milliseconds(0));
    EXPECT_EQ(parseRetryAfter("Wed, 21 Oct 2015 07:28:00 GMT"), std::nullopt);
    EXPECT_EQ(parseRetryAfter(""), std::nullopt);
    EXPECT_EQ(serverOf("https://User@Example.com:8443/a/b?c"), "example.com:8443");
    EXPECT_EQ(serverOf("http://127.0.0.1:80"), "127.0.0.1:80");
}

TEST(ConnectionGate, LimitsPerLinkAndServerAndShrinksWhenRefused) {
    ConnectionGate gate(2);
    std::stop_source stop;
    auto a1 = gate.acquire("a", "s", stop.get_token());
    auto a2 = gate.acquire("a", "s", stop.get_token());
    ASSERT_TRUE(a1 && a2);
    EXPECT_EQ(gate.open("a", "s"), 2);
    // Another link, or another server, has connections of its own.
    auto b1 = gate.acquire("b", "s", stop.get_token());
    auto a3other = gate.acquire("a", "t", stop.get_token());
    EXPECT_TRUE(b1 && a3other);

    // A third on a/s waits until one is given back.
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        auto s = gate.acquire("a", "s", stop.get_token());
        got = s.has_value();
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(got);
    a1.reset();
    waiter.join();
    EXPECT_TRUE(got);

    // Turned away with one other open: the limit falls to that one.
    gate.refused("a", "s", ConnectionGate::Clock::now());
    EXPECT_EQ(gate.limit("a", "s"), 1);
    gate.refused("a", "s", ConnectionGate::Clock::now());
    EXPECT_EQ(gate.limit("a", "s"), 1) << "one connection always stays";

    // A waiter gives up when stopped.
    std::atomic<bool> ended{false};
    std::thread stopped([&] {
        auto s = gate.acquire("a", "s", stop.get_token());
        ended = !s.has_value();
    });
    stop.request_stop();
    stopped.join();
    EXPECT_TRUE(ended);
}

// A section waiting for its own link takes a free connection of another
// link only while no section of that link waits for it, so a link that
// worked off its own sections takes the next waiting one of a busier link.
TEST(ConnectionGate, AWaitingSectionTakesAnotherLinksSpareConnection) {
    ConnectionGate gate(1);
    std::stop_source stop;
    const std::vector<std::string> aFirst = {"a", "b"};
    auto own = gate.acquireAny(aFirst, "s", stop.get_token());
    ASSERT_TRUE(own);
    EXPECT_EQ(own->second, 0u) << "its own link while it has room";
    auto spare = gate.acquireAny(aFirst, "s", stop.get_token());
    ASSERT_TRUE(spare);
    EXPECT_EQ(spare->second, 1u) << "b's connection was free and nobody waited for it";
    EXPECT_EQ(gate.open("b", "s"), 1);

    // b's own section waits for b; a's next section, also waiting, must
    // not take b's connection from it when it comes free.
    std::atomic<int> bGot{0}, aGot{0};
    std::thread bOwn([&] {
        auto s = gate.acquire("b", "s", stop.get_token());
        bGot = s ? 1 : -1;
        std::this_thread::sleep_for(100ms);
    });
    std::this_thread::sleep_for(50ms);
    std::optional<size_t> aOn;
    std::thread aNext([&] {
        auto s = gate.acquireAny(aFirst, "s", stop.get_token());
        if (s) aOn = s->second;
        aGot = s ? 1 : -1;
    });
    std::this_thread::sleep_for(50ms);
    spare.reset();  // b's connection comes free, and b's section holds it a while
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(bGot, 1);
    EXPECT_EQ(aGot, 0);
    own.reset();
    aNext.join();
    bOwn.join();
    EXPECT_EQ(aGot, 1);
    EXPECT_EQ(aOn, std::optional<size_t>(0)) << "it went on its own link's freed connection";

    std::thread stopped([&] {
        EXPECT_FALSE(gate.acquireAny({"c"}, "t", stop.get_token()) &&
                     gate.acquireAny({"c"}, "t", stop.get_token()));
    });
    stop.request_stop();
    stopped.join();
}

TEST(ConnectionGate, NoConnectionBeforeTheServersPauseEnds) {
    ConnectionGate gate(4);
    std::stop_source stop;
    const auto until = ConnectionGate::Clock::now() + 300ms;
    gate.refused("a", "s", until);
    auto slot = gate.acquire("a", "s", stop.get_token());
    ASSERT_TRUE(slot);
    EXPECT_GE(ConnectionGate::Clock::now(), until);
}

TEST(StatusSnapshot, CurrentRateAndTimeLeft) {
    using C = std::chrono::steady_clock;
    const C::time_point t0{};
    EXPECT_EQ(currentRate({}), 0);
    EXPECT_EQ(currentRate({{t0, 5}}), 0);
    EXPECT_EQ(currentRate({{t0, 0}, {t0 + 1s, 100}, {t0 + 2s, 1000}}), 500);

    Job job;
    job.Status = JobStatus::running;
    job.Size = 10000;
    job.Chunks = {ChunkState{.Index = 0, .Start = 0, .End = 9999, .Bytes = 1000}};
    job.StartedAt = Clock::now();
    Json j = statusSnapshotLocked(job, job.StartedAt + 1s);
    EXPECT_FALSE(j.contains("rateBps")) << "no rate before two samples";
    job.rateSamples = {{t0, 0}, {t0 + 2s, 1000}};
    j = statusSnapshotLocked(job, job.StartedAt + 1s);
    EXPECT_EQ(j["rateBps"], 500);
    EXPECT_EQ(j["etaSeconds"], 18);  // 9000 bytes left at 500 per second
    job.Status = JobStatus::done;
    j = statusSnapshotLocked(job, job.StartedAt + 1s);
    EXPECT_FALSE(j.contains("rateBps"));
    EXPECT_FALSE(j.contains("etaSeconds"));
}

// The limit is shared: every transfer's bytes are paid for in turn, and
// time that passed unused earns no burst.
TEST(RateLimit, EachTakeWaitsUntilAllBytesSoFarArePaidFor) {
    using namespace std::chrono_literals;
    RateLimit limit(1 << 20);  // 1 MiB/s
    const RateLimit::Clock::time_point t0{};
    struct Step {
        std::chrono::milliseconds at;
        int64_t bytes;
        std::chrono::milliseconds wait;
    };
    const Step steps[] = {
        {0ms, 512 << 10, 500ms},     // half a second's worth
        {0ms, 512 << 10, 1000ms},    // another transfer, at the same moment
        {250ms, 256 << 10, 1000ms},  // still in debt: waits for all of it
        {5000ms, 128 << 10, 125ms},  // after a lull: no credit saved up
        {5125ms, 0, 0ms},            // paid
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.at.count());
        using Ms = std::chrono::duration<double, std::milli>;
        const double waitMs = Ms(limit.take(s.bytes, t0 + s.at)).count();
        EXPECT_NEAR(waitMs, static_cast<double>(s.wait.count()), 0.01);
    }
    // Too slow a limit would make the transfers look stalled between reads.
    EXPECT_EQ(RateLimit(1000).bytesPerSecond(), RateLimit::kSlowest);
}

}  // namespace
}  // namespace veltrano
