/*
 * Drives TapRelay against a FakePacketIO that records every TAP write, link send, re-inject and
 * release as an event, with a PassThrough NAT engine over fake Wi-Fi, Ethernet and cellular links.
 * Frames from the adapter go through outboundFrame, which answers ARP, drops foreign frames with a
 * reason, and translates IPv4 onto a link. Captured packets go through inbound, which translates
 * replies back into a TAP write or otherwise gives the capture exactly one verdict. Further tests
 * cover holding and draining both directions in order, resets when mappings are dropped,
 * fragments, duplication across links in forceStable mode, MTU limits and the write-time
 * histogram.
 */
#include "relay/tap_relay.h"

#include <gtest/gtest.h>

#include <functional>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "support/fake_links.h"
#include "support/fake_packet_io.h"
#include "support/packet_builder.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;
using testing::checksumProblems;
using testing::dstIP;
using testing::dstPort;
using testing::icmpEcho;
using testing::srcIP;
using testing::srcPort;
using testing::Tcp;
using testing::tcpPacket;
using testing::udpPacket;

using testing::FakeLinks;
using testing::kCell;
using testing::kEth;
using testing::kWifi;
using Event = testing::IOEvent;

// The adapter's MAC: the relay's ARP replies carry it as sender and Ethernet source, and frames
// written back are addressed to it. A unicast frame to any other MAC is dropped.
const MacAddr kTapMAC{0x52, 0x54, 0x00, 0xAA, 0xBB, 0xCC};
// A second unicast MAC, used as a foreign destination and as the Ethernet source of ARP frames.
const MacAddr kOtherMAC{0x52, 0x54, 0x00, 0x01, 0x02, 0x03};

// Three links, and a clock far from the epoch.
struct RelayLinks : FakeLinks {
    RelayLinks() {
        enabled = {kWifi, kEth, kCell};
        clock = Time{} + std::chrono::hours(24 * 365 * 56);
    }
};

// Deps carrying only the I/O and the adapter MAC. The hooks (onLinkReady, forceStable, dupLinksFn,
// linkMTU, clock) keep their defaults unless a test sets them before build().
TapRelay::Deps relayDeps(std::shared_ptr<PacketIO> io) {
    TapRelay::Deps d;
    d.io = std::move(io);
    d.tapMAC = kTapMAC;
    return d;
}

// Wraps an IPv4 packet as the adapter sends it: source kTapMAC, and destination kTapMAC unless the
// test picks another.
Bytes ipFrame(const Bytes& packet, const MacAddr& dst = kTapMAC) {
    return ethernetFrame(dst, kTapMAC, ethTypeIPv4, packet);
}

// Builds a 28-byte Ethernet/IPv4 ARP packet with a zero target MAC, broadcast at the Ethernet
// layer. Only the opcode's low byte is taken, which holds 1 and 2.
Bytes arpFrame(uint16_t opcode, const MacAddr& senderMAC, const Bytes& senderIP,
               const Bytes& targetIP) {
    Bytes body{0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, static_cast<uint8_t>(opcode)};
    body.insert(body.end(), senderMAC.begin(), senderMAC.end());
    body.insert(body.end(), senderIP.begin(), senderIP.end());
    body.insert(body.end(), 6, 0);
    body.insert(body.end(), targetIP.begin(), targetIP.end());
    // The Ethernet source deliberately differs from the ARP sender.
    return ethernetFrame(ethBroadcastMAC, kOtherMAC, ethTypeARP, body);
}

// A capture whose packetId every verdict event (reinjectIn, release) must carry back.
CapturedPacket captured(Bytes data, uint32_t queueId) {
    CapturedPacket c;
    c.data = std::move(data);
    c.addr.packetId = queueId;
    return c;
}

Bytes clientSyn(uint16_t port = 50000, const char* src = "192.168.200.1") {
    return tcpPacket(src, "203.0.113.10", {.srcPort = port, .dstPort = 443});
}

// A SYN-ACK from the server to a link's address, as the capture sees it before it is translated
// back.
Bytes serverReply(const std::string& linkIP, uint16_t port) {
    return tcpPacket("203.0.113.10", linkIP,
                     {.srcPort = 443, .dstPort = port, .flags = tcpSYN | tcpACK});
}

// Members are built in declaration order: the engine needs links and registry, and deps needs io,
// so reordering them breaks construction. Tests edit deps and call build() to replace the relay,
// while the engine and its counters carry over.
class TapRelayTest : public ::testing::Test {
protected:
    RelayLinks links;
    FlowRegistry registry{FlowRegistry::Options{.startRateTask = false}};
    PassThrough engine{links.deps(&registry)};
    // Shared with the relay; world is a reference to the same fake, for reading events and setting
    // failures.
    std::shared_ptr<testing::FakePacketIO> io = std::make_shared<testing::FakePacketIO>();
    testing::FakePacketIO& world = *io;
    TapRelay::Deps deps = relayDeps(io);
    std::unique_ptr<TapRelay> relay;

    void SetUp() override {
        links.primary = kWifi;
        engine.attach();
        build();
    }
    void build() { relay = std::make_unique<TapRelay>(engine, deps); }
    // Only the counters, the first half of the engine snapshot, are used.
    PassThroughStats stats() { return engine.snapshot().first; }
};

