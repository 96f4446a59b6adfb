// The downloader against a loopback server that misbehaves on demand. Links
// are loopback addresses (127.0.0.2, 127.0.0.3), so the server sees which
// link a request left on.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "common/files.h"
#include "common/sha256.h"
#include "download/download.h"
#include "download/misbehaving_server.h"
#include "download/queue_file.h"
#include "support/loop_links.h"
#include "support/temp_dir.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;
using testing::loopLink;
using testing::Misbehave;

class Transfer : public ::testing::Test {
protected:
    void make(size_t size, std::vector<Link> links,
              std::chrono::milliseconds stall = std::chrono::milliseconds(1500)) {
        content_ = testing::randomContent(size);
        server_ = std::make_unique<testing::MisbehavingServer>(content_);
        links_ = std::move(links);
        stall_ = stall;
        remake();
    }
    // Another downloader on the same server and folder: the program's next start.
    void remake() {
        dl_.reset();
        DownloadDeps deps;
        deps.queueFile = queueFile_;
        deps.warn = [this](const std::string& line) {
            std::lock_guard g(mu_);
            warnings_.push_back(line);
        };
        deps.eligibleLinks = [this] {
            std::lock_guard g(mu_);
            return links_;
        };
        deps.clientFor = [](const Link& l) {
            return std::make_unique<HttpClient>(HttpBinding{l.ip, ""});
        };
        deps.addUsage = [this](const std::string& name, uint64_t bytes) {
            std::lock_guard g(mu_);
            usage_[name] += bytes;
        };
        deps.downloadDir = [this] { return dir_.path().string(); };
        deps.stopTimeout = 5s;
        deps.stallTimeout = stall_;
        deps_ = deps;
        dl_ = std::make_unique<Downloader>(std::move(deps));
    }
    void TearDown() override { dl_.reset(); }

    // A download of the server's file at `/name`, to wait in the queue.
    DownloadRequest queued(const std::string& name) const {
        DownloadRequest r;
        r.url = server_->url("/" + name);
        r.chunks = 4;
        r.overwrite = true;
        return r;
    }
    std::shared_ptr<Job> start(int chunks, DownloadMode mode = DownloadMode::spread,
                               bool duplicate = false, int connectionsPerLink = 0) {
        DownloadRequest r;
        r.url = server_->url();
        r.chunks = chunks;
        r.connectionsPerLink = connectionsPerLink;
        r.mode = mode;
        r.duplicate = duplicate;
        r.overwrite = true;  // the tests reuse one folder and one name
        auto job = dl_->start(r);
        EXPECT_TRUE(job) << job.error().message();
        return job->job;
    }
    Json waitEnd() {
        EXPECT_TRUE(dl_->waitRunEnded(30s)) << dl_->status().dump();
        return dl_->status();
    }
    std::string fileText() { return readFile(dir_ / "file.bin").value_or(""); }
    void waitBytes(int64_t atLeast) {
        for (int i = 0; i < 400 && dl_->status()["totalBytes"].get<int64_t>() < atLeast; ++i)
            std::this_thread::sleep_for(10ms);
    }
    void setLinks(std::vector<Link> links) {
        std::lock_guard g(mu_);
        links_ = std::move(links);
    }
    uint64_t usage(const std::string& name) {
        std::lock_guard g(mu_);
        return usage_[name];
    }

    veltrano::testing::TempDir dir_;
    std::string content_;
    std::unique_ptr<testing::MisbehavingServer> server_;
    std::mutex mu_;
    std::vector<Link> links_;
    std::map<std::string, uint64_t> usage_;
    std::vector<std::string> warnings_;
    std::filesystem::path queueFile_;
    std::chrono::milliseconds stall_{1500};
    DownloadDeps deps_;  // of dl_, for a downloader that comes after it
    std::unique_ptr<Downloader> dl_;
};

TEST_F(Transfer, SpreadOverTwoLinksJoinsByteIdenticalAndChargesUsage) {
    make(3 << 20, {loopLink("a", "127.0.0.2"), loopLink("b", "127.0.0.3")});
    auto job = start(8);
    Json s = waitEnd();
    ASSERT_EQ(s["status"], "done") << s["message"];
    EXPECT_EQ(fileText(), content_);
    EXPECT_EQ(s["actualSha256"], sha256Hex(content_));
    std::set<std::string> from;
    for (const auto& seen : server_->seen()) from.insert(seen.from);
    EXPECT_EQ(from, (std::set<std::string>{"127.0.0.2", "127.0.0.3"}));
    EXPECT_EQ(usage("a") + usage("b"), content_.size());
    EXPECT_EQ(usage("a"), content_.size() / 2);
}

// A link that cannot reach the server at the start (an address that is not
// this machine's, from the reserved 240/4, fails at once) gives the probe to the next one.
TEST_F(Transfer, ProbeTriesTheNextLinkBeforeFailing) {
    make(1 << 20, {loopLink("gone", "240.0.0.1"), loopLink("a", "127.0.0.2")});
    start(4);
    Json s = waitEnd();
    ASSERT_EQ(s["status"], "done") << s["message"];
    EXPECT_EQ(fileText(), content_);
    for (const auto& seen : server_->seen()) EXPECT_EQ(seen.from, "127.0.0.2");
    EXPECT_EQ(usage("a"), content_.size());

    setLinks({loopLink("gone", "240.0.0.1"), loopLink("lost", "240.0.0.2")});
    start(4);
    s = waitEnd();
    ASSERT_EQ(s["status"], "failed") << s["message"];
    EXPECT_TRUE(s["message"].get<std::string>().starts_with("Could not reach the URL (lost): "))
        << s["message"];
}

