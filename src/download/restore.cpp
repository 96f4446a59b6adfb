// A download that the program's end interrupted, found again at the next
// start from its part folder's manifest.
#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "common/files.h"
#include "common/format.h"
#include "common/identity_scope.h"
#include "common/timefmt.h"
#include "download/download.h"
#include "download/internals.h"

namespace veltrano {
namespace {

namespace fs = std::filesystem;

constexpr const char* kManifest = "manifest.json";

// Values of a manifest that anyone who could write to the folder may have
// written: a key of the wrong type reads as absent, never as an exception.
std::string textOf(const Json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
std::optional<int64_t> integerOf(const Json& j, const char* key) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int64_t>();
}
bool flagOf(const Json& j, const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_boolean() && it->get<bool>();
}
std::optional<std::uint32_t> idOf(const Json& j, const char* key) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_number_unsigned()) return std::nullopt;
    const auto v = it->get<uint64_t>();
    if (v > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(v);
}

// The plan of a manifest: ranges in order, each inside the file, that
// together cover it. None when anything is off.
std::optional<std::vector<ChunkState>> planOf(const Json& j, int64_t size) {
    const auto it = j.find("chunks");
    if (it == j.end() || !it->is_array() || it->empty() || it->size() > 4096) return std::nullopt;
    std::vector<ChunkState> out;
    int64_t covered = 0;
    for (const Json& r : *it) {
        if (!r.is_array() || r.size() != 2 || !r[0].is_number_integer() ||
            !r[1].is_number_integer())
            return std::nullopt;
        const auto start = r[0].get<int64_t>();
        const auto end = r[1].get<int64_t>();
        if (start < 0 || end < start || end >= size) return std::nullopt;
        covered += end - start + 1;
        out.push_back(
            ChunkState{.Index = static_cast<int>(out.size()), .Start = start, .End = end});
    }
    // Split sections are appended, so the ranges are in index order, not
    // in file order; they must still tile the file exactly.
    std::vector<ChunkState> sorted = out;
    std::ranges::sort(sorted, {}, &ChunkState::Start);
    int64_t next = 0;
    for (const ChunkState& c : sorted) {
        if (c.Start != next) return std::nullopt;
        next = c.End + 1;
    }
    if (next != size || covered != size) return std::nullopt;
    return out;
}

struct Interrupted {
    fs::path partDir;
    Json manifest;
    std::vector<ChunkState> chunks;
    int64_t size = 0;
    fs::file_time_type at{};
};

int64_t sizeOnDisk(const fs::path& p) {
    std::error_code ec;
    const auto n = fs::file_size(p, ec);
    return ec ? 0 : static_cast<int64_t>(n);
}

// The download a part folder holds, when it is one that never ended: not
// done, not cancelled. A manifest of an earlier version has no state; its
// download ended when every part is whole (the parts stay after the join).
std::optional<Interrupted> interruptedIn(const fs::path& partDir) {
    std::error_code ec;
    const fs::path mpath = partDir / kManifest;
    const auto at = fs::last_write_time(mpath, ec);
    if (ec) return std::nullopt;
    auto text = readFile(mpath);
    if (!text) return std::nullopt;
    auto parsed = parseJson(*text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    Interrupted found;
    found.partDir = partDir;
    found.manifest = std::move(*parsed);
    found.at = at;
    const Json& m = found.manifest;
    const std::string state = textOf(m, "state");
    if (state == statusName(JobStatus::done) || state == statusName(JobStatus::cancelled))
        return std::nullopt;
    const std::string url = textOf(m, "url");
    const auto size = integerOf(m, "size");
    if (url.empty() || !size || *size < 1) return std::nullopt;
    // A folder under another name than its address gives would never be
    // the one a job of that address writes to.
    if (partDirFor(partDir.parent_path().parent_path(), url).filename() != partDir.filename())
        return std::nullopt;
    auto plan = planOf(m, *size);
    if (!plan) return std::nullopt;
    found.size = *size;
    found.chunks = std::move(*plan);
    if (state.empty()) {
        const bool whole = std::ranges::all_of(found.chunks, [&](const ChunkState& c) {
            return sizeOnDisk(partFile(partDir, c.Index)) == c.length();
        });
        if (whole) return std::nullopt;
    }
    return found;
}

// Whom a brought-back job acts as. The manifest was written as the job's
// caller, so its owner is that caller: a user could write any ids into a
// manifest of theirs, so the ids it names count only when root wrote it,
// and otherwise the job acts as the owner alone (its user and group, no
// further groups). A manifest without ids (an earlier version's) is its
// owner's too. Where files have no numeric owners, what it names holds, as
// files there are the program's anyway.
ActingAs identityOf(const Interrupted& f) {
    const Json& m = f.manifest;
    std::optional<Caller> named;
    if (auto uid = idOf(m, "uid"), gid = idOf(m, "gid"); uid && gid) {
        Caller c{.uid = *uid, .gid = *gid, .groups = {}};
        if (const auto it = m.find("groups"); it != m.end() && it->is_array()) {
            for (const Json& g : *it) {
                if (g.is_number_unsigned() && g.get<uint64_t>() <= UINT32_MAX)
                    c.groups.push_back(g.get<std::uint32_t>());
            }
        }
        named = std::move(c);
    }
    const auto owner = fileOwner(f.partDir / kManifest);
    if (!owner) return named;
    if (owner->first == 0) return named;  // root's own, or a root caller's
    if (named && named->uid == owner->first && named->gid == owner->second) {
        named->groups.clear();
        return named;
    }
    return Caller{.uid = owner->first, .gid = owner->second, .groups = {}};
}

// The part folders with a manifest under `destDir`.
std::vector<fs::path> partFoldersIn(const fs::path& destDir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(destDir / ".parts", ec)) {
        if (e.is_directory(ec) && !e.is_symlink(ec)) out.push_back(e.path());
    }
    return out;
}

}  // namespace