TEST_F(TapRelayTest, AnswersEveryARPRequestWithTheAdapterMAC) {
    const Bytes client{192, 168, 200, 1};
    const MacAddr osMAC{0x00, 0x15, 0x5D, 0x10, 0x20, 0x30};
    // The gateway, another host on the adapter network, and the client's own address. Each one is
    // answered, with the asked-for address as the reply's sender IP.
    const Bytes asked[] = {{192, 168, 200, 254}, {192, 168, 200, 77}, client};
    for (const Bytes& target : asked) {
        SCOPED_TRACE(static_cast<int>(target[3]));
        world.clear();
        EXPECT_EQ(relay->outboundFrame(arpFrame(arpOpcodeRequest, osMAC, client, target)), "");
        const auto taps = world.of("tap");
        ASSERT_EQ(taps.size(), 1u);
        const Bytes& frame = taps[0].data;
        // 14-byte header plus the 28-byte ARP packet, with no padding to the Ethernet minimum.
        ASSERT_EQ(frame.size(), 42u);
        auto eth = parseEthernetFrame(frame);
        ASSERT_TRUE(eth);
        EXPECT_EQ(eth->dst, osMAC);  // from the ARP body, not the Ethernet header
        EXPECT_EQ(eth->src, kTapMAC);
        EXPECT_EQ(eth->etherType, ethTypeARP);
        auto reply = parseARP(eth->payload);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->opcode, arpOpcodeReply);
        EXPECT_EQ(reply->senderMAC, kTapMAC);
        EXPECT_EQ(Bytes(reply->senderIP.begin(), reply->senderIP.end()), target);
        EXPECT_EQ(reply->targetMAC, osMAC);
        EXPECT_EQ(Bytes(reply->targetIP.begin(), reply->targetIP.end()), client);
    }
    // An ARP reply from the OS is seen and left unanswered.
    world.clear();
    EXPECT_EQ(relay->outboundFrame(arpFrame(arpOpcodeReply, osMAC, client, {192, 168, 200, 254})),
              "");
    EXPECT_TRUE(world.events.empty());

    // framesRead and arpRequests count all four frames, the reply included; only the three
    // requests were answered and written.
    const TapRelayCounters c = relay->snapshot();
    EXPECT_EQ(c.framesRead, 4u);
    EXPECT_EQ(c.arpRequests, 4u);
    EXPECT_EQ(c.arpAnswered, 3u);
    EXPECT_EQ(c.framesWritten, 3u);
    EXPECT_EQ(relay->writeStats().writeCount, 0u);  // ARP writes are not timed
}

TEST_F(TapRelayTest, DropsFramesThatAreNotOursWithTheirReason) {
    struct Case {
        const char* name;
        Bytes frame;
        const char* reason;
        // Pointer to the PassThroughStats counter each case must raise by one, next to Dropped.
        uint64_t PassThroughStats::*counter;
    };
    // A valid IPv4 frame whose EtherType bytes are overwritten with 0x86DD.
    Bytes ipv6 = ipFrame(clientSyn());
    ipv6[12] = 0x86;
    ipv6[13] = 0xDD;
    // A 20-byte ARP body: it passes the Ethernet parse but fails parseARP, whose message comes
    // back prefixed with "ARP: ".
    Bytes shortARP = ethernetFrame(ethBroadcastMAC, kTapMAC, ethTypeARP, Bytes(20, 0));
    const Case cases[] = {
        {"13 bytes", Bytes(13, 0), "ethernet frame: ethernet frame too short (13 bytes)",
         &PassThroughStats::DroppedParse},
        {"other unicast MAC", ipFrame(clientSyn(), kOtherMAC),
         "ethernet frame not addressed to the TAP adapter", &PassThroughStats::DroppedParse},
        {"IPv6 EtherType", ipv6, "unsupported EtherType", &PassThroughStats::DroppedProto},
        {"short ARP", shortARP, "ARP: ARP packet too short (20 bytes)",
         &PassThroughStats::DroppedParse},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PassThroughStats before = stats();
        EXPECT_EQ(relay->outboundFrame(c.frame), c.reason);
        const PassThroughStats after = stats();
        EXPECT_EQ(after.*c.counter, before.*c.counter + 1);
        EXPECT_EQ(after.Dropped, before.Dropped + 1);
        // The newest parse sample comes first and carries the same reason string that
        // outboundFrame returned.
        EXPECT_EQ(engine.parseSamplesSnapshot().front().reason, c.reason);
    }
    EXPECT_TRUE(world.events.empty());
    // Dropped frames still count as read.
    EXPECT_EQ(relay->snapshot().framesRead, 4u);
}

TEST_F(TapRelayTest, SendsATranslatedSynOnTheLinkTheEngineTakes) {
    engine.detach();
    engine.attach();  // no link yet: the first packet makes the engine take one
    int ready = 0;
    deps.onLinkReady = [&] {
        ++ready;
        return false;  // ready at once
    };
    build();

    // A broadcast-addressed frame is still the OS's and is relayed.
    EXPECT_EQ(relay->outboundFrame(ipFrame(clientSyn(50000), ethBroadcastMAC)), "");
    EXPECT_EQ(relay->outboundFrame(ipFrame(clientSyn(50001))), "");
    // The hook ran only for the packet that made the engine take a link, not for the second one.
    EXPECT_EQ(ready, 1);

    const auto sent = world.of("send");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].link, "wlan0");
    EXPECT_EQ(srcIP(sent[0].data), "10.1.0.2");
    EXPECT_EQ(dstIP(sent[0].data), "203.0.113.10");
    EXPECT_EQ(dstPort(sent[0].data), 443);
    EXPECT_EQ(checksumProblems(sent[0].data), "");
    EXPECT_EQ(stats().ForwardedOut, 2u);
    EXPECT_EQ(relay->snapshot().framesRead, 2u);
}

TEST_F(TapRelayTest, WhatFindsANewLinkWaitsForTheCaptureThatOpensInTheBackground) {
    engine.detach();
    engine.attach();  // no link yet
    int ready = 0;
    deps.onLinkReady = [&] {
        ++ready;
        return true;  // the capture opens elsewhere, then drains
    };
    build();
    // The packet that finds the link is held for it. From then on, everything arriving in either
    // direction is held with kHeldForReinit until drainHold.
    EXPECT_EQ(relay->outboundFrame(ipFrame(clientSyn(50000))), kHeldForLink);
    EXPECT_EQ(relay->outboundFrame(ipFrame(clientSyn(50001))), kHeldForReinit);
    EXPECT_EQ(relay->inbound(captured(serverReply("10.1.0.2", 50000), 3)), kHeldForReinit);
    EXPECT_TRUE(world.events.empty()) << "nothing leaves before the capture is ready";
    EXPECT_EQ(ready, 1);

    // Draining sends the two held SYNs and handles the held capture.
    const HoldDrain drained = relay->drainHold();
    EXPECT_EQ(drained.outbound, 2u);
    EXPECT_EQ(drained.inbound, 1u);
    const auto sent = world.of("send");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(srcIP(sent[0].data), "10.1.0.2");
    EXPECT_EQ(dstPort(sent[0].data), 443);
    EXPECT_EQ(checksumProblems(sent[0].data), "");
    EXPECT_EQ(stats().ForwardedOut, 2u);
    EXPECT_EQ(relay->snapshot().framesRead, 2u) << "a held packet is read once";
    // Once the link is there, packets go straight out.
    EXPECT_EQ(relay->outboundFrame(ipFrame(clientSyn(50002))), "");
    EXPECT_EQ(world.of("send").size(), 3u);
    EXPECT_EQ(ready, 1);
}

