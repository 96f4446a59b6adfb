// One torrent job: what torrents.json keeps of it, and the bookkeeping of
// the run that downloads it (pieces in flight, progress, open files).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/caller.h"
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
    mutable std::mutex mu;

    // Persisted, in the order of torrents.json.
    std::string ID;
    std::string Name;
    std::string InfoHashHex;
    std::string Magnet;
    std::string TorrentB64;
    std::string SaveDir;
    TorrentStatus Status = TorrentStatus::queued;
    std::string Message;
    int64_t TotalSize = 0;
    int64_t PieceLength = 0;
    int PieceCount = 0;
    std::vector<bool> Have;  // empty until the metadata is known
    int64_t Downloaded = 0;
    int Peers = 0;
    Time AddedAt = kZeroTime;
    // Whose files the job makes, in every run and after a restart ("uid",
    // "gid", "groups"; absent: the program's own). Set when the job is
    // added or loaded, never changed.
    ActingAs caller;
    // The files (by their Path in the torrent) the job made itself: the only
    // ones it may open again, size or delete ("createdFiles").
    std::set<std::string> created;
    // False for a record kept before the job noted the files it made; its
    // files are then told by their size (see openFile).
    bool createdKnown = true;
    // Where the files lie below SaveDir; a record from before the torrent's
    // folder was used has none and keeps the flat layout it was started with.
    TorrentLayout Layout = TorrentLayout::folder;
    // The files (by their index in the torrent) the user left out
    // ("skippedFiles"): never made or written by this job from then on.
    std::set<int> skipped;
    // Held pieces that also span a left-out file are kept whole in the
    // job's parts file, at these offsets ("partialPieces"), so that choosing
    // that file later needs no download.
    std::map<int, int64_t> partial;

    // Not persisted. The metadata as laid out for Layout: its files' paths
    // are below SaveDir.
    std::shared_ptr<const TorrentMeta> meta;
    std::vector<std::string> magnetTrackers;
    std::set<int> inFlight;
    // In flight on a second connection as well: taken when nothing else
    // was left, so that a stalled or slow connection does not hold up the end.
    std::set<int> doubled;
    std::map<int, int64_t> pieceProgress;  // bytes received of pieces being fetched
    std::map<std::string, std::shared_ptr<PieceFile>> files;  // by the file's Path
    // Per piece: a chosen file needs it. Empty: every piece (set whenever
    // the metadata or the choice of files changes, by noteChosenLocked).
    std::vector<bool> needed;
    // Where the next piece goes in the parts file.
    int64_t partsEnd = 0;
    // The peers connected now, by address text.
    struct PeerView {
        std::string link;
        int64_t bytes = 0;  // block bytes received on this connection
        int64_t prevBytes = 0;
        Time prevSampleAt = kZeroTime;
    };
    std::map<std::string, PeerView> peerList;
    // The stop of the current run; each run gets a new one, so a task of an
    // earlier run that notices its stop late never acts for the next run.
    std::stop_source stop{std::nostopstate};
    bool running = false;
    // The job's own loop and its peer workers, of any run, that have not
    // ended: its files may be deleted only once none is left to write them.
    int liveTasks = 0;
    std::condition_variable tasksEnded;
    // The run is past its announce and has peer workers: the message is
    // then made when read, from Peers (the connections open now) and the
    // time of the next announce.
    bool connected = false;
    // When the run announces next; kZeroTime while no announce is planned.
    Time nextAnnounceAt = kZeroTime;
    int64_t prevDownloaded = 0;
    Time prevSampleAt = kZeroTime;
};

}  // namespace veltrano
