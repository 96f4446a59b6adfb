// The torrent manager with fake trackers and peers: what it keeps in
// torrents.json, how jobs move through their states, and how a run spreads
// its peers over the links and stores what they bring.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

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

// A two-file torrent (a: 100 bytes, b: 50 bytes, 64-byte pieces) and its
// payload.
struct Sample {
    // Drives TorrentManager with injected fakes. Sample builds a small two-file torrent, and Fakes
    // supplies TorrentDeps whose links, tracker, metadata fetch and peer workers record under one
    // mutex what the manager asked of them. waitFor polls listSnapshots until a job's snapshot
    // meets a predicate. Most tests build a manager over a temp folder's torrents.json, add jobs,
    // then check snapshots, files on disk, the saved JSON and the fakes' records. Some end a
    // manager by scope and build another on the same torrents.json to check what a restart keeps.
    // The last tests call snapshotJob or nextPeerLink directly on hand-built values.
    std::string stream;
    std::string info;  // the bencoded info dictionary
    std::string file;  // the whole .torrent
    TorrentMeta meta;

    // The salt shifts every payload byte, so Samples with different salts have different info
    // hashes. The name sets the folder the files go under.
    explicit Sample(char salt = 'A', const std::string& name = "sample") {
        // 150 bytes cycling through 40 characters starting at salt: 100 for file a, then 50 for
        // file b.
        for (int i = 0; i < 150; ++i) stream += static_cast<char>(salt + i % 40);
        std::string pieces;
        for (int i = 0; i < 3; ++i) {
            // Three pieces cover 150 bytes: 64, 64, and a last piece of 150 − 128 = 22 bytes.
            const Sha1Digest h = sha1(stream.substr(size_t(i) * 64, i == 2 ? 22 : 64));
            pieces.append(reinterpret_cast<const char*>(h.data()), h.size());
        }
        BDict infoDict{
            {"name", name},
            {"piece length", 64},
            {"pieces", pieces},
            {"files", BList{BDict{{"length", 100}, {"path", BList{"a"}}},
                            BDict{{"length", 50}, {"path", BList{"b"}}}}},
        };
        // info keeps the bencoded info dictionary alone, which the metadata test hands to
        // parseInfoBytes as if a peer had sent it.
        info = bencode(BValue(infoDict));
        file = bencode(
            BValue(BDict{{"announce", "http://tracker.test/announce"}, {"info", infoDict}}));
        meta = *parseTorrentFile(file);
    }
    [[nodiscard]] std::string b64() const { return testing::base64(file); }
    // The magnet carries only the info hash, a display name and a tracker, so a job added from it
    // has no file list until a peer supplies the metadata.
    [[nodiscard]] std::string magnet() const {
        return "magnet:?xt=urn:btih:" + hashHex(meta.InfoHash) + "&dn=sample&tr=udp%3A%2F%2Ft";
    }
};

// capMB defaults to 0. In the round-robin test such a link is never skipped, unlike the capped
// links whose usedMB reaches capMB.
Link link(std::string name, int64_t capMB = 0, double usedMB = 0) {
    Link l;
    l.name = std::move(name);
    l.ip = "10.0.0.1";
    l.capMB = capMB;
    l.usedMB = usedMB;
    return l;
}

// Fakes of the tracker, the peers and the links, recording what they were asked.
struct Fakes {
    std::mutex mu;  // guards everything below
    std::vector<Link> links{link("wlan0"), link("eth0")};
    // The first address is listed twice. The download test checks that the repeat gets no second
    // worker.
    Result<TrackerAnswer> answer =
        TrackerAnswer{{{"198.51.100.1", 6881}, {"198.51.100.2", 6881}, {"198.51.100.1", 6881}},
                      std::chrono::seconds(1800),
                      std::chrono::seconds(0),
                      ""};
    // Bytes charged per link name through addUsage.
    std::map<std::string, uint64_t> usage;
    // The link name of each worker started, in start order.
    std::vector<std::string> workerLinks;
    std::string payload;                    // what the fake peers serve
    std::atomic<bool> hold{false};          // workers wait for a stop instead of serving
    std::atomic<bool> linger{false};        // workers wait for a stop after serving
    std::atomic<bool> trackerHangs{false};  // announces end only when stopped
    std::atomic<bool> slowToStop{false};    // held workers take a while to end after a stop
    // Incremented only by held workers as they end, so the remove test can tell whether deletion
    // waited for them.
    std::atomic<int> workersEnded{0};
    std::atomic<int> announces{0};
    // How the fake peers behave instead of serving.
    enum class Peer { serves, refuses, sendsBadData };
    // Atomic so a test can switch the peers' behaviour while workers run.
    std::atomic<Peer> peerDoes{Peer::serves};
    std::vector<std::string> workerPeers;                   // each connection's peer, in order
    std::vector<std::vector<std::string>> asked;            // the trackers of each announce
    // Keyed by PeerAddr::String(), i.e. "ip:port". A missing entry fails like a refused
    // connection.
    std::map<std::string, Result<TorrentMeta>> metadataOf;  // by peer address

