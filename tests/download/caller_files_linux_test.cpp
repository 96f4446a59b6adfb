// Whose files a download makes: the request's caller's, made with the
// caller's own permissions, never where the caller could not write. The
// caller is a uid without a passwd entry (the machine's users are never
// touched); acting as it needs root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "common/files.h"
#include "download/download.h"
#include "download/misbehaving_server.h"
#include "support/temp_dir.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::uint32_t kUser = 4321;
const Caller kCaller{.uid = kUser, .gid = kUser, .groups = {}};

#define SKIP_UNLESS_ROOT()                                                 \
    if (::geteuid() != 0)                                                  \
    GTEST_SKIP() << "acting as another user needs root (run the tests as " \
                    "root)"

std::pair<std::uint32_t, std::uint32_t> ownerOf(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return {~0u, ~0u};
    return {st.st_uid, st.st_gid};
}

// Everything under `root`, `root` itself left out.
std::vector<fs::path> entriesUnder(const fs::path& root) {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(e.path());
    return out;
}

fs::path folder(const fs::path& p, std::uint32_t uid, fs::perms mode) {
    fs::create_directories(p);
    EXPECT_EQ(::chown(p.c_str(), uid, uid), 0);
    fs::permissions(p, mode, fs::perm_options::replace);
    return p;
}

std::string someContent(size_t n) {
    std::mt19937 gen(7);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(gen());
    return s;
}

class CallerFiles : public ::testing::Test {
protected:
    void SetUp() override {
        content_ = someContent(600 * 1024);
        server_ = std::make_unique<testing::MisbehavingServer>(content_);
        DownloadDeps deps;
        deps.eligibleLinks = [] {
            std::vector<Link> links;
            for (const char* ip : {"127.0.0.2", "127.0.0.3"}) {
                Link l;
                l.name = ip;
                l.ip = ip;
                l.up = l.healthy = true;
                links.push_back(l);
            }
            return links;
        };
        deps.clientFor = [](const Link& l) {
            return std::make_unique<HttpClient>(HttpBinding{l.ip, ""});
        };
        // The program's default folder: root's, as the service has it.
        deps.downloadDir = [this] { return (dir_ / "default").string(); };
        fs::create_directories(dir_ / "default");
        dl_ = std::make_unique<Downloader>(std::move(deps));
    }
    void TearDown() override { dl_.reset(); }

    Result<StartedJob> start(const fs::path& destDir, ActingAs as, DownloadMode mode,
                             bool duplicate = false) {
        DownloadRequest r;
        r.url = server_->url();
        r.chunks = 4;
        r.mode = mode;
        r.duplicate = duplicate;
        r.destDir = destDir.empty() ? "" : destDir.string();
        r.caller = std::move(as);
        return dl_->start(r);
    }
    Json waitEnd() {
        EXPECT_TRUE(dl_->waitRunEnded(30s)) << dl_->status().dump();
        return dl_->status();
    }

    testing::TempDir dir_;
    std::string content_;
    std::unique_ptr<testing::MisbehavingServer> server_;
    std::unique_ptr<Downloader> dl_;
};

