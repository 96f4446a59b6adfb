/*
 * Implements the peer side of the wire protocol. dialPeer opens the TCP connection, writes our
 * handshake and checks the peer's; after that, readMessage and writeMessage carry frames made of a
 * 4-byte big-endian length, a one-byte id and a payload. While other messages are being read,
 * absorb records choke, unchoke, bitfield and have in the connection's state. fetchMetadata runs
 * the extension handshake, then asks for ut_metadata pieces one at a time, lowest missing first,
 * and joins them for parseInfoBytes. Every read goes through readFull, under a deadline from
 * setDeadlineIn that lasts until the next one is set.
 */
#include "torrent/peer_wire.h"

#include <array>
#include <chrono>
#include <cstring>
#include <map>
#include <random>

#include "common/net_socket.h"
#include "torrent/bencode.h"

namespace veltrano {

namespace {

constexpr std::string_view kProtocol = "BitTorrent protocol";
// 1 length byte, 19 protocol bytes, 8 reserved bytes, a 20-byte info-hash and a 20-byte peer id
// make 68.
constexpr size_t kHandshakeSize = 68;

// Big-endian: 0x01020304 appends the bytes 01 02 03 04.
void putU32(std::string& out, uint32_t v) {
    for (int i = 3; i >= 0; --i) out += static_cast<char>(v >> (8 * i));
}

// Reads the first four bytes big-endian; the caller must make sure b holds at least four.
uint32_t readU32(std::string_view b) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(b[i]);
    return v;
}

}  // namespace

