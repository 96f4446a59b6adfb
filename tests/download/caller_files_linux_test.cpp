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
        fs::create_directories(dir_ / "default");
        dl_ = std::make_unique<Downloader>(deps());
    }
    void TearDown() override { dl_.reset(); }

    DownloadDeps deps() {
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
        deps.jobFile = dir_ / "download-job.json";
        return deps;
    }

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

// The program ends mid-download (here its downloader goes without a word,
// as in a crash). The next start brings the job back paused, and Resume
// writes as the user who started it — also when the manifest is of an
// earlier version without the ids, or names ids its owner may not act as.
TEST_F(CallerFiles, AnInterruptedDownloadComesBackPausedAndGoesOnAsItsCaller) {
    SKIP_UNLESS_ROOT();
    const fs::path mine = folder(dir_ / "mine", kUser, fs::perms(0755));
    struct Case {
        const char* name;
        std::function<void(Json&)> edit;  // of the manifest the crash left
    };
    const Case cases[] = {
        {"as written", [](Json&) {}},
        {"earlier version",
         [](Json& m) {
             for (const char* k : {"uid", "gid", "groups", "state", "filename", "id"}) m.erase(k);
         }},
        {"names root", [](Json& m) { m["uid"] = 0, m["gid"] = 0, m["groups"] = {0}; }},
    };
    // With a validator a part goes on from its last byte, nothing fetched again.
    server_->setValidators("\"v1\"", "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dest = mine / c.name;
        server_->setPace(20ms);
        auto job = start(dest, kCaller, DownloadMode::spread);
        ASSERT_TRUE(job) << job.error().message();
        for (int i = 0; i < 500 && dl_->status()["totalBytes"].get<int64_t>() < 64 * 1024; ++i)
            std::this_thread::sleep_for(10ms);
        dl_.reset();
        const Json partsBefore = [&] {
            Json sizes = Json::object();
            for (const auto& e : fs::directory_iterator(dest / ".parts")) {
                for (const auto& p : fs::directory_iterator(e.path()))
                    sizes[p.path().filename().string()] = fs::file_size(p.path());
            }
            return sizes;
        }();
        const fs::path partDir = fs::directory_iterator(dest / ".parts")->path();
        const fs::path manifest = partDir / "manifest.json";
        auto m = parseJson(readFile(manifest).value_or(""));
        ASSERT_TRUE(m) << manifest;
        EXPECT_EQ((*m)["uid"], kUser);
        c.edit(*m);
        ASSERT_TRUE(writeFileAtomic(manifest, toIndentedJson(*m)));
        ASSERT_EQ(::chown(manifest.c_str(), kUser, kUser), 0);
        // The server hands a piece or two more to a socket whose reader is
        // gone before it notices: those count as sent before.
        auto sent = [&] { return server_->sentTo("127.0.0.2") + server_->sentTo("127.0.0.3"); };
        int64_t sentBefore = sent();
        for (int64_t was = -1; was != sentBefore; sentBefore = sent()) {
            was = sentBefore;
            std::this_thread::sleep_for(100ms);
        }
        server_->setPace(0us);

        dl_ = std::make_unique<Downloader>(deps());
        ASSERT_TRUE(dl_->restoreInterrupted());
        const Json paused = dl_->status();
        EXPECT_EQ(paused["status"], "paused") << paused.dump();
        EXPECT_EQ(paused["url"], server_->url());
        EXPECT_EQ(paused["filename"], "file.bin");
        EXPECT_EQ(paused["destPath"], (dest / "file.bin").string());
        int64_t have = 0;
        for (const auto& [name, size] : partsBefore.items()) {
            if (name.starts_with("chunk-")) have += size.get<int64_t>();
        }
        EXPECT_EQ(paused["totalBytes"], have);
        EXPECT_GT(have, 0);

        ASSERT_TRUE(dl_->resume());
        const Json s = waitEnd();
        ASSERT_EQ(s["status"], "done") << s["message"];
        EXPECT_EQ(readFile(dest / "file.bin").value_or(""), content_);
        for (const fs::path& p : entriesUnder(dest)) {
            EXPECT_EQ(ownerOf(p), std::make_pair(kUser, kUser)) << p;
        }
        // What was on disk was not asked for again.
        const int64_t sentAfter = sent();
        EXPECT_LE(sentAfter - sentBefore, static_cast<int64_t>(content_.size()) - have);
        // Done for good: the next start brings nothing back.
        dl_ = std::make_unique<Downloader>(deps());
        EXPECT_FALSE(dl_->restoreInterrupted());
    }
}

}  // namespace
}  // namespace veltrano
