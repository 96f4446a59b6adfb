#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "common/files.h"
#include "common/format.h"
#include "common/identity_scope.h"
#include "common/sha256.h"
#include "common/stop_sleep.h"
#include "download/download.h"
#include "download/file_handle.h"
#include "download/internals.h"

namespace veltrano {
namespace {

constexpr int64_t kMaxChunkBytes = 4 * 1024 * 1024;
constexpr int kMaxChunks = 256;

Json timeJson(Time t) { return formatRFC3339Nano(t); }

Json chunksJson(const std::vector<ChunkState>& chunks) {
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
    for (const ChunkState& c : job.Chunks) plan.push_back(Json::array({c.Start, c.End}));
    j["chunks"] = std::move(plan);
    j["id"] = job.ID;
    j["filename"] = job.Filename;
    j["state"] = statusName(job.Status);
    if (job.Mode) j["mode"] = modeName(*job.Mode);
    j["duplicate"] = job.Duplicate;
    j["expectedSha256"] = job.ExpectedSHA;
    j["links"] = job.Links;
    j["overwrite"] = job.overwrite;
    j["connectionsPerLink"] = job.connections;
    j["maxBps"] = job.limit ? job.limit->bytesPerSecond() : 0;
    if (job.caller) {
        j["uid"] = job.caller->uid;
        j["gid"] = job.caller->gid;
        j["groups"] = job.caller->groups;
    }
    return j;
}

bool sameFile(const Json& a, const Json& b) {
    return a.value("url", "") == b.value("url", "") &&
           a.value("size", int64_t{-2}) == b.value("size", int64_t{-3}) &&
           a.value("etag", "") == b.value("etag", "") &&
           a.value("lastModified", "") == b.value("lastModified", "");
}

bool samePlan(const Json& a, const Json& b) {
    return sameFile(a, b) && a.contains("chunks") && b.contains("chunks") &&
           a["chunks"] == b["chunks"];
}

namespace {

bool validURL(const std::string& url, std::string& why) {
    const std::string l = lowerAscii(url.substr(0, 8));
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) {
        why = fmt::format("{} has no scheme (http:// or https://)", quote(url));
        return false;
    }
    if (!(l.starts_with("http://") || l.starts_with("https://"))) {
        why = fmt::format("unsupported protocol scheme {}", quote(url.substr(0, scheme)));
        return false;
    }
    const std::string rest = url.substr(scheme + 3);
    if (rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#') {
        why = fmt::format("{} has no host", quote(url));
        return false;
    }
    return true;
}

// The system's own words for an error number, to follow a sentence that
// already names the path.
Error sysError(int errnum) {
    return Error::withErrno(std::error_code(errnum, std::generic_category()).message(), errnum);
}
Error sysError(const Error& fileError) { return sysError(fileError.sysErrno().value_or(EIO)); }

// Asked before anything is fetched: a folder that cannot be made or written
// to, or a folder standing where the file goes, would otherwise show only at
// the join, once every byte has arrived. An existing file is no obstacle, the
// join replaces it. Everything is asked and made as `as`: a folder the caller
// may not write to is refused before anything is made in it or above it.
Result<void> checkDestinationAs(const std::filesystem::path& destDir,
                                const std::filesystem::path& dest, const ActingAs& as);

Result<void> checkDestination(const std::filesystem::path& destDir,
                              const std::filesystem::path& dest, const ActingAs& as) {
    return asCaller(as, [&] { return checkDestinationAs(destDir, dest, as); });
}

Result<void> checkDestinationAs(const std::filesystem::path& destDir,
                                const std::filesystem::path& dest, const ActingAs& as) {
    const std::string dir = destDir.string();
    if (dir.find('\0') != std::string::npos) {
        return fail(fmt::format(
            "The download folder {} contains a NUL character, which no folder name can hold. "
            "Choose another download folder.",
            quote(dir)));
    }
    // A caller's refusal is told before anything is made, in the words of
    // the folder check; the other faults of a folder show in the attempts
    // below, in their own words.
    if (as) {
        if (auto ok = checkWritableFolder(destDir); !ok && ok.error().kind() == ErrorKind::denied)
            return fail(ok.error());
    }
    std::error_code ec;
    std::filesystem::create_directories(destDir, ec);
    if (ec) {
        return fail(Error::wrap("Could not create the download folder " + dir + ": ",
                                sysError(ec.value()), ". Choose another download folder."));
    }
    const auto st = std::filesystem::status(dest, ec);
    if (std::filesystem::is_directory(st)) {
        return fail(dest.string() +
                    " is a folder, so the download cannot be saved under that name. Choose another "
                    "file name, or move that folder away.");
    }
    if (std::filesystem::is_regular_file(st)) {
        // Appending leaves the old content alone until the join replaces it.
        if (auto f = FileHandle::open(dest, "ab", as); !f) {
            return fail(Error::wrap("Cannot replace " + dest.string() + ": ", sysError(f.error()),
                                    ". Choose another file name, or allow writing to that file."));
        }
        return {};
    }
    if (std::filesystem::exists(st)) return {};  // a device or pipe the user chose
    // The file itself, made and removed again: this also proves the name
    // (its length, its characters) to the file system, not only the folder.
    if (auto f = FileHandle::open(dest, "wbx", as); !f) {
        // Made meanwhile by another check of the same name: the name holds.
        if (f.error().kind() == ErrorKind::exists) return {};
        return fail(Error::wrap("Cannot write " + dest.string() + ": ", sysError(f.error()),
                                ". Choose another download folder, or allow writing to this one."));
    }
    std::filesystem::remove(dest, ec);
    return {};
}

// Content-Length as a base-10 count; missing, unreadable or below 1 is
// unknown (-1).
int64_t contentLength(const std::string& text) {
    if (text.empty()) return -1;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || !end || *end != '\0' || v < 1) return -1;
    return v;
}

}  // namespace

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
    return mode == DownloadMode::stable ? "stable" : "spread";
}

