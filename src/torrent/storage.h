// The pieces of a torrent job: which a worker may take next, writing a
// verified piece across its files, and what is held after a restart.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "torrent/job.h"
#include "torrent/metainfo.h"

namespace veltrano {

// The job's open file for `file`, opened (created, sized to its length)
// under the save directory when not yet in the job's table, as the job's
// caller. Only a file the job made itself is opened again; a file of that
// name that someone else made fails the open (kind exists) and is left as
// it is. A new file is noted in job.created. Takes job.mu.
[[nodiscard]] Result<std::shared_ptr<PieceFile>> openFile(TorrentJob& job, const TorrentFile& file)
    EXCLUDES(job.mu);
// The Paths of the torrent's files that are the job's own, by the rules of
// openFile: what removing the job with its files may delete. Caller holds job.mu.
[[nodiscard]] std::vector<std::string> ownFilesLocked(const TorrentJob& job,
                                                      const TorrentMeta& meta) REQUIRES(job.mu);
// Forgets every open file of the job; a worker still writing keeps its own
// reference until its write ends. Takes job.mu.
void closeJobFiles(TorrentJob& job) EXCLUDES(job.mu);

// Checks `data` against piece `index` (its size, then its SHA-1) and writes
// it at its place in the files it spans. Data that fails a check is never
// written. The writes happen outside job.mu. On failure `fault` (when
// given) says whose it was.
// Why writePiece refused: the data (the peer's fault) or the disk.
enum class PieceFault { badData, write };
[[nodiscard]] Result<void> writePiece(TorrentJob& job, const TorrentMeta& meta, int index,
                                      std::string_view data, PieceFault* fault = nullptr);

// Per piece of `meta`: whether a file that is not in `skipped` (indices of
// meta.Files) and not padding overlaps it.
[[nodiscard]] std::vector<bool> neededPieces(const TorrentMeta& meta, const std::set<int>& skipped);
// Brings job.needed and job.partsEnd in line with job.skipped and
// job.partial. Caller holds job.mu.
void noteChosenLocked(TorrentJob& job, const TorrentMeta& meta) REQUIRES(job.mu);
// The job's parts file, below its save folder: the held pieces that span a
// left-out file, each whole at its offset in job.partial.
[[nodiscard]] TorrentFile partsFileLocked(const TorrentJob& job) REQUIRES(job.mu);

// The pieces file `k` of `meta` overlaps, lowest first.
[[nodiscard]] std::vector<int> piecesOf(const TorrentMeta& meta, int k);
// Piece `index` as the files hold it now (padding reads as zeros), unchecked.
[[nodiscard]] Result<std::string> readPiece(TorrentJob& job, const TorrentMeta& meta, int index);

// The lowest piece that is needed, not held, not in flight and that the
// peer has (peerHas[i]); marked in flight. -1 when there is none. Takes job.mu.
[[nodiscard]] int nextPiece(TorrentJob& job, const std::vector<bool>& peerHas) EXCLUDES(job.mu);
// When nothing is left to take: the lowest piece in flight on one other
// connection only, that the peer has and that is not among `mine`; marked
// doubled. -1 when there is none. Takes job.mu.
[[nodiscard]] int endgamePiece(TorrentJob& job, const std::vector<bool>& peerHas,
                               const std::vector<int>& mine) EXCLUDES(job.mu);
// Gives a piece back to the pool: no longer in flight, its progress gone.
// A doubled copy's release leaves the first connection's claim alone.
void releasePiece(TorrentJob& job, int index, bool doubled = false);

// Marks a verified piece held and adds its size to Downloaded; false (and
// nothing changes) when it was held already, so a second completion of a
// retried piece counts once. Takes job.mu.
[[nodiscard]] bool markPieceHeld(TorrentJob& job, const TorrentMeta& meta, int index)
    EXCLUDES(job.mu);

// Clears every held piece whose part of a chosen file is not on disk (the
// file is missing or shorter than that part's end), or that the parts file
// should hold and does not, then sets Downloaded to the sizes of the pieces
// still held. Sizes only, no hashes. Takes job.mu.
void reconcileHave(TorrentJob& job, const TorrentMeta& meta) EXCLUDES(job.mu);

// Whether the job holds every piece its chosen files need (and needs at
// least one). Caller holds job.mu.
[[nodiscard]] bool jobDoneLocked(const TorrentJob& job) REQUIRES(job.mu);
[[nodiscard]] bool jobDone(const TorrentJob& job) EXCLUDES(job.mu);

// One character per piece, "1" held, "0" not.
[[nodiscard]] std::string haveBits(const std::vector<bool>& have);

// Where a file of the torrent lies on disk.
[[nodiscard]] std::filesystem::path filePathIn(const std::string& saveDir, const TorrentFile& file);

}  // namespace veltrano