    // Every lambda captures this, so the Fakes must outlive the manager. Each test declares its
    // Fakes before the manager for that reason.
    TorrentDeps deps() {
        TorrentDeps d;
        d.eligibleLinks = [this] {
            std::lock_guard lock(mu);
            return links;
        };
        d.addUsage = [this](const std::string& name, uint64_t bytes) {
            std::lock_guard lock(mu);
            usage[name] += bytes;
        };
        // Records the tracker list in the order the manager passes it, which the tier test
        // compares between announces.
        d.announce = [this](const std::vector<std::string>& trackers, int, int64_t, int64_t,
                            const Sha1Digest&, const Sha1Digest&,
                            std::stop_token stop) -> Result<TrackerAnswer> {
            ++announces;
            {
                std::lock_guard lock(mu);
                asked.push_back(trackers);
            }
            // A hanging announce returns only after its stop token fires, so a pause has to
            // request the stop for the run to end.
            if (trackerHangs) {
                while (!stop.stop_requested()) std::this_thread::sleep_for(5ms);
                return fail("stopped");
            }
            std::lock_guard lock(mu);
            return answer;
        };
        d.fetchMetadata = [this](const PeerAddr& peer, const Link&, const Sha1Digest&,
                                 const Sha1Digest&) -> Result<TorrentMeta> {
            std::lock_guard lock(mu);
            auto it = metadataOf.find(peer.String());
            if (it == metadataOf.end()) return fail("connection refused");
            return it->second;
        };
        // A peer that has every piece and serves it at once.
        d.peerWorker = [this](PeerWorkerTask t) {
            {
                std::lock_guard lock(mu);
                workerLinks.push_back(t.link.name);
                workerPeers.push_back(t.peer.String());
            }
            // A refusing peer returns before it counts as connected, so the job's Peers never
            // rises for it.
            if (peerDoes == Peer::refuses) return;
            // Connected, as the real worker counts it, until it returns.
            struct Connected {
                TorrentJob& job;
                explicit Connected(TorrentJob& j) : job(j) {
                    std::lock_guard jl(job.mu);
                    ++job.Peers;
                }
                ~Connected() {
                    std::lock_guard jl(job.mu);
                    --job.Peers;
                }
            } connected(*t.job);
            // Reports bad data and leaves. The backoff test expects such a peer never to be
            // connected again.
            if (peerDoes == Peer::sendsBadData) {
                t.badPiece();
                return;
            }
            // A held worker serves nothing until its stop token fires. With slowToStop it also
            // ends 300 ms late, which removal must wait out.
            if (hold) {
                while (!t.stop.stop_requested()) std::this_thread::sleep_for(5ms);
                if (slowToStop) std::this_thread::sleep_for(300ms);
                ++workersEnded;
                return;
            }
            const std::vector<bool> all(size_t(t.meta->pieceCount()), true);
            for (int i; !t.stop.stop_requested() && (i = nextPiece(*t.job, all)) >= 0;) {
                const std::string data =
                    payload.substr(size_t(t.meta->pieceOffset(i)), size_t(t.meta->pieceSize(i)));
                // A failed store hands the piece back and ends the worker without reporting.
                if (!writePiece(*t.job, *t.meta, i, data)) {
                    releasePiece(*t.job, i);
                    return;
                }
                t.completed(i, t.meta->pieceSize(i));
            }
            while (linger && !t.stop.stop_requested()) std::this_thread::sleep_for(5ms);
        };
        // Short retry and round times keep each test's runs within milliseconds.
        d.retryWait = 20ms;
        d.roundCap = 50ms;
        return d;
    }
};

// Scans every snapshot for the id before checking the deadline, so one scan always happens. On
// timeout it records a non-fatal failure and returns an empty Json.
Json waitFor(TorrentManager& m, const std::string& id, auto accept, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (true) {
        for (auto& s : m.listSnapshots())
            if (s["id"] == id && accept(s)) return s;
        if (std::chrono::steady_clock::now() > deadline) {
            ADD_FAILURE() << what << ": not reached";
            return {};
        }
        std::this_thread::sleep_for(5ms);
    }
}

bool isDone(const Json& s) { return s["status"] == "done"; }
// Two peer(s) means both distinct fake addresses got a worker, with the duplicate address left
// out.
bool workersStarted(const Json& s) {
    return s.value("message", "").starts_with("Connected to 2 peer(s)");
}

TEST(TorrentManager, ATorrentDownloadsOverBothLinksAndIsStoredByteForByte) {
    testing::TempDir dir;
    Fakes fakes;
    Sample sample;
    fakes.payload = sample.stream;
    TorrentManager m(fakes.deps(), dir / "torrents.json");
    auto added = m.addTorrent("", sample.b64(), (dir / "out").string());
    ASSERT_TRUE(added) << added.error().message();
    EXPECT_EQ((*added)["name"], "sample");
    EXPECT_EQ((*added)["status"], "queued");
    EXPECT_EQ((*added)["pieceCount"], 3);
    EXPECT_EQ((*added)["haveBits"], "000");
    const std::string id = (*added)["id"];
    // The id ends in "-" plus the first 8 hex digits of the info hash: 9 characters.
    EXPECT_EQ(id.substr(id.size() - 9), "-" + hashHex(sample.meta.InfoHash).substr(0, 8));

    const Json done = waitFor(m, id, isDone, "download done");
    EXPECT_EQ(done["message"], "Download complete — all pieces verified (SHA-1). Files are in " +
                                   (dir / "out").string() + ".");
    EXPECT_EQ(done["haveBits"], "111");
    // All 150 payload bytes are counted once the three pieces verify.
    EXPECT_EQ(done["downloaded"], 150);
    ASSERT_TRUE(m.waitIdle(5s));
    EXPECT_EQ(*readFile(dir / "out" / "sample" / "a") + *readFile(dir / "out" / "sample" / "b"),
              sample.stream);
    // Usage is charged in the background, a moment after the piece.
    for (int i = 0; i < 1000; ++i) {
        {
            std::lock_guard lock(fakes.mu);
            if (fakes.usage["wlan0"] + fakes.usage["eth0"] >= 150u) break;
        }
        std::this_thread::sleep_for(5ms);
    }
    // The repeated peer address got no second worker; the two went out on
    // the links in turn, and every verified byte was charged to a link.
    std::lock_guard lock(fakes.mu);
    ASSERT_GE(fakes.workerLinks.size(), 2u);
    // The first two workers went out one on each link, in either order, so they are compared as a
    // multiset.
    std::multiset<std::string> firstTwo(fakes.workerLinks.begin(), fakes.workerLinks.begin() + 2);
    EXPECT_EQ(firstTwo, (std::multiset<std::string>{"eth0", "wlan0"}));
    // Exactly 150: each verified byte is charged once, to one link.
    EXPECT_EQ(fakes.usage["wlan0"] + fakes.usage["eth0"], 150u);
}

