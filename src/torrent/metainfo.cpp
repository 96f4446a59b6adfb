/*
 * Turns the raw info dictionaries of .torrent files and of peers, and magnet links, into checked
 * TorrentMeta and MagnetLink values. readInfoDict checks piece length and hashes, folds each
 * file's path elements with foldPath into a relative path that cannot leave the save directory,
 * then refuses clashing layouts with checkLayout and hash counts that do not match the total
 * length. parseTorrentFile and parseInfoBytes take the info hash as SHA-1 of the info dictionary's
 * exact bytes. trackersFor and trackerTiers merge the trackers of the metadata and of a magnet
 * link, dropping blanks and repeats.
 */
#include "torrent/metainfo.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <optional>
#include <set>

#include "common/format.h"

namespace veltrano {

namespace {

// Windows reads more into a name than other systems do: a colon starts a
// drive or a stream, trailing dots and blanks are dropped (so ".. " is
// ".."), and device names (CON, NUL, COM1, ...) open a device whatever the
// folder. Such names never reach the disk there; elsewhere they are plain.
#ifdef _WIN32
constexpr bool kWindowsNames = true;
#else
constexpr bool kWindowsNames = false;
#endif

// The part must not be empty, since part.back() reads its last byte; foldPath skips empty parts
// before it calls this.
bool unsafeOnWindows(std::string_view part) {
    if (part.find_first_of("<>:\"|?*") != std::string_view::npos) return true;
    for (const unsigned char c : part) {
        if (c < 0x20) return true;
    }
    if (part.back() == '.' || part.back() == ' ') return true;
    // The stem is the text before the first dot, trimmed, so "con.txt" and "Aux .log" both count
    // as device names.
    std::string_view stem = trimSpace(part.substr(0, part.find('.')));
    const std::string lower = lowerAscii(stem);
    for (const char* device : {"con", "prn", "aux", "nul", "conin$", "conout$"}) {
        if (lower == device) return true;
    }
    // Only COM1 to COM9 and LPT1 to LPT9 match; "com0" and "com10" pass.
    return lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) &&
           lower[3] >= '1' && lower[3] <= '9';
}

// The messages of one check, worded for where the info dictionary came from, so every check
// reports "torrent ..." or "metadata ...".
struct Texts {
    const char* noPieceLength;
    const char* badPieces;
    const char* noLayout;
    const char* noFiles;
    const char* prefix;  // "torrent" or "metadata"
};

// Both tables are function statics, so the returned reference outlives the call.
const Texts& textsFor(InfoOrigin origin) {
    static const Texts file{"torrent has no piece length", "torrent has no valid pieces list",
                            "torrent has neither length nor files", "torrent has no files",
                            "torrent"};
    static const Texts meta{"metadata has no piece length", "metadata has no valid pieces list",
                            "metadata has neither length nor files", "metadata has no files",
                            "metadata"};
    return origin == InfoOrigin::torrentFile ? file : meta;
}

// Empty means nothing was left after folding (only "." or empty elements); the caller drops such a
// file. Unsafe refuses the whole torrent.
enum class PathVerdict { ok, empty, unsafe };

// Folds path elements into components below the save directory. Both slash
// and backslash separate, on every platform, so that one torrent lays out
// the same everywhere and no element can smuggle a separator past the check.
PathVerdict foldPath(const std::vector<std::string_view>& elements, std::string& out) {
    // A stack of the components kept so far; ".." pops from it.
    std::vector<std::string_view> parts;
    bool first = true;
    for (const std::string_view element : elements) {
        // Only the first element is checked for a leading separator; in later ones it only yields
        // an empty part, so {"a", "/b"} folds to "a/b".
        if (first && !element.empty() && (element[0] == '/' || element[0] == '\\')) {
            return PathVerdict::unsafe;  // absolute, or a UNC/device path
        }
        first = false;
        size_t start = 0;
        // The `<=` lets the text after the last separator, or an empty element, be read once; the
        // loop ends when start passes the size by one.
        while (start <= element.size()) {
            size_t end = element.find_first_of("/\\", start);
            if (end == std::string_view::npos) end = element.size();
            const std::string_view part = element.substr(start, end - start);
            start = end + 1;
            if (part.empty() || part == ".") continue;
            // A ".." cancels the previous component: {"a", "..", "b"} folds to "b", while {"..",
            // "x"} or "a/../../x" has nothing to pop and is unsafe.
            if (part == "..") {
                if (parts.empty()) return PathVerdict::unsafe;
                parts.pop_back();
                continue;
            }
            if (part.find('\0') != std::string_view::npos) return PathVerdict::unsafe;
            // A drive ("C:") is refused everywhere, so that a torrent is
            // taken or refused alike on every platform.
            if (parts.empty() && part.size() >= 2 && part[1] == ':') return PathVerdict::unsafe;
            if (kWindowsNames && unsafeOnWindows(part)) return PathVerdict::unsafe;
            parts.push_back(part);
        }
    }
    if (parts.empty()) return PathVerdict::empty;
    out.clear();
    for (const auto part : parts) {
        // Components are joined with the platform's separator, so an element "a\\b" comes out as
        // "a/b" on other systems.
        if (!out.empty()) out += static_cast<char>(std::filesystem::path::preferred_separator);
        out += part;
    }
    return PathVerdict::ok;
}

std::unexpected<Error> unsafePath(const Texts& t, std::string_view path) {
    return fail(std::string(t.prefix) +
                " has a file path outside the save directory: " + quote(path));
}

// The separator foldPath joins with; longName and checkLayout split folded paths at it.
constexpr char kSep = static_cast<char>(std::filesystem::path::preferred_separator);

// Names as the file system compares them: Windows folds case.
std::string diskKey(std::string_view path) {
    // On Windows "A.txt" and "a.txt" give one key and so clash in checkLayout.
    return kWindowsNames ? lowerAscii(path) : std::string(path);
}

// The first element of a folded path longer than the file system takes.
std::optional<std::string_view> longName(std::string_view path) {
    // find returns npos for the last component, and substr then takes the rest; the min keeps
    // remove_prefix from running past the end.
    while (!path.empty()) {
        const std::string_view part = path.substr(0, path.find(kSep));
        if (part.size() > kMaxNameBytes) return part;
        path.remove_prefix(std::min(path.size(), part.size() + 1));
    }
    return std::nullopt;
}

// Refuses files that would land on one another: a path listed twice, a
// file where another needs a folder, and names the file system cannot hold.
Result<void> checkLayout(const Texts& t, const std::vector<TorrentFile>& files,
                         std::string_view folder) {
    const auto tooLong = [&](std::string_view name) {
        return fail(std::string(t.prefix) +
                    " has a name too long for the file system: " + quote(name));
    };
    // The torrent's folder is checked once here; each file's own path is checked below.
    if (auto part = longName(folder)) return tooLong(*part);
    // paths holds the key of every real file, folders the key of every folder some file needs.
    std::set<std::string> paths, folders;
    for (const TorrentFile& f : files) {
        if (f.Pad) continue;  // never on disk; hybrid torrents repeat their names
        if (auto part = longName(f.Path)) return tooLong(*part);
        const std::string key = diskKey(f.Path);
        if (!paths.insert(key).second)
            return fail(std::string(t.prefix) + " lists the file " + quote(f.Path) + " twice");
        // Each prefix that ends before a separator is a folder: "a/b/c" adds "a" and "a/b".
        for (size_t at = key.find(kSep); at != std::string::npos; at = key.find(kSep, at + 1))
            folders.insert(key.substr(0, at));
    }
    // A second pass, because the folder may be recorded after the file: file "a" listed before
    // "a/b" is caught only here.
    for (const TorrentFile& f : files) {
        if (!f.Pad && folders.contains(diskKey(f.Path)))
            return fail(std::string(t.prefix) + " has " + quote(f.Path) +
                        " both as a file and as a folder");
    }
    return {};
}

std::optional<int> hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return std::nullopt;
}

