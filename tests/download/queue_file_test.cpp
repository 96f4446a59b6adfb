// The queue file: what waits in the queue comes back whole after a
// restart, and a file that cannot be read is kept aside, never lost.
#include <gtest/gtest.h>

#include <filesystem>

#include "common/files.h"
#include "download/queue_file.h"
#include "support/temp_dir.h"

namespace veltrano {
namespace {

QueuedDownload entry(int id, const std::string& url) {
    QueuedDownload q;
    q.id = id;
    q.request.url = url;
    return q;
}

TEST(QueueFile, EveryOptionOfAQueuedDownloadSurvivesTheRoundTrip) {
    SavedQueue q;
    QueuedDownload full = entry(3, "http://example.test/a.iso");
    DownloadRequest& r = full.request;
    r.chunks = 16;
    r.filename = "renamed.iso";
    r.expectedSHA = "ab12";
    r.duplicate = true;
    r.mode = DownloadMode::stable;
    r.destDir = "/srv/dl";
    r.links = {"eth0", "wlan0"};
    r.caller = Caller{.uid = 1000, .gid = 100, .groups = {27, 44}};
    r.overwrite = true;
    r.connectionsPerLink = 3;
    r.maxBps = 1 << 20;
    q.waiting.push_back(full);
    q.waiting.push_back(entry(5, "http://example.test/b.bin"));  // the program's own, defaults
    q.starting = entry(2, "http://example.test/started.bin");
    q.nextId = 6;

    auto back = parseQueueFile(toIndentedJson(queueFileJson(q)));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->skipped, 0);
    ASSERT_EQ(back->queue.waiting.size(), 2u);
    const DownloadRequest& a = back->queue.waiting[0].request;
    EXPECT_EQ(back->queue.waiting[0].id, 3);
    EXPECT_EQ(a.url, r.url);
    EXPECT_EQ(a.chunks, 16);
    EXPECT_EQ(a.filename, "renamed.iso");
    EXPECT_EQ(a.expectedSHA, "ab12");
    EXPECT_TRUE(a.duplicate);
    EXPECT_EQ(a.mode, DownloadMode::stable);
    EXPECT_EQ(a.destDir, "/srv/dl");
    EXPECT_EQ(a.links, r.links);
    EXPECT_EQ(a.caller, r.caller);
    EXPECT_TRUE(a.overwrite);
    EXPECT_EQ(a.connectionsPerLink, 3);
    EXPECT_EQ(a.maxBps, 1 << 20);
    const DownloadRequest& b = back->queue.waiting[1].request;
    EXPECT_EQ(back->queue.waiting[1].id, 5);
    EXPECT_FALSE(b.caller.has_value());
    EXPECT_EQ(b.mode, DownloadMode::spread);
    ASSERT_TRUE(back->queue.starting);
    EXPECT_EQ(back->queue.starting->request.url, "http://example.test/started.bin");
    EXPECT_EQ(back->queue.nextId, 6);
}

// Entries that cannot be trusted are left out one by one: the rest of the
// queue still comes back, and an id is never given twice.
TEST(QueueFile, EntriesThatCannotBeReadAreLeftOutAndCounted) {
    const char* text = R"({"version":1,"nextId":2,"queue":[
        {"id":1,"url":"http://x.test/ok.bin"},
        {"id":2},
        {"id":3,"url":"http://x.test/typed.bin","chunks":"many"},
        {"id":4,"url":"http://x.test/owner.bin","uid":1000},
        {"id":5,"url":"http://x.test/groups.bin","uid":1000,"gid":100,"groups":[-1]},
        "not an entry",
        {"id":9,"url":"http://x.test/last.bin","chunks":100000,"connectionsPerLink":99,
         "maxBps":-4}]})";
    auto read = parseQueueFile(text);
    ASSERT_TRUE(read) << read.error().message();
    EXPECT_EQ(read->skipped, 5);
    ASSERT_EQ(read->queue.waiting.size(), 2u);
    EXPECT_EQ(read->queue.waiting[0].request.url, "http://x.test/ok.bin");
    const DownloadRequest& last = read->queue.waiting[1].request;
    EXPECT_EQ(last.chunks, kMaxChunks);
    EXPECT_EQ(last.connectionsPerLink, 16);
    EXPECT_EQ(last.maxBps, 0);
    EXPECT_EQ(read->queue.nextId, 10);
}

TEST(QueueFile, AMissingFileIsAnEmptyQueueAndNothingIsMade) {
    veltrano::testing::TempDir dir;
    const auto loaded = loadQueueFile(dir / "download-queue.json", dir / "aside");
    EXPECT_TRUE(loaded.queue.waiting.empty());
    EXPECT_FALSE(loaded.queue.starting);
    EXPECT_TRUE(loaded.warning.empty()) << loaded.warning;
    EXPECT_TRUE(loaded.writable);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// A file that is not a queue, or one with entries left out, is renamed
// aside with its content as it was, and the log line says where it went.
TEST(QueueFile, AFileThatCannotBeReadWhollyIsKeptAside) {
    struct Case {
        const char* name;
        std::string text;
        size_t loaded;
    };
    const Case cases[] = {
        {"not JSON", "{\"queue\": [", 0},
        {"another document", "[1, 2, 3]", 0},
        {"no queue list", R"({"queue": {"id": 1}})", 0},
        {"an entry left out", R"({"queue":[{"id":1,"url":"http://x.test/a"},{"id":2}]})", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        veltrano::testing::TempDir dir;
        const auto path = dir / "download-queue.json";
        const auto aside = dir / "download-queue.json.unreadable";
        ASSERT_TRUE(writeFileAtomic(path, c.text));
        const auto loaded = loadQueueFile(path, aside);
        EXPECT_EQ(loaded.queue.waiting.size(), c.loaded);
        EXPECT_TRUE(loaded.writable);
        EXPECT_FALSE(std::filesystem::exists(path));
        EXPECT_EQ(readFile(aside).value_or(""), c.text);
        EXPECT_NE(loaded.warning.find(aside.string()), std::string::npos) << loaded.warning;
    }
}

// When the bad file cannot be moved aside, it is not saved over either.
TEST(QueueFile, ABadFileThatCannotBeMovedIsNotWrittenOver) {
    veltrano::testing::TempDir dir;
    const auto path = dir / "download-queue.json";
    ASSERT_TRUE(writeFileAtomic(path, "garbage"));
    const auto loaded = loadQueueFile(path, dir / "no-such-folder" / "aside");
    EXPECT_FALSE(loaded.writable);
    EXPECT_FALSE(loaded.warning.empty());
    EXPECT_EQ(readFile(path).value_or(""), "garbage");
}

}  // namespace
}  // namespace veltrano