void Downloader::noteJobFile(const std::filesystem::path& partDir) const {
    if (deps_.jobFile.empty()) return;
    Json j = Json::object();
    j["partDir"] = mustAbs(partDir).string();
    (void)writeFileAtomic(deps_.jobFile, toIndentedJson(j));
}

bool Downloader::restoreInterrupted() {
    std::optional<Interrupted> found;
    if (!deps_.jobFile.empty()) {
        if (auto text = readFile(deps_.jobFile)) {
            if (auto j = parseJson(*text); j && j->is_object()) {
                if (const std::string dir = textOf(*j, "partDir"); !dir.empty())
                    found = interruptedIn(dir);
            }
        }
    }
    if (!found && deps_.downloadDir) {
        // The newest download left in the default folder.
        for (const fs::path& dir : partFoldersIn(deps_.downloadDir())) {
            auto f = interruptedIn(dir);
            if (f && (!found || f->at > found->at)) found = std::move(f);
        }
    }
    if (!found) return false;

    const Json& m = found->manifest;
    auto job = std::make_shared<Job>();
    job->caller = identityOf(*found);
    {
        // Not shared with any task yet; held so that it is filled as every job is.
        MutexLock own(job->mu);
        job->URL = textOf(m, "url");
        job->DestDir = found->partDir.parent_path().parent_path().string();
        job->Filename = textOf(m, "filename");
        if (job->Filename.empty() || safeFilename(job->Filename) != job->Filename)
            job->Filename = filenameFromURL(job->URL, "");
        job->Filename = fitFilename(job->Filename);
        job->overwrite = flagOf(m, "overwrite");
        if (!job->overwrite) {
            // Someone may have made a file of that name since; the join of a
            // job never takes a file it did not make. A file the job made
            // itself exists only after its join, which a resumable job never
            // reached.
            const std::string wanted = job->Filename;
            // A copy: the check runs in the caller's scope, where the analysis
            // cannot see the lock held.
            const std::string destDir = job->DestDir;
            job->Filename = freeFilename(wanted, [&](const std::string& name) {
                return asCaller(job->caller,
                                [&] {
                                    std::error_code ec;
                                    return fs::exists(fs::path(destDir) / name, ec) || ec;
                                })
                    .value_or(true);
            });
            if (job->Filename != wanted) {
                job->notice = "A file named " + wanted +
                              " exists already and was kept; this one is " + "saved as " +
                              job->Filename + ".";
            }
        }
        job->ID = textOf(m, "id");
        if (job->ID.empty()) job->ID = formatLocal(Clock::now(), "%Y%m%d-%H%M%S");
        job->Size = found->size;
        job->RangeSupported = true;
        job->Mode = parseDownloadMode(textOf(m, "mode"));
        job->Duplicate = flagOf(m, "duplicate") && job->Mode == DownloadMode::stable;
        job->ExpectedSHA = lowerAscii(trimSpace(textOf(m, "expectedSha256")));
        if (const auto it = m.find("links"); it != m.end() && it->is_array()) {
            for (const Json& l : *it) {
                if (l.is_string()) job->Links.push_back(l.get<std::string>());
            }
        }
        job->connections = static_cast<int>(
            std::clamp<int64_t>(integerOf(m, "connectionsPerLink").value_or(0), 0, 16));
        job->gate = std::make_shared<ConnectionGate>(
            job->connections > 0 ? job->connections : deps_.connectionsPerLink);
        job->limit = std::make_shared<RateLimit>(integerOf(m, "maxBps").value_or(0));
        job->etag = textOf(m, "etag");
        job->lastModified = textOf(m, "lastModified");
        job->DestPath = (fs::path(job->DestDir) / job->Filename).string();
        job->PartDir = found->partDir.string();
        job->Chunks = std::move(found->chunks);
        int64_t have = 0;
        for (ChunkState& c : job->Chunks) {
            c.Bytes = std::min(sizeOnDisk(partFile(found->partDir, c.Index)), c.length());
            have += c.Bytes;
        }
        job->Status = JobStatus::paused;
        job->Paused = true;
        job->StartedAt = Clock::now();
        job->FinishedAt = job->StartedAt;
        job->Message = fmt::format(
            "Paused — Veltrano stopped during this download; the {} of {} bytes fetched so far are "
            "kept in {} — Resume goes on from them.",
            have, job->Size, job->PartDir);
        job->run->ended = true;
    }
    MutexLock g(mu_);
    {
        MutexLock jg(current_->mu);
        if (current_->Status != JobStatus::idle) return false;  // a job was started meanwhile
    }
    current_ = std::move(job);
    return true;
}

}  // namespace veltrano
