// A torrent job on a file system that fills up: a small tmpfs of the test's
// own (needs root to mount; skipped otherwise).
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <thread>

#include "common/files.h"
#include "common/sha1.h"
#include "support/base64.h"
#include "support/temp_dir.h"
#include "torrent/bencode.h"
#include "torrent/manager.h"
#include "torrent/storage.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;

// Runs one torrent job against a tmpfs too small for its payload. It checks that the job stops in
// error, keeps the pieces that fitted, and finishes once the mount is grown and the job is
// resumed. A second test checks that a plain file write beyond the free room fails with ENOSPC.
// SmallDisk mounts and unmounts the tmpfs, waitFor polls the manager's only job, and the fake peer
// worker stores pieces through nextPiece, writePiece and releasePiece. Both tests skip unless they
// run as root on a system that lets them mount a tmpfs.
constexpr int64_t kPiece = 16384;
// 16 pieces of 16384 bytes make a 256 KiB file, four times the 64k tmpfs, so the disk runs out
// partway through the download.
constexpr int kPieces = 16;

// A tmpfs of `size` mounted on a fresh folder, gone with the object.
class SmallDisk {
public:
    // If the mount fails, mounted_ stays false and the tests skip, so nothing is ever written to
    // the real disk under the temp folder.
    explicit SmallDisk(const char* size) {
        std::filesystem::create_directories(dir_ / "mnt");
        mounted_ =
            ::mount("tmpfs", mnt().c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
    }
    // MNT_DETACH unmounts even while the job still holds files open there. dir_ is destroyed only
    // after this body runs, so the folder outlives the mount.
    ~SmallDisk() {
        if (mounted_) ::umount2(mnt().c_str(), MNT_DETACH);
    }
    // Copying is deleted because a copy would unmount the same folder a second time.
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;
    [[nodiscard]] bool mounted() const { return mounted_; }
    [[nodiscard]] std::filesystem::path mnt() const { return dir_ / "mnt"; }
    // MS_REMOUNT changes the size limit in place and keeps the files already written. It returns
    // false if the system refuses.
    bool grow(const char* size) {
        return ::mount(nullptr, mnt().c_str(), nullptr, MS_REMOUNT,
                       (std::string("size=") + size).c_str()) == 0;
    }

private:
    // Declared before mounted_, so the folder exists by the time the constructor mounts on it.
    testing::TempDir dir_;
    bool mounted_ = false;
};

// Polls every 5 ms for up to 10 s and looks only at the first snapshot, since each test here adds
// a single job. On timeout it records a non-fatal failure and returns an empty Json, so the
// caller's checks then fail visibly.
Json waitFor(TorrentManager& m, auto accept, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
        auto list = m.listSnapshots();
        if (!list.empty() && accept(list[0])) return list[0];
        std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << what << ": not reached";
    return {};
}

// Flow: the add succeeds because freeSpace is faked. Writes then fill the 64k mount, and the job
// must end in error with some pieces kept. After the mount is grown, a resume must fetch only the
// missing pieces and leave a file equal to the payload.
TEST(TorrentDiskFull, AFullDiskEndsTheJobInErrorKeepsItsPiecesAndResumeFinishes) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    SmallDisk disk("64k");
    if (!disk.mounted()) GTEST_SKIP() << "this system refused to mount a tmpfs";

    std::string stream, pieces;
    // The bytes cycle through 23 letters. 16384 mod 23 is 8, so neighbouring pieces differ and a
    // piece written at the wrong offset would fail the final compare.
    for (int64_t i = 0; i < kPiece * kPieces; ++i) stream += static_cast<char>('a' + i % 23);
    for (int i = 0; i < kPieces; ++i) {
        // Each piece's raw 20-byte SHA-1 is appended, giving the 320-byte "pieces" string for the
        // 16 pieces.
        const Sha1Digest h = sha1(std::string_view(stream).substr(size_t(i * kPiece), kPiece));
        pieces.append(reinterpret_cast<const char*>(h.data()), h.size());
    }
    const std::string file = bencode(BValue(BDict{
        {"announce", "http://tracker.test/announce"},
        {"info", BDict{{"name", "big"},
                       {"piece length", kPiece},
                       {"pieces", pieces},
                       {"length", kPiece * kPieces}}},
    }));