// A link whose transfers went silent drops out of the eligible list (its
// health check failed): its sections move on at once, long before the stall
// time-out, and continue from the bytes on disk.
TEST_F(Transfer, SectionsLeaveALinkThatTurnsUnhealthy) {
    const int64_t size = 2 << 20;
    for (DownloadMode mode : {DownloadMode::stable, DownloadMode::spread}) {
        SCOPED_TRACE(std::string(modeName(mode)));
        make(size, {loopLink("a", "127.0.0.2"), loopLink("b", "127.0.0.3")}, 10min);
        usage_.clear();
        // a delivers half of every range it is asked for, then nothing.
        server_->set(Misbehave::StallMidBody, "127.0.0.2");
        start(4, mode);
        // Stable: all four sections are on a; spread: sections 0 and 2.
        const int64_t fromA = mode == DownloadMode::stable ? size / 2 : size / 4;
        waitBytes(mode == DownloadMode::stable ? fromA : size / 2 + fromA);
        setLinks({loopLink("b", "127.0.0.3")});
        Json s = waitEnd();
        ASSERT_EQ(s["status"], "done") << s["message"];
        EXPECT_EQ(fileText(), content_);
        EXPECT_EQ(usage("b"), static_cast<uint64_t>(size - fromA));
        for (const Json& c : s["chunks"]) EXPECT_EQ(c["link"], "b");
        dl_.reset();
        server_.reset();
    }
}

// A path fault the link's health check cannot see: every transfer on a
// stops receiving half-way while b delivers. Its sections move to b without
// waiting for the stall time-out (off here), and a gets no new sections:
// beyond the two it was given, at most the heads of their splits that a
// take-over restarted on it before their stall showed.
TEST_F(Transfer, ASectionSilentWhileOtherLinksDeliverMovesAndItsLinkGetsNoMore) {
    make(8 << 20, {loopLink("a", "127.0.0.2"), loopLink("b", "127.0.0.3")}, 10min);
    server_->set(Misbehave::StallMidBody, "127.0.0.2");
    server_->setPace(20ms);  // b keeps delivering while a's silence lasts
    start(4);
    Json s = waitEnd();
    ASSERT_EQ(s["status"], "done") << s["message"];
    EXPECT_EQ(fileText(), content_);
    size_t fromA = 0;
    for (const auto& seen : server_->seen())
        fromA += seen.method == "GET" && seen.from == "127.0.0.2";
    EXPECT_GE(fromA, 2u);
    EXPECT_LE(fromA, 4u);
}

// A limited download still comes whole over both links, from part files
// and fetched whole alike, and says its limit; how its bytes are paced is
// the limit's own test.
TEST_F(Transfer, ASpeedLimitedDownloadCompletesAndShowsItsLimit) {
    make(1 << 20, {loopLink("a", "127.0.0.2"), loopLink("b", "127.0.0.3")});
    for (bool ranges : {true, false}) {
        SCOPED_TRACE(ranges ? "ranges" : "whole");
        server_->setRanges(ranges);
        DownloadRequest r;
        r.url = server_->url();
        r.chunks = 4;
        r.overwrite = true;
        r.maxBps = 4 << 20;
        auto job = dl_->start(r);
        ASSERT_TRUE(job) << job.error().message();
        EXPECT_EQ(job->record["maxBps"], 4 << 20);
        const Json s = waitEnd();
        ASSERT_EQ(s["status"], "done") << s["message"];
        EXPECT_EQ(s["maxBps"], 4 << 20);
        EXPECT_EQ(fileText(), content_);
    }
}

// Downloads queued behind the current one start in turn as each ends, the
// current-job calls acting on whichever is current; one taken out of the
// queue is never fetched.
TEST_F(Transfer, QueuedDownloadsStartInTurnAndARemovedOneNever) {
    make(1 << 20, {loopLink("a", "127.0.0.2"), loopLink("b", "127.0.0.3")});
    auto request = [&](const std::string& name) { return queued(name); };
    server_->setPace(5ms);
    auto first = dl_->enqueue(request("first.bin"));
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(first->contains("started"));
    auto second = dl_->enqueue(request("second.bin"));
    auto third = dl_->enqueue(request("third.bin"));
    auto fourth = dl_->enqueue(request("fourth.bin"));
    ASSERT_TRUE(second && third && fourth);
    EXPECT_EQ((*second)["queued"], 1);
    EXPECT_EQ((*fourth)["queued"], 3);
    ASSERT_TRUE(dl_->dequeue((*third)["id"].get<int>()));
    EXPECT_FALSE(dl_->dequeue((*third)["id"].get<int>()));
    const Json q = dl_->queued();
    ASSERT_EQ(q["queue"].size(), 2u);
    EXPECT_EQ(q["queue"][0]["filename"], "second.bin");
    EXPECT_EQ(q["queue"][1]["filename"], "fourth.bin");
    EXPECT_EQ(dl_->status()["filename"], "first.bin");  // the current job meanwhile
    server_->setPace(0us);
    // The last one is current once the others have ended.
    Json s;
    for (int i = 0; i < 3000; ++i) {
        s = dl_->status();
        if (s["filename"] == "fourth.bin" && s["status"] == "done") break;
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(s["filename"], "fourth.bin");
    EXPECT_EQ(s["status"], "done") << s["message"];
    for (const char* name : {"first.bin", "second.bin", "fourth.bin"})
        EXPECT_EQ(readFile(dir_ / name).value_or(""), content_) << name;
    EXPECT_TRUE(dl_->queued()["queue"].empty());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "third.bin"));
}

