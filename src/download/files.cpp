#include <algorithm>

#include <fmt/format.h>

#include "common/files.h"
#include "common/identity_scope.h"
#include "common/sha256.h"
#include "download/download.h"
#include "download/file_handle.h"
#include "download/internals.h"

namespace veltrano {

void DownloadInternals::clearParts(const std::filesystem::path& partDir) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(partDir, ec)) {
        if (e.path().filename().string().starts_with("chunk-"))
            std::filesystem::remove(e.path(), ec);
    }
}

void DownloadInternals::removeWritten(const Job& job, const std::filesystem::path& dest) {
    {
        std::lock_guard g(job.mu);
        if (!job.wroteDest) return;
    }
    std::error_code ec;
    (void)asCaller(job.caller, [&] { std::filesystem::remove(dest, ec); });
}

void DownloadInternals::removePartialFilesLocked(const Job& job) {
    std::error_code ec;
    (void)asCaller(job.caller, [&] {
        if (!job.PartDir.empty()) std::filesystem::remove_all(job.PartDir, ec);
        if (job.wroteDest && !job.DestPath.empty()) std::filesystem::remove(job.DestPath, ec);
    });
}

void DownloadInternals::removePartialFiles(const Job& job) {
    std::lock_guard g(job.mu);
    removePartialFilesLocked(job);
}

Result<void> DownloadInternals::writeManifestLocked(const Job& job) {
    if (job.PartDir.empty()) return {};
    return asCaller(job.caller, [&] {
        return writeFileAtomic(std::filesystem::path(job.PartDir) / "manifest.json",
                               toIndentedJson(manifestFor(job)));
    });
}

void DownloadInternals::recordSHALocked(Job& job, const std::string& sha) {
    job.ActualSHA = sha;
    if (!job.ExpectedSHA.empty()) job.SHAOK = job.ActualSHA == job.ExpectedSHA;
}

Result<void> DownloadInternals::reassemble(Job& job, std::vector<ChunkState> chunks,
                                           const std::filesystem::path& partDir,
                                           const std::filesystem::path& dest, std::string& sha) {
    std::stable_sort(chunks.begin(), chunks.end(),
                     [](const ChunkState& a, const ChunkState& b) { return a.Start < b.Start; });
    auto out = FileHandle::open(dest, "wb", job.caller);
    if (!out) return fail(Error::wrap("Could not create output file: ", out.error()));
    {
        std::lock_guard g(job.mu);
        job.wroteDest = true;
    }
    Sha256 hash;
    std::vector<char> buf(1 << 20);
    for (const ChunkState& c : chunks) {
        auto in = FileHandle::open(partFile(partDir, c.Index), "rb", job.caller);
        if (!in) {
            return fail(
                Error::wrap(fmt::format("Missing part file for chunk {}: ", c.Index), in.error()));
        }
        while (true) {
            auto n = in->read(buf);
            if (!n) return fail(Error::wrap("Reassembly failed: ", n.error()));
            if (*n == 0) break;
            const std::string_view data(buf.data(), *n);
            hash.update(data);
            if (auto w = out->write(data); !w) {
                return fail(Error::wrap("Reassembly failed: ", w.error()));
            }
        }
    }
    if (auto closed = out->close(); !closed) {
        return fail(Error::wrap("Reassembly failed: ", closed.error()));
    }
    sha = hash.hexDigest();
    return {};
}

}  // namespace veltrano
