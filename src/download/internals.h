// The downloader's steps, shared by its source files (not an interface).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "download/connection_gate.h"
#include "download/download.h"

namespace veltrano {

// What a run learnt before fetching: the ground its later steps stand on.
struct RunTarget {
    std::vector<Link> links;  // eligible, in priority order; never empty
    std::string url;
    std::string filename;
    std::filesystem::path dest;
    std::filesystem::path partDir;
    int64_t size = -1;  // -1: the server gave no usable length
    bool ranges = false;
    bool empty = false;  // the server said the file has no bytes at all
};

// How a run ends: the final status and message of its job.
struct RunOutcome {
    JobStatus status;
    std::string message;
};

// A chunk of the plan and the position of its link in RunTarget::links.
struct ChunkPlacement {
    int index = 0;
    size_t link = 0;
};

// A chunk as one attempt sees it, read once under the job lock.
struct ChunkView {
    std::string url;
    std::string etag;  // of the probe; "" when the server gave none
    std::string lastModified;
    int64_t size = -1;
    ChunkState chunk;
    std::filesystem::path part;
    ActingAs caller;  // whom the part files are made as
};

// Where a ranged transfer puts a chunk's bytes: the part file of a resumable
// attempt, or a racer's temporary file. Used by one task.
class ChunkSink {
public:
    virtual ~ChunkSink() = default;
    // `data` belongs at `at` bytes into the chunk; calls come in order and
    // without gaps, the first one once the server's answer was accepted.
    [[nodiscard]] virtual Result<void> write(int64_t at, std::string_view data) = 0;
    // The transfer is over, whatever its outcome; an error is a write error.
    [[nodiscard]] virtual Result<void> close() = 0;
};

// Why a ranged transfer failed, as far as its callers act on it.
enum class TransferFault {
    refused,    // a status without the bytes, or another file (a validator)
    unusable,   // the whole file for a range, or too many bytes: not the chunk's
    sink,       // the bytes could not be stored
    transport,  // no answer, or the connection ended
    cutShort,   // the answer ended before the chunk did
    changed,    // without a validator: the part's bytes are not the server's now
    wrongSize,  // the answer's total size is not the planned one
    busy,       // 503, 429 or a refused connection: the server wants fewer
    ignored,    // a 200 for a range, refused before a byte was written
};

struct TransferFailure {
    TransferFailure(TransferFault f, Error e, int64_t total = -1)
        : fault(f), error(std::move(e)), totalSize(total) {}
    TransferFault fault;
    Error error;             // the chunk's error text
    int64_t totalSize = -1;  // wrongSize: the size the server gave
    // busy: how long the server asked to wait (Retry-After); none when it
    // did not say.
    std::optional<std::chrono::milliseconds> retryAfter;
};

// A Retry-After value in seconds; none for anything else (a date included).
[[nodiscard]] std::optional<std::chrono::milliseconds> parseRetryAfter(std::string_view value);

// The total of a Content-Range value ("bytes 0-99/1234"); -1 when absent
// or unknown ("*").
[[nodiscard]] int64_t contentRangeTotal(std::string_view value);

// Whether `url` is an http(s) address with a host; `why` says what is wrong.
[[nodiscard]] bool validURL(const std::string& url, std::string& why);

// The system's own words for an error number, to follow a sentence that
// already names the path.
[[nodiscard]] Error sysError(int errnum);
[[nodiscard]] Error sysError(const Error& fileError);

// Asked before anything is fetched, as `as`: the download folder can be made
// and written to and `dest` can be written there.
[[nodiscard]] Result<void> checkDestination(const std::filesystem::path& destDir,
                                            const std::filesystem::path& dest, const ActingAs& as);

// Content-Length as a base-10 count; missing, unreadable or below 1 is
// unknown (-1).
[[nodiscard]] int64_t contentLength(const std::string& text);

// The manifest of the job's part folder as it stands. Caller holds job.mu.
[[nodiscard]] Json manifestFor(const Job& job) REQUIRES(job.mu);
// Whether two manifests describe the same file on the server (address,
// size, validators), and also the same plan of parts.
[[nodiscard]] bool sameFile(const Json& a, const Json& b);
[[nodiscard]] bool samePlan(const Json& a, const Json& b);

struct DownloadInternals {
    // The steps of Downloader::runDownload, in their order. A step that ends
    // the run returns its outcome as the error; none of them writes the
    // job's status, finishRun alone does.
    static void awaitPreviousRun(Job& job, DownloadRun& run);
    // Links, URL and destination checked, then the HEAD request; records
    // size, range support, paths and validators in the job.
    static std::expected<RunTarget, RunOutcome> probe(const Downloader& d, Job& job);
    // The whole file on the first link, for a server without ranges or length.
    static RunOutcome fetchWhole(Downloader& d, Job& job, const DownloadRun& run,
                                 const RunTarget& t);
    // The parts folder, the chunks (kept, or planned anew when the manifest
    // disagrees) and a link for each.
    static std::expected<std::vector<ChunkPlacement>, RunOutcome> plan(Job& job, const RunTarget& t,
                                                                       int chunkCount);
    // Starts a task per chunk and waits until the run's count is back to 0.
    static void runChunks(Downloader& d, const std::shared_ptr<Job>& job,
                          const std::shared_ptr<DownloadRun>& run, const RunTarget& t,
                          const std::vector<ChunkPlacement>& placed);
    // While the chunk tasks run: moves sections off links that left the
    // eligible list, and lets idle links take over the tails of slow ones.
    // What `l` may still receive under its cap, from its usage as charged
    // and the bytes of running transfers. Caller holds the job's lock.
    static void setCapLeftLocked(DownloadRun& run, const Link& l);
    // Whether `link` is benched for a stall at `now`. Caller holds job.mu.
    static bool stalledLocked(const DownloadRun& run, const std::string& link,
                              std::chrono::steady_clock::time_point now);
    // `links` without those benched for a stall, unless that leaves none.
    // Takes job.mu.
    static std::vector<Link> withoutStalled(const Job& job, const DownloadRun& run,
                                            std::vector<Link> links);
    static void watchHealth(Downloader& d, const std::shared_ptr<Job>& job,
                            const std::shared_ptr<DownloadRun>& run);
    static void balance(Downloader& d, const std::shared_ptr<Job>& job,
                        const std::shared_ptr<DownloadRun>& run);
    // After a run whose range answers gave another size than the probe:
    // takes that size for the next plan; false when there is nothing to plan again.
    static bool replanForSize(Job& job, DownloadRun& run, RunTarget& t);
    // After a run that found the server ignoring ranges throughout: the
    // sections are dropped and the file is to be fetched whole.
    static bool wholeInstead(Job& job, DownloadRun& run, RunTarget& t);
    // Pause, cancel and failures as they stand once the tasks ended, else the join.
    static RunOutcome conclude(Job& job, const DownloadRun& run, const RunTarget& t);
    // Writes the outcome (unless a later run owns the job) and marks the run ended.
    static void finishRun(Job& job, DownloadRun& run, const RunOutcome& outcome);

