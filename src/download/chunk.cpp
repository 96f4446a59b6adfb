#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <functional>

#include <fmt/format.h>

#include "common/identity_scope.h"
#include "common/stop_sleep.h"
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

void removeFile(const std::filesystem::path& p, const ActingAs& as) {
    std::error_code ec;
    (void)asCaller(as, [&] { std::filesystem::remove(p, ec); });
}

// A racer's file made the chunk's part, as the job's caller.
std::error_code renameFile(const std::filesystem::path& from, const std::filesystem::path& to,
                           const ActingAs& as) {
    std::error_code ec;
    auto r = asCaller(as, [&] { std::filesystem::rename(from, to, ec); });
    if (!r) return std::error_code(r.error().sysErrno().value_or(EPERM), std::generic_category());
    return ec;
}

// The last bytes before a resume point fetched again to prove, without a
// validator, that the server still has the file the part came from.
constexpr int64_t kOverlap = 64 * 1024;

// Raises a chunk's progress as bytes land; progress never goes back here.
// `got` bytes arrived on `link`.
// False once the link has used up its cap: its transfer stops there.
bool noteProgress(Job& job, DownloadRun& run, int index, int64_t bytes, const std::string& link,
                  int64_t got) {
    MutexLock g(job.mu);
    ChunkState& c = job.Chunks[index];
    if (!c.Done && c.Bytes < bytes) c.Bytes = bytes;
    if (got > 0) {
        const auto now = std::chrono::steady_clock::now();
        for (auto [at, end] = run.attempts.equal_range(index); at != end; ++at) {
            if (at->second.link == link) at->second.lastByte = now;
        }
    }
    job.received[link] += got;
    run.uncharged[link] += got;
    auto cap = run.capLeft.find(link);
    if (cap == run.capLeft.end()) return true;
    cap->second -= got;
    if (cap->second > 0) return true;
    run.moved.insert(index);
    return false;
}

void markDone(Job& job, int index, int64_t bytes, const std::string& link) {
    MutexLock g(job.mu);
    ChunkState& c = job.Chunks[index];
    c.Done = true;
    c.Bytes = bytes;
    c.Link = link;
}

ChunkView view(Job& job, int index) {
    MutexLock g(job.mu);
    return ChunkView{job.URL,   job.etag,          job.lastModified,
                     job.Size,  job.Chunks[index], partFile(job.PartDir, index),
                     job.caller};
}

// The validator a range request is made conditional on: a strong ETag, else
// the modification time; "" when the server gave neither.
std::string ifRange(const ChunkView& v) {
    if (!v.etag.empty() && !v.etag.starts_with("W/")) return v.etag;
    return v.lastModified;
}

// Whether an answer's validator says the file is another one than probed.
bool validatorChanged(const std::string& probed, const HttpAnswer& a, const char* header) {
    const std::string now = a.header(header);
    return !probed.empty() && !now.empty() && now != probed;
}

// What every ranged answer is checked for before a byte is written: a status
// that carries the bytes, and the same file as probed. Notes what it refused.
struct AnswerCheck {
    long status = 0;
    std::optional<std::string> refused;  // the status line of a refusal
    std::optional<std::string> changed;  // the new validator
    const char* changedHeader = "ETag";

    bool accept(const HttpAnswer& a, const ChunkView& v) {
        status = a.status;
        if (a.status != 206 && a.status != 200) {
            refused = DownloadInternals::statusText(a);
            return false;
        }
        if (validatorChanged(v.etag, a, "ETag")) {
            changed = a.header("ETag");
            return false;
        }
        if (validatorChanged(v.lastModified, a, "Last-Modified")) {
            changed = a.header("Last-Modified");
            changedHeader = "Last-Modified";
            return false;
        }
        return true;
    }

    // The failure a refused answer ends the chunk with.
    [[nodiscard]] std::optional<TransferFailure> failure(const ChunkView& v) const {
        if (refused) {
            return TransferFailure{TransferFault::refused,
                                   Error("server answered " + *refused + " for a range request")};
        }
        if (changed) {
            const bool byTag = std::string_view(changedHeader) == "ETag";
            // Refused before a byte was written: the chunk fails on this
            // answer alone, and the next run's probe sees the new file.
            return TransferFailure{
                TransferFault::refused,
                Error(fmt::format("the file changed on the server during the download ({} {}, "
                                  "was {})",
                                  changedHeader, *changed, byTag ? v.etag : v.lastModified))};
        }
        return std::nullopt;
    }
};

