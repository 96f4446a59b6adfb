// The downloader's steps, shared by its source files (not an interface).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "download/download.h"

namespace veltrano {

struct DownloadInternals {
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
