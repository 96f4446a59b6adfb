/*
 * Turns the saved queue into the queue file's JSON and back, and loads that file at start.
 * queueFileJson writes each waiting entry, and the starting one when there is one, with the full
 * request and its owner ids. parseQueueFile reads them back through entryOf, counting unreadable
 * entries instead of failing, and picks a next id above every id it read. loadQueueFile treats a
 * missing file as an empty queue and moves any file that failed or lost entries to the aside path;
 * when that move fails, the queue is marked not writable.
 */
#include "download/queue_file.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include <fmt/format.h>

#include "common/files.h"

namespace veltrano {
namespace {

constexpr int kQueueFileVersion = 1;

// Every request field is written, even an empty one; uid, gid and groups appear only when the
// request has a caller.
Json entryJson(const QueuedDownload& q) {
    const DownloadRequest& r = q.request;
    Json j = Json::object();
    j["id"] = q.id;
    j["url"] = r.url;
    j["chunks"] = r.chunks;
    j["filename"] = r.filename;
    j["expectedSha256"] = r.expectedSHA;
    j["mode"] = modeName(r.mode);
    j["duplicate"] = r.duplicate;
    j["destDir"] = r.destDir;
    j["links"] = r.links;
    j["overwrite"] = r.overwrite;
    j["connectionsPerLink"] = r.connectionsPerLink;
    j["maxBps"] = r.maxBps;
    if (r.caller) {
        j["uid"] = r.caller->uid;
        j["gid"] = r.caller->gid;
        j["groups"] = r.caller->groups;
    }
    return j;
}

// Only a non-negative integer up to UINT32_MAX is an id: -1, 2.5 or 4294967296 give none.
std::optional<std::uint32_t> idOf(const Json& v) {
    if (!v.is_number_unsigned() || v.get<uint64_t>() > UINT32_MAX) return std::nullopt;
    return static_cast<std::uint32_t>(v.get<uint64_t>());
}

// The owner an entry names: the program's own when it names none; none at
// all when it names one badly, since the download may run as nobody else.
std::optional<ActingAs> ownerOf(const Json& e) {
    const auto uid = e.find("uid");
    const auto gid = e.find("gid");
    // No owner key at all means the program itself. A groups key alone, or only one of uid and
    // gid, rejects the entry.
    if (uid == e.end() && gid == e.end() && !e.contains("groups")) return ActingAs{};
    if (uid == e.end() || gid == e.end()) return std::nullopt;
    const auto u = idOf(*uid);
    const auto g = idOf(*gid);
    if (!u || !g) return std::nullopt;
    Caller c{.uid = *u, .gid = *g, .groups = {}};
    if (const auto groups = e.find("groups"); groups != e.end()) {
        // A groups value that is not a list, or one bad group id, rejects the whole owner instead
        // of dropping that group.
        if (!groups->is_array()) return std::nullopt;
        for (const Json& v : *groups) {
            const auto id = idOf(v);
            if (!id) return std::nullopt;
            c.groups.push_back(*id);
        }
    }
    return ActingAs(std::move(c));
}

std::optional<QueuedDownload> entryOf(const Json& e) {
    if (!e.is_object()) return std::nullopt;
    QueuedDownload q;
    DownloadRequest& r = q.request;
    std::string mode;
    FieldReader f(e);
    f.get("id", q.id).get("url", r.url).get("chunks", r.chunks).get("filename", r.filename);
    f.get("expectedSha256", r.expectedSHA).get("mode", mode).get("duplicate", r.duplicate);
    f.get("destDir", r.destDir).get("links", r.links).get("overwrite", r.overwrite);
    f.get("connectionsPerLink", r.connectionsPerLink).get("maxBps", r.maxBps);
    // Ids start at 1 and an address is required, besides every field reading as its type.
    if (!f.ok() || q.id < 1 || r.url.empty()) return std::nullopt;
    auto owner = ownerOf(e);
    if (!owner) return std::nullopt;
    r.caller = std::move(*owner);
    r.mode = parseDownloadMode(mode);
    // The bounds the request endpoints keep, whatever the file says.
    r.chunks = std::clamp(r.chunks, 1, kMaxChunks);
    // For example, 40 connections become 16 and -3 become 0; a negative maxBps becomes 0, which is
    // no limit.
    r.connectionsPerLink = std::clamp(r.connectionsPerLink, 0, 16);
    r.maxBps = std::max<int64_t>(r.maxBps, 0);
    return q;
}

}  // namespace

Json queueFileJson(const SavedQueue& queue) {
    Json list = Json::array();
    for (const QueuedDownload& q : queue.waiting) list.push_back(entryJson(q));
    Json j = Json::object();
    j["version"] = kQueueFileVersion;
    j["nextId"] = queue.nextId;
    j["queue"] = std::move(list);
    if (queue.starting) j["starting"] = entryJson(*queue.starting);
    return j;
}

Result<ReadQueue> parseQueueFile(std::string_view text) {
    auto parsed = parseJson(text);
    if (!parsed) return fail(parsed.error());
    const Json& j = *parsed;
    if (!j.is_object()) return fail(fmt::format("it holds {}, not a queue", jsonTypeName(j)));
    const auto list = j.find("queue");
    if (list == j.end() || !list->is_array()) return fail("it has no \"queue\" list");
    ReadQueue out;
    int highest = 0;
    for (const Json& e : *list) {
        auto q = entryOf(e);
        // One bad entry is counted and passed over; the others still load.
        if (!q) {
            ++out.skipped;
            continue;
        }
        highest = std::max(highest, q->id);
        out.queue.waiting.push_back(std::move(*q));
    }
    if (const auto s = j.find("starting"); s != j.end()) {
        // An unreadable starting entry leaves starting empty and counts as skipped too.
        out.queue.starting = entryOf(*s);
        if (out.queue.starting)
            highest = std::max(highest, out.queue.starting->id);
        else
            ++out.skipped;
    }
    // A missing or non-integer nextId starts at 1.
    int next = 1;
    if (const auto n = j.find("nextId"); n != j.end() && n->is_number_integer())
        next = static_cast<int>(std::clamp<int64_t>(n->get<int64_t>(), 1, INT32_MAX));
    // Ids are never given twice, whatever the file says the next one is.
    out.queue.nextId = std::max(next, highest < INT32_MAX ? highest + 1 : highest);
    return out;
}

LoadedQueue loadQueueFile(const std::filesystem::path& path, const std::filesystem::path& aside) {
    LoadedQueue out;
    auto text = readFile(path);
    // A missing file is an empty, writable queue with no warning; any other read error goes on to
    // the aside rename.
    if (!text && text.error().sysErrno() == ENOENT) return out;
    Result<ReadQueue> read = text ? parseQueueFile(*text) : Result<ReadQueue>(fail(text.error()));
    // Only a file read whole is taken as is; one with skipped entries is still used below, after
    // being moved aside.
    if (read && read->skipped == 0) {
        out.queue = std::move(read->queue);
        return out;
    }
    std::error_code ec;
    // The error is reported in ec, not thrown.
    std::filesystem::rename(path, aside, ec);
    std::string kept = "it is kept as " + aside.string();
    if (ec) {
        // Saving the queue would replace what could not be read.
        out.writable = false;
        kept = fmt::format(
            "it could not be kept aside ({}), so it stays as it is and the queue "
            "is not saved until the next start",
            ec.message());
    }
    // A file that could not be read or parsed leaves the queue empty.
    if (!read) {
        out.warning =
            fmt::format("download queue: {} could not be read ({}); {}, and the queue starts empty",
                        path.string(), read.error().message(), kept);
        return out;
    }
    out.warning = fmt::format(
        "download queue: {} of the entries in {} could not be read and are left out; {}",
        read->skipped, path.string(), kept);
    out.queue = std::move(read->queue);
    return out;
}

}  // namespace veltrano
