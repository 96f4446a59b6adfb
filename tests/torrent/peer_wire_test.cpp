/*
 * Tests the peer wire layer by dialing a loopback FakePeer whose thread accepts one connection and
 * plays a scripted exchange: handshake, framed messages, the extension handshake and the metadata
 * fetch. Each test builds the FakePeer first, so its listener is open, then dials it through
 * dial(), which passes the shared kHash and kOurID and the short timeouts from quick(). The script
 * runs on the peer's thread while the test drives the PeerConn on its own thread. The FakePeer
 * destructor joins that thread, so anything the script sets through a captured reference is final
 * once the peer object is out of scope. Pure helpers such as setBitfield, readPieceBlock and
 * bitfieldFits are checked without any socket.
 */
#include "torrent/peer_wire.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/listen_socket.h"
#include "common/sha1.h"
#include "torrent/bencode.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;

// Copies the 20 digest bytes into a string so digests can be joined into expected wire bytes.
std::string bytes(const Sha1Digest& d) { return {reinterpret_cast<const char*>(d.data()), 20}; }

// A digest with every byte set to c; different letters give different hashes and ids, such as 'H'
// for the torrent and 'P' for our own id.
Sha1Digest digestOf(char c) {
    Sha1Digest d;
    d.fill(static_cast<uint8_t>(c));
    return d;
}

// Encodes v as 4 big-endian bytes, the wire format for lengths and integer fields: u32(3) is three
// zero bytes followed by 0x03.
std::string u32(uint32_t v) {
    std::string s;
    for (int i = 3; i >= 0; --i) s += static_cast<char>(v >> (8 * i));
    return s;
}

// A peer on loopback that takes one connection and plays a script on it;
// every read gives up after a while, so a failing test cannot hang.
class FakePeer {
public:
    using Script = std::function<void(FakePeer&)>;

    explicit FakePeer(Script script) {
        // Port 0 lets the system pick a free port, which is read back into port_ so addr() can
        // point the client at it.
        auto l = listenTcp("fake peer", "127.0.0.1", 0);
        EXPECT_TRUE(l) << l.error().message();
        listener_ = l->socket;
        port_ = l->port;
        // The script is moved into the thread, which waits up to 10 s for the single connection;
        // if none comes it returns without running the script, so a test that never dials still
        // ends.
        thread_ = std::thread([this, script = std::move(script)] {
            if (waitReadable(listener_, 10s) != SocketWait::ready) return;
            std::string ip;
            s_ = acceptTcp(listener_, 10s, ip);
            if (s_ == kNoSocket) return;
            script(*this);
            closeSocket(s_);
        });
    }
    // Joining comes first because the thread may still be waiting on listener_ or running the
    // script.
    ~FakePeer() {
        thread_.join();
        closeSocket(listener_);
    }

    [[nodiscard]] PeerAddr addr() const { return {"127.0.0.1", port_}; }

