// The split downloader: one HTTP(S) file at a time, cut into byte ranges
// that are fetched over the PC's links at once, each into its own part file;
// the finished ones are joined in the order of their offsets while the rest
// still arrive, and the joined file becomes the destination at the end.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/caller.h"
#include "common/error.h"
#include "common/http_client.h"
#include "common/json.h"
#include "common/task_group.h"
#include "common/thread_annotations.h"
#include "common/timefmt.h"
#include "download/cancel_scope.h"
#include "download/connection_gate.h"
#include "download/plan.h"
#include "download/rate_limit.h"
#include "links/links.h"

namespace veltrano {

class Sha256;

// Where a job is in its life. The texts ("idle", "running", ...) exist only
// in the JSON and the messages, through statusName.
enum class JobStatus { idle, running, paused, cancelled, failed, done };

// How the chunks use the links: spread hands them out round-robin, stable
// starts every chunk on the best link and fails over at once.
enum class DownloadMode { spread, stable };

[[nodiscard]] std::string_view statusName(JobStatus status);
[[nodiscard]] std::string_view modeName(DownloadMode mode);
// A mode as a request names it: "stable" is stable, anything else spread.
[[nodiscard]] DownloadMode parseDownloadMode(std::string_view text);

struct Job;

// What belongs to one run of a job (the first start, each Resume): its
// cancel scope, its pending count and the tables of its chunk tasks. A chunk
// task holds its own run, so a task of an earlier run can never touch the
// count of a later one. Guarded by the job's mutex.
struct DownloadRun {
    // One transfer of a chunk on one link, cancelled alone when that link
    // leaves the eligible list so that the chunk moves on at once.
    struct Attempt {
        std::string link;
        std::shared_ptr<CancelScope> scope;
        // When its last byte arrived (its start before the first): one that
        // receives nothing while other links deliver has lost its path.
        std::chrono::steady_clock::time_point lastByte = std::chrono::steady_clock::now();
    };

    std::shared_ptr<CancelScope> scope = CancelScope::root();
    int pending = 0;
    bool ended = false;  // the run task has finished, final message written
    // A range answer showed another file than the parts hold: nothing of
    // this run may be joined.
    bool fileChanged = false;
    // A range answer gave another total size than the probe: the plan is
    // wrong, nothing of this run may be joined, and the run plans again.
    std::optional<int64_t> sizeSeen;
    // Range answers this run: honoured (206) and ignored (a 200 for a part).
    int rangesHonoured = 0;
    int rangesIgnored = 0;
    // The server ignores ranges consistently: the file comes whole instead.
    bool wholeInstead = false;
    std::string firstErr;
    std::multimap<int, Attempt> attempts;  // by chunk index (two for a race), while they run
    std::set<int> chunkBusy;
    std::map<int, std::shared_ptr<CancelScope>> chunkCancel;
    std::set<int> splitCancel;
    // Sections whose transfer was ended to move them (their link left the
    // eligible list or reached its cap): no failure, they go on elsewhere.
    std::set<int> moved;
    // Bytes a capped link may still receive (links without a cap absent),
    // and bytes received by transfers still running, not yet charged.
    std::map<std::string, int64_t> capLeft;
    std::map<std::string, int64_t> uncharged;
    // Links whose transfers stopped receiving while others delivered: they
    // get no new sections until they deliver again, or until the time here
    // (a trial, after a wait that doubles with each stall of the link).
    std::map<std::string, std::chrono::steady_clock::time_point> stalledUntil;
    std::map<std::string, int> stalls;
    // The task that joins finished sections while the others still arrive:
    // it runs from the start of the chunk tasks until the run asks it to
    // stop (after they all ended), and owns Job::joinHash meanwhile.
    bool joinRunning = false;
    std::atomic<bool> joinStop = false;
    std::shared_ptr<DownloadRun> previous;  // waited for before this run starts
    // The job `previous` belongs to when that is another job (a new start
    // after a cancel): its end is signalled on that job's condition.
    std::shared_ptr<Job> previousJob;
};

// One download. `mu` guards every field, `changed` is signalled whenever a
// run's pending count drops or a run ends.
struct Job {
    mutable Mutex mu;
    std::condition_variable changed;

