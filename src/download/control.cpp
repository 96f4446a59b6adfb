/*
 * Control actions on the current job: pause, resume and cancel, retrying a section or moving it to
 * another link, and cutting a running section in two. Each checks the job under its mutex, then
 * does the slow work, stopping a section and starting transfers, outside it. A start that comes
 * later is reserved first by raising the run's pending count under the lock, so the run cannot end
 * between the check and startChunk. Every path that gives up releases what it reserved.
 */
#include <fmt/format.h>

#include "common/format.h"
#include "download/download.h"
#include "download/internals.h"

namespace veltrano {
namespace {

// Binary units: 1536 gives "1.5 KB" and 1048576 gives "1.0 MB"; gigabytes get two decimals.
std::string binarySize(int64_t n) {
    const double d = static_cast<double>(n);
    if (n < 1024) return fmt::format("{} B", n);
    if (n < 1024 * 1024) return fmt::format("{:.1f} KB", d / 1024);
    if (n < 1024LL * 1024 * 1024) return fmt::format("{:.1f} MB", d / (1024 * 1024));
    return fmt::format("{:.2f} GB", d / (1024.0 * 1024 * 1024));
}

// The first link of that name; the pointer refers into `links` and is valid only while that vector
// lives.
const Link* findLink(const std::vector<Link>& links, const std::string& name) {
    for (const Link& l : links) {
        if (l.name == name) return &l;
    }
    return nullptr;
}

// The link a user named for a section, among the job's eligible ones.
Result<Link> namedLink(const std::vector<Link>& links, const std::string& name) {
    if (const Link* l = findLink(links, name)) return *l;
    return fail(fmt::format("link {} is not available (it may be off or unhealthy)", quote(name)));
}

// Bytes a section must have left to be split: 512 KiB, the figure the error in increaseSections
// names.
constexpr int64_t kMinSplit = 524288;

}  // namespace

Result<void> Downloader::pause() {
    auto job = current();
    MutexLock g(job->mu);
    // Only a running job pauses; its transfers end through the run's cancel scope.
    if (job->Status != JobStatus::running) return fail("no download is running");
    job->Paused = true;
    job->Status = JobStatus::paused;
    job->run->scope->cancel();
    return {};
}

Result<StartedJob> Downloader::resume() {
    auto job = current();
    std::shared_ptr<DownloadRun> run;
    int n;
    Json record;
    {
        MutexLock g(job->mu);
        // A failed or cancelled job resumes too; a running, idle or done one does not.
        if (job->Status != JobStatus::paused && job->Status != JobStatus::failed &&
            job->Status != JobStatus::cancelled) {
            return fail(
                fmt::format("nothing to resume (the download is {})", statusName(job->Status)));
        }
        job->Status = JobStatus::running;
        job->Message.clear();
        job->FinishedAt.reset();
        job->Paused = job->Cancelled = job->DeletePartial = false;
        job->StartedAt = Clock::now();
        // A fresh run, so tasks still ending in the old one cannot touch the new pending count;
        // the old run is kept as previous, to be waited for.
        run = std::make_shared<DownloadRun>();
        run->previous = job->run;
        job->run = run;
        // Busy flags and errors left by the old run would otherwise show sections as working or
        // failed before they start.
        for (ChunkState& c : job->Chunks) {
            c.Error.clear();
            c.Busy = false;
        }
        n = static_cast<int>(job->Chunks.size());
        // The snapshot is taken under the lock, before the run task can change the job.
        record = jobJsonLocked(*job);
    }
    // Eight sections when the job has none yet to go on from; the task is spawned after the lock
    // is let go.
    spawn([this, job, run, n] { runDownload(job, run, n < 1 ? 8 : n); });
    return StartedJob{job, std::move(record)};
}

Result<void> Downloader::cancel(bool deletePartial) {
    auto r = cancelJob(deletePartial);
    // A paused or failed job ends here, not in a run: the queue goes on now.
    if (r) startNextQueued();
    return r;
}

Result<void> Downloader::cancelJob(bool deletePartial) {
    auto job = current();
    MutexLock g(job->mu);
    // A running job is only marked here; its transfers end through the run's scope, and
    // DeletePartial is kept for whatever finishes the run.
    if (job->Status == JobStatus::running) {
        job->Cancelled = true;
        job->DeletePartial = deletePartial;
        job->Status = JobStatus::cancelled;
        job->run->scope->cancel();
        return {};
    }
    // A paused or failed job has no run to finish it, so it ends here; an idle, done or already
    // cancelled job fails.
    if (job->Status == JobStatus::paused || job->Status == JobStatus::failed) {
        job->Status = JobStatus::cancelled;
        job->FinishedAt = Clock::now();
        if (deletePartial) {
            DownloadInternals::removePartialFilesLocked(*job);
            job->Message = "Cancelled — the partial download was deleted.";
        } else {
            job->Message = "Cancelled — the partial download is kept.";
            // The manifest keeps the sections for a later start to go on from the parts; its
            // result is not checked.
            if (!job->Chunks.empty()) (void)DownloadInternals::writeManifestLocked(*job);
        }
        return {};
    }
    return fail("no download is running, paused or failed");
}

bool Downloader::stopChunk(Job& job, const std::shared_ptr<DownloadRun>& run, int index) {
    std::shared_ptr<CancelScope> scope;
    {
        MutexLock g(job.mu);
        // A section that is not running needs no stopping.
        if (!run->chunkBusy.contains(index)) return true;
        // Marked under the lock, before its scope is cancelled.
        run->splitCancel.insert(index);
        auto it = run->chunkCancel.find(index);
        if (it != run->chunkCancel.end()) scope = it->second;
    }
    if (scope) scope->cancel();
    // A section's end is announced on the job's condition.
    MutexLock g(job.mu);
    // False when the section is still busy after deps_.stopTimeout; callers then give back their
    // reservations.
    return g.waitFor(job.changed, deps_.stopTimeout,
                     [&] { return !run->chunkBusy.contains(index); });
}

namespace {

// A section that is not done yet, by its index.
Result<ChunkState*> openSectionLocked(Job& job, int index) REQUIRES(job.mu) {
    // The pointer refers into Chunks: valid while job.mu is held and until Chunks grows.
    if (index < 0 || index >= static_cast<int>(job.Chunks.size())) return fail("no such section");
    ChunkState& c = job.Chunks[static_cast<size_t>(index)];
    if (c.Done) return fail(fmt::format("section {} is already done", index));
    return &c;
}

}  // namespace

Result<void> Downloader::retryChunk(int index, const std::string& linkName) {
    auto job = current();
    std::shared_ptr<DownloadRun> run;
    std::vector<Link> links;
    Link link;
    {
        MutexLock g(job->mu);
        auto section = openSectionLocked(*job, index);
        if (!section) return fail(section.error());
        ChunkState& c = **section;
        // Checked before the status, so a busy section is refused as downloading whatever the
        // job's state.
        if (job->run->chunkBusy.contains(index))
            return fail(fmt::format("section {} is already downloading", index));
        if (job->Status == JobStatus::idle || job->Status == JobStatus::done) {
            return fail("no download to retry a section of");
        }
        // Only a running or failed job gets past here; a paused or cancelled one needs a new run
        // first.
        if (job->Status == JobStatus::paused || job->Status == JobStatus::cancelled) {
            return fail(fmt::format("the download is {} — Resume it first, then retry this section",
                                    statusName(job->Status)));
        }
        links = linksForJobLocked(*job);
        // Link choice: the named link, which must be eligible; else the section's own if still
        // eligible; else the first eligible one.
        if (!linkName.empty()) {
            auto named = namedLink(links, linkName);
            if (!named) return fail(named.error());
            link = std::move(*named);
        } else if (const Link* l = findLink(links, c.Link)) {
            link = *l;
        } else if (!links.empty()) {
            link = links[0];
        } else {
            return fail("no healthy link available");
        }
        c.Error.clear();
        run = job->run;
        // Reserves the start in the current run under the lock; startChunk, called as reserved,
        // uses that reservation.
        ++run->pending;
    }
    startChunk(job, run, index, std::move(links), std::move(link), true);
    return {};
}

Result<void> Downloader::setChunkLink(int index, const std::string& linkName) {
    auto job = current();
    std::shared_ptr<DownloadRun> run;
    std::vector<Link> links;
    Link link;
    {
        MutexLock g(job->mu);
        auto section = openSectionLocked(*job, index);
        if (!section) return fail(section.error());
        ChunkState& c = **section;
        links = linksForJobLocked(*job);
        auto named = namedLink(links, linkName);
        if (!named) return fail(named.error());
        link = std::move(*named);
        // The new link is recorded even for a section that is not running, and for such a section
        // that is all that happens: its next start takes it.
        c.Link = linkName;
        c.Error.clear();
        run = job->run;
        if (!run->chunkBusy.contains(index)) return {};
        ++run->pending;
    }
    // Stopping timed out: the reservation taken above is given back and nothing is started.
    if (!stopChunk(*job, run, index)) {
        MutexLock g(job->mu);
        DownloadInternals::releaseLocked(*job, *run);
        return fail(fmt::format("section {} did not stop in time — try again in a moment", index));
    }
    startChunk(job, run, index, std::move(links), std::move(link), true);
    return {};
}

Result<int> Downloader::increaseSections() {
    auto job = current();
    std::shared_ptr<DownloadRun> run;
    int index = -1;
    {
        MutexLock g(job->mu);
        if (job->Status != JobStatus::running) return fail("no download is running");
        if (job->PartDir.empty()) return fail("the download has not started fetching yet");
        int64_t best = -1;
        for (const ChunkState& c : job->Chunks) {
            if (c.Done) continue;
            // Bytes left: Start 0, End 1048575 and 262144 received leave 786432, enough to split.
            // On a tie the earlier section is kept.
            const int64_t left = c.End + 1 - c.Start - c.Bytes;
            if (left > best) {
                best = left;
                index = c.Index;
            }
        }
        if (index < 0 || best < kMinSplit) {
            return fail(fmt::format(
                "no unfinished section is large enough to split (need at least {} KiB left)", 512));
        }
        run = job->run;
    }
    // Half of what is left goes to the tail, on the link after the section's own.
    return splitSection(job, run, index, 0.5, "");
}

Result<int> Downloader::splitSection(const std::shared_ptr<Job>& job,
                                     const std::shared_ptr<DownloadRun>& run, int index,
                                     double share, const std::string& tailLink) {
    // Asked before the job's lock is taken: a health pass may hold the
    // answer back, and the transfers need the lock meanwhile.
    std::vector<Link> links = DownloadInternals::withoutStalled(*job, *run, linksForJob(*job));
    std::string oldLink;
    {
        MutexLock g(job->mu);
        // The lock was let go while links were asked for, so the job may have been paused,
        // cancelled or restarted meanwhile.
        if (job->run != run || job->Status != JobStatus::running)
            return fail("no download is running");
        if (job->Chunks[static_cast<size_t>(index)].Done)
            return fail(fmt::format("section {} is already done", index));
        // Two starts reserved, head and tail; each path below either starts or releases both.
        run->pending += 2;
        oldLink = job->Chunks[static_cast<size_t>(index)].Link;
    }
    if (!stopChunk(*job, run, index)) {
        MutexLock g(job->mu);
        DownloadInternals::releaseLocked(*job, *run, 2);
        return fail(fmt::format("section {} did not stop in time — try again in a moment", index));
    }
    Link first, second;
    int newIndex;
    {
        MutexLock g(job->mu);
        ChunkState& c = job->Chunks[static_cast<size_t>(index)];
        std::error_code ec;
        // What is on disk is the progress the section goes on from; a part file that cannot be
        // read counts as 0.
        const auto sz = std::filesystem::file_size(partFile(job->PartDir, index), ec);
        const int64_t onDisk = ec ? 0 : static_cast<int64_t>(sz);
        if (c.Done) {
            DownloadInternals::releaseLocked(*job, *run, 2);
            return fail(
                fmt::format("section {} finished while splitting — nothing to split", index));
        }
        const Link* own = findLink(links, oldLink);
        // The section's old link when it is still eligible and not stalled, else the first such
        // link.
        if (!own && !links.empty()) own = &links[0];
        // Start 0, End 999999 and 200000 on disk leave 800000.
        const int64_t remaining = c.End - (c.Start + onDisk) + 1;
        if (share >= 1 && !tailLink.empty()) {
            // The whole rest moves: it goes on from its part file there.
            const Link* to = findLink(links, tailLink);
            if (!to) to = own;
            // A move starts one transfer, so one reservation goes back at once.
            DownloadInternals::releaseLocked(*job, *run, 1);
            if (!to) {
                DownloadInternals::releaseLocked(*job, *run, 1);
                return fail("no link to move the section to");
            }
            c.Link = to->name;
            // Bytes follows the part file, so the transfer goes on from its end.
            c.Bytes = onDisk;
            c.Error.clear();
            startChunk(job, run, index, links, *to, true);
            return index;
        }
        // Truncated: 800000 left at share 0.5 gives a tail of 400000.
        const auto tail = static_cast<int64_t>(static_cast<double>(remaining) * share);
        const Link* to = nullptr;
        if (!tailLink.empty()) {
            to = findLink(links, tailLink);
        } else if (!links.empty()) {
            size_t pos = 0;
            bool found = false;
            for (size_t i = 0; i < links.size(); ++i) {
                if (links[i].name == oldLink) {
                    pos = i;
                    found = true;
                }
            }
            // The link after the old one, wrapping around: in [A, B, C], C gives A; with a single
            // link the tail stays on it.
            to = found ? &links[(pos + 1) % links.size()] : &links[0];
        }
        // No split: the stopped section is started again on its own link with the second
        // reservation, or that reservation is released too when there is no link.
        if (remaining < kMinSplit || tail < 1 || tail >= remaining || !own || !to) {
            DownloadInternals::releaseLocked(*job, *run, 1);
            if (own) {
                startChunk(job, run, index, links, *own, true);  // reserved: takes no job lock
            } else {
                DownloadInternals::releaseLocked(*job, *run, 1);
            }
            return fail(fmt::format("section {} has too little left to split ({})", index,
                                    binarySize(remaining)));
        }
        // With End 999999 and a tail of 400000, mid is 599999: the head keeps bytes up to it and
        // the new section takes 600000 to 999999.
        const int64_t mid = c.End - tail;
        const int64_t oldEnd = c.End;
        c.End = mid;
        c.Bytes = onDisk;
        c.Error.clear();
        // Every write to c comes before push_back, which may move Chunks and leave c dangling.
        newIndex = static_cast<int>(job->Chunks.size());
        second = *to;
        first = *own;
        // The manifest is written with the new section in it, so a start after a crash knows of
        // it.
        job->Chunks.push_back(
            ChunkState{.Index = newIndex, .Start = mid + 1, .End = oldEnd, .Link = second.name});
        (void)DownloadInternals::writeManifestLocked(*job);
    }
    // Each start uses one of the two reservations taken above.
    startChunk(job, run, index, links, first, true);
    startChunk(job, run, newIndex, links, second, true);
    return newIndex;
}

}  // namespace veltrano
