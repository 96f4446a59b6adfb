// The downloader's steps, shared by its source files (not an interface).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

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
};

// How a run ends: the final status and message of its job.
struct RunOutcome {
    std::string status;
    std::string message;
};

// A chunk of the plan and the position of its link in RunTarget::links.
struct ChunkPlacement {
    int index = 0;
    size_t link = 0;
};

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
    // Pause, cancel and failures as they stand once the tasks ended, else the join.
    static RunOutcome conclude(Job& job, const DownloadRun& run, const RunTarget& t);
    // Writes the outcome (unless a later run owns the job) and marks the run ended.
    static void finishRun(Job& job, DownloadRun& run, const RunOutcome& outcome);

    static void runChunk(Downloader& d, std::shared_ptr<Job> job, std::shared_ptr<DownloadRun> run, int index,
                         const std::vector<Link>& links, const Link& link);
    static Result<void> downloadChunk(Downloader& d, const std::shared_ptr<CancelScope>& scope, Job& job, int index,
                                      const Link& link);
    static Result<void> downloadChunkStable(Downloader& d, const std::shared_ptr<CancelScope>& scope, Job& job,
                                            int index, const std::vector<Link>& links);
    static Result<void> downloadChunkDuplicate(Downloader& d, const std::shared_ptr<CancelScope>& scope,
                                               std::shared_ptr<Job> job, int index, const std::vector<Link>& links);
    static Result<void> downloadChunkCtx(Downloader& d, const std::shared_ptr<CancelScope>& scope, Job& job,
                                         int index, const Link& link);
    static Result<void> downloadWhole(Downloader& d, const std::shared_ptr<CancelScope>& scope, Job& job,
                                      const std::filesystem::path& out, const Link& link);
    // Joins the parts by start offset into `dest`, hashing in the same pass.
    static Result<void> reassemble(std::vector<ChunkState> chunks, const std::filesystem::path& partDir,
                                   const std::filesystem::path& dest, std::string& sha);
    static void clearParts(const std::filesystem::path& partDir);
    static Result<void> writeManifestLocked(const Job& job);
    static void recordSHALocked(Job& job, const std::string& sha);
    // A GET of `url` that ends with the scope and when the body stalls.
    static HttpClientRequest transferRequest(const Downloader& d, std::string url,
                                             const std::shared_ptr<CancelScope>& scope);
    // "206 Partial Content": the status line without its protocol.
    static std::string statusText(const HttpAnswer& a);
    // Lowers the run's count and wakes the run at zero. Caller holds job.mu.
    static void releaseLocked(Job& job, DownloadRun& run, int n = 1);
};

}  // namespace veltrano
