/*
 * These tests check the IPv4, TCP and UDP parsers and the internet checksum helpers against
 * buffers built by hand. The local `ipv4` and `tcp` helpers build minimal valid packets. Each test
 * then changes single header bytes to reach error messages, option-scan rules and length
 * fallbacks. The checksum tests compare the production writers with the independent
 * `referenceTransport` and `referenceSum`. They cover payload lengths of both parities and the UDP
 * zero-checksum rule.
 */
#include "traffic/packet.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "support/packet_builder.h"

namespace veltrano {
namespace {

using testing::referenceSum;
using testing::referenceTransport;

// An IPv4 packet around `transport` (20-byte header, total length set).
Bytes ipv4(uint8_t proto, const Bytes& transport, Bytes src = {10, 1, 0, 2},
           Bytes dst = {203, 0, 113, 7}) {
    // Version 4 with a 5-word header makes 20 bytes; bytes 10 and 11 (header checksum) stay zero
    // for `ipChecksum` to fill.
    Bytes p = {0x45, 0, 0, 0, 0, 0, 0x40, 0, 64, proto, 0, 0};
    p.insert(p.end(), src.begin(), src.end());
    p.insert(p.end(), dst.begin(), dst.end());
    p.insert(p.end(), transport.begin(), transport.end());
    // The total length is written big-endian only after all inserts, so it counts header plus
    // transport; for a 40-byte transport it is 60.
    p[2] = static_cast<uint8_t>(p.size() >> 8);
    p[3] = static_cast<uint8_t>(p.size());
    return p;
}

// A TCP segment: ports 40000 -> 443, SYN, with `options` (padded to 4).
Bytes tcp(Bytes options = {}, Bytes payload = {}, uint8_t flags = tcpSYN) {
    while (options.size() % 4) options.push_back(0);
    // Source port, destination port, sequence 1 and ack 2 are big-endian; the data-offset byte is
    // header words shifted left 4, e.g. 4 option bytes give 24/4=6, stored as 0x60; the checksum
    // bytes 16–17 start at zero.
    Bytes s = {0x9c,
               0x40,
               0x01,
               0xbb,
               0,
               0,
               0,
               1,
               0,
               0,
               0,
               2,
               static_cast<uint8_t>((20 + options.size()) / 4 << 4),
               flags,
               0xff,
               0xff,
               0,
               0,
               0,
               0};
    s.insert(s.end(), options.begin(), options.end());
    s.insert(s.end(), payload.begin(), payload.end());
    return s;
}

// The first four calls hit each header check in turn: buffer under 20 bytes, version nibble not 4,
// and an IHL either below 5 words or past the buffer end.
TEST(Packet, IPv4ParseErrorsAndLengths) {
    EXPECT_EQ(parseIPv4(Bytes(19, 0x45)).error().message(), "packet too short for IPv4 (19 bytes)");
    EXPECT_EQ(parseIPv4(Bytes(40, 0x60)).error().message(), "not IPv4 (version 6)");
    EXPECT_EQ(parseIPv4(Bytes(40, 0x44)).error().message(), "bad IPv4 header length 16");
    Bytes longHeader(40, 0);
    longHeader[0] = 0x4F;  // 60-byte header in a 40-byte buffer
    EXPECT_EQ(parseIPv4(longHeader).error().message(), "bad IPv4 header length 60");

    // The total-length field counts only when it is plausible.
    const std::pair<uint16_t, int> cases[] = {{40, 40}, {60, 60}, {70, 60}, {10, 60}, {20, 20}};
    // The buffer is 60 bytes; a field of 40 or 60 is used as given, while 70 (past the buffer) and
    // 10 (below the header) fall back to the buffer size; 20 leaves an empty payload.
    for (const auto& [field, want] : cases) {
        Bytes p = ipv4(protoUDP, Bytes(40, 0xAB));
        p[2] = static_cast<uint8_t>(field >> 8);
        p[3] = static_cast<uint8_t>(field);
        auto r = parseIPv4(p);
        ASSERT_TRUE(r) << field;
        EXPECT_EQ(r->header.TotalLen, want) << field;
        EXPECT_EQ(r->payload.size(), static_cast<size_t>(want - 20)) << field;
        EXPECT_EQ(r->payload.data(), p.data() + 20);  // a view, not a copy
        EXPECT_EQ(r->header.Protocol, protoUDP);
        // Addresses are views into the packet too, starting at offset 12.
        EXPECT_EQ(r->header.Src.data(), p.data() + 12);
        EXPECT_EQ(r->header.Dst[0], 203);
    }
}

TEST(Packet, TCPHeaderLengthsAndOptions) {
    EXPECT_EQ(parseTCP(Bytes(19, 0)).error().message(), "TCP segment too short (19 bytes)");
    Bytes seg = tcp();
    // An offset of 4 words (16 bytes) is below the 20-byte minimum; 0xF0 below asks for 60 bytes
    // from a 40-byte segment.
    seg[12] = 0x40;
    EXPECT_EQ(parseTCP(seg).error().message(), "bad TCP header length 16");
    seg = tcp(Bytes(20, 1));
    seg[12] = 0xF0;
    EXPECT_EQ(parseTCP(seg).error().message(), "bad TCP header length 60");

    struct Case {
        Bytes options;
        uint16_t mss;
        uint8_t ws;
        bool wsOffered;
        bool sack;
    };
    // The first row holds MSS 0x05b4=1460, a no-op, window scale 8 and SACK-permitted; the
    // timestamp row shows a 10-byte option skipped whole before MSS 0x0100=256.
    const Case cases[] = {
        {{0x02, 0x04, 0x05, 0xb4, 0x01, 0x03, 0x03, 0x08, 0x04, 0x02}, 1460, 8, true, true},
        {{0x03, 0x04, 0x08, 0x00}, 0, 0, false, false},  // window scale of the wrong length
        {{0x04, 0x00, 0x02, 0x04, 0x05, 0xb4}, 0, 0, false, false},  // length 0 ends the scan
        {{0x08, 0x01, 0x02, 0x04, 0x05, 0xb4}, 0, 0, false, false},  // length 1 too
        {{0x00, 0x02, 0x04, 0x05, 0xb4}, 0, 0, false, false},        // end of list
        {{0x01, 0x01, 0x01, 0x04, 0x02}, 0, 0, false, true},         // no-ops, then SACK
        {{0x08, 0x0a, 1, 2, 3, 4, 5, 6, 7, 8, 0x02, 0x04, 0x01, 0x00}, 256, 0, false, false},
        {{0x02, 0x04, 0x05}, 0x0500, 0, false, false},   // padding makes it 02 04 05 00
        {{0x02, 0x08, 0x05, 0xb4}, 0, 0, false, false},  // longer than what remains
    };
    for (const Case& c : cases) {
        // Every segment carries a 2-byte payload, so the option scan must not change where the
        // payload starts.
        auto r = parseTCP(tcp(c.options, {'h', 'i'}));
        ASSERT_TRUE(r) << ::testing::PrintToString(c.options);
        EXPECT_EQ(r->header.MSS, c.mss) << ::testing::PrintToString(c.options);
        EXPECT_EQ(r->header.WS, c.ws) << ::testing::PrintToString(c.options);
        EXPECT_EQ(r->header.WSOffered, c.wsOffered) << ::testing::PrintToString(c.options);
        EXPECT_EQ(r->header.SACK, c.sack) << ::testing::PrintToString(c.options);
        EXPECT_EQ(r->payload.size(), 2u);
    }
    // A lone no-operation at the very end is not scanned: fewer than 2 bytes remain.
    auto last = parseTCP(tcp({0x04, 0x02, 0x01, 0x01}));
    ASSERT_TRUE(last);
    EXPECT_TRUE(last->header.SACK);

    // With no options the fixed fields from `tcp` read back as built; `isSynAck` needs both SYN
    // and ACK, not SYN alone.
    auto h = parseTCP(tcp({}, {}, tcpSYN | tcpACK))->header;
    EXPECT_EQ(h.SrcPort, 40000);
    EXPECT_EQ(h.DstPort, 443);
    EXPECT_EQ(h.Seq, 1u);
    EXPECT_EQ(h.Ack, 2u);
    EXPECT_EQ(h.Window, 0xffff);
    EXPECT_TRUE(isSynAck(h.Flags));
    EXPECT_FALSE(isSynAck(tcpSYN));
}

TEST(Packet, UDPParse) {
    EXPECT_EQ(parseUDP(Bytes(7, 0)).error().message(), "UDP datagram too short (7 bytes)");
    const Bytes d = {0x00, 0x35, 0xc0, 0x00, 0x00, 0x63, 0, 0, 'x', 'y', 'z'};
    auto r = parseUDP(d);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header.SrcPort, 53);
    EXPECT_EQ(r->header.DstPort, 0xc000);
    EXPECT_EQ(r->header.Length, 99);  // reported as found
    // The payload is every byte after the 8-byte header, not cut to the length field of 99.
    EXPECT_EQ(r->payload.size(), 3u);
}

TEST(Packet, ChecksumsMatchAnIndependentSumAndVerify) {
    // A fixed seed keeps payloads repeatable; the lengths cover empty, odd and even sizes, so the
    // padded odd last byte is tested.
    std::mt19937 random(7);
    const Bytes src = {10, 1, 0, 2}, dst = {203, 0, 113, 7};
    for (size_t len : {0u, 1u, 2u, 3u, 63u, 64u, 1459u, 1460u}) {
        Bytes payload(len);
        for (auto& b : payload) b = static_cast<uint8_t>(random());

        Bytes seg = tcp({0x02, 0x04, 0x05, 0xb4}, payload);
        seg[16] = 0xde;  // a stale value must not count
        seg[17] = 0xad;
        tcpChecksum(src, dst, seg);
        // The reference is given offset 16, where the TCP checksum field sits.
        EXPECT_EQ((seg[16] << 8) | seg[17], referenceTransport(src, dst, protoTCP, seg, 16)) << len;

        Bytes dgram = {0x9c,
                       0x40,
                       0x00,
                       0x35,
                       static_cast<uint8_t>((8 + len) >> 8),
                       static_cast<uint8_t>(8 + len),
                       0,
                       0};
        dgram.insert(dgram.end(), payload.begin(), payload.end());
        udpChecksum(src, dst, dgram);
        const uint16_t want = referenceTransport(src, dst, protoUDP, dgram, 6);
        // UDP stores a computed zero as 0xFFFF, so the expectation maps it the same way.
        EXPECT_EQ((dgram[6] << 8) | dgram[7], want == 0 ? 0xFFFF : want) << len;

        Bytes icmp = {8, 0, 0x12, 0x34, 0, 1, 0, 1};
        icmp.insert(icmp.end(), payload.begin(), payload.end());
        icmpChecksum(icmp);
        EXPECT_EQ(checksum(icmp), 0xFFFF) << len;  // a stored checksum verifies

        Bytes packet = ipv4(protoTCP, seg);
        // Only the 20-byte header is summed; re-summing it with the stored checksum folds to
        // 0xFFFF.
        ipChecksum(std::span(packet).first(20));
        EXPECT_EQ(checksum(std::span(packet).first(20)), 0xFFFF);
        EXPECT_EQ(checksum(packet), referenceSum(packet));
    }
}

TEST(Packet, ChecksumEdgeCases) {
    // An odd last byte is the high half of a padded word.
    EXPECT_EQ(checksum(Bytes{0x01}), 0x0100);
    // The sum is 0x1234 + 0x5600 = 0x6834, without a complement.
    EXPECT_EQ(checksum(Bytes{0x12, 0x34, 0x56}), 0x1234 + 0x5600);
    // 0xFFFF + 0x0002 = 0x10001, and folding the carry back gives 0x0002.
    EXPECT_EQ(checksum(Bytes{0xff, 0xff, 0x00, 0x02}), 0x0002);  // end-around carry

    // A datagram whose sum folds to 0xFFFF would store 0, which means "no
    // checksum": it is written as 0xFFFF. Pick the payload to make it so.
    const Bytes zero = {0, 0, 0, 0};
    // The length field is 10, which leaves a 2-byte payload at offsets 8–9, first zero.
    Bytes dgram = {0, 0, 0, 0, 0, 10, 0, 0, 0, 0};
    const uint16_t partial =
        static_cast<uint16_t>(~referenceTransport(zero, zero, protoUDP, dgram, 6));
    // `partial` is the folded sum with the zero payload; adding `fill` brings the sum to exactly
    // 0xFFFF, so its complement is 0.
    const uint16_t fill = static_cast<uint16_t>(0xFFFF - partial);
    dgram[8] = static_cast<uint8_t>(fill >> 8);
    dgram[9] = static_cast<uint8_t>(fill);
    ASSERT_EQ(referenceTransport(zero, zero, protoUDP, dgram, 6), 0);
    udpChecksum(zero, zero, dgram);
    EXPECT_EQ(dgram[6], 0xFF);
    EXPECT_EQ(dgram[7], 0xFF);

    // Addresses in IPv4-mapped form count as their last four bytes; any
    // other form as zeros.
    const Bytes v4 = {192, 0, 2, 1};
    const Bytes mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1};
    // Four identical segments, so only the addresses differ between the pairs compared.
    Bytes a = tcp(), b = tcp(), c = tcp(), d = tcp();
    tcpChecksum(v4, v4, a);
    tcpChecksum(mapped, mapped, b);
    EXPECT_EQ(a, b);
    // Neither a 3-byte nor a 16-byte non-mapped address counts as IPv4, so both give the same
    // result as all-zero addresses.
    tcpChecksum(Bytes{1, 2, 3}, Bytes(16, 1), c);
    tcpChecksum(zero, zero, d);
    EXPECT_EQ(c, d);
}

}  // namespace
}  // namespace veltrano
