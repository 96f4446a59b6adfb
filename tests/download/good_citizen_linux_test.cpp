// The downloader against servers that limit or misreport, and its own life
// cycle under quick user actions. Links are loopback addresses (127.0.0.2,
// 127.0.0.3), so the server sees which link a request left on.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <thread>

#include "common/files.h"
#include "download/download.h"
#include "download/misbehaving_server.h"
#include "support/loop_links.h"
#include "support/temp_dir.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;
using testing::loopLink;
using testing::Misbehave;

size_t liveThreads() {
    size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}

class Citizen : public ::testing::Test {
protected:
    void make(size_t size, std::vector<Link> links) {
        content_ = testing::randomContent(size, 7);
        server_ = std::make_unique<testing::MisbehavingServer>(content_);
        links_ = std::move(links);
        DownloadDeps deps;
        deps.eligibleLinks = [this] {
            std::lock_guard g(mu_);
            std::vector<Link> out;
            for (const Link& l : links_) {
                // As the program's own choice does: a link at its cap is out.
                if (l.healthy && !(l.capMB >= 1 && l.usedMB >= static_cast<double>(l.capMB)))
                    out.push_back(l);
            }
            return out;
        };
        deps.clientFor = [](const Link& l) {
            return std::make_unique<HttpClient>(HttpBinding{l.ip, ""});
        };
        deps.addUsage = [this](const std::string& name, uint64_t bytes) {
            std::lock_guard g(mu_);
            usage_[name] += bytes;
            for (Link& l : links_) {
                if (l.name == name) l.usedMB += static_cast<double>(bytes) / 1048576.0;
            }
        };
        deps.downloadDir = [this] { return dir_.path().string(); };
        deps.stopTimeout = 5s;
        deps.stallTimeout = 1500ms;
        dl_ = std::make_unique<Downloader>(std::move(deps));
    }
    void TearDown() override { dl_.reset(); }

    DownloadRequest request(int chunks) {
        DownloadRequest r;
        r.url = server_->url();
        r.chunks = chunks;
        r.overwrite = true;  // the tests reuse one folder and one name
        return r;
    }
    std::shared_ptr<Job> start(int chunks) {
        auto job = dl_->start(request(chunks));
        EXPECT_TRUE(job) << job.error().message();
        return job ? job->job : nullptr;
    }
    Json waitEnd() {
        EXPECT_TRUE(dl_->waitRunEnded(60s)) << dl_->status().dump();
        return dl_->status();
    }
    std::string fileText(const std::string& name = "file.bin") {
        return readFile(dir_ / name).value_or("");
    }
    void setLink(const std::string& name, bool healthy, int64_t capMB = 0) {
        std::lock_guard g(mu_);
        for (Link& l : links_) {
            if (l.name == name) {
                l.healthy = healthy;
                l.capMB = capMB;
            }
        }
    }
    void waitFor(const std::function<bool()>& ready) {
        for (int i = 0; i < 3000 && !ready(); ++i) std::this_thread::sleep_for(5ms);
    }
    int64_t totalBytes() { return dl_->status()["totalBytes"].get<int64_t>(); }
    uint64_t usage(const std::string& name) {
        std::lock_guard g(mu_);
        return usage_[name];
    }
    // The owner's end, given a generous while: a hang fails the test
    // instead of hanging the suite.
    void destroyOrAbort() {
        auto gone = std::async(std::launch::async, [this] { dl_.reset(); });
        if (gone.wait_for(60s) != std::future_status::ready) {
            ADD_FAILURE() << "the downloader's destruction never returned";
            std::fflush(nullptr);
            std::abort();
        }
    }

    veltrano::testing::TempDir dir_;
    std::string content_;
    std::unique_ptr<testing::MisbehavingServer> server_;
    std::mutex mu_;
    std::vector<Link> links_;
    std::map<std::string, uint64_t> usage_;
    std::unique_ptr<Downloader> dl_;
};

