// The downloader's pure parts: the plan, names, placement, the snapshot.
#include <gtest/gtest.h>

#include "download/download.h"
#include "download/plan.h"
#include "links/pick_links.h"

namespace veltrano {
namespace {

// Each case gives a file size and a requested chunk count, then the expected count, first chunk
// length and last End. For example, 10 MiB over 8 gives 8 chunks of 1310720 bytes, while 100 MiB
// over 8 gives 25 chunks of 4 MiB, so the plan adds chunks rather than exceed 4 MiB. A request of
// 0 or -3 is treated like 8.
TEST(PlanChunks, SizesCountsAndCaps) {
    struct Case {
        int64_t size;
        int requested;
        size_t count;
        int64_t firstLen;
        int64_t lastEnd;
    };
    const int64_t MiB = 1 << 20;
    // The case 1069547520 + 1 is one byte past 1020 MiB, which at 4 MiB a chunk needs a 256th
    // chunk. The case with 300 asked shows 256 is also the most chunks a plan gets.
    const Case cases[] = {
        {10 * MiB, 8, 8, 1310720, 10 * MiB - 1},
        {100 * MiB, 8, 25, 4 * MiB, 100 * MiB - 1},
        {5, 8, 1, 5, 4},
        {1069547520 + 1, 8, 256, (1069547520 + 1) / 256, 1069547520},
        {10 * MiB, 300, 256, 10 * MiB / 256, 10 * MiB - 1},
        {10 * MiB, 0, 8, 1310720, 10 * MiB - 1},
        {10 * MiB, -3, 8, 1310720, 10 * MiB - 1},
        {1000, 3, 3, 333, 999},
    };
    for (const Case& c : cases) {
        // Tags every failure inside the loop with the case's size and request, since the cases
        // share one body.
        SCOPED_TRACE(testing::Message() << c.size << " bytes, " << c.requested << " asked");
        const auto plan = planChunks(c.size, c.requested);
        // This is an ASSERT so that front() and back() below are never read from an empty or
        // wrongly sized plan.
        ASSERT_EQ(plan.size(), c.count);
        EXPECT_EQ(plan.front().Start, 0);
        EXPECT_EQ(plan.front().length(), c.firstLen);
        EXPECT_EQ(plan.back().End, c.lastEnd);
        for (size_t i = 1; i < plan.size(); ++i) {
            // With Start at 0 and the last End at size - 1, this check proves the chunks cover
            // every byte exactly once. Each Index must also equal the chunk's position.
            EXPECT_EQ(plan[i].Start, plan[i - 1].End + 1);  // no gap, no overlap
            EXPECT_EQ(plan[i].Index, static_cast<int>(i));
        }
    }
}

// The name comes from the URL's last path segment with the query dropped. A trailing slash falls
// back to the folder and a bare host to the host. Percent escapes stay undecoded. An override is
// cut to its last component, with '\' also a separator. ".." is removed even inside a name, and
// nothing usable left yields "download.bin".
TEST(Filenames, SafeAndFromURL) {
    struct Case {
        const char* url;
        const char* override;
        const char* want;
    };
    const Case cases[] = {
        {"http://h/a/file.iso", "", "file.iso"},
        {"http://h/a/file.iso?x=1&y=2", "", "file.iso"},
        {"http://h/dir/", "", "dir"},
        {"http://example.com", "", "example.com"},
        {"http://h/a%20b.txt", "", "a%20b.txt"},
        {"http://h/x", "../../evil.sh", "evil.sh"},
        {"http://h/x", "..", "download.bin"},
        {"http://h/x", "C:\\Windows\\win.ini", "win.ini"},
        {"http://h/x", "/", "download.bin"},
        {"http://h/x", "a..b", "ab"},
        {"http://h/?q", "", "download.bin"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(filenameFromURL(c.url, c.override), c.want) << c.url << " / " << c.override;
    }
    // Each character outside the kept set becomes one '_'. The two-byte é therefore gives a single
    // underscore, and an empty name becomes "link".
    EXPECT_EQ(sanitizeLinkName("Wi-Fi 2"), "Wi-Fi_2");
    EXPECT_EQ(sanitizeLinkName("Ethernet\xc3\xa9"), "Ethernet_");  // one per character
    EXPECT_EQ(sanitizeLinkName(""), "link");
}

// A NUL would end the name at the system call ("a\0b.bin" writes "a", maybe
// over another file); the other control characters would reach the folder
// listing and the messages. Each becomes '_', wherever the name came from.
TEST(Filenames, ControlCharactersBecomeUnderscores) {
    using namespace std::string_literals;
    // The fields are std::string rather than const char*, so literals with the s suffix keep their
    // embedded NUL bytes. A char pointer would end the text at the first NUL.
    struct Case {
        std::string url;
        std::string override;
        std::string want;
    };
    // ".\0." becomes "._." and is not collapsed as "..". In "../\0" only the NUL after the slash
    // is left, so it becomes "_". In the URL case the query is dropped first, and the tab and 0x1f
    // of the last segment become "__".
    const Case cases[] = {
        {"http://h/x", "a\0b.bin"s, "a_b.bin"},
        {"http://h/x", "r\r\nn\x1b[31m.txt", "r__n_[31m.txt"},
        {"http://h/x", "del\x7f.bin", "del_.bin"},
        {"http://h/x", "\x01", "_"},
        {"http://h/x", ".\0."s, "._."},
        {"http://h/x", "../\0"s, "_"},
        {"http://h/a\0b.iso"s, "", "a_b.iso"},
        {"http://h/d/\t\x1f?q=\n", "", "__"},
        {"http://h/x", "caf\xc3\xa9 \xe2\x82\xac.txt",
         "caf\xc3\xa9 \xe2\x82\xac.txt"},  // text and blanks stay
    };
    for (const Case& c : cases) {
        // PrintToString shows control characters as escapes, so a failing case stays readable in
        // the log.
        EXPECT_EQ(filenameFromURL(c.url, c.override), c.want)
            << ::testing::PrintToString(c.url) << " / " << ::testing::PrintToString(c.override);
    }
}

// The part folder follows the URL alone, so the same download started again
// under another file name finds its parts.
TEST(PartDirFor, TwelveHexDigitsOfTheURL) {
    // The part folder sits under <download dir>/.parts and is named by 12 lowercase hex digits.
    // The name depends only on the URL: it is the same under /d and /e and changes for another
    // URL.
    const std::filesystem::path dir = partDirFor("/d", "http://h/f");
    EXPECT_EQ(dir.parent_path(), std::filesystem::path("/d/.parts"));
    const std::string name = dir.filename().string();
    EXPECT_EQ(name.size(), 12u);
    EXPECT_EQ(name.find_first_not_of("0123456789abcdef"), std::string::npos) << name;
    EXPECT_EQ(partDirFor("/e", "http://h/f").filename(), dir.filename());
    EXPECT_NE(partDirFor("/d", "http://h/g").filename(), dir.filename());
}

// Builds a Link with a cap and usage in MB. A cap of 0 is read as no cap, as the AssignChunks and
// EligibleLinks cases show.
Link lk(std::string name, int64_t cap = 0, double used = 0) {
    Link l;
    l.name = std::move(name);
    l.capMB = cap;
    l.usedMB = used;
    return l;
}

// Builds n contiguous 1 MiB chunks; chunk i spans [i MiB, (i+1) MiB - 1]. Only the first
// linksNamed.size() chunks get a Link preset, and the rest keep the default.
std::vector<ChunkState> mibChunks(int n, std::vector<std::string> linksNamed = {}) {
    std::vector<ChunkState> out;
    for (int i = 0; i < n; ++i) {
        ChunkState c{.Index = i, .Start = int64_t(i) << 20, .End = (int64_t(i + 1) << 20) - 1};
        if (i < static_cast<int>(linksNamed.size())) c.Link = linksNamed[i];
        out.push_back(c);
    }
    return out;
}

// Turns the link indexes that assignChunks returns into names, so expectations read as link names.
std::vector<std::string> names(const std::vector<size_t>& at, const std::vector<Link>& links) {
    std::vector<std::string> out;
    for (size_t i : at) out.push_back(links[i].name);
    return out;
}

TEST(AssignChunks, CapsInBothModes) {
    using V = std::vector<std::string>;
    // a has room for 2 MiB more (cap 5, used 3), b is uncapped.
    const std::vector<Link> links = {lk("a", 5, 3), lk("b")};
    // The third argument true is the stable mode. Link a is filled up to its 2 MiB of room, which
    // is two chunks, before b takes the rest.
    auto stable = assignChunks(mibChunks(4), links, true);
    ASSERT_TRUE(stable);
    EXPECT_EQ(names(*stable, links), (V{"a", "a", "b", "b"}));

    // In spread mode the links alternate until a's 2 MiB is spent, after which every remaining
    // chunk goes to b.
    auto spread = assignChunks(mibChunks(5), links, false);
    ASSERT_TRUE(spread);
    EXPECT_EQ(names(*spread, links), (V{"a", "b", "a", "b", "b"}));

    // A chunk keeps the link it names while that link has room.
    auto kept = assignChunks(mibChunks(3, {"b", "b", "b"}), links, false);
    ASSERT_TRUE(kept);
    EXPECT_EQ(names(*kept, links), (V{"b", "b", "b"}));

    // No room anywhere for the third chunk: its zero-based index comes back.
    const std::vector<Link> tight = {lk("a", 1, 0), lk("b", 2, 1)};
    // a has 1 MiB of room and b has 1 MiB (cap 2, used 1), so only two chunks fit. The failure
    // carries the index of the first chunk that did not fit. With no links at all the call fails
    // too.
    auto none = assignChunks(mibChunks(3), tight, true);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), 2);
    EXPECT_FALSE(assignChunks(mibChunks(1), {}, false));
}

// Each case gives measured rates per link, running sections (index, link, remaining bytes, silent
// flag), idle links, and the least tail worth a request. The result lists which section moves to
// which idle link and what share of its remaining bytes moves; a share of 1.0 moves the section
// whole.
TEST(PlanTakeOver, IdleLinkTakesTheTailsOfLaggingSections) {
    constexpr double MB = 1e6;
    constexpr int64_t MiB = 1 << 20;
    using Rates = std::map<std::string, double>;
    using Running = std::vector<RunningSection>;
    using Idle = std::vector<std::string>;
    using Want = std::vector<TakeOver>;
    struct Case {
        const char* what;
        Rates rates;
        Running running;
        Idle idle;
        Want want;
        // The least worthwhile tail defaults to 1 MiB. Cases about small remainders lower it to 64
        // KiB.
        int64_t minTail = MiB;
    };
    // Builds a RunningSection with its fourth field true. The cases show such a section only ever
    // moves whole or stays.
    auto silent = [](int index, std::string link, int64_t remaining) {
        return RunningSection{index, std::move(link), remaining, true};
    };
    const Case cases[] = {
        {"fast link idle, one section on a tenth of its speed: the tail in time proportion",
         {{"fast", 5 * MB}, {"slow", 0.5 * MB}},
         {{3, "slow", 32 * MiB}},
         {"fast"},
         {{3, "fast", 5.0 / 5.4}}},
        {"the same with little left: a head that short is not restarted, the section moves whole",
         {{"fast", 5 * MB}, {"slow", 0.5 * MB}},
         {{3, "slow", 4 * MiB}},
         {"fast"},
         {{3, "fast", 1.0}}},
        {"the slow link's last sections at the end: each moves whole, none leaves a head behind",
         {{"fast", 5 * MB}, {"slow", 0.5 * MB}},
         {{5, "slow", MiB}, {6, "slow", 2 * MiB}, {7, "slow", 3 * MiB / 2}, {8, "slow", MiB / 2}},
         {"fast"},
         {{6, "fast", 1.0}, {7, "fast", 1.0}, {5, "fast", 1.0}, {8, "fast", 1.0}},
         64 << 10},
        {"a silent section is never split, however much it has left: it moves whole",
         {{"fast", 5 * MB}, {"slow", 0.5 * MB}},
         {silent(2, "slow", 32 * MiB)},
         {"fast"},
         {{2, "fast", 1.0}}},
        {"a silent section on the faster link stays where moving it whole would not pay",
         {{"fast", 5 * MB}, {"slow", 0.5 * MB}},
         {silent(0, "fast", 8 * MiB)},
         {"slow"},
         {}},
        {"several lagging sections: tails of all, the idle link's rate shared, last-ending first",
         {{"fast", 5 * MB}, {"slow", 1 * MB}},
         {{1, "slow", 16 * MiB}, {2, "slow", 24 * MiB}},
         {"fast"},
         {{2, "fast", 2.5 / 2.9}, {1, "fast", 2.5 / 2.9}}},
        {"only the sections whose tail is still worth a request at the shared rate",
         {{"fast", 4 * MB}, {"slow", 1 * MB}},
         {{1, "slow", 8 * MiB}, {2, "slow", MiB / 2}, {3, "slow", 8 * MiB}},
         {"fast"},
         {{1, "fast", 6.0 / 6.8}, {3, "fast", 6.0 / 6.8}}},
        {"slow link idle beside one section on a link ten times faster: not worth it",
         {{"fast", 5 * MB}, {"slow", 0.5 * MB}},
         {{0, "fast", 8 * MiB}},
         {"slow"},
         {}},
        {"slow link idle beside four sections sharing the fast link: it takes two tails",
         {{"fast", 4 * MB}, {"slow", 0.5 * MB}},
         {{0, "fast", 8 * MiB}, {1, "fast", 8 * MiB}, {2, "fast", 8 * MiB}, {3, "fast", 8 * MiB}},
         {"slow"},
         {{0, "slow", 0.25 / 1.05}, {1, "slow", 0.25 / 1.05}}},
        {"equal links, one section left: the idle link takes a little more than half",
         {{"a", 2 * MB}, {"b", 2 * MB}},
         {{5, "a", 8 * MiB}},
         {"b"},
         {{5, "b", 2.0 / 3.6}}},
        {"the tail would be below the least worth a request",
         {{"fast", 5 * MB}, {"slow", 0.5 * MB}},
         {{3, "slow", MiB / 2}},
         {"fast"},
         {}},
        {"a section that crawls with little left: even a small one pays to move",
         {{"fast", 5 * MB}, {"slow", 0.02 * MB}},
         {{4, "slow", 300 << 10}},
         {"fast"},
         {{4, "fast", 1.0}},
         64 << 10},
        {"a small tail that would save less than a second is left where it is",
         {{"fast", 5 * MB}, {"slow", 0.5 * MB}},
         {{4, "slow", 300 << 10}},
         {"fast"},
         {},
         64 << 10},
        {"an idle link without a measured rate takes nothing",
         {{"slow", 0.5 * MB}},
         {{3, "slow", 8 * MiB}},
         {"fast"},
         {}},
        {"a section on a link without a rate is left alone",
         {{"fast", 5 * MB}},
         {{3, "slow", 8 * MiB}},
         {"fast"},
         {}},
        {"no idle link",
         {{"fast", 5 * MB}, {"slow", 0.5 * MB}},
         {{0, "fast", 8 * MiB}, {1, "slow", 8 * MiB}},
         {},
         {}},
        {"a link named idle that still runs a section is not idle",
         {{"fast", 5 * MB}, {"slow", 0.5 * MB}},
         {{0, "fast", 8 * MiB}, {1, "slow", 8 * MiB}},
         {"fast"},
         {}},
        {"two idle links: the faster one goes first",
         {{"a", 1 * MB}, {"b", 3 * MB}, {"c", 0.2 * MB}},
         {{7, "c", 8 * MiB}},
         {"a", "b"},
         {{7, "b", 3.0 / 3.16}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = planTakeOver(c.rates, c.running, c.idle, c.minTail);
        // The count is asserted first, so the indexed loop never reads past either vector. Entries
        // are compared in order, so the order of the plan is part of what is pinned.
        ASSERT_EQ(got.size(), c.want.size());
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].index, c.want[i].index);
            EXPECT_EQ(got[i].link, c.want[i].link);
            // Shares are fractions computed from rates, so they are compared within 1e-9 instead
            // of exactly.
            EXPECT_NEAR(got[i].share, c.want[i].share, 1e-9);
        }
    }
}

