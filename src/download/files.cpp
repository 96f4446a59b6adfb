#include <algorithm>
#include <atomic>
#include <span>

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
        const std::string name = e.path().filename().string();
        if (name.starts_with("chunk-") || e.path() == joiningFile(partDir))
            std::filesystem::remove(e.path(), ec);
    }
}

void DownloadInternals::removeWritten(const Job& job, const std::filesystem::path& dest) {
    {
        MutexLock g(job.mu);
        if (!job.wroteDest) return;
    }
    std::error_code ec;
    (void)asCaller(job.caller, [&] { std::filesystem::remove(dest, ec); });
}

void DownloadInternals::removePartialFilesLocked(const Job& job) {
    std::error_code ec;
    // Copies: the removal runs in the caller's scope, where the analysis
    // cannot see the lock held.
    const std::string partDir = job.PartDir;
    const bool wroteDest = job.wroteDest;
    const std::string destPath = job.DestPath;
    (void)asCaller(job.caller, [&] {
        if (!partDir.empty()) std::filesystem::remove_all(partDir, ec);
        if (wroteDest && !destPath.empty()) std::filesystem::remove(destPath, ec);
    });
}

void DownloadInternals::removePartialFiles(const Job& job) {
    MutexLock g(job.mu);
    removePartialFilesLocked(job);
}

Result<void> DownloadInternals::writeManifestLocked(const Job& job) {
    if (job.PartDir.empty()) return {};
    // Made with the lock held; only the write runs as the job's caller.
    const std::filesystem::path file = std::filesystem::path(job.PartDir) / "manifest.json";
    const std::string text = toIndentedJson(manifestFor(job));
    return asCaller(job.caller, [&] { return writeFileAtomic(file, text); });
}

void DownloadInternals::recordSHALocked(Job& job, const std::string& sha) {
    job.ActualSHA = sha;
    if (!job.ExpectedSHA.empty()) job.SHAOK = job.ActualSHA == job.ExpectedSHA;
}

std::filesystem::path joiningFile(const std::filesystem::path& partDir) {
    return partDir / ".joining";
}

namespace {

// The joining file cut back to `bytes`, as `as`: an append stopped midway
// leaves bytes after the joined prefix. False when it holds fewer.
bool trimJoining(const std::filesystem::path& file, int64_t bytes, const ActingAs& as) {
    std::error_code ec;
    bool ok = false;
    (void)asCaller(as, [&] {
        const auto n = std::filesystem::file_size(file, ec);
        if (ec) {
            ok = bytes == 0;
            return;
        }
        if (static_cast<int64_t>(n) < bytes) return;
        if (static_cast<int64_t>(n) > bytes)
            std::filesystem::resize_file(file, static_cast<uintmax_t>(bytes), ec);
        ok = !ec;
    });
    return ok;
}

// The first `bytes` bytes of the joining file hashed again: what a start
// after a crash trusts of an earlier run's join.
std::shared_ptr<Sha256> hashJoined(const std::filesystem::path& file, int64_t bytes,
                                   const ActingAs& as, std::span<char> buf) {
    auto hash = std::make_shared<Sha256>();
    if (bytes == 0) return hash;
    auto in = FileHandle::open(file, "rb", as);
    if (!in) return nullptr;
    int64_t left = bytes;
    while (left > 0) {
        auto n = in->read(buf.first(
            static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())))));
        if (!n || *n == 0) return nullptr;
        hash->update(std::string_view(buf.data(), *n));
        left -= static_cast<int64_t>(*n);
    }
    return hash;
}

// Brings the joining file and its hash to where `joined` says the join
// stands. A prefix known only by its length (a start after a crash) is
// hashed again; one that cannot be read is joined again from the part files.
// False when the file could not be cut back to the prefix.
bool resumeJoining(const std::filesystem::path& file, int64_t& joined,
                   std::shared_ptr<Sha256>& hash, const ActingAs& as, std::span<char> buf) {
    if (hash && trimJoining(file, joined, as)) return true;
    if (!trimJoining(file, joined, as)) joined = 0;
    hash = hashJoined(file, joined, as, buf);
    if (!hash) {
        joined = 0;
        hash = std::make_shared<Sha256>();
    }
    return trimJoining(file, joined, as);
}

