#include "relay/passthrough.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <map>
#include <set>
#include <thread>

#include "links/adapter_select.h"
#include "links/health.h"
#include "support/fake_interfaces.h"
#include "support/fake_links.h"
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
using testing::kEth;
using testing::kWifi;
using testing::makeLink;

class PassThroughTest : public ::testing::Test {
protected:
    FakeLinks adapter;
    FlowRegistry registry{FlowRegistry::Options{.startRateTask = false}};
    PassThrough engine{adapter.deps(&registry)};

    void startOn(const LinkRef& link) {
        adapter.setPrimary(link);
        engine.attach();
        ASSERT_TRUE(engine.checkLink());
    }
    PassThroughStats stats() { return engine.snapshot().first; }
    FlowSnapshot onlyFlow() {
        auto flows = registry.listFlows();
        EXPECT_EQ(flows.size(), 1u);
        return flows.empty() ? FlowSnapshot{} : flows[0];
    }
};

Bytes clientSyn(uint16_t port, const char* remote = "203.0.113.10") {
    return tcpPacket("192.168.200.1", remote, {.srcPort = port, .dstPort = 443});
}

Bytes serverReply(const char* linkIP, uint16_t port, uint8_t flags = tcpSYN | tcpACK) {
    return tcpPacket("203.0.113.10", linkIP, {.srcPort = 443, .dstPort = port, .flags = flags});
}

TEST_F(PassThroughTest, TranslatesAConversationAndChargesItsFlowAndLink) {
    startOn(kWifi);
    const Bytes syn = clientSyn(50000);
    const OutboundDecision out = engine.handleOutbound(syn);
    ASSERT_EQ(out.drop, "");
    EXPECT_EQ(out.link, kWifi);
    EXPECT_FALSE(out.local || out.linkIP);
    EXPECT_EQ(srcIP(out.out), "10.1.0.2");
    EXPECT_EQ(checksumProblems(out.out), "");

    FlowSnapshot flow = onlyFlow();
    EXPECT_EQ(flow.proto, "TCP");
    EXPECT_EQ(flow.kind, "adapter");
    EXPECT_EQ(flow.clientAddr, "192.168.200.1:50000");
    EXPECT_EQ(flow.remoteAddr, "203.0.113.10:443");
    EXPECT_EQ(flow.link, "wlan0");
    EXPECT_EQ(flow.state, "syn-sent");
    EXPECT_EQ(flow.bytesUp, static_cast<int64_t>(syn.size()));

    const Bytes synAck = serverReply("10.1.0.2", 50000);
    const InboundDecision in = engine.handleInbound(synAck);
    ASSERT_EQ(in.drop, "");
    EXPECT_FALSE(in.passthrough);
    EXPECT_EQ(dstIP(in.out), "192.168.200.1");
    EXPECT_EQ(checksumProblems(in.out), "");
    flow = onlyFlow();
    EXPECT_EQ(flow.state, "established");
    EXPECT_EQ(flow.bytesDown, static_cast<int64_t>(synAck.size()));

    // UDP is active from the start and stays so.
    ASSERT_EQ(engine.handleOutbound(udpPacket("192.168.200.1", 5353, "203.0.113.10", 53)).drop, "");
    ASSERT_EQ(engine.handleInbound(udpPacket("203.0.113.10", 53, "10.1.0.2", 5353)).drop, "");
    for (const FlowSnapshot& f : registry.listFlows()) {
        if (f.proto == "UDP") {
            EXPECT_EQ(f.state, "active");
        }
    }

    const Aggregate agg = registry.aggregate();
    ASSERT_EQ(agg.links.size(), 1u);
    EXPECT_EQ(agg.links[0].name, "wlan0");
    const auto [s, natSize] = engine.snapshot();
    EXPECT_EQ(natSize, 2u);
    EXPECT_EQ(s.ForwardedOut, 2u);
    EXPECT_EQ(s.ForwardedBack, 2u);
    EXPECT_EQ(static_cast<int64_t>(s.BytesOut), agg.links[0].bytesUp);
    EXPECT_EQ(static_cast<int64_t>(s.BytesBack), agg.links[0].bytesDown);
    EXPECT_NE(s.FirstForwardedAt, Time{});
}

