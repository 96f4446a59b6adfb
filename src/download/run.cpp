#include <fmt/format.h>

#include "common/files.h"
#include "common/format.h"
#include "common/identity_scope.h"
#include "download/download.h"
#include "download/internals.h"

namespace veltrano {

// The steps of a run, in their order.

// A resumed run starts only once every task of the run before it ended, so
// two tasks never write the same part file.
void DownloadInternals::awaitPreviousRun(Job& job, DownloadRun& run) {
    std::shared_ptr<DownloadRun> prev;
    std::shared_ptr<Job> owner;
    {
        MutexLock g(job.mu);
        prev = std::move(run.previous);
        owner = std::move(run.previousJob);
        run.previous.reset();
        run.previousJob.reset();
    }
    if (!prev) return;
    // The previous run's end is written and signalled under its own job.
    Job& of = owner ? *owner : job;
    MutexLock lock(of.mu);
    lock.wait(of.changed, [&] { return prev->ended; });
}

std::expected<RunTarget, RunOutcome> DownloadInternals::probe(const Downloader& d, Job& job) {
    RunTarget t;
    std::string destDir;
    {
        MutexLock g(job.mu);
        t.url = job.URL;
        destDir = job.DestDir;
        t.filename = job.Filename;
    }
    {
        MutexLock g(job.mu);
        t.links = d.linksForJobLocked(job);
    }
    if (t.links.empty()) {
        return std::unexpected(RunOutcome{JobStatus::failed,
                                          "No healthy enabled link available. Check the link list "
                                          "— a link must be on and able to reach the internet."});
    }
    if (std::string why; !validURL(t.url, why)) {
        return std::unexpected(RunOutcome{JobStatus::failed, "Bad URL: " + why});
    }
    t.dest = std::filesystem::path(destDir) / t.filename;
    // Again for a resumed run: the folder may have changed since the start.
    if (auto ok = checkDestination(destDir, t.dest, job.caller); !ok) {
        return std::unexpected(RunOutcome{JobStatus::failed, ok.error().message()});
    }
    // The probe runs outside the job's scope: pause and cancel do not cut it.
    // A link that cannot reach the server now is no use to this run either;
    // the next one is asked before the run gives up.
    HttpClientRequest head;
    head.method = "HEAD";
    head.url = t.url;
    head.stop = d.stopping_.get_token();
    std::optional<HttpAnswer> answer;
    std::string lastFailure;
    while (!t.links.empty()) {
        auto got = d.deps_.clientFor(t.links[0])->send(head);
        if (got) {
            answer = std::move(*got);
            break;
        }
        lastFailure = "Could not reach the URL (" + t.links[0].name + "): " + got.error().message();
        t.links.erase(t.links.begin());
    }
    if (!answer) return std::unexpected(RunOutcome{JobStatus::failed, lastFailure});
    // An error page's length is not the file's, nor its Accept-Ranges the
    // file's: the GET of the whole file then tells what the server says.
    const bool found = answer->status >= 200 && answer->status < 300;
    t.size = found ? contentLength(answer->header("Content-Length")) : -1;
    t.ranges = found && answer->header("Accept-Ranges").find("bytes") != std::string::npos;
    t.empty = found && trimSpace(answer->header("Content-Length")) == "0";
    t.partDir = partDirFor(destDir, t.url);
    MutexLock g(job.mu);
    job.Size = t.size;
    job.RangeSupported = t.ranges;
    job.DestPath = t.dest.string();
    job.PartDir = t.partDir.string();
    job.etag = answer->header("ETag");
    job.lastModified = answer->header("Last-Modified");
    return t;
}

std::expected<std::vector<ChunkPlacement>, RunOutcome> DownloadInternals::plan(Job& job,
                                                                               const RunTarget& t,
                                                                               int chunkCount) {
    std::error_code ec;
    auto as = asCaller(job.caller, [&] { std::filesystem::create_directories(t.partDir, ec); });
    if (!as) return std::unexpected(RunOutcome{JobStatus::failed, as.error().message()});
    if (ec) {
        return std::unexpected(RunOutcome{
            JobStatus::failed, "Could not create parts folder: " +
                                   Error::withErrno(ec.message(), ec.value()).message()});
    }
    std::vector<ChunkState> chunks;
    bool stable;
    {
        MutexLock g(job.mu);
        // The manifest and the parts are the caller's: read, cleared and
        // written as the caller.
        auto scope = IdentityScope::enter(job.caller);
        if (!scope) return std::unexpected(RunOutcome{JobStatus::failed, scope.error().message()});
        const std::filesystem::path mpath = t.partDir / "manifest.json";
        Json old;
        bool haveOld = false;
        if (auto text = readFile(mpath)) {
            if (auto parsed = parseJson(*text)) {
                old = std::move(*parsed);
                haveOld = old.is_object();
            }
        }
        // A kept plan whose file changed on the server is no plan any more.
        if (!job.Chunks.empty() && (!haveOld || !sameFile(old, manifestFor(job))))
            job.Chunks.clear();
        if (job.Chunks.empty()) job.Chunks = planChunks(t.size, chunkCount);
        if (!haveOld || !samePlan(old, manifestFor(job))) {
            clearParts(t.partDir);
            resetJoinLocked(job);
            for (ChunkState& c : job.Chunks) {
                c.Bytes = 0;
                c.Done = false;
            }
        } else if (!job.joinHash) {
            // The join an earlier run of this plan got to, by the manifest's
            // word (a start after a crash, the same download started again).
            job.joined = old.value("joined", int64_t{0});
        }
        (void)writeManifestLocked(job);
        chunks = job.Chunks;
        stable = job.Mode == DownloadMode::stable;
    }
    auto placed = assignChunks(chunks, t.links, stable);
    if (!placed) {
        return std::unexpected(
            RunOutcome{JobStatus::failed,
                       fmt::format("Chunk {} could not be placed: every enabled link is capped or "
                                   "unhealthy. Raise a cap or enable another link.",
                                   placed.error())});
    }
    std::vector<ChunkPlacement> out;
    out.reserve(chunks.size());
    for (size_t i = 0; i < chunks.size(); ++i) out.push_back({chunks[i].Index, (*placed)[i]});
    return out;
}

void DownloadInternals::setCapLeftLocked(DownloadRun& run, const Link& l) {
    if (l.capMB <= 0) {
        run.capLeft.erase(l.name);
        return;
    }
    const double left = (static_cast<double>(l.capMB) - l.usedMB) * 1048576.0;
    run.capLeft[l.name] = static_cast<int64_t>(left) - run.uncharged[l.name];
}

void DownloadInternals::runChunks(Downloader& d, const std::shared_ptr<Job>& job,
                                  const std::shared_ptr<DownloadRun>& run, const RunTarget& t,
                                  const std::vector<ChunkPlacement>& placed) {
    // Held while the tasks are started so that an early finisher cannot
    // bring the count to zero before the last task exists.
    {
        MutexLock g(job->mu);
        ++run->pending;
    }
    {
        MutexLock g(job->mu);
        for (const Link& l : t.links) setCapLeftLocked(*run, l);
        job->rateSamples.clear();  // a resumed run's rate starts anew
    }
    {
        MutexLock g(job->mu);
        run->joinRunning = true;
        run->joinStop = false;  // a run that plans again joins again
    }
    d.spawn([job, run, dir = t.partDir] { joinAhead(*job, *run, dir); });
    for (const ChunkPlacement& p : placed)
        d.startChunk(job, run, p.index, t.links, t.links[p.link], false);
    // Held by the health watch until it has ended, so that no task of this
    // run outlives it.
    {
        MutexLock g(job->mu);
        ++run->pending;
    }
    d.spawn([&d, job, run] { watchHealth(d, job, run); });
    {
        MutexLock g(job->mu);
        --run->pending;
    }
    balance(d, job, run);
    MutexLock lock(job->mu);
    lock.wait(job->changed, [&] { return run->pending == 0; });
    // What is left to join is the final step's; the joining task hands over.
    run->joinStop = true;
    job->changed.notify_all();
    lock.wait(job->changed, [&] { return !run->joinRunning; });
}

bool DownloadInternals::wholeInstead(Job& job, DownloadRun& run, RunTarget& t) {
    {
        MutexLock g(job.mu);
        if (!run.wholeInstead || job.Paused || job.Cancelled) return false;
        job.Chunks.clear();
        run.firstErr.clear();
        run.splitCancel.clear();
        t.ranges = false;
        resetJoinLocked(job);
    }
    clearParts(t.partDir);
    return true;
}

bool DownloadInternals::replanForSize(Job& job, DownloadRun& run, RunTarget& t) {
    MutexLock g(job.mu);
    if (!run.sizeSeen || job.Paused || job.Cancelled) return false;
    t.size = *run.sizeSeen;
    job.Size = t.size;
    job.Chunks.clear();
    run.sizeSeen.reset();
    run.firstErr.clear();
    run.splitCancel.clear();
    return true;
}

RunOutcome DownloadInternals::conclude(Job& job, const DownloadRun& run, const RunTarget& t) {
    bool paused, cancelled, del;
    std::string firstErr;
    bool allDone = true;
    std::vector<ChunkState> chunks;
    {
        MutexLock g(job.mu);
        paused = job.Paused;
        cancelled = job.Cancelled;
        del = job.DeletePartial;
        firstErr = run.firstErr;
        for (const ChunkState& c : job.Chunks) allDone = allDone && c.Done;
        chunks = job.Chunks;
    }
    const std::string partDir = t.partDir.string();
    if (paused) {
        return {JobStatus::paused, "Paused — finished parts are kept in " + partDir +
                                       " — Resume restarts the missing chunks."};
    }
    if (cancelled && del) {
        removePartialFiles(job);
        return {JobStatus::cancelled, "Cancelled — the partial download was deleted."};
    }
    if (cancelled) {
        return {JobStatus::cancelled, "Cancelled — the partial download is kept in " + partDir +
                                          " — start the same download again to resume it."};
    }
    if (run.sizeSeen) {
        clearParts(t.partDir);
        MutexLock g(job.mu);
        resetJoinLocked(job);
        for (ChunkState& c : job.Chunks) {
            c.Bytes = 0;
            c.Done = false;
        }
        return {JobStatus::failed,
                fmt::format("The server gives different sizes for the file ({} and {} bytes), so "
                            "it cannot be joined from sections. Nothing was saved; try again "
                            "later.",
                            t.size, *run.sizeSeen)};
    }
    if (run.fileChanged) {
        // The next run would check the same parts again and fail again:
        // they go, and Resume or a new start fetches the new file.
        (void)asCaller(job.caller, [&] { clearParts(t.partDir); });
        MutexLock g(job.mu);
        resetJoinLocked(job);
        for (ChunkState& c : job.Chunks) {
            c.Bytes = 0;
            c.Done = false;
        }
        return {JobStatus::failed,
                firstErr +
                    ". The parts fetched so far were discarded — Resume or start the "
                    "download again to fetch the new version."};
    }
    if (!allDone) {
        std::string m = "One or more chunks failed. Finished parts are kept in " + partDir +
                        " — start the same download again to resume the missing chunks.";
        if (!firstErr.empty()) m = firstErr + ". " + m;
        return {JobStatus::failed, m};
    }
    std::string sha;
    if (auto r = reassemble(job, chunks, t.partDir, t.dest, sha); !r)
        return {JobStatus::failed, r.error().message()};
    std::string note;
    {
        MutexLock g(job.mu);
        recordSHALocked(job, sha);
        if (job.Mode == DownloadMode::stable) {
            note = std::string(" (stable mode — instant failover") +
                   (job.Duplicate ? ", each chunk raced on two links" : "") + ")";
        }
    }
    return {JobStatus::done,
            fmt::format("Downloaded {} chunks across {} link(s) and reassembled {} ({} bytes){}.",
                        chunks.size(), t.links.size(), t.filename, t.size, note)};
}

// The one place a run's outcome is written, unless a later run owns the job
// by now; the run counts as ended either way.
void DownloadInternals::finishRun(Job& job, DownloadRun& run, const RunOutcome& outcome) {
    MutexLock g(job.mu);
    if (job.run.get() == &run) {
        job.Status = outcome.status;
        job.Message = outcome.message;
        if (!job.notice.empty()) job.Message += " " + job.notice;
        job.FinishedAt = Clock::now();
        // A job that ended for good is not brought back by the next start;
        // one that may go on keeps how far its join got.
        if (!job.Chunks.empty()) (void)writeManifestLocked(job);
    }
    run.ended = true;
    job.changed.notify_all();
}

}  // namespace veltrano
