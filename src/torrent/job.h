// One torrent job: what torrents.json keeps of it, and the bookkeeping of
// the run that downloads it (pieces in flight, progress, open files).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/caller.h"
#include "common/thread_annotations.h"
#include "common/timefmt.h"
#include "torrent/metainfo.h"
#include "torrent/piece_file.h"

namespace veltrano {

// Where a job is in its life. The texts exist only in torrents.json and the
// API, through torrentStatusName.
enum class TorrentStatus { queued, metadata, downloading, paused, done, error };

[[nodiscard]] std::string_view torrentStatusName(TorrentStatus status);
// A stored status text; anything unknown reads as error, so that a damaged
// record never starts on its own.
[[nodiscard]] TorrentStatus parseTorrentStatus(std::string_view text);

// `mu` guards every field. A job is shared (shared_ptr) between the
// manager's table, its job task and its peer workers; a worker of a removed
// job finishes on its own copy without reaching the table again.
struct TorrentJob {
    mutable Mutex mu;

    // Persisted, in the order of torrents.json.
    std::string ID GUARDED_BY(mu);
    std::string Name GUARDED_BY(mu);
    std::string InfoHashHex GUARDED_BY(mu);
    std::string Magnet GUARDED_BY(mu);
    std::string TorrentB64 GUARDED_BY(mu);
    std::string SaveDir GUARDED_BY(mu);
    TorrentStatus Status GUARDED_BY(mu) = TorrentStatus::queued;
    std::string Message GUARDED_BY(mu);
    int64_t TotalSize GUARDED_BY(mu) = 0;
    int64_t PieceLength GUARDED_BY(mu) = 0;
    int PieceCount GUARDED_BY(mu) = 0;
    std::vector<bool> Have GUARDED_BY(mu);  // empty until the metadata is known
    int64_t Downloaded GUARDED_BY(mu) = 0;
    int Peers GUARDED_BY(mu) = 0;
    Time AddedAt GUARDED_BY(mu) = kZeroTime;
    // Whose files the job makes, in every run and after a restart ("uid",
    // "gid", "groups"; absent: the program's own). Set when the job is
    // added or loaded, never changed.
    ActingAs caller GUARDED_BY(mu);
    // The files (by their Path in the torrent) the job made itself: the only
    // ones it may open again, size or delete ("createdFiles").
    std::set<std::string> created GUARDED_BY(mu);
    // False for a record kept before the job noted the files it made; its
    // files are then told by their size (see openFile).
    bool createdKnown GUARDED_BY(mu) = true;
    // Where the files lie below SaveDir; a record from before the torrent's
    // folder was used has none and keeps the flat layout it was started with.
    TorrentLayout Layout GUARDED_BY(mu) = TorrentLayout::folder;
    // The files (by their index in the torrent) the user left out
    // ("skippedFiles"): never made or written by this job from then on.
    std::set<int> skipped GUARDED_BY(mu);
    // Held pieces that also span a left-out file are kept whole in the
    // job's parts file, at these offsets ("partialPieces"), so that choosing
    // that file later needs no download.
    std::map<int, int64_t> partial GUARDED_BY(mu);

    // Not persisted. The metadata as laid out for Layout: its files' paths
    // are below SaveDir.
    std::shared_ptr<const TorrentMeta> meta GUARDED_BY(mu);
    std::vector<std::string> magnetTrackers GUARDED_BY(mu);
    std::set<int> inFlight GUARDED_BY(mu);
    // In flight on a second connection as well: taken when nothing else
    // was left, so that a stalled or slow connection does not hold up the end.
    std::set<int> doubled GUARDED_BY(mu);
    std::map<int, int64_t> pieceProgress GUARDED_BY(mu);  // bytes received of pieces being fetched
    std::map<std::string, std::shared_ptr<PieceFile>> files GUARDED_BY(mu);  // by the file's Path
    // Per piece: a chosen file needs it. Empty: every piece (set whenever
    // the metadata or the choice of files changes, by noteChosenLocked).
    std::vector<bool> needed GUARDED_BY(mu);
    // Where the next piece goes in the parts file.
    int64_t partsEnd GUARDED_BY(mu) = 0;
    // The peers connected now, by address text.
    struct PeerView {
        std::string link;
        int64_t bytes = 0;  // block bytes received on this connection
        int64_t prevBytes = 0;
        Time prevSampleAt = kZeroTime;
    };
    std::map<std::string, PeerView> peerList GUARDED_BY(mu);
    // The stop of the current run; each run gets a new one, so a task of an
    // earlier run that notices its stop late never acts for the next run.
    std::stop_source stop GUARDED_BY(mu){std::nostopstate};
    bool running GUARDED_BY(mu) = false;
    // The job's own loop and its peer workers, of any run, that have not
    // ended: its files may be deleted only once none is left to write them.
    int liveTasks GUARDED_BY(mu) = 0;
    std::condition_variable tasksEnded;
    // The run is past its announce and has peer workers: the message is
    // then made when read, from Peers (the connections open now) and the
    // time of the next announce.
    bool connected GUARDED_BY(mu) = false;
    // When the run announces next; kZeroTime while no announce is planned.
    Time nextAnnounceAt GUARDED_BY(mu) = kZeroTime;
    int64_t prevDownloaded GUARDED_BY(mu) = 0;
    Time prevSampleAt GUARDED_BY(mu) = kZeroTime;
};

}  // namespace veltrano