    // Up to n bytes; fewer when the client closed.
    std::string read(size_t n) {
        std::string out;
        while (out.size() < n) {
            // Ten seconds of silence or a closed socket ends the loop with a short result rather
            // than a test failure.
            if (waitReadable(s_, 10s) != SocketWait::ready) break;
            char buf[4096];
            // Each receive is capped at the bytes still wanted, so read never takes the start of
            // the next frame off the socket.
            const long got = receiveSome(s_, buf, std::min(sizeof buf, n - out.size()));
            if (got <= 0) break;
            out.append(buf, static_cast<size_t>(got));
        }
        return out;
    }
    // Reads and drops what the client sends until it closes its end: true
    // then, false when it stays open too long.
    bool clientClosed() {
        for (;;) {
            if (waitReadable(s_, 10s) != SocketWait::ready) return false;
            char buf[4096];
            // A receive of 0 or less counts as the client's close.
            if (receiveSome(s_, buf, sizeof buf) <= 0) return true;
        }
    }
    void send(std::string_view data) { EXPECT_TRUE(sendAll(s_, data)); }
    // The length prefix counts the id byte too: sendFrame(msgHave, u32(3)) sends u32(5), the id,
    // then the 4 payload bytes.
    void sendFrame(uint8_t id, std::string_view payload) {
        send(u32(static_cast<uint32_t>(payload.size() + 1)) + static_cast<char>(id) +
             std::string(payload));
    }
    // id and payload of the next frame; nullopt when the client closed.
    std::optional<std::pair<uint8_t, std::string>> readFrame() {
        const std::string len = read(4);
        // Fewer than 4 bytes means the client closed in the middle of a length header.
        if (len.size() < 4) return std::nullopt;
        uint32_t n = 0;
        for (const char c : len) n = (n << 8) | static_cast<uint8_t>(c);
        // A zero length is a keep-alive with no id byte; it is reported under msgKeepAlive with an
        // empty payload.
        if (n == 0) return std::make_pair(msgKeepAlive, std::string());
        const std::string body = read(n);
        if (body.size() < n) return std::nullopt;
        // Byte 0 of the body is the message id, the rest is the payload.
        return std::make_pair(static_cast<uint8_t>(body[0]), body.substr(1));
    }
    // Reads the client's 68-byte handshake into `received` and answers
    // with `hash` and this peer's id.
    void handshake(const Sha1Digest& hash) {
        // 68 bytes are 1 length byte, 19 protocol bytes, 8 reserved bytes, the 20-byte hash and
        // the 20-byte peer id.
        received = read(68);
        std::string h =
            "\x13"
            "BitTorrent protocol" +
            std::string(8, '\0');
        // This peer's reserved bytes are all zero and its id is 20 'R' bytes, which is why tests
        // expect remoteID to equal digestOf('R').
        send(h + bytes(hash) + std::string(20, 'R'));
    }
    // The extension handshake answer: our dictionary after byte 0.
    void extendedHandshake(const BDict& dict) {
        // The client's extension handshake must arrive first; a failed ASSERT only returns from
        // the script, after which the thread closes the socket.
        auto theirs = readFrame();
        ASSERT_TRUE(theirs);
        ASSERT_EQ(theirs->first, msgExtended);
        // Set before the answer goes out, so once the client has read the answer the test can
        // inspect this field.
        clientExtended = theirs->second;
        // Byte 0 is the extension handshake id 0, ahead of the bencoded dictionary.
        sendFrame(msgExtended, std::string(1, '\0') + bencode(BValue(dict)));
    }

    std::string received;        // the client's handshake
    std::string clientExtended;  // the client's extension handshake payload

private:
    SocketHandle listener_ = kNoSocket;
    SocketHandle s_ = kNoSocket;
    int port_ = 0;
    std::thread thread_;
};

// The torrent's info hash and our own peer id, used by every dial.
const Sha1Digest kHash = digestOf('H');
const Sha1Digest kOurID = digestOf('P');

// Five-second deadlines keep a stuck step well under the peer's 10 s waits; tests about a timeout
// lower one of them further.
PeerTimeouts quick() {
    PeerTimeouts t;
    t.connect = 5s;
    t.handshake = 5s;
    t.extendedHandshake = 5s;
    t.metadata = 5s;
    return t;
}

Result<std::unique_ptr<PeerConn>> dial(const FakePeer& peer, PeerTimeouts t = quick()) {
    // The link name "eth0" is carried into the connection, where tests compare it with linkName.
    return dialPeer(peer.addr(), {}, "eth0", kHash, kOurID, t);
}

TEST(PeerWire, HandshakeCarriesTheExtensionBitAndRecordsThePeer) {
    FakePeer peer([](FakePeer& p) { p.handshake(kHash); });
    auto pc = dial(peer);
    ASSERT_TRUE(pc) << pc.error().message();
    EXPECT_EQ((*pc)->remoteID, digestOf('R'));
    EXPECT_EQ((*pc)->linkName, "eth0");
    EXPECT_TRUE((*pc)->choked);
    EXPECT_TRUE((*pc)->bitfield.empty());
    (*pc)->close();
    // The client's handshake must carry 0x10 in reserved byte 5, followed by our hash and our id.
    const std::string reserved("\0\0\0\0\0\x10\0\0", 8);
    EXPECT_EQ(peer.received,
              "\x13"
              "BitTorrent protocol" +
                  reserved + bytes(kHash) + bytes(kOurID));
}