// Balancing spreads sockets, not their conversations: a UDP socket that
// talks to 20 peers shows all of them one address and port, while another
// socket still takes the balanced pick; once its link has failed, the
// socket's new conversations go where balancing sends them.
TEST_F(PassThroughTest, OneSocketsConversationsShareALinkAndPortUnderBalancing) {
    startOn(kWifi);
    adapter.balancing = true;
    auto peer = [](int i) { return "203.0.113." + std::to_string(i); };
    std::set<std::pair<std::string, uint16_t>> seen;
    std::set<std::string> links;
    for (int i = 1; i <= 20; ++i) {
        adapter.balanced = i % 2 ? kEth : kWifi;
        const OutboundDecision d =
            engine.handleOutbound(udpPacket("192.168.200.1", 5000, peer(i), 3478));
        ASSERT_EQ(d.drop, "");
        seen.insert({srcIP(d.out), srcPort(d.out)});
        links.insert(d.link->name);
    }
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(links, std::set<std::string>{"eth0"});
    EXPECT_EQ(seen.begin()->second, 5000);

    adapter.balanced = kWifi;
    OutboundDecision other =
        engine.handleOutbound(udpPacket("192.168.200.1", 5001, peer(100), 3478));
    EXPECT_EQ(other.link, kWifi);

    {
        std::lock_guard g(adapter.mu);
        adapter.enabled = {
            kWifi, std::make_shared<const Link>(
                       Link{.name = "eth0", .ip = "10.2.0.2", .up = true, .healthy = false})};
    }
    const OutboundDecision moved =
        engine.handleOutbound(udpPacket("192.168.200.1", 5000, peer(21), 3478));
    ASSERT_EQ(moved.drop, "");
    EXPECT_EQ(moved.link, kWifi);
    EXPECT_EQ(srcIP(moved.out), "10.1.0.2");
}

// Under balancing, a destination's new conversations keep to the link of
// its live or recent ones (a site that ties its session to the client's
// address), unless that is switched off; a destination long quiet is free.
TEST_F(PassThroughTest, ADestinationKeepsToTheLinkOfItsRecentConversations) {
    startOn(kWifi);
    adapter.balancing = true;
    auto connectAll = [&](const char* remote, uint16_t firstPort) {
        std::set<std::string> sources;
        for (uint16_t i = 0; i < 20; ++i) {
            adapter.balanced = i % 2 ? kWifi : kEth;
            const OutboundDecision d = engine.handleOutbound(clientSyn(firstPort + i, remote));
            EXPECT_EQ(d.drop, "");
            sources.insert(srcIP(d.out));
        }
        return sources;
    };
    EXPECT_EQ(connectAll("203.0.113.10", 41000), std::set<std::string>{"10.2.0.2"});

    // Its conversations have idled out, not long ago.
    adapter.advance(121s);
    engine.sweep(adapter.clock);
    ASSERT_EQ(engine.table().size(), 0u);
    adapter.balanced = kWifi;
    EXPECT_EQ(srcIP(engine.handleOutbound(clientSyn(42000)).out), "10.2.0.2");
    adapter.advance(121s);
    engine.sweep(adapter.clock);
    adapter.advance(NatTable::kDestinationMemory + 1s);
    EXPECT_EQ(srcIP(engine.handleOutbound(clientSyn(42001)).out), "10.1.0.2");

    adapter.persistence = false;
    EXPECT_EQ(connectAll("203.0.113.20", 43000), (std::set<std::string>{"10.1.0.2", "10.2.0.2"}));
}