TransferFailure fileChanged(TransferFault fault, std::string why) {
    return TransferFailure{fault, Error("the file changed on the server during the download (" +
                                        std::move(why) + ")")};
}

// A resumed part without a validator: the first bytes of the answer are the
// part's last ones again and must be what the file holds, else the server's
// file is another one; the bytes after them go on to `next`.
class OverlapSink final : public ChunkSink {
public:
    OverlapSink(std::string onDisk, int64_t from, ChunkSink& next)
        : expect_(std::move(onDisk)), from_(from), next_(next) {}

    Result<void> write(int64_t at, std::string_view data) override {
        const int64_t end = from_ + static_cast<int64_t>(expect_.size());
        if (at < end) {
            const auto n =
                static_cast<size_t>(std::min<int64_t>(end - at, static_cast<int64_t>(data.size())));
            if (data.substr(0, n) !=
                std::string_view(expect_).substr(static_cast<size_t>(at - from_), n)) {
                mismatch_ = true;
                return fail("the bytes before the resume point differ from the part file");
            }
            data.remove_prefix(n);
            at += static_cast<int64_t>(n);
        }
        if (data.empty()) return {};
        return next_.write(at, data);
    }
    Result<void> close() override { return next_.close(); }
    [[nodiscard]] bool mismatch() const { return mismatch_; }

private:
    std::string expect_;
    int64_t from_;
    ChunkSink& next_;
    bool mismatch_ = false;
};

// The last `n` bytes of a file, "" when they cannot be read.
std::string tailOf(const std::filesystem::path& p, int64_t n, const ActingAs& as) {
    auto f = FileHandle::open(p, "rb", as);
    if (!f) return {};
    std::vector<char> buf(1 << 16);
    std::string all;
    while (true) {
        auto got = f->read(buf);
        if (!got || *got == 0) break;
        all.append(buf.data(), *got);
        if (static_cast<int64_t>(all.size()) > 2 * n) all.erase(0, all.size() - n);
    }
    if (static_cast<int64_t>(all.size()) < n) return {};
    return all.substr(all.size() - static_cast<size_t>(n));
}

// The bytes into one file, opened when the first of them arrives, so that an
// answer refused before its body leaves the file as it was.
class FileSink final : public ChunkSink {
public:
    // `at`: the chunk offset the file's next byte stands for (what an
    // appended file already holds, 0 for a new one). The file is opened as
    // `as`. `opened` runs once the file is open.
    FileSink(std::filesystem::path path, const char* mode, int64_t at, ActingAs as,
             std::function<void()> opened = {})
        : path_(std::move(path)),
          mode_(mode),
          next_(at),
          as_(std::move(as)),
          opened_(std::move(opened)) {}

    Result<void> write(int64_t at, std::string_view data) override {
        if (!started_) {
            auto f = FileHandle::open(path_, mode_, as_);
            if (!f) return fail(f.error());
            file_ = std::move(*f);
            // One write per read of the connection, which hands the bytes
            // over in pieces of 16 KiB; what a crash loses of the buffer
            // is fetched again, as the part's size is its progress.
            file_.setBuffer(64 * 1024);
            started_ = true;
            if (opened_) opened_();
        }
        // A resumed attempt trusts the file's size as the chunk's progress:
        // bytes anywhere but at its end would make that a lie.
        if (at != next_) {
            return fail(fmt::format("write {}: bytes for offset {} where {} was due",
                                    path_.string(), at, next_));
        }
        if (auto w = file_.write(data); !w) return w;
        next_ += static_cast<int64_t>(data.size());
        return {};
    }

    Result<void> close() override { return file_.close(); }

private:
    std::filesystem::path path_;
    const char* mode_;
    int64_t next_;
    ActingAs as_;
    std::function<void()> opened_;
    bool started_ = false;
    FileHandle file_;
};

}  // namespace