TEST(EligibleLinks, FiltersAndSortsByPriority) {
    auto mk = [](std::string name, int64_t prio, bool enabled, bool healthy, int64_t cap,
                 double used) {
        Link l = lk(std::move(name), cap, used);
        l.priority = prio;
        l.enabled = enabled;
        l.healthy = healthy;
        return l;
    };
    // Disabled, unhealthy and full links (used at or above cap) are dropped, and so is the
    // priority 0 entry. wlan0 stays with 0.5 MB left, and eth0 stays because a cap of 0 is
    // unlimited. The rest sort by ascending priority, and eth1 keeps its place before eth0 on the
    // tie.
    std::vector<Link> in = {mk("eth1", 2, true, true, 0, 0),   mk("Veltrano", 0, true, true, 0, 0),
                            mk("off", 1, false, true, 0, 0),   mk("sick", 1, true, false, 0, 0),
                            mk("full", 1, true, true, 10, 10), mk("wlan0", 1, true, true, 10, 9.5),
                            mk("eth0", 2, true, true, 0, 99)};
    std::vector<std::string> got;
    for (const Link& l : eligibleLinks(in, false)) got.push_back(l.name);
    EXPECT_EQ(got, (std::vector<std::string>{"wlan0", "eth1", "eth0"}));
}

