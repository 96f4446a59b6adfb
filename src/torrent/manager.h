// The torrent manager: every torrent job, kept in torrents.json, each active
// one run by a job task that gets the metadata, announces to the trackers
// and spreads peer workers over the eligible links in turn.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "common/task_group.h"
#include "common/thread_annotations.h"
#include "common/timefmt.h"
#include "links/links.h"
#include "torrent/job.h"
#include "torrent/metainfo.h"

namespace veltrano {

// What one tracker answer gives a job.
struct TrackerAnswer {
    std::vector<PeerAddr> peers;
    std::chrono::seconds interval{60};
    std::chrono::seconds minInterval{0};  // none given
    std::string tracker;                  // the address that answered
};

// Everything a peer worker works with. `completed` is called once per piece
// the worker verified and wrote, with the piece's size: it charges the link
// and saves.
struct PeerWorkerTask {
    std::shared_ptr<TorrentJob> job;
    std::shared_ptr<const TorrentMeta> meta;
    PeerAddr peer;
    Link link;
    std::stop_token stop;  // the run's; a stop ends the worker promptly
    std::function<void(int index, int64_t bytes)> completed;
    // The peer sent a piece that failed its check (all of it from this
    // peer); the run connects to it no more. May be empty.
    std::function<void()> badPiece;
    // A verified piece could not be written (the disk is full, or another
    // write error): the run ends in error. May be empty.
    std::function<void(const Error&)> writeFailed;
};

// What the manager needs from the rest of the program; every function may
// be called from several tasks at once.
struct TorrentDeps {
    // The links peers may be reached over, in priority order.
    std::function<std::vector<Link>()> eligibleLinks;
    // Charges verified bytes to a link's usage.
    std::function<void(const std::string& link, uint64_t bytes)> addUsage;
    // Asks the trackers in turn; the first answer counts. A stop ends it
    // soon after, with an error.
    std::function<Result<TrackerAnswer>(
        const std::vector<std::string>& trackers, int port, int64_t downloaded, int64_t left,
        const Sha1Digest& infoHash, const Sha1Digest& peerID, std::stop_token stop)>
        announce;
    // Connects to a peer over a link and fetches the info dictionary; the
    // result's InfoHash is the SHA-1 of what the peer sent.
    std::function<Result<TorrentMeta>(const PeerAddr& peer, const Link& link,
                                      const Sha1Digest& infoHash, const Sha1Digest& peerID)>
        fetchMetadata;
    // Runs one peer worker to its end.
    std::function<void(PeerWorkerTask task)> peerWorker;
    // Waits of the job loop, shortened by tests.
    std::chrono::milliseconds retryWait{std::chrono::seconds(15)};
    std::chrono::milliseconds roundCap{std::chrono::seconds(120)};
    // The least time between two announces of a job, when the tracker's
    // "min interval" asks for none longer. Trackers ban clients that
    // announce more often.
    std::chrono::milliseconds announceFloor{std::chrono::seconds(30)};
    // The wait before connecting again to a peer whose connection gave
    // nothing; it doubles with each such connection.
    std::chrono::milliseconds peerRetry{std::chrono::seconds(15)};
    // The longest wait of any backoff.
    std::chrono::milliseconds maxBackoff{std::chrono::minutes(30)};
    // Free bytes of the file system holding `dir` (an existing folder);
    // null asks the file system.
    std::function<Result<uint64_t>(const std::filesystem::path& dir)> freeSpace;
};

using Steady = std::chrono::steady_clock;

// The peers one run of a job knows, shared with its workers: which are
// connected, which gave nothing and when each may be tried again, which
// sent bad data. `mu` guards every field; it is taken before a job's mu.
struct PeerBook {
    struct Entry {
        PeerAddr addr;
        bool live = false;    // a worker is connected to it
        bool gave = false;    // its current (or last) connection brought a piece
        bool banned = false;  // sent a piece that failed its check
        int failures = 0;     // connections in a row that gave nothing
        Steady::time_point retryAt{};
    };
    Mutex mu;
    std::condition_variable_any changed;
    std::map<std::string, Entry> peers GUARDED_BY(mu);  // by address text
    std::vector<std::string> order GUARDED_BY(mu);      // the trackers' order
    int live GUARDED_BY(mu) = 0;
    uint64_t pieces GUARDED_BY(mu) = 0;  // verified in this run
    uint64_t events GUARDED_BY(mu) = 0;  // bumped on every change the job task waits for
    std::optional<Error> writeError GUARDED_BY(mu);