DownloadMode parseDownloadMode(std::string_view text) {
    return text == "stable" ? DownloadMode::stable : DownloadMode::spread;
}

std::vector<ChunkState> planChunks(int64_t size, int requested) {
    if (requested < 1) requested = 8;
    int64_t n = std::max<int64_t>(requested, (size + kMaxChunkBytes - 1) / kMaxChunkBytes);
    n = std::min<int64_t>(n, kMaxChunks);
    std::vector<ChunkState> out;
    const int64_t each = size / n;
    if (each < 1) {
        out.push_back(ChunkState{.Index = 0, .Start = 0, .End = size - 1});
        return out;
    }
    for (int64_t j = 0; j < n; ++j) {
        const int64_t end = j == n - 1 ? size - 1 : (j + 1) * each - 1;
        out.push_back(ChunkState{.Index = static_cast<int>(j), .Start = j * each, .End = end});
    }
    return out;
}

std::string safeFilename(std::string_view name) {
    std::string s(name);
    // A NUL would end the name at the system call (another file than the
    // job's); the other control characters would travel into the folder
    // listing and every message that names the file.
    for (char& c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) c = '_';
    }
    if (s.size() >= 2 && s[1] == ':' && std::isalpha(static_cast<unsigned char>(s[0])))
        s = s.substr(2);
    if (const size_t at = s.find_last_of("/\\"); at != std::string::npos) {
        // A bare separator is left as it is and then falls back below.
        if (at + 1 < s.size() || s.size() > 1) s = s.substr(at + 1);
    }
    for (size_t at; (at = s.find("..")) != std::string::npos;) s.erase(at, 2);
    if (s.empty() || s == "." || s == "/" || s == "\\") return "download.bin";
    return s;
}

std::string filenameFromURL(std::string_view url, std::string_view override) {
    if (!override.empty()) return safeFilename(override);
    std::string u(url);
    if (u.ends_with('/')) u.pop_back();
    if (const size_t at = u.rfind('/'); at != std::string::npos) u = u.substr(at + 1);
    if (const size_t q = u.find('?'); q != std::string::npos) u = u.substr(0, q);
    if (u.empty()) return "download.bin";
    return safeFilename(u);
}

std::string fitFilename(std::string_view name, size_t maxBytes) {
    if (name.size() <= maxBytes) return std::string(name);
    // Where a UTF-8 character begins at or before `at`.
    auto boundary = [&](std::string_view s, size_t at) {
        while (at > 0 && at < s.size() && (static_cast<unsigned char>(s[at]) & 0xc0) == 0x80) --at;
        return at;
    };
    std::string_view ext;
    if (const size_t dot = name.rfind('.');
        dot != std::string_view::npos && dot > 0 && name.size() - dot <= 16)
        ext = name.substr(dot);
    const std::string_view stem = name.substr(0, name.size() - ext.size());
    const size_t keep = boundary(stem, std::min(stem.size(), maxBytes - ext.size()));
    return std::string(stem.substr(0, keep)) + std::string(ext);
}

std::string freeFilename(const std::string& name,
                         const std::function<bool(const std::string&)>& taken) {
    if (!taken(name)) return name;
    std::string_view ext;
    if (const size_t dot = name.rfind('.'); dot != std::string::npos && dot > 0)
        ext = std::string_view(name).substr(dot);
    const std::string_view stem = std::string_view(name).substr(0, name.size() - ext.size());
    for (int n = 1;; ++n) {
        const std::string mark = fmt::format(" ({})", n);
        const std::string base =
            fitFilename(std::string(stem) + std::string(ext), kMaxFilenameBytes - mark.size());
        // The mark goes before the extension the fitted name kept.
        const size_t keptExt = base.ends_with(ext) ? ext.size() : 0;
        std::string candidate =
            base.substr(0, base.size() - keptExt) + mark + base.substr(base.size() - keptExt);
        if (!taken(candidate) || n == 9999) return candidate;
    }
}

std::string sanitizeLinkName(std::string_view name) {
    std::string out;
    for (size_t i = 0; i < name.size();) {
        const unsigned char c = name[i];
        size_t len = 1;
        if (c >= 0xf0)
            len = 4;
        else if (c >= 0xe0)
            len = 3;
        else if (c >= 0xc0)
            len = 2;
        if (len == 1 && (std::isalnum(c) || c == '-' || c == '_'))
            out += static_cast<char>(c);
        else
            out += '_';
        i += len;
    }
    return out.empty() ? "link" : out;
}

std::filesystem::path partDirFor(const std::filesystem::path& destDir, std::string_view url) {
    return destDir / ".parts" / sha256Hex(url).substr(0, 12);
}

std::filesystem::path partFile(const std::filesystem::path& partDir, int index) {
    return partDir / fmt::format("chunk-{:03d}.part", index);
}