// A URL query's value or key: %XX escapes and "+" as a blank.
Result<std::string> unescapeQuery(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%') {
            std::optional<int> hi, lo;
            if (i + 2 < s.size()) {
                hi = hexDigit(s[i + 1]);
                lo = hexDigit(s[i + 2]);
            }
            if (!hi || !lo) return fail("invalid URL escape " + quote(s.substr(i, 3)));
            // The decoded byte may be any value, NUL included.
            out += static_cast<char>(*hi * 16 + *lo);
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Reads 40 characters; parseMagnet calls it only with exactly 40.
std::optional<Sha1Digest> decodeHex40(std::string_view s) {
    Sha1Digest out{};
    for (size_t i = 0; i < out.size(); ++i) {
        const auto hi = hexDigit(s[2 * i]);
        const auto lo = hexDigit(s[2 * i + 1]);
        if (!hi || !lo) return std::nullopt;
        out[i] = static_cast<uint8_t>(*hi * 16 + *lo);
    }
    return out;
}

// RFC 4648 base32 of exactly 32 characters (160 bits, no padding).
std::optional<Sha1Digest> decodeBase32(std::string_view s) {
    Sha1Digest out{};
    uint64_t acc = 0;
    int bits = 0;
    size_t n = 0;
    for (char c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        int v;
        if (c >= 'A' && c <= 'Z') {
            v = c - 'A';
        } else if (c >= '2' && c <= '7') {
            v = c - '2' + 26;
        } else {
            return std::nullopt;
        }
        // Fewer than 8 bits stay in acc between steps, so 5 more never overflow it.
        acc = (acc << 5) | static_cast<uint64_t>(v);
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            // The top 8 bits form a byte and the mask keeps the rest: "B" then "A" give acc 32
            // with 10 bits, so byte 8 goes out and 2 zero bits remain.
            out[n++] = static_cast<uint8_t>(acc >> bits);
            acc &= (uint64_t{1} << bits) - 1;
        }
    }
    return out;
}

}  // namespace