// With persistence, the destinations still spread by weight: each one's
// first conversation takes the balanced pick.
TEST_F(PassThroughTest, DestinationsKeptToTheirLinksStillFollowTheWeights) {
    auto weighted = [](const char* name, const char* ip, int64_t weight) {
        return Link{.name = name, .ip = ip, .up = true, .healthy = true, .weight = weight};
    };
    const std::vector<Link> links{weighted("wlan0", "10.1.0.2", 1), weighted("eth0", "10.2.0.2", 2),
                                  weighted("usb0", "10.3.0.2", 3)};
    FlowSelector selector;
    PassThrough::Deps d = adapter.deps(nullptr);
    d.balanceLinkFn = [&]() -> LinkRef {
        const auto l = selector.pickBalanced(links);
        return l ? std::make_shared<const Link>(*l) : nullptr;
    };
    d.linkByIPFn = [&](IPv4 ip) -> LinkRef {
        for (const Link& l : links) {
            if (IPv4::parse(l.ip) == ip) return std::make_shared<const Link>(l);
        }
        return nullptr;
    };
    adapter.balancing = true;
    adapter.setPrimary(std::make_shared<const Link>(links[0]));
    PassThrough weightedEngine(std::move(d));
    weightedEngine.attach();
    ASSERT_TRUE(weightedEngine.checkLink());
    std::map<std::string, int> bySource;
    for (int dest = 1; dest <= 60; ++dest) {
        const std::string remote = "203.0.113." + std::to_string(dest);
        std::set<std::string> sources;
        for (int i = 0; i < 10; ++i) {
            const auto port = static_cast<uint16_t>(40000 + dest * 10 + i);
            const OutboundDecision out =
                weightedEngine.handleOutbound(clientSyn(port, remote.c_str()));
            ASSERT_EQ(out.drop, "");
            sources.insert(srcIP(out.out));
            ++bySource[srcIP(out.out)];
        }
        EXPECT_EQ(sources.size(), 1u) << remote;
    }
    EXPECT_EQ(bySource, (std::map<std::string, int>{
                            {"10.1.0.2", 100}, {"10.2.0.2", 200}, {"10.3.0.2", 300}}));
}

