// Whose files a torrent makes, and which of them it may touch again: the
// caller's, made with the caller's permissions; never a file that was there
// before the job, neither to size it nor to delete it. The caller is a uid
// without a passwd entry (the machine's users are never touched); acting as
// it needs root, the rest runs as anyone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/files.h"
#include "common/json.h"
#include "common/sha1.h"
#include "support/base64.h"
#include "support/temp_dir.h"
#include "torrent/bencode.h"
#include "torrent/manager.h"
#include "torrent/storage.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::uint32_t kUser = 4321;
const Caller kCaller{.uid = kUser, .gid = kUser, .groups = {kUser + 1}};

#define SKIP_UNLESS_ROOT()                                                 \
    if (::geteuid() != 0)                                                  \
    GTEST_SKIP() << "acting as another user needs root (run the tests as " \
                    "root)"

// Files "a" (100 bytes) and "b" (50 bytes), 64-byte pieces.
struct Sample {
    std::string stream;
    std::string file;
    TorrentMeta meta;

    Sample() {
        for (int i = 0; i < 150; ++i) stream += static_cast<char>('k' + i % 13);
        std::string pieces;
        for (int i = 0; i < 3; ++i) {
            const Sha1Digest h = sha1(stream.substr(size_t(i) * 64, i == 2 ? 22 : 64));
            pieces.append(reinterpret_cast<const char*>(h.data()), h.size());
        }
        BDict info{
            {"name", "owned"},
            {"piece length", 64},
            {"pieces", pieces},
            {"files", BList{BDict{{"length", 100}, {"path", BList{"a"}}},
                            BDict{{"length", 50}, {"path", BList{"b"}}}}},
        };
        file = bencode(BValue(BDict{{"announce", "http://tracker.test/announce"}, {"info", info}}));
        meta = *parseTorrentFile(file);
    }
    [[nodiscard]] std::string b64() const { return testing::base64(file); }
    [[nodiscard]] std::string magnet() const {
        return "magnet:?xt=urn:btih:" + hashHex(meta.InfoHash) + "&dn=owned&tr=udp%3A%2F%2Ft";
    }
};

// One peer that has the whole torrent and serves it at once, unless held.
struct Peer {
    Sample sample;
    std::atomic<bool> hold{false};

    TorrentDeps deps() {
        TorrentDeps d;
        d.eligibleLinks = [] {
            Link l;
            l.name = "eth0";
            l.ip = "10.0.0.1";
            return std::vector<Link>{l};
        };
        d.addUsage = [](const std::string&, uint64_t) {};
        d.announce = [](auto&&...) -> Result<TrackerAnswer> {
            TrackerAnswer a;
            a.peers = {{"198.51.100.1", 6881}};
            a.interval = std::chrono::seconds(1800);
            return a;
        };
        d.fetchMetadata = [this](auto&&...) -> Result<TorrentMeta> { return sample.meta; };
        d.peerWorker = [this](PeerWorkerTask t) {
            while (hold && !t.stop.stop_requested()) std::this_thread::sleep_for(5ms);
            const std::vector<bool> all(size_t(t.meta->pieceCount()), true);
            for (int i; !t.stop.stop_requested() && (i = nextPiece(*t.job, all)) >= 0;) {
                const std::string data = sample.stream.substr(size_t(t.meta->pieceOffset(i)),
                                                              size_t(t.meta->pieceSize(i)));
                if (!writePiece(*t.job, *t.meta, i, data)) {
                    releasePiece(*t.job, i);
                    return;
                }
                t.completed(i, t.meta->pieceSize(i));
            }
        };
        d.retryWait = 20ms;
        d.roundCap = 50ms;
        return d;
    }
};

