/*
 * Maps a torrent's pieces onto its files and keeps the job's piece bookkeeping under job.mu: which
 * piece a worker claims next, end-game second copies, releases and completions. A verified piece
 * is split across the files its byte range overlaps, and pad files are never touched. When the
 * piece also covers a left-out file, the whole piece is appended once to a parts file and its
 * offset is kept in job.partial. After a restart, reconcileHave compares file sizes with what Have
 * claims and drops pieces whose bytes are not on disk.
 */
#include "torrent/storage.h"

#include <algorithm>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "common/identity_scope.h"
#include "common/sha1.h"

namespace veltrano {

std::filesystem::path filePathIn(const std::string& saveDir, const TorrentFile& file) {
    return std::filesystem::path(saveDir) / std::filesystem::path(file.Path);
}

Result<std::shared_ptr<PieceFile>> openFile(TorrentJob& job, const TorrentFile& file) {
    MutexLock lock(job.mu);
    // job.mu is held through the whole open, so two workers asking for the same new file share one
    // PieceFile and never both create it.
    if (auto it = job.files.find(file.Path); it != job.files.end()) return it->second;
    const std::filesystem::path path = filePathIn(job.SaveDir, file);
    // The filesystem work below runs under the identity of job.caller. Failing to enter that
    // identity fails the open.
    auto scope = IdentityScope::enter(job.caller);
    if (!scope) return fail(Error::wrap("open " + path.string() + ": ", scope.error()));
    bool own = job.created.contains(file.Path);
    if (!own && !job.createdKnown) {
        // A record from before the list: its files were made and sized by
        // the job then, so a file of exactly the torrent's size is taken as
        // the job's; any other is not, and stays as it is.
        std::error_code ec;
        const auto size = std::filesystem::file_size(path, ec);
        // For example, a 1000-byte torrent file found at exactly 1000 bytes is reused, while 999
        // bytes or a stat error means the file is refused.
        own = !ec && size == static_cast<uintmax_t>(file.Length);
    }
    auto opened = PieceFile::open(path, file.Length,
                                  own ? PieceFile::Existing::reuse : PieceFile::Existing::refuse);
    if (!opened) return fail(opened.error());
    // The path is recorded only after a successful open, so a refused file never becomes the job's
    // own.
    job.created.insert(file.Path);
    job.files.emplace(file.Path, *opened);
    return *opened;
}

// Applies the same ownership test as openFile but opens nothing and leaves job.files alone.
std::vector<std::string> ownFilesLocked(const TorrentJob& job, const TorrentMeta& meta) {
    std::vector<std::string> out;
    for (const TorrentFile& f : meta.Files) {
        bool own = job.created.contains(f.Path);
        if (!own && !job.createdKnown) {
            std::error_code ec;
            const auto size = std::filesystem::file_size(filePathIn(job.SaveDir, f), ec);
            own = !ec && size == static_cast<uintmax_t>(f.Length);
        }
        if (own) out.push_back(f.Path);
    }
    return out;
}

void closeJobFiles(TorrentJob& job) {
    MutexLock lock(job.mu);
    job.files.clear();
}

std::vector<bool> neededPieces(const TorrentMeta& meta, const std::set<int>& skipped) {
    std::vector<bool> out(static_cast<size_t>(meta.pieceCount()), false);
    for (size_t k = 0; k < meta.Files.size(); ++k) {
        // A piece shared by a skipped file and a chosen file is still marked as needed.
        if (meta.Files[k].Pad || skipped.contains(static_cast<int>(k))) continue;
        for (int i : piecesOf(meta, static_cast<int>(k))) out[static_cast<size_t>(i)] = true;
    }
    return out;
}

std::vector<int> piecesOf(const TorrentMeta& meta, int k) {
    std::vector<int> out;
    const TorrentFile& f = meta.Files[static_cast<size_t>(k)];
    // Empty files cover no piece, and this guard also keeps the division below from using a zero
    // piece length.
    if (f.Length <= 0 || meta.PieceLength <= 0) return out;
    // With PieceLength 100, a file at Offset 250 with Length 100 spans bytes 250 to 349, which
    // gives pieces 2 and 3. The pieceCount bound caps a file that runs past the last piece.
    for (int64_t i = f.Offset / meta.PieceLength;
         i <= (f.Offset + f.Length - 1) / meta.PieceLength && i < meta.pieceCount(); ++i)
        out.push_back(static_cast<int>(i));
    return out;
}

Result<std::string> readPiece(TorrentJob& job, const TorrentMeta& meta, int index) {
    std::string data(static_cast<size_t>(meta.pieceSize(index)), '\0');
    int64_t offset = meta.pieceOffset(index);
    size_t at = 0;
    for (const TorrentFile& f : meta.Files) {
        if (at == data.size()) break;
        const int64_t end = f.Offset + f.Length;
        // Relies on meta.Files being in offset order: files that end at or before the current
        // offset are passed over.
        if (end <= offset) continue;
        const auto n = static_cast<size_t>(
            std::min<int64_t>(static_cast<int64_t>(data.size() - at), end - offset));
        // Pad bytes are not read, so they stay as the zeros the buffer was built with.
        if (!f.Pad) {
            auto file = openFile(job, f);
            if (!file) return fail(file.error());
            if (auto r = (*file)->readAt(offset - f.Offset, std::span(data).subspan(at, n)); !r)
                return fail(r.error());
        }
        at += n;
        offset += static_cast<int64_t>(n);
    }
    return data;
}

void noteChosenLocked(TorrentJob& job, const TorrentMeta& meta) {
    // An empty needed means every piece is wanted, and nextPiece, fairShare and jobDoneLocked all
    // read it that way.
    if (job.skipped.empty())
        job.needed.clear();
    else
        job.needed = neededPieces(meta, job.skipped);
    int64_t end = 0;
    // partsEnd never falls below the end of any recorded slot. For example, 1000-byte pieces at
    // slots 0 and 1000 give at least 2000, so the next slot goes after them.
    for (const auto& [index, at] : job.partial) end = std::max(end, at + meta.pieceSize(index));
    job.partsEnd = std::max(job.partsEnd, end);
}

TorrentFile partsFileLocked(const TorrentJob& job) {
    return TorrentFile{.Path = ".veltrano-" + job.InfoHashHex.substr(0, 12) + ".parts",
                       .Length = job.partsEnd,
                       .Offset = 0,
                       .Pad = false};
}

namespace {

// Keeps a verified piece that also spans a left-out file whole in the parts
// file, once.
Result<void> keepPartial(TorrentJob& job, int index, std::string_view data) {
    TorrentFile parts;
    int64_t at = 0;
    {
        MutexLock lock(job.mu);
        // A piece that is already kept or already held is not stored a second time.
        if (job.partial.contains(index) || job.Have[static_cast<size_t>(index)]) return {};
        at = job.partsEnd;
        // The slot is reserved under the lock before the unlocked write, so concurrent callers get
        // disjoint offsets.
        job.partsEnd += static_cast<int64_t>(data.size());
        parts = partsFileLocked(job);
    }
    auto file = openFile(job, parts);
    if (!file) return fail(file.error());
    if (auto w = (*file)->writeAt(at, data); !w) return fail(w.error());
    MutexLock lock(job.mu);
    // The slot is recorded only once the write succeeds, and a failed write leaves its reserved
    // bytes unused.
    job.partial.emplace(index, at);
    return {};
}

}  // namespace

Result<void> writePiece(TorrentJob& job, const TorrentMeta& meta, int index, std::string_view data,
                        PieceFault* fault) {
    // The fault stays badData through the size and hash checks and becomes write only once the
    // data is known to be good.
    if (fault) *fault = PieceFault::badData;
    const int64_t want = meta.pieceSize(index);
    if (static_cast<int64_t>(data.size()) != want)
        return fail(fmt::format("piece {} has wrong size ({} bytes, expected {})", index,
                                data.size(), want));
    if (sha1(data) != meta.Pieces[static_cast<size_t>(index)])
        return fail(fmt::format("piece {} failed its SHA-1 check (bad data from peer)", index));
    if (fault) *fault = PieceFault::write;
    std::set<int> skipped;
    {
        MutexLock lock(job.mu);
        skipped = job.skipped;
    }
    // The whole piece is kept aside because data is consumed as it is spread over the files.
    const std::string_view whole = data;
    bool spansSkipped = false;
    int64_t offset = meta.pieceOffset(index);
    for (size_t k = 0; k < meta.Files.size(); ++k) {
        const TorrentFile& f = meta.Files[k];
        if (data.empty()) break;
        const int64_t end = f.Offset + f.Length;
        if (end <= offset) continue;
        const auto n =
            static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(data.size()), end - offset));
        // Pad ranges are neither written nor counted as spanning a skipped file; they are only
        // stepped over.
        if (skipped.contains(static_cast<int>(k)) && !f.Pad) {
            spansSkipped = true;  // a left-out file is not written
        } else if (!f.Pad) {
            auto file = openFile(job, f);
            if (!file) return fail(file.error());
            if (auto w = (*file)->writeAt(offset - f.Offset, data.substr(0, n)); !w)
                return fail(w.error());
        }
        data.remove_prefix(n);
        offset += static_cast<int64_t>(n);
    }
    // Bytes left over after the last file mean the files end before the piece does.
    if (!data.empty()) return fail(fmt::format("piece {} did not fit in the torrent files", index));
    // The chosen files are already written at this point, and the parts file gets the whole piece
    // so the bytes for the skipped file are kept too.
    if (spansSkipped) return keepPartial(job, index, whole);
    return {};
}

