// A torrent's identity and layout, from a .torrent file, a magnet link or
// the info dictionary a peer hands over: the info-hash, the piece hashes,
// the files with their offsets in the piece stream, and the trackers.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/sha1.h"
#include "torrent/bencode.h"

namespace veltrano {

// 40 lower-case hex digits.
[[nodiscard]] std::string hashHex(const Sha1Digest& hash);

// One file of a torrent. Path is relative, its components joined with the
// platform's separator, and never leaves the save directory (no "..", no
// root, no drive): joining it to the save directory is always safe.
struct TorrentFile {
    std::string Path;
    int64_t Length = 0;
    int64_t Offset = 0;  // of its first byte in the piece stream
    // A padding file ("attr" holds "p"): zeros that align the next file to
    // a piece; they count in the piece hashes but are never written.
    bool Pad = false;

    bool operator==(const TorrentFile&) const = default;
};

// Parsed metadata: built once, then only read (safe to share across tasks).
struct TorrentMeta {
    Sha1Digest InfoHash{};
    std::string Name;                                    // "torrent" when the dictionary gives none
    int64_t PieceLength = 0;                             // >= 1
    std::vector<Sha1Digest> Pieces;                      // never empty
    int64_t TotalLength = 0;                             // sum of the files' lengths
    std::vector<TorrentFile> Files;                      // in torrent order, end to end
    std::string Announce;                                // .torrent files only
    std::vector<std::vector<std::string>> AnnounceList;  // tiers, none empty
    bool IsSingle = false;
    // The folder a multi-file torrent's files go under: its name, folded by
    // the rules of the file paths. Empty for a single file.
    std::string Folder;

    [[nodiscard]] int pieceCount() const { return static_cast<int>(Pieces.size()); }
    // Bytes of piece i: PieceLength except for the last piece, which ends at
    // TotalLength. 0 for an index out of range.
    [[nodiscard]] int64_t pieceSize(int i) const;
    // Where piece i starts in the piece stream.
    [[nodiscard]] int64_t pieceOffset(int i) const { return int64_t{i} * PieceLength; }
};

// How a job lays a multi-file torrent out below its save directory. Jobs
// started before the torrent's folder was used keep their files where they
// are, so that a resume finds them.
enum class TorrentLayout { flat, folder };

// The metadata with each file's Path made relative to the save directory
// for `layout`: below Folder, or as the torrent lists it (flat).
[[nodiscard]] TorrentMeta laidOut(const TorrentMeta& meta, TorrentLayout layout);

// The longest file or folder name taken, in bytes: the common limit of the
// file systems a download lands on.
inline constexpr size_t kMaxNameBytes = 255;

// The largest piece length taken: a piece is held whole in memory while it
// is fetched and checked.
inline constexpr int64_t kMaxPieceLength = int64_t{64} << 20;

// Where an info dictionary came from; only the error texts differ.
enum class InfoOrigin { torrentFile, peerMetadata };

// Reads an info dictionary into a TorrentMeta (InfoHash and the trackers
// left empty). Refuses a dictionary without a usable piece length, piece
// list or files, any file path that would leave the save directory, paths
// that repeat or clash (a file and a folder of one name) and names longer
// than kMaxNameBytes: on disk they would overwrite each other.
[[nodiscard]] Result<TorrentMeta> readInfoDict(const BDict& info, InfoOrigin origin);

// The bytes of an info dictionary as a peer sent them: InfoHash is their
// SHA-1. Errors: "metadata is not a valid info dict: ..." and readInfoDict's.
[[nodiscard]] Result<TorrentMeta> parseInfoBytes(std::string_view bytes);

// A whole .torrent file. InfoHash is the SHA-1 of the "info" value's bytes
// exactly as they stand in the file.
[[nodiscard]] Result<TorrentMeta> parseTorrentFile(std::string_view data);

struct MagnetLink {
    std::string displayName;            // "dn", may be empty
    std::vector<std::string> trackers;  // every non-empty "tr", in order
    Sha1Digest infoHash{};
};

// "magnet:?xt=urn:btih:<40 hex or 32 base32>&dn=...&tr=...".
[[nodiscard]] Result<MagnetLink> parseMagnet(std::string_view link);

// The .torrent's announce, its tiers in order, then the magnet's trackers:
// trimmed, without empty entries or repeats.
[[nodiscard]] std::vector<std::string> trackersFor(const TorrentMeta& meta,
                                                   const std::vector<std::string>& magnetTrackers);

// The same trackers as trackersFor, in tiers: the .torrent's announce on
// its own unless a tier lists it, each tier, then the magnet's trackers as
// one tier. Announces walk the tiers in order.
[[nodiscard]] std::vector<std::vector<std::string>> trackerTiers(
    const TorrentMeta& meta, const std::vector<std::string>& magnetTrackers);

// A peer's address as a tracker gave it.
struct PeerAddr {
    std::string IP;  // dotted IPv4 or an IPv6 text
    int Port = 0;

    // "ip:port", "[v6]:port".
    [[nodiscard]] std::string String() const;
    bool operator==(const PeerAddr&) const = default;
};

}  // namespace veltrano