// With an hour-long round, the round cannot end by itself, so "done" has to follow from the
// pieces, not from the lingering workers returning.
TEST(TorrentManager, AJobIsDoneWithoutWaitingForWorkersThatLinger) {
    testing::TempDir dir;
    Fakes fakes;
    fakes.linger = true;
    Sample sample;
    fakes.payload = sample.stream;
    TorrentDeps deps = fakes.deps();
    deps.roundCap = std::chrono::hours(1);
    TorrentManager m(std::move(deps), dir / "torrents.json");
    const std::string id = (*m.addTorrent("", sample.b64(), dir.path().string()))["id"];
    const Json done = waitFor(m, id, isDone, "done while the workers still linger");
    EXPECT_EQ(done["haveBits"], "111");
}

TEST(TorrentManager, TheSameTorrentTwiceIsRefusedAndInputsAreChecked) {
    testing::TempDir dir;
    // Without a save directory the files go to "downloads" of the working
    // directory: the test's own folder.
    struct Cwd {
        std::filesystem::path was = std::filesystem::current_path();
        ~Cwd() { std::filesystem::current_path(was); }
    } cwd;
    std::filesystem::current_path(dir.path());
    Fakes fakes;
    // Holding workers keep the first job unfinished while the duplicate and bad inputs are tried.
    fakes.hold = true;
    Sample sample;
    TorrentManager m(fakes.deps(), dir / "torrents.json");
    ASSERT_TRUE(m.addTorrent("", sample.b64(), ""));
    const std::string hex = hashHex(sample.meta.InfoHash);
    struct Case {
        std::string magnet, b64, error;
    } cases[] = {
        {sample.magnet(), "",
         "that torrent is already added (info hash " + hex.substr(0, 12) + ")"},
        {"", "", "paste a magnet link or a .torrent file"},
        {"", "not*base64",
         "the .torrent file is not valid base64: illegal base64 data at input "
         "byte 3"},
        {"http://example.com/x.torrent", "", "not a magnet link (must start with magnet:?)"},
    };
    for (const Case& c : cases) {
        auto r = m.addTorrent(c.magnet, c.b64, "");
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().message(), c.error);
    }
    auto list = m.listSnapshots();
    ASSERT_EQ(list.size(), 1u);
    // The default save folder is stored as the relative path "downloads", not made absolute.
    EXPECT_EQ(list[0]["saveDir"], "downloads");
    waitFor(
        m, list[0]["id"], [](const Json& s) { return s["status"] == "downloading"; }, "opened");
    // By "downloading" the job has created its files under downloads/sample.
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "downloads" / "sample" / "a"));
}

TEST(TorrentManager, ARestartKeepsHeldPiecesOfTorrentFilesAndQueuesRunningJobs) {
    testing::TempDir dir;
    Sample sample;
    Sample other('a');
    std::string torrentId, magnetId, pausedId;
    {
        Fakes fakes;
        fakes.hold = true;
        TorrentManager m(fakes.deps(), dir / "torrents.json");
        torrentId = (*m.addTorrent("", sample.b64(), dir.path().string()))["id"];
        magnetId = (*m.addTorrent(other.magnet(), "", dir.path().string()))["id"];
        auto job = m.job(torrentId);
        // Stores piece 1 directly and marks it held, as if a peer had delivered and verified it.
        ASSERT_TRUE(writePiece(*job, *job->meta, 1, sample.stream.substr(64, 64)));
        {
            std::lock_guard lock(job->mu);
            job->Have[1] = true;
            job->Downloaded = 64;
        }
        Sample third('0', "third");
        pausedId = (*m.addTorrent("", third.b64(), dir.path().string()))["id"];
        // The third job is paused before the manager ends, so it should stay paused after the
        // restart.
        ASSERT_TRUE(m.pauseTorrent(pausedId));
    }  // the destructor stops every job, as the end of the process would

    const std::string text = *readFile(dir / "torrents.json");
    auto saved = parseJson(text);
    ASSERT_TRUE(saved && saved->is_array() && saved->size() == 3u) << text;
    // The saved list is pretty-printed with two-space indentation.
    EXPECT_NE(text.find("\n  {\n    \"id\": "), std::string::npos) << "two-space indentation";
    // A job from a torrent file saves no magnet. A magnet job saves a null have and no torrent
    // bytes, since its metadata never arrived.
    EXPECT_FALSE((*saved)[0].contains("magnet"));
    EXPECT_EQ((*saved)[1]["have"], nullptr);
    EXPECT_FALSE((*saved)[1].contains("torrentB64"));

    Fakes fakes;
    fakes.hold = true;
    TorrentManager m(fakes.deps(), dir / "torrents.json");
    auto list = m.listSnapshots();
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0]["id"], torrentId);
    // A job that was running comes back queued with a resume message, rather than running at once.
    EXPECT_EQ(list[0]["status"], "queued");
    EXPECT_EQ(list[0]["message"], "resumed after restart");
    // "010" is the held piece 1 restored from the saved have list.
    EXPECT_EQ(list[0]["haveBits"], "010");
    EXPECT_EQ(list[1]["id"], magnetId);
    // The magnet job still has no piece count, so its snapshot has no haveBits.
    EXPECT_FALSE(list[1].contains("haveBits"));
    EXPECT_EQ(list[2]["status"], "paused");
    EXPECT_EQ(list[2]["message"], "paused by hand");
}

TEST(TorrentManager, AMagnetTakesMetadataOnlyFromAPeerWhoseDictionaryHasItsHash) {
    testing::TempDir dir;
    Fakes fakes;
    Sample sample;
    Sample wrong('z');
    fakes.payload = sample.stream;
    // Peer .1 answers with a different torrent's info dictionary and .2 with the right one. The
    // manager must hash what it gets and take only the match.
    fakes.metadataOf.emplace("198.51.100.1:6881", *parseInfoBytes(wrong.info));
    fakes.metadataOf.emplace("198.51.100.2:6881", *parseInfoBytes(sample.info));
    TorrentManager m(fakes.deps(), dir / "torrents.json");
    auto added = m.addTorrent(sample.magnet(), "", dir.path().string());
    ASSERT_TRUE(added);
    EXPECT_EQ((*added)["name"], "sample");
    const Json done = waitFor(m, (*added)["id"], isDone, "magnet done");
    EXPECT_EQ(done["pieceCount"], 3);
    EXPECT_EQ(done["totalSize"], 150);
    ASSERT_TRUE(m.waitIdle(5s));
    // Files land under dir/sample because the metadata's name is "sample".
    EXPECT_EQ(*readFile(dir / "sample" / "a") + *readFile(dir / "sample" / "b"), sample.stream);

    // Only the peer with another torrent's dictionary: refused.
    Sample lone('q');
    // Only the peer with the wrong dictionary remains. Its hash matches neither sample nor lone,
    // so lone's metadata is never accepted.
    fakes.metadataOf.erase("198.51.100.2:6881");
    auto refused = m.addTorrent(lone.magnet(), "", dir.path().string());
    ASSERT_TRUE(refused);
    const Json failed = waitFor(
        m, (*refused)["id"], [](const Json& s) { return s["status"] == "error"; }, "refused");
    EXPECT_EQ(failed["message"],
              "Could not get the torrent metadata: peer gave metadata for a different torrent. "
              "Magnet links need a peer that supports ut_metadata; try a .torrent file instead.");
}