// The queue as the queue file holds it, names in order.
std::vector<std::string> savedQueue(const std::filesystem::path& file) {
    std::vector<std::string> names;
    auto text = readFile(file);
    if (!text) return names;
    auto read = parseQueueFile(*text);
    if (!read) return {"(unreadable)"};
    for (const QueuedDownload& q : read->queue.waiting)
        names.push_back(filenameFromURL(q.request.url, q.request.filename));
    return names;
}

// Waits for `name` to be the current download and done; its status.
Json waitDone(Downloader& dl, const std::string& name) {
    Json s;
    for (int i = 0; i < 3000; ++i) {
        s = dl.status();
        if (s["filename"] == name && s["status"] != "running") break;
        std::this_thread::sleep_for(10ms);
    }
    return s;
}

// The program's end keeps the queue file as it was: the next start has
// the same queue behind the download it brings back paused, and resuming
// that one runs the queue in its order.
TEST_F(Transfer, TheQueueOutlastsARestartBehindTheJobBroughtBack) {
    queueFile_ = dir_ / "download-queue.json";
    make(1 << 20, {loopLink("a", "127.0.0.2"), loopLink("b", "127.0.0.3")});
    auto request = [&](const std::string& name) {
        DownloadRequest r = queued(name);
        r.maxBps = 8 << 20;
        return r;
    };
    server_->setPace(5ms);
    auto first = dl_->enqueue(request("first.bin"));
    ASSERT_TRUE(first) << first.error().message();
    ASSERT_TRUE(first->contains("started"));
    ASSERT_TRUE(dl_->enqueue(request("second.bin")));
    ASSERT_TRUE(dl_->enqueue(request("third.bin")));
    EXPECT_EQ(savedQueue(queueFile_), (std::vector<std::string>{"second.bin", "third.bin"}));
    waitBytes(1);  // planned, so its parts hold a manifest
    remake();
    EXPECT_EQ(savedQueue(queueFile_), (std::vector<std::string>{"second.bin", "third.bin"}));
    ASSERT_TRUE(dl_->restoreInterrupted());
    dl_->restoreQueue();
    EXPECT_EQ(dl_->status()["status"], "paused");
    EXPECT_EQ(dl_->status()["filename"], "first.bin");
    const Json q = dl_->queued();
    ASSERT_EQ(q["queue"].size(), 2u) << q.dump();
    EXPECT_EQ(q["queue"][0]["filename"], "second.bin");
    EXPECT_EQ(q["queue"][1]["maxBps"], 8 << 20);

    server_->setPace(0us);
    ASSERT_TRUE(dl_->resume());
    const Json s = waitDone(*dl_, "third.bin");
    ASSERT_EQ(s["status"], "done") << s.dump();
    EXPECT_EQ(s["maxBps"], 8 << 20);
    for (const char* name : {"first.bin", "second.bin", "third.bin"})
        EXPECT_EQ(readFile(dir_ / name).value_or(""), content_) << name;
    EXPECT_TRUE(savedQueue(queueFile_).empty());
    // Once the last one's run has ended, the file no longer holds it.
    bool startingKept = true;
    for (int i = 0; i < 1000 && startingKept; ++i) {
        auto saved = parseQueueFile(readFile(queueFile_).value_or(""));
        startingKept = !saved || saved->queue.starting.has_value();
        if (startingKept) std::this_thread::sleep_for(10ms);
    }
    EXPECT_FALSE(startingKept) << readFile(queueFile_).value_or("");
}

// A download the queue had started when the program ended, before its
// parts held a manifest, is next again; one that cannot start gives way
// to the next and says why.
TEST_F(Transfer, AQueuedStartCutShortIsNextAgainAndOneThatCannotStartIsNamed) {
    queueFile_ = dir_ / "download-queue.json";
    make(256 << 10, {loopLink("a", "127.0.0.2")});
    ASSERT_TRUE(writeFileAtomic(dir_ / "not-a-folder", "x"));
    const std::string text =
        R"({"version":1,"nextId":7,"starting":{"id":4,"url":")" + server_->url("/cut.bin") +
        R"(","overwrite":true},"queue":[)" + R"({"id":5,"url":")" + server_->url("/nowhere.bin") +
        R"(","destDir":")" + (dir_ / "not-a-folder" / "sub").string() + R"("},{"id":6,"url":")" +
        server_->url("/after.bin") + R"(","overwrite":true}]})";
    ASSERT_TRUE(writeFileAtomic(queueFile_, text));
    remake();
    EXPECT_FALSE(dl_->restoreInterrupted());
    dl_->restoreQueue();
    const Json s = waitDone(*dl_, "after.bin");
    ASSERT_EQ(s["status"], "done") << s.dump();
    EXPECT_EQ(readFile(dir_ / "cut.bin").value_or(""), content_);
    EXPECT_EQ(readFile(dir_ / "after.bin").value_or(""), content_);
    const Json q = dl_->queued();
    ASSERT_EQ(q["skipped"].size(), 1u) << q.dump();
    EXPECT_EQ(q["skipped"][0]["filename"], "nowhere.bin");
    EXPECT_FALSE(q["skipped"][0]["error"].get<std::string>().empty());
    std::lock_guard g(mu_);
    ASSERT_EQ(warnings_.size(), 1u);
    EXPECT_NE(warnings_[0].find("nowhere.bin could not start"), std::string::npos) << warnings_[0];
}

