/*
 * Downloads a file in one GET when the transfer cannot be split. fetchWhole runs downloadWhole on
 * the first link, then turns its result and the job's pause and cancel flags into the final status
 * and message. downloadWhole streams the body through the request's callbacks, writing, hashing
 * and rate-limiting each piece as it arrives, and charges the link for every byte received.
 * transferRequest and statusText build the request and read the status line for the ranged
 * transfers too.
 */
#include <fmt/format.h>

#include "common/identity_scope.h"
#include "common/sha256.h"
#include "common/stop_sleep.h"
#include "download/download.h"
#include "download/file_handle.h"
#include "download/internals.h"

namespace veltrano {

// A server without ranges or a length: the whole file in one GET.

RunOutcome DownloadInternals::fetchWhole(Downloader& d, Job& job, const DownloadRun& run,
                                         const RunTarget& t) {
    // Only the first link is used, so t.links must hold at least one.
    const Link& link = t.links[0];
    {
        MutexLock g(job.mu);
        job.SingleLink = link.name;
    }
    auto r = downloadWhole(d, run.scope, job, t.dest, link);
    // The success message is chosen in this order: an empty file first, then a server with ranges
    // but no length, else a server without range support.
    if (r && t.empty)
        return {JobStatus::done, "Downloaded on " + link.name + " — the file is empty."};
    if (r && t.ranges) {
        return {JobStatus::done,
                "Downloaded in one go on " + link.name +
                    " — the server did not say how large the file is, so it could not be split "
                    "across links."};
    }
    if (r) {
        return {JobStatus::done,
                "Downloaded in one go on " + link.name +
                    " — the server does not support Range requests, so the file could not be split "
                    "across links. This is the fallback, and the UI says so plainly."};
    }
    // On failure the job's flags separate a stop by the user from a real error; pause is checked
    // before cancel, so a job with both set counts as paused.
    bool paused, cancelled, del;
    {
        MutexLock g(job.mu);
        paused = job.Paused;
        cancelled = job.Cancelled;
        del = job.DeletePartial;
    }
    if (paused) {
        return {
            JobStatus::paused,
            "Paused — Resume restarts the download from the beginning (this server has no Range "
            "support, so there is nothing to resume from)."};
    }
    if (cancelled) {
        // The partial file is removed only when the cancel asked for it.
        if (del) removeWritten(job, t.dest);
        return {JobStatus::cancelled, "Cancelled."};
    }
    return {JobStatus::failed, r.error().message()};
}

Result<void> DownloadInternals::downloadWhole(Downloader& d,
                                              const std::shared_ptr<CancelScope>& scope, Job& job,
                                              const std::filesystem::path& out, const Link& link) {
    std::string url;
    {
        MutexLock g(job.mu);
        url = job.URL;
    }
    FileHandle f;
    bool opened = false;
    std::optional<Error> writeErr;
    std::optional<Error> openErr;
    Sha256 hash;
    int64_t count = 0;
    int64_t received = 0;  // arrived, written or not
    HttpClientRequest req = transferRequest(d, url, scope);
    std::optional<std::string> refused;
    // Any answer but 200 is refused before a body is read, and its status text is kept for the
    // error.
    req.onAnswer = [&](const HttpAnswer& a) {
        if (a.status != 200) refused = statusText(a);
        return a.status == 200;
    };
    req.onBody = [&](std::string_view data) {
        received += static_cast<int64_t>(data.size());
        // The file is opened on the first piece of body, so a refused answer or a request that
        // fails before any body never truncates an existing file at the destination.
        if (!opened) {
            auto file = FileHandle::open(out, "wb", job.caller);
            if (!file) {
                openErr = file.error();
                return false;
            }
            f = std::move(*file);
            opened = true;
            MutexLock g(job.mu);
            job.wroteDest = true;
        }
        // Returning false from this callback ends the transfer; the error is kept and reported
        // after send returns.
        if (auto w = f.write(data); !w) {
            writeErr = w.error();
            return false;
        }
        // Only written bytes are hashed and counted, so the digest and TotalBytes follow the file
        // on disk, while received also counts what was never written.
        hash.update(data);
        count += static_cast<int64_t>(data.size());
        {
            MutexLock g(job.mu);
            job.TotalBytes = count;
        }
        // The limiter returns how long to wait for these bytes; a stop during that wait aborts the
        // transfer.
        if (job.limit) {
            const auto wait = job.limit->take(static_cast<int64_t>(data.size()),
                                              std::chrono::steady_clock::now());
            if (wait > wait.zero() &&
                !sleepUnlessStopped(scope->token(),
                                    std::chrono::ceil<std::chrono::milliseconds>(wait)))
                return false;
        }
        return true;
    };
    auto answer = d.deps_.clientFor(link)->send(req);
    // The file is closed even after a failure; a close error is reported only when no write error
    // came first.
    if (auto closed = f.close(); !closed && !writeErr) writeErr = closed.error();
    // Charged whatever became of the transfer (a cancel, a failure): the
    // link's provider counted these bytes too.
    if (received > 0 && d.deps_.addUsage)
        d.deps_.addUsage(link.name, static_cast<uint64_t>(received));
    // Errors are reported in this order: a refused answer, an open failure, a write failure, a
    // transport failure, then any other non-200 status, where a file already written is removed.
    if (refused) return fail("server answered " + *refused);
    if (openErr) return fail(*openErr);
    if (writeErr) return fail(*writeErr);
    if (!answer)
        return fail(fmt::format("download failed on {}: {}", link.name, answer.error().message()));
    if (answer->status != 200) {
        if (opened) removeWritten(job, out);
        return fail("server answered " + statusText(*answer));
    }
    // A 200 with no body still leaves an empty file at the destination.
    if (!opened) {  // an empty body
        if (auto file = FileHandle::open(out, "wb", job.caller); !file) return fail(file.error());
        MutexLock g(job.mu);
        job.wroteDest = true;
    }
    MutexLock g(job.mu);
    job.TotalBytes = count;
    // Size becomes the bytes written, and the digest is recorded under the same lock.
    job.Size = count;
    recordSHALocked(job, hash.hexDigest());
    return {};
}

// Shared with the ranged transfers.

HttpClientRequest DownloadInternals::transferRequest(const Downloader& d, std::string url,
                                                     const std::shared_ptr<CancelScope>& scope) {
    HttpClientRequest req;
    req.url = std::move(url);
    // The request stops on the cancel scope's token, so stopping the scope ends a running
    // transfer.
    req.stop = scope->token();
    req.stallTimeout = d.deps_.stallTimeout;
    // A body arrives in reads of many packets, not one wake-up per packet.
    req.bufferSize = 64 * 1024;
    req.lowWater = 64 * 1024;
    return req;
}

std::string DownloadInternals::statusText(const HttpAnswer& a) {
    // Returns the status line after its first space, with trailing spaces and CR removed:
    // "HTTP/1.1 404 Not Found\r" gives "404 Not Found". A line with no space gives the numeric
    // status alone.
    const size_t sp = a.statusLine.find(' ');
    if (sp == std::string::npos) return std::to_string(a.status);
    std::string s = a.statusLine.substr(sp + 1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.pop_back();
    return s;
}

}  // namespace veltrano
