// The peer worker's piece download against a scripted peer connection:
// blocks in any order, across pieces, and the ways a peer spoils a piece.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/sha1.h"
#include "support/fake_stream_conn.h"
#include "support/temp_dir.h"
#include "torrent/peer_worker.h"
#include "torrent/storage.h"

namespace veltrano {
namespace {

// Big-endian 4 bytes, the wire format for lengths and integer fields.
std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }

// Two pieces of 32 KiB and 7232 bytes in one file.
struct ScriptedPeer {
    testing::TempDir dir;
    // The torrent's whole content; each byte is i * 7 % 251, so data landing at the wrong offset
    // shows in the file compare.
    std::string stream;
    std::shared_ptr<TorrentMeta> meta = std::make_shared<TorrentMeta>();
    std::shared_ptr<TorrentJob> job = std::make_shared<TorrentJob>();
    std::vector<int> completed;
    int badPieces = 0;
    // Non-owning pointer to the connection that conn owns, kept to queue reads and inspect what
    // was written.
    testing::FakeStreamConn* fake = nullptr;
    std::unique_ptr<PeerConn> conn;

    ScriptedPeer() {
        for (int i = 0; i < 40000; ++i) stream += char(i * 7 % 251);
        meta->PieceLength = 32768;
        meta->TotalLength = 40000;
        meta->Files = {{"f.bin", 40000, 0}};
        // Piece 1 is the 7232 bytes from offset 32768 to the end.
        meta->Pieces = {sha1(stream.substr(0, 32768)), sha1(stream.substr(32768))};
        job->SaveDir = dir.path().string();
        job->Have.assign(2, false);
        auto f = std::make_unique<testing::FakeStreamConn>("10.1.0.2:5000", "198.51.100.1:6881");
        fake = f.get();
        conn = std::make_unique<PeerConn>(std::move(f), Sha1Digest{}, Sha1Digest{}, "wlan0");
        // Unchoked with both pieces advertised, so the worker can send requests at once.
        conn->choked = false;
        conn->bitfield = {true, true};
    }
    // One message as the peer sends it: the length, then the body.
    void peerSends(uint8_t id, const std::string& payload) {
        // The length and the body are queued as two separate reads.
        fake->reads.push_back({be32(uint32_t(payload.size() + 1)), std::nullopt});
        fake->reads.push_back({std::string(1, char(id)) + payload, std::nullopt});
    }
    void block(uint32_t index, uint32_t begin, std::string data = {}) {
        // Empty data means the true bytes: block(1, 0) takes the 7232 bytes from offset 32768,
        // since fewer than 16384 remain.
        if (data.empty()) {
            const size_t at = size_t(index) * 32768 + begin;
            data = stream.substr(at, std::min<size_t>(16384, stream.size() - at));
        }
        peerSends(msgPiece, be32(index) + be32(begin) + data);
    }
    Result<void> run() {
        // The completed callback marks the piece held as a real caller would, then records the
        // order of completion; badPiece only counts calls.
        PeerWorkerTask task{
            .job = job,
            .meta = meta,
            .peer = {"198.51.100.1", 6881},
            .link = {},
            .stop = {},
            .completed =
                [this](int index, int64_t) {
                    (void)markPieceHeld(*job, *meta, index);
                    completed.push_back(index);
                },
            .badPiece = [this] { ++badPieces; },
            .writeFailed = {},
        };
        return downloadPieces(PeerWorkerDeps{}, task, *conn);
    }
    // The (index, begin, length) of every request written.
    std::vector<std::vector<uint32_t>> requests() const {
        std::vector<std::vector<uint32_t>> out;
        const auto& w = fake->record->written;
        auto at = [&](size_t i) {
            return uint32_t(w[i]) << 24 | uint32_t(w[i + 1]) << 16 | uint32_t(w[i + 2]) << 8 |
                   uint32_t(w[i + 3]);
        };
        // Each request frame is 17 bytes: a 4-byte length, the id at offset 4, then index, begin
        // and length.
        for (size_t i = 0; i + 17 <= w.size(); i += 17)
            if (w[i + 4] == msgRequest) out.push_back({at(i + 5), at(i + 9), at(i + 13)});
        return out;
    }
    bool clean() const {
        // Read under job->mu; after a run, success or failure, nothing may stay in flight and no
        // piece may keep progress.
        std::lock_guard lock(job->mu);
        return job->inFlight.empty() && job->pieceProgress.empty();
    }
};

TEST(PeerWorker, RequestsAreKeptInFlightAndBlocksTakenInAnyOrder) {
    ScriptedPeer s;
    s.peerSends(msgHave, be32(1));  // news on the way changes nothing
    s.block(0, 16384);
    s.block(1, 0);
    s.block(0, 0);
    s.job->peerList["198.51.100.1:6881"] = {.link = "wlan0"};  // as the worker lists it
    auto r = s.run();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(s.job->peerList["198.51.100.1:6881"].bytes, 40000)
        << "the peer's rate counts its blocks";
    // Every block was asked for before the first answer was read.
    EXPECT_EQ(s.requests(),
              (std::vector<std::vector<uint32_t>>{{0, 0, 16384}, {0, 16384, 16384}, {1, 0, 7232}}));
    // Piece 1's single block arrives before piece 0's second block, so piece 1 completes first.
    EXPECT_EQ(s.completed, (std::vector<int>{1, 0}));
    EXPECT_EQ(haveBits(s.job->Have), "11");
    closeJobFiles(*s.job);
    EXPECT_EQ(*readFile(s.dir / "f.bin"), s.stream);
    EXPECT_TRUE(s.clean());
}

TEST(PeerWorker, ASpoiledPieceGoesBackToThePoolUnwritten) {
    // Cases: a choke after half of piece 0, 8000 bytes for piece 1's 7232, wrong bytes of the
    // right size, two bitfield bytes where two pieces fit in one, and queued reads that run out
    // after one block.
    struct Case {
        const char* name;
        std::function<void(ScriptedPeer&)> script;
        std::string error;
        int badPieces = 0;  // what the run is told, to stop asking this peer
    } cases[] = {
        {"choke mid-piece",
         [](ScriptedPeer& s) {
             s.block(0, 16384);
             s.peerSends(msgChoke, "");
         },
         "peer choked us mid-piece"},
        {"block past the end", [](ScriptedPeer& s) { s.block(1, 0, std::string(8000, 'x')); },
         "peer sent a block past the end of the piece"},
        {"bad data", [](ScriptedPeer& s) { s.block(1, 0, std::string(7232, 'x')); },
         "piece 1 failed its SHA-1 check (bad data from peer)", 1},
        {"a bitfield longer than the torrent",
         [](ScriptedPeer& s) {
             s.block(0, 0);
             s.peerSends(msgBitfield, std::string("\xc0\x00", 2));
         },
         "peer sent a bitfield of the wrong length"},
        {"connection ends", [](ScriptedPeer& s) { s.block(0, 0); }, ""},
    };
    for (const Case& c : cases) {
        ScriptedPeer s;
        c.script(s);
        auto r = s.run();
        ASSERT_FALSE(r) << c.name;
        if (!c.error.empty()) {
            EXPECT_EQ(r.error().message(), c.error) << c.name;
        }
        EXPECT_TRUE(s.clean()) << c.name << ": a piece is still held or counted";
        EXPECT_TRUE(s.completed.empty()) << c.name;
        // Only the hash failure reports a bad piece; the other cases end the run without blaming
        // the data.
        EXPECT_EQ(s.badPieces, c.badPieces) << c.name;
        EXPECT_EQ(haveBits(s.job->Have), "00") << c.name;
        closeJobFiles(*s.job);
        // The file may exist at full length from an earlier write; if so it must hold only zeros.
        if (auto data = readFile(s.dir / "f.bin")) {
            EXPECT_EQ(*data, std::string(40000, '\0')) << c.name << ": spoiled data written";
        }
    }
}

TEST(PeerWorker, WithNothingElseLeftAPieceInFlightElsewhereIsFetchedToo) {
    // Piece 0 is in flight on another connection that has stalled.
    {
        ScriptedPeer s;
        // inFlight marks piece 0 as taken by another connection.
        s.job->inFlight.insert(0);
        s.block(1, 0);
        s.block(0, 16384);
        s.block(0, 0);
        auto r = s.run();
        ASSERT_TRUE(r) << r.error().message();
        // Piece 1 comes first; piece 0 is requested only once nothing else is left.
        EXPECT_EQ(s.requests(), (std::vector<std::vector<uint32_t>>{
                                    {1, 0, 7232}, {0, 0, 16384}, {0, 16384, 16384}}));
        EXPECT_EQ(s.completed, (std::vector<int>{1, 0}));
        closeJobFiles(*s.job);
        EXPECT_EQ(*readFile(s.dir / "f.bin"), s.stream);
        EXPECT_TRUE(s.clean());
    }
    // The other connection's copy is verified first: the rest of this one
    // is not waited for (the script has nothing more to send).
    {
        ScriptedPeer s;
        s.job->inFlight.insert(0);
        s.block(1, 0);
        s.block(0, 0);
        PeerWorkerTask task{.job = s.job,
                            .meta = s.meta,
                            .peer = {"198.51.100.1", 6881},
                            .link = {},
                            .stop = {},
                            .completed =
                                [&](int index, int64_t) {
                                    (void)markPieceHeld(*s.job, *s.meta, index);
                                    s.completed.push_back(index);
                                    (void)markPieceHeld(*s.job, *s.meta, 0);  // the other copy
                                },
                            .badPiece = {},
                            .writeFailed = {}};
        auto r = downloadPieces(PeerWorkerDeps{}, task, *s.conn);
        ASSERT_TRUE(r) << r.error().message();
        // Completing piece 1 also holds piece 0, and the run ends without the second block of
        // piece 0 and without reporting it as completed.
        EXPECT_EQ(s.completed, (std::vector<int>{1}));
        EXPECT_EQ(haveBits(s.job->Have), "11");
        EXPECT_TRUE(s.clean());
        EXPECT_TRUE(s.job->doubled.empty());
    }
}

TEST(PeerWorker, TheWindowFollowsTheMeasuredRateWithinItsBounds) {
    using std::chrono::seconds;
    // No bytes or no elapsed time gives kMinWindow, and a huge rate is capped at kMaxWindow.
    EXPECT_EQ(requestWindow(0, seconds(1)), kMinWindow);
    EXPECT_EQ(requestWindow(16384, seconds(0)), kMinWindow);
    EXPECT_EQ(requestWindow(16384 * 40, seconds(10)), 10);  // 4 blocks/s: 2.5 s is 10
    EXPECT_EQ(requestWindow(int64_t(1) << 40, seconds(1)), kMaxWindow);
}

}  // namespace
}  // namespace veltrano