    std::string ID GUARDED_BY(mu);
    std::string URL GUARDED_BY(mu);
    std::string Filename GUARDED_BY(mu);
    int64_t Size GUARDED_BY(mu) = -1;
    std::vector<ChunkState> Chunks GUARDED_BY(mu);
    int64_t TotalBytes GUARDED_BY(mu) = 0;
    JobStatus Status GUARDED_BY(mu) = JobStatus::idle;
    std::string Message GUARDED_BY(mu);
    std::string ExpectedSHA GUARDED_BY(mu);
    std::string ActualSHA GUARDED_BY(mu);
    std::optional<bool> SHAOK GUARDED_BY(mu);
    Time StartedAt GUARDED_BY(mu) = kZeroTime;
    std::optional<Time> FinishedAt GUARDED_BY(mu);
    bool RangeSupported GUARDED_BY(mu) = false;
    std::string SingleLink GUARDED_BY(mu);
    std::optional<DownloadMode> Mode GUARDED_BY(mu);  // none for the built-in idle job
    bool Duplicate GUARDED_BY(mu) = false;
    std::string DestPath GUARDED_BY(mu);
    std::string DestDir GUARDED_BY(mu);
    std::vector<std::string> Links GUARDED_BY(mu);
    bool Paused GUARDED_BY(mu) = false;
    bool Cancelled GUARDED_BY(mu) = false;
    bool DeletePartial GUARDED_BY(mu) = false;
    std::string PartDir GUARDED_BY(mu);
    // Said after the outcome in the final message (a name that was changed).
    std::string notice GUARDED_BY(mu);

    // Whose files the job makes, in every run: the caller of the request
    // that started it. Set before the job is shared and never changed
    // afterwards, so it is read without `mu`.
    ActingAs caller;
    // The destination file was written by the job (its join, or the fetch
    // of a whole file): only then may deleting the partial download take
    // it, since until then a file of that name is someone else's.
    bool wroteDest GUARDED_BY(mu) = false;
    // Asked for at the start and kept for a start after a crash: replace a
    // file of the same name, and the connections per link (0: the setting).
    bool overwrite GUARDED_BY(mu) = false;
    int connections GUARDED_BY(mu) = 0;
    // The download's speed limit, kept by all its transfers; none without
    // one. Set before the job is shared and never changed: read without mu.
    std::shared_ptr<RateLimit> limit;