TEST_F(TapRelayTest, WritesATranslatedReplyIntoTheAdapterAndReleasesItsCapture) {
    ASSERT_EQ(relay->outboundFrame(ipFrame(clientSyn(50000))), "");
    const Bytes out = world.of("send").at(0).data;
    world.clear();

    // The reply to the mapped port arrives as capture 7. Its capture is released first, and the
    // translated frame is then written to the adapter.
    EXPECT_EQ(relay->inbound(captured(serverReply("10.1.0.2", srcPort(out)), 7)), "");
    ASSERT_EQ(world.events.size(), 2u);
    EXPECT_EQ(world.events[0].kind, "release");
    EXPECT_EQ(world.events[0].packetId, 7u);
    ASSERT_EQ(world.events[1].kind, "tap");
    auto eth = parseEthernetFrame(world.events[1].data);
    ASSERT_TRUE(eth);
    EXPECT_EQ(eth->dst, kTapMAC);
    // Frames written back come from tapGatewayMAC, the adapter's gateway side.
    EXPECT_EQ(eth->src, tapGatewayMAC);
    EXPECT_EQ(eth->etherType, ethTypeIPv4);
    const Bytes back(eth->payload.begin(), eth->payload.end());
    EXPECT_EQ(dstIP(back), "192.168.200.1");
    EXPECT_EQ(dstPort(back), 50000);
    EXPECT_EQ(srcIP(back), "203.0.113.10");
    EXPECT_EQ(checksumProblems(back), "");

    EXPECT_EQ(relay->snapshot().framesWritten, 1u);
    EXPECT_EQ(relay->writeStats().writeCount, 1u);
    EXPECT_EQ(stats().ForwardedBack, 1u);
}

// Whatever drops a mapping under a TCP conversation (its link failed, the
// table was flushed, it idled out) resets it at both ends, so that the
// application reconnects instead of waiting on answers that go nowhere.
TEST(TapRelayResets, ConversationsWhoseMappingsAreDroppedAreResetAtBothEnds) {
    struct Case {
        const char* name;
        // Drops mappings in one of three ways and returns how many went.
        std::function<size_t(PassThrough&, Time&)> drop;
    };
    const Case cases[] = {
        {"link failed",
         [](PassThrough& e, Time&) { return e.flushByIP(*IPv4::parse("10.1.0.2")); }},
        {"table flushed", [](PassThrough& e, Time&) { return e.flushAll(); }},
        {"idled out",
         [](PassThrough& e, Time& clock) {
             // Three hours later the sweep idles out both mappings; the count is how much the
             // table shrank.
             const size_t before = e.table().size();
             clock += std::chrono::hours(3);
             e.sweep(clock);
             return before - e.table().size();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayLinks links;
        links.primary = kWifi;
        auto io = std::make_shared<testing::FakePacketIO>();
        testing::FakePacketIO& world = *io;
        std::unique_ptr<TapRelay> relay;
        Time clock = Time{} + std::chrono::hours(24 * 365 * 56);
        // No registry here. The engine reads the local clock, so the idle case can move time.
        PassThrough::Deps d = links.deps(nullptr);
        d.clock = [&] { return clock; };
        // relay is declared before the engine but assigned after it, so this callback reaches the
        // finished relay by reference whenever the engine drops mappings.
        d.onMappingsDropped = [&](const std::vector<NatEntryPtr>& lost) {
            relay->resetConversations(lost);
        };
        PassThrough engine(std::move(d));
        engine.attach();
        relay = std::make_unique<TapRelay>(engine, relayDeps(io));

        ASSERT_EQ(relay->outboundFrame(ipFrame(clientSyn(50000))), "");
        const uint16_t mapped = srcPort(world.of("send").at(0).data);
        ASSERT_EQ(relay->inbound(captured(serverReply("10.1.0.2", mapped), 1)), "");
        // A UDP conversation on the same link has nothing to reset.
        ASSERT_EQ(
            relay->outboundFrame(ipFrame(udpPacket("192.168.200.1", 5353, "203.0.113.10", 53))),
            "");
        world.clear();

        // Two mappings go: the TCP one and the UDP one.
        ASSERT_EQ(c.drop(engine, clock), 2u);
        // Only the TCP conversation is reset: one RST goes to the client through the adapter, and
        // one goes to the server on wlan0 from the mapped address and port.
        const auto tap = world.of("tap");
        ASSERT_EQ(tap.size(), 1u);
        const auto eth = parseEthernetFrame(tap[0].data);
        ASSERT_TRUE(eth);
        const Bytes toClient(eth->payload.begin(), eth->payload.end());
        EXPECT_EQ((std::pair{srcIP(toClient), dstPort(toClient)}),
                  (std::pair{std::string("203.0.113.10"), uint16_t{50000}}));
        EXPECT_EQ(toClient[33] & tcpRST, tcpRST);
        EXPECT_EQ(be32(toClient, 24), 2u);  // the server's SYN-ACK had sequence 1
        const auto sent = world.of("send");
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].link, "wlan0");
        EXPECT_EQ((std::pair{srcIP(sent[0].data), srcPort(sent[0].data)}),
                  (std::pair{std::string("10.1.0.2"), mapped}));
        EXPECT_EQ(relay->snapshot().framesWritten, 2u);  // the reply and the reset
    }
}

