/*
 * Tests packet observation, handshake timing, quarter-hour buckets, retained packet summaries and
 * their JSON forms. observeHandshake turns an IPv4 TCP packet into a SYN, SYN-ACK or ACK
 * observation with client and remote roles. HandshakeTimings::noteLocked folds observations into
 * one record per connection and classes the delay from SYN-ACK to final ACK as prompt, slow or
 * late. pruneLocked and eviction mark and count unanswered handshakes. Each class count also lands
 * in a UTC quarter-hour bucket. The fixture builds real packets and always runs observeHandshake
 * before noteLocked.
 */
#include "relay/handshake.h"

#include <gtest/gtest.h>

#include <vector>

#include "support/packet_builder.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;

// 2026-03-01T10:00:00Z, the start of a quarter hour.
const Time kT0 = Clock::from_time_t(1772359200);

// Turns an offset into a time after kT0; the duration_cast truncates any nanoseconds finer than
// the clock's tick.
Time at(std::chrono::nanoseconds d) { return kT0 + std::chrono::duration_cast<Clock::duration>(d); }

constexpr const char* kClient = "192.168.200.1";
constexpr const char* kRemote = "203.0.113.7";
constexpr uint16_t kClientPort = 50000, kRemotePort = 443;

// outPacket and inPacket swap source and destination, so both directions carry the same four-tuple
// with the client as the local end.
Bytes outPacket(uint8_t flags, uint16_t clientPort = kClientPort) {
    return testing::tcpPacket(kClient, kRemote,
                              {.srcPort = clientPort, .dstPort = kRemotePort, .flags = flags});
}
Bytes inPacket(uint8_t flags, uint16_t clientPort = kClientPort) {
    return testing::tcpPacket(kRemote, kClient,
                              {.srcPort = kRemotePort, .dstPort = clientPort, .flags = flags});
}

// Drives the records with real packets, as the engine does.
class Handshakes : public ::testing::Test {
protected:
    // A mapped port of 0 means the NAT port is not yet known. ASSERT_TRUE here returns only from
    // this helper, so the calling test goes on after a failed observation.
    void note(const Bytes& packet, bool inbound, Time when, uint16_t mapped = 0,
              std::optional<HSLinkInfo> link = std::nullopt) {
        auto o = observeHandshake(packet, inbound);
        ASSERT_TRUE(o);
        h.noteLocked(*o, when, mapped, link);
    }
    void syn(Time when, uint16_t mapped = 0, uint16_t port = kClientPort) {
        note(outPacket(tcpSYN, port), false, when, mapped);
    }
    void synAck(Time when, uint16_t port = kClientPort) {
        note(inPacket(tcpSYN | tcpACK, port), true, when);
    }
    void ack(Time when, std::optional<HSLinkInfo> link = std::nullopt,
             uint16_t port = kClientPort) {
        note(outPacket(tcpACK, port), false, when, 0, std::move(link));
    }
    // Expects exactly one record and returns a default one when there is none, so callers never
    // index an empty vector.
    HandshakeTiming only() {
        auto all = h.timingsNewestFirst();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? HandshakeTiming{} : all[0];
    }

    HandshakeTimings h;
};

