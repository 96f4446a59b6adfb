/*
 * Keeps the table of torrent jobs, mirrors it to a JSON file and drives each job's run. Records
 * are read once at construction and rewritten whole by a saver thread, which merges save requests
 * and first hands on per-link byte counts. A run finds its metadata (the stored .torrent, or peers
 * of a magnet), opens the chosen files, then loops: it announces to trackers and starts peer
 * workers, which report pieces, bans and write errors into a shared PeerBook. Where both are held,
 * the manager's mu_ is taken before a job's mu. Each job's liveTasks counts the tasks that may
 * still write its files.
 */
#include "torrent/manager.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <set>

#include <fmt/format.h>

#include "common/files.h"
#include "common/format.h"
#include "common/identity_scope.h"
#include "common/sha1.h"
#include "common/stop_sleep.h"
#include "torrent/peer_wire.h"
#include "torrent/storage.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;

// The time formatRFC3339Nano wrote; kZeroTime when the text is not one.
Time parseRFC3339(std::string_view s) {
    // Reads all `len` characters at `at` as one number. A field that runs past the text's end, or
    // has characters left over after the number, fails. The separators between fields are not
    // checked.
    auto num = [&](size_t at, size_t len, int& out) {
        if (at + len > s.size()) return false;
        auto [p, ec] = std::from_chars(s.data() + at, s.data() + at + len, out);
        return ec == std::errc() && p == s.data() + at + len;
    };
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
    if (!num(0, 4, y) || !num(5, 2, mo) || !num(8, 2, d) || !num(11, 2, h) || !num(14, 2, mi) ||
        !num(17, 2, sec))
        return kZeroTime;
    // Position 19 is just past the seconds. From here the fraction and the zone are both optional,
    // and no zone (or a trailing Z) leaves the offset zero.
    size_t at = 19;
    std::chrono::nanoseconds frac{0};
    if (at < s.size() && s[at] == '.') {
        // The first fraction digit is worth 100,000,000 ns and each later one a tenth of the one
        // before: ".25" gives 200,000,000 + 50,000,000 = 250,000,000 ns. Past the ninth digit the
        // scale is 0, so further digits add nothing.
        int64_t scale = 100'000'000;
        for (++at; at < s.size() && s[at] >= '0' && s[at] <= '9'; ++at, scale /= 10)
            frac += std::chrono::nanoseconds((s[at] - '0') * scale);
    }
    std::chrono::minutes offset{0};
    if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
        int oh = 0, om = 0;
        // The minutes are read at at + 4, past the colon of "+hh:mm", which is not checked.
        // "-05:30" gives an offset of -330 minutes.
        if (!num(at + 1, 2, oh) || !num(at + 4, 2, om)) return kZeroTime;
        offset = std::chrono::minutes(oh * 60 + om) * (s[at] == '-' ? -1 : 1);
    }
    const std::chrono::sys_days day =
        std::chrono::year(y) / std::chrono::month(unsigned(mo)) / std::chrono::day(unsigned(d));
    // Subtracting the offset turns local time into UTC: 12:00 at +02:00 becomes 10:00.
    return std::chrono::time_point_cast<Clock::duration>(day + std::chrono::hours(h) +
                                                         std::chrono::minutes(mi) +
                                                         std::chrono::seconds(sec) + frac - offset);
}

// The message of a run among its peers at `now`: the connections open and
// the time to the next announce in whole seconds, the way durations read
// everywhere (1800 s is 30m0s).
std::string connectedMessageLocked(const TorrentJob& job, Time now) REQUIRES(job.mu) {
    // ceil rounds a partial second up, so 0.2 s left shows as one second rather than zero. An
    // announce already past, or none planned (kZeroTime), clamps to zero.
    const auto left = std::max(std::chrono::seconds(0),
                               std::chrono::ceil<std::chrono::seconds>(job.nextAnnounceAt - now));
    if (job.Peers == 0) {
        return fmt::format("Looking for peers that answer. (Announce again in {})",
                           formatDuration(left));
    }
    return fmt::format("Connected to {} peer(s) — downloading pieces. (Announce again in {})",
                       job.Peers, formatDuration(left));
}

// The torrent's files as the page lists them ("files": path, length,
// whether chosen, bytes held), and while some are left out, what the
// chosen ones come to ("wantedSize", "wantedDone"). Caller holds job.mu.
void addFilesLocked(Json& j, const TorrentJob& job, const TorrentMeta& meta) REQUIRES(job.mu) {
    // Index k stays the torrent's own file index, pads included, so the page can send these
    // indexes back to chooseFiles.
    Json files = Json::array();
    int64_t wantedSize = 0, wantedDone = 0;
    for (size_t k = 0; k < meta.Files.size(); ++k) {
        const TorrentFile& f = meta.Files[k];
        if (f.Pad) continue;
        int64_t done = 0;
        // A file's bytes lie in pieces Offset/PieceLength through (Offset+Length-1)/PieceLength.
        // With PieceLength 100, a file at Offset 150 with Length 100 spans pieces 1 and 2, each
        // overlapping it by 50 bytes, so holding only piece 2 gives done 50. An empty file, or an
        // unknown piece length, counts nothing.
        if (f.Length > 0 && meta.PieceLength > 0) {
            for (int64_t i = f.Offset / meta.PieceLength;
                 i <= (f.Offset + f.Length - 1) / meta.PieceLength && i < meta.pieceCount(); ++i) {
                // Have is indexed without a check; snapshotJob calls this only once Have has one
                // entry per piece of meta.
                if (!job.Have[static_cast<size_t>(i)]) continue;
                const int64_t start = meta.pieceOffset(static_cast<int>(i));
                const int64_t end = start + meta.pieceSize(static_cast<int>(i));
                done += std::min(end, f.Offset + f.Length) - std::max(start, f.Offset);
            }
        }
        const bool wanted = !job.skipped.contains(static_cast<int>(k));
        if (wanted) {
            wantedSize += f.Length;
            wantedDone += done;
        }
        files.push_back(table({{"index", static_cast<int64_t>(k)},
                               {"path", f.Path},
                               {"length", f.Length},
                               {"wanted", wanted},
                               {"done", done}}));
    }
    j["files"] = std::move(files);
    // The wanted totals are sent only while something is left out; otherwise they would equal the
    // torrent's totals.
    if (!job.skipped.empty()) {
        j["wantedSize"] = wantedSize;
        j["wantedDone"] = wantedDone;
    }
}

// The next announce as a time of day, for the page to count down to.
void noteNextAnnounce(TorrentJob& job, std::chrono::steady_clock::time_point at) {
    // The wait left on the steady clock is added to the wall clock's now, so a plan 90 s away
    // becomes now plus 90 s. Both clocks are read before the lock is taken.
    const Time when = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                         at - std::chrono::steady_clock::now());
    MutexLock jl(job.mu);
    job.nextAnnounceAt = when;
}

std::string saveDirOf(const TorrentJob& job) {
    MutexLock jl(job.mu);
    return job.SaveDir;
}

// The trackers of the job's magnet link, which a .torrent's lists are joined with.
std::vector<std::string> magnetTrackersOf(const TorrentJob& job) {
    MutexLock jl(job.mu);
    // Trackers noted at the add are used as they stand. A job loaded from disk has none noted, so
    // its magnet text is parsed again on each call. A .torrent job with no magnet, or a magnet
    // that does not parse, gets none.
    if (!job.magnetTrackers.empty() || job.Magnet.empty()) return job.magnetTrackers;
    if (auto link = parseMagnet(job.Magnet)) return link->trackers;
    return {};
}

// substr clamps n to the length, so a text shorter than n comes back whole.
std::string first(std::string_view s, size_t n) { return std::string(s.substr(0, n)); }

// A stored id: a whole number that fits 32 bits unsigned.
std::optional<std::uint32_t> storedID(const Json& v) {
    // A JSON integer may be held signed or unsigned, so each kind is bounds-checked separately. A
    // fraction, a string or a negative number is not an id.
    if (!v.is_number_integer()) return std::nullopt;
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u > UINT32_MAX) return std::nullopt;
        return static_cast<std::uint32_t>(u);
    }
    const auto i = v.get<std::int64_t>();
    if (i < 0 || i > static_cast<std::int64_t>(UINT32_MAX)) return std::nullopt;
    return static_cast<std::uint32_t>(i);
}

// The owner a record names ("uid", "gid", "groups"): nullopt inside when it
// names none (the program's own), an error when it names one badly.
std::optional<ActingAs> storedCaller(const Json& rec) {
    const auto uid = rec.find("uid");
    const auto gid = rec.find("gid");
    // The outer optional says whether the record can be used at all; an empty ActingAs inside
    // means the program acts as itself. A record with no uid, gid or groups gives that empty
    // owner.
    if (uid == rec.end() && gid == rec.end() && !rec.contains("groups")) return ActingAs{};
    // uid without gid, gid without uid, or groups alone is refused rather than read as the
    // program's own.
    if (uid == rec.end() || gid == rec.end()) return std::nullopt;
    Caller c;
    const auto u = storedID(*uid);
    const auto g = storedID(*gid);
    if (!u || !g) return std::nullopt;
    c.uid = *u;
    c.gid = *g;
    if (auto groups = rec.find("groups"); groups != rec.end()) {
        // Any groups entry that is not a valid id refuses the whole record, so a partial group
        // list is never used.
        if (!groups->is_array()) return std::nullopt;
        for (const Json& v : *groups) {
            const auto id = storedID(v);
            if (!id) return std::nullopt;
            c.groups.push_back(*id);
        }
    }
    return ActingAs(std::move(c));
}