TEST_F(CallerFiles, EveryFileAndFolderOfTheDownloadBelongsToTheCaller) {
    SKIP_UNLESS_ROOT();
    const fs::path mine = folder(dir_ / "mine", kUser, fs::perms(0755));
    struct Case {
        const char* name;
        DownloadMode mode;
        bool duplicate;
        bool ranges;
    };
    // Each way a run writes: part files appended, racers' files renamed,
    // the whole file in one go.
    const Case cases[] = {
        {"spread", DownloadMode::spread, false, true},
        {"stable-duplicate", DownloadMode::stable, true, true},
        {"no-ranges", DownloadMode::spread, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_->setRanges(c.ranges);
        const fs::path dest = mine / c.name / "deeper";
        auto job = start(dest, kCaller, c.mode, c.duplicate);
        ASSERT_TRUE(job) << job.error().message();
        const Json s = waitEnd();
        ASSERT_EQ(s["status"], "done") << s["message"];
        EXPECT_EQ(readFile(dest / "file.bin").value_or(""), content_);
        const auto entries = entriesUnder(mine / c.name);
        EXPECT_GE(entries.size(), c.ranges ? 5u : 2u);  // folders, manifest, parts
        for (const fs::path& p : entries) {
            EXPECT_EQ(ownerOf(p), std::make_pair(kUser, kUser)) << p;
        }
    }
}

TEST_F(CallerFiles, AFolderTheCallerMayNotWriteIsRefusedAndLeftAlone) {
    SKIP_UNLESS_ROOT();
    const fs::path rootOnly = folder(dir_ / "root-only", 0, fs::perms(0700));
    std::ofstream(rootOnly / "file.bin") << "root's own";
    struct Case {
        fs::path destDir;
        std::string message;
    };
    const Case cases[] = {
        {rootOnly, "You may not write to the folder " + rootOnly.string() +
                       ". Choose a folder of your own, or ask the PC's owner to let you write to "
                       "it."},
        {rootOnly / "sub", "You may not open the folder " + (rootOnly / "sub").string() +
                               " (or one of the folders above it). Choose a folder of your own, "
                               "or ask the PC's owner to let you in."},
        // No folder named: the program's default, which is root's.
        {"", "You may not write to the folder " + (dir_ / "default").string() +
                 ". Choose a folder of your own, or ask the PC's owner to let you write to it."},
    };
    const auto before = fs::last_write_time(rootOnly);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.destDir.string());
        auto job = start(c.destDir, kCaller, DownloadMode::spread);
        ASSERT_FALSE(job);
        EXPECT_EQ(job.error().kind(), ErrorKind::denied);
        EXPECT_EQ(job.error().message(), c.message);
    }
    EXPECT_TRUE(server_->seen().empty());
    EXPECT_EQ(entriesUnder(rootOnly), std::vector<fs::path>{rootOnly / "file.bin"});
    EXPECT_EQ(readFile(rootOnly / "file.bin").value_or(""), "root's own");
    EXPECT_EQ(fs::last_write_time(rootOnly), before);
    // The same folders are the program's to write for itself.
    auto own = start(rootOnly, std::nullopt, DownloadMode::spread);
    ASSERT_TRUE(own) << own.error().message();
    EXPECT_EQ(waitEnd()["status"], "done");
}

// A paused download has not written its destination yet: a file of that
// name is someone else's, and deleting the partial download leaves it.
TEST_F(CallerFiles, DeletingThePartialDownloadKeepsAFileTheJobDidNotWrite) {
    const fs::path dest = dir_ / "dl";
    fs::create_directories(dest);
    for (bool ranges : {true, false}) {
        SCOPED_TRACE(ranges ? "ranges" : "no ranges");
        std::ofstream(dest / "file.bin") << "an older file";
        server_->setRanges(ranges);
        server_->setPace(2ms);
        auto job = start(dest, std::nullopt, DownloadMode::spread);
        ASSERT_TRUE(job) << job.error().message();
        for (int i = 0; i < 500 && dl_->status()["totalBytes"].get<int64_t>() == 0; ++i)
            std::this_thread::sleep_for(10ms);
        if (ranges) {
            ASSERT_TRUE(dl_->pause());
            EXPECT_EQ(waitEnd()["status"], "paused");
            ASSERT_TRUE(dl_->cancel(true));
        } else {
            // The whole file is written in place from its first byte: the
            // file the job writes is its own, and goes.
            ASSERT_TRUE(dl_->cancel(true));
            EXPECT_EQ(waitEnd()["status"], "cancelled");
        }
        server_->setPace(0us);
        const fs::path written = dl_->status()["destPath"].get<std::string>();
        if (ranges) {
            EXPECT_EQ(readFile(dest / "file.bin").value_or(""), "an older file");
            EXPECT_TRUE(fs::is_empty(dest / ".parts"));
        } else {
            EXPECT_FALSE(fs::exists(written));
            if (written != dest / "file.bin") {
                EXPECT_EQ(readFile(dest / "file.bin").value_or(""), "an older file");
            }
        }
    }
}

}  // namespace
}  // namespace veltrano
