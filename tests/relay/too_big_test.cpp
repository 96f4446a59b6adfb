/*
 * Tests the ICMP "fragmentation needed" error built for a packet too big for a link, and the
 * cutting of IPv4 datagrams into fragments. Local helpers rewrite a packet's fragment field or add
 * header options, then recompute the header checksum so that only the intended field differs. The
 * error tests check the error's addresses, type, code, MTU and quoted bytes, plus every case where
 * no error is due. The fragmenting tests check piece counts, sizes, flags, offsets and option
 * copying, and that the pieces reassemble into the original.
 */
#include "relay/too_big.h"

#include <gtest/gtest.h>

#include <string>

#include "support/packet_builder.h"

namespace veltrano {
namespace {

using testing::checksumProblems;
using testing::dstIP;
using testing::icmpError;
using testing::reassembled;
using testing::referenceSum;
using testing::srcIP;
using testing::Tcp;
using testing::tcpPacket;
using testing::udpPacket;

const IPv4 kGateway{0xC0A8C802};  // 192.168.200.2

// Byte i is i*7+1 mod 256 (1, 8, 15, ...), so neighbouring bytes differ and any shifted or
// misplaced copy fails the comparisons.
Bytes payload(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 1);
    return b;
}

// The packet with its fragment field replaced and its header checksum redone.
Bytes withFragmentField(Bytes p, uint16_t field) {
    // Bytes 6-7 hold the flags (0x4000 Don't Fragment, 0x2000 More Fragments) and the 13-bit
    // offset in eight-byte units.
    p[6] = static_cast<uint8_t>(field >> 8);
    p[7] = static_cast<uint8_t>(field);
    // The checksum field is zeroed before summing because the sum covers the whole header, this
    // field included.
    p[10] = p[11] = 0;
    // Header length is the low nibble times four, e.g. 0x45 gives 20.
    const auto ihl = static_cast<size_t>(p[0] & 0x0F) * 4;
    const uint16_t sum = ~referenceSum(Bytes(p.begin(), p.begin() + static_cast<long>(ihl)));
    p[10] = static_cast<uint8_t>(sum >> 8);
    p[11] = static_cast<uint8_t>(sum);
    return p;
}

// The packet with IP options inserted after its fixed header.
Bytes withOptions(const Bytes& p, const Bytes& options) {
    Bytes out(p.begin(), p.begin() + 20);
    out.insert(out.end(), options.begin(), options.end());
    out.insert(out.end(), p.begin() + 20, p.end());
    // The options' size must be a multiple of four for this length to be exact: 12 bytes of
    // options give (20+12)/4 = 8, so byte 0 is 0x48.
    out[0] = static_cast<uint8_t>(0x40 | (20 + options.size()) / 4);
    out[2] = static_cast<uint8_t>(out.size() >> 8);
    out[3] = static_cast<uint8_t>(out.size());
    // The existing fragment field is passed back unchanged only so that the header checksum is
    // redone for the new length.
    return withFragmentField(out, static_cast<uint16_t>(out[6] << 8 | out[7]));
}

// 20 bytes of IP, 20 of TCP and 1460 of data make 1500 bytes, with Don't Fragment set.
const Bytes kBigTcp = tcpPacket("192.168.200.1", "203.0.113.10",
                                {.srcPort = 40000,
                                 .dstPort = 443,
                                 .flags = tcpACK,
                                 .seq = 0x01020304,
                                 .payload = payload(1460)});

TEST(FragmentationNeeded, TellsTheSenderTheLinksMTUQuotingItsPacket) {
    const auto error = fragmentationNeeded(kBigTcp, kGateway, 1400);
    ASSERT_TRUE(error);
    const Bytes& e = *error;
    EXPECT_EQ(checksumProblems(e), "");
    EXPECT_EQ(srcIP(e), "192.168.200.2");
    EXPECT_EQ(dstIP(e), "192.168.200.1");
    EXPECT_EQ(e[9], protoICMP);
    EXPECT_EQ(e[20], 3);  // destination unreachable
    EXPECT_EQ(e[21], 4);  // fragmentation needed
    // The ICMP header starts at byte 20, and bytes 26-27 carry the next-hop MTU.
    EXPECT_EQ(be16(e, 26), 1400);
    // A router's error stays within 576 bytes and quotes the packet from its
    // start: the header and the ports and sequence number the sender's
    // stack finds its connection by.
    EXPECT_EQ(e.size(), kMaxICMPErrorSize);
    // The quote starts after 20 bytes of IP and 8 of ICMP, so 576 - 28 = 548 bytes of the 1500 are
    // quoted.
    EXPECT_TRUE(std::equal(e.begin() + 28, e.end(), kBigTcp.begin()));
    // What it quotes of a short packet is all of it, and no byte beyond.
    Bytes small = udpPacket("192.168.200.1", 5000, "203.0.113.10", 53, payload(100));
    Bytes padded = small;
    padded.insert(padded.end(), 30, 0xEE);  // not the packet's: beyond its total length
    // 68 is IPv4's least MTU, so it is accepted here, while 67 is refused below.
    const auto shortError = fragmentationNeeded(padded, kGateway, 68);
    ASSERT_TRUE(shortError);
    EXPECT_EQ(shortError->size(), 28 + small.size());
    EXPECT_TRUE(std::equal(shortError->begin() + 28, shortError->end(), small.begin()));
}

TEST(FragmentationNeeded, IsNotDueWhereARouterWouldNotSendIt) {
    const Bytes notDF = withFragmentField(kBigTcp, 0);
    // Offset 185 means byte 1480 of the datagram, so only the first piece would draw an error.
    const Bytes laterPiece = withFragmentField(kBigTcp, 0x4000 | 185);
    const Bytes anError = icmpError("192.168.200.1", "203.0.113.10", 3, 3, kBigTcp, 1400);
    const Bytes fromNowhere = tcpPacket("0.0.0.0", "203.0.113.10", {.payload = payload(1460)});
    const Bytes fromMulticast = tcpPacket("224.0.0.5", "203.0.113.10", {.payload = payload(1460)});
    Bytes truncated = kBigTcp;
    truncated.resize(1000);  // its total length says 1500
    Bytes badHeader = kBigTcp;
    // 16 bytes is below the 20-byte minimum header.
    badHeader[0] = 0x44;  // a header length of 16
    const struct {
        const char* what;
        Bytes packet;
        uint16_t mtu;
    } cases[] = {
        {"may be fragmented", notDF, 1400},
        {"a later piece", laterPiece, 1400},
        {"an ICMP error itself", anError, 1400},
        {"no unicast sender", fromNowhere, 1400},
        {"a multicast sender", fromMulticast, 1400},
        {"it fits", kBigTcp, 1500},
        {"an MTU below IPv4's least", kBigTcp, 67},
        {"cut short", truncated, 900},
        {"a broken header", badHeader, 1400},
        {"nothing at all", {}, 1400},
        {"a header's first bytes", Bytes(kBigTcp.begin(), kBigTcp.begin() + 12), 1400},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(fragmentationNeeded(c.packet, kGateway, c.mtu)) << c.what;
}

TEST(FragmentIPv4, CutsADatagramIntoPiecesThatFitAndMakeItWhole) {
    // With 8 bytes of UDP the total is 20 + 1458 = 1478, and field 0 clears Don't Fragment.
    const Bytes datagram =
        withFragmentField(udpPacket("10.2.0.2", 5000, "203.0.113.10", 9100, payload(1450)), 0);
    const struct {
        size_t mtu;
        size_t pieces;
    } cases[] = {{1500, 1}, {1478, 1}, {1400, 2}, {1280, 2}, {576, 3}, {68, 31}};
    for (const auto& c : cases) {
        const auto pieces = fragmentIPv4(datagram, c.mtu);
        ASSERT_TRUE(pieces) << c.mtu;
        EXPECT_EQ(pieces->size(), c.pieces) << c.mtu;
        if (c.pieces == 1) {
            EXPECT_EQ(pieces->front(), datagram) << c.mtu;
            continue;
        }
        for (size_t i = 0; i < pieces->size(); ++i) {
            const Bytes& p = (*pieces)[i];
            EXPECT_LE(p.size(), c.mtu) << c.mtu << " piece " << i;
            EXPECT_EQ(be16(p, 2), p.size());
            // A correct 20-byte header sums to 0xFFFF.
            EXPECT_EQ(referenceSum(Bytes(p.begin(), p.begin() + 20)), 0xFFFF) << i;
            const bool last = i + 1 == pieces->size();
            EXPECT_EQ((be16(p, 6) & 0x2000) != 0, !last) << c.mtu << " piece " << i;
            if (!last) {
                // Offsets count eight-byte units, so every piece but the last must carry a
                // multiple of eight.
                EXPECT_EQ((p.size() - 20) % 8, 0u) << c.mtu << " piece " << i;
            }
        }
        EXPECT_EQ(reassembled(*pieces), datagram) << c.mtu;
    }
}

TEST(FragmentIPv4, APieceIsCutInPlaceAndOnlyCopiedOptionsRepeat) {
    // A piece that is itself the middle of a datagram: its pieces keep its
    // offset, and the last still says more follow.
    const Bytes middle = withFragmentField(
        udpPacket("10.2.0.2", 5000, "203.0.113.10", 9100, payload(1250)), 0x2000 | 100);
    const auto pieces = fragmentIPv4(middle, 620);
    ASSERT_TRUE(pieces);
    ASSERT_EQ(pieces->size(), 3u);
    size_t offset = 800;
    for (const Bytes& p : *pieces) {
        EXPECT_EQ(static_cast<size_t>(be16(p, 6) & 0x1FFF) * 8, offset);
        EXPECT_NE(be16(p, 6) & 0x2000, 0);
        offset += p.size() - 20;
    }

    // A router alert (copied), a timestamp (not copied) and padding.
    const Bytes options = {0x94, 4, 0, 0, 0x44, 8, 5, 0, 0, 0, 0, 0};
    const Bytes optioned = withOptions(
        withFragmentField(udpPacket("10.2.0.2", 5000, "203.0.113.10", 9100, payload(600)), 0),
        options);
    // The first piece has a 32-byte header and 264 data bytes. Later pieces have 24-byte headers
    // and 272 data bytes, so 608 data bytes need 3 pieces.
    const auto cut = fragmentIPv4(optioned, 300);
    ASSERT_TRUE(cut);
    ASSERT_GE(cut->size(), 2u);
    EXPECT_EQ((*cut)[0][0] & 0x0F, 8);  // every option in the first piece
    EXPECT_TRUE(std::equal(options.begin(), options.end(), (*cut)[0].begin() + 20));
    for (size_t i = 1; i < cut->size(); ++i) {
        const Bytes& p = (*cut)[i];
        EXPECT_EQ(p[0] & 0x0F, 6) << i;  // the router alert alone
        EXPECT_EQ(Bytes(p.begin() + 20, p.begin() + 24), Bytes({0x94, 4, 0, 0})) << i;
        EXPECT_EQ(referenceSum(Bytes(p.begin(), p.begin() + 24)), 0xFFFF) << i;
        EXPECT_LE(p.size(), 300u);
    }
    size_t data = 0;
    for (size_t i = 0; i < cut->size(); ++i)
        data += (*cut)[i].size() - static_cast<size_t>((*cut)[i][0] & 0x0F) * 4;
    // The data summed across pieces equals the original's 608 bytes, so nothing is dropped or
    // repeated.
    EXPECT_EQ(data, optioned.size() - 32);
}

TEST(FragmentIPv4, RefusesWhatMayNotOrCannotBeCut) {
    Bytes badHeader = kBigTcp;
    // 0x4F gives a header length of 15*4 = 60, longer than the 50 bytes kept.
    badHeader[0] = 0x4F;  // 60 bytes of header in a packet that has 20
    badHeader.resize(50);
    const struct {
        const char* what;
        Bytes packet;
        size_t mtu;
    } cases[] = {
        {"Don't Fragment", kBigTcp, 1400},
        {"no room for eight bytes", withFragmentField(kBigTcp, 0), 27},
        {"a broken header", badHeader, 1400},
        {"nothing at all", {}, 1400},
    };
    for (const auto& c : cases) EXPECT_FALSE(fragmentIPv4(c.packet, c.mtu)) << c.what;
}

}  // namespace
}  // namespace veltrano