TEST(HandshakeObserve, KindsAndAddressRoles) {
    struct Case {
        const char* name;
        Bytes packet;
        bool inbound;
        std::optional<HSKind> want;
    };
    // Cut to 30 bytes, the packet is shorter than an IPv4 header plus a full 20-byte TCP header,
    // so observation must reject it.
    Bytes truncated = outPacket(tcpACK);
    truncated.resize(30);
    // 0x60 puts version 6 in the first nibble; the rest stays zero.
    Bytes ipv6(60, 0);
    ipv6[0] = 0x60;
    // Outbound, SYN without ACK gives syn and any ACK without SYN gives ack. Inbound, only SYN+ACK
    // counts. RST-only and flagless packets give nothing.
    const Case cases[] = {
        {"out SYN", outPacket(tcpSYN), false, HSKind::syn},
        {"out ACK", outPacket(tcpACK), false, HSKind::ack},
        {"out data", outPacket(tcpPSH | tcpACK), false, HSKind::ack},
        {"out FIN", outPacket(tcpFIN | tcpACK), false, HSKind::ack},
        {"out SYN-ACK", outPacket(tcpSYN | tcpACK), false, std::nullopt},
        {"out RST", outPacket(tcpRST), false, std::nullopt},
        {"out no flags", outPacket(0), false, std::nullopt},
        {"in SYN-ACK", inPacket(tcpSYN | tcpACK), true, HSKind::synAck},
        {"in ACK", inPacket(tcpACK), true, std::nullopt},
        {"in SYN", inPacket(tcpSYN), true, std::nullopt},
        {"UDP", testing::ipv4Packet(protoUDP, outPacket(tcpSYN), kClient, kRemote), false,
         std::nullopt},
        {"short TCP", truncated, false, std::nullopt},
        {"IPv6", ipv6, false, std::nullopt},
    };
    for (const auto& c : cases) {
        auto o = observeHandshake(c.packet, c.inbound);
        // ASSERT stops on a presence mismatch, so *c.want is never dereferenced when it is empty.
        ASSERT_EQ(o.has_value(), c.want.has_value()) << c.name;
        if (!o) continue;
        EXPECT_EQ(o->kind, *c.want) << c.name;
        // Whichever way the packet travels, the client is the local end.
        EXPECT_EQ(o->clientIP, "192.168.200.1") << c.name;
        EXPECT_EQ(o->clientPort, kClientPort) << c.name;
        EXPECT_EQ(o->remoteIP, "203.0.113.7") << c.name;
        EXPECT_EQ(o->remotePort, kRemotePort) << c.name;
    }
}

// The delay runs from SYN-ACK to final ACK, 60 − 40 = 20 ms, not from the SYN. All three packets
// fall in the quarter hour starting at kT0.
TEST_F(Handshakes, PromptHandshakeIsMeasuredAndCounted) {
    syn(at(0ms), 61000);
    synAck(at(40ms));
    ack(at(60ms), HSLinkInfo{"Wi-Fi", 23});

    const HandshakeTiming t = only();
    EXPECT_EQ(t.MappedPort, 61000);
    EXPECT_EQ(t.SynOutAt, at(0ms));
    EXPECT_EQ(t.SynAckAt, at(40ms));
    EXPECT_EQ(t.AckAt, at(60ms));
    EXPECT_EQ(t.lastSeen, at(60ms));
    EXPECT_EQ(t.SynCount, 1);
    EXPECT_EQ(t.SynAckCount, 1);
    EXPECT_EQ(t.DelayMs, 20);
    EXPECT_EQ(t.LinkAtAck, "Wi-Fi");
    EXPECT_EQ(t.LinkLatency, 23);
    EXPECT_FALSE(t.Unanswered);

    EXPECT_EQ(h.totals().prompt, 1u);
    auto b = h.buckets();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].start, kT0);
    EXPECT_EQ(b[0].prompt, 1u);
    EXPECT_EQ(b[0].slow + b[0].late + b[0].unanswered, 0u);
}