// The pieces of a datagram arrive in any order, as the kernel accepts them:
// those before the first wait for it and then follow its mapping, both ways.
// A piece no first one claims goes to the host once its time is up.
TEST(TapRelayPieces, PiecesInAnyOrderFollowTheirFirstBothWays) {
    // Five of the six orders of three pieces, some with the first piece arriving last.
    const std::vector<size_t> orders[] = {{0, 1, 2}, {2, 1, 0}, {2, 0, 1}, {1, 2, 0}, {1, 0, 2}};
    Bytes payload(3000);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    // Collects the packets of one event kind. TAP writes lose their 14-byte Ethernet header, so
    // both kinds compare as IP packets.
    auto frames = [](testing::FakePacketIO& world, const char* kind) {
        std::vector<Bytes> out;
        for (const Event& e : world.of(kind)) {
            out.push_back(std::string(kind) == "tap" ? Bytes(e.data.begin() + 14, e.data.end())
                                                     : e.data);
        }
        return out;
    };
    for (const auto& order : orders) {
        SCOPED_TRACE(::testing::PrintToString(order));
        RelayLinks links;
        links.primary = kWifi;
        auto io = std::make_shared<testing::FakePacketIO>();
        testing::FakePacketIO& world = *io;
        Time clock = Time{} + std::chrono::hours(24 * 365 * 56);
        PassThrough::Deps d = links.deps(nullptr);
        d.clock = [&] { return clock; };
        PassThrough engine(std::move(d));
        engine.attach();
        TapRelay::Deps rd = relayDeps(io);
        rd.clock = [&] { return clock; };
        TapRelay relay(engine, rd);

        // Cuts the 3008-byte UDP datagram payload (8 header bytes plus 3000 data) into three IPv4
        // pieces.
        const auto out = testing::fragmented(
            udpPacket("192.168.200.1", 5000, "203.0.113.10", 53, payload), 1480);
        ASSERT_EQ(out.size(), 3u);
        // Return values are ignored; only what finally leaves is checked, and it must be three
        // sends in every order.
        for (size_t i : order) (void)relay.outboundFrame(ipFrame(out[i]));
        const auto sent = frames(world, "send");
        ASSERT_EQ(sent.size(), 3u);
        // Put back together, the datagram carries the link's address, keeps port 5000, and has a
        // UDP checksum valid over the whole payload, which starts after the 20 IP and 8 UDP header
        // bytes.
        const Bytes whole = testing::reassembled(sent);
        EXPECT_EQ(srcIP(whole), "10.1.0.2");
        EXPECT_EQ(srcPort(whole), 5000);
        EXPECT_EQ(checksumProblems(whole), "");
        EXPECT_EQ(Bytes(whole.begin() + 28, whole.end()), payload);

        const auto back =
            testing::fragmented(udpPacket("203.0.113.10", 53, "10.1.0.2", 5000, payload), 1480);
        uint32_t id = 0;
        // Ids start at 1 and rise in arrival order, not in piece order.
        for (size_t i : order) (void)relay.inbound(captured(back[i], ++id));
        const auto written = frames(world, "tap");
        ASSERT_EQ(written.size(), 3u);
        const Bytes delivered = testing::reassembled(written);
        EXPECT_EQ(dstIP(delivered), "192.168.200.1");
        EXPECT_EQ(dstPort(delivered), 5000);
        EXPECT_EQ(checksumProblems(delivered), "");
        EXPECT_EQ(Bytes(delivered.begin() + 28, delivered.end()), payload);
        // Every piece of the reply was claimed through its first piece and written to the adapter,
        // so none went back to the host.
        EXPECT_TRUE(world.of("reinjectIn").empty());

        // The host's own: a piece whose first never comes.
        Bytes stray = back[2];
        stray[5] ^= 0x55;  // another datagram
        // The IP header checksum is zeroed, summed over the 20-byte header and stored as its
        // complement, big-endian, so the stray is still a valid packet.
        stray[10] = stray[11] = 0;
        const uint16_t sum = testing::referenceSum(Bytes(stray.begin(), stray.begin() + 20));
        stray[10] = static_cast<uint8_t>(~sum >> 8);
        stray[11] = static_cast<uint8_t>(~sum & 0xFF);
        (void)relay.inbound(captured(stray, 99));
        // Held while its first piece might still come.
        EXPECT_TRUE(world.of("reinjectIn").empty());
        // Past kPieceHold, the next inbound packet makes the relay give up on the stray. The stray
        // and that unrelated packet, which has no mapping, are both re-injected, the stray first
        // and under its own id.
        clock += TapRelay::kPieceHold + 1ms;
        (void)relay.inbound(captured(udpPacket("198.51.100.1", 1, "10.1.0.2", 2), 100));
        const auto reinjected = world.of("reinjectIn");
        ASSERT_EQ(reinjected.size(), 2u);
        EXPECT_EQ(reinjected[0].data, stray);
        EXPECT_EQ(reinjected[0].packetId, 99u);
    }
}

TEST_F(TapRelayTest, EveryCapturedPacketEndsInExactlyOneVerdict) {
    ASSERT_EQ(relay->outboundFrame(ipFrame(clientSyn(50000))), "");
    // The SYN creates the mapping whose port the server reply targets later.
    const uint16_t mapped = srcPort(world.of("send").at(0).data);
    world.clear();

    struct Case {
        const char* name;
        Bytes packet;
        bool tapFails;
        bool reinjectFails;
        const char* reason;
        const char* verdict;  // "reinjectIn" or "release"
    };
    const Bytes hostOwn =
        tcpPacket("198.51.100.9", "10.1.0.2", {.srcPort = 22, .dstPort = 41000, .flags = tcpACK});
    Bytes unreachable = icmpEcho("203.0.113.10", "10.1.0.2", 0, 1);
    unreachable[20] = 3;  // destination unreachable
    const Case cases[] = {
        {"not ours", hostOwn, false, false, "", "reinjectIn"},
        {"not ours, re-inject fails", hostOwn, false, true, "inbound re-inject failed: no route",
         "release"},
        {"ICMP error of the host's", unreachable, false, false, "", "reinjectIn"},
        {"ours, TAP write fails", serverReply("10.1.0.2", mapped), true, false,
         "TAP write failed: device gone", "release"},
    };
    uint32_t id = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        world.clear();
        // Each case sets or clears both fake failures, so nothing carries over from the previous
        // case.
        world.tapFails = c.tapFails ? std::optional<std::string>("device gone") : std::nullopt;
        world.reinjectInFails =
            c.reinjectFails ? std::optional<std::string>("no route") : std::nullopt;
        EXPECT_EQ(relay->inbound(captured(c.packet, ++id)), c.reason);
        // Exactly one event: the packet's verdict, carrying the id it was captured under.
        ASSERT_EQ(world.events.size(), 1u);
        EXPECT_EQ(world.events[0].kind, c.verdict);
        EXPECT_EQ(world.events[0].packetId, id);
        if (c.tapFails) {
            // Ours: translated in the capture's own bytes before the
            // verdict, which names the packet by its id.
            EXPECT_EQ(testing::dstIP(world.events[0].data), "192.168.200.1");
        } else {
            EXPECT_EQ(world.events[0].data, c.packet);  // unchanged
        }
    }
    // PassedNoEntry counts the three captures without a mapping. SendErrors counts the failed
    // re-inject and the failed TAP write, and only the latter also counts in the relay's
    // writeErrors.
    const PassThroughStats s = stats();
    EXPECT_EQ(s.PassedNoEntry, 3u);
    EXPECT_EQ(s.LastSendErrorOp, "tapWrite");
    EXPECT_EQ(s.SendErrors, 2u);
    EXPECT_EQ(relay->snapshot().writeErrors, 1u);
    EXPECT_EQ(relay->writeStats().writeCount, 1u);  // a failed write is timed too
}