    // The validators of the probe; a range answer with another ETag means
    // the file changed under the download.
    std::string etag GUARDED_BY(mu);
    std::string lastModified GUARDED_BY(mu);
    // Bytes received per link name over the job's life, for the links'
    // measured rates.
    std::map<std::string, int64_t> received GUARDED_BY(mu);
    // Bytes received over the job's life as the health watch saw them each
    // second, the latest last: the current rate and the time left.
    std::vector<std::pair<std::chrono::steady_clock::time_point, int64_t>> rateSamples
        GUARDED_BY(mu);
    // How far the file is joined: the part folder's joining file holds the
    // file's first `joined` bytes, a whole number of finished sections
    // (whose part files stay until the joined file becomes the destination),
    // and `joinHash`, when set, has hashed exactly those bytes; unset, they
    // are hashed again from the joining file. Recorded in the manifest, so
    // that a start after a crash goes on from there.
    int64_t joined GUARDED_BY(mu) = 0;
    std::shared_ptr<Sha256> joinHash GUARDED_BY(mu);
    // The connections of this job's transfers, by link and server.
    std::shared_ptr<ConnectionGate> gate GUARDED_BY(mu);
    std::shared_ptr<DownloadRun> run GUARDED_BY(mu) = std::make_shared<DownloadRun>();
};

// The job as the start and resume endpoints answer it: the status
// snapshot of now. Caller holds job.mu.
[[nodiscard]] Json jobJsonLocked(const Job& job) REQUIRES(job.mu);
// The status endpoint's answer at `now`. Caller holds job.mu.
[[nodiscard]] Json statusSnapshotLocked(const Job& job, Time now) REQUIRES(job.mu);

// Bytes per second over the samples (time, bytes received so far), oldest
// first; 0 with fewer than two or no time between them.
[[nodiscard]] int64_t currentRate(
    const std::vector<std::pair<std::chrono::steady_clock::time_point, int64_t>>& samples);

// The last path element without "..", each control character (NUL, CR, LF,
// ESC, … and DEL) as '_', or "download.bin" when nothing is left.
[[nodiscard]] std::string safeFilename(std::string_view name);
[[nodiscard]] std::string filenameFromURL(std::string_view url, std::string_view override);
// The longest name most file systems take, in bytes.
inline constexpr size_t kMaxFilenameBytes = 255;
// `name` cut to `maxBytes`, its extension kept and no UTF-8 character cut
// in half; as it is when it fits.
[[nodiscard]] std::string fitFilename(std::string_view name, size_t maxBytes = kMaxFilenameBytes);
// `name`, or "stem (1).ext", "stem (2).ext", … the first that `taken` does
// not hold (each also fitted to kMaxFilenameBytes).
[[nodiscard]] std::string freeFilename(const std::string& name,
                                       const std::function<bool(const std::string&)>& taken);
// Letters, digits, '-' and '_' kept, any other character (not byte) as '_'.
[[nodiscard]] std::string sanitizeLinkName(std::string_view name);
// "<dir>/.parts/<first 12 hex digits of SHA-256(url)>".
[[nodiscard]] std::filesystem::path partDirFor(const std::filesystem::path& destDir,
                                               std::string_view url);
[[nodiscard]] std::filesystem::path partFile(const std::filesystem::path& partDir, int index);
// The part folder's file that the finished sections are joined into, in
// the order of their offsets, while the download goes on; it becomes the
// destination when the last section is in.
[[nodiscard]] std::filesystem::path joiningFile(const std::filesystem::path& partDir);

// What the downloader needs from the rest of the program.
struct DownloadDeps {
    // The eligible links in priority order (pickLinks with health).
    std::function<std::vector<Link>()> eligibleLinks;
    // A client whose connections leave on the link.
    std::function<std::unique_ptr<HttpClient>(const Link&)> clientFor;
    // Charges bytes of a completed attempt to a link's usage.
    std::function<void(const std::string&, uint64_t)> addUsage;
    // The default destination folder.
    std::function<std::string()> downloadDir;
    // How long relink and split wait for a section to stop.
    std::chrono::milliseconds stopTimeout{std::chrono::seconds(10)};
    // A transfer that receives nothing for this long fails, so the section
    // moves on (stable failover, the spread retry) instead of hanging on a
    // link that lost its carrier.
    std::chrono::milliseconds stallTimeout{std::chrono::seconds(20)};
    // Connections each link keeps open to the server at most; a server that
    // turns some away gets fewer.
    int connectionsPerLink = 6;
    // Bytes arrived on the link within the last second (for its health: a
    // link that delivers is alive). Optional.
    std::function<void(const std::string&)> linkFlowing{};
    // Where the part folder of the latest job is noted, so that a start
    // after a crash finds it even outside the default folder; empty: only
    // the default folder is looked in.
    std::filesystem::path jobFile{};
    // Where the queue is kept across a restart; empty: in memory only.
    std::filesystem::path queueFile{};
    // A line for the program's log (the queue file that could not be read
    // or saved, a queued download that could not start). Optional.
    std::function<void(const std::string&)> warn{};
};

struct DownloadRequest {
    std::string url;
    int chunks = 8;
    std::string filename;
    std::string expectedSHA;
    bool duplicate = false;
    DownloadMode mode = DownloadMode::spread;
    std::string destDir;
    std::vector<std::string> links;
    // Whom the job's files are made as; nullopt: the program itself.
    ActingAs caller;
    // Replace a file of the same name; without it the download is saved
    // under the first free "name (n).ext".
    bool overwrite = false;
    // Connections per link to the server; 0: the downloader's setting.
    int connectionsPerLink = 0;
    // Bytes per second all transfers of the download keep to together; 0:
    // no limit. A limit below RateLimit::kSlowest is kSlowest.
    int64_t maxBps = 0;
};

// A download waiting in the queue, by the id it is known by there.
struct QueuedDownload {
    int id = 0;
    DownloadRequest request;
};

// A job as it was when its run was started (the answer of start and
// resume: the run may change the job a moment later).
struct StartedJob {
    std::shared_ptr<Job> job;
    Json record;
};

// Holds the one current job and runs it. Every method is thread-safe; the
// errors are the plain sentences the endpoints answer with 409. Tasks run
// detached and the destructor cancels the job and waits for them.
class Downloader {
public:
    explicit Downloader(DownloadDeps deps);
    ~Downloader();
    Downloader(const Downloader&) = delete;
    Downloader& operator=(const Downloader&) = delete;

