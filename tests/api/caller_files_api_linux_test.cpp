// The file routes for a caller who is not root: a folder the caller may not
// write to is refused with 403 and a sentence that says what to do, before
// any job exists, and the folder stays as it was. The requests go through
// the API tests' server with the caller filled in, as the server's access
// check hands them on. The caller is a uid without a passwd entry; acting as it
// needs root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <tuple>
#include <utility>

#include "app/api.h"
#include "common/files.h"
#include "common/json.h"
#include "support/api_test.h"
#include "support/base64.h"
#include "support/offline_deps.h"
#include "torrent/bencode.h"

namespace veltrano {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kUser = 4321;
const Caller kCaller{.uid = kUser, .gid = kUser, .groups = {}};

fs::path folder(const fs::path& p, std::uint32_t uid, fs::perms mode) {
    fs::create_directories(p);
    EXPECT_EQ(::chown(p.c_str(), uid, uid), 0);
    fs::permissions(p, mode, fs::perm_options::replace);
    return p;
}

// A one-file .torrent ("x", 5 bytes) in base64.
std::string torrentB64() {
    const std::string file = bencode(BValue(BDict{
        {"info",
         BDict{
             {"name", "x"}, {"length", 5}, {"piece length", 16}, {"pieces", std::string(20, 'h')}}},
    }));
    return testing::base64(file);
}

class CallerFilesApi : public testing::ApiTest {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root (run as root)";
        loadEmptyStore();
        downloads_ = std::make_unique<Downloader>(testing::offlineDownloadDeps(dir_ / "dl"));
        TorrentDeps deps = testing::offlineTorrentDeps();
        torrents_ = std::make_unique<TorrentManager>(std::move(deps), dir_ / "torrents.json");
        RouteTable routes;
        addDownloadRoutes(routes, *downloads_, *store_);
        addTorrentRoutes(routes, *torrents_);
        serve(std::move(routes));
        rootOnly_ = folder(dir_ / "root-only", 0, fs::perms(0700));
        std::ofstream(rootOnly_ / "x") << "root's x";
        mine_ = folder(dir_ / "mine", kUser, fs::perms(0755));
    }

    std::unique_ptr<Downloader> downloads_;
    std::unique_ptr<TorrentManager> torrents_;
    fs::path rootOnly_, mine_;
};

TEST_F(CallerFilesApi, AFolderTheCallerMayNotWriteIsRefusedWith403AndLeftAlone) {
    const std::string refused = "You may not write to the folder " + rootOnly_.string() +
                                ". Choose a folder of your own, or ask the PC's owner to let you "
                                "write to it.\n";
    struct Case {
        const char* path;
        Json body;
    };
    const Case cases[] = {
        {"/api/download",
         Json{{"url", "http://127.0.0.1:1/x"}, {"destDir", rootOnly_.string()}, {"filename", "x"}}},
        {"/api/download/dir", Json{{"dir", rootOnly_.string()}}},
        {"/api/torrents/add", Json{{"torrentB64", torrentB64()}, {"saveDir", rootOnly_.string()}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(post(c.path, c.body, kCaller), (std::pair{403, refused}));
    }
    // A missing folder that the caller could not make is refused the same
    // way, and not made.
    EXPECT_EQ(post("/api/download/dir", Json{{"dir", (rootOnly_ / "sub").string()}}, kCaller).first,
              403);
    EXPECT_EQ(store_->downloadDir(), "downloads");
    EXPECT_EQ(readFile(rootOnly_ / "x").value_or(""), "root's x");
    EXPECT_EQ(std::distance(fs::directory_iterator(rootOnly_), fs::directory_iterator()), 1);
    EXPECT_TRUE(torrents_->listSnapshots().empty());
    EXPECT_EQ(downloads_->status()["status"], "idle");
}

TEST_F(CallerFilesApi, TheCallersOwnFolderIsAcceptedAndOthersAreTheProgramsToWrite) {
    auto [status, body] =
        post("/api/download/dir", Json{{"dir", (mine_ / "later").string()}}, kCaller);
    EXPECT_EQ(status, 200) << body;
    EXPECT_EQ(store_->downloadDir(), (mine_ / "later").string());
    EXPECT_FALSE(fs::exists(mine_ / "later")) << "only looked at, not made";
    // A path that is no folder is the request's fault.
    std::ofstream(mine_ / "plain") << "a file";
    EXPECT_EQ(post("/api/download/dir", Json{{"dir", (mine_ / "plain").string()}}, kCaller),
              (std::pair{400, (mine_ / "plain").string() +
                                  " is a file, not a folder, so nothing can be "
                                  "saved in " +
                                  (mine_ / "plain").string() + ". Choose another folder.\n"}));
    // Empty is the default again, for anyone.
    EXPECT_EQ(post("/api/download/dir", Json{{"dir", ""}}, kCaller),
              (std::pair{200, std::string(R"({"dir":"downloads"})"
                                          "\n")}));

    std::tie(status, body) =
        post("/api/torrents/add", Json{{"torrentB64", torrentB64()}, {"saveDir", mine_.string()}},
             kCaller);
    ASSERT_EQ(status, 200) << body;
    // The same folder the program itself may write for its own requests.
    std::tie(status, body) = post("/api/download/dir", Json{{"dir", rootOnly_.string()}});
    EXPECT_EQ(status, 200) << body;
}

// A torrent whose file is there already is refused, the file unchanged.
TEST_F(CallerFilesApi, ATorrentWhoseFileExistsIsRefusedWithoutTouchingIt) {
    EXPECT_EQ(post("/api/torrents/add",
                   Json{{"torrentB64", torrentB64()}, {"saveDir", rootOnly_.string()}}),
              (std::pair{400, (rootOnly_ / "x").string() +
                                  " already exists, and a torrent never overwrites a file it did "
                                  "not create. Move that file away, or choose another save "
                                  "folder.\n"}));
    EXPECT_EQ(readFile(rootOnly_ / "x").value_or(""), "root's x");
}

}  // namespace
}  // namespace veltrano