    void add(const PeerAddr& peer, Steady::time_point now) REQUIRES(mu) {
        const std::string key = peer.String();
        if (peers.contains(key)) return;
        peers[key] = Entry{.addr = peer, .retryAt = now};
        order.push_back(key);
    }
    void notify() REQUIRES(mu) {
        ++events;
        changed.notify_all();
    }
    // When the first peer that is neither connected nor banned may be
    // tried; far in the future when there is none.
    [[nodiscard]] Steady::time_point nextRetry() const REQUIRES(mu) {
        Steady::time_point at = Steady::time_point::max();
        for (const auto& [key, e] : peers)
            if (!e.live && !e.banned) at = std::min(at, e.retryAt);
        return at;
    }
};

// When one run of a job announces, and to which trackers first. The wait
// after an answer is the tracker's interval (at most the round cap, at
// least its "min interval" or the floor); while announces bring no piece
// it doubles up to the interval, and after failures it backs off from the
// retry wait. Used by the job task alone.
class AnnouncePlan {
public:
    AnnouncePlan(std::vector<std::vector<std::string>> tiers, const TorrentDeps& deps);

    // Every tracker, tier by tier, each tier's last answering one first.
    [[nodiscard]] std::vector<std::string> trackers() const;
    [[nodiscard]] Steady::time_point next() const { return next_; }
    void failed(Steady::time_point now);
    // `pieces`: the run's verified pieces so far.
    void answered(const TrackerAnswer& answer, uint64_t pieces, Steady::time_point now);

private:
    [[nodiscard]] std::chrono::milliseconds least(std::chrono::seconds minInterval) const;

    std::vector<std::vector<std::string>> tiers_;
    std::chrono::milliseconds floor_, retryWait_, roundCap_, maxBackoff_;
    Steady::time_point next_;
    int trackerFailures_ = 0;
    int fruitless_ = -1;  // announces since the last one after which a piece came
    uint64_t piecesAtAnnounce_ = 0;
};

// A job as the API shows it (the list's entries and the answer of add).
using TorrentSnapshot = Json;

struct RemoveResult {
    bool found = false;
    int deleted = 0;
    int failed = 0;
};

// Owns the jobs. Every method is thread-safe. `mu` guards jobs_, rrIdx_ and
// the writing of torrents.json; it is taken before any job's mu, never
// while one is held. Tasks run detached; the destructor stops every job and
// waits for its tasks.
class TorrentManager {
public:
    static constexpr int kPort = 6881;
    static constexpr int kWorkersPerRound = 5;

    // Makes the peer id and loads `path` (a missing or unreadable file, or
    // invalid JSON, leaves the manager empty).
    TorrentManager(TorrentDeps deps, std::filesystem::path path);
    ~TorrentManager();
    TorrentManager(const TorrentManager&) = delete;
    TorrentManager& operator=(const TorrentManager&) = delete;

    // Starts a job task for every job that is queued.
    void resumeAll();

    // The job's files are made as `caller` (nullopt: the program itself),
    // now and after a restart. The save folder must be one a caller may
    // write to (else an error of kind denied) and none of a .torrent's files
    // may exist yet (else kind exists); nothing is made before the job runs.
    [[nodiscard]] Result<TorrentSnapshot> addTorrent(const std::string& magnet,
                                                     const std::string& torrentB64,
                                                     const std::string& saveDir,
                                                     const ActingAs& caller = std::nullopt);
    [[nodiscard]] std::vector<TorrentSnapshot> listSnapshots();
    // With deleteFiles, deletes only the files the job made (as its caller).
    [[nodiscard]] RemoveResult removeTorrent(const std::string& id, bool deleteFiles);
    // Errors of kind notFound: "no such torrent"; others: "no such piece",
    // "piece %d is already done".
    [[nodiscard]] Result<void> retryPiece(const std::string& id, int64_t index);
    // Downloads only the files of `wanted` (indices into the torrent's file
    // list) from now on; the others are not written. Errors: kind notFound
    // "no such torrent", unavailable while a magnet's file list is not known,
    // invalid for an index that is no file or an empty list, exists when a
    // file chosen again cannot be made.
    [[nodiscard]] Result<TorrentSnapshot> chooseFiles(const std::string& id,
                                                      const std::vector<int64_t>& wanted);
    [[nodiscard]] bool pauseTorrent(const std::string& id);
    [[nodiscard]] bool resumeTorrent(const std::string& id);

