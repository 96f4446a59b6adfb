#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "download/download.h"
#include "download/file_handle.h"
#include "download/internals.h"

namespace veltrano {
namespace {

int64_t sizeOnDisk(const std::filesystem::path& p) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(p, ec);
    return ec ? -1 : static_cast<int64_t>(n);
}

void removeFile(const std::filesystem::path& p) {
    std::error_code ec;
    std::filesystem::remove(p, ec);
}

// Raises a chunk's progress as bytes land; progress never goes back here.
void noteProgress(Job& job, int index, int64_t bytes) {
    std::lock_guard g(job.mu);
    ChunkState& c = job.Chunks[index];
    if (!c.Done && c.Bytes < bytes) c.Bytes = bytes;
}

void markDone(Job& job, int index, int64_t bytes, const std::string& link) {
    std::lock_guard g(job.mu);
    ChunkState& c = job.Chunks[index];
    c.Done = true;
    c.Bytes = bytes;
    c.Link = link;
}

struct ChunkView {
    std::string url;
    std::string etag;
    int64_t size = -1;
    ChunkState chunk;
    std::filesystem::path part;
};

ChunkView view(Job& job, int index) {
    std::lock_guard g(job.mu);
    return ChunkView{job.URL, job.etag, job.Size, job.Chunks[index], partFile(job.PartDir, index)};
}

// Whether an answer's validator says the file is another one than probed.
bool etagChanged(const std::string& probed, const HttpAnswer& a) {
    const std::string now = a.header("ETag");
    return !probed.empty() && !now.empty() && now != probed;
}

// What every ranged answer is checked for before a byte is written: a status
// that carries the bytes, and the same file as probed. Notes what it refused.
struct AnswerCheck {
    long status = 0;
    std::optional<std::string> refused;  // the status line of a refusal
    std::optional<std::string> changed;  // the new ETag

    bool accept(const HttpAnswer& a, const std::string& etag) {
        status = a.status;
        if (a.status != 206 && a.status != 200) {
            refused = DownloadInternals::statusText(a);
            return false;
        }
        if (etagChanged(etag, a)) {
            changed = a.header("ETag");
            return false;
        }
        return true;
    }

    // The failure a refused answer ends the chunk with.
    [[nodiscard]] std::optional<std::string> reason(const std::string& etag) const {
        if (refused) return "server answered " + *refused + " for a range request";
        if (changed) {
            return fmt::format("the file changed on the server during the download (ETag {}, was {})",
                               *changed, etag);
        }
        return std::nullopt;
    }
};

}  // namespace

void DownloadInternals::releaseLocked(Job& job, DownloadRun& run, int n) {
    run.pending -= n;
    job.changed.notify_all();
}

Result<void> DownloadInternals::downloadChunk(Downloader& d, const std::shared_ptr<CancelScope>& scope, Job& job,
                                              int index, const Link& link) {
    const ChunkView v = view(job, index);
    const int64_t len = v.chunk.length();
    const int64_t have = sizeOnDisk(v.part);
    if (have == len) {
        markDone(job, index, have, link.name);
        return {};
    }
    int64_t offset = 0;
    if (have > len) removeFile(v.part);
    else if (have > 0) offset = have;
    const int64_t expected = len - offset;
    // A 200 is the whole file: only right for a chunk that is the whole file.
    const bool wholeOK = v.chunk.Start + offset == 0 && v.size >= 0 && v.chunk.End == v.size - 1;

    FileHandle f;
    std::optional<Error> fileErr;
    AnswerCheck check;
    bool ignored = false;
    bool overflow = false;
    int64_t received = 0;
    int64_t announced = -1;

    HttpClientRequest req = transferRequest(d, v.url, scope);
    req.headers = {{"Range", fmt::format("bytes={}-{}", v.chunk.Start + offset, v.chunk.End)}};
    req.onAnswer = [&](const HttpAnswer& a) {
        if (!check.accept(a, v.etag)) return false;
        if (a.status == 200 && !wholeOK) {
            ignored = true;
            const std::string cl = a.header("Content-Length");
            if (!cl.empty()) announced = std::strtoll(cl.c_str(), nullptr, 10);
            return false;
        }
        auto file = FileHandle::open(v.part, offset == 0 ? "wb" : "ab");
        if (!file) {
            fileErr = file.error();
            return false;
        }
        f = std::move(*file);
        std::lock_guard g(job.mu);
        job.Chunks[index].Bytes = offset;
        job.Chunks[index].Link = link.name;
        return true;
    };
    req.onBody = [&](std::string_view data) {
        const int64_t room = expected - received;
        const auto n = static_cast<int64_t>(data.size());
        const int64_t take = std::min(n, room);
        if (auto w = f.write(data.substr(0, static_cast<size_t>(std::max<int64_t>(take, 0)))); !w) {
            fileErr = w.error();
            return false;
        }
        received += n;
        noteProgress(job, index, offset + std::min(received, expected));
        if (n > room) {
            overflow = true;
            return false;
        }
        return true;
    };
    auto answer = d.deps_.clientFor(link)->send(req);
    if (auto closed = f.close(); !closed && !fileErr) fileErr = closed.error();

    auto ignoredRange = [&](int64_t sent) {
        removeFile(v.part);
        return fail(fmt::format("server ignored the Range header (sent {} bytes for a {}-byte chunk)", sent, len));
    };
    if (auto why = check.reason(v.etag)) return fail(std::move(*why));
    if (ignored) return ignoredRange(announced >= 0 ? announced : received);
    if (fileErr) return fail(*fileErr);
    if (overflow) {
        if (check.status == 200) return ignoredRange(received);
        removeFile(v.part);
        return fail(fmt::format("server sent too many bytes for the chunk ({}, expected {})", received, expected));
    }
    if (!answer) return fail(answer.error());
    if (answer->status != 206 && answer->status != 200) {  // an answer without a body
        return fail("server answered " + statusText(*answer) + " for a range request");
    }
    if (answer->status == 200 && received != expected) return ignoredRange(received);
    if (received < expected) {
        return fail(fmt::format("server closed the chunk early ({} of {} bytes)", received, expected));
    }
    if (d.deps_.addUsage) d.deps_.addUsage(link.name, static_cast<uint64_t>(received));
    markDone(job, index, offset + received, link.name);
    return {};
}