int64_t contentRangeTotal(std::string_view value) {
    const size_t slash = value.rfind('/');
    if (slash == std::string_view::npos) return -1;
    std::string_view total = value.substr(slash + 1);
    while (!total.empty() && (total.back() == ' ' || total.back() == '\r')) total.remove_suffix(1);
    if (total.empty() || total.size() > 18) return -1;
    int64_t n = 0;
    for (char c : total) {
        if (c < '0' || c > '9') return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

void DownloadInternals::releaseLocked(Job& job, DownloadRun& run, int n) {
    run.pending -= n;
    job.changed.notify_all();
}

std::optional<std::chrono::milliseconds> parseRetryAfter(std::string_view value) {
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\r')) value.remove_suffix(1);
    if (value.empty() || value.size() > 9) return std::nullopt;
    int64_t n = 0;
    for (char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + (c - '0');
    }
    return std::chrono::seconds(n);
}

namespace {

bool busyStatus(long status) { return status == 503 || status == 429; }

}  // namespace

std::expected<int64_t, TransferFailure> DownloadInternals::transferRange(
    Downloader& d, DownloadRun& run, const std::shared_ptr<CancelScope>& scope, Job& job, int index,
    const Link& link, const ChunkView& v, int64_t from, ChunkSink& sink) {
    const int64_t len = v.chunk.length();
    const int64_t expected = len - from;
    // A 200 is the whole file: only right for a chunk that is the whole file.
    const bool wholeOK = v.chunk.Start + from == 0 && v.size >= 0 && v.chunk.End == v.size - 1;

    std::optional<Error> sinkErr;
    AnswerCheck check;
    bool ignored = false;
    bool overflow = false;
    bool capped = false;
    int64_t received = 0;
    int64_t announced = -1;

    // With a validator the server itself refuses to mix files: it answers a
    // range only while the file is still the probed one, else the whole new
    // file with a 200.
    const std::string validator = ifRange(v);
    bool replaced = false;
    HttpClientRequest req = transferRequest(d, v.url, scope);
    req.headers = {{"Range", fmt::format("bytes={}-{}", v.chunk.Start + from, v.chunk.End)}};
    if (!validator.empty()) req.headers.emplace_back("If-Range", validator);
    int64_t otherTotal = -1;
    std::optional<std::string> busy;
    std::optional<std::chrono::milliseconds> retryAfter;
    auto noteBusy = [&](const HttpAnswer& a) {
        busy = statusText(a);
        retryAfter = parseRetryAfter(a.header("Retry-After"));
    };
    req.onAnswer = [&](const HttpAnswer& a) {
        if (busyStatus(a.status)) {
            noteBusy(a);
            return false;
        }
        if (!check.accept(a, v)) return false;
        // The probe's length may be wrong (a HEAD that lies, a file that
        // grew): every piece of the file must agree on the whole, or the
        // join would make a file of the wrong length.
        if (a.status == 206) {
            const int64_t total = contentRangeTotal(a.header("Content-Range"));
            if (total >= 0 && v.size >= 0 && total != v.size) {
                otherTotal = total;
                return false;
            }
        }
        // A 200 that still carries the probed validator is a server that
        // ignores ranges; without it, another file.
        if (a.status == 200 && !wholeOK && !validator.empty() &&
            a.header(validator == v.etag ? "ETag" : "Last-Modified") != validator) {
            replaced = true;
            return false;
        }
        if (a.status == 200 && !wholeOK) {
            ignored = true;
            const std::string cl = a.header("Content-Length");
            if (!cl.empty()) announced = std::strtoll(cl.c_str(), nullptr, 10);
            return false;
        }
        return true;
    };
    req.onBody = [&](std::string_view data) {
        const int64_t room = expected - received;
        const auto n = static_cast<int64_t>(data.size());
        const int64_t take = std::min(n, room);
        if (take > 0) {
            auto w = sink.write(from + received, data.substr(0, static_cast<size_t>(take)));
            if (!w) {
                sinkErr = w.error();
                return false;
            }
        }
        received += n;
        if (!noteProgress(job, run, index, from + std::min(received, expected), link.name, n)) {
            capped = true;
            return false;
        }
        if (n > room) {
            overflow = true;
            return false;
        }
        if (job.limit) {
            const auto now = std::chrono::steady_clock::now();
            const auto wait = job.limit->take(n, now);
            if (wait > wait.zero()) {
                // Waiting for the download's own limit is no silence of the link.
                {
                    MutexLock g(job.mu);
                    for (auto [at, end] = run.attempts.equal_range(index); at != end; ++at) {
                        if (at->second.link == link.name) at->second.lastByte = now + wait;
                    }
                }
                if (!sleepUnlessStopped(scope->token(),
                                        std::chrono::ceil<std::chrono::milliseconds>(wait)))
                    return false;
            }
        }
        return true;
    };
    {
        MutexLock g(job.mu);
        if (auto cap = run.capLeft.find(link.name); cap != run.capLeft.end() && cap->second <= 0) {
            run.moved.insert(index);
            return std::unexpected(TransferFailure{
                TransferFault::transport, Error("link " + link.name + " has reached its cap")});
        }
    }
    auto answer = d.deps_.clientFor(link)->send(req);
    if (auto closed = sink.close(); !closed && !sinkErr) sinkErr = closed.error();
    if (answer && busyStatus(answer->status) && !busy) noteBusy(*answer);  // without a body
    // Every byte that arrived counts against the link, whatever became of
    // the transfer: the link's provider counted it too.
    if (received > 0 && d.deps_.addUsage)
        d.deps_.addUsage(link.name, static_cast<uint64_t>(received));
    {
        MutexLock g(job.mu);
        run.uncharged[link.name] -= received;
        if (check.status == 206) ++run.rangesHonoured;
        if (ignored) ++run.rangesIgnored;
    }

    auto failure = [](TransferFault fault, Error e) {
        return std::unexpected(TransferFailure{fault, std::move(e)});
    };
    auto ignoredRange = [&](int64_t sent) {
        return failure(TransferFault::unusable,
                       Error(fmt::format("server ignored the Range header (sent {} bytes for a "
                                         "{}-byte chunk)",
                                         sent, len)));
    };
    if (capped) {
        return failure(TransferFault::transport,
                       Error("link " + link.name + " has reached its cap"));
    }
    if (busy) {
        TransferFailure f{TransferFault::busy,
                          Error("server answered " + *busy + " for a range request")};
        f.retryAfter = retryAfter;
        return std::unexpected(std::move(f));
    }
    if (!answer && answer.error().sysErrno() == ECONNREFUSED)
        return failure(TransferFault::busy, answer.error());
    if (auto why = check.failure(v)) return std::unexpected(std::move(*why));
    if (otherTotal >= 0) {
        return std::unexpected(TransferFailure{
            TransferFault::wrongSize,
            Error(fmt::format("the server gives the file's size as {} bytes in its range answer, "
                              "but {} bytes when asked for its length",
                              otherTotal, v.size)),
            otherTotal});
    }
    if (replaced) {
        return std::unexpected(fileChanged(
            TransferFault::refused, "the server answered a conditional range with the whole file"));
    }
    if (ignored) {
        auto f = ignoredRange(announced >= 0 ? announced : received);
        f.error().fault = TransferFault::ignored;  // refused before its body: the part is intact
        return f;
    }
    if (sinkErr) return failure(TransferFault::sink, *sinkErr);
    if (overflow) {
        if (check.status == 200) return ignoredRange(received);
        return failure(
            TransferFault::unusable,
            Error(fmt::format("server sent too many bytes for the chunk ({}, expected {})",
                              received, expected)));
    }
    if (!answer) return failure(TransferFault::transport, answer.error());
    if (answer->status != 206 && answer->status != 200) {  // an answer without a body
        return failure(TransferFault::refused,
                       Error("server answered " + statusText(*answer) + " for a range request"));
    }
    if (answer->status == 200 && received != expected) return ignoredRange(received);
    if (received < expected) {
        return failure(TransferFault::cutShort,
                       Error(fmt::format("server closed the chunk early ({} of {} bytes)", received,
                                         expected)));
    }
    return received;
}

namespace {

// Files one transfer of a chunk in its run, so that the health watch can end
// it alone, and takes it out again when it is over.
class AttemptEntry {
public:
    AttemptEntry(Job& job, DownloadRun& run, int index, const std::string& link,
                 const std::shared_ptr<CancelScope>& chunkScope)
        : job_(job), run_(run), scope_(chunkScope->child()) {
        MutexLock g(job_.mu);
        entry_ = run_.attempts.emplace(index, DownloadRun::Attempt{link, scope_});
    }
    ~AttemptEntry() {
        MutexLock g(job_.mu);
        run_.attempts.erase(entry_);
    }
    AttemptEntry(const AttemptEntry&) = delete;
    AttemptEntry& operator=(const AttemptEntry&) = delete;
    [[nodiscard]] const std::shared_ptr<CancelScope>& scope() const { return scope_; }

private:
    Job& job_;
    DownloadRun& run_;
    std::shared_ptr<CancelScope> scope_;
    std::multimap<int, DownloadRun::Attempt>::iterator entry_;
};

// The run's other sections stop at once, as a stop ordered by the user
// does, without an error of their own. Caller holds job.mu.
void stopOthersLocked(DownloadRun& run, int index) {
    for (const auto& [i, scope] : run.chunkCancel) {
        if (i == index) continue;
        run.splitCancel.insert(i);
        scope->cancel();
    }
}

// Nothing of a changed file may be joined. Only the first section to notice
// stops the others, so that exactly one keeps its error and the job's
// message says why; one that notices later was among those stopped.
void noteFileChanged(Job& job, DownloadRun& run, int index) {
    MutexLock g(job.mu);
    if (run.fileChanged) return;
    run.fileChanged = true;
    stopOthersLocked(run, index);
}

// Nothing planned for the wrong size may be joined either; the run plans
// again for the size the server gave.
void noteWrongSize(Job& job, DownloadRun& run, int index, int64_t size) {
    MutexLock g(job.mu);
    if (!run.sizeSeen) run.sizeSeen = size;
    stopOthersLocked(run, index);
}

// Whether the run as a whole is over for its sections (the file changed, or
// its plan was wrong). Caller holds job.mu.
bool runVoidLocked(const DownloadRun& run) { return run.fileChanged || run.sizeSeen.has_value(); }

}  // namespace

std::expected<ConnectionGate::Slot, TransferFailure> DownloadInternals::connection(
    Job& job, DownloadRun& run, const std::shared_ptr<CancelScope>& scope, int index,
    const Link& link, const std::vector<Link>& others, Link& used) {
    std::shared_ptr<ConnectionGate> gate;
    std::string server;
    std::vector<const Link*> able{&link};
    int64_t order = 0;
    {
        MutexLock g(job.mu);
        gate = job.gate;
        server = serverOf(job.URL);
        // Sections start in the order of their offsets, so that the join
        // keeps up with them.
        if (index >= 0 && index < static_cast<int>(job.Chunks.size()))
            order = job.Chunks[static_cast<size_t>(index)].Start;
        // Links a section may not go to now: benched for a stall, or at their cap.
        const auto now = std::chrono::steady_clock::now();
        for (const Link& l : others) {
            const auto cap = run.capLeft.find(l.name);
            if (l.name == link.name || stalledLocked(run, l.name, now) ||
                (cap != run.capLeft.end() && cap->second <= 0))
                continue;
            able.push_back(&l);
        }
    }
    if (!gate) {  // a job made without one (the built-in idle job) limits nothing
        static ConnectionGate unlimited(1 << 20);
        gate = std::shared_ptr<ConnectionGate>(&unlimited, [](ConnectionGate*) {});
    }
    if (able.size() == 1) {
        auto slot = gate->acquire(link.name, server, scope->token(), order);
        if (!slot)
            return std::unexpected(TransferFailure{TransferFault::transport, Error("stopped")});
        used = link;
        return std::move(*slot);
    }
    std::vector<std::string> names;
    for (const Link* l : able) names.push_back(l->name);
    auto got = gate->acquireAny(names, server, scope->token(), order);
    if (!got) return std::unexpected(TransferFailure{TransferFault::transport, Error("stopped")});
    used = *able[got->second];
    return std::move(got->first);
}

bool DownloadInternals::retryLater(Job& job, DownloadRun& run, const Link& link,
                                   const TransferFailure& why, int& tries,
                                   const std::shared_ptr<CancelScope>& scope) {
    // A busy server is asked again, with fewer connections, for a good
    // while; a range ignored now and then a few times, until the server
    // shows it ignores ranges throughout.
    constexpr int kBusyTries = 12;
    constexpr int kIgnoredTries = 4;
    constexpr auto kLongestWait = std::chrono::seconds(120);
    if (scope->cancelled()) return false;
    if (why.fault == TransferFault::ignored) {
        MutexLock g(job.mu);
        if (run.rangesHonoured == 0 && run.rangesIgnored >= kIgnoredTries) {
            run.wholeInstead = true;
            return false;
        }
        return tries++ < kIgnoredTries;
    }
    if (why.fault != TransferFault::busy || tries >= kBusyTries) return false;
    if (why.retryAfter && *why.retryAfter > kLongestWait) return false;
    // Without a word from the server: 0.5 s, doubled each time, at most 8 s.
    const auto wait =
        why.retryAfter.value_or(std::chrono::milliseconds(500) * (1 << std::min(tries, 4)));
    ++tries;
    std::shared_ptr<ConnectionGate> gate;
    std::string server;
    {
        MutexLock g(job.mu);
        gate = job.gate;
        server = serverOf(job.URL);
    }
    if (gate) gate->refused(link.name, server, ConnectionGate::Clock::now() + wait);
    return true;
}

Result<void> DownloadInternals::downloadChunk(Downloader& d, DownloadRun& run,
                                              const std::shared_ptr<CancelScope>& scope, Job& job,
                                              int index, const Link& link,
                                              const std::vector<Link>& others) {
    for (int tries = 0;;) {
        Link used = link;
        auto r = attemptChunk(d, run, scope, job, index, link, others, used);
        if (r) return {};
        if (!retryLater(job, run, used, r.error(), tries, scope)) {
            bool whole;
            {
                MutexLock g(job.mu);
                whole = run.wholeInstead;
                if (whole) stopOthersLocked(run, index);
            }
            if (whole) return fail("the server ignores Range requests");
            return fail(std::move(r.error().error));
        }
    }
}

std::expected<void, TransferFailure> DownloadInternals::attemptChunk(
    Downloader& d, DownloadRun& run, const std::shared_ptr<CancelScope>& scope, Job& job, int index,
    const Link& assigned, const std::vector<Link>& others, Link& used) {
    const ChunkView v = view(job, index);
    const int64_t len = v.chunk.length();
    const int64_t have = sizeOnDisk(v.part);
    const bool validated = !ifRange(v).empty();
    if (have == len && validated) {
        markDone(job, index, have, assigned.name);
        return {};
    }
    int64_t offset = 0;
    if (have > len)
        removeFile(v.part, v.caller);
    else if (have > 0)
        offset = have;

    // Without a validator a part is trusted only once its last bytes came
    // again as they are on disk; a whole part is checked the same way.
    int64_t overlap = validated ? 0 : std::min(kOverlap, offset);
    std::string onDisk;
    if (overlap > 0) {
        onDisk = tailOf(v.part, overlap, v.caller);
        if (static_cast<int64_t>(onDisk.size()) != overlap) overlap = 0;
    }
    auto slot = connection(job, run, scope, index, assigned, others, used);
    if (!slot) return std::unexpected(std::move(slot.error()));
    const Link& link = used;
    // A section that waited for a connection of a link that lost its path
    // meanwhile goes on elsewhere, while another link is able to.
    bool benched;
    {
        MutexLock g(job.mu);
        benched = stalledLocked(run, link.name, std::chrono::steady_clock::now());
    }
    if (benched) {
        const std::vector<Link> able = withoutStalled(job, run, d.linksForJob(job));
        if (std::ranges::none_of(able, [&](const Link& l) { return l.name == link.name; })) {
            MutexLock g(job.mu);
            run.moved.insert(index);
            return std::unexpected(TransferFailure{
                TransferFault::transport,
                Error("link " + link.name + " delivers nothing to this server now")});
        }
    }
    AttemptEntry attempt(job, run, index, link.name, scope);
    // Resumed in place: the new bytes go after those the part file holds.
    FileSink file(v.part, offset == 0 ? "wb" : "ab", offset, v.caller, [&] {
        MutexLock g(job.mu);
        job.Chunks[index].Bytes = offset;
        job.Chunks[index].Link = link.name;
    });
    OverlapSink checked(std::move(onDisk), offset - overlap, file);
    ChunkSink& sink = overlap > 0 ? static_cast<ChunkSink&>(checked) : file;
    auto got = transferRange(d, run, attempt.scope(), job, index, link, v, offset - overlap, sink);
    if (!got && checked.mismatch()) {
        got = std::unexpected(
            fileChanged(TransferFault::changed, "its bytes differ from those fetched before"));
    }
    if (!got) {
        // Bytes that are not the chunk's go; any others stay, and the next
        // attempt resumes after them.
        if (got.error().fault == TransferFault::unusable) removeFile(v.part, v.caller);
        if (got.error().fault == TransferFault::changed) noteFileChanged(job, run, index);
        if (got.error().fault == TransferFault::wrongSize)
            noteWrongSize(job, run, index, got.error().totalSize);
        return std::unexpected(std::move(got.error()));
    }
    markDone(job, index, offset - overlap + *got, link.name);
    return {};
}

Result<void> DownloadInternals::downloadChunkStable(Downloader& d, DownloadRun& run,
                                                    const std::shared_ptr<CancelScope>& scope,
                                                    Job& job, int index,
                                                    const std::vector<Link>& links) {
    std::optional<Error> first;
    for (const Link& l : links) {
        auto r = downloadChunk(d, run, scope, job, index, l);
        if (r) return {};
        bool changed;
        {
            MutexLock g(job.mu);
            job.Chunks[index].Retried = true;
            changed = runVoidLocked(run);
        }
        if (!first) first = r.error();
        if (scope->cancelled() || changed) break;
    }
    return fail(fmt::format("all {} healthy link(s) failed for this chunk (last: {})", links.size(),
                            first ? first->message() : "no healthy link could deliver the chunk"));
}

Result<void> DownloadInternals::downloadChunkCtx(Downloader& d, DownloadRun& run,
                                                 const std::shared_ptr<CancelScope>& scope,
                                                 Job& job, int index, const Link& link) {
    const ChunkView v = view(job, index);
    const int64_t len = v.chunk.length();
    std::filesystem::path tmp = v.part;
    tmp += ".tmp-" + sanitizeLinkName(link.name);
    if (sizeOnDisk(v.part) == len) {
        // Without a validator a whole part is proven as a resumed one is.
        if (ifRange(v).empty()) return downloadChunk(d, run, scope, job, index, link);
        markDone(job, index, len, link.name);
        return {};
    }
    if (sizeOnDisk(tmp) == len) {
        if (!renameFile(tmp, v.part, v.caller)) {
            markDone(job, index, len, link.name);
            return {};
        }
    }
    // A racer starts afresh: its file becomes the part only when whole.
    FileSink sink(tmp, "wb", 0, v.caller);
    Link used;
    auto slot = connection(job, run, scope, index, link, {}, used);
    if (!slot) return fail("stopped");
    AttemptEntry attempt(job, run, index, link.name, scope);
    auto got = transferRange(d, run, attempt.scope(), job, index, link, v, 0, sink);
    if (!got) {
        removeFile(tmp, v.caller);
        if (got.error().fault == TransferFault::wrongSize)
            noteWrongSize(job, run, index, got.error().totalSize);
        if (got.error().fault == TransferFault::transport && scope->cancelled()) {
            return fail("stopped");
        }
        return fail(std::move(got.error().error));
    }
    const int64_t received = *got;
    bool won = false;
    {
        MutexLock g(job.mu);
        if (sizeOnDisk(v.part) < 0) {
            if (const std::error_code ec = renameFile(tmp, v.part, v.caller)) {
                removeFile(tmp, v.caller);
                return fail(
                    Error::withErrno("rename " + tmp.string() + ": " + ec.message(), ec.value()));
            }
            won = true;
            ChunkState& c = job.Chunks[index];
            c.Done = true;
            c.Bytes = received;
            c.Link = link.name;
        }
    }
    if (!won) {
        removeFile(tmp, v.caller);
        return {};
    }
    return {};
}

Result<void> DownloadInternals::downloadChunkDuplicate(Downloader& d,
                                                       std::shared_ptr<DownloadRun> run,
                                                       const std::shared_ptr<CancelScope>& scope,
                                                       std::shared_ptr<Job> job, int index,
                                                       const std::vector<Link>& links) {
    if (links.size() < 2) return downloadChunkStable(d, *run, scope, *job, index, links);
    struct Queue {
        Mutex mu;  // guards results
        std::condition_variable cv;
        std::vector<std::pair<std::string, std::optional<Error>>> results GUARDED_BY(mu);
    };
    auto q = std::make_shared<Queue>();
    auto race = scope->child();
    for (size_t i = 0; i < 2; ++i) {
        d.spawn([&d, q, race, job, run, index, link = links[i]] {
            auto r = downloadChunkCtx(d, *run, race, *job, index, link);
            MutexLock g(q->mu);
            q->results.emplace_back(link.name, r ? std::nullopt : std::optional<Error>(r.error()));
            q->cv.notify_all();
        });
    }
    for (size_t taken = 0; taken < 2; ++taken) {
        MutexLock lock(q->mu);
        lock.wait(q->cv, [&]() REQUIRES(q->mu) { return q->results.size() > taken; });
        if (!q->results[taken].second) {
            lock.unlock();
            race->cancel();
            MutexLock g(job->mu);
            job->Chunks[index].Retried = true;
            return {};
        }
    }
    return downloadChunkStable(d, *run, scope, *job, index, links);
}

void DownloadInternals::runChunk(Downloader& d, std::shared_ptr<Job> job,
                                 std::shared_ptr<DownloadRun> run, int index,
                                 const std::vector<Link>& links, const Link& link) {
    std::shared_ptr<CancelScope> scope;
    bool stable, duplicate;
    {
        MutexLock g(job->mu);
        run->chunkBusy.insert(index);
        job->Chunks[index].Busy = true;
        scope = run->scope->child();
        run->chunkCancel[index] = scope;
        stable = job->Mode == DownloadMode::stable;
        duplicate = job->Duplicate;
    }
    // A section moved off a link is no failure: it goes on from its part
    // file on a link still eligible, for as long as there is one.
    constexpr int kMostMoves = 64;
    auto wasMoved = [&] {
        MutexLock g(job->mu);
        return run->moved.erase(index) > 0 && !run->splitCancel.contains(index) &&
               !runVoidLocked(*run);
    };
    auto freshLinks = [&] { return withoutStalled(*job, *run, d.linksForJob(*job)); };
    Result<void> r;
    if (stable && duplicate) {
        r = downloadChunkDuplicate(d, run, scope, job, index, links);
    } else if (stable) {
        std::vector<Link> list = links;
        for (int moves = 0;; ++moves) {
            r = downloadChunkStable(d, *run, scope, *job, index, list);
            if (r || scope->cancelled() || moves >= kMostMoves || !wasMoved()) break;
            list = freshLinks();
            if (list.empty()) break;
        }
    } else {
        Link on = link;
        std::optional<Error> firstFailure;
        for (int moves = 0;;) {
            // A section waiting for a connection of its link takes a free
            // one of another link that has worked off its own sections.
            r = downloadChunk(d, *run, scope, *job, index, on, links);
            if (r) break;
            bool split;
            {
                MutexLock g(job->mu);
                split = run->splitCancel.contains(index) || runVoidLocked(*run);
            }
            if (split) break;
            const bool moved = !scope->cancelled() && wasMoved() && moves++ < kMostMoves;
            if (!moved && firstFailure) {
                r = fail(firstFailure->message() + " (retry also failed: " + r.error().message() +
                         ")");
                break;
            }
            // A move takes the first link still eligible; a failure the
            // first other link of the run, once.
            const std::vector<Link> from = moved ? freshLinks() : withoutStalled(*job, *run, links);
            const Link* other = nullptr;
            for (const Link& l : from) {
                if (l.name != on.name) {
                    other = &l;
                    break;
                }
            }
            if (!other && moved && !from.empty()) other = &from.front();  // back again
            if (!other) {
                if (moved) {
                    r = fail(r.error().message() + " (no eligible link is left for this section)");
                }
                break;
            }
            if (!moved) firstFailure = r.error();
            {
                MutexLock g(job->mu);
                job->Chunks[index].Retried = true;
                job->Chunks[index].Link = other->name;
            }
            on = *other;
        }
    }
    MutexLock g(job->mu);
    ChunkState& c = job->Chunks[index];
    const bool stopped = run->splitCancel.erase(index) > 0;
    if (!r) {
        if (stopped) {
            c.Error.clear();
        } else {
            if (run->firstErr.empty())
                run->firstErr = fmt::format("chunk {}: {}", index, r.error().message());
            c.Error = r.error().message();
        }
    }
    run->chunkBusy.erase(index);
    run->chunkCancel.erase(index);
    c.Busy = false;
    releaseLocked(*job, *run);
}

}  // namespace veltrano