// A new job writes a multi-file torrent below a folder of its name; a job
// stored before that keeps its files where they are, and finds them.
TEST(TorrentManager, NewJobsWriteBelowTheTorrentsNameAndOldRecordsKeepTheirFiles) {
    testing::TempDir dir;
    Sample old('A');
    Sample fresh('a', "fresh");
    {
        // Lays out the files flat in the save folder, as a stored job from before the folder
        // layout would have them: a correct, b all zero bytes.
        std::ofstream(dir / "a", std::ios::binary) << old.stream.substr(0, 100);
        std::ofstream(dir / "b", std::ios::binary) << std::string(50, '\0');
    }
    // The record has no layout field. After the run it is saved as "flat" and its files are found
    // where they are.
    const Json record = {
        {"id", "20260101-000000-" + hashHex(old.meta.InfoHash).substr(0, 8)},
        {"name", "sample"},
        {"infoHash", hashHex(old.meta.InfoHash)},
        {"torrentB64", old.b64()},
        {"saveDir", dir.path().string()},
        {"status", "downloading"},
        {"totalSize", 150},
        {"pieceLength", 64},
        {"pieceCount", 3},
        {"have", {true, false, false}},
        {"downloaded", 64},
        {"peers", 0},
        {"addedAt", "2026-01-01T00:00:00Z"},
    };
    ASSERT_TRUE(writeFileAtomic(dir / "torrents.json", Json::array({record}).dump()));
    Fakes fakes;
    fakes.payload = old.stream;
    TorrentManager m(fakes.deps(), dir / "torrents.json");
    // Stored jobs are not started by the constructor here; resumeAll starts this one.
    m.resumeAll();
    const Json done = waitFor(m, record["id"], isDone, "old job done");
    EXPECT_EQ(done["downloaded"], 150);
    ASSERT_TRUE(m.waitIdle(5s));
    EXPECT_EQ(*readFile(dir / "a") + *readFile(dir / "b"), old.stream);
    // The old job must not create a folder of its own name.
    EXPECT_FALSE(std::filesystem::exists(dir / "sample"));

    fakes.payload = fresh.stream;
    const std::string id = (*m.addTorrent("", fresh.b64(), dir.path().string()))["id"];
    waitFor(m, id, isDone, "new job done");
    ASSERT_TRUE(m.waitIdle(5s));
    EXPECT_EQ(*readFile(dir / "fresh" / "a") + *readFile(dir / "fresh" / "b"), fresh.stream);
    // The fresh torrent's files go under dir/fresh and leave the flat a untouched.
    EXPECT_EQ(*readFile(dir / "a"), old.stream.substr(0, 100)) << "the old job's file untouched";
    auto saved = parseJson(*readFile(dir / "torrents.json"));
    ASSERT_TRUE(saved && saved->size() == 2u);
    EXPECT_EQ((*saved)[0]["layout"], "flat");
    EXPECT_EQ((*saved)[1]["layout"], "folder");
}

// Two jobs never write one file: a torrent whose files lie where another
// job's are is refused at add, whatever spelling of the folder it gets.
TEST(TorrentManager, ATorrentWhoseFilesAnotherJobWritesIsRefused) {
    testing::TempDir dir;
    Fakes fakes;
    fakes.hold = true;
    Sample first('A');
    TorrentManager m(fakes.deps(), dir / "torrents.json");
    ASSERT_TRUE(m.addTorrent("", first.b64(), dir.path().string()));
    // The first job's file a, normalized the way the error message prints it.
    const std::string where = (dir.path() / "sample" / "a").lexically_normal().string();
    // A single-file torrent named "sample" whose one file would be dir/sample itself, the first
    // job's folder.
    const std::string single = bencode(BValue(BDict{
        {"info",
         BDict{{"name", "sample"},
               {"length", 1},
               {"piece length", 16},
               {"pieces", std::string(reinterpret_cast<const char*>(sha1("x").data()), 20)}}}}));
    struct Case {
        std::string b64, saveDir, error;  // "" = accepted
    } cases[] = {
        {Sample('b').b64(), dir.path().string(), "the torrent \"sample\" already writes " + where},
        {Sample('c').b64(), (dir.path() / "." / "").string(),
         "the torrent \"sample\" already writes " + where},
        {testing::base64(single), dir.path().string(),
         "the torrent \"sample\" already writes " + (dir.path() / "sample").string()},
        {Sample('d', "other").b64(), dir.path().string(), ""},
        {Sample('e').b64(), (dir / "elsewhere").string(), ""},
    };
    for (const Case& c : cases) {
        auto r = m.addTorrent("", c.b64, c.saveDir);
        // An accepted add maps to "", so one compare covers both outcomes.
        EXPECT_EQ(r ? "" : r.error().message(), c.error) << c.saveDir;
    }
}