// Where each file of a job lies, absolute, so that two spellings of one
// save directory compare equal.
std::vector<std::filesystem::path> placedFiles(const std::string& saveDir,
                                               const TorrentMeta& meta) {
    std::error_code ec;
    // When absolute fails, the text is kept as given. lexically_normal works on the text only:
    // "d/./a" and "d/a" match, but nothing on disk is looked at.
    std::filesystem::path dir = std::filesystem::absolute(saveDir, ec);
    if (ec) dir = saveDir;
    std::vector<std::filesystem::path> out;
    for (const TorrentFile& f : meta.Files)
        if (!f.Pad) out.push_back((dir / f.Path).lexically_normal());
    return out;
}

// The first of `mine` that is one of `theirs`, lies inside one of them or
// is a folder one of them needs.
std::optional<std::filesystem::path> firstClash(const std::vector<std::filesystem::path>& mine,
                                                const std::vector<std::filesystem::path>& theirs) {
    // folders gets every ancestor directory of their files, short of the root: /d/a/x adds /d/a
    // and /d.
    std::set<std::filesystem::path> files(theirs.begin(), theirs.end()), folders;
    for (const auto& p : theirs)
        for (auto d = p.parent_path(); d != d.root_path() && !d.empty(); d = d.parent_path())
            folders.insert(d);
    // Three cases clash. The first is the same path. The second is a path of mine that is a folder
    // of theirs (mine /d/a beside their /d/a/x). The third is a path of mine below one of their
    // files (mine /d/a/x/y beside their /d/a/x), whose folder could not be made.
    for (const auto& p : mine) {
        if (files.contains(p) || folders.contains(p)) return p;
        for (auto d = p.parent_path(); d != d.root_path() && !d.empty(); d = d.parent_path())
            if (files.contains(d)) return p;
    }
    return std::nullopt;
}

// How long a removal waits for the job's writers to end after its stop.
constexpr std::chrono::seconds kWritersEndWait{30};

// `base` doubled `times` times, at most `cap`.
std::chrono::milliseconds backoff(std::chrono::milliseconds base, int times,
                                  std::chrono::milliseconds cap) {
    std::chrono::milliseconds wait = base;
    // Doubling stops once wait reaches the cap, so a large `times` cannot overflow. With base 2 s,
    // times 3 and cap 10 s the wait goes 2, 4, 8, 16, and min gives 10 s. A times of 0 or less
    // gives base, still capped.
    for (int i = 0; i < times && wait < cap; ++i) wait *= 2;
    return std::min(wait, cap);
}

// The tracker lists the announcing client too: our own port on one of our
// links' addresses is never a peer.
bool isOwnAddress(const PeerAddr& peer, const std::vector<Link>& links) {
    // Only the port this client announces with marks our own address; the same IP on another port
    // is a real peer.
    if (peer.Port != TorrentManager::kPort) return false;
    return std::ranges::any_of(links, [&](const Link& l) { return l.ip == peer.IP; });
}

// Whether a write failed for want of room: the disk, or the user's quota.
bool isDiskFull(const Error& e) {
    const auto code = e.sysErrno();
#ifdef EDQUOT
    // EDQUOT is not defined on every platform, so the quota case is counted only where it exists.
    if (code == EDQUOT) return true;
#endif
    return code == ENOSPC;
}

// What the user reads when the disk refused a verified piece.
std::string writeFailedMessage(const Error& e) {
    if (isDiskFull(e))
        return "The disk is full: " + e.message() +
               ". Every verified piece is kept; make room and press Resume to continue.";
    return "Could not write to disk: " + e.message() +
           ". Every verified piece is kept; press Resume to try again.";
}

}  // namespace

// Uses the standard alphabet only. '-', '_', whitespace, and '=' anywhere but the end fail, naming
// the byte's position. Trailing '=' are stripped first, so padding is optional.
Result<std::string> decodeBase64(std::string_view text) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    while (!text.empty() && text.back() == '=') text.remove_suffix(1);
    // After padding is stripped, one leftover character carries only 6 bits, too few for a byte.
    // Two or three leftover characters give one or two bytes.
    if (text.size() % 4 == 1) return fail("illegal base64 data: the length is not possible");
    std::string out;
    out.reserve(text.size() * 3 / 4);
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const int v = value(text[i]);
        if (v < 0) return fail(fmt::format("illegal base64 data at input byte {}", i));
        // Each character adds 6 bits, and a byte is taken once 8 are gathered. Three characters
        // give 18 bits: two bytes, with 2 bits left over and dropped. Bits shifted off the top of
        // acc belong to bytes already taken.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    return out;
}

// Writes the persisted fields under the names load reads; the caller holds job.mu. An absent
// skippedFiles or partialPieces reads back as empty in load.
Json torrentRecordLocked(const TorrentJob& job) {
    Json j = Json::object();
    j["id"] = job.ID;
    j["name"] = job.Name;
    j["infoHash"] = job.InfoHashHex;
    if (!job.Magnet.empty()) j["magnet"] = job.Magnet;
    if (!job.TorrentB64.empty()) j["torrentB64"] = job.TorrentB64;
    j["saveDir"] = job.SaveDir;
    j["status"] = torrentStatusName(job.Status);
    if (!job.Message.empty()) j["message"] = job.Message;
    j["totalSize"] = job.TotalSize;
    j["pieceLength"] = job.PieceLength;
    j["pieceCount"] = job.PieceCount;
    // null marks a job whose metadata is not known yet; load then leaves Have empty.
    if (job.Have.empty()) {
        j["have"] = nullptr;
    } else {
        Json have = Json::array();
        for (bool b : job.Have) have.push_back(b);
        j["have"] = std::move(have);
    }
    j["downloaded"] = job.Downloaded;
    j["peers"] = job.Peers;
    j["addedAt"] = formatRFC3339Nano(job.AddedAt);
    if (job.caller) {
        j["uid"] = job.caller->uid;
        j["gid"] = job.caller->gid;
        if (!job.caller->groups.empty()) j["groups"] = job.caller->groups;
    }
    // Left out for a record that never noted its files, so load sets createdKnown false again and
    // such a job keeps telling its files by size after every restart.
    if (job.createdKnown) j["createdFiles"] = job.created;
    // Always written, so a record saved here never falls back to flat on load, which reads
    // anything but "folder" as flat.
    j["layout"] = job.Layout == TorrentLayout::folder ? "folder" : "flat";
    if (!job.skipped.empty()) j["skippedFiles"] = job.skipped;
    if (!job.partial.empty()) {
        Json partial = Json::object();
        // JSON object keys are texts, so piece indexes are written in decimal; load parses them
        // back with from_chars.
        for (const auto& [index, at] : job.partial) partial[std::to_string(index)] = at;
        j["partialPieces"] = std::move(partial);
    }
    return j;
}

namespace {

// Bytes per second since the previous sample (0 for the first), which then
// moves to `bytes` at `now`.
double takeRate(int64_t bytes, int64_t& prevBytes, Time& prevAt, Time now) {
    // Example: 3,000,000 bytes more over 2 s gives 1,500,000 B/s. A count that fell, as when a
    // recheck takes a piece off Downloaded, gives 0 rather than a negative rate. Zero elapsed time
    // keeps the rate at 0 but still moves the sample.
    double rate = 0;
    if (prevAt != kZeroTime) {
        const double secs = std::chrono::duration<double>(now - prevAt).count();
        if (secs > 0) rate = std::max(0.0, double(bytes - prevBytes) / secs);
    }
    prevBytes = bytes;
    prevAt = now;
    return rate;
}

}  // namespace