TEST(PeerWire, RefusedHandshakesCloseTheConnection) {
    const std::string good =
        "\x13"
        "BitTorrent protocol" +
        std::string(8, '\0');
    // Each answer is a full 68 bytes with one flaw: a foreign hash, our own id sent back, a length
    // byte of 18, or the right length with one wrong letter.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {good + bytes(digestOf('X')) + std::string(20, 'R'), "peer handshake: wrong info hash"},
        {good + bytes(kHash) + bytes(kOurID), "peer handshake: the peer is ourselves"},
        {"\x12"
         "BitTorrent protocoX" +
             std::string(48, 'x'),
         "peer handshake: bad protocol length 18"},
        {"\x13"
         "BitTorrent protocoX" +
             std::string(48, 'x'),
         "peer handshake: not BitTorrent protocol"},
    };
    for (const auto& [answer, want] : cases) {
        SCOPED_TRACE(want);
        bool closed = false;
        {
            // The script records whether the client hangs up after refusing, so a refused
            // handshake must also close the socket.
            FakePeer peer([&, answer = answer](FakePeer& p) {
                p.read(68);
                p.send(answer);
                closed = p.clientClosed();
            });
            auto pc = dial(peer);
            ASSERT_FALSE(pc);
            EXPECT_EQ(pc.error().message(), want);
        }
        // The peer's destructor at the end of the inner block joined its thread, so closed holds
        // the script's result by now.
        EXPECT_TRUE(closed);
    }
    // A peer that hangs up half way, and one that never answers.
    {
        // Sends only the 28-byte prefix and then closes, so the client meets end of stream before
        // the hash and id.
        FakePeer peer([&](FakePeer& p) {
            p.read(68);
            p.send(good);
        });
        EXPECT_FALSE(dial(peer));
    }
    {
        // Never answers; the 200 ms handshake deadline must fail the dial as timedOut and close
        // the socket, which clientClosed confirms.
        FakePeer peer([&](FakePeer& p) {
            p.read(68);
            EXPECT_TRUE(p.clientClosed());
        });
        PeerTimeouts t = quick();
        t.handshake = 200ms;
        auto pc = dial(peer, t);
        ASSERT_FALSE(pc);
        EXPECT_EQ(pc.error().kind(), ErrorKind::timedOut);
    }
}

TEST(PeerWire, MessagesAndFrameLimits) {
    FakePeer peer([](FakePeer& p) {
        p.handshake(kHash);
        // A bare u32(0) is a keep-alive frame.
        p.send(u32(0));
        p.sendFrame(msgHave, u32(3));
        auto req = p.readFrame();
        ASSERT_TRUE(req);
        EXPECT_EQ(req->first, msgRequest);
        // A request payload is index, begin and length as three big-endian words, matching
        // writeRequest(1, 16384, 16384).
        EXPECT_EQ(req->second, u32(1) + u32(16384) + u32(16384));
        auto interested = p.readFrame();
        ASSERT_TRUE(interested);
        EXPECT_EQ(interested->first, msgInterested);
        EXPECT_EQ(interested->second, "");
        // Only the header of an oversized frame: nothing more is read.
        p.send(u32(5000000));
        // Keeps the socket open until the client gives up, so the client's error comes from the
        // length check and not from end of stream.
        p.clientClosed();
    });
    auto pc = dial(peer);
    ASSERT_TRUE(pc) << pc.error().message();
    auto keepAlive = (*pc)->readMessage();
    ASSERT_TRUE(keepAlive) << keepAlive.error().message();
    EXPECT_EQ(keepAlive->id, msgKeepAlive);
    EXPECT_EQ(keepAlive->payload, "");
    auto have = (*pc)->readMessage();
    ASSERT_TRUE(have);
    EXPECT_EQ(have->id, msgHave);
    EXPECT_EQ(have->payload, u32(3));
    ASSERT_TRUE((*pc)->writeRequest(1, 16384, 16384));
    ASSERT_TRUE((*pc)->writeInterested());
    // The announced 5000000-byte length alone fails the read, and the error names that size.
    auto big = (*pc)->readMessage();
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message(), "peer message too large (5000000 bytes)");
    (*pc)->close();
}

