#include <algorithm>

#include <fmt/format.h>

#include "common/format.h"
#include "common/identity_scope.h"
#include "download/download.h"
#include "download/internals.h"

namespace veltrano {

// The built-in idle job has no run in progress.
Downloader::Downloader(DownloadDeps deps) : deps_(std::move(deps)) { current_->run->ended = true; }

Downloader::~Downloader() {
    stopping_.request_stop();
    {
        MutexLock g(mu_);
        MutexLock jg(current_->mu);
        current_->run->scope->cancel();
    }
    tasks_.join();
}

void Downloader::spawn(std::function<void()> task) { tasks_.spawn(std::move(task)); }

std::shared_ptr<Job> Downloader::current() const {
    MutexLock g(mu_);
    return current_;
}

Json Downloader::status() const {
    auto job = current();
    MutexLock g(job->mu);
    return statusSnapshotLocked(*job, Clock::now());
}

bool Downloader::waitRunEnded(std::chrono::milliseconds timeout) const {
    auto job = current();
    MutexLock lock(job->mu);
    if (job->Status == JobStatus::idle) return true;
    return lock.waitFor(job->changed, timeout, [&]() REQUIRES(job->mu) { return job->run->ended; });
}

std::vector<Link> Downloader::linksForJob(const Job& job) const {
    std::vector<std::string> only;
    {
        MutexLock g(job.mu);
        only = job.Links;
    }
    std::vector<Link> links = deps_.eligibleLinks ? deps_.eligibleLinks() : std::vector<Link>{};
    if (only.empty()) return links;
    std::erase_if(links, [&](const Link& l) {
        return std::find(only.begin(), only.end(), l.name) == only.end();
    });
    return links;
}

std::vector<Link> Downloader::linksForJobLocked(const Job& job) const {
    std::vector<Link> links = deps_.eligibleLinks ? deps_.eligibleLinks() : std::vector<Link>{};
    if (job.Links.empty()) return links;
    std::erase_if(links, [&](const Link& l) REQUIRES(job.mu) {
        return std::find(job.Links.begin(), job.Links.end(), l.name) == job.Links.end();
    });
    return links;
}

Result<StartedJob> Downloader::start(DownloadRequest req) {
    MutexLock g(mu_);
    return startLocked(std::move(req));
}

Result<StartedJob> Downloader::startLocked(DownloadRequest req) {
    {
        MutexLock jg(current_->mu);
        if (current_->Status == JobStatus::running) return fail("a download is already running");
    }
    auto job = std::make_shared<Job>();
    // Not shared with any task yet; held so that it is filled as every job is.
    MutexLock own(job->mu);
    job->Mode = req.mode;
    job->Duplicate = req.duplicate && req.mode == DownloadMode::stable;
    job->DestDir =
        req.destDir.empty() ? (deps_.downloadDir ? deps_.downloadDir() : "downloads") : req.destDir;
    job->Filename = filenameFromURL(req.url, req.filename);
    if (const std::string fitted = fitFilename(job->Filename); fitted != job->Filename) {
        job->notice = fmt::format(
            "The file name was too long for the file system ({} bytes, at most {}), so it was "
            "shortened to {}.",
            job->Filename.size(), kMaxFilenameBytes, fitted);
        job->Filename = fitted;
    }
    if (!req.overwrite) {
        const std::string wanted = job->Filename;
        // Looked for as the caller: nobody learns of names in a folder they
        // could not list.
        // A copy: the check runs in the caller's scope, where the analysis
        // cannot see the lock held.
        const std::string destDir = job->DestDir;
        job->Filename = freeFilename(wanted, [&](const std::string& name) {
            // A name that cannot be looked at counts as taken.
            return asCaller(req.caller,
                            [&] {
                                std::error_code ec;
                                return std::filesystem::exists(
                                           std::filesystem::path(destDir) / name, ec) ||
                                       ec;
                            })
                .value_or(true);
        });
        if (job->Filename != wanted) {
            if (!job->notice.empty()) job->notice += " ";
            job->notice += "A file named " + wanted + " exists already and was kept; this one is " +
                           "saved as " + job->Filename + ".";
        }
    }
    const std::filesystem::path dest = std::filesystem::path(job->DestDir) / job->Filename;
    if (auto ok = checkDestination(job->DestDir, dest, req.caller); !ok) return fail(ok.error());
    const Time now = Clock::now();
    job->ID = formatLocal(now, "%Y%m%d-%H%M%S");
    job->URL = req.url;
    job->Status = JobStatus::running;
    job->StartedAt = now;
    job->ExpectedSHA = lowerAscii(trimSpace(req.expectedSHA));
    job->Links = req.links;
    job->caller = req.caller;
    job->overwrite = req.overwrite;
    job->connections = req.connectionsPerLink > 0 ? req.connectionsPerLink : 0;
    // Always one, so that the limit can be set while the download runs.
    job->limit = std::make_shared<RateLimit>(req.maxBps);
    job->gate = std::make_shared<ConnectionGate>(
        req.connectionsPerLink > 0 ? req.connectionsPerLink : deps_.connectionsPerLink);
    noteJobFile(partDirFor(job->DestDir, job->URL));
    {
        MutexLock jg(current_->mu);
        // Tasks the old job may still have (a section retried after it
        // failed) end with it.
        current_->run->scope->cancel();
        // The same URL maps to the same part files: the old job's tasks end first.
        job->run->previous = current_->run;
    }
    job->run->previousJob = current_;
    current_ = job;
    int n = req.chunks;
    if (n < 1) n = 8;
    if (n > kMaxChunks) n = kMaxChunks;
    auto run = job->run;
    Json record = jobJsonLocked(*job);  // not yet shared with any task
    own.unlock();
    spawn([this, job, run, n] { runDownload(job, run, n); });
    return StartedJob{job, std::move(record)};
}

void Downloader::runDownload(std::shared_ptr<Job> job, std::shared_ptr<DownloadRun> run,
                             int chunkCount) {
    using I = DownloadInternals;
    I::awaitPreviousRun(*job, *run);
    const RunOutcome outcome = [&]() -> RunOutcome {
        auto target = I::probe(*this, *job);
        if (!target) return target.error();
        if (!target->ranges || target->size < 0) return I::fetchWhole(*this, *job, *run, *target);
        // A plan made for a wrong length is made once more for the length
        // the server's range answers give; a server that disagrees again
        // fails the run.
        for (int plans = 1;; ++plans) {
            auto placed = I::plan(*job, *target, chunkCount);
            if (!placed) return placed.error();
            I::runChunks(*this, job, run, *target, *placed);
            if (I::wholeInstead(*job, *run, *target))
                return I::fetchWhole(*this, *job, *run, *target);
            if (plans == 2 || !I::replanForSize(*job, *run, *target)) break;
        }
        return I::conclude(*job, *run, *target);
    }();
    I::finishRun(*job, *run, outcome);
    queueAfterRun(job, outcome.status);
}

void Downloader::startChunk(const std::shared_ptr<Job>& job,
                            const std::shared_ptr<DownloadRun>& run, int index,
                            std::vector<Link> links, Link link, bool reserved) {
    if (!reserved) {
        MutexLock g(job->mu);
        ++run->pending;
    }
    spawn([this, job, run, index, links = std::move(links), link = std::move(link)] {
        DownloadInternals::runChunk(*this, job, run, index, links, link);
    });
}

}  // namespace veltrano