TEST_F(PassThroughTest, PacketsThatAreNotTranslated) {
    startOn(kWifi);
    // IPv6 either way.
    const Bytes v6 = {0x60, 0, 0, 0, 0, 8, 17, 64};
    EXPECT_EQ(engine.handleOutbound(v6).drop, kIPv6Dropped);
    EXPECT_EQ(engine.handleInbound(v6).drop, kIPv6Dropped);
    PassThroughStats s = stats();
    EXPECT_EQ(s.V6Dropped, 2u);
    EXPECT_EQ(s.Dropped, 2u);
    EXPECT_NE(s.V6FirstAt, Time{});
    auto samples = engine.parseSamplesSnapshot();
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[0].proto, -1);
    EXPECT_EQ(samples[0].hex, "60 00 00 00 00 08 11 40");

    // The program's own socket on a link address: out as it is, on that link.
    const Bytes own = tcpPacket("10.2.0.2", "203.0.113.10", {.srcPort = 40000});
    OutboundDecision d = engine.handleOutbound(own);
    EXPECT_TRUE(d.linkIP);
    EXPECT_EQ(d.link, kEth);
    EXPECT_EQ(d.out, own);
    // A destination no gateway leads to: passed as local.
    const Bytes lan = tcpPacket("192.168.200.1", "169.254.1.1", {.srcPort = 40001});
    d = engine.handleOutbound(lan);
    EXPECT_TRUE(d.local);
    EXPECT_EQ(d.link, nullptr);
    EXPECT_EQ(d.out, lan);
    s = stats();
    EXPECT_EQ(s.PassedLinkIP, 1u);
    EXPECT_EQ(s.PassedLocal, 1u);
    EXPECT_EQ(s.ForwardedOut, 1u);
    EXPECT_EQ(engine.table().size(), 0u);
    EXPECT_EQ(registry.count(), 0u);
    // A private network beyond the first hop: translated like the internet,
    // on the current link even when balancing would pick another.
    adapter.balancing = true;
    adapter.balanced = kEth;
    d = engine.handleOutbound(tcpPacket("192.168.200.1", "10.11.0.2", {.srcPort = 40002}));
    EXPECT_FALSE(d.local);
    EXPECT_EQ(d.link, kWifi);
    EXPECT_EQ(srcIP(d.out), kWifi->ip);
    adapter.balancing = false;
    adapter.balanced = nullptr;
    EXPECT_EQ(engine.table().size(), 1u);
    (void)engine.flushAll();

    // Classes of refusal.
    Bytes gre = udpPacket("192.168.200.1", 1, "203.0.113.10", 2);
    gre[9] = 47;
    EXPECT_EQ(engine.handleOutbound(gre).drop, "protocol 47 not relayed (TCP/UDP/ICMP only)");
    EXPECT_EQ(engine.handleOutbound(Bytes(10, 0x45)).drop,
              "IP parse failed: packet too short for IPv4 (10 bytes)");
    // Inbound, what the relay does not translate is the host's.
    EXPECT_TRUE(engine.handleInbound(icmpEcho("203.0.113.10", "10.1.0.2", 3, 1)).passthrough);
    EXPECT_TRUE(engine.handleInbound(icmpEcho("203.0.113.10", "10.1.0.2", 8, 1)).passthrough);
    EXPECT_TRUE(engine.handleInbound(gre).passthrough);
    s = stats();
    EXPECT_EQ(s.DroppedProto, 1u);
    EXPECT_EQ(s.DroppedParse, 1u);
    EXPECT_EQ(s.Dropped, 4u);
    EXPECT_EQ(s.PassedNoEntry, 3u);
}

TEST_F(PassThroughTest, WithoutALinkPublicTrafficIsDropped) {
    engine.attach();
    EXPECT_FALSE(engine.checkLink());
    EXPECT_EQ(engine.handleOutbound(clientSyn(1)).drop, "no healthy link to send on");
    // Detached, the primary link is not taken up either.
    engine.detach();
    adapter.setPrimary(kWifi);
    EXPECT_FALSE(engine.checkLink());
    EXPECT_EQ(engine.handleOutbound(clientSyn(2)).drop, "no healthy link to send on");
    EXPECT_EQ(engine.handleOutbound(tcpPacket("10.1.0.2", "203.0.113.10", {})).link, kWifi);
    EXPECT_EQ(stats().DroppedNoLink, 2u);
}

TEST_F(PassThroughTest, BestEffortWaitsTwoSecondsUnlessHealthIsKnown) {
    adapter.bestEffort = kEth;
    engine.attach();
    EXPECT_FALSE(engine.checkLink());
    adapter.advance(2000ms);
    EXPECT_FALSE(engine.checkLink());  // not yet past the two seconds
    adapter.advance(1ms);
    EXPECT_TRUE(engine.checkLink());
    EXPECT_EQ(engine.currentLink(), kEth);
    EXPECT_TRUE(stats().BestEffort);

    // A proper primary ends best effort.
    adapter.setPrimary(kWifi);
    EXPECT_TRUE(engine.checkLink());
    EXPECT_FALSE(stats().BestEffort);

    // After a restart, known health allows best effort at once.
    engine.detach();
    engine.attach();
    adapter.setPrimary(nullptr);
    adapter.healthReady = true;
    EXPECT_TRUE(engine.checkLink());
    EXPECT_EQ(engine.currentLink(), kEth);
}