TEST(PeerWire, BitfieldAndHave) {
    // No connection is given: setHave, setBitfield and hasPiece only touch PeerConn state.
    PeerConn pc(nullptr, kHash, kOurID, "");
    pc.setHave(u32(0));  // no bitfield yet: lost
    EXPECT_FALSE(pc.hasPiece(0));
    // Bits run from the high bit of byte 0: 0x80 marks piece 0 and 0x01 in byte 1 marks piece 15,
    // giving 16 entries.
    pc.setBitfield(std::string("\x80\x01", 2));
    ASSERT_EQ(pc.bitfield.size(), 16u);
    for (int i = 0; i < 16; ++i) EXPECT_EQ(pc.hasPiece(i), i == 0 || i == 15) << i;
    pc.setHave(u32(7));
    pc.setHave(u32(16));   // beyond the list
    pc.setHave("\0\0\0");  // not 4 bytes
    EXPECT_TRUE(pc.hasPiece(7));
    EXPECT_FALSE(pc.hasPiece(16));
    EXPECT_FALSE(pc.hasPiece(-1));
    pc.setBitfield(std::string(1, '\x01'));  // replaces
    EXPECT_EQ(pc.bitfield.size(), 8u);
    EXPECT_FALSE(pc.hasPiece(0));
    // In a single byte, 0x01 is piece 7.
    EXPECT_TRUE(pc.hasPiece(7));
    // A piece payload is index and begin as big-endian words followed by the block bytes.
    const std::string payload = u32(2) + u32(32768) + "data";
    auto block = readPieceBlock(payload);
    ASSERT_TRUE(block);
    EXPECT_EQ(block->index, 2u);
    EXPECT_EQ(block->begin, 32768u);
    EXPECT_EQ(block->data, "data");
    // Seven bytes cannot hold both 4-byte headers, so parsing fails.
    EXPECT_FALSE(readPieceBlock("1234567"));
}

TEST(PeerWire, PeerIDShape) {
    const Sha1Digest id = makePeerID();
    const std::string text = bytes(id);
    // The first 8 bytes are a fixed prefix; the other 12 must be letters or digits.
    EXPECT_EQ(text.substr(0, 8), "-VT1000-");
    for (const char c : text.substr(8))
        EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
}

// An info dictionary of exactly `size` bytes (padded through a key of no
// meaning, which the hash still covers).
std::string infoOfSize(size_t size) {
    const auto make = [](size_t padLen) {
        return bencode(BValue(BDict{{"length", 5},
                                    {"name", "n"},
                                    {"padding", std::string(padLen, 'n')},
                                    {"piece length", 16384},
                                    {"pieces", std::string(20, 'h')}}));
    };
    // base is the dictionary's size without pad bytes, measured with a pad whose length prefix has
    // 4 digits.
    const size_t base = make(1000).size() - 1000;
    // When size - base has a different digit count the first try misses by that difference; for
    // 16385 the pad length has 5 digits, the result comes out one byte long, and one pad byte
    // fewer gives exactly 16385.
    std::string info = make(size - base);
    if (info.size() != size) info = make(size - base - 1);  // the length's digits grew
    return info;
}

// Serves `info` as metadata, answering requests as a script decides.
struct MetaServer {
    std::string info;
    std::vector<int64_t> requested{};  // piece numbers asked for, in order
    // The extension id byte each request was addressed to, in order.
    std::vector<uint8_t> requestIDs{};