TEST_F(TapRelayTest, ForceStableDuplicatesOnEveryOtherLinkAndEachReplyReachesTheClientOnce) {
    bool forceStable = true;
    // Read through the lambda for each packet, so flipping the local switches the mode mid-test.
    deps.forceStable = [&] { return forceStable; };
    // All three links are candidates. With Wi-Fi primary, copies go to eth0 and wwan0.
    deps.dupLinksFn = [] { return std::vector<LinkRef>{kWifi, kEth, kCell}; };
    world.sendFailsOn["wwan0"] = "sendto: Network is unreachable";
    build();

    const Bytes udp = udpPacket("192.168.200.1", 5353, "203.0.113.10", 53);
    ASSERT_EQ(relay->outboundFrame(ipFrame(udp)), "");
    const auto sent = world.of("send");
    ASSERT_EQ(sent.size(), 2u);  // the third link's copy failed
    EXPECT_EQ(sent[0].link, "wlan0");
    EXPECT_EQ(srcIP(sent[0].data), "10.1.0.2");
    EXPECT_EQ(sent[1].link, "eth0");
    EXPECT_EQ(srcIP(sent[1].data), "10.2.0.2");
    EXPECT_EQ(checksumProblems(sent[1].data), "");
    EXPECT_EQ(Bytes(sent[1].data.begin() + 28, sent[1].data.end()),
              Bytes(udp.begin() + 28, udp.end()));
    PassThroughStats s = stats();
    // DupOut counts only the copy that left; ForwardedOut counts the primary send plus the eth0
    // copy.
    EXPECT_EQ(s.DupOut, 1u);
    EXPECT_EQ(s.ForwardedOut, 2u);
    EXPECT_EQ(s.LastSendErrorOp, "sendOut-dup");
    EXPECT_EQ(s.LastSendError, "sendto: Network is unreachable");

    // A reply on either link is translated back to the client; the copy of
    // a reply that already came through the other link goes no further.
    world.clear();
    uint32_t id = 0;
    // A server reply to the address and port a given copy left from, with its own payload text.
    auto replyVia = [&](const Event& copy, std::string_view text) {
        return udpPacket("203.0.113.10", 53, srcIP(copy.data), srcPort(copy.data),
                         Bytes(text.begin(), text.end()));
    };
    EXPECT_EQ(relay->inbound(captured(replyVia(sent[0], "first"), ++id)), "");
    EXPECT_EQ(relay->inbound(captured(replyVia(sent[1], "second"), ++id)), "");
    // The same payload as the first reply, arriving through the other link: dropped as a
    // duplicate.
    EXPECT_EQ(relay->inbound(captured(replyVia(sent[1], "first"), ++id)), kDuplicateReply);
    const auto taps = world.of("tap");
    ASSERT_EQ(taps.size(), 2u);
    for (const Event& tap : taps) {
        const Bytes back(tap.data.begin() + 14, tap.data.end());
        EXPECT_EQ(dstIP(back), "192.168.200.1");
        EXPECT_EQ(dstPort(back), 5353);
        EXPECT_EQ(checksumProblems(back), "");
    }
    // All three captures are released, the duplicate included, and none is re-injected.
    EXPECT_EQ(world.of("release").size(), 3u);
    EXPECT_TRUE(world.of("reinjectIn").empty());
    EXPECT_EQ(stats().DroppedDupReply, 1u);

    // The mode is read per packet; a link's own traffic is never duplicated.
    world.clear();
    forceStable = false;
    ASSERT_EQ(relay->outboundFrame(ipFrame(clientSyn(50002))), "");
    forceStable = true;
    ASSERT_EQ(relay->outboundFrame(ipFrame(udpPacket("10.1.0.2", 6000, "203.0.113.10", 53))), "");
    EXPECT_EQ(world.of("send").size(), 2u);
}

TEST_F(TapRelayTest, ABigSegmentKeepsItsSegmentSizeThroughTheHoldAndOnEveryCopy) {
    deps.forceStable = [] { return true; };
    deps.dupLinksFn = [] { return std::vector<LinkRef>{kWifi, kEth}; };
    build();
    relay->beginHold();
    // The second argument is the segment size. It stays with the held packet and is applied to the
    // primary send and its copy alike, while the second SYN, read without one, leaves with 0.
    EXPECT_EQ(relay->outboundFrame(ipFrame(clientSyn(50000)), 1400), kHeldForReinit);
    EXPECT_EQ(relay->outboundFrame(ipFrame(clientSyn(50001))), kHeldForReinit);
    relay->drainHold();
    const auto sent = world.of("send");
    ASSERT_EQ(sent.size(), 4u);
    for (size_t i = 0; i < 2; ++i) EXPECT_EQ(sent[i].segmentSize, 1400) << i;
    for (size_t i = 2; i < 4; ++i) EXPECT_EQ(sent[i].segmentSize, 0) << i;
    EXPECT_NE(sent[0].link, sent[1].link);
}

TEST_F(TapRelayTest, DuplicatesEchoRequestsUnderTheirOwnIdentifierPerLink) {
    deps.forceStable = [] { return true; };
    deps.dupLinksFn = [] { return std::vector<LinkRef>{kWifi, kEth}; };
    build();
    ASSERT_EQ(relay->outboundFrame(ipFrame(icmpEcho("192.168.200.1", "203.0.113.10", 8, 0x1234))),
              "");
    const auto sent = world.of("send");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(srcIP(sent[1].data), "10.2.0.2");
    EXPECT_EQ(checksumProblems(sent[1].data), "");
    world.clear();
    // The echo reply carries the identifier the eth0 copy was sent with, read by srcPort, and
    // comes back translated to the client's original 0x1234.
    const Bytes reply = icmpEcho("203.0.113.10", "10.2.0.2", 0, srcPort(sent[1].data));
    EXPECT_EQ(relay->inbound(captured(reply, 1)), "");
    const auto taps = world.of("tap");
    ASSERT_EQ(taps.size(), 1u);
    const Bytes back(taps[0].data.begin() + 14, taps[0].data.end());
    EXPECT_EQ(dstIP(back), "192.168.200.1");
    EXPECT_EQ(srcPort(back), 0x1234);
}

