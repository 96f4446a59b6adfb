/*
 * Turns a job into JSON in two shapes: the public status snapshot, built by statusSnapshotLocked
 * through jobFields and chunksJson, and the manifest that manifestFor writes for the part files.
 * sameFile and samePlan compare two manifests so that parts made for another file or another split
 * are not reused. The name helpers map the status and mode enums to the strings both shapes carry.
 * The status functions read fields guarded by job.mu, so the caller holds that lock. Rates come
 * from the job's rate samples and from the time elapsed since StartedAt.
 */
#include <algorithm>

#include "download/download.h"
#include "download/internals.h"

namespace veltrano {

namespace {

Json timeJson(Time t) { return formatRFC3339Nano(t); }

Json chunksJson(const std::vector<ChunkState>& chunks) {
    // A job with no chunks yields null, not an empty array; error, retried and busy appear only
    // when set.
    if (chunks.empty()) return nullptr;
    Json out = Json::array();
    for (const ChunkState& c : chunks) {
        Json j = Json::object();
        j["index"] = c.Index;
        j["start"] = c.Start;
        j["end"] = c.End;
        j["link"] = c.Link;
        j["bytes"] = c.Bytes;
        j["done"] = c.Done;
        if (!c.Error.empty()) j["error"] = c.Error;
        if (c.Retried) j["retried"] = true;
        if (c.Busy) j["busy"] = true;
        out.push_back(std::move(j));
    }
    return out;
}

// The fields the job record and the status snapshot share, in their order.
void jobFields(Json& j, const Job& job, int64_t totalBytes) REQUIRES(job.mu) {
    j["id"] = job.ID;
    j["url"] = job.URL;
    j["filename"] = job.Filename;
    j["size"] = job.Size;
    j["chunks"] = chunksJson(job.Chunks);
    // totalBytes is the caller's figure (the sum of chunk bytes when there are chunks), not
    // job.TotalBytes as it stands.
    j["totalBytes"] = totalBytes;
    j["status"] = statusName(job.Status);
    j["message"] = job.Message;
    if (!job.ExpectedSHA.empty()) j["expectedSha256"] = job.ExpectedSHA;
    if (!job.ActualSHA.empty()) j["actualSha256"] = job.ActualSHA;
    if (job.SHAOK) j["shaOk"] = *job.SHAOK;
    j["startedAt"] = timeJson(job.StartedAt);
    if (job.FinishedAt) j["finishedAt"] = timeJson(*job.FinishedAt);
    j["rangeSupported"] = job.RangeSupported;
    if (!job.SingleLink.empty()) j["singleLink"] = job.SingleLink;
    if (job.Mode) j["mode"] = modeName(*job.Mode);
    if (job.Duplicate) j["duplicate"] = true;
    if (!job.DestPath.empty()) j["destPath"] = job.DestPath;
    if (!job.DestDir.empty()) j["destDir"] = job.DestDir;
    // maxBps appears only for a limit above zero, so an unlimited job leaves it out.
    if (job.limit && job.limit->bytesPerSecond() > 0) j["maxBps"] = job.limit->bytesPerSecond();
}

}  // namespace

// The manifest ties the part files to the plan and the file that made them,
// so that a changed file or another plan never joins stale parts; it also
// holds what a start after a crash needs to bring the job back.
Json manifestFor(const Job& job) {
    Json j = Json::object();
    j["url"] = job.URL;
    j["size"] = job.Size;
    j["etag"] = job.etag;
    j["lastModified"] = job.lastModified;
    Json plan = Json::array();
    // The plan keeps only [start, end] pairs, so samePlan compares chunk boundaries and ignores
    // progress.
    for (const ChunkState& c : job.Chunks) plan.push_back(Json::array({c.Start, c.End}));
    j["chunks"] = std::move(plan);
    j["joined"] = job.joined;
    j["id"] = job.ID;
    j["filename"] = job.Filename;
    j["state"] = statusName(job.Status);
    if (job.Mode) j["mode"] = modeName(*job.Mode);
    j["duplicate"] = job.Duplicate;
    j["expectedSha256"] = job.ExpectedSHA;
    j["links"] = job.Links;
    j["overwrite"] = job.overwrite;
    j["connectionsPerLink"] = job.connections;
    // Always written, with 0 meaning no limit, unlike the status, which leaves it out.
    j["maxBps"] = job.limit ? job.limit->bytesPerSecond() : 0;
    if (job.caller) {
        j["uid"] = job.caller->uid;
        j["gid"] = job.caller->gid;
        j["groups"] = job.caller->groups;
    }
    return j;
}

// The two fallbacks for a missing size differ (-2 against -3), so two manifests that both lack a
// size never count as the same file; a missing url, etag or lastModified reads as an empty string
// and matches another missing one.
bool sameFile(const Json& a, const Json& b) {
    return a.value("url", "") == b.value("url", "") &&
           a.value("size", int64_t{-2}) == b.value("size", int64_t{-3}) &&
           a.value("etag", "") == b.value("etag", "") &&
           a.value("lastModified", "") == b.value("lastModified", "");
}

// Both manifests must hold a chunks list. The same file split differently, e.g. [[0,99],[100,199]]
// against [[0,199]], is not the same plan.
bool samePlan(const Json& a, const Json& b) {
    return sameFile(a, b) && a.contains("chunks") && b.contains("chunks") &&
           a["chunks"] == b["chunks"];
}

std::string_view statusName(JobStatus status) {
    switch (status) {
        case JobStatus::idle:
            return "idle";
        case JobStatus::running:
            return "running";
        case JobStatus::paused:
            return "paused";
        case JobStatus::cancelled:
            return "cancelled";
        case JobStatus::failed:
            return "failed";
        case JobStatus::done:
            return "done";
    }
    return "idle";  // not reached: every status is named above
}

std::string_view modeName(DownloadMode mode) {
    // Any mode other than stable is named spread.
    return mode == DownloadMode::stable ? "stable" : "spread";
}

DownloadMode parseDownloadMode(std::string_view text) {
    // Any text other than "stable" falls back to spread.
    return text == "stable" ? DownloadMode::stable : DownloadMode::spread;
}

// The public status, nothing of the job's inner bookkeeping.
Json jobJsonLocked(const Job& job) { return statusSnapshotLocked(job, Clock::now()); }

// The average rate across the span the samples cover, from the first sample to the last. For
// example, 3,000,000 bytes counted at 0 s and 9,000,000 at 2 s give 3,000,000 B/s. Fewer than two
// samples, or no time between them, give 0.
int64_t currentRate(
    const std::vector<std::pair<std::chrono::steady_clock::time_point, int64_t>>& samples) {
    if (samples.size() < 2) return 0;
    const double dt =
        std::chrono::duration<double>(samples.back().first - samples.front().first).count();
    if (dt <= 0) return 0;
    return static_cast<int64_t>(
        static_cast<double>(samples.back().second - samples.front().second) / dt);
}

Json statusSnapshotLocked(const Job& job, Time now) {
    int64_t total = job.TotalBytes;
    // With chunks, the sum of their byte counts stands for progress; job.TotalBytes is used only
    // when there are none.
    if (!job.Chunks.empty()) {
        total = 0;
        for (const ChunkState& c : job.Chunks) total += c.Bytes;
    }
    Json j = Json::object();
    jobFields(j, job, total);
    // The average speed over the whole run. It ends at FinishedAt once that is set, so a finished
    // job's speed stops changing; a zero result is left out.
    if (job.StartedAt != kZeroTime && total > 0) {
        const double elapsed =
            std::chrono::duration<double>(job.FinishedAt.value_or(now) - job.StartedAt).count();
        if (elapsed > 0) {
            const auto speed = static_cast<int64_t>(static_cast<double>(total) / elapsed);
            if (speed != 0) j["speedBps"] = speed;
        }
    }
    // The rate of the last few seconds, and the time left at that rate.
    if (job.Status == JobStatus::running) {
        if (const int64_t rate = currentRate(job.rateSamples); rate > 0) {
            j["rateBps"] = rate;
            // Rounds up: 600 bytes left at 250 B/s gives (600 + 249) / 250 = 3 seconds. A total
            // past Size counts as 0 bytes left.
            if (job.Size > 0)
                j["etaSeconds"] = (std::max<int64_t>(0, job.Size - total) + rate - 1) / rate;
        }
    }
    return j;
}

}  // namespace veltrano