// A run whose peers give nothing must not hammer the tracker or the peers:
// announces stay at least the floor (or the tracker's min interval) apart
// and grow further apart, a peer that gave nothing is tried again later and
// later, and one that sent bad data never again.
TEST(TorrentManager, ARunThatGetsNothingAnnouncesAndReconnectsEverLessOften) {
    using Peer = Fakes::Peer;
    constexpr auto kFloor = 40ms;
    constexpr auto kWatch = 600ms;
    struct Case {
        const char* what;
        Peer peer;
        bool trackerFails;
        std::chrono::seconds minInterval;
        int maxAnnounces, maxConnections;
    } cases[] = {
        // Announces at 0, 40, 120, 280, 600 ms at the most; connections
        // 10, 20, 40, ... ms apart.
        {"the only peer refuses", Peer::refuses, false, 0s, 5, 8},
        {"the only peer sends bad data", Peer::sendsBadData, false, 0s, 5, 1},
        {"the tracker asks for a minute", Peer::refuses, false, 60s, 1, 8},
        {"the tracker fails", Peer::refuses, true, 0s, 5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        testing::TempDir dir;
        Fakes fakes;
        fakes.peerDoes = c.peer;
        if (c.trackerFails)
            fakes.answer = fail("connection refused");
        else
            fakes.answer = TrackerAnswer{{{"198.51.100.9", 6881}}, 1800s, c.minInterval, ""};
        Sample sample;
        TorrentDeps deps = fakes.deps();
        deps.announceFloor = kFloor;
        deps.peerRetry = 10ms;
        TorrentManager m(std::move(deps), dir / "torrents.json");
        ASSERT_TRUE(m.addTorrent("", sample.b64(), dir.path().string()));
        // Just watches for 600 ms, then checks the upper bounds the backoff allows.
        std::this_thread::sleep_for(kWatch);
        EXPECT_LE(fakes.announces.load(), c.maxAnnounces);
        EXPECT_GE(fakes.announces.load(), 1);
        std::lock_guard lock(fakes.mu);
        EXPECT_LE(int(fakes.workerPeers.size()), c.maxConnections);
    }
}

// Within a tier, the tracker that answered is asked first next time.
TEST(TorrentManager, TheTrackerThatAnsweredMovesToTheFrontOfItsTier) {
    testing::TempDir dir;
    Fakes fakes;
    fakes.peerDoes = Fakes::Peer::refuses;
    fakes.answer = TrackerAnswer{{{"198.51.100.9", 6881}}, 1800s, 0s, "udp://b"};
    Sample sample;
    BDict top = *bdecodeDict(sample.file);
    // Two tiers: a, b, c, then d, e.
    top["announce"] = BValue("udp://a");
    top["announce-list"] =
        BValue(BList{BList{"udp://a", "udp://b", "udp://c"}, BList{"udp://d", "udp://e"}});
    TorrentDeps deps = fakes.deps();
    deps.announceFloor = 10ms;
    TorrentManager m(std::move(deps), dir / "torrents.json");
    ASSERT_TRUE(m.addTorrent("", testing::base64(bencode(BValue(top))), dir.path().string()));
    while (fakes.announces < 2) std::this_thread::sleep_for(5ms);
    std::lock_guard lock(fakes.mu);
    // The first announce asks the tiers flattened in their listed order.
    EXPECT_EQ(fakes.asked.at(0),
              (std::vector<std::string>{"udp://a", "udp://b", "udp://c", "udp://d", "udp://e"}));
    // The second moves b before a within the first tier and leaves the second tier as it was.
    EXPECT_EQ(fakes.asked.at(1),
              (std::vector<std::string>{"udp://b", "udp://a", "udp://c", "udp://d", "udp://e"}));
}

// The tracker lists the announcing client too; a link's own address on our
// port is no peer.
TEST(TorrentManager, OurOwnAddressIsNoPeer) {
    testing::TempDir dir;
    Fakes fakes;
    fakes.hold = true;
    fakes.answer =
        TrackerAnswer{{{"10.0.0.1", TorrentManager::kPort}, {"10.0.0.1", 7000}}, 1800s, 0s, ""};
    Sample sample;
    TorrentManager m(fakes.deps(), dir / "torrents.json");
    const std::string id = (*m.addTorrent("", sample.b64(), dir.path().string()))["id"];
    waitFor(
        m, id, [](const Json& s) { return s.value("message", "").starts_with("Connected to 1 "); },
        "one worker");
    std::lock_guard lock(fakes.mu);
    EXPECT_EQ(fakes.workerPeers, std::vector<std::string>{"10.0.0.1:7000"});
}

// A torrent larger than the room left is refused at add, saying how much it
// needs; what is on disk already counts as room.
TEST(TorrentManager, ATorrentThatDoesNotFitIsRefusedAtAdd) {
    testing::TempDir dir;
    Fakes fakes;
    fakes.hold = true;
    Sample sample;
    TorrentDeps deps = fakes.deps();
    // Shared and atomic so the copy of the lambda inside deps sees the later store.
    auto room = std::make_shared<std::atomic<uint64_t>>(100);
    deps.freeSpace = [room](const std::filesystem::path&) -> Result<uint64_t> {
        return room->load();
    };
    TorrentManager m(std::move(deps), dir / "torrents.json");
    // The folder does not exist yet. The message names dir, the nearest folder that does, as where
    // the room was measured.
    auto r = m.addTorrent("", sample.b64(), (dir / "new" / "folder").string());
    ASSERT_FALSE(r);
    // 150 B needed against 100 B free.
    EXPECT_EQ(r.error().message(), "not enough free space in " + dir.path().string() +
                                       ": the torrent needs 150 B, 100 B are free");
    EXPECT_FALSE(std::filesystem::exists(dir / "new")) << "a refused add makes nothing";
    // Exactly 150 B free is accepted: the need may equal the room.
    room->store(150);
    EXPECT_TRUE(m.addTorrent("", sample.b64(), dir.path().string())) << "just enough room";
}

TEST(TorrentManager, PauseStopsTheRunAndResumeStartsANewOne) {
    testing::TempDir dir;
    Fakes fakes;
    fakes.hold = true;
    Sample sample;
    fakes.payload = sample.stream;
    TorrentManager m(fakes.deps(), dir / "torrents.json");
    const std::string id = (*m.addTorrent("", sample.b64(), dir.path().string()))["id"];
    waitFor(m, id, workersStarted, "workers started");
    {
        // The count is the connections open now, the same number as
        // "peers"; the time is that of the next announce, which the
        // snapshot gives too for a page to count down to.
        const Json s = m.listSnapshots()[0];
        // peers counts the two open connections of the held workers.
        EXPECT_EQ(s["peers"], 2);
        const std::string msg = s["message"];
        EXPECT_TRUE(
            msg.starts_with("Connected to 2 peer(s) — downloading pieces. (Announce again in "))
            << msg;
        ASSERT_TRUE(s.contains("nextAnnounceAt")) << s.dump();
    }
    ASSERT_TRUE(m.pauseTorrent(id));
    // waitIdle returns only after the held workers saw the stop and ended.
    ASSERT_TRUE(m.waitIdle(5s));  // the workers saw the stop
    auto paused = m.listSnapshots()[0];
    EXPECT_EQ(paused["status"], "paused");
    EXPECT_EQ(paused["message"], "paused by hand");

    // The resumed run's workers serve, so the job can finish.
    fakes.hold = false;
    ASSERT_TRUE(m.resumeTorrent(id));
    waitFor(m, id, isDone, "done after resume");
    EXPECT_FALSE(m.pauseTorrent("no-such-id"));
    EXPECT_FALSE(m.resumeTorrent("no-such-id"));
}

TEST(TorrentManager, APauseEndsAnAnnounceToATrackerThatDoesNotAnswer) {
    testing::TempDir dir;
    Fakes fakes;
    fakes.trackerHangs = true;
    Sample sample;
    Sample other('a');
    TorrentManager m(fakes.deps(), dir / "torrents.json");
    const std::string file = (*m.addTorrent("", sample.b64(), dir.path().string()))["id"];
    const std::string magnet = (*m.addTorrent(other.magnet(), "", dir.path().string()))["id"];
    // The file job is announcing and the magnet job is looking for peers to fetch metadata from.
    // Both are stuck in the hanging tracker until their pause stops it.
    waitFor(
        m, file, [](const Json& s) { return s["message"] == "Announcing to trackers for peers."; },
        "announcing");
    waitFor(
        m, magnet, [](const Json& s) { return s["status"] == "metadata"; }, "asking for peers");
    ASSERT_TRUE(m.pauseTorrent(file));
    ASSERT_TRUE(m.pauseTorrent(magnet));
    EXPECT_TRUE(m.waitIdle(5s)) << "a run still waits for its tracker";
}

TEST(TorrentManager, PieceRetryRefusesWhatCannotBeRetried) {
    testing::TempDir dir;
    Fakes fakes;
    fakes.hold = true;
    Sample sample;
    TorrentManager m(fakes.deps(), dir / "torrents.json");
    const std::string id = (*m.addTorrent("", sample.b64(), dir.path().string()))["id"];
    // Once the workers hold, the run has checked the files and leaves the
    // pieces' state to the test.
    waitFor(m, id, workersStarted, "workers started");
    auto job = m.job(id);
    {
        std::lock_guard lock(job->mu);
        // Piece 0 is marked done and piece 1 in flight with 16 bytes of progress, so each refusal
        // case has something to hit.
        job->Have[0] = true;
        job->inFlight.insert(1);
        job->pieceProgress[1] = 16;
    }
    struct Case {
        std::string id;
        int64_t index;
        std::string error;  // "" = accepted
    } cases[] = {
        {"nope", 0, "no such torrent"},
        {id, -1, "no such piece"},
        {id, 3, "no such piece"},
        {id, 0, "piece 0 is already done"},
        {id, 1, ""},
    };
    for (const Case& c : cases) {
        auto r = m.retryPiece(c.id, c.index);
        EXPECT_EQ(r ? "" : r.error().message(), c.error) << c.index;
    }
    std::lock_guard lock(job->mu);
    // An accepted retry drops the piece's in-flight mark and its progress.
    EXPECT_FALSE(job->inFlight.contains(1));
    EXPECT_FALSE(job->pieceProgress.contains(1));
}

TEST(TorrentManager, RemoveWithFilesDeletesOnlyTheTorrentsFiles) {
    testing::TempDir dir;
    Fakes fakes;
    fakes.hold = true;
    Sample sample;
    TorrentManager m(fakes.deps(), dir / "torrents.json");
    const std::string id = (*m.addTorrent("", sample.b64(), dir.path().string()))["id"];
    waitFor(
        m, id, [](const Json& s) { return s["status"] == "downloading"; }, "files opened");
#ifdef _WIN32
    GTEST_SKIP() << "Windows deletes no file the job holds open, which this case needs to do";
#endif
    // With b gone, only a is there to delete, so deleted is 1 and the missing b is no failure.
    std::filesystem::remove(dir / "sample" / "b");  // never created, as far as removal can tell
    { std::ofstream(dir / "keep.txt") << "not the torrent's"; }
    const RemoveResult r = m.removeTorrent(id, true);
    EXPECT_TRUE(r.found);
    EXPECT_EQ(r.deleted, 1);
    EXPECT_EQ(r.failed, 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "sample" / "a"));
    EXPECT_TRUE(std::filesystem::exists(dir / "keep.txt"));
    EXPECT_TRUE(m.listSnapshots().empty());
    EXPECT_FALSE(m.removeTorrent(id, true).found);
    // The removed job is also dropped from the saved list, which becomes an empty JSON array.
    EXPECT_EQ(*readFile(dir / "torrents.json"), "[]\n");
}

