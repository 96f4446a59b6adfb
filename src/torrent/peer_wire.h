// One TCP connection to one peer, opened from a link's address so that the
// peer's traffic rides that link: the handshake with the extension bit,
// length-prefixed messages, the extension handshake and the metadata
// exchange that turns a magnet link into an info dictionary. The client
// only downloads: it never sends a bitfield or "have", never unchokes the
// peer and ignores its requests.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/http_client.h"
#include "common/sha1.h"
#include "common/stream_conn.h"
#include "torrent/metainfo.h"

namespace veltrano {

inline constexpr uint8_t msgChoke = 0;
inline constexpr uint8_t msgUnchoke = 1;
inline constexpr uint8_t msgInterested = 2;
inline constexpr uint8_t msgNotInterested = 3;
inline constexpr uint8_t msgHave = 4;
inline constexpr uint8_t msgBitfield = 5;
inline constexpr uint8_t msgRequest = 6;
inline constexpr uint8_t msgPiece = 7;
inline constexpr uint8_t msgCancel = 8;
inline constexpr uint8_t msgPort = 9;
inline constexpr uint8_t msgExtended = 20;
// What readMessage gives for a keep-alive (a frame of length 0).
inline constexpr uint8_t msgKeepAlive = 255;

// The largest frame read: messages are held whole in memory.
inline constexpr uint32_t kMaxPeerMessage = 4 * 1024 * 1024;
// The largest metadata taken from a peer, and its exchange's piece size.
inline constexpr int64_t kMaxMetadataSize = 16 * 1024 * 1024;
inline constexpr int64_t kMetadataPiece = 16 * 1024;
// Our id for ut_metadata in the extension handshake.
inline constexpr uint8_t kOurUtMetadataID = 1;

// "-VT1000-" and 12 characters of [a-zA-Z0-9]: made once per process.
[[nodiscard]] Sha1Digest makePeerID();

struct PeerMessage {
    uint8_t id = msgKeepAlive;
    std::string payload;
};

// A "piece" message's payload, read.
struct PieceBlock {
    uint32_t index = 0;
    uint32_t begin = 0;
    std::string_view data;  // into the payload it was read from
};
// Fewer than 8 bytes: nullopt.
[[nodiscard]] std::optional<PieceBlock> readPieceBlock(std::string_view payload);

struct ExtendedHandshake {
    uint8_t utMetadataID = 0;  // the peer's id for ut_metadata; 0: not offered
    int64_t metadataSize = 0;
};

// The time limits of one connection's steps; the defaults are the
// protocol's, tests shorten them.
struct PeerTimeouts {
    std::chrono::milliseconds connect{std::chrono::seconds(10)};
    std::chrono::milliseconds handshake{std::chrono::seconds(15)};
    std::chrono::milliseconds extendedHandshake{std::chrono::seconds(15)};
    std::chrono::milliseconds metadata{std::chrono::seconds(30)};
};

// One open connection. Owned by one task at a time (the metadata fetch or
// one peer worker); only close() may come from another thread, and it ends
// a call blocked in the connection. Every error ends the connection's use:
// the owner closes it.
class PeerConn {
public:
    PeerConn(std::unique_ptr<StreamConn> conn, const Sha1Digest& infoHash, const Sha1Digest& peerID,
             std::string linkName);

    // The TCP connection; the owner may replace it with a wrapper (such as
    // one that counts the bytes) before using the connection.
    std::unique_ptr<StreamConn> conn;
    Sha1Digest infoHash{};
    Sha1Digest peerID{};
    Sha1Digest remoteID{};
    std::string linkName;        // the link it was opened on
    bool choked = true;          // whether the peer chokes us
    std::vector<bool> bitfield;  // empty until a bitfield arrives
    uint8_t utMetaID = 0;
    int64_t metaSize = 0;
    PeerTimeouts timeouts;

    [[nodiscard]] Result<void> writeHandshake();
    // Sets the read deadline (which stays) and checks the peer's handshake:
    // "peer handshake: bad protocol length %d", "peer handshake: not
    // BitTorrent protocol", "peer handshake: wrong info hash".
    [[nodiscard]] Result<void> readHandshake();

    // The next message; a keep-alive is msgKeepAlive with no payload.
    // Frames above kMaxPeerMessage fail before their body is read.
    [[nodiscard]] Result<PeerMessage> readMessage();
    // The whole frame in one write.
    [[nodiscard]] Result<void> writeMessage(uint8_t id, std::string_view payload);
    [[nodiscard]] Result<void> writeInterested();
    [[nodiscard]] Result<void> writeRequest(uint32_t index, uint32_t begin, uint32_t length);

    // Sends ours ({"m": {"ut_metadata": 1}}) and reads until the peer's
    // arrives; bitfields met on the way are kept.
    [[nodiscard]] Result<ExtendedHandshake> sendExtendedHandshake();
    // The info dictionary from the peer in 16 KiB pieces, within one 30 s
    // deadline. The result's InfoHash is the SHA-1 of the bytes received;
    // comparing it with the torrent's is the caller's (a peer may hand over
    // another torrent's dictionary).
    [[nodiscard]] Result<TorrentMeta> fetchMetadata();

    // A bitfield payload: 8 flags per byte, most significant bit first; it
    // replaces the earlier one.
    void setBitfield(std::string_view payload);
    // A "have" payload (4-byte index): sets the flag when the bitfield
    // reaches that far, else nothing.
    void setHave(std::string_view payload);
    [[nodiscard]] bool hasPiece(int index) const;

    void close();

private:
    Result<void> readFull(std::span<uint8_t> buffer);
    Result<void> writeAll(std::string_view data);
    Result<void> setDeadlineIn(std::chrono::milliseconds d);
    // Bitfield, have, choke and unchoke update the state; others are left.
    void absorb(const PeerMessage& m);
};

// Whether a bitfield payload is one of a torrent of `pieceCount` pieces:
// exactly one bit per piece, rounded up to whole bytes, the spare bits
// clear. A peer that sends another is to be dropped.
[[nodiscard]] bool bitfieldFits(std::string_view payload, int pieceCount);

// Connects to the peer from `from` (TCP_NODELAY on), then exchanges the
// handshakes; the connection is closed on any failure. The new connection
// starts choked with an empty bitfield.
[[nodiscard]] Result<std::unique_ptr<PeerConn>> dialPeer(
    const PeerAddr& addr, const HttpBinding& from, const std::string& linkName,
    const Sha1Digest& infoHash, const Sha1Digest& peerID, const PeerTimeouts& timeouts = {});

}  // namespace veltrano