TEST(StatusSnapshot, TotalsSpeedAndIdle) {
    Job idle;
    // A default Job snapshots as idle with size -1, null chunks and the zero time. The speed and
    // finish fields are left out entirely rather than set to null.
    Json j = statusSnapshotLocked(idle, Clock::now());
    EXPECT_EQ(j["status"], "idle");
    EXPECT_EQ(j["size"], -1);
    EXPECT_TRUE(j["chunks"].is_null());
    EXPECT_EQ(j["startedAt"], "0001-01-01T00:00:00Z");
    EXPECT_FALSE(j.contains("speedBps"));
    EXPECT_FALSE(j.contains("finishedAt"));

    Job job;
    job.Status = JobStatus::running;
    job.StartedAt = Clock::now() - std::chrono::seconds(4);
    job.Chunks = mibChunks(2);
    job.Chunks[0].Bytes = 3000;
    job.Chunks[1].Bytes = 1000;
    // totalBytes is the sum of the chunks' Bytes, 3000 + 1000 = 4000; this field is used only when
    // there are no chunks.
    job.TotalBytes = 7;  // ignored while there are chunks
    job.FinishedAt = job.StartedAt + std::chrono::seconds(2);
    j = statusSnapshotLocked(job, Clock::now());
    EXPECT_EQ(j["totalBytes"], 4000);
    // 4000 bytes over the 2 s from StartedAt to FinishedAt gives 2000. Measuring up to now, 4 s,
    // would give 1000.
    EXPECT_EQ(j["speedBps"], 2000);  // until the finish, not until now
    std::vector<std::string> keys;
    // Iterating the object checks the order of its keys, not just their presence.
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "url", "filename", "size", "chunks",
                                              "totalBytes", "status", "message", "startedAt",
                                              "finishedAt", "rangeSupported", "speedBps"}));

    Job whole;
    whole.StartedAt = Clock::now() - std::chrono::seconds(1);
    // With no chunks and no bytes the total is 0 and no speed is reported, which avoids dividing
    // nothing by the elapsed second.
    j = statusSnapshotLocked(whole, Clock::now());
    EXPECT_EQ(j["totalBytes"], 0);
    EXPECT_FALSE(j.contains("speedBps"));  // no bytes yet
}