TEST(TorrentManager, RemoveWithFilesWaitsForEveryWriterOfTheJobToEnd) {
#ifdef _WIN32
    GTEST_SKIP() << "Windows deletes no file the job holds open, which this case needs to do";
#endif
    testing::TempDir dir;
    Fakes fakes;
    fakes.hold = true;
    // Workers end 300 ms after the stop. Deleting before both ended would leave workersEnded below
    // 2.
    fakes.slowToStop = true;
    Sample sample;
    TorrentManager m(fakes.deps(), dir / "torrents.json");
    const std::string id = (*m.addTorrent("", sample.b64(), dir.path().string()))["id"];
    waitFor(m, id, workersStarted, "workers started");
    const RemoveResult r = m.removeTorrent(id, true);
    EXPECT_EQ(fakes.workersEnded, 2) << "files deleted while a worker of the job still ran";
    EXPECT_EQ(r.deleted, 2);
    EXPECT_FALSE(std::filesystem::exists(dir / "sample" / "a"));
}

TEST(TorrentManager, PeerLinksGoRoundRobinPastLinksWhoseCapIsUsedUp) {
    testing::TempDir dir;
    Fakes fakes;
    TorrentManager m(fakes.deps(), dir / "torrents.json");
    // b's 10.5 MB used is past its 10 MB cap, so it is skipped. c has 2 of 10 used, and a has no
    // cap.
    const std::vector<Link> links{link("a"), link("b", 10, 10.5), link("c", 10, 2)};
    std::vector<std::string> got;
    for (int i = 0; i < 4; ++i) got.push_back(m.nextPeerLink(links).name);
    EXPECT_EQ(got, (std::vector<std::string>{"a", "c", "a", "c"}));
    const std::vector<Link> spent{link("x", 1, 1), link("y", 1, 3)};
    // Here both links are at or past their caps, and the first is still returned.
    EXPECT_EQ(m.nextPeerLink(spent).name, "x");
}