// Each call moves the job's and its peers' rate samples, so a rate covers the time since the
// previous snapshot by any caller. That is why the job is taken non-const.
TorrentSnapshot snapshotJob(TorrentJob& job, Time now) {
    MutexLock lock(job.mu);
    const double rate = takeRate(job.Downloaded, job.prevDownloaded, job.prevSampleAt, now);
    Json j = Json::object();
    j["id"] = job.ID;
    j["name"] = job.Name;
    j["infoHash"] = job.InfoHashHex;
    j["status"] = torrentStatusName(job.Status);
    // Only a run among its peers gets the live text. Any other state shows the stored Message,
    // which setJobStatus writes while clearing connected.
    const bool amongPeers = job.connected && job.Status == TorrentStatus::downloading;
    if (amongPeers) {
        j["message"] = connectedMessageLocked(job, now);
    } else if (!job.Message.empty()) {
        j["message"] = job.Message;
    }
    j["totalSize"] = job.TotalSize;
    j["pieceLength"] = job.PieceLength;
    j["pieceCount"] = job.PieceCount;
    j["haveCount"] = std::ranges::count(job.Have, true);
    j["downloaded"] = job.Downloaded;
    j["peers"] = job.Peers;
    j["addedAt"] = formatRFC3339Nano(job.AddedAt);
    if (!job.SaveDir.empty()) j["saveDir"] = job.SaveDir;
    // A countdown is shown only for a running, downloading job with an announce planned.
    if (job.running && job.Status == TorrentStatus::downloading && job.nextAnnounceAt != kZeroTime)
        j["nextAnnounceAt"] = formatRFC3339Nano(job.nextAnnounceAt);
    if (rate != 0) j["rateBps"] = rate;
    if (!job.Have.empty()) j["haveBits"] = haveBits(job.Have);
    if (!job.pieceProgress.empty()) {
        Json progress = Json::object();
        for (const auto& [index, bytes] : job.pieceProgress)
            progress[std::to_string(index)] = bytes;
        j["pieceProgress"] = std::move(progress);
    }
    // The file list needs Have sized to the metadata, which addFilesLocked indexes without a
    // check.
    if (job.meta && job.Have.size() == static_cast<size_t>(job.meta->pieceCount()))
        addFilesLocked(j, job, *job.meta);
    if (!job.peerList.empty()) {
        Json peers = Json::array();
        for (auto& [address, p] : job.peerList) {
            const double peerRate = takeRate(p.bytes, p.prevBytes, p.prevSampleAt, now);
            peers.push_back(table({{"address", address},
                                   {"link", p.link},
                                   {"downloaded", p.bytes},
                                   {"rateBps", peerRate}}));
        }
        j["peerList"] = std::move(peers);
    }
    return j;
}

// load runs before the saver thread starts, so the thread never sees a half-read table. The peer
// id is made first; every announce and metadata fetch uses it.
TorrentManager::TorrentManager(TorrentDeps deps, std::filesystem::path path)
    : deps_(std::move(deps)), path_(std::move(path)) {
    peerID_ = makePeerID();
    load();
    saver_ = std::jthread([this](std::stop_token stop) { saveLoop(stop); });
}

// Requests merge: any number of them before the saver wakes cost one write, and bytes for a link
// add up until flushSaves hands them on. The notify comes after the lock is released.
void TorrentManager::requestSave(const std::string& linkName, uint64_t bytes) {
    {
        MutexLock lock(saveMu_);
        saveWanted_ = true;
        if (!linkName.empty()) usageDue_[linkName] += bytes;
    }
    saveCv_.notify_one();
}

// The flag and the usage are taken under saveMu_ and the work is done without it. A request
// arriving meanwhile sets the flag again and is written in the next round. When nothing is wanted,
// nothing is written or handed on.
void TorrentManager::flushSaves() {
    std::map<std::string, uint64_t> usage;
    {
        MutexLock lock(saveMu_);
        if (!saveWanted_) return;
        saveWanted_ = false;
        usage.swap(usageDue_);
    }
    if (deps_.addUsage)
        for (const auto& [link, bytes] : usage) deps_.addUsage(link, bytes);
    save();
}

// wait returns false when the stop comes with no request pending. A request that arrives later is
// written by the destructor's flushSaves.
void TorrentManager::saveLoop(std::stop_token stop) {
    while (!stop.stop_requested()) {
        {
            MutexLock lock(saveMu_);
            if (!lock.wait(saveCv_, stop, [this]() REQUIRES(saveMu_) { return saveWanted_; }))
                return;
        }
        flushSaves();
    }
}

// The order matters. Every run is stopped, then the tasks are joined so their last requestSave
// calls land, and only then is the saver stopped and one final flush made.
TorrentManager::~TorrentManager() {
    {
        MutexLock lock(mu_);
        for (auto& [id, job] : jobs_) {
            MutexLock jl(job->mu);
            job->stop.request_stop();
        }
    }
    tasks_.join();
    saver_.request_stop();
    saver_.join();
    flushSaves();
}

bool TorrentManager::waitIdle(std::chrono::milliseconds timeout) {
    return tasks_.waitIdle(timeout);
}

// A missing or unreadable file, or one that is not a JSON array, leaves the table empty. A record
// is skipped on its own if it is not an object, has a field of the wrong type, lacks an id or info
// hash, or names its owner badly.
void TorrentManager::load() {
    auto text = readFile(path_);
    if (!text) return;
    auto parsed = parseJson(*text);
    if (!parsed || !parsed->is_array()) return;
    MutexLock lock(mu_);
    for (const Json& rec : *parsed) {
        if (!rec.is_object()) continue;
        auto job = std::make_shared<TorrentJob>();
        MutexLock jl(job->mu);
        std::string status, addedAt, layout;
        FieldReader r(rec);
        r.get("id", job->ID).get("name", job->Name).get("infoHash", job->InfoHashHex);
        r.get("magnet", job->Magnet).get("torrentB64", job->TorrentB64);
        r.get("saveDir", job->SaveDir).get("status", status).get("message", job->Message);
        r.get("totalSize", job->TotalSize).get("pieceLength", job->PieceLength);
        r.get("pieceCount", job->PieceCount).get("downloaded", job->Downloaded);
        r.get("addedAt", addedAt).get("layout", layout);
        if (!r.ok() || job->ID.empty() || job->InfoHashHex.empty()) continue;
        // A job whose owner cannot be read is not run as anybody else.
        auto caller = storedCaller(rec);
        if (!caller) continue;
        job->caller = std::move(*caller);
        // A createdFiles list marks a record that notes the files it made; without it, the job
        // tells its files by size. Entries that are not strings are dropped.
        if (auto created = rec.find("createdFiles"); created != rec.end() && created->is_array()) {
            for (const Json& p : *created)
                if (p.is_string()) job->created.insert(p.get<std::string>());
        } else {
            job->createdKnown = false;
        }
        if (auto have = rec.find("have"); have != rec.end() && have->is_array()) {
            // Anything but true, including null or a number, reads as a piece not held.
            for (const Json& b : *have) job->Have.push_back(b.is_boolean() && b.get<bool>());
        }
        if (auto skipped = rec.find("skippedFiles"); skipped != rec.end() && skipped->is_array()) {
            // Indexes must be non-negative and fit an int. Others are dropped, and duplicates
            // collapse in the set.
            for (const Json& v : *skipped)
                if (v.is_number_integer() && v.get<int64_t>() >= 0 && v.get<int64_t>() < INT32_MAX)
                    job->skipped.insert(static_cast<int>(v.get<int64_t>()));
        }
        if (auto partial = rec.find("partialPieces");
            partial != rec.end() && partial->is_object()) {
            // A key must be a whole decimal number with no trailing text, and its offset must be
            // non-negative. A bad entry is dropped alone.
            for (const auto& [key, v] : partial->items()) {
                int index = -1;
                auto [p, ec] = std::from_chars(key.data(), key.data() + key.size(), index);
                if (ec == std::errc() && p == key.data() + key.size() && index >= 0 &&
                    v.is_number_integer() && v.get<int64_t>() >= 0)
                    job->partial.emplace(index, v.get<int64_t>());
            }
        }
        job->Status = parseTorrentStatus(status);
        // A run that was active when the program stopped is queued again, so resumeAll restarts
        // it. Paused, done and error stay as they were.
        if (job->Status == TorrentStatus::downloading || job->Status == TorrentStatus::metadata ||
            job->Status == TorrentStatus::queued) {
            job->Status = TorrentStatus::queued;
            job->Message = "resumed after restart";
        }
        // A magnet job's metadata is not kept: it starts again with none held.
        if (job->TorrentB64.empty()) {
            // A magnet job's metadata is fetched again and its piece count is unknown until then,
            // so no held pieces or parts-file offsets can be matched to it.
            job->Have.clear();
            job->partial.clear();
        }
        job->AddedAt = parseRFC3339(addedAt);
        job->Layout = layout == "folder" ? TorrentLayout::folder : TorrentLayout::flat;
        job->Peers = 0;
        const std::string id = job->ID;
        // Released because storedMeta takes job.mu itself.
        jl.unlock();
        // Its file list, for the page to choose from before it runs again
        // (a finished job too); a .torrent that does not parse is reported
        // by its run.
        (void)storedMeta(*job);
        // A later record with the same id replaces the earlier one in the table.
        jobs_[id] = std::move(job);
    }
}

void TorrentManager::save() {
    MutexLock lock(mu_);
    saveLocked();
}

// Caller holds mu_. Records are ordered by AddedAt, so the file lists jobs in the order they were
// added. stable_sort keeps jobs added at the same instant in table order.
void TorrentManager::saveLocked() {
    std::vector<std::pair<Time, Json>> records;
    for (const auto& [id, job] : jobs_) {
        MutexLock jl(job->mu);
        records.emplace_back(job->AddedAt, torrentRecordLocked(*job));
    }
    std::ranges::stable_sort(records, {}, &std::pair<Time, Json>::first);
    Json list = Json::array();
    for (auto& [at, rec] : records) list.push_back(std::move(rec));
    (void)writeFileAtomic(path_,
                          toIndentedJson(list) + "\n");  // a failed save is retried by the next
}

