/*
 * Tests the parsing of .torrent files, peer-supplied info dictionaries and magnet links, and the
 * path rules that keep every file below the save directory. Each test builds bencoded input from
 * the small helpers below and feeds it to parseTorrentFile, parseInfoBytes or parseMagnet. It then
 * checks either the resulting metadata or the exact error text. The helpers compose: fileEntry
 * makes one files-list entry, multiInfo wraps such a list in an info dict, and torrentOf adds an
 * announce key and encodes the top-level dict. Expected paths are built with joined, so they carry
 * the platform's preferred separator.
 */
#include "torrent/metainfo.h"

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "common/format.h"
#include "common/sha1.h"
#include "torrent/bencode.h"

namespace veltrano {
namespace {

// The separator that joined paths are expected to use: '/' on POSIX and '\\' on Windows, as
// std::filesystem reports it.
constexpr char kSep = static_cast<char>(std::filesystem::path::preferred_separator);

// A pieces string of n 20-byte hashes, all 'h'; hashes(3) is 60 bytes. The tests only need its
// length to agree with the piece count.
std::string hashes(size_t n) { return std::string(20 * n, 'h'); }

// The path is taken by value so its parts can be moved into the BList.
BValue fileEntry(int64_t length, std::vector<std::string> path) {
    BList parts;
    for (auto& p : path) parts.emplace_back(std::move(p));
    return BValue(BDict{{"length", length}, {"path", BValue(std::move(parts))}});
}

// pieceCount must agree with the files' total length and pieceLength for a parse to succeed. For
// example, 150 bytes at 64 bytes per piece needs 3 hashes.
BDict multiInfo(BList files, int64_t pieceLength, size_t pieceCount) {
    return BDict{{"name", "set"},
                 {"piece length", pieceLength},
                 {"pieces", hashes(pieceCount)},
                 {"files", BValue(std::move(files))}};
}

// Every torrent built this way has the same announce URL, which MultiFileLayoutAndPieceSizes
// checks.
std::string torrentOf(const BDict& info) {
    return bencode(BValue(BDict{{"announce", "http://t.example/announce"}, {"info", info}}));
}

// No leading or trailing separator: joined({"dir", "b"}) is "dir/b" on POSIX.
std::string joined(std::initializer_list<const char*> parts) {
    std::string out;
    for (const char* p : parts) {
        if (!out.empty()) out += kSep;
        out += p;
    }
    return out;
}

TEST(Metainfo, MultiFileLayoutAndPieceSizes) {
    const BDict info = multiInfo({fileEntry(100, {"a"}), fileEntry(50, {"dir", "b"})}, 64, 3);
    auto m = parseTorrentFile(torrentOf(info));
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_FALSE(m->IsSingle);
    EXPECT_EQ(m->Name, "set");
    // The total length is the sum of the entries, 100 + 50.
    EXPECT_EQ(m->TotalLength, 150);
    EXPECT_EQ(m->pieceCount(), 3);
    EXPECT_EQ(m->pieceSize(0), 64);
    EXPECT_EQ(m->pieceSize(1), 64);
    // The last piece holds what remains, 150 - 2 * 64 = 22 bytes. Index 3 is past the end, so its
    // size is 0.
    EXPECT_EQ(m->pieceSize(2), 22);
    EXPECT_EQ(m->pieceSize(3), 0);
    // The offset is index times piece length, 1 * 64.
    EXPECT_EQ(m->pieceOffset(1), 64);
    // Paths are the torrent's own; a job lays them out below the name.
    const std::vector<TorrentFile> want = {{"a", 100, 0}, {joined({"dir", "b"}), 50, 100}};
    EXPECT_EQ(m->Files, want);
    EXPECT_EQ(m->Folder, "set");
    // The flat layout leaves paths as stored, while the folder layout prefixes each path with
    // Folder.
    EXPECT_EQ(laidOut(*m, TorrentLayout::flat).Files, want);
    const std::vector<TorrentFile> below = {{joined({"set", "a"}), 100, 0},
                                            {joined({"set", "dir", "b"}), 50, 100}};
    EXPECT_EQ(laidOut(*m, TorrentLayout::folder).Files, below);
    // The info dict encoded here yields the same bytes torrentOf embedded, so its hash must match.
    EXPECT_EQ(m->InfoHash, sha1(bencode(BValue(info))));
    EXPECT_EQ(m->Announce, "http://t.example/announce");
}

// The identity is the hash of the info bytes as they stand, so a file whose
// dictionary is not canonically ordered keeps the hash its creator meant.
TEST(Metainfo, InfoHashIsOfTheBytesAsWritten) {
    // After "pieces" come the keys "zzzz" and then "a", deliberately out of sorted order.
    const std::string info = "d6:lengthi5e4:name1:x12:piece lengthi16384e6:pieces20:" + hashes(1) +
                             "4:zzzzi1e1:ai1ee";  // "a" after "zzzz"
    const std::string file = "d8:announce3:abc4:info" + info + "e";
    auto m = parseTorrentFile(file);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->InfoHash, sha1(info));
    // Decoding and re-encoding puts "a" before "zzzz", which gives different bytes and so a
    // different hash.
    EXPECT_NE(m->InfoHash, sha1(bencode(bdecode(info)->value)));
}

TEST(Metainfo, SingleFile) {
    auto m = parseTorrentFile(
        torrentOf(BDict{{"length", 5}, {"piece length", 16384}, {"pieces", hashes(1)}}));
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_TRUE(m->IsSingle);
    // With no "name" key, the single file is called "torrent".
    EXPECT_EQ(m->Name, "torrent");
    EXPECT_EQ(m->Files, (std::vector<TorrentFile>{{"torrent", 5, 0}}));
    // A single-file torrent has no folder, so the folder layout changes nothing.
    EXPECT_EQ(laidOut(*m, TorrentLayout::folder).Files, m->Files);
    // One piece holds all 5 bytes, since 5 is less than the 16384-byte piece length.
    EXPECT_EQ(m->pieceSize(0), 5);
}

// Entries without a usable path are skipped and do not advance the offset.
TEST(Metainfo, EntriesWithoutAPathAreSkipped) {
    // The empty path, the path that folds to nothing ("." plus ""), and the non-dict 3 are all
    // dropped. "b" therefore starts at 10 rather than 24, and the kept 16 bytes fill exactly one
    // 16-byte piece.
    BList files = {fileEntry(10, {"a"}), fileEntry(7, {}), fileEntry(7, {".", ""}), BValue(3),
                   fileEntry(6, {"b"})};
    auto m = parseTorrentFile(torrentOf(multiInfo(std::move(files), 16, 1)));
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->Files, (std::vector<TorrentFile>{{"a", 10, 0}, {"b", 6, 10}}));
}