// Appends the `length` bytes of a finished section's part file, hashing
// them on the way; stops early (with an error) once `stop` is set.
Result<void> appendPart(FileHandle& out, Sha256& hash, const std::filesystem::path& part, int index,
                        int64_t length, const ActingAs& as, std::span<char> buf,
                        const std::atomic<bool>* stop) {
    auto in = FileHandle::open(part, "rb", as);
    if (!in) {
        return fail(
            Error::wrap(fmt::format("Missing part file for chunk {}: ", index), in.error()));
    }
    int64_t left = length;
    while (left > 0) {
        if (stop && stop->load(std::memory_order_relaxed)) return fail("stopped");
        auto n = in->read(buf.first(
            static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())))));
        if (!n) return fail(Error::wrap("Reassembly failed: ", n.error()));
        if (*n == 0) {
            return fail(
                fmt::format("Reassembly failed: the part file of chunk {} ends {} bytes "
                            "early",
                            index, left));
        }
        const std::string_view data(buf.data(), *n);
        hash.update(data);
        if (auto w = out.write(data); !w)
            return fail(Error::wrap("Reassembly failed: ", w.error()));
        left -= static_cast<int64_t>(*n);
    }
    return {};
}

// The finished section that starts where the join stands. Caller holds job.mu.
const ChunkState* nextToJoinLocked(const Job& job, int64_t joined) REQUIRES(job.mu) {
    for (const ChunkState& c : job.Chunks) {
        if (c.Start == joined) return c.Done ? &c : nullptr;
    }
    return nullptr;
}

// Whether `joined` is a point the join can stand at: the start of a
// section, or the file's end. Caller holds job.mu.
bool joinPointLocked(const Job& job, int64_t joined) REQUIRES(job.mu) {
    if (joined == 0) return true;
    if (job.Size >= 0 && joined == job.Size) return true;
    return std::ranges::any_of(job.Chunks, [&](const ChunkState& c) { return c.Start == joined; });
}

constexpr size_t kJoinBuffer = 1 << 20;

// The joined file copied to the destination, for when it cannot be renamed
// there; the destination is noted as written once it is created.
Result<void> copyJoined(const std::filesystem::path& file, const std::filesystem::path& dest,
                        Job& job, std::span<char> buf) {
    auto in = FileHandle::open(file, "rb", job.caller);
    if (!in) return fail(Error::wrap("Reassembly failed: ", in.error()));
    auto out = FileHandle::open(dest, "wb", job.caller);
    if (!out) return fail(Error::wrap("Could not create output file: ", out.error()));
    {
        MutexLock g(job.mu);
        job.wroteDest = true;
    }
    while (true) {
        auto n = in->read(buf);
        if (!n) return fail(Error::wrap("Reassembly failed: ", n.error()));
        if (*n == 0) break;
        if (auto w = out->write(std::string_view(buf.data(), *n)); !w)
            return fail(Error::wrap("Reassembly failed: ", w.error()));
    }
    if (auto closed = out->close(); !closed)
        return fail(Error::wrap("Reassembly failed: ", closed.error()));
    return {};
}

}  // namespace

void DownloadInternals::resetJoinLocked(Job& job) {
    job.joined = 0;
    job.joinHash.reset();
}