// The file changes on the server under a download. With a validator the
// server refuses ranges of the old file; without one the bytes before a
// resume point are fetched again and compared. Either way the result is the
// new file or a clear failure after which Resume fetches it, never a mix.
TEST_F(Transfer, AChangedFileIsNeverJoinedWithTheOld) {
    const std::string lm1 = "Mon, 14 Dec 2026 10:00:00 GMT";
    const std::string lm2 = "Tue, 15 Dec 2026 11:00:00 GMT";
    struct Case {
        const char* what;
        std::string etag, lastModified;
        bool whilePaused;  // else while running, the later requests on b
    };
    const Case cases[] = {
        {"ETag, changed while paused", "\"v1\"", "", true},
        {"Last-Modified, changed while paused", "", lm1, true},
        {"no validator, changed while paused", "", "", true},
        {"ETag, changed while running", "\"v1\"", "", false},
        {"Last-Modified, changed while running", "", lm1, false},
    };
    make(1 << 20, {loopLink("a", "127.0.0.2"), loopLink("b", "127.0.0.3")});
    const std::string v1 = content_;
    std::string v2 = v1;
    for (char& ch : v2) ch = static_cast<char>(~ch);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        std::filesystem::remove_all(dir_.path(), ec);
        std::filesystem::create_directories(dir_.path());
        server_->set(Misbehave::None);
        server_->setContent(v1);
        server_->setValidators(c.etag, c.lastModified);
        server_->setPace(20ms);
        auto changeFile = [&] {
            server_->setContent(v2);
            server_->setValidators(c.etag.empty() ? "" : "\"v2\"",
                                   c.lastModified.empty() ? "" : lm2);
        };
        if (c.whilePaused) {
            start(4);
            waitBytes(64 << 10);
            ASSERT_TRUE(dl_->pause());
            ASSERT_EQ(waitEnd()["status"], "paused");
            changeFile();
            ASSERT_TRUE(dl_->resume());
        } else {
            // Every section is cut on a half-way and goes on over b, after
            // the change.
            server_->set(Misbehave::DropMidBody, "127.0.0.2");
            start(4, DownloadMode::stable);
            waitBytes(1);
            changeFile();
        }
        server_->setPace(0ms);
        Json s = waitEnd();
        if (s["status"] == "failed") {
            // Stable mode names the first link's error; the join never ran.
            if (c.whilePaused) {
                EXPECT_NE(s["message"].get<std::string>().find("the file changed on the server"),
                          std::string::npos)
                    << s["message"];
            }
            EXPECT_FALSE(std::filesystem::exists(dir_ / "file.bin"));
            server_->set(Misbehave::None);
            ASSERT_TRUE(dl_->resume());
            s = waitEnd();
        }
        ASSERT_EQ(s["status"], "done") << s["message"];
        EXPECT_TRUE(fileText() == v2) << "the joined file is not the new one";
    }
}

// Each misbehaviour ends the chunks in error with the matching text and
// keeps what is usable; once the server behaves, Resume completes the file.
// (A server that ignores ranges is asked again, then fetched whole: see
// good_citizen_linux_test.cpp.) What arrived is charged, never more than sent.
TEST_F(Transfer, MisbehavingServerThenResume) {
    struct Case {
        Misbehave m;
        std::string error;
        bool keepsBytes;
    };
    const Case cases[] = {
        {Misbehave::DropMidBody, "GET ", true},
        {Misbehave::TooMuch, "server sent too many bytes for the chunk (32868, expected 32768)",
         false},
        {Misbehave::TooLittle, "server closed the chunk early (32668 of 32768 bytes)", true},
        {Misbehave::Forbidden, "server answered 403 Forbidden for a range request", false},
        {Misbehave::ChangedETag, "the file changed on the server during the download", false},
    };
    make(65536, {loopLink("a", "127.0.0.2")});
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.m));
        std::error_code ec;
        std::filesystem::remove_all(dir_.path(), ec);
        std::filesystem::create_directories(dir_.path());
        server_->set(c.m);
        auto job = start(2);
        Json s = waitEnd();
        ASSERT_EQ(s["status"], "failed");
        EXPECT_NE(s["message"].get<std::string>().find(c.error), std::string::npos) << s["message"];
        ASSERT_EQ(s["chunks"].size(), 2u);
        EXPECT_NE(s["chunks"][1]["error"].get<std::string>().find(c.error), std::string::npos);
        const auto part = partFile(job->PartDir, 1);
        std::error_code sizeEc;
        const auto onDisk = std::filesystem::file_size(part, sizeEc);
        if (c.keepsBytes) {
            EXPECT_GT(onDisk, 0u);
            EXPECT_LT(onDisk, 32768u);
        } else {
            EXPECT_TRUE(sizeEc || onDisk == 0) << onDisk;
        }
        EXPECT_LE(usage("a"), static_cast<uint64_t>(server_->sentTo("127.0.0.2")));

        server_->set(Misbehave::None);
        server_->clearSeen();
        ASSERT_TRUE(dl_->resume());
        s = waitEnd();
        ASSERT_EQ(s["status"], "done") << s["message"];
        EXPECT_EQ(fileText(), content_);
        if (c.keepsBytes) {
            bool resumedAfter = false;
            for (const auto& seen : server_->seen()) {
                resumedAfter |= seen.range == std::to_string(32768 + onDisk) + "-65535";
            }
            EXPECT_TRUE(resumedAfter);
        }
        std::lock_guard g(mu_);
        usage_.clear();
    }
}

