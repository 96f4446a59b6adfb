#include "relay/tcp_reset.h"

#include <gtest/gtest.h>

#include "support/packet_builder.h"

namespace veltrano {
namespace {

using testing::checksumProblems;
using testing::dstIP;
using testing::dstPort;
using testing::srcIP;
using testing::srcPort;
using testing::Tcp;
using testing::tcpPacket;

constexpr const char* kClient = "192.168.200.1";
constexpr const char* kServer = "203.0.113.10";
constexpr const char* kLink = "10.1.0.2";

uint32_t seqOf(const Bytes& p) { return be32(p, 24); }
uint32_t ackOf(const Bytes& p) { return be32(p, 28); }
uint8_t flagsOf(const Bytes& p) { return p[33]; }

class TcpResetTest : public ::testing::Test {
protected:
    NatTable table;
    Time now = Time{} + std::chrono::hours(1);
    NatEntryPtr entry;

    void out(uint8_t flags, uint32_t seq, uint32_t ack, size_t payload = 0) {
        Rewrite rw = rewriteOutbound(tcpPacket(kClient, kServer,
                                               {.srcPort = 50000,
                                                .dstPort = 80,
                                                .flags = flags,
                                                .seq = seq,
                                                .ack = ack,
                                                .payload = Bytes(payload, 'x')}),
                                     *IPv4::parse(kLink), table, now);
        ASSERT_EQ(rw.refusal, Refusal::none) << rw.reason;
        entry = rw.entry;
    }
    void in(uint8_t flags, uint32_t seq, uint32_t ack, size_t payload = 0) {
        Rewrite rw = rewriteInbound(tcpPacket(kServer, kLink,
                                              {.srcPort = 80,
                                               .dstPort = 50000,
                                               .flags = flags,
                                               .seq = seq,
                                               .ack = ack,
                                               .payload = Bytes(payload, 'y')}),
                                    table, now);
        ASSERT_EQ(rw.refusal, Refusal::none) << rw.reason;
    }
};

TEST_F(TcpResetTest, EachResetCarriesTheNumberItsReceiverExpectsNext) {
    out(tcpSYN, 1000, 0);
    // Only the client has spoken: the server could be reset, the client not.
    ConversationResets r = resetsFor(*entry);
    EXPECT_TRUE(r.toClient.empty());
    ASSERT_FALSE(r.toServer.empty());
    EXPECT_EQ(seqOf(r.toServer), 1001u);  // the SYN counts one

    in(tcpSYN | tcpACK, 5000, 1001);
    out(tcpACK, 1001, 5001, 100);
    in(tcpACK, 5001, 1101, 1400);
    in(tcpACK | tcpPSH, 6401, 1101, 600);
    // A retransmission of an older segment lowers nothing.
    in(tcpACK, 5001, 1101, 1400);
    r = resetsFor(*entry);
    ASSERT_FALSE(r.toClient.empty());
    EXPECT_EQ(checksumProblems(r.toClient), "");
    EXPECT_EQ(
        (std::tuple{srcIP(r.toClient), srcPort(r.toClient), dstIP(r.toClient),
                    dstPort(r.toClient)}),
        (std::tuple{std::string(kServer), uint16_t{80}, std::string(kClient), uint16_t{50000}}));
    EXPECT_EQ(seqOf(r.toClient), 7001u);
    EXPECT_EQ(ackOf(r.toClient), 1101u);
    EXPECT_EQ(flagsOf(r.toClient), tcpRST | tcpACK);
    EXPECT_EQ(r.toClient.size(), 40u);

    // The server end: from the link's mapped address, what the server acked.
    EXPECT_EQ(checksumProblems(r.toServer), "");
    EXPECT_EQ(
        (std::tuple{srcIP(r.toServer), srcPort(r.toServer), dstIP(r.toServer),
                    dstPort(r.toServer)}),
        (std::tuple{std::string(kLink), entry->mappedPort, std::string(kServer), uint16_t{80}}));
    EXPECT_EQ(seqOf(r.toServer), 1101u);
    EXPECT_EQ(ackOf(r.toServer), 7001u);

    // An acknowledgement beyond what was seen of the other side counts too
    // (the segment may have come on another link); a FIN counts one.
    out(tcpACK, 1101, 9000);
    EXPECT_EQ(seqOf(resetsFor(*entry).toClient), 9000u);
    in(tcpACK | tcpFIN, 9000, 1101, 32);
    EXPECT_EQ(seqOf(resetsFor(*entry).toClient), 9033u);
    // Numbers are compared in sequence order, across the wrap.
    out(tcpACK, 1101, 9033u + 0x7FFFFFF0u);
    out(tcpACK, 1101, 9033u + 2 * 0x7FFFFFF0u);
    EXPECT_EQ(seqOf(resetsFor(*entry).toClient), 9033u - 0x20u);
    // A reset seen in the conversation is not a segment to follow.
    in(tcpRST, 1, 0);
    EXPECT_EQ(seqOf(resetsFor(*entry).toClient), 9033u - 0x20u);
}

TEST_F(TcpResetTest, OtherProtocolsHaveNoResets) {
    Rewrite rw = rewriteOutbound(testing::udpPacket(kClient, 5353, kServer, 53),
                                 *IPv4::parse(kLink), table, now);
    ASSERT_TRUE(rw.entry);
    const ConversationResets r = resetsFor(*rw.entry);
    EXPECT_TRUE(r.toClient.empty());
    EXPECT_TRUE(r.toServer.empty());
}

}  // namespace
}  // namespace veltrano