Result<void> DownloadInternals::downloadChunkStable(Downloader& d, const std::shared_ptr<CancelScope>& scope,
                                                    Job& job, int index, const std::vector<Link>& links) {
    std::optional<Error> first;
    for (const Link& l : links) {
        auto r = downloadChunk(d, scope, job, index, l);
        if (r) return {};
        {
            std::lock_guard g(job.mu);
            job.Chunks[index].Retried = true;
        }
        if (!first) first = r.error();
        if (scope->cancelled()) break;
    }
    return fail(fmt::format("all {} healthy link(s) failed for this chunk (last: {})", links.size(),
                            first ? first->message() : "no healthy link could deliver the chunk"));
}

Result<void> DownloadInternals::downloadChunkCtx(Downloader& d, const std::shared_ptr<CancelScope>& scope,
                                                 Job& job, int index, const Link& link) {
    const ChunkView v = view(job, index);
    const int64_t len = v.chunk.length();
    std::filesystem::path tmp = v.part;
    tmp += ".tmp-" + sanitizeLinkName(link.name);
    if (sizeOnDisk(v.part) == len) {
        markDone(job, index, len, link.name);
        return {};
    }
    if (sizeOnDisk(tmp) == len) {
        std::error_code ec;
        std::filesystem::rename(tmp, v.part, ec);
        if (!ec) {
            markDone(job, index, len, link.name);
            return {};
        }
    }
    FileHandle f;
    std::optional<Error> fileErr;
    AnswerCheck check;
    int64_t received = 0;
    bool overflow = false;
    HttpClientRequest req = transferRequest(d, v.url, scope);
    req.headers = {{"Range", fmt::format("bytes={}-{}", v.chunk.Start, v.chunk.End)}};
    req.onAnswer = [&](const HttpAnswer& a) {
        if (!check.accept(a, v.etag)) return false;
        auto file = FileHandle::open(tmp, "wb");
        if (!file) {
            fileErr = file.error();
            return false;
        }
        f = std::move(*file);
        return true;
    };
    req.onBody = [&](std::string_view data) {
        const auto n = static_cast<int64_t>(data.size());
        const int64_t take = std::min(n, len - received);
        if (auto w = f.write(data.substr(0, static_cast<size_t>(std::max<int64_t>(take, 0)))); !w) {
            fileErr = w.error();
            return false;
        }
        received += n;
        noteProgress(job, index, std::min(received, len));
        if (received > len) {
            overflow = true;
            return false;
        }
        return true;
    };
    auto answer = d.deps_.clientFor(link)->send(req);
    if (auto closed = f.close(); !closed && !fileErr) fileErr = closed.error();
    auto failTmp = [&](std::string msg) {
        removeFile(tmp);
        return fail(std::move(msg));
    };
    if (auto why = check.reason(v.etag)) return failTmp(std::move(*why));
    if (fileErr) {
        removeFile(tmp);
        return fail(*fileErr);
    }
    if (overflow) {
        return failTmp(check.status == 200
                           ? fmt::format("server ignored the Range header (sent {} bytes for a {}-byte chunk)", received, len)
                           : fmt::format("server sent too many bytes for the chunk ({}, expected {})", received, len));
    }
    if (!answer) {
        removeFile(tmp);
        if (scope->cancelled()) return fail("stopped");
        return fail(answer.error());
    }
    if (answer->status == 200 && received != len) {
        return failTmp(fmt::format("server ignored the Range header (sent {} bytes for a {}-byte chunk)", received, len));
    }
    // A short 206 would be a hole in the file: the part must be whole.
    if (received != len) {
        return failTmp(fmt::format("server closed the chunk early ({} of {} bytes)", received, len));
    }
    bool won = false;
    {
        std::lock_guard g(job.mu);
        if (sizeOnDisk(v.part) < 0) {
            std::error_code ec;
            std::filesystem::rename(tmp, v.part, ec);
            if (ec) {
                removeFile(tmp);
                return fail(Error::withErrno("rename " + tmp.string() + ": " + ec.message(), ec.value()));
            }
            won = true;
            ChunkState& c = job.Chunks[index];
            c.Done = true;
            c.Bytes = received;
            c.Link = link.name;
        }
    }
    if (!won) {
        removeFile(tmp);
        return {};
    }
    if (d.deps_.addUsage) d.deps_.addUsage(link.name, static_cast<uint64_t>(received));
    return {};
}