TEST_F(TapRelayTest, PassesUntranslatedOnlyWhatALinkSentAndDropsOtherForeignSources) {
    struct Case {
        const char* src;
        const char* reason;    // empty: sent
        const char* sentFrom;  // the source address on the wire
    };
    // Any 192.168.200.x source is translated to the primary link's address. A link's own address
    // leaves unchanged on that link. Anything else is a parse drop whose reason names the source.
    const Case cases[] = {
        {"192.168.200.1", "", "10.1.0.2"},
        {"192.168.200.77", "", "10.1.0.2"},
        {"10.2.0.2", "", "10.2.0.2"},  // a link's own socket: unchanged, on that link
        {"10.9.0.5", "source 10.9.0.5 is neither on the adapter's network nor a link's address",
         ""},
        {"192.168.201.1",
         "source 192.168.201.1 is neither on the adapter's network nor a link's address", ""},
    };
    uint16_t port = 40000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.src);
        world.clear();
        const PassThroughStats before = stats();
        const Bytes packet = clientSyn(++port, c.src);
        EXPECT_EQ(relay->outboundFrame(ipFrame(packet)), c.reason);
        const auto sent = world.of("send");
        if (*c.reason) {
            EXPECT_TRUE(sent.empty());
            EXPECT_EQ(stats().DroppedParse, before.DroppedParse + 1);
            EXPECT_EQ(engine.parseSamplesSnapshot().front().reason, c.reason);
            continue;
        }
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(srcIP(sent[0].data), c.sentFrom);
    }
    // Only the link-address packet passed untranslated, and only the two adapter-network SYNs got
    // table entries.
    EXPECT_EQ(stats().PassedLinkIP, 1u);
    EXPECT_EQ(engine.table().size(), 2u);  // only the adapter network's conversations
}

TEST_F(TapRelayTest, SendsPacketsUnchangedWithoutTheFramePadding) {
    // A link's own ACK is 40 bytes; its minimum frame carries 6 bytes of padding.
    const Bytes ack = tcpPacket("10.1.0.2", "203.0.113.10", {.srcPort = 41000, .flags = tcpACK});
    Bytes frame = ipFrame(ack);
    // Pads the 54-byte frame to 60. The packet's own total length, not the frame size, must decide
    // what is sent.
    frame.resize(60, 0);
    ASSERT_EQ(relay->outboundFrame(frame), "");
    const auto sent = world.of("send");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].data, ack);
    EXPECT_EQ(sent[0].link, "wlan0");
}

TEST_F(TapRelayTest, DeliversLocalPacketsOnTheCurrentLink) {
    // A link-local destination is re-injected on the current link instead of being translated.
    const Bytes lan = tcpPacket("192.168.200.1", "169.254.1.1", {.srcPort = 40001});
    ASSERT_EQ(relay->outboundFrame(ipFrame(lan)), "");
    auto local = world.of("reinject");
    ASSERT_EQ(local.size(), 1u);
    EXPECT_EQ(local[0].data, lan);
    EXPECT_EQ(local[0].link, "wlan0");

    // Once checkLink sees no primary link, the same packet is dropped as DroppedNoLink and nothing
    // more is re-injected.
    links.primary = nullptr;
    ASSERT_TRUE(engine.checkLink());
    EXPECT_EQ(relay->outboundFrame(ipFrame(lan)), "no healthy link to re-inject on");
    EXPECT_EQ(stats().DroppedNoLink, 1u);
    EXPECT_EQ(world.of("reinject").size(), 1u);
}

// A datagram of `size` bytes from the client, Don't Fragment set or not.
Bytes clientDatagram(size_t size, bool dontFragment, uint16_t port = 5000) {
    // size counts the 20-byte IP and 8-byte UDP headers, so the payload is size - 28 bytes.
    Bytes p = udpPacket("192.168.200.1", port, "203.0.113.10", 9100, Bytes(size - 28, 0x5A));
    // Clearing byte 6 drops the Don't Fragment flag the builder sets, which changes the header, so
    // its checksum is recomputed over the first 20 bytes.
    if (!dontFragment) {
        p[6] = 0;
        p[10] = p[11] = 0;
        ipChecksum(MutableBytes(p).first(20));
    }
    return p;
}

TEST_F(TapRelayTest, APacketTooBigForItsLinkIsCutOrAnsweredAsARouterWould) {
    size_t mtu = 1400;
    size_t deviceMTU = 1400;
    // Only wlan0 reports an MTU; the others report 0, which means unknown.
    deps.linkMTU = [&](const Link& l) { return l.name == "wlan0" ? mtu : size_t{0}; };
    // The kernel refuses what its device cannot take, whatever was last read.
    world.refuseSend = [&](ConstBytes p, const Link&, uint16_t seg) -> std::optional<Error> {
        // Segmented sends (seg != 0) are never refused, only whole packets over the device's size.
        if (seg == 0 && p.size() > deviceMTU) return errnoError("sendto", EMSGSIZE);
        return std::nullopt;
    };
    build();

    // Without Don't Fragment: pieces that fit, the datagram whole again.
    EXPECT_EQ(relay->outboundFrame(ipFrame(clientDatagram(1478, false))), "");
    auto sent = world.of("send");
    ASSERT_EQ(sent.size(), 2u);
    for (const Event& e : sent) {
        EXPECT_EQ(e.link, "wlan0");
        EXPECT_LE(e.data.size(), 1400u);
        EXPECT_EQ(srcIP(e.data), "10.1.0.2");
    }
    EXPECT_EQ(checksumProblems(testing::reassembled({sent[0].data, sent[1].data})), "");
    EXPECT_EQ(relay->snapshot().fragmented, 1u);

    // With it: nothing leaves, and the client hears "fragmentation needed"
    // from the adapter's gateway, quoting its own packet untranslated.
    const Bytes df = clientDatagram(1478, true, 5001);
    EXPECT_NE(relay->outboundFrame(ipFrame(df)), "");
    EXPECT_EQ(world.of("send").size(), 2u);
    auto told = world.of("tap");
    ASSERT_EQ(told.size(), 1u);
    const Bytes icmp(told[0].data.begin() + 14, told[0].data.end());
    EXPECT_EQ(checksumProblems(icmp), "");
    EXPECT_EQ(srcIP(icmp), "192.168.200.2");
    EXPECT_EQ(dstIP(icmp), "192.168.200.1");
    // ICMP type 3 code 4, with the next-hop MTU 1400 at offset 26 (the 20-byte IP header plus 6),
    // and the client's packet quoted from offset 28.
    EXPECT_EQ(icmp[20], 3);
    EXPECT_EQ(icmp[21], 4);
    EXPECT_EQ(be16(icmp, 26), 1400);
    EXPECT_TRUE(std::equal(icmp.begin() + 28, icmp.end(), df.begin()));
    EXPECT_EQ(relay->snapshot().tooBigAnswered, 1u);

    // The MTU learnt only from the refusal: a link that fell to 1300 since.
    mtu = 1500;
    deviceMTU = 1300;
    // The first MTU read returns 1500 and leaves 1300 for every later read. The 1400-byte DF
    // datagram is sent, the fake device refuses it, and the answer carries 1300.
    deps.linkMTU = [&](const Link& l) {
        return l.name == "wlan0" ? std::exchange(mtu, 1300) : size_t{0};
    };
    build();
    EXPECT_NE(relay->outboundFrame(ipFrame(clientDatagram(1400, true, 5002))), "");
    told = world.of("tap");
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(be16(told[1].data, 14 + 26), 1300);
    // The counter belongs to each relay, and build() made a new one.
    EXPECT_EQ(relay->snapshot().tooBigAnswered, 1u);

    // A link of unknown MTU whose send is refused for size: counted, as
    // any failed send, and nobody is told a size nobody knows.
    deps.linkMTU = [](const Link&) { return size_t{0}; };
    build();
    EXPECT_NE(relay->outboundFrame(ipFrame(clientDatagram(1400, true, 5002))), "");
    EXPECT_EQ(world.of("tap").size(), 2u);
    // The engine's SendErrors carries over across rebuilds; this fresh relay has answered nobody.
    EXPECT_EQ(stats().SendErrors, 1u);
    EXPECT_EQ(relay->snapshot().tooBigAnswered, 0u);
}