// The texts the UI and the messages read; inside, status and mode are enums.
TEST(StatusSnapshot, StatusAndModeTexts) {
    const std::pair<JobStatus, const char*> statuses[] = {
        {JobStatus::idle, "idle"},     {JobStatus::running, "running"},
        {JobStatus::paused, "paused"}, {JobStatus::cancelled, "cancelled"},
        {JobStatus::failed, "failed"}, {JobStatus::done, "done"},
    };
    for (const auto& [status, text] : statuses) {
        Job job;
        job.Status = status;
        EXPECT_EQ(statusSnapshotLocked(job, Clock::now())["status"], text);
        // Both serializers must map each enum to the same text.
        EXPECT_EQ(jobJsonLocked(job)["status"], text);
    }
    const std::pair<std::optional<DownloadMode>, const char*> modes[] = {
        {std::nullopt, nullptr},
        {DownloadMode::spread, "spread"},
        {DownloadMode::stable, "stable"},
    };
    for (const auto& [mode, text] : modes) {
        Job job;
        job.Mode = mode;
        const Json j = jobJsonLocked(job);
        // A null text marks the no-mode row: a job whose Mode is unset gets no "mode" key.
        if (text) {
            EXPECT_EQ(j["mode"], text);
        } else {
            EXPECT_FALSE(j.contains("mode"));  // the idle job has none
        }
    }
    // A request's mode: "stable" exactly, anything else spreads.
    const std::pair<const char*, DownloadMode> requested[] = {
        {"stable", DownloadMode::stable},  {"spread", DownloadMode::spread},
        {"", DownloadMode::spread},        {"Stable", DownloadMode::spread},
        {"stable ", DownloadMode::spread}, {"duplicate", DownloadMode::spread},
    };
    // Only the exact text "stable" selects stable. Case, surrounding spaces and unknown words all
    // fall back to spread.
    for (const auto& [text, mode] : requested) EXPECT_EQ(parseDownloadMode(text), mode) << text;
}

}  // namespace
}  // namespace veltrano