// Lowercase, two characters per byte, high nibble first.
std::string hashHex(const Sha1Digest& hash) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(40);
    for (const uint8_t b : hash) {
        out += kHex[b >> 4];
        out += kHex[b & 0xf];
    }
    return out;
}

// Out-of-range indices give 0. Every piece but the last is PieceLength long; the last gets what
// TotalLength leaves past its offset, falling back to PieceLength when that is not positive.
int64_t TorrentMeta::pieceSize(int i) const {
    if (i < 0 || i >= pieceCount()) return 0;
    if (i + 1 < pieceCount()) return PieceLength;
    const int64_t rest = TotalLength - pieceOffset(i);
    return rest >= 1 ? rest : PieceLength;
}

Result<TorrentMeta> readInfoDict(const BDict& info, InfoOrigin origin) {
    const Texts& t = textsFor(origin);
    TorrentMeta m;

    const int64_t* pieceLength = bfindInt(info, "piece length");
    // At least 1, which also keeps the division in the piece count check defined.
    if (!pieceLength || *pieceLength < 1) return fail(t.noPieceLength);
    if (*pieceLength > kMaxPieceLength) {
        return fail(std::string(t.prefix) + " piece length " + std::to_string(*pieceLength) +
                    " is too large");
    }
    m.PieceLength = *pieceLength;

    if (const std::string* name = bfindString(info, "name")) m.Name = *name;
    if (m.Name.empty()) m.Name = "torrent";

    const std::string* pieces = bfindString(info, "pieces");
    // The hashes are 20-byte SHA-1 digests laid end to end, so an empty string or a length not a
    // multiple of 20 is refused.
    if (!pieces || pieces->empty() || pieces->size() % 20 != 0) return fail(t.badPieces);
    m.Pieces.resize(pieces->size() / 20);
    for (size_t i = 0; i < m.Pieces.size(); ++i) {
        for (size_t j = 0; j < 20; ++j)
            m.Pieces[i][j] = static_cast<uint8_t>((*pieces)[i * 20 + j]);
    }

    // Half of int64's range keeps the running offset sums, and the rounding at the piece count
    // check, clear of overflow.
    constexpr int64_t kMaxTotal = std::numeric_limits<int64_t>::max() / 2;
    if (const int64_t* length = bfindInt(info, "length")) {
        if (*length < 0 || *length > kMaxTotal) {
            return fail(std::string(t.prefix) + " has a file of bad length " +
                        std::to_string(*length));
        }
        m.IsSingle = true;
        m.TotalLength = *length;
        std::string path;
        // A name that folds to nothing is refused here as well, since only ok passes; a single
        // file cannot be dropped.
        if (foldPath({m.Name}, path) != PathVerdict::ok) return unsafePath(t, m.Name);
        m.Files.push_back(TorrentFile{path, *length, 0});
    } else {
        const BList* files = bfindList(info, "files");
        if (!files) return fail(t.noLayout);
        int64_t offset = 0;
        // Entries that are not dictionaries are skipped, and a missing length counts as 0.
        for (const BValue& entry : *files) {
            const BDict* f = entry.asDict();
            if (!f) continue;
            const int64_t* len = bfindInt(*f, "length");
            const int64_t length = len ? *len : 0;
            std::vector<std::string_view> elements;
            std::string shown;
            // Elements that are not strings are dropped; shown joins the rest with "/" for error
            // messages only.
            if (const BList* parts = bfindList(*f, "path")) {
                for (const BValue& p : *parts) {
                    if (const std::string* s = p.asString()) {
                        elements.push_back(*s);
                        shown += shown.empty() ? "" : "/";
                        shown += *s;
                    }
                }
            }
            std::string path;
            const PathVerdict verdict = foldPath(elements, path);
            // A dropped file adds nothing to offset, so the next file starts where the previous
            // kept one ended.
            if (verdict == PathVerdict::empty) continue;
            if (verdict == PathVerdict::unsafe) return unsafePath(t, shown);
            // Written as a subtraction so the check itself cannot overflow.
            if (length < 0 || length > kMaxTotal - offset) {
                return fail(std::string(t.prefix) + " has a file of bad length " +
                            std::to_string(length));
            }
            const std::string* attr = bfindString(*f, "attr");
            // Any "p" in attr marks a padding file, which checkLayout leaves out.
            const bool pad = attr && attr->find('p') != std::string::npos;
            m.Files.push_back(TorrentFile{std::move(path), length, offset, pad});
            // offset is each file's start in the concatenated stream of all files, and ends as the
            // total length.
            offset += length;
        }
        if (m.Files.empty()) return fail(t.noFiles);
        m.TotalLength = offset;
        // A name such as "." folds to empty, and the folder becomes "torrent".
        const PathVerdict folder = foldPath({m.Name}, m.Folder);
        if (folder == PathVerdict::unsafe) return unsafePath(t, m.Name);
        if (folder == PathVerdict::empty) m.Folder = "torrent";
    }
    if (auto laid = checkLayout(t, m.Files, m.Folder); !laid) return fail(laid.error());

    // Hashes and length must describe the same stream: a surplus hash would
    // make storage reach past the last file, a missing one leave bytes that
    // can never be checked.
    const int64_t needed = (m.TotalLength + m.PieceLength - 1) / m.PieceLength;
    if (needed != static_cast<int64_t>(m.Pieces.size())) {
        return fail(std::string(t.prefix) + " has " + std::to_string(m.Pieces.size()) +
                    " piece hashes for " + std::to_string(needed) + " pieces");
    }
    return m;
}