TEST(Metainfo, PathsAreFoldedBelowTheSaveDirectory) {
    // ".." cancels the part before it, "." and empty parts vanish, and a '/' or '\\' inside one
    // part splits it.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"a", "..", "b"}, "b"},
        {{"a", ".", "b"}, joined({"a", "b"})},
        {{"a//b"}, joined({"a", "b"})},
        {{"", "x"}, "x"},
        {{"a/b/../c"}, joined({"a", "c"})},
        {{"a\\b"}, joined({"a", "b"})},
        {{"weird name: part 1"}, "weird name: part 1"},
    };
    for (const auto& [path, want] : cases) {
        SCOPED_TRACE(want);
#ifdef _WIN32
        // A ':' cannot appear in a Windows file name, so that case is only checked elsewhere.
        if (want.find(':') != std::string::npos) continue;
#endif
        auto m = parseTorrentFile(torrentOf(multiInfo({fileEntry(1, path)}, 16, 1)));
        ASSERT_TRUE(m) << m.error().message();
        EXPECT_EQ(m->Files.at(0).Path, want);
    }
}

// Every way out of the save directory is refused, the whole torrent with it.
TEST(Metainfo, RefusesPathsThatLeaveTheSaveDirectory) {
    // The escapes cover climbing above the root, absolute and UNC paths, drive letters with or
    // without a separator, and an embedded NUL byte.
    const std::vector<std::vector<std::string>> cases = {
        {".."},
        {"..", "x"},
        {"a", "..", "..", "b"},
        {"a/../../b"},
        {"a\\..\\..\\b"},
        {"/etc/passwd"},
        {"/", "etc"},
        {"\\\\server\\share"},
        {"C:", "x"},
        {"C:x"},
        {"c:\\x"},
        {std::string("a\0b", 3)},
        {"x", "..", "..", "y"},
    };
    for (const auto& path : cases) {
        SCOPED_TRACE(path.at(0));
        auto m = parseTorrentFile(torrentOf(multiInfo({fileEntry(1, path)}, 16, 1)));
        ASSERT_FALSE(m);
        EXPECT_TRUE(
            m.error().message().starts_with("torrent has a file path outside the save directory: "))
            << m.error().message();
    }
    // A single-file name follows the same rules, and there "." is refused. A multi-file name of
    // "." instead folds to "torrent", as checked below.
    for (const std::string name : {"..", "../x", "/abs", "a/../../b", "C:\\x", "."}) {
        SCOPED_TRACE(name);
        auto m = parseTorrentFile(torrentOf(
            BDict{{"name", name}, {"length", 1}, {"piece length", 16}, {"pieces", hashes(1)}}));
        EXPECT_FALSE(m);
    }
#ifdef _WIN32
    // These cases are Windows-only: trailing dots or spaces, colons, reserved device names with or
    // without an extension, and '?'.
    for (const std::string part :
         {".. ", "a.", "x:y", "CON", "nul.txt", "com1", "LPT9.log", "a?b"}) {
        SCOPED_TRACE(part);
        EXPECT_FALSE(parseTorrentFile(torrentOf(multiInfo({fileEntry(1, {"d", part})}, 16, 1))));
    }
#endif
    // A multi-file torrent's name is the folder of its files: the same rules.
    for (const std::string name : {"..", "../x", "/abs"}) {
        SCOPED_TRACE(name);
        BDict info = multiInfo({fileEntry(1, {"x"})}, 16, 1);
        info["name"] = BValue(name);
        auto m = parseTorrentFile(torrentOf(info));
        ASSERT_FALSE(m);
        // The error quotes the offending name exactly as written.
        EXPECT_EQ(m.error().message(),
                  "torrent has a file path outside the save directory: \"" + name + "\"");
    }
    // A multi-file name is folded like any path, and one that folds to nothing becomes "torrent".
    const std::vector<std::pair<std::string, std::string>> folded = {
        {"a/./b", joined({"a", "b"})}, {".", "torrent"}, {"", "torrent"}};
    for (const auto& [name, folder] : folded) {
        BDict info = multiInfo({fileEntry(1, {"x"})}, 16, 1);
        info["name"] = BValue(name);
        EXPECT_EQ(parseTorrentFile(torrentOf(info))->Folder, folder) << name;
    }
}

