// Piece storage against real files: pieces across file boundaries, refused
// data, and what counts as held after the files changed behind the job.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/files.h"
#include "common/sha1.h"
#include "support/temp_dir.h"
#include "torrent/storage.h"

namespace veltrano {
namespace {

// The stream of a torrent of files a (100 bytes) and sub/b (50 bytes) with
// 64-byte pieces: piece 1 is bytes 64–99 of a and 0–27 of b.
struct TwoFiles {
    // 150 bytes cycling through 50 letters from 'A'.
    std::string stream;
    TorrentMeta meta;
    TorrentJob job;

    explicit TwoFiles(const std::filesystem::path& dir) {
        for (int i = 0; i < 150; ++i) stream += static_cast<char>('A' + i % 50);
        meta.PieceLength = 64;
        meta.TotalLength = 150;
        // sub/b starts at stream offset 100, right after the 100 bytes of a.
        meta.Files = {{"a", 100, 0}, {(std::filesystem::path("sub") / "b").string(), 50, 100}};
        for (int i = 0; i < 3; ++i) meta.Pieces.push_back(sha1(piece(i)));
        job.SaveDir = dir.string();
        job.Have.assign(3, false);
        job.PieceCount = 3;
    }
    [[nodiscard]] std::string piece(int i) const {
        // Piece 2 holds the last 22 bytes, 150 minus 128.
        return stream.substr(static_cast<size_t>(i) * 64, i == 2 ? 22 : 64);
    }
};

std::string fileText(const std::filesystem::path& p) {
    auto r = readFile(p);
    // A missing file yields its error in angle brackets, which never equals expected content.
    return r ? *r : "<" + r.error().message() + ">";
}

TEST(PieceStorage, APieceSpanningTwoFilesLandsAtTheEndOfOneAndTheStartOfTheNext) {
    testing::TempDir dir;
    TwoFiles t(dir.path());
    ASSERT_TRUE(writePiece(t.job, t.meta, 1, t.piece(1)));
    const std::string a = fileText(dir / "a");
    const std::string b = fileText(dir.path() / "sub" / "b");
    // Both files exist at their full length from the first write on.
    ASSERT_EQ(a.size(), 100u);
    ASSERT_EQ(b.size(), 50u);
    EXPECT_EQ(a.substr(64), t.stream.substr(64, 36));
    EXPECT_EQ(b.substr(0, 28), t.stream.substr(100, 28));
    // Piece 0 is not written yet, so a reads back zeros there.
    EXPECT_EQ(a.substr(0, 64), std::string(64, '\0'));

    ASSERT_TRUE(writePiece(t.job, t.meta, 0, t.piece(0)));
    ASSERT_TRUE(writePiece(t.job, t.meta, 2, t.piece(2)));
    closeJobFiles(t.job);
    EXPECT_EQ(fileText(dir / "a") + fileText(dir.path() / "sub" / "b"), t.stream);
}

TEST(PieceStorage, DataThatFailsItsChecksIsNeverWritten) {
    testing::TempDir dir;
    TwoFiles t(dir.path());
    std::string bad = t.piece(1);
    // Flipping one bit of byte 40 keeps the size but breaks the hash.
    bad[40] ^= 1;
    // Each case fails before anything is written: a hash mismatch, one byte short, one byte over.
    struct Case {
        std::string data;
        std::string error;
    } cases[] = {
        {bad, "piece 1 failed its SHA-1 check (bad data from peer)"},
        {t.piece(1).substr(1), "piece 1 has wrong size (63 bytes, expected 64)"},
        {t.piece(1) + "x", "piece 1 has wrong size (65 bytes, expected 64)"},
    };
    for (const Case& c : cases) {
        auto r = writePiece(t.job, t.meta, 1, c.data);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), c.error);
    }
    // No case created either file.
    EXPECT_FALSE(std::filesystem::exists(dir / "a"));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "sub" / "b"));
}

TEST(PieceStorage, PiecesAreHandedOutLowestFirstAndNeverTwice) {
    testing::TempDir dir;
    TwoFiles t(dir.path());
    t.job.Have[0] = true;
    const std::vector<bool> all(3, true);
    // Piece 0 is held, so 1 and then 2 are handed out, then nothing: a piece handed out stays
    // taken until it is released.
    EXPECT_EQ(nextPiece(t.job, all), 1);
    EXPECT_EQ(nextPiece(t.job, all), 2);
    EXPECT_EQ(nextPiece(t.job, all), -1);
    // Piece 1 missing from this peer and piece 2 taken leave nothing to hand out.
    EXPECT_EQ(nextPiece(t.job, {true, false, true}), -1);
    releasePiece(t.job, 1);
    EXPECT_EQ(nextPiece(t.job, {false, false, true}), -1);  // the peer lacks piece 1
    EXPECT_EQ(nextPiece(t.job, {false, true}), 1);          // a short bitfield has no piece 2

    EXPECT_TRUE(markPieceHeld(t.job, t.meta, 2));
    EXPECT_FALSE(markPieceHeld(t.job, t.meta, 2));  // a retried piece completed twice
    // Only the first mark adds piece 2's 22 bytes.
    EXPECT_EQ(t.job.Downloaded, 22);
    EXPECT_EQ(haveBits(t.job.Have), "101");
    EXPECT_FALSE(jobDone(t.job));
    EXPECT_TRUE(markPieceHeld(t.job, t.meta, 1));
    EXPECT_TRUE(jobDone(t.job));
    EXPECT_FALSE(jobDone(TorrentJob{}));  // no pieces is not done
}