    // Replaces any job that is not running and starts it in the background.
    // A destination that cannot be written fails the start before anything
    // is fetched, and the job before it stays current; one the request's
    // caller may not write to fails with an error of kind denied, and no
    // folder is made for it.
    [[nodiscard]] Result<StartedJob> start(DownloadRequest request);
    // The queue: downloads that wait for the current one to end (done,
    // failed or cancelled; a paused one is waited for too) and then start
    // in turn. enqueue starts the download at once when nothing is running
    // or paused and nothing waits ({"started": the job}), else queues it
    // ({"id", "queued": its place}); a queued one that cannot start when its
    // turn comes gives way to the next, and is named in the log and in
    // "skipped" of queued(). With a queue file every change is saved.
    [[nodiscard]] Result<Json> enqueue(DownloadRequest request) EXCLUDES(mu_);
    // {"queue": [{"id", "url", "filename", "destDir", "maxBps"}, …]} in the
    // order they start, and "skipped": the latest that could not start,
    // with their "error".
    [[nodiscard]] Json queued() const EXCLUDES(mu_);
    [[nodiscard]] Result<void> dequeue(int id) EXCLUDES(mu_);
    // Moves a queued download to `position` (0: next to start; beyond the
    // end: last).
    [[nodiscard]] Result<void> moveQueued(int id, int position) EXCLUDES(mu_);
    // At start, after restoreInterrupted: the queue the queue file kept.
    // It waits behind a job brought back paused, and starts at once when
    // there is none.
    void restoreQueue() EXCLUDES(mu_);
    // The current download's speed limit, bytes per second for all its
    // transfers together (0: none; a positive limit below
    // RateLimit::kSlowest is kSlowest); the limit now in force. For a job
    // that is running or may be resumed.
    [[nodiscard]] Result<int64_t> setSpeedLimit(int64_t bytesPerSecond) EXCLUDES(mu_);
    [[nodiscard]] std::shared_ptr<Job> current() const EXCLUDES(mu_);
    [[nodiscard]] Json status() const;

    [[nodiscard]] Result<void> pause();
    [[nodiscard]] Result<StartedJob> resume();
    [[nodiscard]] Result<void> cancel(bool deletePartial);
    [[nodiscard]] Result<void> retryChunk(int index, const std::string& linkName);
    [[nodiscard]] Result<void> setChunkLink(int index, const std::string& linkName);
    // Splits the largest unfinished section; the new chunk's index.
    [[nodiscard]] Result<int> increaseSections();