std::expected<std::vector<size_t>, int> assignChunks(const std::vector<ChunkState>& chunks,
                                                     const std::vector<Link>& links, bool stable) {
    std::map<std::string, double> planned;
    auto hasRoom = [&](const Link& l, int64_t len) {
        if (l.capMB <= 0) return true;
        return l.usedMB + (static_cast<double>(len) + planned[l.name]) / 1048576.0 <=
               static_cast<double>(l.capMB);
    };
    std::vector<size_t> out;
    size_t cursor = 0;
    for (const ChunkState& c : chunks) {
        const int64_t len = c.length();
        std::optional<size_t> pick;
        if (stable) {
            for (size_t i = 0; i < links.size() && !pick; ++i) {
                if (hasRoom(links[i], len)) pick = i;
            }
        } else {
            for (size_t i = 0; i < links.size(); ++i) {
                if (links[i].name == c.Link && hasRoom(links[i], len)) pick = i;
            }
            for (size_t looked = 0; !pick && looked < links.size() && !links.empty(); ++looked) {
                const size_t i = cursor % links.size();
                ++cursor;
                if (hasRoom(links[i], len)) pick = i;
            }
        }
        if (!pick) return std::unexpected(c.Index);
        planned[links[*pick].name] += static_cast<double>(len);
        out.push_back(*pick);
    }
    return out;
}

std::vector<TakeOver> planTakeOver(const std::map<std::string, double>& rates,
                                   const std::vector<RunningSection>& running,
                                   const std::vector<std::string>& idle, int64_t minTail) {
    // Splitting pays when a section alone would take this much longer than
    // its two parts side by side.
    constexpr double kFarMore = 1.25;
    // What a split costs: the section stops and both parts start anew.
    constexpr double kMinGainSeconds = 1.0;
    std::map<std::string, int> sections;
    for (const RunningSection& s : running) ++sections[s.link];
    auto rateOf = [&](const std::string& link) {
        auto it = rates.find(link);
        return it == rates.end() ? 0.0 : it->second;
    };
    // A head restarts on a link that its other sections keep busy and gets
    // less than its share at first; it is cut for a little less, since a
    // slow link that ends early costs far less than a fast one left waiting.
    constexpr double kHeadRate = 0.8;
    auto ownRate = [&](const RunningSection& s) {
        return kHeadRate * rateOf(s.link) / sections[s.link];
    };
    std::vector<std::string> byRate = idle;
    std::stable_sort(byRate.begin(), byRate.end(), [&](const std::string& a, const std::string& b) {
        return rateOf(a) > rateOf(b);
    });
    for (const std::string& to : byRate) {
        const double fast = rateOf(to);
        if (fast <= 0 || sections.contains(to)) continue;
        std::vector<const RunningSection*> lagging;
        for (const RunningSection& s : running) {
            if (ownRate(s) > 0 && s.remaining > 0) lagging.push_back(&s);
        }
        // Those that would end last first.
        std::stable_sort(lagging.begin(), lagging.end(), [&](auto* a, auto* b) {
            return static_cast<double>(a->remaining) / ownRate(*a) >
                   static_cast<double>(b->remaining) / ownRate(*b);
        });
        // The idle link shares its rate among the tails it takes: the most
        // sections for which every split still pays at that share.
        for (size_t m = lagging.size(); m >= 1; --m) {
            const double each = fast / static_cast<double>(m);
            std::vector<TakeOver> out;
            for (size_t i = 0; i < m; ++i) {
                const RunningSection& s = *lagging[i];
                const double own = ownRate(s);
                const auto left = static_cast<double>(s.remaining);
                // The tail share at which both parts end at the same time.
                const double share = each / (each + own);
                const bool pays = left / own > kFarMore * left * (1 - share) / own &&
                                  left * share / own >= kMinGainSeconds;
                if (!pays || left * share < static_cast<double>(minTail) || left * (1 - share) < 1)
                    break;
                out.push_back(TakeOver{s.index, to, share});
            }
            if (out.size() == m) return out;
        }
    }
    return {};
}

namespace {

// The fields the job record and the status snapshot share, in their order.
void jobFields(Json& j, const Job& job, int64_t totalBytes) {
    j["id"] = job.ID;
    j["url"] = job.URL;
    j["filename"] = job.Filename;
    j["size"] = job.Size;
    j["chunks"] = chunksJson(job.Chunks);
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
    if (job.limit) j["maxBps"] = job.limit->bytesPerSecond();
}

}  // namespace

// The public status, nothing of the job's inner bookkeeping.
Json jobJsonLocked(const Job& job) { return statusSnapshotLocked(job, Clock::now()); }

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
    if (!job.Chunks.empty()) {
        total = 0;
        for (const ChunkState& c : job.Chunks) total += c.Bytes;
    }
    Json j = Json::object();
    jobFields(j, job, total);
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
            if (job.Size > 0)
                j["etaSeconds"] = (std::max<int64_t>(0, job.Size - total) + rate - 1) / rate;
        }
    }
    return j;
}

// The built-in idle job has no run in progress.
Downloader::Downloader(DownloadDeps deps) : deps_(std::move(deps)) { current_->run->ended = true; }

Downloader::~Downloader() {
    stopping_.request_stop();
    {
        std::lock_guard g(mu_);
        std::lock_guard jg(current_->mu);
        current_->run->scope->cancel();
    }
    tasks_.join();
}

void Downloader::spawn(std::function<void()> task) { tasks_.spawn(std::move(task)); }

std::shared_ptr<Job> Downloader::current() const {
    std::lock_guard g(mu_);
    return current_;
}

Json Downloader::status() const {
    auto job = current();
    std::lock_guard g(job->mu);
    return statusSnapshotLocked(*job, Clock::now());
}

bool Downloader::waitRunEnded(std::chrono::milliseconds timeout) const {
    auto job = current();
    std::unique_lock lock(job->mu);
    if (job->Status == JobStatus::idle) return true;
    return job->changed.wait_for(lock, timeout, [&] { return job->run->ended; });
}