Sha1Digest makePeerID() {
    static constexpr char kChars[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    // Time-seeded: the id only tells peers apart, it guards nothing.
    std::mt19937 gen(
        static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
        static_cast<uint32_t>(std::chrono::system_clock::now().time_since_epoch().count()));
    // 0..61 indexes the 62 letters and digits of kChars, leaving out its terminating NUL.
    std::uniform_int_distribution<int> pick(0, 61);
    Sha1Digest id{};
    // The prefix fills bytes 0..7, and the loop fills the other 12 of the 20.
    std::memcpy(id.data(), "-VT1000-", 8);
    for (size_t i = 8; i < id.size(); ++i) id[i] = static_cast<uint8_t>(kChars[pick(gen)]);
    return id;
}

std::optional<PieceBlock> readPieceBlock(std::string_view payload) {
    if (payload.size() < 8) return std::nullopt;
    // data is a view into payload, so payload must outlive the block.
    return PieceBlock{readU32(payload), readU32(payload.substr(4)), payload.substr(8)};
}

PeerConn::PeerConn(std::unique_ptr<StreamConn> c, const Sha1Digest& hash, const Sha1Digest& id,
                   std::string link)
    : conn(std::move(c)), infoHash(hash), peerID(id), linkName(std::move(link)) {}

// Loops because one read may return fewer bytes than asked. A read of 0 bytes with no error means
// the peer closed the connection.
Result<void> PeerConn::readFull(std::span<uint8_t> buffer) {
    size_t got = 0;
    while (got < buffer.size()) {
        const IoResult r = conn->read(buffer.subspan(got));
        got += r.n;
        if (r.error) return fail(*r.error);
        if (r.n == 0) return fail("read " + conn->remoteAddr() + ": connection closed by the peer");
    }
    return {};
}

Result<void> PeerConn::writeAll(std::string_view data) {
    const IoResult r = conn->write({reinterpret_cast<const uint8_t*>(data.data()), data.size()});
    if (r.error) return fail(*r.error);
    return {};
}

Result<void> PeerConn::setDeadlineIn(std::chrono::milliseconds d) {
    return conn->setDeadline(Clock::now() + d);
}

Result<void> PeerConn::writeHandshake() {
    std::string h;
    h.reserve(kHandshakeSize);
    h += static_cast<char>(kProtocol.size());
    h += kProtocol;
    std::string reserved(8, '\0');
    // Bit 0x10 of reserved byte 5 announces support for the extension protocol; the other reserved
    // bits stay clear.
    reserved[5] = 0x10;  // the extension protocol
    h += reserved;
    h.append(reinterpret_cast<const char*>(infoHash.data()), infoHash.size());
    h.append(reinterpret_cast<const char*>(peerID.data()), peerID.size());
    return writeAll(h);
}

Result<void> PeerConn::readHandshake() {
    // The deadline is not reset afterwards, so it also bounds every later read until another one
    // is set.
    if (auto d = setDeadlineIn(timeouts.handshake); !d) return d;
    std::array<uint8_t, kHandshakeSize> h{};
    // Reads the length byte alone first, so a peer speaking some other protocol fails at once
    // instead of after 67 more bytes.
    if (auto r = readFull(std::span(h).subspan(0, 1)); !r) return r;
    if (h[0] != kProtocol.size()) {
        return fail("peer handshake: bad protocol length " + std::to_string(h[0]));
    }
    if (auto r = readFull(std::span(h).subspan(1)); !r) return r;
    if (std::memcmp(h.data() + 1, kProtocol.data(), kProtocol.size()) != 0) {
        return fail("peer handshake: not BitTorrent protocol");
    }
    // The info-hash starts at 1+19+8 = 28 and the peer id at 28+20 = 48.
    if (std::memcmp(h.data() + 28, infoHash.data(), infoHash.size()) != 0) {
        return fail("peer handshake: wrong info hash");
    }
    std::memcpy(remoteID.data(), h.data() + 48, remoteID.size());
    // The tracker lists us too, under whatever address it saw.
    if (remoteID == peerID) return fail("peer handshake: the peer is ourselves");
    return {};
}

Result<PeerMessage> PeerConn::readMessage() {
    std::array<uint8_t, 4> len{};
    if (auto r = readFull(len); !r) return fail(r.error());
    const uint32_t n = (uint32_t{len[0]} << 24) | (uint32_t{len[1]} << 16) |
                       (uint32_t{len[2]} << 8) | uint32_t{len[3]};
    // A zero-length frame is a keep-alive; a default PeerMessage already has id msgKeepAlive and
    // an empty payload.
    if (n == 0) return PeerMessage{};
    // Checked before the body is allocated, so a length field cannot make the reader reserve up to
    // 4 GiB.
    if (n > kMaxPeerMessage) {
        return fail("peer message too large (" + std::to_string(n) + " bytes)");
    }
    std::string body(n, '\0');
    if (auto r = readFull({reinterpret_cast<uint8_t*>(body.data()), body.size()}); !r) {
        return fail(r.error());
    }
    PeerMessage m;
    // n is at least 1 here, so body[0] exists; a frame holding only an id gets an empty payload.
    m.id = static_cast<uint8_t>(body[0]);
    m.payload = body.substr(1);
    return m;
}

Result<void> PeerConn::writeMessage(uint8_t id, std::string_view payload) {
    std::string frame;
    frame.reserve(5 + payload.size());
    // The length counts the id byte: a 12-byte request payload gives a length of 13.
    putU32(frame, static_cast<uint32_t>(payload.size() + 1));
    frame += static_cast<char>(id);
    frame += payload;
    return writeAll(frame);
}

Result<void> PeerConn::writeInterested() { return writeMessage(msgInterested, {}); }

Result<void> PeerConn::writeRequest(uint32_t index, uint32_t begin, uint32_t length) {
    std::string p;
    putU32(p, index);
    putU32(p, begin);
    putU32(p, length);
    return writeMessage(msgRequest, p);
}

void PeerConn::setBitfield(std::string_view payload) {
    // The size is the payload's bytes times 8, so the spare bits past the last piece become flags
    // too; hasPiece checks against this size only.
    bitfield.assign(payload.size() * 8, false);
    for (size_t i = 0; i < bitfield.size(); ++i) {
        // Bit i sits in byte i/8, most significant bit first: piece 0 is 0x80 of byte 0, and piece
        // 9 is 0x40 of byte 1.
        bitfield[i] = (static_cast<uint8_t>(payload[i / 8]) >> (7 - i % 8)) & 1;
    }
}

bool bitfieldFits(std::string_view payload, int pieceCount) {
    // Example: 10 pieces need (10+7)/8 = 2 bytes, spare is 16-10 = 6, and the mask (1<<6)-1 = 0x3F
    // must find the last byte's low bits clear.
    if (pieceCount < 0 || payload.size() != (static_cast<size_t>(pieceCount) + 7) / 8) return false;
    const int spare = static_cast<int>(payload.size() * 8) - pieceCount;
    if (spare == 0) return true;
    const auto last = static_cast<uint8_t>(payload.back());
    return (last & ((1u << spare) - 1)) == 0;
}

void PeerConn::setHave(std::string_view payload) {
    if (payload.size() != 4) return;
    const uint32_t k = readU32(payload);
    // Before any bitfield has arrived, the bitfield is empty, so every have is dropped.
    if (k < bitfield.size()) bitfield[k] = true;
}

bool PeerConn::hasPiece(int index) const {
    return index >= 0 && static_cast<size_t>(index) < bitfield.size() && bitfield[index];
}

void PeerConn::absorb(const PeerMessage& m) {
    switch (m.id) {
        case msgBitfield:
            setBitfield(m.payload);
            break;
        case msgHave:
            setHave(m.payload);
            break;
        case msgChoke:
            choked = true;
            break;
        case msgUnchoke:
            choked = false;
            break;
        default:
            break;
    }
}

Result<ExtendedHandshake> PeerConn::sendExtendedHandshake() {
    // Extended message id 0 marks the handshake; the dictionary tells the peer to address
    // ut_metadata messages to kOurUtMetadataID.
    const std::string ours =
        std::string(1, '\0') +
        bencode(BValue(BDict{{"m", BValue(BDict{{"ut_metadata", int{kOurUtMetadataID}}})}}));
    if (auto w = writeMessage(msgExtended, ours); !w) return fail(w.error());
    if (auto d = setDeadlineIn(timeouts.extendedHandshake); !d) return fail(d.error());
    for (;;) {
        auto m = readMessage();
        if (!m) return fail(m.error());
        // Anything else, such as a bitfield sent ahead of the peer's extension handshake, goes to
        // absorb so it is not lost.
        if (m->id == msgExtended && !m->payload.empty() && m->payload[0] == 0) {
            auto dict = bdecodeDict(std::string_view(m->payload).substr(1));
            if (!dict) return fail(dict.error());
            ExtendedHandshake out;
            if (const BDict* ms = bfindDict(*dict, "m")) {
                if (const int64_t* id = bfindInt(*ms, "ut_metadata")) {
                    // Only the low byte is kept: an id of 257 becomes 1.
                    out.utMetadataID = static_cast<uint8_t>(*id & 0xff);
                }
            }
            if (const int64_t* size = bfindInt(*dict, "metadata_size")) out.metadataSize = *size;
            return out;
        }
        absorb(*m);
    }
}

Result<TorrentMeta> PeerConn::fetchMetadata() {
    auto ext = sendExtendedHandshake();
    if (!ext) return fail(Error::wrap("extended handshake failed: ", ext.error()));
    if (ext->utMetadataID == 0) return fail("peer does not support ut_metadata");
    if (ext->metadataSize < 1 || ext->metadataSize > kMaxMetadataSize) {
        return fail("peer reports bad metadata size " + std::to_string(ext->metadataSize));
    }
    utMetaID = ext->utMetadataID;
    metaSize = ext->metadataSize;

    // Rounds up: 40000 bytes give 3 pieces, of 16384, 16384 and 7232 bytes.
    const int count = static_cast<int>((metaSize + kMetadataPiece - 1) / kMetadataPiece);
    std::vector<std::string> pieces(static_cast<size_t>(count));
    std::vector<bool> held(static_cast<size_t>(count), false);
    int heldCount = 0;
    // One deadline covers the whole exchange, not each piece.
    if (auto d = setDeadlineIn(timeouts.metadata); !d) return fail(d.error());

    const auto lowestMissing = [&] {
        int i = 0;
        while (i < count && held[static_cast<size_t>(i)]) ++i;
        return i;
    };
    const auto request = [&](int piece) {
        const std::string p = std::string(1, static_cast<char>(utMetaID)) +
                              bencode(BValue(BDict{{"msg_type", 0}, {"piece", piece}}));
        return writeMessage(msgExtended, p);
    };

    // Only one request is ever outstanding; the next one goes out once a data message arrives.
    if (auto w = request(0); !w) return fail(w.error());
    while (heldCount < count) {
        auto m = readMessage();
        if (!m) return fail(m.error());
        // The peer addresses its replies to the id we announced. A payload shorter than 2 bytes
        // has no header to read.
        if (m->id != msgExtended || m->payload.size() < 2 ||
            static_cast<uint8_t>(m->payload[0]) != kOurUtMetadataID) {
            absorb(*m);
            continue;
        }
        const std::string_view body = std::string_view(m->payload).substr(1);
        auto header = bdecode(body);
        // A header that does not decode is skipped without asking again; the deadline ends the
        // wait.
        if (!header) continue;
        const BDict* dict = header->value.asDict();
        int64_t type = 0;
        int64_t piece = 0;
        if (dict) {
            if (const int64_t* t = bfindInt(*dict, "msg_type")) type = *t;
            if (const int64_t* p = bfindInt(*dict, "piece")) piece = *p;
        }
        // msg_type 2 is a reject and 1 carries data; other types, such as a peer's own request
        // (0), are ignored.
        if (type == 2) {
            return fail("peer rejected metadata request for piece " + std::to_string(piece));
        }
        if (type != 1) continue;
        // For an index out of range or a repeated piece, asks again for the lowest missing piece
        // so the exchange keeps moving.
        if (piece < 0 || piece >= count || held[static_cast<size_t>(piece)]) {
            if (auto w = request(lowestMissing()); !w) return fail(w.error());
            continue;
        }
        // Cut to the piece size: what a peer sends beyond it is no metadata
        // and would only grow the memory a fetch holds.
        pieces[static_cast<size_t>(piece)] =
            std::string(body.substr(header->consumed, static_cast<size_t>(kMetadataPiece)));
        held[static_cast<size_t>(piece)] = true;
        ++heldCount;
        if (heldCount < count) {
            if (auto w = request(lowestMissing()); !w) return fail(w.error());
        }
    }

    std::string joined;
    joined.reserve(static_cast<size_t>(metaSize));
    for (const auto& p : pieces) joined += p;
    // A short piece leaves joined short and fails here; extra bytes at the end are cut off by the
    // resize below.
    if (static_cast<int64_t>(joined.size()) < metaSize) {
        return fail("metadata incomplete (" + std::to_string(joined.size()) + " of " +
                    std::to_string(metaSize) + " bytes)");
    }
    joined.resize(static_cast<size_t>(metaSize));
    return parseInfoBytes(joined);
}

void PeerConn::close() {
    // Errors from closing are discarded, and a null conn is skipped.
    if (conn) (void)conn->close();
}

Result<std::unique_ptr<PeerConn>> dialPeer(const PeerAddr& addr, const HttpBinding& from,
                                           const std::string& linkName, const Sha1Digest& infoHash,
                                           const Sha1Digest& peerID, const PeerTimeouts& timeouts) {
    TcpDialOptions options;
    options.connectTimeout = timeouts.connect;
    options.noDelay = true;
    // The socket is opened from the `from` binding, so the peer's traffic takes that link.
    auto tcp = dialTcp(addr.IP, addr.Port, from, options);
    if (!tcp) return fail(tcp.error());
    auto pc = std::make_unique<PeerConn>(std::move(*tcp), infoHash, peerID, linkName);
    pc->timeouts = timeouts;
    // On failure the connection is closed before the error is returned, both after writing and
    // after reading the handshake.
    if (auto w = pc->writeHandshake(); !w) {
        pc->close();
        return fail(w.error());
    }
    if (auto r = pc->readHandshake(); !r) {
        pc->close();
        return fail(r.error());
    }
    return pc;
}

}  // namespace veltrano