TEST_F(PassThroughTest, APrimaryChangeMovesOnlyNewConversationsAndFlushesFailedLinks) {
    startOn(kWifi);
    ASSERT_EQ(engine.handleOutbound(clientSyn(50000)).drop, "");
    ASSERT_EQ(registry.count(), 1u);

    // The same link again changes nothing.
    EXPECT_FALSE(engine.checkLink());
    EXPECT_EQ(engine.table().size(), 1u);

    // A new primary while the old one still works: the conversation stays
    // where it is, a new one takes the new primary.
    adapter.setPrimary(kEth);
    EXPECT_TRUE(engine.checkLink());
    EXPECT_EQ(engine.table().size(), 1u);
    EXPECT_EQ(srcIP(engine.handleOutbound(clientSyn(50000)).out), "10.1.0.2");
    EXPECT_EQ(srcIP(engine.handleOutbound(clientSyn(50001)).out), "10.2.0.2");

    // The first link coming back as primary resets nothing either.
    adapter.setPrimary(kWifi);
    EXPECT_TRUE(engine.checkLink());
    EXPECT_EQ(engine.table().size(), 2u);

    // A change while a link has failed flushes that link's conversations only.
    {
        std::lock_guard g(adapter.mu);
        Link failed = *kEth;
        failed.healthy = false;
        adapter.enabled = {kWifi, std::make_shared<const Link>(failed)};
    }
    adapter.setPrimary(nullptr);
    EXPECT_TRUE(engine.checkLink());
    EXPECT_EQ(engine.table().size(), 1u);
    EXPECT_EQ(registry.count(), 1u);  // the flow went with its entry
    EXPECT_NE(engine.table().lookupOut({protoTCP, *IPv4::parse("192.168.200.1"), 50000,
                                        *IPv4::parse("203.0.113.10"), 443}),
              nullptr);
    ASSERT_EQ(engine.handleOutbound(clientSyn(50002)).drop, "no healthy link to send on");

    // A link that is no longer enabled has failed too.
    {
        std::lock_guard g(adapter.mu);
        adapter.enabled = {kEth};
    }
    adapter.setPrimary(kEth);
    EXPECT_TRUE(engine.checkLink());
    EXPECT_EQ(engine.table().size(), 0u);

    // Under balancing the health task closes a failed link's conversations.
    ASSERT_EQ(engine.handleOutbound(clientSyn(50003)).drop, "");
    {
        std::lock_guard g(adapter.mu);
        adapter.enabled = {};
    }
    adapter.balancing = true;
    adapter.setPrimary(kWifi);
    EXPECT_TRUE(engine.checkLink());
    EXPECT_EQ(engine.table().size(), 1u);
}

TEST_F(PassThroughTest, BalancedConversationsStayOnTheirOwnLinks) {
    adapter.balancing = true;
    startOn(kWifi);
    adapter.balanced = kWifi;
    const OutboundDecision a = engine.handleOutbound(clientSyn(50000));
    adapter.balanced = kEth;
    // Another destination: one's own would keep to the first one's link.
    const OutboundDecision b = engine.handleOutbound(clientSyn(50001, "203.0.113.20"));
    EXPECT_EQ(a.link, kWifi);
    EXPECT_EQ(b.link, kEth);

    adapter.setPrimary(kEth);
    ASSERT_TRUE(engine.checkLink());
    adapter.balanced = kEth;
    const Bytes data =
        tcpPacket("192.168.200.1", "203.0.113.10", {.srcPort = 50000, .flags = tcpACK});
    const OutboundDecision later = engine.handleOutbound(data);
    EXPECT_EQ(later.link, kWifi);
    EXPECT_EQ(srcIP(later.out), "10.1.0.2");

    // When its link disappears, the conversation keeps its address under a
    // stand-in named by it.
    {
        std::lock_guard l(adapter.mu);
        adapter.enabled = {kEth};
    }
    const OutboundDecision orphan = engine.handleOutbound(data);
    ASSERT_EQ(orphan.drop, "");
    EXPECT_EQ(orphan.link->name, "10.1.0.2");
    EXPECT_EQ(orphan.link->ip, "10.1.0.2");
    std::map<std::string, int64_t> upByLink;
    for (const LinkStat& l : registry.aggregate().links) upByLink[l.name] = l.bytesUp;
    EXPECT_EQ(upByLink["10.1.0.2"], static_cast<int64_t>(data.size()));
}