int nextPiece(TorrentJob& job, const std::vector<bool>& peerHas) {
    MutexLock lock(job.mu);
    const size_t n = std::min(job.Have.size(), peerHas.size());
    for (size_t i = 0; i < n; ++i) {
        const int index = static_cast<int>(i);
        // Only indices below the shorter of Have and the peer's bitfield are looked at, and the
        // first one that qualifies is taken.
        if (job.Have[i] || !peerHas[i] || job.inFlight.contains(index)) continue;
        if (!job.needed.empty() && !job.needed[i]) continue;
        job.inFlight.insert(index);
        return index;
    }
    return -1;
}

int endgamePiece(TorrentJob& job, const std::vector<bool>& peerHas, const std::vector<int>& mine) {
    MutexLock lock(job.mu);
    for (int index : job.inFlight) {
        const auto i = static_cast<size_t>(index);
        if (i >= job.Have.size() || i >= peerHas.size() || job.Have[i] || !peerHas[i]) continue;
        // Each index enters doubled at most once, so a piece gets at most one second copy, and
        // never on a connection that already fetches it.
        if (job.doubled.contains(index) || std::ranges::find(mine, index) != mine.end()) continue;
        job.doubled.insert(index);
        return index;
    }
    return -1;
}

void releasePiece(TorrentJob& job, int index, bool doubled) {
    MutexLock lock(job.mu);
    // Releasing a second copy only frees the double slot; the first connection keeps its inFlight
    // claim and its progress.
    if (doubled) {
        job.doubled.erase(index);
        return;
    }
    job.inFlight.erase(index);
    job.pieceProgress.erase(index);
}