Result<void> DownloadInternals::downloadChunkDuplicate(Downloader& d, const std::shared_ptr<CancelScope>& scope,
                                                       std::shared_ptr<Job> job, int index,
                                                       const std::vector<Link>& links) {
    if (links.size() < 2) return downloadChunkStable(d, scope, *job, index, links);
    struct Queue {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<std::pair<std::string, std::optional<Error>>> results;
    };
    auto q = std::make_shared<Queue>();
    auto race = scope->child();
    for (size_t i = 0; i < 2; ++i) {
        d.spawn([&d, q, race, job, index, link = links[i]] {
            auto r = downloadChunkCtx(d, race, *job, index, link);
            std::lock_guard g(q->mu);
            q->results.emplace_back(link.name, r ? std::nullopt : std::optional<Error>(r.error()));
            q->cv.notify_all();
        });
    }
    for (size_t taken = 0; taken < 2; ++taken) {
        std::unique_lock lock(q->mu);
        q->cv.wait(lock, [&] { return q->results.size() > taken; });
        if (!q->results[taken].second) {
            lock.unlock();
            race->cancel();
            std::lock_guard g(job->mu);
            job->Chunks[index].Retried = true;
            return {};
        }
    }
    return downloadChunkStable(d, scope, *job, index, links);
}

void DownloadInternals::runChunk(Downloader& d, std::shared_ptr<Job> job, std::shared_ptr<DownloadRun> run,
                                 int index, const std::vector<Link>& links, const Link& link) {
    std::shared_ptr<CancelScope> scope;
    bool stable, duplicate;
    {
        std::lock_guard g(job->mu);
        run->chunkBusy.insert(index);
        job->Chunks[index].Busy = true;
        scope = run->scope->child();
        run->chunkCancel[index] = scope;
        stable = job->Mode == "stable";
        duplicate = job->Duplicate;
    }
    Result<void> r;
    if (stable && duplicate) {
        r = downloadChunkDuplicate(d, scope, job, index, links);
    } else if (stable) {
        r = downloadChunkStable(d, scope, *job, index, links);
    } else {
        r = downloadChunk(d, scope, *job, index, link);
        bool split;
        {
            std::lock_guard g(job->mu);
            split = run->splitCancel.contains(index);
        }
        if (!r && !split) {
            const Link* other = nullptr;
            for (const Link& l : links) {
                if (l.name != link.name) {
                    other = &l;
                    break;
                }
            }
            if (other) {
                {
                    std::lock_guard g(job->mu);
                    job->Chunks[index].Retried = true;
                    job->Chunks[index].Link = other->name;
                }
                auto second = downloadChunk(d, scope, *job, index, *other);
                if (second) r = {};
                else r = fail(r.error().message() + " (retry also failed: " + second.error().message() + ")");
            }
        }
    }
    std::lock_guard g(job->mu);
    ChunkState& c = job->Chunks[index];
    const bool stopped = run->splitCancel.erase(index) > 0;
    if (!r) {
        if (stopped) {
            c.Error.clear();
        } else {
            if (run->firstErr.empty()) run->firstErr = fmt::format("chunk {}: {}", index, r.error().message());
            c.Error = r.error().message();
        }
    }
    run->chunkBusy.erase(index);
    run->chunkCancel.erase(index);
    c.Busy = false;
    releaseLocked(*job, *run);
}

}  // namespace veltrano