    // One ut_metadata data message: our extension id, a bencoded header with msg_type 1, then up
    // to 16384 bytes of info from piece * 16384; the min turns an out-of-range piece into an empty
    // tail, as with data(5) for a 16385-byte info.
    std::string data(int64_t piece) const {
        return std::string(1, static_cast<char>(kOurUtMetadataID)) +
               bencode(BValue(BDict{{"msg_type", 1},
                                    {"piece", piece},
                                    {"total_size", static_cast<int64_t>(info.size())}})) +
               info.substr(std::min(info.size(), static_cast<size_t>(piece) * 16384), 16384);
    }
    // The next request; false when the client stopped asking.
    bool nextRequest(FakePeer& p) {
        for (;;) {
            auto f = p.readFrame();
            if (!f) return false;
            // Other messages, such as interested, are skipped until an extended message arrives.
            if (f->first != msgExtended) continue;
            requestIDs.push_back(static_cast<uint8_t>(f->second[0]));
            auto d = bdecodeDict(std::string_view(f->second).substr(1));
            EXPECT_TRUE(d);
            // msg_type 0 marks a request.
            EXPECT_EQ(*bfindInt(*d, "msg_type"), 0);
            requested.push_back(*bfindInt(*d, "piece"));
            return true;
        }
    }
};

TEST(PeerWire, FetchesMetadataInPiecesFromThePeersID) {
    MetaServer ms{infoOfSize(16385)};
    ASSERT_EQ(ms.info.size(), 16385u);
    FakePeer peer([&](FakePeer& p) {
        p.handshake(kHash);
        p.sendFrame(msgBitfield, "\xff");
        p.extendedHandshake(BDict{{"m", BDict{{"ut_metadata", 3 + 256}}},  // low 8 bits count
                                  {"metadata_size", static_cast<int64_t>(ms.info.size())}});
        // The client asks for piece 0 as soon as its extension handshake is answered, before any
        // unchoke.
        ASSERT_TRUE(ms.nextRequest(p));
        p.sendFrame(msgUnchoke, "");
        p.sendFrame(msgExtended, ms.data(5));  // out of range: dropped, asked again
        ASSERT_TRUE(ms.nextRequest(p));
        p.sendFrame(msgExtended, std::string(1, '\x01') + "garbage");  // ignored
        p.sendFrame(msgExtended, ms.data(0));
        ASSERT_TRUE(ms.nextRequest(p));
        p.sendFrame(msgExtended, ms.data(0));  // held already: asked again
        ASSERT_TRUE(ms.nextRequest(p));
        p.sendFrame(msgExtended, ms.data(1));
    });
    auto pc = dial(peer);
    ASSERT_TRUE(pc) << pc.error().message();
    auto meta = (*pc)->fetchMetadata();
    ASSERT_TRUE(meta) << meta.error().message();
    (*pc)->close();
    // The hash covers the bytes received, and TotalLength comes from the info's length key of 5.
    EXPECT_EQ(meta->InfoHash, sha1(ms.info));
    EXPECT_EQ(meta->TotalLength, 5);
    EXPECT_TRUE(meta->Announce.empty());
    // 259 was advertised; only its low byte, 3, is kept and every request is addressed to it.
    EXPECT_EQ((*pc)->utMetaID, 3);
    // 16385 bytes make two metadata pieces: 16384 in piece 0 and 1 byte in piece 1.
    EXPECT_EQ((*pc)->metaSize, 16385);
    EXPECT_FALSE((*pc)->choked);
    EXPECT_TRUE((*pc)->hasPiece(7));
    // Piece 0 is asked for twice because the out-of-range answer was dropped, and piece 1 twice
    // because piece 0 was sent again instead.
    EXPECT_EQ(ms.requested, (std::vector<int64_t>{0, 0, 1, 1}));
    EXPECT_EQ(ms.requestIDs, (std::vector<uint8_t>{3, 3, 3, 3}));
    // Our extension handshake: id byte 0, then a dictionary offering only ut_metadata under id 1,
    // the id the raw "\x01" frames in other tests rely on.
    auto ours = bdecodeDict(std::string_view(peer.clientExtended).substr(1));
    ASSERT_TRUE(ours);
    EXPECT_EQ(bencode(BValue(*ours)), "d1:md11:ut_metadatai1eee");
    EXPECT_EQ(peer.clientExtended[0], '\0');
}

