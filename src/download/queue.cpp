// The queue of downloads that wait for the current one, kept in the queue
// file across a restart, and the current download's speed limit.
#include <algorithm>

#include <fmt/format.h>

#include "common/files.h"
#include "common/timefmt.h"
#include "download/download.h"
#include "download/internals.h"
#include "download/queue_file.h"

namespace veltrano {
namespace {

// How many downloads that could not start queued() still names.
constexpr size_t kSkippedKept = 5;

Json entryJson(const QueuedDownload& q) {
    Json e = Json::object();
    e["id"] = q.id;
    e["url"] = q.request.url;
    e["filename"] = filenameFromURL(q.request.url, q.request.filename);
    if (!q.request.destDir.empty()) e["destDir"] = q.request.destDir;
    if (const int64_t limit = RateLimit::effective(q.request.maxBps); limit > 0)
        e["maxBps"] = limit;
    return e;
}

}  // namespace

void Downloader::warn(const std::string& line) const {
    if (deps_.warn) deps_.warn(line);
}

Json Downloader::queued() const {
    MutexLock g(mu_);
    Json list = Json::array();
    for (const QueuedDownload& q : queue_) list.push_back(entryJson(q));
    Json skipped = Json::array();
    for (const auto& [q, why] : skipped_) {
        Json e = entryJson(q);
        e["error"] = why;
        skipped.push_back(std::move(e));
    }
    return table({{"queue", std::move(list)}, {"skipped", std::move(skipped)}});
}

Result<Json> Downloader::enqueue(DownloadRequest req) {
    Json answer;
    {
        MutexLock g(mu_);
        bool waits = !queue_.empty();
        {
            MutexLock jg(current_->mu);
            // A paused job is not over: what is queued waits for it too.
            waits = waits || current_->Status == JobStatus::running ||
                    current_->Status == JobStatus::paused;
        }
        if (!waits) {
            auto started = startLocked(std::move(req));
            if (!started) return fail(started.error());
            return table({{"started", std::move(started->record)}});
        }
        const int id = nextQueued_++;
        queue_.push_back(QueuedDownload{id, std::move(req)});
        ++queueVersion_;
        answer = table({{"id", id}, {"queued", static_cast<int64_t>(queue_.size())}});
    }
    saveQueue();
    return answer;
}

Result<void> Downloader::dequeue(int id) {
    {
        MutexLock g(mu_);
        const auto n = std::erase_if(queue_, [&](const QueuedDownload& q) { return q.id == id; });
        if (n == 0) return fail(fmt::format("no queued download has the id {}", id));
        ++queueVersion_;
    }
    saveQueue();
    return {};
}

Result<void> Downloader::moveQueued(int id, int position) {
    {
        MutexLock g(mu_);
        const auto it =
            std::ranges::find_if(queue_, [&](const QueuedDownload& q) { return q.id == id; });
        if (it == queue_.end()) return fail(fmt::format("no queued download has the id {}", id));
        QueuedDownload moving = std::move(*it);
        queue_.erase(it);
        const auto to = static_cast<size_t>(std::max(position, 0));
        queue_.insert(queue_.begin() + static_cast<std::ptrdiff_t>(std::min(to, queue_.size())),
                      std::move(moving));
        ++queueVersion_;
    }
    saveQueue();
    return {};
}

void Downloader::startNextQueued() {
    std::vector<std::string> warnings;
    {
        MutexLock g(mu_);
        startNextQueuedLocked(warnings);
    }
    for (const std::string& w : warnings) warn(w);
    saveQueue();
}

void Downloader::startNextQueuedLocked(std::vector<std::string>& warnings) {
    while (!queue_.empty() && !stopping_.stop_requested()) {
        {
            MutexLock jg(current_->mu);
            if (current_->Status == JobStatus::running || current_->Status == JobStatus::paused)
                return;
        }
        QueuedDownload next = std::move(queue_.front());
        queue_.pop_front();
        ++queueVersion_;
        auto started = startLocked(next.request);
        if (started) {
            starting_ = std::move(next);
            startingJob_ = started->job;
            return;
        }
        // One that cannot start (its folder went away) gives way to the
        // next, and says why.
        const std::string why = started.error().message();
        warnings.push_back(
            fmt::format("download queue: {} could not start: {}", next.request.url, why));
        skipped_.emplace_back(std::move(next), why);
        while (skipped_.size() > kSkippedKept) skipped_.pop_front();
    }
}

void Downloader::queueAfterRun(const std::shared_ptr<Job>& job, JobStatus outcome) {
    // The program's end stops the run: the queue file stays as it was, so
    // that the next start has the same queue (and this job from its parts).
    if (stopping_.stop_requested()) return;
    std::vector<std::string> warnings;
    {
        MutexLock g(mu_);
        if (starting_ && startingJob_.lock() == job) {
            starting_.reset();
            startingJob_.reset();
            ++queueVersion_;
        }
        if (outcome != JobStatus::paused) startNextQueuedLocked(warnings);
    }
    for (const std::string& w : warnings) warn(w);
    saveQueue();
}

void Downloader::restoreQueue() {
    if (deps_.queueFile.empty()) return;
    const auto aside =
        deps_.queueFile.string() + ".unreadable-" + formatLocal(Clock::now(), "%Y%m%d-%H%M%S");
    LoadedQueue loaded = loadQueueFile(deps_.queueFile, aside);
    std::vector<std::string> warnings;
    if (!loaded.warning.empty()) warnings.push_back(loaded.warning);
    {
        MutexLock g(mu_);
        queueWritable_ = loaded.writable;
        SavedQueue& q = loaded.queue;
        if (q.starting) {
            // The download the queue had started when the program ended: it
            // goes on from its parts as the job brought back, else (it had
            // not got as far as its manifest) it is next again.
            bool restored;
            {
                MutexLock jg(current_->mu);
                restored =
                    current_->Status != JobStatus::idle && current_->URL == q.starting->request.url;
            }
            if (!restored) q.waiting.insert(q.waiting.begin(), std::move(*q.starting));
        }
        for (QueuedDownload& d : q.waiting) queue_.push_back(std::move(d));
        nextQueued_ = std::max(nextQueued_, q.nextId);
        ++queueVersion_;
        startNextQueuedLocked(warnings);
    }
    for (const std::string& w : warnings) warn(w);
    saveQueue();
}

void Downloader::saveQueue() {
    if (deps_.queueFile.empty()) return;
    uint64_t version;
    std::string text;
    {
        MutexLock g(mu_);
        if (!queueWritable_) return;
        SavedQueue q;
        q.waiting.assign(queue_.begin(), queue_.end());
        q.starting = starting_;
        q.nextId = nextQueued_;
        version = queueVersion_;
        text = toIndentedJson(queueFileJson(q));
    }
    MutexLock s(saveMu_);
    if (version <= savedVersion_) return;  // this one, or a newer one, is saved
    if (auto r = writeFileAtomic(deps_.queueFile, text); !r) {
        warn(fmt::format("download queue: could not save {}: {}", deps_.queueFile.string(),
                         r.error().message()));
        return;
    }
    savedVersion_ = version;
}

Result<int64_t> Downloader::setSpeedLimit(int64_t bytesPerSecond) {
    auto job = current();
    MutexLock g(job->mu);
    if (job->Status == JobStatus::idle || job->Status == JobStatus::done || !job->limit)
        return fail("no download to limit (none is running, paused or stopped)");
    const int64_t now = job->limit->set(bytesPerSecond);
    // Kept for a start after a crash, as the limit given at the start is.
    if (!job->Chunks.empty() && !job->PartDir.empty())
        (void)DownloadInternals::writeManifestLocked(*job);
    return now;
}

}  // namespace veltrano