TEST(TorrentManager, SnapshotsHaveTheirShape) {
    TorrentJob job;
    job.ID = "x";
    job.Have = {true, false, true};
    job.pieceProgress[1] = 16384;
    job.Downloaded = 100;
    const Time t0 = Clock::now();
    // The first snapshot has no earlier sample to measure a rate from. An empty save folder and an
    // empty message are left out.
    Json first = snapshotJob(job, t0);
    EXPECT_FALSE(first.contains("rateBps"));
    EXPECT_FALSE(first.contains("saveDir"));
    EXPECT_FALSE(first.contains("message"));
    EXPECT_EQ(first["haveCount"], 2);
    EXPECT_EQ(first["haveBits"], "101");
    EXPECT_EQ(first["pieceProgress"], Json::parse(R"({"1":16384})"));
    job.Downloaded = 300;
    // The second call measures against the first: (300 − 100) bytes over 2 s gives 100.0 B/s.
    EXPECT_EQ(snapshotJob(job, t0 + 2s)["rateBps"], 100.0);
    std::vector<std::string> keys;
    for (auto& [k, v] : first.items()) keys.push_back(k);
    // The keys come out in a fixed order, which the test pins.
    EXPECT_EQ(keys,
              (std::vector<std::string>{"id", "name", "infoHash", "status", "totalSize",
                                        "pieceLength", "pieceCount", "haveCount", "downloaded",
                                        "peers", "addedAt", "haveBits", "pieceProgress"}));
}

TEST(TorrentManager, SnapshotsListTheFilesAndTheConnectedPeersWithTheirRates) {
    Sample sample;
    TorrentJob job;
    job.ID = "x";
    job.meta = std::make_shared<const TorrentMeta>(sample.meta);
    job.Have = {true, true, false};  // all of a, 28 of b's 50 bytes
    // Skipping file 1 marks b as not wanted.
    job.skipped = {1};
    job.peerList["198.51.100.1:6881"] = {.link = "wlan0", .bytes = 1000};
    const Time t0 = Clock::now();
    const Json first = snapshotJob(job, t0);
    // b's 28 done bytes: piece 1 spans bytes 64–127 and b begins at byte 100.
    EXPECT_EQ(first["files"].dump(),
              R"([{"done":100,"index":0,"length":100,"path":"a","wanted":true},)"
              R"({"done":28,"index":1,"length":50,"path":"b","wanted":false}])");
    EXPECT_EQ(first["wantedSize"], 100);
    EXPECT_EQ(first["wantedDone"], 100);
    EXPECT_EQ(
        first["peerList"].dump(),
        R"([{"address":"198.51.100.1:6881","downloaded":1000,"link":"wlan0","rateBps":0.0}])");
    job.peerList["198.51.100.1:6881"].bytes = 5000;
    // 4000 more bytes from the peer over 2 s give 2000.0 B/s.
    EXPECT_EQ(snapshotJob(job, t0 + 2s)["peerList"][0]["rateBps"], 2000.0);
    // Every file chosen: no totals of their own; no peers: no list.
    job.skipped.clear();
    job.peerList.clear();
    const Json all = snapshotJob(job, t0 + 3s);
    EXPECT_FALSE(all.contains("wantedSize"));
    EXPECT_FALSE(all.contains("peerList"));
    TorrentJob none;
    // A job without meta has no file list at all.
    EXPECT_FALSE(snapshotJob(none, t0).contains("files"));
}