void TorrentManager::resumeAll() {
    // Jobs are gathered under the locks and started after them, so mu_ is not held while tasks are
    // spawned. Only queued jobs start, and load turns every interrupted run into queued.
    std::vector<std::shared_ptr<TorrentJob>> queued;
    {
        MutexLock lock(mu_);
        for (const auto& [id, job] : jobs_) {
            MutexLock jl(job->mu);
            if (job->Status == TorrentStatus::queued) queued.push_back(job);
        }
    }
    for (auto& job : queued) runJob(job);
}

// Checks the input, the table and the disk, then adds and starts the job. The snapshot returned is
// taken before runJob, while the job is still queued.
Result<TorrentSnapshot> TorrentManager::addTorrent(const std::string& magnet,
                                                   const std::string& torrentB64,
                                                   const std::string& saveDir,
                                                   const ActingAs& caller) {
    // Either input is enough. When both are given, the .torrent supplies the metadata and the
    // magnet text is still stored.
    if (magnet.empty() && torrentB64.empty()) return fail("paste a magnet link or a .torrent file");
    std::shared_ptr<const TorrentMeta> meta;
    Sha1Digest infoHash{};
    std::string name;
    std::vector<std::string> magnetTrackers;
    if (!torrentB64.empty()) {
        auto bytes = decodeBase64(torrentB64);
        if (!bytes)
            return fail(Error::wrap("the .torrent file is not valid base64: ", bytes.error()));
        auto parsed = parseTorrentFile(*bytes);
        if (!parsed) return fail(parsed.error());
        // A new job always uses the folder layout; only older records keep flat.
        meta = std::make_shared<const TorrentMeta>(laidOut(*parsed, TorrentLayout::folder));
        infoHash = meta->InfoHash;
        name = meta->Name;
    } else {
        auto link = parseMagnet(magnet);
        if (!link) return fail(link.error());
        infoHash = link->infoHash;
        magnetTrackers = link->trackers;
        name = link->displayName;
    }
    const std::string hex = hashHex(infoHash);
    // With no name from the file or the link, the name becomes "magnet:" followed by the first 12
    // hex digits of the info hash.
    if (name.empty()) name = "magnet:" + first(hex, 12);
    auto alreadyAddedLocked = [&]() REQUIRES(mu_) -> std::optional<Error> {
        for (const auto& [id, other] : jobs_) {
            MutexLock jl(other->mu);
            if (other->InfoHashHex == hex)
                return Error::ofKind(
                    ErrorKind::exists,
                    "that torrent is already added (info hash " + first(hex, 12) + ")");
        }
        return std::nullopt;
    };
    // An empty save directory means the relative folder "downloads".
    const std::string dir = saveDir.empty() ? "downloads" : saveDir;
    // Asked first, so that a torrent added twice, or one whose files another
    // job writes, is told so rather than that its files exist; the
    // file-system checks then run without the lock.
    {
        MutexLock lock(mu_);
        if (auto dup = alreadyAddedLocked()) return fail(*dup);
        if (meta) {
            // A throwaway job carries only the save directory, which clashWithOthersLocked reads
            // from a job. Since it is not in the table, it is compared against every job.
            TorrentJob placed;
            {
                MutexLock pl(placed.mu);
                placed.SaveDir = dir;
            }
            if (auto clash = clashWithOthersLocked(placed, *meta)) return fail(*clash);
        }
    }
    // Runs without mu_, as the caller, since it touches the file system. The table may change
    // meanwhile; the second check below covers that.
    if (auto ok = checkSaveDir(dir, meta.get(), caller); !ok) return fail(ok.error());

    auto job = std::make_shared<TorrentJob>();
    const Time now = Clock::now();
    std::string id;
    {
        MutexLock jl(job->mu);
        // The id is the local time to the second, a dash, and the first 8 hex digits of the info
        // hash.
        job->ID = formatLocal(now, "%Y%m%d-%H%M%S") + "-" + first(hex, 8);
        job->Name = name;
        job->InfoHashHex = hex;
        job->Magnet = magnet;
        job->TorrentB64 = torrentB64;
        job->SaveDir = dir;
        job->Status = TorrentStatus::queued;
        job->AddedAt = now;
        job->caller = caller;
        job->magnetTrackers = std::move(magnetTrackers);
        if (meta) {
            job->meta = meta;
            job->TotalSize = meta->TotalLength;
            job->PieceLength = meta->PieceLength;
            job->PieceCount = meta->pieceCount();
            job->Have.assign(static_cast<size_t>(meta->pieceCount()), false);
        }
        id = job->ID;
    }
    TorrentSnapshot snap;
    {
        MutexLock lock(mu_);
        // Checked again under the same lock that adds the job, so two adds of one torrent that
        // both pass the first check cannot both be added. Free space is measured only here.
        if (auto dup = alreadyAddedLocked()) return fail(*dup);
        if (meta) {
            if (auto clash = clashWithOthersLocked(*job, *meta)) return fail(*clash);
            if (auto room = checkFreeSpace(dir, *meta); !room) return fail(room.error());
        }
        jobs_[id] = job;
        // The record is written before the run starts.
        saveLocked();
    }
    snap = snapshotJob(*job, now);
    runJob(job);
    return snap;
}

Result<void> TorrentManager::checkSaveDir(const std::string& dir, const TorrentMeta* meta,
                                          const ActingAs& caller) {
    // Runs as the caller, so that its permissions decide. The folder is tested for writing only
    // when an owner is named.
    return asCaller(caller, [&]() -> Result<void> {
        if (caller) {
            if (auto ok = checkWritableFolder(dir); !ok) return fail(ok.error());
        }
        if (!meta) return {};
        for (const TorrentFile& f : meta->Files) {
            if (f.Pad) continue;  // never written
            const std::filesystem::path path = filePathIn(dir, f);
            std::error_code ec;
            // symlink_status does not follow links, so even a link that points nowhere counts as
            // an existing file.
            if (std::filesystem::exists(std::filesystem::symlink_status(path, ec))) {
                return fail(ErrorKind::exists,
                            path.string() +
                                " already exists, and a torrent never overwrites a file it did "
                                "not create. Move that file away, or choose another save folder.");
            }
        }
        return {};
    });
}

// Counts only the bytes still missing. A 100 MB file with 40 MB already there needs 60 MB. A file
// that cannot be sized counts whole, and one already at or above its length needs nothing.
Result<void> TorrentManager::checkFreeSpace(const std::string& saveDir, const TorrentMeta& meta) {
    namespace fs = std::filesystem;
    uint64_t needed = 0;
    for (const TorrentFile& f : meta.Files) {
        if (f.Pad) continue;
        std::error_code ec;
        const auto have = fs::file_size(fs::path(saveDir) / f.Path, ec);
        const auto length = static_cast<uint64_t>(f.Length);
        needed += ec ? length : length - std::min<uint64_t>(length, have);
    }
    if (needed == 0) return {};
    std::error_code ec;
    fs::path dir = fs::absolute(saveDir, ec);
    // The save folder may not exist yet, so the first existing folder above it is measured. If
    // absolute failed, dir is empty and the loop is skipped.
    while (!dir.empty() && !fs::is_directory(dir, ec) && dir != dir.root_path())
        dir = dir.parent_path();
    Result<uint64_t> free = fail("unknown");
    if (deps_.freeSpace) {
        // A freeSpace dependency, when given, replaces the file-system query.
        free = deps_.freeSpace(dir);
    } else if (const auto info = fs::space(dir, ec); !ec) {
        free = static_cast<uint64_t>(info.available);
    }
    if (!free || *free >= needed) return {};  // what cannot be measured is not refused
    return fail("not enough free space in " + dir.string() + ": the torrent needs " +
                formatBytes(needed) + ", " + formatBytes(*free) + " are free");
}

// Caller holds mu_. Each other job's fields are copied under its own lock, which is released
// before its .torrent is parsed.
std::optional<std::string> TorrentManager::clashWithOthersLocked(const TorrentJob& job,
                                                                 const TorrentMeta& meta) {
    std::string saveDir;
    {
        MutexLock jl(job.mu);
        saveDir = job.SaveDir;
    }
    const auto mine = placedFiles(saveDir, meta);
    for (const auto& [id, other] : jobs_) {
        // Skipping by address lets a job already in the table be checked against all the others,
        // as magnetMeta does.
        if (other.get() == &job) continue;
        std::shared_ptr<const TorrentMeta> theirs;
        std::string theirDir, theirName, theirB64;
        TorrentLayout layout;
        {
            MutexLock jl(other->mu);
            theirs = other->meta;
            theirDir = other->SaveDir;
            theirName = other->Name;
            theirB64 = other->TorrentB64;
            layout = other->Layout;
        }
        // A job that has not run in this process has its files in its .torrent.
        if (!theirs && !theirB64.empty()) {
            // Parsed with that job's Layout, so a flat-layout job is compared where its files
            // really lie. A .torrent that does not parse, or a magnet job with no metadata, cannot
            // clash.
            auto bytes = decodeBase64(theirB64);
            if (auto parsed = bytes ? parseTorrentFile(*bytes) : fail(bytes.error()))
                theirs = std::make_shared<const TorrentMeta>(laidOut(*parsed, layout));
        }
        if (!theirs) continue;
        if (auto clash = firstClash(mine, placedFiles(theirDir, *theirs)))
            return "the torrent " + quote(theirName) + " already writes " + clash->string();
    }
    return std::nullopt;
}