TEST_F(TapRelayTest, AForceStableCopyIsCutToItsOwnLinksMTU) {
    deps.forceStable = [] { return true; };
    deps.dupLinksFn = [] { return std::vector<LinkRef>{kWifi, kEth}; };
    // eth0 has 1280 and wlan0 1500, so only the copy needs cutting.
    deps.linkMTU = [](const Link& l) { return l.name == "eth0" ? size_t{1280} : size_t{1500}; };
    build();

    // Without Don't Fragment the copy leaves in pieces that fit eth0.
    ASSERT_EQ(relay->outboundFrame(ipFrame(clientDatagram(1478, false))), "");
    auto sent = world.of("send");
    // One whole datagram on wlan0 plus two eth0 pieces of at most 1280 bytes, each translated to
    // eth0's address.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[0].link, "wlan0");
    EXPECT_EQ(sent[0].data.size(), 1478u);
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(sent[i].link, "eth0");
        EXPECT_LE(sent[i].data.size(), 1280u);
        EXPECT_EQ(srcIP(sent[i].data), "10.2.0.2");
    }
    EXPECT_EQ(checksumProblems(testing::reassembled({sent[1].data, sent[2].data})), "");
    EXPECT_EQ(stats().DupOut, 1u);

    // With it, only the primary carries the datagram; nobody is told of a
    // size the sender's own path takes.
    world.clear();
    // With DF set, the eth0 copy is skipped, no ICMP goes to the client, and DupOut stays at 1.
    ASSERT_EQ(relay->outboundFrame(ipFrame(clientDatagram(1478, true, 5001))), "");
    sent = world.of("send");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].link, "wlan0");
    EXPECT_TRUE(world.of("tap").empty());
    EXPECT_EQ(stats().DupOut, 1u);
}

TEST_F(TapRelayTest, ABigSegmentLeavesInSegmentsThatFitItsLink) {
    deps.linkMTU = [](const Link& l) { return l.name == "wlan0" ? size_t{1400} : size_t{0}; };
    build();
    const Bytes segment = tcpPacket("192.168.200.1", "203.0.113.10",
                                    {.srcPort = 50000, .flags = tcpACK, .payload = Bytes(8000, 1)});
    // The 1460 asked for is more than a 1400 MTU holds, so the single send uses 1400 minus 40
    // bytes of IP and TCP headers, which is 1360.
    EXPECT_EQ(relay->outboundFrame(ipFrame(segment), 1460), "");
    const auto sent = world.of("send");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].segmentSize, 1400 - 40);
}

TEST_F(TapRelayTest, RecordsSendFailuresAndMissingFunctions) {
    world.sendFailsOn["wlan0"] = "sendto: Message too long";
    // The send error comes back prefixed with "send failed: ", is counted under op sendOut, and is
    // kept as a sample.
    EXPECT_EQ(relay->outboundFrame(ipFrame(clientSyn())), "send failed: sendto: Message too long");
    PassThroughStats s = stats();
    EXPECT_EQ(s.SendErrors, 1u);
    EXPECT_EQ(s.LastSendErrorOp, "sendOut");
    ASSERT_EQ(engine.sendErrorSamplesSnapshot().size(), 1u);
    EXPECT_EQ(engine.sendErrorSamplesSnapshot()[0].err, "sendto: Message too long");

    // A relay not bound to a device or a capture counts what it cannot do.
    TapRelay::Deps none;
    none.tapMAC = kTapMAC;
    TapRelay bare(engine, none);
    EXPECT_EQ(bare.outboundFrame(ipFrame(clientSyn(50001))), "no send function (not a TAP run)");
    EXPECT_EQ(bare.outboundFrame(ipFrame(tcpPacket("192.168.200.1", "169.254.1.1", {}))),
              "no re-inject function (not a TAP run)");
    // An ARP request needs a TAP write, the only one of these four failures also counted in
    // writeErrors.
    EXPECT_EQ(bare.outboundFrame(
                  arpFrame(arpOpcodeRequest, kTapMAC, {192, 168, 200, 1}, {192, 168, 200, 254})),
              "no TAP write function (not a TAP run)");
    EXPECT_EQ(bare.inbound(captured(udpPacket("198.51.100.1", 53, "10.1.0.2", 9), 1)),
              "no inbound re-inject function (not a TAP run)");
    EXPECT_EQ(stats().SendErrors, 5u);
    EXPECT_EQ(bare.snapshot().writeErrors, 1u);
}

