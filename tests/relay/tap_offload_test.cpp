/*
 * Checks expandOffloadedFrame, which takes an Ethernet frame together with its VnetHeader and
 * returns the frames to send. It finishes a checksum the header marks as open. It cuts a TCPv4
 * segmentation-offload segment into pieces of gsoSize payload bytes, each with its own length,
 * identification, sequence number, flags and checksums. It refuses offload types or packet shapes
 * it does not handle. VnetHeader::read, which decodes the raw header bytes, is checked last.
 */
#include "relay/tap_offload.h"

#include <gtest/gtest.h>

#include "relay/tap_ethernet.h"
#include "support/packet_builder.h"

namespace veltrano {
namespace {

using testing::checksumProblems;
using testing::Tcp;
using testing::tcpPacket;
using testing::udpPacket;

// Wraps an IPv4 packet in a frame (EtherType 0x0800) between fixed MACs; packetOf strips the
// 14-byte header to get the packet back.
Bytes frameOf(const Bytes& packet) {
    return ethernetFrame(tapGatewayMAC, {2, 0, 0, 0, 0, 1}, 0x0800, packet);
}
Bytes packetOf(const Bytes& frame) { return Bytes(frame.begin() + 14, frame.end()); }

TEST(TapOffload, CutsABigTcpSegmentIntoWireSizedOnes) {
    // A varying byte pattern, so that joining the pieces in the wrong place or order shows up in
    // the final comparison.
    Bytes payload(2500);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    Bytes big = tcpPacket("192.168.200.1", "203.0.113.10",
                          {.srcPort = 40000,
                           .dstPort = 80,
                           .flags = tcpACK | tcpPSH | tcpFIN | 0x80,
                           .seq = 1000,
                           .payload = payload});
    big[17] ^= 0x5A;  // the checksum the OS left unfinished
    VnetHeader h;
    h.flags = VnetHeader::kNeedsChecksum;
    h.gsoType = VnetHeader::kGsoTCPv4;
    // 2500 payload bytes at 1000 per piece give three pieces of 1000, 1000 and 500 bytes.
    h.gsoSize = 1000;
    const auto pieces = expandOffloadedFrame(frameOf(big), h);
    ASSERT_TRUE(pieces) << pieces.error().message();
    ASSERT_EQ(pieces->size(), 3u);
    Bytes joined;
    for (size_t i = 0; i < pieces->size(); ++i) {
        const Bytes p = packetOf((*pieces)[i]);
        SCOPED_TRACE(i);
        EXPECT_EQ(checksumProblems(p), "");
        // Offsets: IPv4 total length at 2, identification at 4, TCP sequence at 24, TCP flags at
        // 33, and the payload from 40, after 20-byte IP and TCP headers.
        EXPECT_EQ(be16(p, 2), p.size());          // total length
        EXPECT_EQ(be16(p, 4), 0x1234 + i);        // identification counts up
        EXPECT_EQ(be32(p, 24), 1000 + 1000 * i);  // sequence number
        const uint8_t flags = p[33];
        // FIN and PSH must stay on the last piece only, while ACK is copied to all three.
        EXPECT_EQ((flags & (tcpFIN | tcpPSH)) != 0, i == 2);
        EXPECT_EQ((flags & 0x80) != 0, i == 0);  // CWR on the first only
        EXPECT_TRUE(flags & tcpACK);
        joined.insert(joined.end(), p.begin() + 40, p.end());
    }
    EXPECT_EQ(packetOf((*pieces)[2]).size(), 40u + 500u);
    EXPECT_EQ(joined, payload);
}

TEST(TapOffload, CompletesOpenChecksumsAndRefusesUnknownOffloads) {
    Bytes udp = udpPacket("192.168.200.1", 5353, "203.0.113.10", 53);
    udp[26] = udp[27] = 0;  // left for the device
    VnetHeader partial;
    partial.flags = VnetHeader::kNeedsChecksum;
    auto one = expandOffloadedFrame(frameOf(udp), partial);
    ASSERT_TRUE(one);
    ASSERT_EQ(one->size(), 1u);
    EXPECT_EQ(checksumProblems(packetOf(one->front())), "");

    const Bytes ack = tcpPacket("192.168.200.1", "203.0.113.10", {.flags = tcpACK});
    VnetHeader tso;
    tso.gsoType = VnetHeader::kGsoTCPv4;
    tso.gsoSize = 1448;
    auto bare = expandOffloadedFrame(frameOf(ack), tso);  // no payload: the segment as it is
    ASSERT_TRUE(bare);
    ASSERT_EQ(bare->size(), 1u);
    EXPECT_EQ(packetOf(bare->front()), ack);

    // Refusals: an unknown gsoType (5), a TCP offload with gsoSize 0, and a TCP offload on a UDP
    // packet each give an error.
    VnetHeader udpGso;
    udpGso.gsoType = 5;
    EXPECT_FALSE(expandOffloadedFrame(frameOf(udp), udpGso));
    tso.gsoSize = 0;
    EXPECT_FALSE(expandOffloadedFrame(frameOf(ack), tso));
    EXPECT_FALSE(expandOffloadedFrame(
        frameOf(udp), VnetHeader{.gsoType = VnetHeader::kGsoTCPv4, .gsoSize = 100}));

    // After two single bytes come little-endian 16-bit fields: 0x36 is hdrLen 54, 0xA8 0x05 is
    // gsoSize 0x05A8 = 1448, 0x22 is csumStart 34 and 0x10 is csumOffset 16.
    const uint8_t raw[10] = {1, 1, 0x36, 0, 0xA8, 0x05, 0x22, 0, 0x10, 0};
    const VnetHeader r = VnetHeader::read(ConstBytes(raw, 10));
    EXPECT_EQ(r.gsoSize, 1448);
    EXPECT_EQ(r.hdrLen, 54);
    EXPECT_EQ(r.csumStart, 34);
    EXPECT_EQ(r.csumOffset, 16);
}

}  // namespace
}  // namespace veltrano