TEST_F(PassThroughTest, UnmatchedRepliesArePassedAndToldLostOrOld) {
    startOn(kWifi);
    // A handshake the relay saw: SYN out, its SYN-ACK delivered.
    ASSERT_EQ(engine.handleOutbound(clientSyn(50000)).drop, "");
    engine.noteHandshakePacket(clientSyn(50000), false, adapter.clock);
    const Bytes late = serverReply("10.1.0.2", 50000, tcpACK);
    ASSERT_EQ(engine.flushAll(), 1u);  // the mapping is lost

    adapter.advance(100s);
    InboundDecision d = engine.handleInbound(late);
    EXPECT_TRUE(d.passthrough);
    EXPECT_EQ(d.out, late);
    adapter.advance(30s);
    EXPECT_TRUE(engine.handleInbound(late).passthrough);
    const Bytes udp = udpPacket("203.0.113.10", 443, "10.1.0.2", 50000);
    EXPECT_TRUE(engine.handleInbound(udp).passthrough);

    const PassThroughStats s = stats();
    EXPECT_EQ(s.PassedNoEntry, 3u);
    EXPECT_EQ(s.PassedNoEntryLost, 1u);
    EXPECT_EQ(s.PassedNoEntryOld, 2u);
    const auto samples = engine.noEntrySamplesSnapshot();
    ASSERT_EQ(samples.size(), 3u);
    EXPECT_FALSE(samples[0].lost);
    EXPECT_FALSE(samples[1].lost);
    EXPECT_TRUE(samples[2].lost);
    EXPECT_EQ(samples[2].dstIP, "10.1.0.2");
    EXPECT_EQ(samples[2].dstPort, 50000);
    EXPECT_EQ(samples[2].remoteIP, "203.0.113.10");
    EXPECT_EQ(samples[2].remotePort, 443);
}