// Shared pointers are copied under mu_ and the snapshots are made without it, so slow snapshots do
// not hold up the table. One `now` serves every job.
std::vector<TorrentSnapshot> TorrentManager::listSnapshots() {
    std::vector<std::shared_ptr<TorrentJob>> jobs;
    {
        MutexLock lock(mu_);
        for (const auto& [id, job] : jobs_) jobs.push_back(job);
    }
    std::vector<std::pair<Time, TorrentSnapshot>> snaps;
    const Time now = Clock::now();
    for (auto& job : jobs) {
        Time at;
        {
            MutexLock jl(job->mu);
            at = job->AddedAt;
        }
        snaps.emplace_back(at, snapshotJob(*job, now));
    }
    std::ranges::stable_sort(snaps, {}, &std::pair<Time, TorrentSnapshot>::first);
    std::vector<TorrentSnapshot> out;
    for (auto& [at, s] : snaps) out.push_back(std::move(s));
    return out;
}

// An unknown id gives nullptr. The shared pointer keeps the job alive even if it is removed
// meanwhile.
std::shared_ptr<TorrentJob> TorrentManager::job(const std::string& id) const {
    MutexLock lock(mu_);
    auto it = jobs_.find(id);
    return it == jobs_.end() ? nullptr : it->second;
}

// Clearing running lets a resume start a new run at once while the old task still winds down. Once
// a new run has replaced the stop source, the old task leaves running and the files alone. A job
// that is not running is still marked paused.
bool TorrentManager::pauseTorrent(const std::string& id) {
    auto j = job(id);
    if (!j) return false;
    {
        MutexLock jl(j->mu);
        if (j->running) {
            j->stop.request_stop();
            j->running = false;
        }
        j->Status = TorrentStatus::paused;
        j->Message = "paused by hand";
    }
    closeJobFiles(*j);
    save();
    return true;
}

// A running job counts as resumed. A done job is not restarted here; choosing more files restarts
// it.
bool TorrentManager::resumeTorrent(const std::string& id) {
    auto j = job(id);
    if (!j) return false;
    {
        MutexLock jl(j->mu);
        if (j->running || j->Status == TorrentStatus::done) return true;
        j->Status = TorrentStatus::queued;
        j->Message = "resumed by hand";
    }
    save();
    runJob(j);
    return true;
}

// The record leaves the table and the file first, so the job is gone even if deleting its files
// fails. An unknown id gives an empty result.
RemoveResult TorrentManager::removeTorrent(const std::string& id, bool deleteFiles) {
    std::shared_ptr<TorrentJob> j;
    {
        MutexLock lock(mu_);
        auto it = jobs_.find(id);
        if (it == jobs_.end()) return {};
        j = it->second;
        jobs_.erase(it);
        saveLocked();
    }
    {
        MutexLock jl(j->mu);
        j->stop.request_stop();
    }
    closeJobFiles(*j);
    RemoveResult out{.found = true};
    // Without deleteFiles, the files stay where they are once the run is stopped.
    if (!deleteFiles) return out;
    std::shared_ptr<const TorrentMeta> meta;
    std::string saveDir;
    std::vector<std::string> own;
    ActingAs caller;
    TorrentFile parts;
    bool ownParts = false;
    {
        MutexLock jl(j->mu);
        // A writer still going after a stop that long is stuck in the disk;
        // its files are left rather than deleted under it.
        if (!jl.waitFor(j->tasksEnded, kWritersEndWait,
                        [&]() REQUIRES(j->mu) { return j->liveTasks == 0; })) {
            // Every file the job made is then reported as not deleted.
            if (j->meta) out.failed = static_cast<int>(ownFilesLocked(*j, *j->meta).size());
            return out;
        }
        meta = j->meta;
        saveDir = j->SaveDir;
        if (meta) own = ownFilesLocked(*j, *meta);
        caller = j->caller;
        parts = partsFileLocked(*j);
        // The parts file is deleted only if this job made it.
        ownParts = j->created.contains(parts.Path);
    }
    if (ownParts) {
        std::error_code ec;
        (void)asCaller(caller, [&] { std::filesystem::remove(filePathIn(saveDir, parts), ec); });
    }
    if (!meta) return out;
    // Only what the job made, and as the one it made it for: a file of the
    // same name that someone else put there is neither deleted nor counted.
    for (const TorrentFile& f : meta->Files) {
        if (f.Pad) continue;
        // own lists the files ownFilesLocked grants this job; any other path is skipped.
        if (std::ranges::find(own, f.Path) == own.end()) continue;
        std::error_code ec;
        bool removed = false;
        auto as = asCaller(caller,
                           [&] { removed = std::filesystem::remove(filePathIn(saveDir, f), ec); });
        // A file already gone (remove gives false with no error) counts as neither deleted nor
        // failed. Failing to act as the owner counts as failed.
        if (removed)
            ++out.deleted;
        else if (!as || ec)
            ++out.failed;
    }
    return out;
}

// wanted lists the file indexes to keep; every other non-pad file is left out. The steps run in
// order: re-chosen files are opened, the choice is stored, held pieces spanning them are
// rechecked, emptied files and the parts file are removed, and a finished job restarts if it now
// lacks pieces.
Result<TorrentSnapshot> TorrentManager::chooseFiles(const std::string& id,
                                                    const std::vector<int64_t>& wanted) {
    auto j = job(id);
    if (!j) return fail(ErrorKind::notFound, "no such torrent");
    std::shared_ptr<const TorrentMeta> meta;
    std::set<int> skipped, chosenNow;
    {
        MutexLock jl(j->mu);
        meta = j->meta;
    }
    // A job without metadata in memory may have a .torrent to parse. A magnet job whose list was
    // never fetched has none, and storedMeta then gives null.
    if (!meta) {
        auto stored = storedMeta(*j);
        if (!stored) return fail(ErrorKind::unavailable, stored.error().message());
        meta = *stored;
    }
    if (!meta) return fail(ErrorKind::unavailable, "the file list is not known yet");
    std::set<int> keep;
    for (int64_t k : wanted) {
        // An index out of range or naming a pad fails the whole request before anything changes;
        // repeated indexes collapse.
        if (k < 0 || k >= std::ssize(meta->Files) || meta->Files[static_cast<size_t>(k)].Pad)
            return fail(ErrorKind::invalid, fmt::format("no such file: {}", k));
        keep.insert(static_cast<int>(k));
    }
    if (keep.empty()) return fail(ErrorKind::invalid, "choose at least one file");
    for (size_t k = 0; k < meta->Files.size(); ++k)
        if (!meta->Files[k].Pad && !keep.contains(static_cast<int>(k)))
            skipped.insert(static_cast<int>(k));
    std::set<int> before;
    {
        MutexLock jl(j->mu);
        before = j->skipped;
    }
    // chosenNow holds the files left out before and chosen now.
    for (int k : before)
        if (!skipped.contains(k)) chosenNow.insert(k);
    // A file chosen again is made now, so that a name someone else took
    // meanwhile is refused here rather than by the first piece's write.
    for (int k : chosenNow) {
        // Opening fails when something else now holds the name. skipped is not yet stored, so the
        // job's choice is unchanged.
        if (auto opened = openFile(*j, meta->Files[static_cast<size_t>(k)]); !opened)
            return fail(ErrorKind::exists, opened.error().message());
    }
    std::set<int> leftNow;  // files chosen before and left out now
    for (int k : skipped)
        if (!before.contains(k)) leftNow.insert(k);
    std::map<int, int64_t> partial;
    std::vector<bool> have;
    TorrentFile parts;
    {
        MutexLock jl(j->mu);
        // noteChosenLocked rebuilds needed from the new choice; both change under one lock.
        j->skipped = skipped;
        noteChosenLocked(*j, *meta);
        partial = j->partial;
        have = j->Have;
        parts = partsFileLocked(*j);
    }
    // A held piece that spans a file chosen again is checked again, so that
    // whatever became of the file meanwhile is never taken on trust: a kept
    // one is written into it from the parts file, one written before is
    // read back from the files. One that cannot be read or fails its check
    // is fetched again.
    std::set<int> recheck;
    // Only held pieces need a check; pieces not held are left to the download.
    for (int k : chosenNow)
        for (int i : piecesOf(*meta, k))
            if (have[static_cast<size_t>(i)]) recheck.insert(i);
    std::shared_ptr<PieceFile> partsFile;
    // The parts file is opened only when some piece is kept there and some piece needs a check. If
    // opening fails, each kept piece counts as failed below.
    if (!partial.empty() && !recheck.empty()) {
        if (auto opened = openFile(*j, parts)) partsFile = *opened;
    }
    for (int index : recheck) {
        bool ok = false;
        // data is one piece long, and is filled from the kept offset in the parts file.
        std::string data(static_cast<size_t>(meta->pieceSize(index)), '\0');
        if (auto it = partial.find(index); it != partial.end()) {
            ok = partsFile && partsFile->readAt(it->second, data) &&
                 writePiece(*j, *meta, index, data);
        } else if (auto back = readPiece(*j, *meta, index)) {
            // A piece read back from the files counts only if its SHA-1 still matches the
            // torrent's.
            ok = sha1(*back) == meta->Pieces[static_cast<size_t>(index)];
        }
        MutexLock jl(j->mu);
        bool spans = false;
        // The piece may still lie partly in a file that stays left out; then it must remain in the
        // parts file.
        for (int k : j->skipped) {
            const auto pieces = piecesOf(*meta, k);
            if (std::ranges::find(pieces, index) != pieces.end()) spans = true;
        }
        // A piece that is fine and still spans a left-out file keeps its entry. Otherwise the
        // entry goes, since the files now hold the piece or it is lost. A lost piece is unmarked
        // and its size taken off Downloaded.
        if (ok && spans) continue;
        j->partial.erase(index);
        if (!ok && j->Have[static_cast<size_t>(index)]) {
            j->Have[static_cast<size_t>(index)] = false;
            j->Downloaded -= meta->pieceSize(index);
        }
    }
    // Closed before the parts file may go below: Windows deletes no open file.
    partsFile.reset();
    // A file left out that the job made and holds nothing of is only its
    // size in zeros: it goes, rather than stand there looking downloaded.
    for (int k : leftNow) {
        const TorrentFile& f = meta->Files[static_cast<size_t>(k)];
        bool empty = false;
        ActingAs caller;
        std::string saveDir;
        {
            MutexLock jl(j->mu);
            // Only a file this job made, with no piece held or in flight, is removed. Dropping it
            // from files and created means the job will not reopen or delete it later.
            empty = j->created.contains(f.Path) &&
                    std::ranges::none_of(piecesOf(*meta, k), [&](int i) REQUIRES(j->mu) {
                        return j->Have[static_cast<size_t>(i)] || j->inFlight.contains(i);
                    });
            if (empty) {
                j->files.erase(f.Path);
                j->created.erase(f.Path);
            }
            caller = j->caller;
            saveDir = j->SaveDir;
        }
        if (!empty) continue;
        std::error_code ec;
        (void)asCaller(caller, [&] { std::filesystem::remove(filePathIn(saveDir, f), ec); });
    }
    bool partsEmpty = false;
    ActingAs caller;
    std::string saveDir;
    {
        MutexLock jl(j->mu);
        // Once every file is chosen again nothing goes there any more.
        partsEmpty = j->skipped.empty() && j->partial.empty() && j->created.contains(parts.Path);
        // partsEnd returns to 0, so the next left-out file starts the parts file afresh.
        if (partsEmpty) {
            j->files.erase(parts.Path);
            j->created.erase(parts.Path);
            j->partsEnd = 0;
        }
        caller = j->caller;
        saveDir = j->SaveDir;
    }
    if (partsEmpty) {
        std::error_code ec;
        (void)asCaller(caller, [&] { std::filesystem::remove(filePathIn(saveDir, parts), ec); });
    }
    bool restart = false;
    {
        MutexLock jl(j->mu);
        // More files chosen for a finished job: it downloads again.
        if (j->Status == TorrentStatus::done && !jobDoneLocked(*j) && !j->running) {
            j->Status = TorrentStatus::queued;
            j->Message = "more files chosen";
            restart = true;
        }
        // A job that is not running drops its handles here, including those opened above for
        // re-chosen files; a running one keeps them.
        if (!j->running) j->files.clear();
    }
    save();
    if (restart) runJob(j);
    return snapshotJob(*j, Clock::now());
}