// A start right after a cancel waits for the cancelled run's tasks, which
// signal their end on their own job: every start runs to its end, no task
// is left waiting, and the owner's end returns even with a run in flight.
TEST_F(Citizen, CancelThenStartAtOnceNeverWedges) {
    make(1 << 20, {loopLink("a", "127.0.0.2"), loopLink("b", "127.0.0.3")});
    server_->setPace(1ms);
    const size_t before = liveThreads();
    std::vector<std::shared_ptr<Job>> jobs;
    for (int i = 0; i < 200; ++i) {
        auto job = start(4);
        ASSERT_TRUE(job) << "start " << i;
        jobs.push_back(job);
        ASSERT_TRUE(dl_->cancel(false)) << "cancel " << i;
    }
    server_->setPace(0us);
    start(4);
    Json s = waitEnd();
    ASSERT_EQ(s["status"], "done") << s["message"];
    EXPECT_EQ(fileText(), content_);
    for (size_t i = 0; i < jobs.size(); ++i) {
        MutexLock g(jobs[i]->mu);
        EXPECT_TRUE(jobs[i]->run->ended) << "run " << i << " never ended";
        EXPECT_EQ(jobs[i]->Status, JobStatus::cancelled) << i;
        EXPECT_FALSE(jobs[i]->Message.empty()) << i;
    }
    // Ended tasks are joined as new ones start; what is left is a handful.
    size_t now = liveThreads();
    for (int i = 0; i < 100 && now > before + 8; ++i) {
        std::this_thread::sleep_for(50ms);
        now = liveThreads();
    }
    EXPECT_LE(now, before + 8) << "threads before: " << before;

    server_->setPace(1ms);
    start(4);
    ASSERT_TRUE(dl_->cancel(false));
    start(4);
    destroyOrAbort();
}

// A HEAD whose length is wrong (the range answers' totals say the truth)
// never makes a file of the wrong length: the run plans again for the
// size the server's range answers give.
TEST_F(Citizen, AWrongLengthFromHeadNeverMakesAShortFile) {
    for (int64_t delta : {-1000, 1000}) {
        SCOPED_TRACE(delta);
        make(1 << 20, {loopLink("a", "127.0.0.2"), loopLink("b", "127.0.0.3")});
        server_->setHeadSizeDelta(delta);
        start(4);
        Json s = waitEnd();
        ASSERT_EQ(s["status"], "done") << s["message"];
        EXPECT_EQ(s["size"], static_cast<int64_t>(content_.size()));
        EXPECT_EQ(fileText(), content_);
        dl_.reset();
    }
}

// An existing file is kept: the download is saved under the next free
// name, which the status shows; asked to overwrite, it replaces the file.
TEST_F(Citizen, AnExistingFileIsKeptUnlessOverwriteIsAsked) {
    make(64 << 10, {loopLink("a", "127.0.0.2")});
    ASSERT_TRUE(writeFileAtomic(dir_ / "file.bin", "mine"));
    DownloadRequest keep = request(2);
    keep.overwrite = false;
    ASSERT_TRUE(dl_->start(keep));
    Json s = waitEnd();
    ASSERT_EQ(s["status"], "done") << s["message"];
    EXPECT_EQ(fileText(), "mine");
    EXPECT_EQ(s["filename"], "file (1).bin");
    EXPECT_EQ(s["destPath"], (dir_ / "file (1).bin").string());
    EXPECT_EQ(fileText("file (1).bin"), content_);
    EXPECT_NE(s["message"].get<std::string>().find("file (1).bin"), std::string::npos);

    DownloadRequest r = request(2);
    r.overwrite = true;
    ASSERT_TRUE(dl_->start(r));
    s = waitEnd();
    ASSERT_EQ(s["status"], "done") << s["message"];
    EXPECT_EQ(s["filename"], "file.bin");
    EXPECT_EQ(fileText(), content_);
}