// A file left out is never made; the piece it shares with a chosen file is
// fetched, verified and kept whole in the parts file, and the job is done
// when the chosen files are. Choosing the file later, after a restart too,
// writes that piece into it from the parts file and fetches only the rest.
TEST(TorrentManager, OnlyTheChosenFilesAreDownloadedAndAFileChosenLaterIsCompleted) {
    testing::TempDir dir;
    Sample sample;
    const auto out = dir / "out";
    // The parts file sits in the save folder, named after the first 12 hex digits of the info
    // hash.
    const auto parts =
        out / (".veltrano-" + hashHex(sample.meta.InfoHash).substr(0, 12) + ".parts");
    std::string id;
    {
        Fakes fakes;
        fakes.payload = sample.stream;
        // Refusing peers keep anything from being downloaded before the files are chosen.
        fakes.peerDoes = Fakes::Peer::refuses;  // nothing comes before the choice
        TorrentDeps deps = fakes.deps();
        deps.peerRetry = 5ms;
        // A short backoff lets the peers that serve later be reconnected quickly.
        deps.maxBackoff = 20ms;
        TorrentManager m(std::move(deps), dir / "torrents.json");
        id = (*m.addTorrent("", sample.b64(), out.string()))["id"];
        const struct {
            std::string id;
            std::vector<int64_t> wanted;
            ErrorKind kind;
            const char* message;
        } refused[] = {
            {"nope", {0}, ErrorKind::notFound, "no such torrent"},
            {id, {}, ErrorKind::invalid, "choose at least one file"},
            {id, {0, 2}, ErrorKind::invalid, "no such file: 2"},
            {id, {-1}, ErrorKind::invalid, "no such file: -1"},
        };
        // Each refusal carries both an ErrorKind and a message.
        for (const auto& c : refused) {
            auto r = m.chooseFiles(c.id, c.wanted);
            ASSERT_FALSE(r) << c.message;
            EXPECT_EQ(r.error().kind(), c.kind) << c.message;
            EXPECT_EQ(r.error().message(), c.message);
        }
        auto chosen = m.chooseFiles(id, {0});
        ASSERT_TRUE(chosen) << chosen.error().message();
        // Only a is wanted: 100 bytes.
        EXPECT_EQ((*chosen)["wantedSize"], 100);
        fakes.peerDoes = Fakes::Peer::serves;
        const Json done = waitFor(m, id, isDone, "the chosen file done");
        EXPECT_EQ(done["message"],
                  "Download complete — every piece of the chosen files verified (SHA-1). Files "
                  "are in " +
                      out.string() + ".");
        // Pieces 0 and 1 cover a (bytes 0–99). Piece 2 lies wholly in b, so it is not fetched.
        EXPECT_EQ(done["haveBits"], "110");
        ASSERT_TRUE(m.waitIdle(5s));
        EXPECT_EQ(*readFile(out / "sample" / "a"), sample.stream.substr(0, 100));
        EXPECT_FALSE(std::filesystem::exists(out / "sample" / "b"));
        // Piece 1 is kept whole, all 64 bytes, because b's part of it has no file to go to.
        EXPECT_EQ(*readFile(parts), sample.stream.substr(64, 64));
        auto saved = parseJson(*readFile(dir / "torrents.json"));
        ASSERT_TRUE(saved);
        EXPECT_EQ((*saved)[0]["skippedFiles"], Json::parse("[1]"));
        // The saved record remembers the skipped file and piece 1 held in the parts file, so a
        // restart can use it.
        EXPECT_EQ((*saved)[0]["partialPieces"], Json::parse(R"({"1": 0})"));
    }
    Fakes fakes;
    fakes.payload = sample.stream;
    TorrentManager m(fakes.deps(), dir / "torrents.json");
    // After the restart the job is still done, since the chosen file is complete.
    EXPECT_EQ(m.listSnapshots()[0]["status"], "done");
    auto chosen = m.chooseFiles(id, {0, 1});
    ASSERT_TRUE(chosen) << chosen.error().message();
    const Json done = waitFor(m, id, isDone, "both files done");
    EXPECT_EQ(done["haveBits"], "111");
    ASSERT_TRUE(m.waitIdle(5s));
    EXPECT_EQ(*readFile(out / "sample" / "a") + *readFile(out / "sample" / "b"), sample.stream);
    // Once b takes piece 1 over, the empty parts file is removed.
    EXPECT_FALSE(std::filesystem::exists(parts)) << "nothing is left in it";
    // Piece 1 came from the parts file: only piece 2 was fetched again.
    uint64_t charged = 0;
    // Waits for the 22 bytes of piece 2 to be charged.
    for (int i = 0; i < 1000 && charged < 22; ++i) {
        std::this_thread::sleep_for(5ms);
        std::lock_guard lock(fakes.mu);
        charged = fakes.usage["wlan0"] + fakes.usage["eth0"];
    }
    // Exactly 22 shows that piece 1 was not fetched again.
    EXPECT_EQ(charged, 22u);
}

TEST(TorrentManager, AMagnetsFilesCannotBeChosenBeforeItsFileListIsKnown) {
    testing::TempDir dir;
    Fakes fakes;
    Sample sample;
    TorrentManager m(fakes.deps(), dir / "torrents.json");
    // metadataOf is empty, so no peer can supply the file list while the test runs.
    const std::string id = (*m.addTorrent(sample.magnet(), "", dir.path().string()))["id"];
    auto r = m.chooseFiles(id, {0});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::unavailable);
    EXPECT_EQ(r.error().message(), "the file list is not known yet");
}

// Among its peers a run's message is made when read: the connections open
// then (the "peers" column's number) and the time left to the announce that
// "nextAnnounceAt" names.
TEST(TorrentManager, TheMessageAmongPeersIsMadeWhenRead) {
    TorrentJob job;
    job.ID = "x";
    job.Status = TorrentStatus::downloading;
    job.running = true;
    // running and connected make the snapshot compose the message instead of using the stored one.
    job.connected = true;
    // A stale stored message with an old count, which the snapshot must replace.
    job.Message = "Connected to 4 peer(s) — as it was once";
    const Time t0 = Clock::now();
    job.nextAnnounceAt = t0 + 90s;
    const struct {
        int peers;
        std::chrono::milliseconds after;
        const char* message;
    } cases[] = {
        {3, 0ms, "Connected to 3 peer(s) — downloading pieces. (Announce again in 1m30s)"},
        {2, 500ms, "Connected to 2 peer(s) — downloading pieces. (Announce again in 1m30s)"},
        {2, 31s, "Connected to 2 peer(s) — downloading pieces. (Announce again in 59s)"},
        {1, 95s, "Connected to 1 peer(s) — downloading pieces. (Announce again in 0s)"},
        {0, 10s, "Looking for peers that answer. (Announce again in 1m20s)"},
    };
    for (const auto& c : cases) {
        job.Peers = c.peers;
        const Json s = snapshotJob(job, t0 + c.after);
        EXPECT_EQ(s["message"], c.message);
        EXPECT_EQ(s["peers"], c.peers);
        // nextAnnounceAt is the planned time in RFC 3339 with nanoseconds, the same whatever the
        // read time.
        EXPECT_EQ(s["nextAnnounceAt"], formatRFC3339Nano(job.nextAnnounceAt));
    }
    // Out of the run the stored message stands, and no announce is planned.
    job.Status = TorrentStatus::paused;
    job.running = false;
    job.Message = "paused by hand";
    // Out of the run, the stored message is shown and no announce time is given.
    const Json paused = snapshotJob(job, t0);
    EXPECT_EQ(paused["message"], "paused by hand");
    EXPECT_FALSE(paused.contains("nextAnnounceAt"));
}

}  // namespace
}  // namespace veltrano