    static void runChunk(Downloader& d, std::shared_ptr<Job> job, std::shared_ptr<DownloadRun> run,
                         int index, const std::vector<Link>& links, const Link& link);
    // One GET of the chunk's bytes from `from` (into the chunk) to its end,
    // into `sink`, with the chunk's progress raised as they arrive. Checks
    // the answer's status, ETag and byte count; the count on success.
    static std::expected<int64_t, TransferFailure> transferRange(
        Downloader& d, DownloadRun& run, const std::shared_ptr<CancelScope>& scope, Job& job,
        int index, const Link& link, const ChunkView& v, int64_t from, ChunkSink& sink);
    // One resumable attempt on one link; downloadChunk repeats it while the
    // server is busy or ignores a range now and then.
    // It runs on `assigned`, or on one of `others` whose connection was
    // free first (see connection); `used` is the link it ran on.
    static std::expected<void, TransferFailure> attemptChunk(
        Downloader& d, DownloadRun& run, const std::shared_ptr<CancelScope>& scope, Job& job,
        int index, const Link& assigned, const std::vector<Link>& others, Link& used);
    // Waits for a connection of `link` to the job's server for section
    // `index`, in the order of the sections' offsets, or of one of `others`
    // (not benched, not at its cap) that no section of its own waits for;
    // `used` is the link whose connection it is.
    static std::expected<ConnectionGate::Slot, TransferFailure> connection(
        Job& job, DownloadRun& run, const std::shared_ptr<CancelScope>& scope, int index,
        const Link& link, const std::vector<Link>& others, Link& used);
    // Whether a failed attempt is tried again on the same link, after the
    // pause the gate then imposes; `tries` counts the retries so far.
    static bool retryLater(Job& job, DownloadRun& run, const Link& link, const TransferFailure& why,
                           int& tries, const std::shared_ptr<CancelScope>& scope);
    static Result<void> downloadChunk(Downloader& d, DownloadRun& run,
                                      const std::shared_ptr<CancelScope>& scope, Job& job,
                                      int index, const Link& link,
                                      const std::vector<Link>& others = {});
    static Result<void> downloadChunkStable(Downloader& d, DownloadRun& run,
                                            const std::shared_ptr<CancelScope>& scope, Job& job,
                                            int index, const std::vector<Link>& links);
    static Result<void> downloadChunkDuplicate(Downloader& d, std::shared_ptr<DownloadRun> run,
                                               const std::shared_ptr<CancelScope>& scope,
                                               std::shared_ptr<Job> job, int index,
                                               const std::vector<Link>& links);
    static Result<void> downloadChunkCtx(Downloader& d, DownloadRun& run,
                                         const std::shared_ptr<CancelScope>& scope, Job& job,
                                         int index, const Link& link);
    static Result<void> downloadWhole(Downloader& d, const std::shared_ptr<CancelScope>& scope,
                                      Job& job, const std::filesystem::path& out, const Link& link);
    // The run's joining task: appends each finished section that follows
    // the joined prefix to the joining file, hashing it, until the run sets
    // joinStop; then hands the prefix and its hash back to the job.
    static void joinAhead(Job& job, DownloadRun& run, std::filesystem::path partDir);
    // Once every section is in and the joining task ended: the sections
    // after the joined prefix are appended, and the joined file becomes
    // `dest`; `sha` is the whole file's. Takes job.mu for short looks only.
    static Result<void> reassemble(Job& job, std::vector<ChunkState> chunks,
                                   const std::filesystem::path& partDir,
                                   const std::filesystem::path& dest, std::string& sha);
    // The join starts over (its file goes with clearParts). Caller holds job.mu.
    static void resetJoinLocked(Job& job) REQUIRES(job.mu);
    // Run as the job's caller.
    static void clearParts(const std::filesystem::path& partDir);
    // `dest` removed as the job's caller, if the job wrote it. Takes job.mu.
    static void removeWritten(const Job& job, const std::filesystem::path& dest);
    // The part folder and, if the job wrote it, the destination file, as the
    // job's caller; errors are ignored. The second form takes job.mu.
    static void removePartialFilesLocked(const Job& job) REQUIRES(job.mu);
    static void removePartialFiles(const Job& job);
    static Result<void> writeManifestLocked(const Job& job) REQUIRES(job.mu);
    static void recordSHALocked(Job& job, const std::string& sha) REQUIRES(job.mu);
    // A GET of `url` that ends with the scope and when the body stalls.
    static HttpClientRequest transferRequest(const Downloader& d, std::string url,
                                             const std::shared_ptr<CancelScope>& scope);
    // "206 Partial Content": the status line without its protocol.
    static std::string statusText(const HttpAnswer& a);
    // Lowers the run's count and wakes the run at zero. Caller holds job.mu.
    static void releaseLocked(Job& job, DownloadRun& run, int n = 1) REQUIRES(job.mu);
};

}  // namespace veltrano