TEST(PieceStorage, APieceSharedWithALeftOutFileIsKeptWholeAndCheckedAfterARestart) {
    testing::TempDir dir;
    TwoFiles t(dir.path());
    t.job.InfoHashHex = "0123456789abcdef0123456789abcdef01234567";
    // skipped names file 1, sub/b, as left out.
    t.job.skipped = {1};
    // Works out the needed pieces from skipped, before nextPiece is asked.
    noteChosenLocked(t.job, t.meta);
    const std::vector<bool> all(3, true);
    EXPECT_EQ(nextPiece(t.job, all), 0);
    // Piece 1 is still handed out because its first 36 bytes lie in a.
    EXPECT_EQ(nextPiece(t.job, all), 1);
    EXPECT_EQ(nextPiece(t.job, all), -1) << "piece 2 lies in the left-out file alone";
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(writePiece(t.job, t.meta, i, t.piece(i)));
        ASSERT_TRUE(markPieceHeld(t.job, t.meta, i));
    }
    EXPECT_TRUE(jobDone(t.job));
    closeJobFiles(t.job);
    EXPECT_EQ(fileText(dir / "a"), t.stream.substr(0, 100));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "sub" / "b"));
    // The parts file is named from the first 12 hex digits of the info hash and holds piece 1
    // whole; partial records it at offset 0.
    const auto parts = dir / ".veltrano-0123456789ab.parts";
    EXPECT_EQ(fileText(parts), t.piece(1));
    EXPECT_EQ(t.job.partial, (std::map<int, int64_t>{{1, 0}}));

    reconcileHave(t.job, t.meta);
    // Piece 1 counts as held while the parts file has it; piece 2 is never held.
    EXPECT_EQ(haveBits(t.job.Have), "110");
    std::filesystem::remove(parts);
    reconcileHave(t.job, t.meta);
    EXPECT_EQ(haveBits(t.job.Have), "100") << "its part in b is nowhere now";
    EXPECT_TRUE(t.job.partial.empty());
    // Downloaded keeps only piece 0's 64 bytes.
    EXPECT_EQ(t.job.Downloaded, 64);
}

TEST(PieceStorage, ReconcileDropsPiecesWhoseFilesWereDeletedOrShortened) {
    testing::TempDir dir;
    TwoFiles t(dir.path());
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(writePiece(t.job, t.meta, i, t.piece(i)));
        ASSERT_TRUE(markPieceHeld(t.job, t.meta, i));
    }
    closeJobFiles(t.job);
    reconcileHave(t.job, t.meta);
    EXPECT_EQ(haveBits(t.job.Have), "111");
    EXPECT_EQ(t.job.Downloaded, 150);

    // b cut to 27 bytes: piece 1 needs 28 of it, piece 2 all 50.
    std::filesystem::resize_file(dir.path() / "sub" / "b", 27);
    reconcileHave(t.job, t.meta);
    EXPECT_EQ(haveBits(t.job.Have), "100");
    // Only piece 0 survives, 64 bytes.
    EXPECT_EQ(t.job.Downloaded, 64);

    std::filesystem::remove(dir / "a");
    reconcileHave(t.job, t.meta);
    EXPECT_EQ(haveBits(t.job.Have), "000");
    EXPECT_EQ(t.job.Downloaded, 0);
}

TEST(PieceStorage, AFileThatCannotBeCreatedFailsNamingIt) {
    testing::TempDir dir;
    TwoFiles t(dir.path());
    // A plain file named sub stops the folder for b from being created.
    std::ofstream(dir / "sub") << "a file where the folder should be";
    auto r = writePiece(t.job, t.meta, 1, t.piece(1));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("sub"), std::string::npos) << r.error().message();
}

// Padding files align the next file to a piece: their zeros are part of
// the hashed stream, but they are never written, nor asked for on disk.
TEST(PieceStorage, PaddingFilesCountInTheHashesButAreNeverWritten) {
    testing::TempDir dir;
    TwoFiles t(dir.path());
    // The padding range, bytes 64 to 99, must be zeros in the hashed stream.
    for (int i = 64; i < 100; ++i) t.stream[static_cast<size_t>(i)] = '\0';
    // The fourth field marks the middle entry as padding, and b now sits at the top level.
    t.meta.Files = {{"a", 64, 0},
                    {(std::filesystem::path(".pad") / "36").string(), 36, 64, true},
                    {"b", 50, 100}};
    for (int i = 0; i < 3; ++i) t.meta.Pieces[static_cast<size_t>(i)] = sha1(t.piece(i));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(writePiece(t.job, t.meta, i, t.piece(i))) << i;
    closeJobFiles(t.job);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / ".pad"));
    EXPECT_EQ(fileText(dir / "a"), t.stream.substr(0, 64));
    EXPECT_EQ(fileText(dir / "b"), t.stream.substr(100));
    // Have is set to all held, so reconcile must keep every piece although no padding file exists
    // on disk.
    t.job.Have.assign(3, true);
    reconcileHave(t.job, t.meta);
    EXPECT_EQ(haveBits(t.job.Have), "111") << "a missing padding file loses no piece";
}

}  // namespace
}  // namespace veltrano