// A later piece of a datagram that no mapping waits for is the host's, and
// its first bytes are payload, not ports: however short it is, nothing past
// its end is read. The bytes behind each packet in its buffer are a marker
// that would show up in the sample as ports.
TEST_F(PassThroughTest, UnmatchedLaterFragmentsAreSampledWithoutPorts) {
    startOn(kWifi);
    struct Case {
        const char* what;
        uint8_t proto;
        size_t payload;
    };
    const Case cases[] = {
        {"TCP, 1 byte", protoTCP, 1},
        {"UDP, 1 byte", protoUDP, 1},
        {"UDP, 3 bytes", protoUDP, 3},
        {"TCP, 16 bytes", protoTCP, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes piece =
            testing::ipv4Packet(c.proto, Bytes(c.payload, 0x11), "203.0.113.10", "10.1.0.2");
        piece[6] = 0x00;
        piece[7] = 0xB9;  // offset 185, the last piece
        piece[10] = piece[11] = 0;
        const uint16_t sum = testing::referenceSum(Bytes(piece.begin(), piece.begin() + 20));
        piece[10] = static_cast<uint8_t>(~sum >> 8);
        piece[11] = static_cast<uint8_t>(~sum & 0xFF);
        Bytes buffer = piece;
        buffer.resize(piece.size() + 8, 0xAB);
        const InboundDecision d = engine.handleInbound(ConstBytes(buffer).first(piece.size()));
        EXPECT_TRUE(d.passthrough);
        EXPECT_EQ(d.out, piece);
        const NoEntrySample sample = engine.noEntrySamplesSnapshot().front();
        EXPECT_EQ(sample.remotePort, 0);
        EXPECT_EQ(sample.dstPort, 0);
        EXPECT_FALSE(sample.lost);
    }
    EXPECT_EQ(stats().PassedNoEntry, std::size(cases));
}

TEST_F(PassThroughTest, SampleRingsKeepTheNewestFirst) {
    for (int i = 1; i <= 9; ++i) (void)engine.handleOutbound(Bytes(static_cast<size_t>(i), 0x45));
    const auto parse = engine.parseSamplesSnapshot();
    ASSERT_EQ(parse.size(), 8u);
    EXPECT_EQ(parse.front().len, 9);
    EXPECT_EQ(parse.back().len, 2);
    EXPECT_EQ(parse.front().proto, -1);

    for (int i = 1; i <= 6; ++i) engine.noteSendError("sendOut", "error " + std::to_string(i));
    const auto sends = engine.sendErrorSamplesSnapshot();
    ASSERT_EQ(sends.size(), 5u);
    EXPECT_EQ(sends.front().err, "error 6");
    EXPECT_EQ(sends.back().err, "error 2");
    const PassThroughStats s = stats();
    EXPECT_EQ(s.SendErrors, 6u);
    EXPECT_EQ(s.LastSendError, "error 6");
    EXPECT_EQ(s.LastSendErrorOp, "sendOut");
    EXPECT_EQ(toJson(sendErrorSampleJson(sends.front())).substr(0, 34),
              R"({"op":"sendOut","err":"error 6","a)");
}

TEST_F(PassThroughTest, HandshakeTimingsReachTheStats) {
    startOn(kWifi);
    const Time t = adapter.clock;
    engine.noteHandshakePacket(clientSyn(50000), false, t);
    const Bytes synAckToClient =
        tcpPacket("203.0.113.10", "192.168.200.1",
                  {.srcPort = 443, .dstPort = 50000, .flags = tcpSYN | tcpACK});
    engine.noteHandshakePacket(synAckToClient, true, t + 40ms);
    const Bytes ack =
        tcpPacket("192.168.200.1", "203.0.113.10", {.srcPort = 50000, .flags = tcpACK});
    engine.noteHandshakePacket(ack, false, t + 60ms);
    const auto timings = engine.handshakeTimingsSnapshot();
    ASSERT_EQ(timings.size(), 1u);
    EXPECT_EQ(timings[0].DelayMs, 20);
    EXPECT_EQ(timings[0].LinkAtAck, "wlan0");
    EXPECT_EQ(timings[0].LinkLatency, 20);
    const PassThroughStats s = stats();
    EXPECT_EQ(s.HSPrompt, 1u);
    ASSERT_EQ(s.HSBuckets.size(), 1u);
    EXPECT_EQ(s.HSBuckets[0].prompt, 1u);
}

TEST_F(PassThroughTest, DuplicatesAreCountedAndCharged) {
    startOn(kWifi);
    engine.noteDuplicatedOut(kEth, 100);
    const PassThroughStats s = stats();
    EXPECT_EQ(s.DupOut, 1u);
    EXPECT_EQ(s.ForwardedOut, 1u);
    EXPECT_EQ(s.BytesOut, 100u);
    ASSERT_EQ(registry.aggregate().links.size(), 1u);
    EXPECT_EQ(registry.aggregate().links[0].bytesUp, 100);
}

// Every entry point at once from several threads: must end without a
// deadlock, and clean under the sanitizers.
TEST(PassThroughHealth, TheOutboundDecisionDoesNotWaitForAHealthPass) {
    // The links' first health pass is still probing, its probe blocked; the
    // engine has no primary link and its best-effort wait is over.
    testing::FakeInterfaceSource source;
    source.set({OsInterface{"eth0", 3, true, false, true, {"10.2.0.2"}}});
    LinkDiscovery discovery{source, [] { return false; }};
    std::latch probing(1), letGo(1);
    LinkHealth health{{discovery, [] { return Profile{}; },
                       [&](std::vector<Link> links) {
                           probing.count_down();
                           letGo.wait();
                           return links;
                       },
                       [] { return false; }, [] { return false; }}};
    std::thread pass([&] { (void)health.refreshHealthNow(); });
    probing.wait();

    FakeLinks adapter;
    adapter.bestEffort = kEth;
    FlowRegistry registry{FlowRegistry::Options{.startRateTask = false}};
    PassThrough::Deps deps = adapter.deps(&registry);
    deps.healthReady = [&] { return health.healthReady(); };
    PassThrough engine(std::move(deps));
    engine.attach();
    adapter.advance(kBestEffortTimeout + 1ms);

    // What the relay does with a packet read from the adapter: find a link
    // when there is none, then decide. It must be done before the probe is
    // let go; the bound only keeps a regression from hanging the suite.
    auto decided = std::async(std::launch::async, [&] {
        if (!engine.currentLink()) (void)engine.checkLink();
        return engine.handleOutbound(clientSyn(50000));
    });
    const bool answered = decided.wait_for(10s) == std::future_status::ready;
    letGo.count_down();
    pass.join();
    ASSERT_TRUE(answered) << "the packet waited for the health pass";
    const OutboundDecision out = decided.get();
    EXPECT_EQ(out.drop, "");
    EXPECT_EQ(out.link, kEth);  // best effort: no health known yet
    EXPECT_TRUE(engine.snapshot().first.BestEffort);
}

TEST(PassThroughStress, ConcurrentUseNeitherDeadlocksNorRaces) {
    FakeLinks adapter;
    adapter.clock = Clock::now();
    FlowRegistry registry{FlowRegistry::Options{.startRateTask = true}};
    registry.setRateInterval(100);
    PassThrough::Deps deps = adapter.deps(&registry);
    deps.clock = [] { return Clock::now(); };
    PassThrough engine(std::move(deps));
    adapter.setPrimary(kWifi);
    adapter.balanced = kEth;
    engine.attach();

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> packets{0};
    auto loop = [&](auto body) {
        return std::thread([&, body] {
            for (uint32_t i = 0; !stop; ++i) body(i);
        });
    };
    std::vector<std::thread> threads;
    threads.push_back(loop([&](uint32_t i) {
        const auto port = static_cast<uint16_t>(1024 + i % 512);
        const OutboundDecision d = engine.handleOutbound(clientSyn(port));
        if (d.drop.empty()) engine.noteHandshakePacket(clientSyn(port), false, Clock::now());
        packets.fetch_add(1, std::memory_order_relaxed);
    }));
    threads.push_back(loop([&](uint32_t i) {
        const auto port = static_cast<uint16_t>(1024 + i % 512);
        const InboundDecision d =
            engine.handleInbound(serverReply(i % 2 ? "10.1.0.2" : "10.2.0.2", port));
        if (!d.out.empty() && !d.passthrough) engine.noteHandshakePacket(d.out, true, Clock::now());
        packets.fetch_add(1, std::memory_order_relaxed);
    }));
    threads.push_back(loop([&](uint32_t i) {
        engine.sweep(Clock::now() + std::chrono::seconds(i % 200));
        adapter.setPrimary(i % 3 ? kWifi : kEth);
        adapter.balancing = i % 5 == 0;
        engine.checkLink();
        if (i % 7 == 0) engine.flushByIP(*IPv4::parse("10.2.0.2"));
        std::this_thread::sleep_for(1ms);
    }));
    threads.push_back(loop([&](uint32_t) {
        (void)engine.snapshot();
        (void)engine.handshakeTimingsSnapshot();
        (void)registry.listFlowsForUI();
        (void)registry.aggregate();
        registry.resetLinkBytes("wlan0");
        std::this_thread::sleep_for(1ms);
    }));
    std::this_thread::sleep_for(3s);
    stop = true;
    for (auto& t : threads) t.join();
    EXPECT_GT(packets.load(), 1000u);
}

}  // namespace
}  // namespace veltrano