// The hash is taken over the bytes exactly as received, so it can be compared with the hash the
// job asked for.
Result<TorrentMeta> parseInfoBytes(std::string_view bytes) {
    auto info = bdecodeDict(bytes);
    if (!info) return fail(Error::wrap("metadata is not a valid info dict: ", info.error()));
    auto m = readInfoDict(*info, InfoOrigin::peerMetadata);
    if (!m) return m;
    m->InfoHash = sha1(bytes);
    return m;
}

Result<TorrentMeta> parseTorrentFile(std::string_view data) {
    auto top = bdecodeDict(data);
    if (!top) return fail(Error::wrap("not a valid .torrent file: ", top.error()));
    const BValue* infoValue = bfind(*top, "info");
    if (!infoValue) return fail("torrent has no info dict");
    const BDict* info = infoValue->asDict();
    if (!info) return fail("torrent info is not a dict");

    // The info value's own bytes, found by walking the top level entry by
    // entry (the last "info" wins, as it does in the decoded tree). The walk
    // cannot fail: the same bytes decoded whole a moment ago.
    std::string_view infoBytes;
    // Starts past the top-level dictionary's opening "d" and stops at its closing "e", stepping
    // over each key and value by the bytes they consumed.
    for (size_t pos = 1; pos < data.size() && data[pos] != 'e';) {
        const auto key = bdecode(data.substr(pos));
        if (!key) return fail(Error::wrap("not a valid .torrent file: ", key.error()));
        pos += key->consumed;
        const auto value = bdecode(data.substr(pos));
        if (!value) return fail(Error::wrap("not a valid .torrent file: ", value.error()));
        // Keeps overwriting, so a later "info" key replaces an earlier one.
        if (const std::string* k = key->value.asString(); k && *k == "info") {
            infoBytes = data.substr(pos, value->consumed);
        }
        pos += value->consumed;
    }

    auto m = readInfoDict(*info, InfoOrigin::torrentFile);
    if (!m) return m;
    // Hashed over the file's own bytes of the info value, not over a re-encoding of the decoded
    // dictionary.
    m->InfoHash = sha1(infoBytes);
    if (const std::string* a = bfindString(*top, "announce")) m->Announce = *a;
    // Entries that are not lists and URLs that are not strings are skipped; tiers left empty are
    // dropped.
    if (const BList* tiers = bfindList(*top, "announce-list")) {
        for (const BValue& tier : *tiers) {
            const BList* l = tier.asList();
            if (!l) continue;
            std::vector<std::string> urls;
            for (const BValue& u : *l) {
                if (const std::string* s = u.asString()) urls.push_back(*s);
            }
            if (!urls.empty()) m->AnnounceList.push_back(std::move(urls));
        }
    }
    return m;
}