    std::atomic<int> announces{0};
    TorrentDeps deps;
    deps.eligibleLinks = [] {
        Link l;
        l.name = "eth0";
        l.ip = "10.0.0.1";
        return std::vector<Link>{l};
    };
    // Announces are counted so the test can show that a job in error stops announcing.
    deps.announce = [&](const std::vector<std::string>&, int, int64_t, int64_t, const Sha1Digest&,
                        const Sha1Digest&, std::stop_token) -> Result<TrackerAnswer> {
        ++announces;
        return TrackerAnswer{{{"198.51.100.1", 6881}}, 1800s, 0s, ""};
    };
    // A peer that serves every piece, storing it as the real worker does.
    deps.peerWorker = [&](PeerWorkerTask t) {
        const std::vector<bool> all(size_t(kPieces), true);
        // i is assigned in the loop condition. The loop ends when the stop is requested or
        // nextPiece has no piece left to hand out.
        for (int i; !t.stop.stop_requested() && (i = nextPiece(*t.job, all)) >= 0;) {
            auto w = writePiece(*t.job, *t.meta, i, stream.substr(size_t(i * kPiece), kPiece));
            // A failed write hands the piece back so a later run can claim it. writeFailed passes
            // the storage error on, and the manager turns it into the "disk is full" message.
            if (!w) {
                releasePiece(*t.job, i);
                t.writeFailed(w.error());
                return;
            }
            t.completed(i, kPiece);
        }
    };
    // The disk fills after the add, as when something else writes to it.
    deps.freeSpace = [](const std::filesystem::path&) -> Result<uint64_t> { return 1ull << 40; };
    // These short waits keep retries, rounds and announces within the test's few seconds.
    deps.retryWait = 20ms;
    deps.roundCap = 50ms;
    deps.announceFloor = 40ms;
    deps.peerRetry = 10ms;
    testing::TempDir state;
    TorrentManager m(std::move(deps), state / "torrents.json");
    auto added = m.addTorrent("", testing::base64(file), disk.mnt().string());
    ASSERT_TRUE(added) << added.error().message();
    const std::string id = (*added)["id"];

    const Json failed = waitFor(
        m, [](const Json& s) { return s["status"] == "error"; }, "error for the full disk");
    const std::string message = failed.value("message", "");
    // The message must name the full disk and the path mnt/big. A single-file torrent's file lies
    // directly under the save folder.
    EXPECT_TRUE(message.starts_with("The disk is full: ")) << message;
    EXPECT_NE(message.find((disk.mnt() / "big").string()), std::string::npos) << message;
    const std::string bits = failed["haveBits"];
    // 64k holds some of the 16 pieces but not all of them, so the bits must contain both 1s and
    // 0s.
    EXPECT_NE(bits.find('1'), std::string::npos) << "some pieces fitted";
    EXPECT_NE(bits.find('0'), std::string::npos);
    // Once idle, no worker or announce is still running, so any later rise in the announce count
    // would come from the job in error.
    ASSERT_TRUE(m.waitIdle(5s));
    const int announcesThen = announces.load();
    // At a 40 ms announce floor, 200 ms would leave room for several announces if the job were
    // still running.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(announces.load(), announcesThen) << "a job in error announces no more";
    const auto job = m.job(id);
    {
        std::lock_guard lock(job->mu);
        // Downloaded must count only the pieces kept: for example, 3 kept pieces give 3 × 16384 =
        // 49152.
        EXPECT_EQ(job->Downloaded, int64_t(std::ranges::count(bits, '1')) * kPiece);
    }

    // 1m is enough room for the whole 256 KiB file.
    ASSERT_TRUE(disk.grow("1m"));
    ASSERT_TRUE(m.resumeTorrent(id));
    const Json done = waitFor(
        m, [](const Json& s) { return s["status"] == "done"; }, "done after making room");
    EXPECT_EQ(done["haveBits"], std::string(kPieces, '1'));
    ASSERT_TRUE(m.waitIdle(5s));
    EXPECT_EQ(*readFile(disk.mnt() / "big"), stream);
}

// The file seam itself: a write that finds no room says so by its code.
TEST(TorrentDiskFull, AWriteWithoutRoomFailsAsNoSpace) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a small tmpfs needs root";
    SmallDisk disk("16k");
    if (!disk.mounted()) GTEST_SKIP() << "this system refused to mount a tmpfs";
    // Opening with a declared size of 1 MiB on the 16k mount succeeds; the shortage shows only
    // when the 256 KiB write is made.
    auto f = PieceFile::open(disk.mnt() / "x", 1 << 20, PieceFile::Existing::refuse);
    ASSERT_TRUE(f) << f.error().message();
    auto w = (*f)->writeAt(0, std::string(256 << 10, 'x'));
    ASSERT_FALSE(w);
    // The error keeps the OS code, so callers can tell a full disk from other write failures.
    EXPECT_EQ(w.error().sysErrno(), ENOSPC) << w.error().message();
}

}  // namespace
}  // namespace veltrano