TEST_F(Transfer, SpreadRetriesOnTheOtherLinkAndStableFailsOver) {
    make(1 << 20, {loopLink("a", "127.0.0.2"), loopLink("b", "127.0.0.3")});
    server_->set(Misbehave::Forbidden, "127.0.0.2");
    start(4);
    Json s = waitEnd();
    ASSERT_EQ(s["status"], "done") << s["message"];
    for (const Json& c : s["chunks"]) EXPECT_EQ(c["link"], "b");
    EXPECT_TRUE(s["chunks"][0]["retried"].get<bool>());
    EXPECT_EQ(usage("a"), 0u);

    // The first link drops mid-body: the second continues from its bytes.
    server_->set(Misbehave::DropMidBody, "127.0.0.2");
    server_->clearSeen();
    start(2, DownloadMode::stable);
    s = waitEnd();
    ASSERT_EQ(s["status"], "done") << s["message"];
    EXPECT_EQ(fileText(), content_);
    // A restart of the same plan and file would have found the parts: the
    // stable run above shows the parts of the spread run (other plan) were
    // discarded, since every chunk was fetched again.
    EXPECT_GE(server_->gets(), 4u);

    // The first link goes silent mid-body (a lost carrier resets nothing):
    // the stall ends its attempt and the second link takes over the rest.
    server_->set(Misbehave::StallMidBody, "127.0.0.2");
    start(3, DownloadMode::stable);
    s = waitEnd();
    ASSERT_EQ(s["status"], "done") << s["message"];
    EXPECT_EQ(fileText(), content_);
    for (const Json& c : s["chunks"]) EXPECT_EQ(c["link"], "b");
}

// Both racers' bytes arrived on their links, so both are charged: at least
// the file, never more than the server sent each link.
// A file fetched whole because the server has no ranges is charged what
// arrived when it ends early (a cancel), as the link's provider counts it.
TEST_F(Transfer, AWholeFileCancelledMidwayIsChargedWhatArrived) {
    make(1 << 20, {loopLink("a", "127.0.0.2")});
    server_->setRanges(false);
    server_->setPace(5ms);
    start(4);
    waitBytes(128 * 1024);
    ASSERT_GE(dl_->status()["totalBytes"].get<int64_t>(), 128 * 1024) << dl_->status().dump();
    ASSERT_TRUE(dl_->cancel(true));
    Json s = waitEnd();
    ASSERT_EQ(s["status"], "cancelled") << s["message"];
    EXPECT_GE(usage("a"), 128u * 1024) << "the bytes that came are charged";
    EXPECT_LT(usage("a"), content_.size());
    EXPECT_LE(usage("a"), static_cast<uint64_t>(server_->sentTo("127.0.0.2")));
}

TEST_F(Transfer, DuplicateChargesWhatEachRacerReceived) {
    make(1 << 20, {loopLink("a", "127.0.0.2"), loopLink("b", "127.0.0.3")});
    start(4, DownloadMode::stable, true);
    Json s = waitEnd();
    ASSERT_EQ(s["status"], "done") << s["message"];
    EXPECT_EQ(fileText(), content_);
    EXPECT_GE(usage("a") + usage("b"), content_.size());
    EXPECT_LE(usage("a"), static_cast<uint64_t>(server_->sentTo("127.0.0.2")));
    EXPECT_LE(usage("b"), static_cast<uint64_t>(server_->sentTo("127.0.0.3")));
    std::this_thread::sleep_for(200ms);  // losers clean up after the winner
    for (const auto& e : std::filesystem::directory_iterator(
             s["PartDir"].is_string() ? s["PartDir"].get<std::string>()
                                      : std::string(dl_->current()->PartDir))) {
        EXPECT_EQ(e.path().string().find(".tmp-"), std::string::npos) << e.path();
    }
}