Result<void> TorrentManager::retryPiece(const std::string& id, int64_t index) {
    auto j = job(id);
    if (!j) return fail(ErrorKind::notFound, "no such torrent");
    MutexLock jl(j->mu);
    // Only a piece in range and not held may be retried. Forgetting it in inFlight, doubled and
    // pieceProgress frees it to be taken again.
    if (index < 0 || index >= static_cast<int64_t>(j->Have.size())) return fail("no such piece");
    if (j->Have[static_cast<size_t>(index)])
        return fail(fmt::format("piece {} is already done", index));
    j->inFlight.erase(static_cast<int>(index));
    j->doubled.erase(static_cast<int>(index));
    j->pieceProgress.erase(static_cast<int>(index));
    return {};
}

// rrIdx_ advances across calls under mu_, so successive workers spread over the links. A link is
// skipped only when its cap is at least 1 MB and fully used, so capMB 0 means no cap. With A used
// up and B uncapped, a call starting on A skips it and gives B, leaving rrIdx_ two further on. If
// every link is used up, the first is given anyway.
Link TorrentManager::nextPeerLink(const std::vector<Link>& links) {
    MutexLock lock(mu_);
    if (links.empty()) return {};
    for (size_t tries = 0; tries < links.size(); ++tries) {
        const Link& l = links[rrIdx_++ % links.size()];
        if (l.capMB >= 1 && l.usedMB >= static_cast<double>(l.capMB)) continue;
        return l;
    }
    return links.front();
}

void TorrentManager::setJobStatus(TorrentJob& job, const std::stop_token& stop,
                                  TorrentStatus status, std::string message) {
    {
        MutexLock jl(job.mu);
        // A stopped run leaves the job to whoever stopped it (a pause, a removal).
        if (stop.stop_requested()) return;
        job.Status = status;
        job.Message = std::move(message);
        // Clearing connected makes snapshots show this Message instead of the live peer text.
        job.connected = false;
    }
    // Saved after the job's lock is released, since save takes mu_ and then each job's mu.
    save();
}

void TorrentManager::setJobConnected(TorrentJob& job, const std::stop_token& stop) {
    {
        MutexLock jl(job.mu);
        if (stop.stop_requested()) return;
        // The run is among peers: the status becomes downloading, and from now on snapshots build
        // the message live.
        job.Status = TorrentStatus::downloading;
        job.connected = true;
        job.Message = connectedMessageLocked(job, Clock::now());  // as torrents.json keeps it
    }
    save();
}

void TorrentManager::completePiece(const std::shared_ptr<TorrentJob>& job, const TorrentMeta& meta,
                                   int index, const std::string& linkName) {
    // Only a piece markPieceHeld accepts counts. Its size is then added to the link's usage, and a
    // save is requested.
    if (!markPieceHeld(*job, meta, index)) return;
    requestSave(linkName, static_cast<uint64_t>(meta.pieceSize(index)));
}

void TorrentManager::runJob(std::shared_ptr<TorrentJob> job) {
    // The run is claimed before its task starts, so that a stop that comes
    // in between (a pause, the manager's end) reaches it.
    std::stop_source mine;
    {
        MutexLock jl(job->mu);
        // A second runJob while a run is live does nothing.
        if (job->running) return;
        job->running = true;
        job->nextAnnounceAt = kZeroTime;  // a former run's plan is no plan of this one
        // Each run gets a fresh stop source; mine is the copy this task compares against when it
        // ends.
        job->stop = std::stop_source();
        mine = job->stop;
        // Counted before the task is spawned, so removeTorrent's wait sees it even before it
        // starts.
        ++job->liveTasks;
    }
    tasks_.spawn([this, job, mine] {
        jobLoop(job, mine);
        bool current = false;
        {
            MutexLock jl(job->mu);
            // A later run (a resume after a pause) owns the job now.
            current = job->stop == mine;
            if (current) job->running = false;
        }
        if (current) closeJobFiles(*job);
        // Always last, so liveTasks falls only after this task is done with the job's files.
        endTask(*job);
    });
}

// Wakes removeTorrent's wait when the job's last task ends.
void TorrentManager::endTask(TorrentJob& job) {
    MutexLock jl(job.mu);
    if (--job.liveTasks == 0) job.tasksEnded.notify_all();
}

// Each step needs the one before: metadata, then its files, then announcing. A failure ends the
// run with the error as its message, unless the run was stopped.
void TorrentManager::jobLoop(const std::shared_ptr<TorrentJob>& job, std::stop_source run) {
    const std::stop_token stop = run.get_token();
    auto meta = metaForRun(job, stop);
    if (!meta) {
        setJobStatus(*job, stop, TorrentStatus::error, meta.error().message());
        return;
    }
    if (auto opened = openRunFiles(*job, **meta); !opened) {
        setJobStatus(*job, stop, TorrentStatus::error, opened.error().message());
        return;
    }
    setJobStatus(*job, stop, TorrentStatus::downloading, "Announcing to trackers for peers.");
    announceRounds(job, std::move(run), *meta);
}

Result<std::shared_ptr<const TorrentMeta>> TorrentManager::metaForRun(
    const std::shared_ptr<TorrentJob>& job, const std::stop_token& stop) {
    auto stored = storedMeta(*job);
    if (!stored) return fail(stored.error());
    // A stored error (a corrupt .torrent) ends the run. A null result is a magnet job whose
    // metadata must come from peers.
    if (*stored) return *stored;
    return magnetMeta(job, stop);
}