// Sections wait for one of a few connections per link; a server that
// limits connections per client, or asks to come back later, is asked
// again with fewer instead of failing the job.
TEST_F(Citizen, BusyServersAreAskedAgainWithFewerConnections) {
    struct Case {
        const char* name;
        int limit;
        int busy;
        const char* retryAfter;
    };
    const Case cases[] = {
        {"two connections per client", 2, 0, ""},
        {"503 with Retry-After three times", 0, 3, "1"},
        {"503 without Retry-After three times", 0, 3, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        make(4 << 20, {loopLink("a", "127.0.0.2"), loopLink("b", "127.0.0.3")});
        server_->setPace(200us);
        server_->setConnectionLimit(c.limit);
        server_->setBusy(c.busy, c.retryAfter);
        start(32);
        Json s = waitEnd();
        ASSERT_EQ(s["status"], "done") << s["message"];
        EXPECT_EQ(fileText(), content_);
        // Never more than the setting per link, whatever the sections.
        EXPECT_LE(server_->peakPerClient(), 6);
        if (c.busy > 0) {
            EXPECT_EQ(server_->busyAnswers(), c.busy);
        }
        dl_.reset();
    }
}

// A server that ignores ranges now and then gets the section asked again;
// one that ignores them throughout is fetched whole, on one connection.
TEST_F(Citizen, RangesIgnoredNowAndThenOrThroughout) {
    make(2 << 20, {loopLink("a", "127.0.0.2"), loopLink("b", "127.0.0.3")});
    server_->setIgnoreEvery(3);
    start(8);
    Json s = waitEnd();
    ASSERT_EQ(s["status"], "done") << s["message"];
    EXPECT_EQ(fileText(), content_);
    EXPECT_FALSE(s["chunks"].is_null());

    server_->setIgnoreEvery(0);
    server_->set(Misbehave::IgnoreRange);
    DownloadRequest r = request(8);
    r.url = server_->url("/whole.bin");  // parts of its own
    ASSERT_TRUE(dl_->start(r));
    s = waitEnd();
    ASSERT_EQ(s["status"], "done") << s["message"];
    EXPECT_EQ(fileText("whole.bin"), content_);
    EXPECT_TRUE(s.contains("singleLink")) << s.dump();
}

// The smaller honesty cases: an empty file is no sign of a server without
// ranges; an error page's length is not the file's size; a name too long
// for the file system is shortened and the message says so.
TEST_F(Citizen, EmptyFilesErrorPagesAndLongNames) {
    make(0, {loopLink("a", "127.0.0.2")});
    start(8);
    Json s = waitEnd();
    ASSERT_EQ(s["status"], "done") << s["message"];
    EXPECT_EQ(s["message"].get<std::string>().find("Range"), std::string::npos) << s["message"];
    EXPECT_NE(s["message"].get<std::string>().find("empty"), std::string::npos) << s["message"];
    EXPECT_TRUE(std::filesystem::exists(dir_ / "file.bin"));
    dl_.reset();

    make(4096, {loopLink("a", "127.0.0.2")});
    server_->setMissing(true);
    start(8);
    s = waitEnd();
    ASSERT_EQ(s["status"], "failed") << s["message"];
    EXPECT_EQ(s["size"], -1);
    EXPECT_NE(s["message"].get<std::string>().find("404"), std::string::npos) << s["message"];

    server_->setMissing(false);
    DownloadRequest r = request(2);
    r.filename = std::string(296, 'n') + ".bin";
    auto started = dl_->start(r);
    ASSERT_TRUE(started) << started.error().message();
    s = waitEnd();
    ASSERT_EQ(s["status"], "done") << s["message"];
    const std::string name = s["filename"];
    EXPECT_EQ(name, std::string(251, 'n') + ".bin");
    EXPECT_EQ(fileText(name), content_);
    EXPECT_NE(s["message"].get<std::string>().find("too long"), std::string::npos) << s["message"];
}

// A section that moves (its link left the eligible list) is no failure,
// however often it moves: here every section leaves a, then b, then comes
// back to a, and the job still ends done.
TEST_F(Citizen, MovedSectionsNeverFailTheJob) {
    make(2 << 20, {loopLink("a", "127.0.0.2"), loopLink("b", "127.0.0.3")});
    server_->setPace(2ms);
    start(4);
    waitFor([&] { return totalBytes() > 256 << 10; });
    setLink("a", false);
    waitFor([&] { return totalBytes() > 768 << 10; });
    setLink("a", true);
    setLink("b", false);
    server_->setPace(0us);
    Json s = waitEnd();
    ASSERT_EQ(s["status"], "done") << s["message"];
    EXPECT_EQ(fileText(), content_);
}

// Every byte that arrives on a link is charged to it, moved and stopped
// transfers included, and a cap reached mid-download stops the link's
// transfers there, their rest going to the link under cap.
TEST_F(Citizen, CapsHoldAndEveryByteIsCharged) {
    const int64_t MiB = 1 << 20;
    make(6 << 20, {loopLink("a", "127.0.0.2"), loopLink("b", "127.0.0.3")});
    server_->setPace(40ms);
    start(8);
    waitFor([&] { return usage("a") > 0 || totalBytes() > MiB; });
    setLink("a", true, 2);  // 2 MB, set while a's transfers run
    Json s = waitEnd();
    ASSERT_EQ(s["status"], "done") << s["message"];
    EXPECT_EQ(fileText(), content_);
    EXPECT_LE(usage("a"), static_cast<uint64_t>(2 * MiB + 64 * 1024)) << "the cap held";
    EXPECT_GE(usage("a") + usage("b"), content_.size()) << "every byte of the file was charged";
    // Charged is what arrived: never more than the server sent each link.
    EXPECT_LE(usage("a"), static_cast<uint64_t>(server_->sentTo("127.0.0.2")));
    EXPECT_LE(usage("b"), static_cast<uint64_t>(server_->sentTo("127.0.0.3")));
}

}  // namespace
}  // namespace veltrano