// A racer whose answer is of no use leaves no file behind and is charged
// nothing: the chunk's bytes come from the other link. When both racers fail, the
// chunk falls back to failover and fails with the server's fault.
TEST_F(Transfer, DuplicateRaceOutlivesABadRacer) {
    make(1 << 20, {loopLink("a", "127.0.0.2"), loopLink("b", "127.0.0.3")});
    auto leftovers = [](const std::string& partDir) {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(partDir, ec)) {
            if (e.path().string().find(".tmp-") != std::string::npos) out.push_back(e.path());
        }
        return out;
    };
    // Losers clean up after the winner has ended the chunk.
    auto settledLeftovers = [&](const std::string& partDir) {
        for (int i = 0; i < 500 && !leftovers(partDir).empty(); ++i) {
            std::this_thread::sleep_for(10ms);
        }
        return leftovers(partDir);
    };
    const Misbehave bad[] = {Misbehave::DropMidBody, Misbehave::IgnoreRange,
                             Misbehave::TooMuch,     Misbehave::TooLittle,
                             Misbehave::Forbidden,   Misbehave::ChangedETag};
    for (Misbehave m : bad) {
        SCOPED_TRACE(static_cast<int>(m));
        std::error_code ec;
        std::filesystem::remove_all(dir_.path(), ec);
        std::filesystem::create_directories(dir_.path());
        server_->set(Misbehave::None);
        server_->set(m, "127.0.0.2");
        {
            std::lock_guard g(mu_);
            usage_.clear();
        }
        auto job = start(4, DownloadMode::stable, true);
        Json s = waitEnd();
        ASSERT_EQ(s["status"], "done") << s["message"];
        EXPECT_EQ(fileText(), content_);
        // The file came over b. (The chunk's "link" may still name a: a
        // racer that only starts once the part is whole takes it as its own.)
        // What reached a is charged to a, never more than was sent to it.
        EXPECT_LE(usage("a"), static_cast<uint64_t>(server_->sentTo("127.0.0.2")));
        EXPECT_GE(usage("b"), content_.size());
        EXPECT_EQ(settledLeftovers(job->PartDir), std::vector<std::string>{});
    }

    server_->set(Misbehave::IgnoreRange, "127.0.0.2");
    server_->set(Misbehave::IgnoreRange, "127.0.0.3");
    std::filesystem::remove(dir_ / "file.bin");
    {
        std::lock_guard g(mu_);
        usage_.clear();
    }
    // Both racers of every section are refused a range: the server ignores
    // ranges throughout, so the file comes whole on one link, no racer's
    // file left behind.
    auto job = start(2, DownloadMode::stable, true);
    Json s = waitEnd();
    ASSERT_EQ(s["status"], "done") << s["message"];
    EXPECT_EQ(fileText(), content_);
    EXPECT_TRUE(s.contains("singleLink")) << s.dump();
    EXPECT_EQ(settledLeftovers(job->PartDir), std::vector<std::string>{});
    EXPECT_FALSE(std::filesystem::exists(partFile(job->PartDir, 0)));
}

TEST_F(Transfer, StalePartsAreNotJoined) {
    make(1 << 20, {loopLink("a", "127.0.0.2")});
    start(4);
    ASSERT_EQ(waitEnd()["status"], "done");
    server_->clearSeen();
    start(4);  // same URL, file and plan: the parts are the file's
    ASSERT_EQ(waitEnd()["status"], "done");
    EXPECT_EQ(server_->gets(), 0u);

    // Same plan, but the file changed on the server: nothing old is kept.
    std::string changed = content_;
    server_->setETag("\"v2\"");
    start(4);
    ASSERT_EQ(waitEnd()["status"], "done");
    EXPECT_EQ(server_->gets(), 4u);
    server_->clearSeen();
    start(8);  // another plan
    ASSERT_EQ(waitEnd()["status"], "done");
    EXPECT_EQ(server_->gets(), 8u);
    EXPECT_EQ(fileText(), content_);
}