// Parsing happens without the lock. The result is laid out for the job's Layout and cached in
// meta, so later calls return at once.
Result<std::shared_ptr<const TorrentMeta>> TorrentManager::storedMeta(TorrentJob& job) {
    std::string torrentB64;
    {
        MutexLock jl(job.mu);
        if (job.meta) return job.meta;
        torrentB64 = job.TorrentB64;
    }
    if (torrentB64.empty()) return std::shared_ptr<const TorrentMeta>{};
    auto bytes = decodeBase64(torrentB64);
    Result<TorrentMeta> parsed = bytes ? parseTorrentFile(*bytes) : fail(bytes.error());
    if (!parsed) return fail("Stored .torrent file is corrupt: " + parsed.error().message());
    MutexLock jl(job.mu);
    auto meta = std::make_shared<const TorrentMeta>(laidOut(*parsed, job.Layout));
    job.meta = meta;
    // A held-piece list of another length cannot belong to this metadata, so it starts empty and
    // the pieces kept in the parts file are forgotten with it.
    if (job.Have.size() != static_cast<size_t>(meta->pieceCount())) {
        job.Have.assign(static_cast<size_t>(meta->pieceCount()), false);
        job.partial.clear();
    }
    noteChosenLocked(job, *meta);
    return meta;
}

Result<std::shared_ptr<const TorrentMeta>> TorrentManager::magnetMeta(
    const std::shared_ptr<TorrentJob>& job, const std::stop_token& stop) {
    setJobStatus(*job, stop, TorrentStatus::metadata,
                 "Magnet link — fetching the file list from a peer (ut_metadata).");
    auto fetched = fetchMetaForJob(job, stop);
    if (stop.stop_requested()) return fail("stopped");  // the job is left to whoever stopped it
    if (!fetched) {
        return fail("Could not get the torrent metadata: " + fetched.error().message() +
                    ". Magnet links need a peer that supports ut_metadata; try a .torrent file "
                    "instead.");
    }
    std::shared_ptr<const TorrentMeta> meta;
    {
        MutexLock jl(job->mu);
        // Metadata from a peer replaces what the job held: no piece counts as held, and left-out
        // indexes past the real file count are dropped.
        meta = std::make_shared<const TorrentMeta>(laidOut(*fetched, job->Layout));
        job->meta = meta;
        job->Name = meta->Name;
        job->TotalSize = meta->TotalLength;
        job->PieceLength = meta->PieceLength;
        job->PieceCount = meta->pieceCount();
        job->Have.assign(static_cast<size_t>(meta->pieceCount()), false);
        job->Downloaded = 0;
        job->partial.clear();
        std::erase_if(job->skipped, [&](int k) { return k >= std::ssize(meta->Files); });
        noteChosenLocked(*job, *meta);
    }
    // The checks the add could not make before the file list was known.
    std::optional<std::string> clash;
    {
        // Taken only after the job's lock is released, keeping mu_ before a job's mu.
        MutexLock lock(mu_);
        clash = clashWithOthersLocked(*job, *meta);
    }
    if (clash) return fail("Could not create output file: " + *clash);
    if (auto room = checkFreeSpace(saveDirOf(*job), *meta); !room)
        return fail("Could not create output file: " + room.error().message());
    // Saved so that the fetched name and sizes reach the file.
    save();
    return meta;
}

Result<void> TorrentManager::openRunFiles(TorrentJob& job, const TorrentMeta& meta) {
    {
        MutexLock jl(job.mu);
        // Sizes come from the metadata this run uses, whatever the record said.
        job.TotalSize = meta.TotalLength;
        job.PieceLength = meta.PieceLength;
        job.PieceCount = meta.pieceCount();
        noteChosenLocked(job, meta);
    }
    reconcileHave(job, meta);
    for (size_t k = 0; k < meta.Files.size(); ++k) {
        const TorrentFile& f = meta.Files[k];
        if (f.Pad) continue;
        {
            MutexLock jl(job.mu);
            if (job.skipped.contains(static_cast<int>(k))) continue;  // left out: never made
        }
        // The first file that cannot be opened fails the whole run.
        if (auto opened = openFile(job, f); !opened)
            return fail("Could not create output file: " + opened.error().message());
    }
    return {};
}

// next_ starts at now, so the first announce is due at once.
AnnouncePlan::AnnouncePlan(std::vector<std::vector<std::string>> tiers, const TorrentDeps& deps)
    : tiers_(std::move(tiers)),
      floor_(deps.announceFloor),
      retryWait_(deps.retryWait),
      roundCap_(deps.roundCap),
      maxBackoff_(deps.maxBackoff),
      next_(Steady::now()) {}

// Tiers are flattened in order, so each tier's front tracker (the last one that answered) is asked
// before the rest of its tier.
std::vector<std::string> AnnouncePlan::trackers() const {
    std::vector<std::string> all;
    for (const auto& t : tiers_) all.insert(all.end(), t.begin(), t.end());
    return all;
}

// The result is never shorter than the floor or the tracker's minimum interval: a 30 s floor with
// a 60 s minimum gives 60 s.
std::chrono::milliseconds AnnouncePlan::least(std::chrono::seconds minInterval) const {
    return std::max<std::chrono::milliseconds>(floor_, minInterval);
}

void AnnouncePlan::failed(Steady::time_point now) {
    ++trackerFailures_;
    // least({}) is the floor alone. With a 30 s floor and a 15 s retry wait, failures wait 30 s,
    // 60 s, 120 s and so on, up to maxBackoff. An answer resets the count.
    next_ = now + backoff(std::max(retryWait_, least({})), trackerFailures_ - 1, maxBackoff_);
}

void AnnouncePlan::answered(const TrackerAnswer& answer, uint64_t pieces, Steady::time_point now) {
    trackerFailures_ = 0;
    // Within a tier the tracker that answered moves to the front, so that
    // the next announce asks it first.
    for (auto& t : tiers_) {
        // rotate moves the found tracker to the front and shifts those before it back one place:
        // [a, b, c] with c answering becomes [c, a, b].
        if (auto it = std::ranges::find(t, answer.tracker); it != t.end())
            std::rotate(t.begin(), it, it + 1);
    }
    // An announce counts as fruitless when no piece arrived since the one before. Any gain, or a
    // negative count, resets it to 0.
    fruitless_ = pieces > piecesAtAnnounce_ || fruitless_ < 0 ? 0 : fruitless_ + 1;
    piecesAtAnnounce_ = pieces;
    const auto interval = answer.interval;
    // Example: interval 1800 s, roundCap 300 s, atLeast 60 s. A fruitful round waits min(1800,
    // 300) = 300 s, kept within 60 to 1800 s. After two fruitless rounds it waits 60 s doubled
    // twice, 240 s, at most 1800 s and maxBackoff.
    const auto atLeast = least(answer.minInterval);
    // longest is never below atLeast, which keeps the clamp's bounds in order.
    const auto longest = std::max<std::chrono::milliseconds>(atLeast, interval);
    // While announces bring nothing, each waits twice as long as the one
    // before, up to the tracker's interval.
    std::chrono::milliseconds gap =
        fruitless_ == 0
            ? std::clamp<std::chrono::milliseconds>(
                  std::min<std::chrono::milliseconds>(interval, roundCap_), atLeast, longest)
            : std::min(longest, backoff(atLeast, fruitless_, maxBackoff_));
    // With no peers from the tracker, the wait is the longer of its interval and atLeast.
    if (answer.peers.empty()) gap = longest;
    next_ = now + gap;
}

std::optional<std::pair<TorrentStatus, std::string>> TorrentManager::runOutcome(TorrentJob& job,
                                                                                PeerBook& book) {
    std::optional<Error> writeError;
    {
        MutexLock bl(book.mu);
        writeError = book.writeError;
    }
    // A write error is reported first, even when every piece is otherwise done.
    if (writeError) return std::pair{TorrentStatus::error, writeFailedMessage(*writeError)};
    bool done = false, chosen = false;
    std::string saveDir;
    {
        MutexLock jl(job.mu);
        done = jobDoneLocked(job);
        chosen = !job.skipped.empty();
        saveDir = job.SaveDir;
    }
    // The wording differs only while some files are left out.
    if (done && chosen) {
        return std::pair{TorrentStatus::done,
                         "Download complete — every piece of the chosen files verified (SHA-1). "
                         "Files are in " +
                             saveDir + "."};
    }
    if (done) {
        return std::pair{
            TorrentStatus::done,
            "Download complete — all pieces verified (SHA-1). Files are in " + saveDir + "."};
    }
    // nullopt keeps the run going.
    return std::nullopt;
}