    [[nodiscard]] const Sha1Digest& peerID() const { return peerID_; }
    // The next link for a peer connection, round-robin over all jobs,
    // passing over links whose cap is used up (the first link when all are).
    [[nodiscard]] Link nextPeerLink(const std::vector<Link>& links);
    // The job of that id, for tests; null when there is none.
    [[nodiscard]] std::shared_ptr<TorrentJob> job(const std::string& id) const;
    // Waits until no task of the manager runs (for tests).
    [[nodiscard]] bool waitIdle(std::chrono::milliseconds timeout);

private:
    void load();
    // The add's checks of the save folder, as the caller.
    static Result<void> checkSaveDir(const std::string& dir, const TorrentMeta* meta,
                                     const ActingAs& caller);
    void save();
    void saveLocked() REQUIRES(mu_);
    // Why `meta`, laid out for `job`, cannot be written: another job's
    // files lie where its files would. Caller holds mu_ (not job.mu).
    [[nodiscard]] std::optional<std::string> clashWithOthersLocked(const TorrentJob& job,
                                                                   const TorrentMeta& meta)
        REQUIRES(mu_) EXCLUDES(job.mu);
    // Refuses metadata whose files need more room below
    // saveDir than its file system has free; what is on disk already counts.
    [[nodiscard]] Result<void> checkFreeSpace(const std::string& saveDir, const TorrentMeta& meta);
    void runJob(std::shared_ptr<TorrentJob> job);
    // Counts off one of the job's tasks (its loop or a peer worker).
    static void endTask(TorrentJob& job);
    // One run: its metadata, its files, then announce rounds until the job
    // is done, fails or the run is stopped.
    void jobLoop(const std::shared_ptr<TorrentJob>& job, std::stop_source run);
    // The steps of a run. An error's message is the text the job ends with.
    Result<std::shared_ptr<const TorrentMeta>> metaForRun(const std::shared_ptr<TorrentJob>& job,
                                                          const std::stop_token& stop);
    // The metadata known already or kept as a .torrent; null for a magnet
    // job that has none yet.
    static Result<std::shared_ptr<const TorrentMeta>> storedMeta(TorrentJob& job);
    Result<std::shared_ptr<const TorrentMeta>> magnetMeta(const std::shared_ptr<TorrentJob>& job,
                                                          const std::stop_token& stop);
    // What is held after a restart, and every file opened (made) at once.
    static Result<void> openRunFiles(TorrentJob& job, const TorrentMeta& meta);
    void announceRounds(const std::shared_ptr<TorrentJob>& job, std::stop_source run,
                        const std::shared_ptr<const TorrentMeta>& meta);
    // How the run ends now (done, or the disk refused a piece), if it does.
    static std::optional<std::pair<TorrentStatus, std::string>> runOutcome(TorrentJob& job,
                                                                           PeerBook& book);
    // Announces and adds the peers to the book; true when it set the
    // job's message (a failure, no peers).
    bool announceOnce(TorrentJob& job, const TorrentMeta& meta, AnnouncePlan& plan, PeerBook& book,
                      const std::vector<Link>& links, const std::stop_token& stop);
    // The connected message once the live peers differ from `shown`; the
    // count now shown.
    int showPeers(TorrentJob& job, PeerBook& book, int shown, const std::stop_token& stop);
    static void waitForNews(PeerBook& book, const AnnouncePlan& plan, uint64_t seen,
                            const std::stop_token& stop);
    void startWorkers(const std::shared_ptr<TorrentJob>& job,
                      const std::shared_ptr<const TorrentMeta>& meta,
                      const std::shared_ptr<PeerBook>& book, const std::vector<Link>& links,
                      const std::stop_token& stop);
    Result<TorrentMeta> fetchMetaForJob(const std::shared_ptr<TorrentJob>& job,
                                        const std::stop_token& stop);
    // Sets status and message unless the run was stopped, then saves.
    void setJobStatus(TorrentJob& job, const std::stop_token& stop, TorrentStatus status,
                      std::string message);
    // Downloading from the peers it connects to; the message follows them.
    void setJobConnected(TorrentJob& job, const std::stop_token& stop);
    void completePiece(const std::shared_ptr<TorrentJob>& job, const TorrentMeta& meta, int index,
                       const std::string& linkName);

    // Verified pieces are charged and saved by saver_, coalesced, so that a
    // worker never waits for the disk between its pieces.
    void requestSave(const std::string& linkName, uint64_t bytes);
    void flushSaves();
    void saveLoop(std::stop_token stop);

    TorrentDeps deps_;
    std::filesystem::path path_;
    Sha1Digest peerID_{};
    mutable Mutex mu_;
    std::map<std::string, std::shared_ptr<TorrentJob>> jobs_ GUARDED_BY(mu_);
    uint64_t rrIdx_ GUARDED_BY(mu_) = 0;

    Mutex saveMu_;  // guards saveWanted_ and usageDue_
    std::condition_variable_any saveCv_;
    bool saveWanted_ GUARDED_BY(saveMu_) = false;
    std::map<std::string, uint64_t> usageDue_
        GUARDED_BY(saveMu_);  // bytes not yet charged, by link

    TaskGroup tasks_;
    std::jthread saver_;  // last: stopped first, with a final save
};

// The record torrents.json keeps of a job. Caller holds job.mu.
[[nodiscard]] Json torrentRecordLocked(const TorrentJob& job) REQUIRES(job.mu);
// The API's view of a job at `now`; moves the job's rate sample to now.
[[nodiscard]] TorrentSnapshot snapshotJob(TorrentJob& job, Time now);
// Standard base64 (padding optional, no line breaks).
[[nodiscard]] Result<std::string> decodeBase64(std::string_view text);

}  // namespace veltrano