// Finished sections are joined while the others still arrive, into a file of
// the part folder, so the destination appears only whole. A run that ends
// midway (here the downloader goes without a word, as in a crash) leaves its
// joined prefix: the next start goes on from it as far as the manifest
// recorded it, joins again from the part files when that record, the joined
// file or its length cannot be trusted, and never fetches a byte twice.
TEST_F(Transfer, TheJoinGoesOnAfterACrashWithoutFetchingAgain) {
    namespace fs = std::filesystem;
    constexpr int64_t kChunk = 512 << 10;
    struct Case {
        const char* name;
        std::function<void(Json& manifest, const fs::path& joining)> edit;
    };
    const Case cases[] = {
        {"as left", [](Json&, const fs::path&) {}},
        {"no record (a crash before it)", [](Json& m, const fs::path&) { m["joined"] = 0; }},
        {"the joined file gone", [](Json&, const fs::path& f) { fs::remove(f); }},
        {"the joined file cut short",
         [](Json& m, const fs::path& f) {
             fs::resize_file(f, static_cast<uintmax_t>(m["joined"].get<int64_t>() / 2));
         }},
        {"bytes after the recorded prefix",
         [](Json&, const fs::path& f) {
             std::ofstream(f, std::ios::app | std::ios::binary) << std::string(1000, 'x');
         }},
        {"a record between sections", [](Json& m, const fs::path&) { m["joined"] = 1234; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dl_.reset();
        for (const auto& e : fs::directory_iterator(dir_.path())) fs::remove_all(e.path());
        make(8 * kChunk, {loopLink("a", "127.0.0.2")});
        // With a validator a part goes on from its last byte, nothing fetched again.
        server_->setValidators("\"v1\"", "");
        server_->setPace(20ms);
        auto job = start(8, DownloadMode::spread, false, 1);  // one section after another
        ASSERT_TRUE(job);
        const fs::path dest = dir_ / "file.bin";
        fs::path joining;
        for (int i = 0; i < 1000; ++i) {
            std::string dir;
            {
                MutexLock g(job->mu);
                dir = job->PartDir;
            }
            std::error_code ec;
            if (!dir.empty() && fs::file_size(joiningFile(dir), ec) >= 2 * kChunk && !ec) {
                joining = joiningFile(dir);
                break;
            }
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_FALSE(joining.empty()) << dl_->status().dump();
        EXPECT_FALSE(fs::exists(dest)) << "the destination exists before the download is whole";
        dl_.reset();
        EXPECT_FALSE(fs::exists(dest));
        const fs::path manifest = joining.parent_path() / "manifest.json";
        auto m = parseJson(readFile(manifest).value_or(""));
        ASSERT_TRUE(m) << manifest;
        EXPECT_GE((*m)["joined"].get<int64_t>(), 2 * kChunk);
        EXPECT_LT((*m)["joined"].get<int64_t>(), 8 * kChunk);
        c.edit(*m, joining);
        ASSERT_TRUE(writeFileAtomic(manifest, toIndentedJson(*m)));
        // Pieces the server handed to a socket whose reader was gone count
        // as sent before.
        auto sent = [&] { return server_->sentTo("127.0.0.2"); };
        int64_t sentBefore = sent();
        for (int64_t was = -1; was != sentBefore; sentBefore = sent()) {
            was = sentBefore;
            std::this_thread::sleep_for(100ms);
        }
        int64_t have = 0;
        for (int i = 0; i < 8; ++i) {
            std::error_code ec;
            const auto n = fs::file_size(partFile(joining.parent_path(), i), ec);
            have += ec ? 0 : static_cast<int64_t>(n);
        }
        server_->setPace(0us);
        dl_ = std::make_unique<Downloader>(deps_);
        ASSERT_TRUE(dl_->restoreInterrupted());
        ASSERT_TRUE(dl_->resume());
        const Json s = waitEnd();
        ASSERT_EQ(s["status"], "done") << s["message"];
        EXPECT_EQ(fileText(), content_);
        EXPECT_EQ(s["actualSha256"], sha256Hex(content_));
        EXPECT_LE(sent() - sentBefore, static_cast<int64_t>(content_.size()) - have);
        EXPECT_FALSE(fs::exists(joining)) << "the joined file became the destination";
    }
}

// Pause and Resume in quick turns: each run's tasks belong to their run, so
// an old task never ends a new run early, and no part file is truncated.
TEST_F(Transfer, PauseResumeRaceKeepsPartsAndCompletes) {
    make(2 << 20, {loopLink("a", "127.0.0.2"), loopLink("b", "127.0.0.3")});
    server_->setPace(2ms);
    auto job = start(8);
    waitBytes(200000);
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(dl_->pause());
        ASSERT_TRUE(dl_->resume());
    }
    ASSERT_TRUE(dl_->pause());
    Json s = waitEnd();
    ASSERT_EQ(s["status"], "paused") << s["message"];
    std::map<int, int64_t> before;
    for (const Json& c : s["chunks"]) {
        std::error_code ec;
        const auto n = std::filesystem::file_size(partFile(job->PartDir, c["index"]), ec);
        before[c["index"]] = ec ? 0 : static_cast<int64_t>(n);
    }
    server_->setPace(0us);
    server_->clearSeen();
    ASSERT_TRUE(dl_->resume());
    s = waitEnd();
    ASSERT_EQ(s["status"], "done") << s["message"];
    EXPECT_EQ(fileText(), content_);
    for (const auto& seen : server_->seen()) {
        if (seen.method != "GET") continue;
        const int64_t from = std::stoll(seen.range);
        const int idx = static_cast<int>(from / (256 << 10));
        EXPECT_EQ(from, int64_t(idx) * (256 << 10) + before[idx]) << seen.range;
    }
}

TEST_F(Transfer, IncreaseSplitsARunningSectionAndCancelDeletes) {
    make(2 << 20, {loopLink("a", "127.0.0.2"), loopLink("b", "127.0.0.3")});
    server_->setPace(3ms);
    start(1);
    waitBytes(100000);
    auto idx = dl_->increaseSections();
    ASSERT_TRUE(idx) << idx.error().message();
    EXPECT_EQ(*idx, 1);
    server_->setPace(0us);
    Json s = waitEnd();
    ASSERT_EQ(s["status"], "done") << s["message"];
    EXPECT_EQ(s["chunks"].size(), 2u);
    EXPECT_EQ(s["chunks"][1]["link"], "b");
    EXPECT_EQ(fileText(), content_);
    auto again = dl_->increaseSections();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), "no download is running");

    // Paused, then cancelled with delete: parts and file go at once.
    server_->setPace(3ms);
    std::filesystem::remove(dir_ / "file.bin");
    auto job = start(4, DownloadMode::stable);  // another plan: fetched anew
    waitBytes(50000);
    ASSERT_TRUE(dl_->pause());
    ASSERT_TRUE(dl_->waitRunEnded(10s));
    ASSERT_TRUE(dl_->cancel(true));
    EXPECT_FALSE(std::filesystem::exists(job->PartDir));
    EXPECT_FALSE(std::filesystem::exists(dir_ / "file.bin"));
    EXPECT_EQ(dl_->status()["status"], "cancelled");
    EXPECT_EQ(dl_->resume().has_value(), true);  // cancelled can be resumed
    server_->setPace(0us);
    EXPECT_EQ(waitEnd()["status"], "done");
}