// Files that would land on one another, or names no file system holds:
// refused, since one file's data would overwrite another's.
TEST(Metainfo, RefusesFilesThatWouldOverwriteEachOther) {
    // The limit is per name part: one byte over is refused, and exactly kMaxNameBytes is accepted
    // by the last case.
    const std::string longName(kMaxNameBytes + 1, 'n');
    const std::string longest(kMaxNameBytes, 'n');
    struct Case {
        std::vector<std::vector<std::string>> paths;
        std::string name;
        std::string error;  // "" = accepted
    } cases[] = {
        {{{"a"}, {"b"}, {"a"}}, "set", "torrent lists the file \"a\" twice"},
        {{{"d", "x"}, {"d/./x"}},
         "set",
         "torrent lists the file " + quote(joined({"d", "x"})) + " twice"},
        {{{"d"}, {"d", "x"}}, "set", "torrent has \"d\" both as a file and as a folder"},
        {{{"d", "e", "x"}, {"d", "e"}},
         "set",
         "torrent has " + quote(joined({"d", "e"})) + " both as a file and as a folder"},
        {{{"d", longName}},
         "set",
         "torrent has a name too long for the file system: \"" + longName + "\""},
        {{{"x"}},
         longName,
         "torrent has a name too long for the file system: \"" + longName + "\""},
        {{{"d", longest}, {"d2"}, {"dx"}}, longest, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        BList files;
        for (const auto& p : c.paths) files.push_back(fileEntry(1, p));
        BDict info = multiInfo(std::move(files), 16, 1);
        info["name"] = BValue(c.name);
        auto m = parseTorrentFile(torrentOf(info));
        // An empty string stands for a successful parse, so accepted and refused cases share one
        // comparison.
        EXPECT_EQ(m ? "" : m.error().message(), c.error);
    }
    // The length limit also applies to a single file's name.
    auto single = parseTorrentFile(torrentOf(
        BDict{{"name", longName}, {"length", 1}, {"piece length", 16}, {"pieces", hashes(1)}}));
    ASSERT_FALSE(single);
    EXPECT_EQ(single.error().message(),
              "torrent has a name too long for the file system: \"" + longName + "\"");
}

// Hybrid torrents pad files to piece boundaries, often under one name.
TEST(Metainfo, PaddingFilesAreMarkedAndMayRepeat) {
    // These 32 bytes fill two 16-byte pieces. Offsets run 0, 10, 16, 22, counting padding like any
    // other file.
    BList files = {fileEntry(10, {"a"}), fileEntry(6, {".pad", "6"}), fileEntry(6, {"b"}),
                   fileEntry(10, {".pad", "6"})};
    // An attr string containing 'p' marks padding. "x" alone does not, so "b" stays a normal file.
    // The two pads share one path without the duplicate-file error.
    files[1].asDict()->emplace("attr", BValue("p"));
    files[3].asDict()->emplace("attr", BValue("xp"));
    files[2].asDict()->emplace("attr", BValue("x"));
    auto m = parseTorrentFile(torrentOf(multiInfo(std::move(files), 16, 2)));
    ASSERT_TRUE(m) << m.error().message();
    const std::string pad = joined({".pad", "6"});
    EXPECT_EQ(m->Files, (std::vector<TorrentFile>{
                            {"a", 10, 0}, {pad, 6, 10, true}, {"b", 6, 16}, {pad, 10, 22, true}}));
}

TEST(Metainfo, RefusesBrokenTorrents) {
    // Builds a single-file info dict with the given keys overridden; without builds one with one
    // key removed.
    const auto single = [](BDict extra) {
        BDict info{{"length", 5}, {"piece length", 16}, {"pieces", hashes(1)}};
        for (auto& [k, v] : extra) info[k] = v;
        return torrentOf(info);
    };
    const auto without = [](const char* key) {
        BDict info{{"length", 5}, {"piece length", 16}, {"pieces", hashes(1)}};
        info.erase(key);
        return torrentOf(info);
    };
    // A zero, negative or string piece length all count as absent. 39 bytes is not a whole number
    // of hashes. Length 5 at 16 per piece needs 1 hash, and length 17 needs 2.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"not bencode", "not a valid .torrent file: bencode: bad string (no colon)"},
        {"d4:infod6:lengthi5e", "not a valid .torrent file: bencode: unterminated dict"},
        {"le", "not a valid .torrent file: bencode: top level is not a dict"},
        {"d8:announce1:xe", "torrent has no info dict"},
        {"d4:info4:spame", "torrent info is not a dict"},
        {without("piece length"), "torrent has no piece length"},
        {single({{"piece length", 0}}), "torrent has no piece length"},
        {single({{"piece length", -16}}), "torrent has no piece length"},
        {single({{"piece length", "16"}}), "torrent has no piece length"},
        {single({{"piece length", int64_t{1} << 40}}),
         "torrent piece length 1099511627776 is too large"},
        {without("pieces"), "torrent has no valid pieces list"},
        {single({{"pieces", ""}}), "torrent has no valid pieces list"},
        {single({{"pieces", std::string(39, 'h')}}), "torrent has no valid pieces list"},
        {single({{"pieces", hashes(2)}}), "torrent has 2 piece hashes for 1 pieces"},
        {single({{"length", 17}}), "torrent has 1 piece hashes for 2 pieces"},
        {single({{"length", -1}}), "torrent has a file of bad length -1"},
        {single({{"length", std::numeric_limits<int64_t>::max()}}),
         "torrent has a file of bad length 9223372036854775807"},
        {without("length"), "torrent has neither length nor files"},
        {torrentOf(multiInfo({fileEntry(1, {})}, 16, 1)), "torrent has no files"},
        {torrentOf(multiInfo({fileEntry(-5, {"a"})}, 16, 1)),
         "torrent has a file of bad length -5"},
        {torrentOf(
             multiInfo({fileEntry(int64_t{1} << 61, {"a"}), fileEntry(int64_t{1} << 61, {"b"}),
                        fileEntry(int64_t{1} << 61, {"c"})},
                       16, 1)),
         "torrent has a file of bad length 2305843009213693952"},
    };
    for (const auto& [input, want] : cases) {
        SCOPED_TRACE(want);
        auto m = parseTorrentFile(input);
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().message(), want);
    }
}