// A peer that hands over another torrent's dictionary: the result carries
// the hash of what was received, so the caller sees the mismatch.
TEST(PeerWire, MetadataOfAnotherTorrentShowsInItsHash) {
    MetaServer ms{infoOfSize(300)};
    FakePeer peer([&](FakePeer& p) {
        p.handshake(kHash);
        p.extendedHandshake(BDict{{"m", BDict{{"ut_metadata", 2}}},
                                  {"metadata_size", static_cast<int64_t>(ms.info.size())}});
        ASSERT_TRUE(ms.nextRequest(p));
        p.sendFrame(msgExtended, ms.data(0));
    });
    auto pc = dial(peer);
    ASSERT_TRUE(pc) << pc.error().message();
    auto meta = (*pc)->fetchMetadata();
    ASSERT_TRUE(meta) << meta.error().message();
    // kHash is not the hash of this info, yet fetchMetadata succeeds; the caller has to compare
    // InfoHash itself.
    EXPECT_NE(meta->InfoHash, kHash);
    EXPECT_EQ(meta->InfoHash, sha1(ms.info));
}

TEST(PeerWire, MetadataFailures) {
    const std::string info = infoOfSize(16385);
    // Builds an extension handshake dictionary that offers ut_metadata under id with the given
    // metadata_size.
    const auto meta = [](uint8_t id, int64_t size) {
        return BDict{{"m", BDict{{"ut_metadata", int64_t{id}}}}, {"metadata_size", size}};
    };
    struct Case {
        const char* name;
        std::function<void(FakePeer&)> afterHandshake;
        std::string want;
    };
    const std::vector<Case> cases = {
        {"no ut_metadata",
         [&](FakePeer& p) {
             p.extendedHandshake(BDict{{"m", BDict{{"ut_pex", 1}}}, {"metadata_size", 10}});
         },
         "peer does not support ut_metadata"},
        {"size 0", [&](FakePeer& p) { p.extendedHandshake(meta(2, 0)); },
         "peer reports bad metadata size 0"},
        {"size too big", [&](FakePeer& p) { p.extendedHandshake(meta(2, 16777217)); },
         "peer reports bad metadata size 16777217"},
        {"extension handshake not bencode",
         [&](FakePeer& p) {
             // Takes the client's extension handshake without keeping it and answers with a body
             // that is not bencode.
             p.readFrame();
             p.sendFrame(msgExtended, std::string(1, '\0') + "x");
         },
         "extended handshake failed: bencode: bad string (no colon)"},
        {"reject",
         [&](FakePeer& p) {
             MetaServer ms{info};
             p.extendedHandshake(meta(2, 16385));
             ms.nextRequest(p);
             p.sendFrame(msgExtended, ms.data(0));
             ms.nextRequest(p);
             // Piece 0 was served; the request for piece 1 is answered with msg_type 2.
             p.sendFrame(msgExtended,
                         "\x01" + bencode(BValue(BDict{{"msg_type", 2}, {"piece", 1}})));
         },
         "peer rejected metadata request for piece 1"},
        {"short data",
         [&](FakePeer& p) {
             // Announces 100 bytes, but the only data message carries 10, so the assembled
             // metadata falls short.
             p.extendedHandshake(meta(2, 100));
             MetaServer ms{info};
             ms.nextRequest(p);
             p.sendFrame(msgExtended, "\x01" +
                                          bencode(BValue(BDict{{"msg_type", 1}, {"piece", 0}})) +
                                          std::string(10, 'x'));
         },
         "metadata incomplete (10 of 100 bytes)"},
        {"not a dictionary",
         [&](FakePeer& p) {
             p.extendedHandshake(meta(2, 4));
             MetaServer ms{info};
             ms.nextRequest(p);
             // The 4 data bytes match metadata_size but bencode an integer, not a dictionary.
             p.sendFrame(msgExtended, "\x01" + bencode(BValue(BDict{{"msg_type", 1}})) + "i42e");
         },
         "metadata is not a valid info dict: bencode: top level is not a dict"},
        {"dictionary without pieces",
         [&](FakePeer& p) {
             // A dictionary without a pieces key, announced at its exact size.
             const std::string bad = "d6:lengthi5e12:piece lengthi16ee";
             p.extendedHandshake(meta(2, static_cast<int64_t>(bad.size())));
             MetaServer ms{info};
             ms.nextRequest(p);
             p.sendFrame(msgExtended, "\x01" + bencode(BValue(BDict{{"msg_type", 1}})) + bad);
         },
         "metadata has no valid pieces list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakePeer peer([&](FakePeer& p) {
            p.handshake(kHash);
            c.afterHandshake(p);
            // Holding the connection open until the client closes keeps each failure down to the
            // scripted content rather than end of stream.
            p.clientClosed();
        });
        auto pc = dial(peer);
        ASSERT_TRUE(pc) << pc.error().message();
        auto got = (*pc)->fetchMetadata();
        (*pc)->close();
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.want);
    }
}