Json waitStatus(TorrentManager& m, const std::string& id, const std::string& status) {
    for (int i = 0; i < 2000; ++i) {
        for (auto& s : m.listSnapshots())
            if (s["id"] == id && s["status"] == status) return s;
        std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << id << " never reached " << status;
    return {};
}

std::pair<std::uint32_t, std::uint32_t> ownerOf(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return {~0u, ~0u};
    return {st.st_uid, st.st_gid};
}

fs::path folder(const fs::path& p, std::uint32_t uid, fs::perms mode) {
    fs::create_directories(p);
    EXPECT_EQ(::chown(p.c_str(), uid, uid), 0);
    fs::permissions(p, mode, fs::perm_options::replace);
    return p;
}

std::string text(const fs::path& p) { return readFile(p).value_or("<missing>"); }

TEST(TorrentCallerFiles, AFileThatIsThereAlreadyIsNeitherSizedNorDeleted) {
    testing::TempDir dir;
    Peer peer;
    TorrentManager m(peer.deps(), dir / "torrents.json");
    const fs::path out = dir / "out";
    // A multi-file torrent's files go into its own folder.
    const fs::path files = out / "owned";
    fs::create_directories(files);
    std::ofstream(files / "b") << "someone else's b";

    // A .torrent names its files: refused at the add, nothing made.
    auto added = m.addTorrent("", peer.sample.b64(), out.string());
    ASSERT_FALSE(added);
    EXPECT_EQ(added.error().kind(), ErrorKind::exists);
    EXPECT_EQ(added.error().message(),
              (files / "b").string() +
                  " already exists, and a torrent never overwrites a file it did not create. "
                  "Move that file away, or choose another save folder.");
    EXPECT_TRUE(m.listSnapshots().empty());
    EXPECT_FALSE(fs::exists(files / "a"));

    // A magnet learns them from a peer: the run stops at the file that is
    // there, after making the one that was not.
    auto magnet = m.addTorrent(peer.sample.magnet(), "", out.string());
    ASSERT_TRUE(magnet) << magnet.error().message();
    const std::string id = (*magnet)["id"];
    const Json s = waitStatus(m, id, "error");
    EXPECT_EQ(s["message"], "Could not create output file: " + (files / "b").string() +
                                " already exists and this torrent did not create it, so it is "
                                "left as it is. Move it away, then resume the torrent.");
    EXPECT_EQ(text(files / "b"), "someone else's b");
    EXPECT_EQ(fs::file_size(files / "a"), 100u);
    ASSERT_TRUE(m.waitIdle(5s));
    const auto saved = parseJson(*readFile(dir / "torrents.json"));
    ASSERT_TRUE(saved && saved->size() == 1u);
    EXPECT_EQ((*saved)[0]["createdFiles"], Json::array({"owned/a"}));
    EXPECT_FALSE((*saved)[0].contains("uid"));

    // Removing it with its files takes what it made and nothing else.
    const RemoveResult r = m.removeTorrent(id, true);
    EXPECT_EQ(r.deleted, 1);
    EXPECT_EQ(r.failed, 0);
    EXPECT_FALSE(fs::exists(files / "a"));
    EXPECT_EQ(text(files / "b"), "someone else's b");
}

// The job's own files are opened again after a pause and after a restart,
// however they were left; one the user deleted is made anew.
TEST(TorrentCallerFiles, TheJobsOwnFilesAreTakenUpAgainAfterARestart) {
    testing::TempDir dir;
    std::string id;
    {
        Peer peer;
        peer.hold = true;
        TorrentManager m(peer.deps(), dir / "torrents.json");
        id = (*m.addTorrent("", peer.sample.b64(), dir.path().string()))["id"];
        waitStatus(m, id, "downloading");
        ASSERT_TRUE(m.pauseTorrent(id));
        ASSERT_TRUE(m.resumeTorrent(id));
        waitStatus(m, id, "downloading");
    }
    fs::resize_file(dir / "owned" / "a", 10);
    fs::remove(dir / "owned" / "b");
    Peer peer;
    TorrentManager m(peer.deps(), dir / "torrents.json");
    m.resumeAll();
    waitStatus(m, id, "done");
    ASSERT_TRUE(m.waitIdle(5s));
    EXPECT_EQ(text(dir / "owned" / "a") + text(dir / "owned" / "b"), peer.sample.stream);
}

// Records written before the job noted its files: a file of exactly the
// torrent's size is the job's from then; any other is not.
TEST(TorrentCallerFiles, ARecordWithoutItsFileListTellsItsFilesBySize) {
    testing::TempDir dir;
    Peer peer;
    const fs::path out = dir / "out";
    fs::create_directories(out);
    std::ofstream(out / "a") << std::string(100, '\0');
    std::ofstream(out / "b") << "not 50 bytes";
    Json rec = Json::object();
    rec["id"] = "20240101-000000-" + hashHex(peer.sample.meta.InfoHash).substr(0, 8);
    rec["name"] = "owned";
    rec["infoHash"] = hashHex(peer.sample.meta.InfoHash);
    rec["torrentB64"] = peer.sample.b64();
    rec["saveDir"] = out.string();
    rec["status"] = "downloading";
    rec["totalSize"] = 150;
    rec["pieceLength"] = 64;
    rec["pieceCount"] = 3;
    rec["have"] = Json::array({false, false, false});
    rec["downloaded"] = 0;
    rec["peers"] = 0;
    rec["addedAt"] = "2024-01-01T00:00:00Z";
    ASSERT_TRUE(writeFileAtomic(dir / "torrents.json", Json::array({rec}).dump(2)));

    TorrentManager m(peer.deps(), dir / "torrents.json");
    m.resumeAll();
    const Json s = waitStatus(m, rec["id"], "error");
    EXPECT_TRUE(s["message"].get<std::string>().starts_with(
        "Could not create output file: " + (out / "b").string() + " already exists"))
        << s["message"];
    EXPECT_EQ(text(out / "b"), "not 50 bytes");
    ASSERT_TRUE(m.waitIdle(5s));
    // Still told by size after a save: the list was never complete.
    EXPECT_FALSE(parseJson(*readFile(dir / "torrents.json"))->at(0).contains("createdFiles"));
    const RemoveResult r = m.removeTorrent(rec["id"], true);
    EXPECT_EQ(r.deleted, 1);
    EXPECT_FALSE(fs::exists(out / "a"));
    EXPECT_EQ(text(out / "b"), "not 50 bytes");
}

TEST(TorrentCallerFiles, TheFilesBelongToTheCallerAlsoAfterARestart) {
    SKIP_UNLESS_ROOT();
    testing::TempDir dir;
    const fs::path mine = folder(dir / "mine", kUser, fs::perms(0755));
    std::string id;
    {
        Peer peer;
        peer.hold = true;
        TorrentManager m(peer.deps(), dir / "torrents.json");
        auto added = m.addTorrent("", peer.sample.b64(), (mine / "t").string(), kCaller);
        ASSERT_TRUE(added) << added.error().message();
        id = (*added)["id"];
        waitStatus(m, id, "downloading");
    }
    EXPECT_EQ(ownerOf(mine / "t"), std::make_pair(kUser, kUser));
    EXPECT_EQ(ownerOf(mine / "t" / "owned"), std::make_pair(kUser, kUser));
    EXPECT_EQ(ownerOf(mine / "t" / "owned" / "a"), std::make_pair(kUser, kUser));
    const auto saved = parseJson(*readFile(dir / "torrents.json"));
    ASSERT_TRUE(saved && saved->size() == 1u);
    EXPECT_EQ((*saved)[0]["uid"], kUser);
    EXPECT_EQ((*saved)[0]["gid"], kUser);
    EXPECT_EQ((*saved)[0]["groups"], Json::array({kUser + 1}));
    EXPECT_EQ((*saved)[0]["createdFiles"], Json::array({"owned/a", "owned/b"}));

    // After the restart the job is still the caller's: what it makes anew
    // is the caller's, and what it deletes it deletes as the caller.
    fs::remove(mine / "t" / "owned" / "b");
    Peer peer;
    TorrentManager m(peer.deps(), dir / "torrents.json");
    m.resumeAll();
    waitStatus(m, id, "done");
    ASSERT_TRUE(m.waitIdle(5s));
    EXPECT_EQ(ownerOf(mine / "t" / "owned" / "b"), std::make_pair(kUser, kUser));
    EXPECT_EQ(text(mine / "t" / "owned" / "a") + text(mine / "t" / "owned" / "b"),
              peer.sample.stream);
    fs::permissions(mine / "t" / "owned", fs::perms(0555), fs::perm_options::replace);
    const RemoveResult r = m.removeTorrent(id, true);
    EXPECT_EQ(r.deleted, 0);  // the caller may not delete in a folder it made read-only
    EXPECT_EQ(r.failed, 2);
    fs::permissions(mine / "t" / "owned", fs::perms(0755), fs::perm_options::replace);
}

TEST(TorrentCallerFiles, AFolderTheCallerMayNotWriteIsRefusedAtTheAddAndLeftAlone) {
    SKIP_UNLESS_ROOT();
    testing::TempDir dir;
    const fs::path rootOnly = folder(dir / "root-only", 0, fs::perms(0700));
    std::ofstream(rootOnly / "a") << "root's own a";
    const fs::path shut = folder(dir / "shut", 0, fs::perms(0755));
    Peer peer;
    TorrentManager m(peer.deps(), dir / "torrents.json");
    struct Case {
        std::string magnet, b64;
        fs::path saveDir;
        std::string message;
    };
    const Case cases[] = {
        {"", peer.sample.b64(), rootOnly,
         "You may not write to the folder " + rootOnly.string() +
             ". Choose a folder of your own, or ask the PC's owner to let you write to it."},
        {peer.sample.magnet(), "", rootOnly,
         "You may not write to the folder " + rootOnly.string() +
             ". Choose a folder of your own, or ask the PC's owner to let you write to it."},
        {"", peer.sample.b64(), shut / "new",
         "The folder " + (shut / "new").string() + " does not exist and you may not create it in " +
             shut.string() +
             ". Choose a folder of your own, or ask the PC's owner to create it for you."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.saveDir.string() + (c.magnet.empty() ? " file" : " magnet"));
        auto r = m.addTorrent(c.magnet, c.b64, c.saveDir.string(), kCaller);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), ErrorKind::denied);
        EXPECT_EQ(r.error().message(), c.message);
    }
    EXPECT_TRUE(m.listSnapshots().empty());
    EXPECT_EQ(text(rootOnly / "a"), "root's own a");
    EXPECT_EQ(fs::file_size(rootOnly / "a"), 12u);
    EXPECT_TRUE(fs::is_empty(shut));
}

}  // namespace
}  // namespace veltrano