// Prompt is under 100 ms, slow is 100 to 1000 ms inclusive, and late is above. Each case uses a
// new client port, so its SYN-ACK starts a new record.
TEST_F(Handshakes, ClassBoundaries) {
    struct Case {
        std::chrono::microseconds delay;
        int64_t delayMs;
        int cls;  // 0 prompt, 1 slow, 2 late
    };
    const Case cases[] = {
        {99'999us, 99, 0},     {100ms, 100, 1}, {1000ms, 1000, 1},
        {1000'500us, 1000, 2},  // whole milliseconds shown, the full delay classified
        {1001ms, 1001, 2},
    };
    uint16_t port = 40000;
    HSTotals want;
    for (const auto& c : cases) {
        synAck(at(0ms), port);
        ack(at(c.delay), std::nullopt, port);
        // Maps the case's class 0, 1 or 2 onto the matching expected counter.
        uint64_t* counters[] = {&want.prompt, &want.slow, &want.late};
        ++*counters[c.cls];
        // front() is the newest record, the one this case just completed.
        const auto t = h.timingsNewestFirst().front();
        EXPECT_EQ(t.ClientPort, port);
        EXPECT_EQ(t.DelayMs, c.delayMs) << c.delay.count();
        EXPECT_TRUE(t.LinkAtAck.empty());
        const HSTotals got = h.totals();
        EXPECT_EQ(got.prompt, want.prompt) << c.delay.count();
        EXPECT_EQ(got.slow, want.slow) << c.delay.count();
        EXPECT_EQ(got.late, want.late) << c.delay.count();
        ++port;
    }
    // All five ACKs fall within the first quarter hour, so one bucket holds 1 prompt, 2 slow and 2
    // late.
    auto b = h.buckets();
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(b[0].prompt, 1u);
    EXPECT_EQ(b[0].slow, 2u);
    EXPECT_EQ(b[0].late, 2u);
    EXPECT_EQ(handshakeClass(-5ms), "prompt");  // a clock stepping back is no late ACK
}

// An ACK for a connection with no record creates none.
TEST_F(Handshakes, AcksThatChangeNothing) {
    ack(at(0ms));  // never seen
    EXPECT_TRUE(h.timingsNewestFirst().empty());

    syn(at(0ms));
    ack(at(10ms));  // before any SYN-ACK: not the handshake's final ACK
    // An ACK before any SYN-ACK neither sets AckAt nor renews lastSeen.
    EXPECT_EQ(only().AckAt, kZeroTime);
    EXPECT_EQ(only().lastSeen, at(0ms));

    synAck(at(20ms));
    ack(at(50ms));
    // Once the final ACK is recorded, a later ACK changes no time, delay, link or count.
    ack(at(2s), HSLinkInfo{"Ethernet", 5});  // second ACK
    const auto t = only();
    EXPECT_EQ(t.AckAt, at(50ms));
    EXPECT_EQ(t.DelayMs, 30);
    EXPECT_EQ(t.lastSeen, at(50ms));
    EXPECT_TRUE(t.LinkAtAck.empty());
    EXPECT_EQ(h.totals().prompt, 1u);
    EXPECT_EQ(h.totals().late, 0u);
    EXPECT_EQ(h.buckets().size(), 1u);
}

// Retransmitted SYNs raise SynCount but keep the first SynOutAt, while lastSeen follows the latest
// one.
TEST_F(Handshakes, RetransmissionsKeepFirstTimesAndFillMappedPort) {
    syn(at(0ms), 0);  // the NAT entry did not exist yet
    syn(at(1s), 61000);
    syn(at(3s), 0);
    auto t = only();
    EXPECT_EQ(t.SynCount, 3);
    EXPECT_EQ(t.SynOutAt, at(0ms));
    // The first non-zero mapped port is kept: 0, then 61000, then 0 ends at 61000.
    EXPECT_EQ(t.MappedPort, 61000);  // a later unknown port does not erase it
    EXPECT_EQ(t.lastSeen, at(3s));

    // A SYN-ACK whose SYN was not seen starts its own record.
    synAck(at(0ms), 50001);
    synAck(at(1s), 50001);
    t = h.timingsNewestFirst().front();
    EXPECT_EQ(t.ClientPort, 50001);
    EXPECT_EQ(t.SynOutAt, kZeroTime);
    EXPECT_EQ(t.SynAckAt, at(0ms));
    EXPECT_EQ(t.SynAckCount, 2);
    // -1 stands for no measured delay, since no final ACK came.
    EXPECT_EQ(t.DelayMs, -1);
}

// The SYN-ACK at 14:50 is also the record's last sighting. At 15:20 exactly 30 s have passed and
// the record is not unanswered; at 15:21 it is.
TEST_F(Handshakes, UnansweredIsCountedOnce) {
    syn(at(14min + 40s));
    synAck(at(14min + 50s));
    h.pruneLocked(at(15min + 20s));  // exactly 30 s: not yet
    EXPECT_FALSE(only().Unanswered);
    EXPECT_EQ(h.totals().unanswered, 0u);

    h.pruneLocked(at(15min + 21s));
    EXPECT_TRUE(only().Unanswered);
    EXPECT_TRUE(only().unansweredCounted);
    // Later prunes see unansweredCounted and add nothing more.
    h.pruneLocked(at(16min));
    h.pruneLocked(at(40min));
    EXPECT_EQ(h.totals().unanswered, 1u);
    auto b = h.buckets();
    ASSERT_EQ(b.size(), 1u);
    // The bucket comes from the prune time 15:21, which floors to 15:00.
    EXPECT_EQ(b[0].start, at(15min));  // the quarter hour of the read that noticed it
    EXPECT_EQ(b[0].unanswered, 1u);

    // A record without a SYN-ACK is never unanswered.
    syn(at(0ms), 0, 40000);
    h.pruneLocked(at(1h));
    EXPECT_EQ(h.totals().unanswered, 1u);
}

// With the store full, the 33rd record evicts the oldest. Eviction counts that record as
// unanswered only if it is over 30 s past its SYN-ACK and not already counted.
TEST_F(Handshakes, EvictionCountsAnUncountedUnansweredHandshake) {
    struct Case {
        const char* name;
        std::chrono::milliseconds newAfter;  // when the 33rd handshake arrives
        bool prunedFirst;
        uint64_t wantUnanswered;
    };
    const Case cases[] = {
        {"old and uncounted", 31s, false, 1},
        {"exactly 30 s old", 30s, false, 0},
        {"already counted", 31s, true, 1},
    };
    for (const auto& c : cases) {
        HandshakeTimings fresh;
        // Assigning a fresh object resets records, totals and buckets for each case.
        h = fresh;
        synAck(at(0ms), 1000);  // the oldest, never answered
        // The SYN-only filler records can never be unanswered, so any count comes from port 1000.
        for (uint16_t i = 1; i < kHsTimingMax; ++i) syn(at(1ms), 0, 1000 + i);
        if (c.prunedFirst) h.pruneLocked(at(c.newAfter));
        syn(at(c.newAfter), 0, 2000);

        const auto all = h.timingsNewestFirst();
        ASSERT_EQ(all.size(), kHsTimingMax) << c.name;
        EXPECT_EQ(all.front().ClientPort, 2000) << c.name;
        // Port 1001 being the oldest left shows that port 1000 was evicted.
        EXPECT_EQ(all.back().ClientPort, 1001) << c.name;
        EXPECT_EQ(h.totals().unanswered, c.wantUnanswered) << c.name;
        uint64_t inBuckets = 0;
        for (const auto& b : h.buckets()) inBuckets += b.unanswered;
        // The totals and the bucket sums must agree, so eviction feeds both.
        EXPECT_EQ(inBuckets, c.wantUnanswered) << c.name;
    }
}

// Buckets start at UTC quarter-hour floors. 14:59 floors to kT0, while 15:00 and 16:00 share the
// bucket at 15:00.
TEST_F(Handshakes, BucketsAlignToUTCQuarterHoursAndRollOver) {
    h.noteBucketLocked("slow", at(14min + 59s));
    h.noteBucketLocked("late", at(15min));
    h.noteBucketLocked("whatever", at(16min));
    auto b = h.buckets();
    ASSERT_EQ(b.size(), 2u);
    EXPECT_EQ(b[0].start, kT0);
    EXPECT_EQ(b[0].slow, 1u);
    EXPECT_EQ(b[1].start, at(15min));
    EXPECT_EQ(b[1].late, 1u);
    // Any class other than prompt, slow or late counts as unanswered.
    EXPECT_EQ(b[1].unanswered, 1u);  // an unknown class counts as unanswered

    // 97 quarter hours, every other one skipped: a quiet quarter has no bucket.
    HandshakeTimings fresh;
    // One event every 30 min at minute 7, 97 times, gives 97 buckets. Keeping kHsBucketMax drops
    // the oldest, so the front starts at 30 min.
    for (int i = 0; i < 97; ++i) fresh.noteBucketLocked("prompt", at(i * 30min + 7min));
    b = fresh.buckets();
    ASSERT_EQ(b.size(), kHsBucketMax);
    EXPECT_EQ(b.front().start, at(30min));
    EXPECT_EQ(b.back().start, at(96 * 30min));
    for (size_t i = 1; i < b.size(); ++i) EXPECT_EQ(b[i].start - b[i - 1].start, 30min);

    // Before 1970 the floor still goes down, not towards the epoch.
    EXPECT_EQ(hsBucketStart(Time{} - 1s), Time{} - 15min);
    EXPECT_EQ(hsBucketStart(Time{}), Time{});
}

// A recent match needs the remote IP, the remote port and the mapped port, or the client port when
// no mapped port is known. Recent means up to 120 s inclusive after lastSeen.
TEST_F(Handshakes, RecentlySeenRemoteEnd) {
    syn(at(0ms), 61000);     // known mapped port
    syn(at(0ms), 0, 50001);  // no mapped port: the client port stands in
    const std::string remote = "203.0.113.7";
    struct Case {
        std::string ip;
        uint16_t remotePort, port;
        std::chrono::seconds after;
        bool want;
    };
    // Port 50000 fails because its record has mapped port 61000, and the client port stands in
    // only when the mapped port is 0.
    const Case cases[] = {
        {remote, 443, 61000, 100s, true},        {remote, 443, 61000, 120s, true},
        {remote, 443, 61000, 121s, false},       {remote, 443, 50000, 100s, false},
        {remote, 443, 50001, 100s, true},        {remote, 80, 61000, 10s, false},
        {"203.0.113.8", 443, 61000, 10s, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(h.hasSeenRecentLocked(c.ip, c.remotePort, c.port, at(c.after)), c.want)
            << c.ip << ":" << c.remotePort << " port " << c.port << " +" << c.after.count();
    }
    // Each packet of the handshake renews it.
    synAck(at(100s));
    // The SYN-ACK at 100 s renewed lastSeen, so 200 s is within 120 s.
    EXPECT_TRUE(h.hasSeenRecentLocked(remote, 443, 61000, at(200s)));
}

// Only FIN, SYN, RST, PSH and ACK are named, in that order; other bits such as 0x40 alone give
// "none". 0x19 is 0x01 + 0x08 + 0x10.
TEST(HandshakeText, FlagsAndHex) {
    const std::pair<uint8_t, const char*> flags[] = {
        {0x12, "SYN+ACK"},
        {0, "none"},
        {0x40, "none"},
        {0x19, "FIN+PSH+ACK"},
        {0xFF, "FIN+SYN+RST+PSH+ACK"},
        {0x04, "RST"},
    };
    for (const auto& [f, want] : flags) EXPECT_EQ(tcpFlagsString(f), want) << int(f);

    const Bytes b = {0x45, 0x00, 0x00, 0x3c, 0xAB};
    // Hex output is lowercase, space-separated and cut at the given byte count; empty input gives
    // an empty string.
    EXPECT_EQ(hexBytes(b, 4), "45 00 00 3c");
    EXPECT_EQ(hexBytes(b, 100), "45 00 00 3c ab");
    EXPECT_EQ(hexBytes({}, 8), "");
}

TEST(HandshakeRetained, Summaries) {
    const Bytes tcp = testing::tcpPacket(kClient, kRemote,
                                         {.srcPort = 50000,
                                          .dstPort = 443,
                                          .flags = tcpSYN | tcpACK,
                                          .seq = 0x01020304,
                                          .ack = 0xA0B0C0D0});
    RetainedPacket p = summarisePacket(tcp, "in-from-WiFi", kT0, 7);
    EXPECT_EQ(p.At, kT0);
    EXPECT_EQ(p.Dir, "in-from-WiFi");
    EXPECT_EQ(p.Proto, protoTCP);
    EXPECT_EQ(p.SrcIP, "192.168.200.1");
    EXPECT_EQ(p.DstIP, "203.0.113.7");
    EXPECT_EQ(p.SrcPort, 50000);
    EXPECT_EQ(p.DstPort, 443);
    EXPECT_EQ(p.TCPFlags, 0x12);
    EXPECT_EQ(p.FlagsStr, "SYN+ACK");
    EXPECT_EQ(p.Seq, 0x01020304u);
    EXPECT_EQ(p.Ack, 0xA0B0C0D0u);
    // Len is the whole packet, a 20-byte IPv4 header plus a 20-byte TCP header with no payload.
    EXPECT_EQ(p.Len, 40);
    EXPECT_EQ(p.Hex, hexBytes(tcp, 32));
    EXPECT_EQ(p.IfIdx, 7u);

    p = summarisePacket(testing::udpPacket(kClient, 12345, kRemote, 53), "out-to-WiFi", kT0);
    EXPECT_EQ(p.Proto, protoUDP);
    EXPECT_EQ(p.SrcPort, 12345);
    EXPECT_EQ(p.DstPort, 53);
    // For a non-TCP packet the flags are 0 and FlagsStr is empty, not "none".
    EXPECT_EQ(p.TCPFlags, 0);
    EXPECT_EQ(p.FlagsStr, "");

    // ICMP: the identifier, when the message is long enough to hold it.
    p = summarisePacket(testing::ipv4Packet(protoICMP, {8, 0, 0, 0, 0x12, 0x34}, kClient, kRemote),
                        "d", kT0);
    // The ICMP identifier is bytes 4 and 5 of the message. A 5-byte message cannot hold it, so
    // SrcPort stays 0.
    EXPECT_EQ(p.SrcPort, 0x1234);
    EXPECT_EQ(p.DstPort, 0);
    p = summarisePacket(testing::ipv4Packet(protoICMP, {8, 0, 0, 0, 0x12}, kClient, kRemote), "d",
                        kT0);
    EXPECT_EQ(p.Proto, protoICMP);
    EXPECT_EQ(p.SrcPort, 0);

    Bytes v6(48);
    for (size_t i = 0; i < v6.size(); ++i) v6[i] = static_cast<uint8_t>(0x60 + i);
    p = summarisePacket(v6, "captured-from-TAP", kT0);
    // A first nibble other than 4 leaves Proto at -1 and both IPs empty. Len is still the full 48
    // bytes, but Hex keeps only the first 32 bytes: 32 × 3 − 1 = 95 characters.
    EXPECT_EQ(p.Proto, -1);
    EXPECT_EQ(p.SrcIP, "");
    EXPECT_EQ(p.DstIP, "");
    EXPECT_EQ(p.Len, 48);
    EXPECT_EQ(p.Hex, hexBytes(Bytes(v6.begin(), v6.begin() + 32), 100));
    EXPECT_EQ(p.Hex.size(), 32u * 3 - 1);
}

// retainRaw must keep enough of each packet that summarising what it kept matches summarising the
// whole packet. The packets include large TCP and UDP payloads, ICMP, IPv6 and empty input.
TEST(HandshakeRetained, WhatIsKeptSummarisesAsTheWholePacketWould) {
    const Bytes big = testing::tcpPacket(
        kClient, kRemote, {.flags = tcpACK, .seq = 7, .ack = 9, .payload = Bytes(1400, 0xAB)});
    const Bytes v6(200, 0x60);
    const Bytes packets[] = {big, testing::udpPacket(kClient, 12345, kRemote, 53, Bytes(900, 1)),
                             testing::icmpEcho(kClient, kRemote, 8, 0x1234), v6, Bytes{}};
    for (const Bytes& packet : packets) {
        SCOPED_TRACE(packet.size());
        const RetainedPacket kept =
            summariseRetained(retainRaw(packet, "captured-from-TAP", kT0, 3));
        EXPECT_EQ(toJson(retainedPacketJson(kept)),
                  toJson(retainedPacketJson(summarisePacket(packet, "captured-from-TAP", kT0, 3))));
    }
    // The direction kept is cut to RetainedRaw::kDir characters.
    EXPECT_EQ(summariseRetained(retainRaw(big, std::string(40, 'd'), kT0)).Dir,
              std::string(RetainedRaw::kDir, 'd'));
}

TEST(HandshakeRetained, KeepsTheNewest32) {
    HandshakeTimings h;
    // After 33 entries only kRetainedMax remain: the newest is "32", and "0" has been dropped.
    for (int i = 0; i < 33; ++i) h.retainLocked(retainRaw({}, std::to_string(i), kT0));
    const auto r = h.retainedNewestFirst();
    ASSERT_EQ(r.size(), kRetainedMax);
    EXPECT_EQ(summariseRetained(r.front()).Dir, "32");
    EXPECT_EQ(summariseRetained(r.back()).Dir, "1");
}

TEST(HandshakeJson, KeysInOrderAndLeftOutWhenEmpty) {
    HandshakeTiming t;
    t.ClientIP = "192.168.200.1";
    t.ClientPort = 50000;
    t.RemoteIP = "203.0.113.7";
    t.RemotePort = 443;
    t.SynOutAt = at(1500ms);
    t.SynCount = 1;
    Json j = handshakeTimingJson(t);
    // Keys come in a fixed order, and zero times print as 0001-01-01T00:00:00Z. linkAtAck and
    // linkLatencyMs are left out while LinkAtAck is empty.
    EXPECT_EQ(toJson(j),
              R"({"clientIP":"192.168.200.1","clientPort":50000,"remoteIP":"203.0.113.7",)"
              R"("remotePort":443,"mappedPort":0,"synOutAt":")" +
                  formatRFC3339Nano(at(1500ms)) +
                  R"(","synCount":1,"synAckAt":"0001-01-01T00:00:00Z","synAckCount":0,)"
                  R"("ackAt":"0001-01-01T00:00:00Z","delayMs":-1,"unanswered":false})");
    t.LinkAtAck = "Wi-Fi";
    t.LinkLatency = -1;
    j = handshakeTimingJson(t);
    EXPECT_EQ(j["linkAtAck"], "Wi-Fi");
    EXPECT_EQ(j["linkLatencyMs"], -1);
    // With a link set, linkLatencyMs is the last key even when its value is -1.
    EXPECT_EQ(j.back(), -1);  // the last key

    RetainedPacket p = summarisePacket(Bytes{0x60, 0x01}, "written-to-TAP", kZeroTime);
    // A non-IPv4 packet has no tcpFlags, flagsStr, seq, ack or ifIdx keys.
    EXPECT_EQ(toJson(retainedPacketJson(p)),
              R"({"at":"0001-01-01T00:00:00Z","dir":"written-to-TAP","proto":-1,"srcIP":"",)"
              R"("dstIP":"","srcPort":0,"dstPort":0,"len":2,"hex":"60 01"})");
    p = summarisePacket(
        testing::tcpPacket(kClient, kRemote,
                           {.srcPort = 1, .dstPort = 2, .flags = tcpACK, .seq = 0, .ack = 9}),
        "x", kZeroTime, 3);
    j = retainedPacketJson(p);
    EXPECT_EQ(j["tcpFlags"], 16);
    EXPECT_EQ(j["flagsStr"], "ACK");
    // A zero seq is left out while a non-zero ack is kept, and ifIdx appears when an index of 3 is
    // passed.
    EXPECT_FALSE(j.contains("seq"));
    EXPECT_EQ(j["ack"], 9);
    EXPECT_EQ(j["ifIdx"], 3);

    HSBucket b{.start = kT0, .prompt = 1, .slow = 2, .late = 3, .unanswered = 4};
    // A bucket serialises its start and then the four counts, in class order.
    EXPECT_EQ(toJson(hsBucketJson(b)), R"({"start":")" + formatRFC3339Nano(kT0) +
                                           R"(","prompt":1,"slow":2,"late":3,"unanswered":4})");
}

}  // namespace
}  // namespace veltrano