Result<MagnetLink> parseMagnet(std::string_view link) {
    constexpr std::string_view kPrefix = "magnet:?";
    if (!link.starts_with(kPrefix)) return fail("not a magnet link (must start with magnet:?)");
    std::string_view query = link.substr(kPrefix.size());

    MagnetLink out;
    std::optional<std::string> xt, dn;
    // Pairs are split on "&"; empty pairs such as those from "&&" are skipped, and a pair without
    // "=" has an empty value.
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (pair.empty()) continue;
        const size_t eq = pair.find('=');
        auto key = unescapeQuery(pair.substr(0, eq));
        if (!key) return fail(Error::wrap("bad magnet link: ", key.error()));
        auto value = unescapeQuery(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
        if (!value) return fail(Error::wrap("bad magnet link: ", value.error()));
        // The first xt and the first dn win and later ones are ignored; every non-empty tr is
        // kept, in order.
        if (*key == "xt" && !xt) {
            xt = std::move(*value);
        } else if (*key == "dn" && !dn) {
            dn = std::move(*value);
        } else if (*key == "tr" && !value->empty()) {
            out.trackers.push_back(std::move(*value));
        }
    }

    constexpr std::string_view kBtih = "urn:btih:";
    if (!xt || !xt->starts_with(kBtih)) {
        return fail("magnet link has no btih info hash (xt=urn:btih:...)");
    }
    const std::string_view hash = std::string_view(*xt).substr(kBtih.size());
    // The hash's length picks the encoding: 40 characters are hex, 32 are base32, anything else is
    // refused.
    if (hash.size() == 40) {
        const auto h = decodeHex40(hash);
        if (!h) return fail("magnet info hash is not valid hex");
        out.infoHash = *h;
    } else if (hash.size() == 32) {
        const auto h = decodeBase32(hash);
        if (!h) return fail("magnet info hash is not valid base32");
        out.infoHash = *h;
    } else {
        return fail("magnet info hash is neither 40-char hex nor 32-char base32");
    }
    if (dn) out.displayName = std::move(*dn);
    return out;
}