// A peer's info dictionary goes through the same rules with its own texts.
TEST(Metainfo, PeerMetadataTexts) {
    // The same checks as for .torrent files, but with messages that start with "metadata".
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"i1e", "metadata is not a valid info dict: bencode: top level is not a dict"},
        {"d6:lengthi1e", "metadata is not a valid info dict: bencode: unterminated dict"},
        {"d6:lengthi1ee", "metadata has no piece length"},
        {"d6:lengthi1e12:piece lengthi16ee", "metadata has no valid pieces list"},
        {"d12:piece lengthi16e6:pieces20:" + hashes(1) + "e",
         "metadata has neither length nor files"},
        {"d5:filesle12:piece lengthi16e6:pieces20:" + hashes(1) + "e", "metadata has no files"},
    };
    for (const auto& [input, want] : cases) {
        SCOPED_TRACE(want);
        auto m = parseInfoBytes(input);
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().message(), want);
    }
    const std::string good = bencode(BValue(multiInfo({fileEntry(3, {"x"})}, 16, 1)));
    auto m = parseInfoBytes(good);
    ASSERT_TRUE(m) << m.error().message();
    // The hash is of the bytes as given. With no top-level dict there is no announce.
    EXPECT_EQ(m->InfoHash, sha1(good));
    EXPECT_TRUE(m->Announce.empty());
}