TEST_F(TapRelayTest, HoldsBothDirectionsAndDeliversThemInOrder) {
    relay->beginHold();
    // 513 ARP requests, each asking for its own address: the replies show the order.
    for (int i = 0; i < 513; ++i) {
        const Bytes target{10, 0, static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i)};
        EXPECT_EQ(
            relay->outboundFrame(arpFrame(arpOpcodeRequest, kTapMAC, {192, 168, 200, 1}, target)),
            kHeldForReinit);
    }
    for (uint32_t id = 1; id <= 3; ++id) {
        EXPECT_EQ(
            relay->inbound(captured(udpPacket("198.51.100.1", 53, "10.1.0.2", 9000 + id), id)),
            kHeldForReinit);
    }
    EXPECT_TRUE(world.events.empty());
    // Held frames are not yet counted as read.
    EXPECT_EQ(relay->snapshot().framesRead, 0u);

    const HoldDrain drained = relay->drainHold();
    EXPECT_EQ(drained.outbound, 512u);
    EXPECT_EQ(drained.inbound, 3u);
    EXPECT_EQ(drained.dropped, 1u);
    // First the 512 ARP replies, then the three inbound captures re-injected in their order, as
    // events 512 to 514.
    ASSERT_EQ(world.events.size(), 515u);
    for (size_t i = 0; i < 512; ++i) {
        ASSERT_EQ(world.events[i].kind, "tap");
        auto reply = parseARP(ConstBytes(world.events[i].data).subspan(14));
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->senderIP[2] << 8 | reply->senderIP[3], static_cast<int>(i));
    }
    for (uint32_t id = 1; id <= 3; ++id) {
        EXPECT_EQ(world.events[511 + id].kind, "reinjectIn");
        EXPECT_EQ(world.events[511 + id].packetId, id);
    }

    // Not holding any more: handled at once; the drop count is kept.
    world.clear();
    EXPECT_EQ(relay->inbound(captured(udpPacket("198.51.100.1", 53, "10.1.0.2", 9999), 9)), "");
    EXPECT_EQ(world.of("reinjectIn").size(), 1u);
    // drainHold with nothing held still reports the earlier drop count.
    EXPECT_EQ(relay->drainHold().dropped, 1u);
}

TEST_F(TapRelayTest, ACapturedPacketBeyondTheHoldQueueIsReleased) {
    relay->beginHold();
    // One capture beyond holdMax cannot be held, so it is released at once rather than left
    // without a verdict.
    for (uint32_t id = 1; id <= holdMax + 1; ++id) {
        (void)relay->inbound(captured(udpPacket("198.51.100.1", 53, "10.1.0.2", 9000), id));
    }
    const auto released = world.of("release");
    ASSERT_EQ(released.size(), 1u);
    EXPECT_EQ(released[0].packetId, holdMax + 1);
    const HoldDrain drained = relay->drainHold();
    EXPECT_EQ(drained.inbound, holdMax);
    EXPECT_EQ(drained.dropped, 1u);
    EXPECT_EQ(world.of("reinjectIn").size(), holdMax);
}

TEST_F(TapRelayTest, HoldingWhilePacketsArriveLosesNoneAndEndsEachOnce) {
    constexpr uint32_t kPackets = 3000;
    // Captures arrive on another thread while this thread keeps starting and draining holds.
    // Whichever side a packet lands on, it must end with exactly one event.
    std::thread capture([&] {
        for (uint32_t id = 1; id <= kPackets; ++id) {
            (void)relay->inbound(captured(udpPacket("198.51.100.1", 53, "10.1.0.2", 9000), id));
        }
    });
    uint64_t delivered = 0;
    for (int round = 0; round < 200; ++round) {
        relay->beginHold();
        std::this_thread::yield();
        delivered += relay->drainHold().inbound;
    }
    capture.join();
    // A final drain after the thread ends picks up anything held in the last round.
    delivered += relay->drainHold().inbound;

    std::vector<int> verdicts(kPackets + 1, 0);
    for (const Event& e : world.events) ++verdicts.at(e.packetId);
    for (uint32_t id = 1; id <= kPackets; ++id) ASSERT_EQ(verdicts[id], 1) << id;
    // Only held captures count as drained, so the total may stay below kPackets.
    EXPECT_LE(delivered, kPackets);
}

TEST_F(TapRelayTest, BucketsWriteTimes) {
    struct Case {
        std::chrono::nanoseconds d;
        size_t bucket;
        bool slow100, slow1s;
    };
    // Bucket bounds, lower edge inclusive: under 1ms, under 10ms, under 50ms, under 100ms, under
    // 500ms, and 500ms or more. The slow counters need strictly more than 100ms and 1s, and a
    // negative duration lands in bucket 0.
    const Case cases[] = {
        {0ms, 0, false, false},   {999us, 0, false, false},  {1ms, 1, false, false},
        {9ms, 1, false, false},   {9999us, 1, false, false}, {10ms, 2, false, false},
        {49ms, 2, false, false},  {50ms, 3, false, false},   {99ms, 3, false, false},
        {100ms, 4, false, false}, {101ms, 4, true, false},   {499ms, 4, true, false},
        {500ms, 5, true, false},  {1000ms, 5, true, false},  {1001ms, 5, true, true},
        {-5ms, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.d.count());
        // Default Deps are enough, since noteTapWrite only records the timing.
        TapRelay fresh(engine, {});
        fresh.noteTapWrite(c.d);
        const TapWriteStats s = fresh.writeStats();
        EXPECT_EQ(s.writeCount, 1u);
        EXPECT_EQ(s.writeHist[c.bucket], 1u);
        EXPECT_EQ(s.writeSlow100, c.slow100 ? 1u : 0u);
        EXPECT_EQ(s.writeSlow1s, c.slow1s ? 1u : 0u);
    }
    TapRelay one(engine, {});
    for (auto d : {3ms, 250ms, 40ms}) one.noteTapWrite(d);
    // The maximum over the three writes, in whole milliseconds.
    EXPECT_EQ(one.writeStats().writeMaxMs, 250u);
}

TEST_F(TapRelayTest, ReportsHandlingTimeForBothDirections) {
    std::vector<std::chrono::nanoseconds> reads;
    deps.onRead = [&](std::chrono::nanoseconds d) { reads.push_back(d); };
    build();
    (void)relay->handleFrame(Bytes(5, 0));
    (void)relay->handleInbound(captured(udpPacket("198.51.100.1", 53, "10.1.0.2", 9), 1));
    // onRead fires once for each handled frame or capture, even for the 5-byte frame, which is too
    // short for an Ethernet header.
    ASSERT_EQ(reads.size(), 2u);
    EXPECT_GE(reads[0].count(), 0);
    // The capture has no mapping, so handleInbound re-injects it.
    EXPECT_EQ(world.of("reinjectIn").size(), 1u);
}

}  // namespace
}  // namespace veltrano