    // At start, before any other call: the latest download that the
    // program's end (a crash, a kill, a power cut) left unfinished becomes
    // the current job, paused, and Resume goes on from its parts. It is
    // looked for through the job file, then among the default folder's
    // parts. The job acts as the user its manifest names only when that
    // user (or root) wrote the manifest; otherwise as the manifest's owner.
    // Whether a job was brought back.
    bool restoreInterrupted();

    // Waits until the current job's run has ended (for tests and shutdown).
    [[nodiscard]] bool waitRunEnded(std::chrono::milliseconds timeout) const;

private:
    friend struct DownloadInternals;
    void spawn(std::function<void()> task);
    void runDownload(std::shared_ptr<Job> job, std::shared_ptr<DownloadRun> run, int chunkCount);
    void startChunk(const std::shared_ptr<Job>& job, const std::shared_ptr<DownloadRun>& run,
                    int index, std::vector<Link> links, Link link, bool reserved);
    bool stopChunk(Job& job, const std::shared_ptr<DownloadRun>& run, int index);
    std::vector<Link> linksForJobLocked(const Job& job) const REQUIRES(job.mu);
    Result<StartedJob> startLocked(DownloadRequest request) REQUIRES(mu_);
    Result<void> cancelJob(bool deletePartial);
    // Starts the first queued download, unless a job is running or paused.
    void startNextQueued() EXCLUDES(mu_);
    // The same with mu_ held; what could not start is added to `warnings`,
    // for the log once mu_ is let go.
    void startNextQueuedLocked(std::vector<std::string>& warnings) REQUIRES(mu_);
    // A run of `job` ended with `outcome`: the queue no longer keeps it as
    // starting, and the next starts unless it paused.
    void queueAfterRun(const std::shared_ptr<Job>& job, JobStatus outcome) EXCLUDES(mu_);
    // Writes the queue as it is now to the queue file, outside mu_; a save
    // that finds a newer one written already gives way.
    void saveQueue() EXCLUDES(mu_, saveMu_);
    void warn(const std::string& line) const;
    // Notes `partDir` in the job file, as the program itself.
    void noteJobFile(const std::filesystem::path& partDir) const;
    // The same, with the job's lock taken only to read its restriction.
    std::vector<Link> linksForJob(const Job& job) const;
    // Cuts a running section in two at `share` of what it has left from its
    // end, the head staying on its link and the tail going to `tailLink`
    // (empty: the link after the section's own). The new chunk's index; for
    // a share of 1 with a `tailLink` the whole section moves there instead,
    // and its own index is returned.
    Result<int> splitSection(const std::shared_ptr<Job>& job,
                             const std::shared_ptr<DownloadRun>& run, int index, double share,
                             const std::string& tailLink);

    DownloadDeps deps_;
    // Requested by the destructor: ends what no job scope reaches (the probe).
    std::stop_source stopping_;
    // Guards current_ and the queue; taken before a job's mu, never after.
    mutable Mutex mu_;
    std::shared_ptr<Job> current_ GUARDED_BY(mu_) = std::make_shared<Job>();
    std::deque<QueuedDownload> queue_ GUARDED_BY(mu_);
    int nextQueued_ GUARDED_BY(mu_) = 1;
    // The download the queue started last, until its run ends, and its job.
    std::optional<QueuedDownload> starting_ GUARDED_BY(mu_);
    std::weak_ptr<Job> startingJob_ GUARDED_BY(mu_);
    // The latest queued downloads that could not start, and why.
    std::deque<std::pair<QueuedDownload, std::string>> skipped_ GUARDED_BY(mu_);
    // Whether the queue file may be written, and the count of changes.
    bool queueWritable_ GUARDED_BY(mu_) = true;
    uint64_t queueVersion_ GUARDED_BY(mu_) = 0;
    // Guards savedVersion_: saves one at a time, the newest winning.
    Mutex saveMu_;
    uint64_t savedVersion_ GUARDED_BY(saveMu_) = 0;
    TaskGroup tasks_;
};

}  // namespace veltrano