// A destination the file cannot be written to fails the start itself, before
// the probe: nothing is fetched only to fail at the join, and the job before
// stays current (and resumable).
TEST_F(Transfer, DestinationIsCheckedBeforeAnyRequest) {
    make(4096, {loopLink("a", "127.0.0.2")});
    std::ofstream(dir_ / "blocker") << "x";
    std::filesystem::create_directories(dir_ / "taken" / "file.bin");
    // (A name too long is shortened instead: see good_citizen_linux_test.cpp.)
    const std::string nulFolder = (dir_ / "x").string() + std::string("\0y", 2);
    struct Case {
        std::string destDir;
        std::string filename;
        std::string prefix;
        std::string suffix;
    };
    const Case cases[] = {
        {(dir_ / "blocker" / "sub").string(), "",
         "Could not create the download folder " + (dir_ / "blocker" / "sub").string() +
             ": Not a directory",
         ". Choose another download folder."},
        {(dir_ / "taken").string(), "", (dir_ / "taken" / "file.bin").string() + " is a folder",
         "Choose another file name, or move that folder away."},
        {"/sys", "", "Cannot write /sys/file.bin: ",
         ". Choose another download folder, or allow writing to this one."},
        {nulFolder, "", "The download folder \"",
         "contains a NUL character, which no folder name can hold. "
         "Choose another download folder."},
    };
    server_->set(Misbehave::Forbidden);
    auto before = start(2);
    ASSERT_EQ(waitEnd()["status"], "failed");
    server_->clearSeen();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.destDir + " / " + c.filename);
        DownloadRequest r;
        r.url = server_->url();
        r.destDir = c.destDir;
        r.filename = c.filename;
        r.overwrite = true;  // else a folder in the way is kept and another name taken
        auto job = dl_->start(r);
        ASSERT_FALSE(job);
        EXPECT_TRUE(job.error().message().starts_with(c.prefix)) << job.error().message();
        EXPECT_TRUE(job.error().message().ends_with(c.suffix)) << job.error().message();
        EXPECT_EQ(dl_->current(), before);
    }
    EXPECT_TRUE(server_->seen().empty());

    // A resumed run meets the folder as it is now.
    std::filesystem::create_directories(dir_ / "file.bin");
    ASSERT_TRUE(dl_->resume());
    Json s = waitEnd();
    EXPECT_EQ(s["status"], "failed");
    EXPECT_TRUE(
        s["message"].get<std::string>().starts_with((dir_ / "file.bin").string() + " is a folder"))
        << s["message"];
    EXPECT_TRUE(server_->seen().empty());

    // An existing file is no obstacle: the join replaces it.
    std::filesystem::remove(dir_ / "file.bin");
    std::ofstream(dir_ / "file.bin") << "an older file of the same name";
    server_->set(Misbehave::None);
    ASSERT_TRUE(dl_->resume());
    s = waitEnd();
    ASSERT_EQ(s["status"], "done") << s["message"];
    EXPECT_EQ(fileText(), content_);
}

TEST_F(Transfer, BadInputEndsFailedWithItsText) {
    make(100, {loopLink("a", "127.0.0.2")});
    struct Case {
        std::string url;
        std::string message;
    };
    const Case cases[] = {
        {"ftp://127.0.0.1/x", "Bad URL: unsupported protocol scheme \"ftp\""},
        {"http://127.0.0.1:1/x", "Could not reach the URL (a): "},
    };
    for (const Case& c : cases) {
        DownloadRequest r;
        r.url = c.url;
        ASSERT_TRUE(dl_->start(r));
        Json s = waitEnd();
        EXPECT_EQ(s["status"], "failed");
        EXPECT_TRUE(s["message"].get<std::string>().starts_with(c.message)) << s["message"];
    }
    // A parts folder that cannot be created (a file holds its name).
    std::filesystem::create_directories(dir_ / "blocked");
    std::ofstream(dir_ / "blocked" / ".parts") << "x";
    DownloadRequest r;
    r.url = server_->url();
    r.destDir = (dir_ / "blocked").string();
    ASSERT_TRUE(dl_->start(r));
    Json s = waitEnd();
    EXPECT_EQ(s["status"], "failed");
    EXPECT_TRUE(s["message"].get<std::string>().starts_with("Could not create parts folder: "))
        << s["message"];

    // No range support: fetched whole on the first link.
    server_->setRanges(false);
    r.destDir.clear();
    r.expectedSHA = "  " + sha256Hex(content_) + " ";
    for (char& ch : r.expectedSHA)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    ASSERT_TRUE(dl_->start(r));
    s = waitEnd();
    ASSERT_EQ(s["status"], "done") << s["message"];
    EXPECT_TRUE(s["chunks"].is_null());
    EXPECT_EQ(s["singleLink"], "a");
    EXPECT_EQ(s["size"], 100);
    EXPECT_EQ(s["totalBytes"], 100);
    EXPECT_EQ(s["shaOk"], true);
    EXPECT_EQ(fileText(), content_);

    // No link at all.
    {
        std::lock_guard g(mu_);
        links_.clear();
    }
    ASSERT_TRUE(dl_->start(r));
    s = waitEnd();
    EXPECT_TRUE(s["message"].get<std::string>().starts_with("No healthy enabled link available."))
        << s["message"];
}

}  // namespace
}  // namespace veltrano