// A peer that goes silent mid-exchange runs into the deadline.
TEST(PeerWire, SilentPeerMeetsTheDeadline) {
    FakePeer peer([](FakePeer& p) {
        p.handshake(kHash);
        p.clientClosed();
    });
    PeerTimeouts t = quick();
    // Only the extension handshake deadline is short; the peer completes the plain handshake and
    // then stays silent.
    t.extendedHandshake = 200ms;
    auto pc = dial(peer, t);
    ASSERT_TRUE(pc) << pc.error().message();
    auto got = (*pc)->fetchMetadata();
    (*pc)->close();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), ErrorKind::timedOut);
    // The error keeps the timeout kind under the extended-handshake prefix.
    EXPECT_TRUE(got.error().message().starts_with("extended handshake failed: "))
        << got.error().message();
}

// close() from another thread ends a read that waits without a deadline.
TEST(PeerWire, CloseEndsABlockedRead) {
    FakePeer peer([](FakePeer& p) {
        p.handshake(kHash);
        p.clientClosed();
    });
    auto pc = dial(peer);
    ASSERT_TRUE(pc) << pc.error().message();
    // With kZeroTime the read has no deadline, and the peer never sends, so only close() can end
    // the wait.
    ASSERT_TRUE((*pc)->conn->setDeadline(kZeroTime));
    std::thread closer([&] {
        // The delay gives readMessage time to start waiting before close() runs.
        std::this_thread::sleep_for(100ms);
        (*pc)->close();
    });
    auto got = (*pc)->readMessage();
    // Joined before the check, so the closer thread never outlives pc.
    closer.join();
    EXPECT_FALSE(got);
}

// A bitfield holds one bit per piece in whole bytes, spare bits clear;
// any other is a broken or hostile peer.
TEST(PeerWire, ABitfieldFitsOnlyItsTorrent) {
    struct Case {
        std::string payload;
        int pieces;
        bool fits;
    } cases[] = {
        {"\xff", 8, true},
        {std::string("\xff\x80", 2), 9, true},
        {"\xff", 9, false},
        {std::string("\xff\x00", 2), 8, false},
        {std::string("\xff\xc0", 2), 9, false},
        {"", 0, true},
        {std::string(2, '\0'), 16, true},
        {"\x01", 7, false},
    };
    // A fit needs exactly one byte per 8 pieces rounded up and zero spare bits: "\xff" is a byte
    // short for 9 pieces, "\xff\x00" a byte over for 8, 0xc0 sets bit 9 when only bits 0 to 8
    // exist, and 0x01 sets bit 7 with only 7 pieces.
    for (const Case& c : cases)
        EXPECT_EQ(bitfieldFits(c.payload, c.pieces), c.fits) << c.pieces << " " << c.payload.size();
}

}  // namespace
}  // namespace veltrano