void DownloadInternals::joinAhead(Job& job, DownloadRun& run, std::filesystem::path partDir) {
    const std::filesystem::path file = joiningFile(partDir);
    std::vector<char> buf(kJoinBuffer);
    int64_t joined;
    std::shared_ptr<Sha256> hash;
    {
        MutexLock g(job.mu);
        if (!joinPointLocked(job, job.joined)) resetJoinLocked(job);
        joined = job.joined;
        hash = job.joinHash;
    }
    auto finish = [&] {
        MutexLock g(job.mu);
        job.joined = joined;
        job.joinHash = hash;
        run.joinRunning = false;
        job.changed.notify_all();
    };
    if (!resumeJoining(file, joined, hash, job.caller, buf)) {
        hash.reset();  // the final step tries again
        finish();
        return;
    }
    FileHandle out;
    while (true) {
        int index;
        int64_t length;
        {
            MutexLock lock(job.mu);
            const ChunkState* next = nullptr;
            lock.wait(job.changed, [&]() REQUIRES(job.mu) {
                if (run.joinStop.load(std::memory_order_relaxed)) return true;
                // Bytes of a run that found another file are no one's to join.
                if (run.fileChanged || run.sizeSeen) return false;
                next = nextToJoinLocked(job, joined);
                return next != nullptr;
            });
            if (run.joinStop.load(std::memory_order_relaxed)) break;
            index = next->Index;
            length = next->length();
        }
        if (!out.isOpen()) {
            auto opened = FileHandle::open(file, "ab", job.caller);
            if (!opened) break;
            out = std::move(*opened);
        }
        if (!appendPart(out, *hash, partFile(partDir, index), index, length, job.caller, buf,
                        &run.joinStop)) {
            // The hash has seen part of a piece: it is of no use any more.
            hash.reset();
            break;
        }
        // Told to the system before it counts: the manifest may record it.
        if (!out.flush()) {
            hash.reset();
            break;
        }
        joined += length;
        MutexLock g(job.mu);
        job.joined = joined;
    }
    (void)out.close();
    finish();
}

Result<void> DownloadInternals::reassemble(Job& job, std::vector<ChunkState> chunks,
                                           const std::filesystem::path& partDir,
                                           const std::filesystem::path& dest, std::string& sha) {
    std::stable_sort(chunks.begin(), chunks.end(),
                     [](const ChunkState& a, const ChunkState& b) { return a.Start < b.Start; });
    const std::filesystem::path file = joiningFile(partDir);
    std::vector<char> buf(kJoinBuffer);
    int64_t joined;
    std::shared_ptr<Sha256> hash;
    {
        MutexLock g(job.mu);
        joined = joinPointLocked(job, job.joined) ? job.joined : 0;
        hash = job.joinHash;
        // Whatever happens next, the join is this step's to redo.
        resetJoinLocked(job);
    }
    if (!resumeJoining(file, joined, hash, job.caller, buf)) {
        // The file is written afresh from the part files.
        joined = 0;
        hash = std::make_shared<Sha256>();
    }
    auto out = FileHandle::open(file, joined == 0 ? "wb" : "ab", job.caller);
    if (!out) return fail(Error::wrap("Could not create output file: ", out.error()));
    for (const ChunkState& c : chunks) {
        if (c.Start < joined) continue;
        if (auto r = appendPart(*out, *hash, partFile(partDir, c.Index), c.Index, c.length(),
                                job.caller, buf, nullptr);
            !r)
            return r;
    }
    if (auto closed = out->close(); !closed) {
        return fail(Error::wrap("Reassembly failed: ", closed.error()));
    }
    // The joined file becomes the destination at once, so that no one ever
    // sees the destination half written.
    std::error_code ec;
    auto as = asCaller(job.caller, [&] { std::filesystem::rename(file, dest, ec); });
    if (!as) return fail(Error::wrap("Could not create output file: ", as.error()));
    if (ec == std::errc::cross_device_link) {
        // The parts live on another file system (a folder mounted there):
        // the joined file is copied over instead, and goes.
        if (auto copied = copyJoined(file, dest, job, buf); !copied) return copied;
        ec.clear();
        (void)asCaller(job.caller, [&] { std::filesystem::remove(file, ec); });
    } else if (ec) {
        return fail("Could not create output file: " +
                    Error::withErrno(ec.message(), ec.value()).message());
    }
    {
        MutexLock g(job.mu);
        job.wroteDest = true;
    }
    sha = hash->hexDigest();
    return {};
}

}  // namespace veltrano