// One flat list: the main announce URL, then each tier's URLs, then the magnet's, trimmed, with
// blanks and repeats dropped so the first occurrence keeps its place.
std::vector<std::string> trackersFor(const TorrentMeta& meta,
                                     const std::vector<std::string>& magnetTrackers) {
    std::vector<std::string> out;
    const auto add = [&](std::string_view url) {
        const std::string_view t = trimSpace(url);
        if (t.empty()) return;
        for (const auto& have : out) {
            if (have == t) return;
        }
        out.emplace_back(t);
    };
    add(meta.Announce);
    for (const auto& tier : meta.AnnounceList) {
        for (const auto& url : tier) add(url);
    }
    for (const auto& url : magnetTrackers) add(url);
    return out;
}

// Only the folder layout with a known folder prefixes each path, as "Folder" + separator + path;
// otherwise the copy is unchanged.
TorrentMeta laidOut(const TorrentMeta& meta, TorrentLayout layout) {
    TorrentMeta out = meta;
    if (layout == TorrentLayout::folder && !meta.Folder.empty()) {
        for (TorrentFile& f : out.Files) f.Path = meta.Folder + kSep + f.Path;
    }
    return out;
}

// Tiers with each URL kept only in its first tier. Announce "A", tiers [["B","A"],["C","B"]] and
// magnet ["D","C"] give [["B","A"],["C"],["D"]]; "A" gets a tier of its own, first, only when no
// tier lists it.
std::vector<std::vector<std::string>> trackerTiers(const TorrentMeta& meta,
                                                   const std::vector<std::string>& magnetTrackers) {
    std::vector<std::string> seen;
    std::vector<std::vector<std::string>> out;
    const auto tier = [&](const std::vector<std::string>& urls) {
        std::vector<std::string> kept;
        for (const auto& url : urls) {
            const std::string_view t = trimSpace(url);
            if (t.empty() || std::ranges::find(seen, t) != seen.end()) continue;
            seen.emplace_back(t);
            kept.emplace_back(t);
        }
        if (!kept.empty()) out.push_back(std::move(kept));
    };
    const bool listed = std::ranges::any_of(meta.AnnounceList, [&](const auto& urls) {
        return std::ranges::any_of(
            urls, [&](const auto& u) { return trimSpace(u) == trimSpace(meta.Announce); });
    });
    if (!listed) tier({meta.Announce});
    for (const auto& urls : meta.AnnounceList) tier(urls);
    tier(magnetTrackers);
    return out;
}

// An IP containing ":" is IPv6 and is bracketed, so "::1" on port 6881 gives "[::1]:6881" and the
// port stays separable.
std::string PeerAddr::String() const {
    const std::string port = std::to_string(Port);
    if (IP.find(':') != std::string::npos) return "[" + IP + "]:" + port;
    return IP + ":" + port;
}

}  // namespace veltrano