TEST(Metainfo, TrackerListsInOrderWithoutRepeats) {
    // The announce value carries spaces. The tiers include an empty one, a non-list, and a tier
    // with a non-string entry.
    BDict top{{"announce", " http://a/ann "},
              {"announce-list",
               BValue(BList{BValue(BList{"http://a/ann", "udp://b:1"}), BValue(BList{}),
                            BValue("not a tier"), BValue(BList{BValue(5), "http://c/"})})},
              {"info", BDict{{"length", 1}, {"piece length", 16}, {"pieces", hashes(1)}}}};
    auto m = parseTorrentFile(bencode(BValue(top)));
    ASSERT_TRUE(m) << m.error().message();
    // The empty and non-list tiers are dropped, and so is the integer inside the last tier.
    EXPECT_EQ(m->AnnounceList, (std::vector<std::vector<std::string>>{{"http://a/ann", "udp://b:1"},
                                                                      {"http://c/"}}));
    // The trimmed announce duplicates the first tier's entry and appears once. Extras that are
    // blank or already listed are dropped, and the new one is appended last.
    EXPECT_EQ(trackersFor(*m, {"udp://b:1", "", "  ", "udp://d:2"}),
              (std::vector<std::string>{"http://a/ann", "udp://b:1", "http://c/", "udp://d:2"}));
    EXPECT_TRUE(trackersFor(TorrentMeta{}, {}).empty());
}