std::vector<Link> Downloader::linksForJob(const Job& job) const {
    std::vector<std::string> only;
    {
        std::lock_guard g(job.mu);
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
    std::erase_if(links, [&](const Link& l) {
        return std::find(job.Links.begin(), job.Links.end(), l.name) == job.Links.end();
    });
    return links;
}

Result<StartedJob> Downloader::start(DownloadRequest req) {
    std::lock_guard g(mu_);
    return startLocked(std::move(req));
}

Json Downloader::queued() const {
    std::lock_guard g(mu_);
    Json list = Json::array();
    for (const Queued& q : queue_) {
        Json e = Json::object();
        e["id"] = q.id;
        e["url"] = q.request.url;
        e["filename"] = filenameFromURL(q.request.url, q.request.filename);
        list.push_back(std::move(e));
    }
    return table({{"queue", std::move(list)}});
}

Result<Json> Downloader::enqueue(DownloadRequest req) {
    std::lock_guard g(mu_);
    bool waits = !queue_.empty();
    {
        std::lock_guard jg(current_->mu);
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
    queue_.push_back(Queued{id, std::move(req)});
    return table({{"id", id}, {"queued", static_cast<int64_t>(queue_.size())}});
}

Result<void> Downloader::dequeue(int id) {
    std::lock_guard g(mu_);
    const auto n = std::erase_if(queue_, [&](const Queued& q) { return q.id == id; });
    if (n == 0) return fail(fmt::format("no queued download has the id {}", id));
    return {};
}

void Downloader::startNextQueued() {
    std::lock_guard g(mu_);
    while (!queue_.empty() && !stopping_.stop_requested()) {
        {
            std::lock_guard jg(current_->mu);
            if (current_->Status == JobStatus::running || current_->Status == JobStatus::paused)
                return;
        }
        Queued next = std::move(queue_.front());
        queue_.pop_front();
        // One that cannot start (its folder went away) gives way to the next.
        if (startLocked(std::move(next.request))) return;
    }
}

Result<StartedJob> Downloader::startLocked(DownloadRequest req) {
    {
        std::lock_guard jg(current_->mu);
        if (current_->Status == JobStatus::running) return fail("a download is already running");
    }
    auto job = std::make_shared<Job>();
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
        job->Filename = freeFilename(wanted, [&](const std::string& name) {
            // A name that cannot be looked at counts as taken.
            return asCaller(req.caller,
                            [&] {
                                std::error_code ec;
                                return std::filesystem::exists(
                                           std::filesystem::path(job->DestDir) / name, ec) ||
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
    if (req.maxBps > 0) job->limit = std::make_shared<RateLimit>(req.maxBps);
    job->gate = std::make_shared<ConnectionGate>(
        req.connectionsPerLink > 0 ? req.connectionsPerLink : deps_.connectionsPerLink);
    noteJobFile(partDirFor(job->DestDir, job->URL));
    {
        std::lock_guard jg(current_->mu);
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
    if (outcome.status != JobStatus::paused) startNextQueued();
}

// ---- the steps of a run ----

// A resumed run starts only once every task of the run before it ended, so
// two tasks never write the same part file.
void DownloadInternals::awaitPreviousRun(Job& job, DownloadRun& run) {
    std::shared_ptr<DownloadRun> prev;
    std::shared_ptr<Job> owner;
    {
        std::lock_guard g(job.mu);
        prev = std::move(run.previous);
        owner = std::move(run.previousJob);
        run.previous.reset();
        run.previousJob.reset();
    }
    if (!prev) return;
    // The previous run's end is written and signalled under its own job.
    Job& of = owner ? *owner : job;
    std::unique_lock lock(of.mu);
    of.changed.wait(lock, [&] { return prev->ended; });
}

std::expected<RunTarget, RunOutcome> DownloadInternals::probe(const Downloader& d, Job& job) {
    RunTarget t;
    std::string destDir;
    {
        std::lock_guard g(job.mu);
        t.url = job.URL;
        destDir = job.DestDir;
        t.filename = job.Filename;
    }
    {
        std::lock_guard g(job.mu);
        t.links = d.linksForJobLocked(job);
    }
    if (t.links.empty()) {
        return std::unexpected(RunOutcome{JobStatus::failed,
                                          "No healthy enabled link available. Check the link list "
                                          "— a link must be on and able to reach the internet."});
    }
    if (std::string why; !validURL(t.url, why)) {
        return std::unexpected(RunOutcome{JobStatus::failed, "Bad URL: " + why});
    }
    t.dest = std::filesystem::path(destDir) / t.filename;
    // Again for a resumed run: the folder may have changed since the start.
    if (auto ok = checkDestination(destDir, t.dest, job.caller); !ok) {
        return std::unexpected(RunOutcome{JobStatus::failed, ok.error().message()});
    }
    // The probe runs outside the job's scope: pause and cancel do not cut it.
    // A link that cannot reach the server now is no use to this run either;
    // the next one is asked before the run gives up.
    HttpClientRequest head;
    head.method = "HEAD";
    head.url = t.url;
    head.stop = d.stopping_.get_token();
    std::optional<HttpAnswer> answer;
    std::string lastFailure;
    while (!t.links.empty()) {
        auto got = d.deps_.clientFor(t.links[0])->send(head);
        if (got) {
            answer = std::move(*got);
            break;
        }
        lastFailure = "Could not reach the URL (" + t.links[0].name + "): " + got.error().message();
        t.links.erase(t.links.begin());
    }
    if (!answer) return std::unexpected(RunOutcome{JobStatus::failed, lastFailure});
    // An error page's length is not the file's, nor its Accept-Ranges the
    // file's: the GET of the whole file then tells what the server says.
    const bool found = answer->status >= 200 && answer->status < 300;
    t.size = found ? contentLength(answer->header("Content-Length")) : -1;
    t.ranges = found && answer->header("Accept-Ranges").find("bytes") != std::string::npos;
    t.empty = found && trimSpace(answer->header("Content-Length")) == "0";
    t.partDir = partDirFor(destDir, t.url);
    std::lock_guard g(job.mu);
    job.Size = t.size;
    job.RangeSupported = t.ranges;
    job.DestPath = t.dest.string();
    job.PartDir = t.partDir.string();
    job.etag = answer->header("ETag");
    job.lastModified = answer->header("Last-Modified");
    return t;
}

RunOutcome DownloadInternals::fetchWhole(Downloader& d, Job& job, const DownloadRun& run,
                                         const RunTarget& t) {
    const Link& link = t.links[0];
    {
        std::lock_guard g(job.mu);
        job.SingleLink = link.name;
    }
    auto r = downloadWhole(d, run.scope, job, t.dest, link);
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
    bool paused, cancelled, del;
    {
        std::lock_guard g(job.mu);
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
        if (del) removeWritten(job, t.dest);
        return {JobStatus::cancelled, "Cancelled."};
    }
    return {JobStatus::failed, r.error().message()};
}

std::expected<std::vector<ChunkPlacement>, RunOutcome> DownloadInternals::plan(Job& job,
                                                                               const RunTarget& t,
                                                                               int chunkCount) {
    std::error_code ec;
    auto as = asCaller(job.caller, [&] { std::filesystem::create_directories(t.partDir, ec); });
    if (!as) return std::unexpected(RunOutcome{JobStatus::failed, as.error().message()});
    if (ec) {
        return std::unexpected(RunOutcome{
            JobStatus::failed, "Could not create parts folder: " +
                                   Error::withErrno(ec.message(), ec.value()).message()});
    }
    std::vector<ChunkState> chunks;
    bool stable;
    {
        std::lock_guard g(job.mu);
        // The manifest and the parts are the caller's: read, cleared and
        // written as the caller.
        auto scope = IdentityScope::enter(job.caller);
        if (!scope) return std::unexpected(RunOutcome{JobStatus::failed, scope.error().message()});
        const std::filesystem::path mpath = t.partDir / "manifest.json";
        Json old;
        bool haveOld = false;
        if (auto text = readFile(mpath)) {
            if (auto parsed = parseJson(*text)) {
                old = std::move(*parsed);
                haveOld = old.is_object();
            }
        }
        // A kept plan whose file changed on the server is no plan any more.
        if (!job.Chunks.empty() && (!haveOld || !sameFile(old, manifestFor(job))))
            job.Chunks.clear();
        if (job.Chunks.empty()) job.Chunks = planChunks(t.size, chunkCount);
        if (!haveOld || !samePlan(old, manifestFor(job))) {
            clearParts(t.partDir);
            for (ChunkState& c : job.Chunks) {
                c.Bytes = 0;
                c.Done = false;
            }
        }
        (void)writeManifestLocked(job);
        chunks = job.Chunks;
        stable = job.Mode == DownloadMode::stable;
    }
    auto placed = assignChunks(chunks, t.links, stable);
    if (!placed) {
        return std::unexpected(
            RunOutcome{JobStatus::failed,
                       fmt::format("Chunk {} could not be placed: every enabled link is capped or "
                                   "unhealthy. Raise a cap or enable another link.",
                                   placed.error())});
    }
    std::vector<ChunkPlacement> out;
    out.reserve(chunks.size());
    for (size_t i = 0; i < chunks.size(); ++i) out.push_back({chunks[i].Index, (*placed)[i]});
    return out;
}

void DownloadInternals::setCapLeftLocked(DownloadRun& run, const Link& l) {
    if (l.capMB <= 0) {
        run.capLeft.erase(l.name);
        return;
    }
    const double left = (static_cast<double>(l.capMB) - l.usedMB) * 1048576.0;
    run.capLeft[l.name] = static_cast<int64_t>(left) - run.uncharged[l.name];
}

void DownloadInternals::runChunks(Downloader& d, const std::shared_ptr<Job>& job,
                                  const std::shared_ptr<DownloadRun>& run, const RunTarget& t,
                                  const std::vector<ChunkPlacement>& placed) {
    // Held while the tasks are started so that an early finisher cannot
    // bring the count to zero before the last task exists.
    {
        std::lock_guard g(job->mu);
        ++run->pending;
    }
    {
        std::lock_guard g(job->mu);
        for (const Link& l : t.links) setCapLeftLocked(*run, l);
        job->rateSamples.clear();  // a resumed run's rate starts anew
    }
    for (const ChunkPlacement& p : placed)
        d.startChunk(job, run, p.index, t.links, t.links[p.link], false);
    // Held by the health watch until it has ended, so that no task of this
    // run outlives it.
    {
        std::lock_guard g(job->mu);
        ++run->pending;
    }
    d.spawn([&d, job, run] { watchHealth(d, job, run); });
    {
        std::lock_guard g(job->mu);
        --run->pending;
    }
    balance(d, job, run);
    std::unique_lock lock(job->mu);
    job->changed.wait(lock, [&] { return run->pending == 0; });
}

namespace {

constexpr auto kHealthEvery = std::chrono::seconds(1);
constexpr auto kBalanceEvery = std::chrono::milliseconds(200);
// How long a link's rate is remembered: long enough to smooth the bursts of
// a shaped link, short enough to follow a link that slows down.
constexpr double kRateMemorySeconds = 5.0;
// A link's rate counts once it was measured for this long.
constexpr double kRateSettleSeconds = 1.0;
// Below this a tail is not worth a new request, however slow its section.
constexpr int64_t kMinTakeOver = 64 * 1024;

// A link whose transfers all receive nothing for this long while other
// links deliver (or stand idle) has lost its path (a port dropped on the
// way, which the link's probe does not see): its sections move on without
// waiting for the stall time-out.
constexpr auto kStallMoveAfter = std::chrono::seconds(5);
// A transfer silent for this long is not split by the take-over.
constexpr auto kSilentNoSplit = std::chrono::seconds(1);
// How long such a link gets no new sections unless it delivers meanwhile;
// doubled for each stall of the link in the run, up to the longest.
constexpr auto kStallBench = std::chrono::seconds(30);
constexpr auto kLongestBench = std::chrono::seconds(240);

// Chunk tasks still running, apart from the watch itself (which holds one).
bool tasksLeftLocked(const DownloadRun& run) { return run.pending > 1; }

// Moves the sections whose transfers have received nothing for a while,
// when another eligible link delivers or stands idle, and benches their
// links. A link that delivers is benched no more. Caller holds the job's lock.
void moveStalledLocked(DownloadRun& run, const std::vector<std::string>& flowing,
                       const std::set<std::string>& eligible,
                       std::chrono::steady_clock::time_point now) {
    for (const std::string& name : flowing) run.stalledUntil.erase(name);
    std::set<std::string> able;  // links a section could go on on now
    for (const std::string& name : flowing) {
        if (eligible.contains(name)) able.insert(name);
    }
    for (const std::string& name : eligible) {
        const bool busy = std::ranges::any_of(
            run.attempts, [&](const auto& entry) { return entry.second.link == name; });
        if (!busy) able.insert(name);
    }
    // A link is silent when none of its transfers received anything for a
    // while: one connection starved for a moment on a loaded link, while
    // its others deliver, is no path fault.
    std::map<std::string, std::chrono::steady_clock::time_point> heard;
    for (const auto& [index, attempt] : run.attempts) {
        auto& at = heard[attempt.link];
        at = std::max(at, attempt.lastByte);
    }
    for (auto& [index, attempt] : run.attempts) {
        if (now - heard[attempt.link] < kStallMoveAfter) continue;
        const bool elsewhere = std::ranges::any_of(able, [&](const std::string& name) {
            return name != attempt.link && !DownloadInternals::stalledLocked(run, name, now);
        });
        if (!elsewhere) continue;
        if (!DownloadInternals::stalledLocked(run, attempt.link, now)) {
            const int n = std::min(++run.stalls[attempt.link], 4);
            run.stalledUntil[attempt.link] = now + std::min<std::chrono::steady_clock::duration>(
                                                       kStallBench * (1 << (n - 1)), kLongestBench);
        }
        run.moved.insert(index);
        attempt.scope->cancel();
    }
}

}  // namespace

bool DownloadInternals::stalledLocked(const DownloadRun& run, const std::string& link,
                                      std::chrono::steady_clock::time_point now) {
    const auto it = run.stalledUntil.find(link);
    return it != run.stalledUntil.end() && it->second > now;
}

std::vector<Link> DownloadInternals::withoutStalled(const Job& job, const DownloadRun& run,
                                                    std::vector<Link> links) {
    std::vector<Link> kept;
    {
        std::lock_guard g(job.mu);
        const auto now = std::chrono::steady_clock::now();
        for (const Link& l : links) {
            if (!stalledLocked(run, l.name, now)) kept.push_back(l);
        }
    }
    return kept.empty() ? links : kept;
}

// A link that turned unhealthy, went down or was switched off drops out of
// the eligible list within a health pass; its transfers end at once, so
// their sections go on from their part files on another link instead of
// waiting for the stall time-out.
void DownloadInternals::watchHealth(Downloader& d, const std::shared_ptr<Job>& job,
                                    const std::shared_ptr<DownloadRun>& run) {
    std::map<std::string, int64_t> seen;  // received per link at the last look
    std::unique_lock lock(job->mu);
    while (tasksLeftLocked(*run) && !run->scope->cancelled()) {
        if (job->changed.wait_for(lock, kHealthEvery, [&] {
                return !tasksLeftLocked(*run) || run->scope->cancelled();
            }))
            break;
        std::vector<std::string> flowing;
        int64_t all = 0;
        for (const auto& [name, total] : job->received) {
            if (total > seen[name]) flowing.push_back(name);
            seen[name] = total;
            all += total;
        }
        constexpr size_t kRateSamples = 6;  // five seconds of rate
        const auto at = std::chrono::steady_clock::now();
        job->rateSamples.emplace_back(at, all);
        if (job->rateSamples.size() > kRateSamples)
            job->rateSamples.erase(job->rateSamples.begin());
        lock.unlock();
        if (d.deps_.linkFlowing) {
            for (const std::string& name : flowing) d.deps_.linkFlowing(name);
        }
        std::set<std::string> good;
        const std::vector<Link> now = d.linksForJob(*job);
        for (const Link& l : now) good.insert(l.name);
        lock.lock();
        // A cap lowered (or raised) meanwhile holds from now on.
        for (const Link& l : now) setCapLeftLocked(*run, l);
        if (!job->Duplicate) moveStalledLocked(*run, flowing, good, at);  // a race handles its own
        if (good.empty()) continue;  // nowhere to go: what still flows may finish
        for (const auto& [index, attempt] : run->attempts) {
            if (good.contains(attempt.link)) continue;
            run->moved.insert(index);
            attempt.scope->cancel();
        }
    }
    releaseLocked(*job, *run);
}

// Spread mode places sections round-robin, whatever the links' speeds: a
// link that is done with its own sections takes the tail of one that lags
// on a slower link, until the work left is balanced.
void DownloadInternals::balance(Downloader& d, const std::shared_ptr<Job>& job,
                                const std::shared_ptr<DownloadRun>& run) {
    struct Meter {
        int64_t last = 0;
        double bytes = 0;    // decayed bytes received while busy
        double seconds = 0;  // decayed time busy
    };
    std::map<std::string, Meter> meters;
    std::vector<std::string> names;
    {
        std::lock_guard g(job->mu);
        if (job->Mode != DownloadMode::spread || job->Duplicate) return;
    }
    auto last = std::chrono::steady_clock::now();
    auto nextLinks = last;
    std::set<std::string> wasBusy;
    std::set<int> splitting;  // sections being split; guarded by job->mu
    std::unique_lock lock(job->mu);
    while (!job->changed.wait_for(lock, kBalanceEvery, [&] { return run->pending == 0; })) {
        if (run->scope->cancelled() || run->fileChanged || run->sizeSeen) continue;
        const auto now = std::chrono::steady_clock::now();
        const double dt = std::chrono::duration<double>(now - last).count();
        last = now;
        const double keep = std::exp(-dt / kRateMemorySeconds);
        std::set<std::string> busy;
        std::vector<RunningSection> running;
        for (const auto& [index, attempt] : run->attempts) {
            busy.insert(attempt.link);
            const ChunkState& c = job->Chunks[static_cast<size_t>(index)];
            // A silent transfer is not split: its head would be asked of a
            // link that may have lost its path; the whole section moves
            // instead if the silence lasts.
            if (!c.Done && !splitting.contains(index) && now - attempt.lastByte < kSilentNoSplit)
                running.push_back({index, attempt.link, c.length() - c.Bytes});
        }
        std::map<std::string, double> rates;
        for (const auto& [name, total] : job->received) {
            Meter& m = meters[name];
            // Only time spent fetching counts: an idle link keeps the rate
            // it had while it worked.
            if (busy.contains(name) && wasBusy.contains(name)) {
                m.bytes = m.bytes * keep + static_cast<double>(total - m.last);
                m.seconds = m.seconds * keep + dt;
            }
            m.last = total;
            if (m.seconds >= kRateSettleSeconds) rates[name] = m.bytes / m.seconds;
        }
        wasBusy = busy;
        if (now >= nextLinks) {
            // Asked without the job's lock: a health pass may hold the
            // answer back for seconds, and the transfers need the lock.
            lock.unlock();
            names.clear();
            for (const Link& l : d.linksForJob(*job)) names.push_back(l.name);
            lock.lock();
            nextLinks = now + kHealthEvery;
        }
        if (!splitting.empty()) continue;  // the links' loads are about to change
        std::vector<std::string> idle;
        for (const std::string& name : names) {
            if (!busy.contains(name) && !stalledLocked(*run, name, now)) idle.push_back(name);
        }
        const std::vector<TakeOver> picks = planTakeOver(rates, running, idle, kMinTakeOver);
        // Side by side: each split waits for its section to stop.
        for (const TakeOver& t : picks) {
            splitting.insert(t.index);
            ++run->pending;         // the run does not end while a split is under way
            wasBusy.erase(t.link);  // its new transfers start from nothing
            d.spawn([&d, job, run, t, &splitting] {
                (void)d.splitSection(job, run, t.index, t.share, t.link);
                std::lock_guard g(job->mu);
                splitting.erase(t.index);
                releaseLocked(*job, *run);
            });
        }
    }
}

bool DownloadInternals::wholeInstead(Job& job, DownloadRun& run, RunTarget& t) {
    {
        std::lock_guard g(job.mu);
        if (!run.wholeInstead || job.Paused || job.Cancelled) return false;
        job.Chunks.clear();
        run.firstErr.clear();
        run.splitCancel.clear();
        t.ranges = false;
    }
    clearParts(t.partDir);
    return true;
}

bool DownloadInternals::replanForSize(Job& job, DownloadRun& run, RunTarget& t) {
    std::lock_guard g(job.mu);
    if (!run.sizeSeen || job.Paused || job.Cancelled) return false;
    t.size = *run.sizeSeen;
    job.Size = t.size;
    job.Chunks.clear();
    run.sizeSeen.reset();
    run.firstErr.clear();
    run.splitCancel.clear();
    return true;
}

RunOutcome DownloadInternals::conclude(Job& job, const DownloadRun& run, const RunTarget& t) {
    bool paused, cancelled, del;
    std::string firstErr;
    bool allDone = true;
    std::vector<ChunkState> chunks;
    {
        std::lock_guard g(job.mu);
        paused = job.Paused;
        cancelled = job.Cancelled;
        del = job.DeletePartial;
        firstErr = run.firstErr;
        for (const ChunkState& c : job.Chunks) allDone = allDone && c.Done;
        chunks = job.Chunks;
    }
    const std::string partDir = t.partDir.string();
    if (paused) {
        return {JobStatus::paused, "Paused — finished parts are kept in " + partDir +
                                       " — Resume restarts the missing chunks."};
    }
    if (cancelled && del) {
        removePartialFiles(job);
        return {JobStatus::cancelled, "Cancelled — the partial download was deleted."};
    }
    if (cancelled) {
        return {JobStatus::cancelled, "Cancelled — the partial download is kept in " + partDir +
                                          " — start the same download again to resume it."};
    }
    if (run.sizeSeen) {
        clearParts(t.partDir);
        std::lock_guard g(job.mu);
        for (ChunkState& c : job.Chunks) {
            c.Bytes = 0;
            c.Done = false;
        }
        return {JobStatus::failed,
                fmt::format("The server gives different sizes for the file ({} and {} bytes), so "
                            "it cannot be joined from sections. Nothing was saved; try again "
                            "later.",
                            t.size, *run.sizeSeen)};
    }
    if (run.fileChanged) {
        // The next run would check the same parts again and fail again:
        // they go, and Resume or a new start fetches the new file.
        (void)asCaller(job.caller, [&] { clearParts(t.partDir); });
        std::lock_guard g(job.mu);
        for (ChunkState& c : job.Chunks) {
            c.Bytes = 0;
            c.Done = false;
        }
        return {JobStatus::failed,
                firstErr +
                    ". The parts fetched so far were discarded — Resume or start the "
                    "download again to fetch the new version."};
    }
    if (!allDone) {
        std::string m = "One or more chunks failed. Finished parts are kept in " + partDir +
                        " — start the same download again to resume the missing chunks.";
        if (!firstErr.empty()) m = firstErr + ". " + m;
        return {JobStatus::failed, m};
    }
    std::string sha;
    if (auto r = reassemble(job, chunks, t.partDir, t.dest, sha); !r)
        return {JobStatus::failed, r.error().message()};
    std::string note;
    {
        std::lock_guard g(job.mu);
        recordSHALocked(job, sha);
        if (job.Mode == DownloadMode::stable) {
            note = std::string(" (stable mode — instant failover") +
                   (job.Duplicate ? ", each chunk raced on two links" : "") + ")";
        }
    }
    return {JobStatus::done,
            fmt::format("Downloaded {} chunks across {} link(s) and reassembled {} ({} bytes){}.",
                        chunks.size(), t.links.size(), t.filename, t.size, note)};
}

// The one place a run's outcome is written, unless a later run owns the job
// by now; the run counts as ended either way.
void DownloadInternals::finishRun(Job& job, DownloadRun& run, const RunOutcome& outcome) {
    std::lock_guard g(job.mu);
    if (job.run.get() == &run) {
        job.Status = outcome.status;
        job.Message = outcome.message;
        if (!job.notice.empty()) job.Message += " " + job.notice;
        job.FinishedAt = Clock::now();
        // A job that ended for good is not brought back by the next start.
        if ((job.Status == JobStatus::done || job.Status == JobStatus::cancelled) &&
            !job.Chunks.empty())
            (void)writeManifestLocked(job);
    }
    run.ended = true;
    job.changed.notify_all();
}

void Downloader::startChunk(const std::shared_ptr<Job>& job,
                            const std::shared_ptr<DownloadRun>& run, int index,
                            std::vector<Link> links, Link link, bool reserved) {
    if (!reserved) {
        std::lock_guard g(job->mu);
        ++run->pending;
    }
    spawn([this, job, run, index, links = std::move(links), link = std::move(link)] {
        DownloadInternals::runChunk(*this, job, run, index, links, link);
    });
}

// ---- files ----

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

HttpClientRequest DownloadInternals::transferRequest(const Downloader& d, std::string url,
                                                     const std::shared_ptr<CancelScope>& scope) {
    HttpClientRequest req;
    req.url = std::move(url);
    req.stop = scope->token();
    req.stallTimeout = d.deps_.stallTimeout;
    return req;
}

Result<void> DownloadInternals::downloadWhole(Downloader& d,
                                              const std::shared_ptr<CancelScope>& scope, Job& job,
                                              const std::filesystem::path& out, const Link& link) {
    std::string url;
    {
        std::lock_guard g(job.mu);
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
    req.onAnswer = [&](const HttpAnswer& a) {
        if (a.status != 200) refused = statusText(a);
        return a.status == 200;
    };
    req.onBody = [&](std::string_view data) {
        received += static_cast<int64_t>(data.size());
        if (!opened) {
            auto file = FileHandle::open(out, "wb", job.caller);
            if (!file) {
                openErr = file.error();
                return false;
            }
            f = std::move(*file);
            opened = true;
            std::lock_guard g(job.mu);
            job.wroteDest = true;
        }
        if (auto w = f.write(data); !w) {
            writeErr = w.error();
            return false;
        }
        hash.update(data);
        count += static_cast<int64_t>(data.size());
        {
            std::lock_guard g(job.mu);
            job.TotalBytes = count;
        }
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
    if (auto closed = f.close(); !closed && !writeErr) writeErr = closed.error();
    // Charged whatever became of the transfer (a cancel, a failure): the
    // link's provider counted these bytes too.
    if (received > 0 && d.deps_.addUsage)
        d.deps_.addUsage(link.name, static_cast<uint64_t>(received));
    if (refused) return fail("server answered " + *refused);
    if (openErr) return fail(*openErr);
    if (writeErr) return fail(*writeErr);
    if (!answer)
        return fail(fmt::format("download failed on {}: {}", link.name, answer.error().message()));
    if (answer->status != 200) {
        if (opened) removeWritten(job, out);
        return fail("server answered " + statusText(*answer));
    }
    if (!opened) {  // an empty body
        if (auto file = FileHandle::open(out, "wb", job.caller); !file) return fail(file.error());
        std::lock_guard g(job.mu);
        job.wroteDest = true;
    }
    std::lock_guard g(job.mu);
    job.TotalBytes = count;
    job.Size = count;
    recordSHALocked(job, hash.hexDigest());
    return {};
}

std::string DownloadInternals::statusText(const HttpAnswer& a) {
    const size_t sp = a.statusLine.find(' ');
    if (sp == std::string::npos) return std::to_string(a.status);
    std::string s = a.statusLine.substr(sp + 1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.pop_back();
    return s;
}

}  // namespace veltrano