bool markPieceHeld(TorrentJob& job, const TorrentMeta& meta, int index) {
    MutexLock lock(job.mu);
    // Claims are dropped before the range check, so even a duplicate completion clears the
    // in-flight and double state.
    job.inFlight.erase(index);
    job.doubled.erase(index);
    job.pieceProgress.erase(index);
    if (index < 0 || static_cast<size_t>(index) >= job.Have.size() ||
        job.Have[static_cast<size_t>(index)])
        return false;
    job.Have[static_cast<size_t>(index)] = true;
    job.Downloaded += meta.pieceSize(index);
    return true;
}

void reconcileHave(TorrentJob& job, const TorrentMeta& meta) {
    MutexLock lock(job.mu);
    // Each file's size looked up once, not once per piece.
    std::vector<int64_t> sizes;
    sizes.reserve(meta.Files.size());
    for (const TorrentFile& f : meta.Files) {
        std::error_code ec;
        const auto size = std::filesystem::file_size(filePathIn(job.SaveDir, f), ec);
        sizes.push_back(ec ? -1 : static_cast<int64_t>(size));
    }
    std::error_code ec;
    const auto partsSize =
        std::filesystem::file_size(filePathIn(job.SaveDir, partsFileLocked(job)), ec);
    // A parts file that cannot be read counts as -1 bytes, so every partial entry fails the check
    // below.
    const int64_t partsHeld = ec ? -1 : static_cast<int64_t>(partsSize);
    job.Downloaded = 0;
    for (size_t i = 0; i < job.Have.size(); ++i) {
        const int index = static_cast<int>(i);
        if (auto it = job.partial.find(index); it != job.partial.end()) {
            // Drops a partial entry whose piece is not held, or whose slot runs past the end of
            // the parts file. For example, a 1000-byte piece at slot 2000 needs a parts file of at
            // least 3000 bytes.
            if (!job.Have[i] || partsHeld < it->second + meta.pieceSize(index)) {
                job.Have[i] = false;
                job.partial.erase(it);
                continue;
            }
        }
        if (!job.Have[i]) continue;
        const int64_t start = meta.pieceOffset(index);
        const int64_t end = start + meta.pieceSize(index);
        for (size_t k = 0; k < meta.Files.size(); ++k) {
            const TorrentFile& f = meta.Files[k];
            if (f.Pad || f.Offset + f.Length <= start || f.Offset >= end) continue;
            // A skipped file's bytes live in the parts file, so its own size is not checked here.
            if (job.skipped.contains(static_cast<int>(k))) continue;  // not needed now
            // The file must reach the end of this piece's part of it. A 500-byte file at Offset 0
            // needs 500 bytes for a piece covering bytes 0 to 1023, but only 400 bytes for a piece
            // ending at byte 400.
            if (sizes[k] < std::min(end, f.Offset + f.Length) - f.Offset) {
                job.Have[i] = false;
                break;
            }
        }
        if (job.Have[i]) job.Downloaded += meta.pieceSize(index);
    }
}

bool jobDoneLocked(const TorrentJob& job) {
    // A job with no pieces is never done.
    if (job.Have.empty()) return false;
    // A needed of the wrong length, including the empty one that means all, falls back to
    // requiring every piece.
    if (job.needed.size() != job.Have.size())
        return std::ranges::all_of(job.Have, [](bool b) { return b; });
    bool any = false;
    for (size_t i = 0; i < job.Have.size(); ++i) {
        if (!job.needed[i]) continue;
        if (!job.Have[i]) return false;
        any = true;
    }
    // Returns false when needed marks no piece at all, as when every file is skipped.
    return any;
}

bool jobDone(const TorrentJob& job) {
    MutexLock lock(job.mu);
    return jobDoneLocked(job);
}

std::string haveBits(const std::vector<bool>& have) {
    std::string bits;
    bits.reserve(have.size());
    for (bool b : have) bits += b ? '1' : '0';
    return bits;
}

}  // namespace veltrano