TEST(Magnet, ParsesHashNameAndTrackers) {
    const std::string hex = "c12fe1c06bba254a9dc9f519b335aa7c1367a88a";
    std::string upper = hex;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // In dn, '+' becomes a space and %21 is decoded. tr values are percent-decoded and the empty
    // tr is dropped. The second dn does not replace the first.
    auto lower = parseMagnet("magnet:?xt=urn:btih:" + hex +
                             "&dn=My+File%21&tr=http%3A%2F%2Ft%2Fa&tr=&tr=udp://u:1&dn=second");
    ASSERT_TRUE(lower) << lower.error().message();
    EXPECT_EQ(hashHex(lower->infoHash), hex);
    EXPECT_EQ(lower->displayName, "My File!");
    EXPECT_EQ(lower->trackers, (std::vector<std::string>{"http://t/a", "udp://u:1"}));
    // Uppercase hex gives the same hash, a later invalid xt is ignored, and an empty dn stays
    // empty.
    auto up = parseMagnet("magnet:?dn=&xt=urn:btih:" + upper + "&xt=urn:btih:bad");
    ASSERT_TRUE(up) << up.error().message();
    EXPECT_EQ(up->infoHash, lower->infoHash);
    EXPECT_EQ(up->displayName, "");

    // The same 20 bytes in base32, in either case.
    for (const std::string b32 :
         {"YEX6DQDLXISUVHOJ6UM3GNNKPQJWPKEK", "yex6dqdlxisuvhoj6um3gnnkpqjwpkek"}) {
        auto m = parseMagnet("magnet:?xt=urn:btih:" + b32);
        ASSERT_TRUE(m) << m.error().message();
        EXPECT_EQ(m->infoHash, lower->infoHash);
    }
}

TEST(Magnet, RefusesBrokenLinks) {
    const std::string hex(40, 'a');
    // The scheme and the urn:btih prefix are case-sensitive, and bad escapes are quoted in the
    // error. '1' lies outside the base32 alphabet, so 32 characters containing it fail. Lengths
    // other than 40 or 32, including 0, fail on length.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://x", "not a magnet link (must start with magnet:?)"},
        {"MAGNET:?xt=urn:btih:" + hex, "not a magnet link (must start with magnet:?)"},
        {"magnet:?xt=urn:btih:" + hex + "&dn=%zz", "bad magnet link: invalid URL escape \"%zz\""},
        {"magnet:?xt=urn:btih:" + hex + "&dn=%4", "bad magnet link: invalid URL escape \"%4\""},
        {"magnet:?dn=x", "magnet link has no btih info hash (xt=urn:btih:...)"},
        {"magnet:?xt=urn:sha1:" + hex, "magnet link has no btih info hash (xt=urn:btih:...)"},
        {"magnet:?xt=URN:BTIH:" + hex, "magnet link has no btih info hash (xt=urn:btih:...)"},
        {"magnet:?xt=urn:btih:" + std::string(39, 'a') + "g", "magnet info hash is not valid hex"},
        {"magnet:?xt=urn:btih:" + std::string(31, 'A') + "1",
         "magnet info hash is not valid base32"},
        {"magnet:?xt=urn:btih:" + std::string(41, 'a'),
         "magnet info hash is neither 40-char hex nor 32-char base32"},
        {"magnet:?xt=urn:btih:", "magnet info hash is neither 40-char hex nor 32-char base32"},
    };
    for (const auto& [link, want] : cases) {
        SCOPED_TRACE(link);
        auto m = parseMagnet(link);
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().message(), want);
    }
}

TEST(PeerAddr, TextForm) {
    EXPECT_EQ((PeerAddr{"10.0.0.1", 6881}).String(), "10.0.0.1:6881");
    // An IPv6 host is bracketed so the port's colon cannot be read as part of the address.
    EXPECT_EQ((PeerAddr{"2001:db8::1", 51413}).String(), "[2001:db8::1]:51413");
}

}  // namespace
}  // namespace veltrano