// Returns true when it set a status text, so the caller shows the peer message again later.
// Returns false when the run was stopped or the tracker gave peers.
bool TorrentManager::announceOnce(TorrentJob& job, const TorrentMeta& meta, AnnouncePlan& plan,
                                  PeerBook& book, const std::vector<Link>& links,
                                  const std::stop_token& stop) {
    int64_t downloaded = 0, left = 0;
    {
        MutexLock jl(job.mu);
        // left sums the sizes of pieces not held that a chosen file needs, so the tracker hears
        // only what the choice still lacks. An empty needed means every piece.
        downloaded = job.Downloaded;
        // What the chosen files still need.
        for (size_t i = 0; i < job.Have.size(); ++i)
            if (!job.Have[i] && (job.needed.empty() || job.needed[i]))
                left += meta.pieceSize(static_cast<int>(i));
    }
    auto answer =
        deps_.announce(plan.trackers(), kPort, downloaded, left, meta.InfoHash, peerID_, stop);
    // A stopped run reports nothing, whatever the answer was.
    if (stop.stop_requested()) return false;
    const Steady::time_point now = Steady::now();
    if (!answer) {
        plan.failed(now);
        noteNextAnnounce(job, plan.next());
        setJobStatus(job, stop, TorrentStatus::downloading,
                     "Tracker announce failed: " + answer.error().message() + ". Retrying.");
        return true;
    }
    uint64_t pieces = 0;
    {
        MutexLock bl(book.mu);
        // The piece count is read under the same lock as the peers are added. The plan uses it to
        // judge whether the last round brought anything.
        pieces = book.pieces;
        for (const PeerAddr& peer : answer->peers)
            if (!isOwnAddress(peer, links)) book.add(peer, now);
    }
    plan.answered(*answer, pieces, now);
    noteNextAnnounce(job, plan.next());
    // When peers were given, the message is left to showPeers.
    if (!answer->peers.empty()) return false;
    setJobStatus(job, stop, TorrentStatus::downloading,
                 "Tracker answered but gave no peers yet. Waiting and re-announcing.");
    return true;
}

void TorrentManager::announceRounds(const std::shared_ptr<TorrentJob>& job, std::stop_source run,
                                    const std::shared_ptr<const TorrentMeta>& meta) {
    const std::stop_token stop = run.get_token();
    AnnouncePlan plan(trackerTiers(*meta, magnetTrackersOf(*job)), deps_);
    auto book = std::make_shared<PeerBook>();
    int shownPeers = -1;  // the peer count the message shows; -1 when it shows another text
    while (!stop.stop_requested()) {
        uint64_t seen = 0;  // what happened before the checks below
        {
            MutexLock bl(book->mu);
            seen = book->events;
        }
        // Done or failed ends the loop; setJobStatus records the outcome unless the run was
        // stopped.
        if (auto outcome = runOutcome(*job, *book)) {
            const bool failed = outcome->first == TorrentStatus::error;
            setJobStatus(*job, stop, outcome->first, std::move(outcome->second));
            // After a write error the other workers end; every verified piece
            // stays held. Once done, the lingering ones end on their own.
            if (failed) run.request_stop();
            return;
        }
        // Links are asked for each round, so a link that goes down or comes back is seen at the
        // next wake.
        const std::vector<Link> links = deps_.eligibleLinks();
        if (Steady::now() >= plan.next()) {
            const bool shown = announceOnce(*job, *meta, plan, *book, links, stop);
            if (stop.stop_requested()) return;
            // A status text replaced the peer message, so the next showPeers writes the peer
            // message again.
            if (shown) shownPeers = -1;
        }
        if (links.empty()) {
            setJobStatus(*job, stop, TorrentStatus::downloading,
                         "No healthy enabled link available for peers. Check the link list.");
            shownPeers = -1;
            // Waits retryWait and tries again; a stop during the wait ends the run.
            if (!sleepUnlessStopped(stop, deps_.retryWait)) return;
            continue;
        }
        startWorkers(job, meta, book, links, stop);
        shownPeers = showPeers(*job, *book, shownPeers, stop);
        // Sleeps until something changes. seen was read before the checks, so an event during them
        // wakes the wait at once.
        waitForNews(*book, plan, seen, stop);
    }
}

// Writes the connected message only when the live count changed and is not zero; with no live
// worker, the last text stays. Returns the count now shown.
int TorrentManager::showPeers(TorrentJob& job, PeerBook& book, int shown,
                              const std::stop_token& stop) {
    int live = 0;
    {
        MutexLock bl(book.mu);
        live = book.live;
    }
    if (live == 0 || live == shown) return shown;
    setJobConnected(job, stop);
    return live;
}

void TorrentManager::waitForNews(PeerBook& book, const AnnouncePlan& plan, uint64_t seen,
                                 const std::stop_token& stop) {
    MutexLock bl(book.mu);
    // Asleep until a worker ends or brings a piece, a peer may be tried
    // again, or the next announce is due.
    Steady::time_point wake = plan.next();
    // While worker slots are free, the earliest retry of a waiting peer may come before the
    // announce.
    if (book.live < kWorkersPerRound) wake = std::min(wake, book.nextRetry());
    bl.waitUntil(book.changed, stop, wake, [&]() REQUIRES(book.mu) { return book.events != seen; });
}

void TorrentManager::startWorkers(const std::shared_ptr<TorrentJob>& job,
                                  const std::shared_ptr<const TorrentMeta>& meta,
                                  const std::shared_ptr<PeerBook>& book,
                                  const std::vector<Link>& links, const std::stop_token& stop) {
    const Steady::time_point now = Steady::now();
    std::vector<std::string> chosen;
    {
        MutexLock bl(book->mu);
        // Peers are taken in the book's order, up to kWorkersPerRound live at once, skipping peers
        // that are live, banned or not yet due. Marking them live under the lock keeps a later
        // round from picking them twice.
        for (const std::string& key : book->order) {
            if (book->live == kWorkersPerRound) break;
            PeerBook::Entry& e = book->peers[key];
            if (e.live || e.banned || e.retryAt > now) continue;
            e.live = true;
            // gave starts false, and completed sets it. It decides the peer's backoff when the
            // worker ends.
            e.gave = false;
            ++book->live;
            chosen.push_back(key);
        }
    }
    for (const std::string& key : chosen) {
        PeerAddr peer;
        {
            MutexLock bl(book->mu);
            peer = book->peers[key].addr;
        }
        PeerWorkerTask task{
            .job = job,
            .meta = meta,
            .peer = peer,
            .link = nextPeerLink(links),
            .stop = stop,
            .completed = {},
            .badPiece = {},
            .writeFailed = {},
        };
        // Each callback holds shared pointers to the job, metadata and book, so they outlive the
        // round that started the worker.
        task.completed = [this, job, meta, book, key, linkName = task.link.name](int index,
                                                                                 int64_t) {
            completePiece(job, *meta, index, linkName);
            MutexLock bl(book->mu);
            book->peers[key].gave = true;
            ++book->pieces;
            book->notify();  // the last piece ends the run at once
        };
        task.badPiece = [book, key] {
            MutexLock bl(book->mu);
            // A peer that sent a bad piece is never picked again in this run.
            book->peers[key].banned = true;
            book->notify();
        };
        task.writeFailed = [book](const Error& e) {
            MutexLock bl(book->mu);
            // Only the first write error is kept; runOutcome reports it and the run stops.
            if (!book->writeError) book->writeError = e;
            book->notify();
        };
        {
            MutexLock jl(job->mu);
            // Counted before the spawn, so a removal waits for this worker too.
            ++job->liveTasks;
        }
        tasks_.spawn([this, task = std::move(task), job, book, key]() mutable {
            deps_.peerWorker(std::move(task));
            {
                MutexLock bl(book->mu);
                PeerBook::Entry& e = book->peers[key];
                e.live = false;
                --book->live;
                // A peer that gave nothing is tried again later and later.
                e.failures = e.gave ? 0 : e.failures + 1;
                // Example with peerRetry 10 s: a peer that gave pieces waits 10 s, one that failed
                // once waits 20 s, and one that failed twice waits 40 s, up to maxBackoff.
                e.retryAt = Steady::now() + backoff(deps_.peerRetry, e.failures, deps_.maxBackoff);
                book->notify();
            }
            endTask(*job);
        });
    }
}

Result<TorrentMeta> TorrentManager::fetchMetaForJob(const std::shared_ptr<TorrentJob>& job,
                                                    const std::stop_token& stop) {
    std::string magnet;
    {
        MutexLock jl(job->mu);
        magnet = job->Magnet;
    }
    auto link = parseMagnet(magnet);
    if (!link) return fail(link.error());
    // One announce with nothing downloaded. Its peers are then tried in order, each on the next
    // link in turn.
    auto answer = deps_.announce(link->trackers, kPort, 0, 1, link->infoHash, peerID_, stop);
    if (!answer) return fail(Error::wrap("tracker announce failed: ", answer.error()));
    if (answer->peers.empty()) return fail("tracker answered but gave no peers");
    const std::vector<Link> links = deps_.eligibleLinks();
    if (links.empty()) return fail("no healthy enabled link available");
    Error last("tracker answered but gave no peers");
    for (const PeerAddr& peer : answer->peers) {
        if (stop.stop_requested()) return fail("stopped");
        auto meta = deps_.fetchMetadata(peer, nextPeerLink(links), link->infoHash, peerID_);
        if (!meta) {
            last = meta.error();
            continue;
        }
        // Metadata whose hash differs from the link's is rejected, and the next peer is tried.
        if (meta->InfoHash != link->infoHash) {
            last = Error("peer gave metadata for a different torrent");
            continue;
        }
        return meta;
    }
    // Every peer failed, so the last peer's error is given.
    return fail(last);
}

}  // namespace veltrano
