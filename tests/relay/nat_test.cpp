/*
 * Tests address translation of client packets onto a link address and of replies back to the
 * client. rewriteOutbound finds or creates a conversation in the NatTable passed to it, and
 * rewriteInbound looks up the reply's key and undoes the rewrite; both return a Rewrite whose
 * packet is empty exactly when a reason and a Refusal are set. The table works only from the times
 * callers pass in: sweep removes conversations idle past their protocol's time-out, and flush,
 * flushByIP and flushNotEstablished remove by other rules, each returning what it took out.
 * dupKeyFor lets one conversation also answer on a second link. The last block checks that
 * readdressInPlace's incremental checksum update matches a full recompute.
 */
#include "relay/nat.h"

#include <gtest/gtest.h>

#include <set>

#include "support/packet_builder.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;
using testing::checksumProblems;
using testing::dstIP;
using testing::dstPort;
using testing::fragmented;
using testing::icmpEcho;
using testing::icmpError;
using testing::reassembled;
using testing::srcIP;
using testing::srcPort;
using testing::Tcp;
using testing::tcpPacket;
using testing::udpPacket;

const IPv4 kLink = *IPv4::parse("192.168.1.20");

// Copies a view into owned bytes, so a rewritten packet can be handed to the packet builders as a
// quote or compared after its Rewrite is gone.
Bytes bytesOf(ConstBytes p) { return Bytes(p.begin(), p.end()); }
// The tests' clock: the table only compares times.
constexpr Time kT0 = Time{} + std::chrono::hours(1);

// The client's port 50000 is free on the link, so the mapping keeps it and only the source address
// changes.
TEST(Nat, TcpConversationKeepsItsPortAndRepliesComeBack) {
    NatTable table;
    const Bytes syn = tcpPacket("10.0.0.2", "203.0.113.10", {.srcPort = 50000, .dstPort = 443});
    Rewrite out = rewriteOutbound(syn, kLink, table, kT0);
    ASSERT_EQ(out.reason, "");
    EXPECT_EQ(srcIP(out.packet), "192.168.1.20");
    EXPECT_EQ(srcPort(out.packet), 50000);
    EXPECT_EQ(dstIP(out.packet), "203.0.113.10");
    EXPECT_EQ(checksumProblems(out.packet), "");
    // Only the address, the port and the checksums change.
    for (size_t i : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 16, 17, 18, 19, 22, 23, 24, 30, 32, 33}) {
        // The listed offsets leave out the IP checksum and source address (10 to 15) and the TCP
        // source port (20 and 21); every listed header byte must pass through untouched.
        EXPECT_EQ(out.packet[i], syn[i]) << "byte " << i;
    }

    // A SYN-ACK from the server to the mapped address and port, which is how a reply finds its
    // entry.
    const Bytes reply = tcpPacket("203.0.113.10", "192.168.1.20",
                                  {.srcPort = 443, .dstPort = 50000, .flags = tcpSYN | tcpACK});
    Rewrite back = rewriteInbound(reply, table, kT0);
    ASSERT_EQ(back.reason, "");
    // Both directions return the very same entry pointer, not a copy.
    EXPECT_EQ(back.entry, out.entry);
    EXPECT_EQ(dstIP(back.packet), "10.0.0.2");
    EXPECT_EQ(dstPort(back.packet), 50000);
    EXPECT_EQ(srcIP(back.packet), "203.0.113.10");
    EXPECT_EQ(checksumProblems(back.packet), "");

    const Bytes stranger =
        tcpPacket("203.0.113.10", "192.168.1.20", {.srcPort = 444, .dstPort = 50000});
    // Port 444 differs from the conversation's remote port 443, so the reply key matches nothing;
    // the refusal creates no entry, as the size of 1 shows.
    EXPECT_EQ(rewriteInbound(stranger, table, kT0).reason, "no NAT entry for this reply");
    EXPECT_EQ(table.size(), 1u);
}

TEST(Nat, PortCollisionsMoveToTheEphemeralRange) {
    NatTable table;
    // Two clients that would both appear as 192.168.1.20:50000 to the same server.
    auto first = table.getOrCreate(
        {protoTCP, *IPv4::parse("10.0.0.2"), 50000, *IPv4::parse("203.0.113.10"), 443}, kLink, kT0);
    // Same client port and same server as the first client, so keeping 50000 would make the two
    // replies indistinguishable; the second is moved into 49152 to 65534.
    auto second = table.getOrCreate(
        {protoTCP, *IPv4::parse("10.0.0.3"), 50000, *IPv4::parse("203.0.113.10"), 443}, kLink, kT0);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->mappedPort, 50000);
    EXPECT_GE(second->mappedPort, 49152);
    EXPECT_LE(second->mappedPort, 65534);
    EXPECT_NE(second->mappedPort, 50000);
    // Another server is no collision for the same client; another client
    // never shares a port, whatever server it talks to.
    auto same = table.getOrCreate(
        {protoTCP, *IPv4::parse("10.0.0.2"), 50000, *IPv4::parse("203.0.113.11"), 443}, kLink, kT0);
    // Same client with another server: its existing port is reused.
    EXPECT_EQ(same->mappedPort, 50000);
    auto other = table.getOrCreate(
        {protoTCP, *IPv4::parse("10.0.0.4"), 50000, *IPv4::parse("203.0.113.12"), 443}, kLink, kT0);
    // A different client is moved off 50000 even toward a server nobody else talks to, because
    // that port already belongs to another client's socket.
    EXPECT_GE(other->mappedPort, 49152);
    // The search gives each colliding client its own ephemeral port.
    EXPECT_NE(other->mappedPort, second->mappedPort);
    // Another link address is no collision.
    auto elsewhere = table.getOrCreate(
        {protoTCP, *IPv4::parse("10.0.0.5"), 50000, *IPv4::parse("203.0.113.10"), 443},
        *IPv4::parse("10.2.0.2"), kT0);
    EXPECT_EQ(elsewhere->mappedPort, 50000);
    // An existing conversation keeps its first mapping whatever link is asked for now.
    auto again = table.getOrCreate(first->key, *IPv4::parse("10.2.0.2"), kT0);
    // getOrCreate returns the stored entry for a known key; the link passed now is ignored, as
    // mappedIP still being kLink shows.
    EXPECT_EQ(again, first);
    EXPECT_EQ(again->mappedIP, kLink);
}

TEST(Nat, FreePortSearchIsBounded) {
    NatTable table;
    const IPv4 remote = *IPv4::parse("203.0.113.10");
    // Occupy every ephemeral port and port 1000 towards one server.
    for (uint32_t port = 49152; port <= 65534; ++port) {
        // Each key has its own client address (0x0A000000 plus the port) and a client port equal
        // to that ephemeral port, so each keeps its own port and together they fill all 16383
        // ports of 49152 to 65534.
        const NatKey k{protoUDP, IPv4{0x0A000000 + port}, static_cast<uint16_t>(port), remote, 53};
        ASSERT_TRUE(table.getOrCreate(k, kLink, kT0));
    }
    // Port 1000 is outside the ephemeral range and free, so this client keeps it.
    ASSERT_TRUE(
        table.getOrCreate({protoUDP, *IPv4::parse("10.9.9.9"), 1000, remote, 53}, kLink, kT0));
    // A second client on port 1000 collides and must search the ephemeral range, which is full;
    // the search stops after a bounded number of tries (65, per the reason below) rather than
    // scanning all of it.
    EXPECT_FALSE(
        table.getOrCreate({protoUDP, *IPv4::parse("10.9.9.8"), 1000, remote, 53}, kLink, kT0));
    const Bytes refused = udpPacket("10.9.9.8", 1000, "203.0.113.10", 53);
    const Rewrite r = rewriteOutbound(refused, kLink, table, kT0);
    // A refused rewrite yields no packet, with the Refusal kind alongside the text.
    EXPECT_TRUE(r.packet.empty());
    EXPECT_EQ(r.reason,
              "no free port on 192.168.1.20 for 203.0.113.10:53 after 65 tries — mapping refused");
    EXPECT_EQ(r.refusal, Refusal::noFreePort);
}

TEST(Nat, AFullTableRefusesNewConversationsAndKeepsTheOldOnes) {
    // The second argument caps the table at 3 conversations; the first, a null reserver, means no
    // host ports are checked.
    NatTable table(nullptr, 3);
    for (uint16_t port : {1, 2, 3})
        ASSERT_EQ(
            rewriteOutbound(udpPacket("10.0.0.2", port, "203.0.113.10", 53), kLink, table, kT0)
                .reason,
            "");
    const Rewrite refused =
        rewriteOutbound(udpPacket("10.0.0.2", 4, "203.0.113.10", 53), kLink, table, kT0);
    EXPECT_EQ(refused.refusal, Refusal::tableFull);
    EXPECT_EQ(refused.reason, "NAT table full (3 conversations) — mapping refused");
    // Known conversations still translate when the table is full, outbound (port 2) and inbound (a
    // reply to port 3).
    EXPECT_EQ(
        rewriteOutbound(udpPacket("10.0.0.2", 2, "203.0.113.10", 53), kLink, table, kT0).refusal,
        Refusal::none);
    EXPECT_EQ(rewriteInbound(udpPacket("203.0.113.10", 53, "192.168.1.20", 3), table, kT0).refusal,
              Refusal::none);
}

// Ports the host holds, and the reservations the table keeps alive.
struct FakeReserver : PortReserver {
    // Pairs of protocol and port the host holds; reserve refuses these by returning null, and the
    // table then must pick another port.
    std::set<std::pair<uint8_t, uint16_t>> hostPorts;
    // Count of reservations still held, shared with each deleter so the count stays readable
    // however the handles are dropped.
    std::shared_ptr<int> live = std::make_shared<int>(0);
    std::shared_ptr<void> reserve(uint8_t proto, IPv4, uint16_t port) override {
        if (hostPorts.contains({proto, port})) return nullptr;
        ++*live;
        // Each reservation is a handle whose deleter decrements the count, so the count shows
        // exactly when the last owner lets go.
        return std::shared_ptr<void>(new int(0), [live = live](void* p) {
            --*live;
            delete static_cast<int*>(p);
        });
    }
};

TEST(Nat, PortsTheHostUsesAreNotMappedAndReservationsEndWithTheEntry) {
    auto reserver = std::make_shared<FakeReserver>();
    // Only TCP 50000 is taken by the host; the same port number under UDP or ICMP is free.
    reserver->hostPorts = {{protoTCP, 50000}};
    NatTable table(reserver);
    const IPv4 remote = *IPv4::parse("203.0.113.10");
    auto tcp =
        table.getOrCreate({protoTCP, *IPv4::parse("10.0.0.2"), 50000, remote, 443}, kLink, kT0);
    auto udp =
        table.getOrCreate({protoUDP, *IPv4::parse("10.0.0.2"), 50000, remote, 443}, kLink, kT0);
    auto icmp =
        table.getOrCreate({protoICMP, *IPv4::parse("10.0.0.2"), 50000, remote, 0}, kLink, kT0);
    ASSERT_TRUE(tcp && udp && icmp);
    // The TCP mapping is refused 50000 by the reserver and moves to the ephemeral range.
    EXPECT_GE(tcp->mappedPort, 49152);
    EXPECT_EQ(udp->mappedPort, 50000);
    EXPECT_EQ(icmp->mappedPort, 50000);
    // A duplicate key on another link needs a port there too, so it takes its own reservation.
    ASSERT_TRUE(table.dupKeyFor(tcp, *IPv4::parse("10.2.0.2")));
    EXPECT_EQ(*reserver->live, 3);  // TCP, its duplicate, UDP; echo ids hold nothing

    // flush hands the removed entries back; their reservations live on while those pointers and
    // the test's own still hold them.
    auto removed = table.flush();
    EXPECT_EQ(*reserver->live, 3);  // still referenced by the caller
    tcp.reset(), udp.reset(), icmp.reset();
    removed.clear();
    // Once every pointer to the entries is gone the count falls to 0, so reservations are owned by
    // the entries.
    EXPECT_EQ(*reserver->live, 0);
}

// One socket's conversations show every peer one address and port, also
// when its own port is not free and when another socket holds the port it
// would otherwise take; the copies on another link keep one port too.
TEST(Nat, EverythingOneSocketSendsLeavesFromOneExternalPort) {
    auto reserver = std::make_shared<FakeReserver>();
    reserver->hostPorts = {{protoUDP, 5000}};  // the host's own socket on the link
    NatTable table(reserver);
    const IPv4 eth = *IPv4::parse("10.2.0.2");
    const IPv4 client = *IPv4::parse("10.0.0.2");
    const IPv4 other = *IPv4::parse("10.0.0.3");
    auto remote = [](uint32_t i) { return IPv4{0xCB007100 + i}; };  // 203.0.113.i
    // Another socket already holds a port towards the first peer.
    auto stranger = table.getOrCreate({protoUDP, other, 6000, remote(1), 3478}, kLink, kT0);
    ASSERT_TRUE(stranger);
    std::set<uint16_t> mapped, copies;
    std::vector<NatEntryPtr> entries;
    // Twenty conversations from one client socket to twenty peers.
    for (uint32_t i = 1; i <= 20; ++i) {
        auto e = table.getOrCreate({protoUDP, client, 5000, remote(i), 3478}, kLink, kT0);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->mappedIP, kLink);
        mapped.insert(e->mappedPort);
        // A copy of each conversation on the second link; its client port is the port used there.
        const auto dup = table.dupKeyFor(e, eth);
        ASSERT_TRUE(dup);
        copies.insert(dup->clientPort);
        entries.push_back(std::move(e));
    }
    // All twenty peers see the same external port: the mapping depends on the client's socket, not
    // the peer.
    ASSERT_EQ(mapped.size(), 1u);
    EXPECT_NE(*mapped.begin(), 5000);
    EXPECT_NE(*mapped.begin(), stranger->mappedPort);
    EXPECT_EQ(copies, mapped);  // free on the other link too
    // endpointLink reports the link that socket's port was chosen on.
    EXPECT_EQ(table.endpointLink(protoUDP, client, 5000), kLink);
    // Another socket never shares it, whatever peer it talks to.
    auto second =
        table.getOrCreate({protoUDP, other, *mapped.begin(), remote(30), 3478}, kLink, kT0);
    ASSERT_TRUE(second);
    // A different socket that happens to use the chosen port as its own client port is still given
    // another port.
    EXPECT_NE(second->mappedPort, *mapped.begin());

    // Once the last of its conversations has gone, the port is free again.
    const uint16_t port = *mapped.begin();
    (void)table.flushByIP(kLink);
    // flushByIP removes the socket's conversations on kLink, and with them its endpoint record.
    EXPECT_FALSE(table.endpointLink(protoUDP, client, 5000));
    entries.clear();
    // With the entries flushed and the test's pointers released, the port is free for another
    // socket.
    auto later = table.getOrCreate({protoUDP, other, port, remote(40), 3478}, kLink, kT0);
    ASSERT_TRUE(later);
    EXPECT_EQ(later->mappedPort, port);
}

TEST(Nat, EchoKeepsItsIdentifierBothWays) {
    NatTable table;
    // An echo request (type 8) with identifier 7; the identifier takes the place of a port.
    Rewrite out = rewriteOutbound(icmpEcho("10.0.0.2", "203.0.113.10", 8, 7), kLink, table, kT0);
    ASSERT_EQ(out.reason, "");
    EXPECT_EQ(srcIP(out.packet), "192.168.1.20");
    // srcPort on an echo reads the identifier, which the mapping keeps.
    EXPECT_EQ(srcPort(out.packet), 7);
    EXPECT_EQ(checksumProblems(out.packet), "");
    // Echo keys carry no remote port, so it is 0.
    EXPECT_EQ(out.entry->key.remotePort, 0);

    // The echo reply (type 0) with the same identifier finds the entry.
    Rewrite back = rewriteInbound(icmpEcho("203.0.113.10", "192.168.1.20", 0, 7), table, kT0);
    ASSERT_EQ(back.reason, "");
    EXPECT_EQ(dstIP(back.packet), "10.0.0.2");
    EXPECT_EQ(srcPort(back.packet), 7);
    EXPECT_EQ(checksumProblems(back.packet), "");
}

TEST(Nat, RefusalReasons) {
    NatTable table;
    Bytes fragment = udpPacket("10.0.0.2", 5000, "203.0.113.10", 53);
    // Bytes 6 and 7 hold flags and fragment offset in 8-byte units: 185 times 8 is the offset 1480
    // the reason reports, and no more-fragments flag makes it a last piece.
    fragment[6] = 0;  // offset 185, no more fragments: the last piece
    fragment[7] = 185;
    Bytes firstFragment = udpPacket("10.0.0.2", 5001, "203.0.113.10", 53);
    // 0x20 in byte 6 sets more-fragments at offset 0: a first piece carries the transport header,
    // so it is mapped like a whole packet.
    firstFragment[6] = 0x20;  // more fragments at offset 0: a whole packet to us
    Bytes shortEcho = icmpEcho("10.0.0.2", "203.0.113.10", 8, 7);
    // Cut to 20 IP bytes and 7 ICMP bytes, with the total length in byte 3 set to match; too short
    // for an echo header, it is not taken as an echo request.
    shortEcho.resize(20 + 7);
    shortEcho[3] = 27;
    Bytes gre = udpPacket("10.0.0.2", 5000, "203.0.113.10", 53);
    // Byte 9 is the IP protocol; 47 is neither TCP, UDP nor ICMP.
    gre[9] = 47;
    Bytes tcpStub = udpPacket("10.0.0.2", 5000, "203.0.113.10", 53);
    // UDP bytes relabelled as TCP are shorter than a TCP header, so transport parsing fails.
    tcpStub[9] = protoTCP;

    struct Case {
        const char* name;
        Bytes packet;
        bool outbound;
        std::string reason;
        Refusal refusal;
    };
    const std::vector<Case> cases = {
        {"short", Bytes(12, 0x45), true, "IP parse failed: packet too short for IPv4 (12 bytes)",
         Refusal::ipParse},
        {"fragment", fragment, true,
         "IP fragment (offset 1480, ID 4660) of a datagram whose first fragment was not relayed "
         "— not relayed",
         Refusal::fragment},
        {"first fragment", firstFragment, true, "", Refusal::none},
        {"inbound fragment",
         [&] {
             Bytes p = udpPacket("203.0.113.10", 53, "192.168.1.20", 5000);
             // A non-first piece inbound with no tracked datagram is reported as having no NAT
             // entry, not as a fragment.
             p[7] = 185;
             return p;
         }(),
         false, "no NAT entry for this reply", Refusal::noNatEntry},
        {"short echo", shortEcho, true, "ICMP type not relayed (only echo request)",
         Refusal::icmpType},
        {"echo reply out", icmpEcho("10.0.0.2", "203.0.113.10", 0, 7), true,
         "ICMP type not relayed (only echo request)", Refusal::icmpType},
        {"unreachable in, quoting nothing", icmpEcho("203.0.113.10", "192.168.1.20", 3, 7), false,
         "no NAT entry for this reply", Refusal::noNatEntry},
        {"unreachable out, quoting nothing", icmpEcho("10.0.0.2", "203.0.113.10", 3, 7), true,
         "ICMP error about no conversation of ours — not relayed", Refusal::icmpType},
        {"gre", gre, true, "protocol 47 not relayed (TCP/UDP/ICMP only)", Refusal::protocol},
        {"gre in", gre, false, "protocol 47 not relayed (TCP/UDP/ICMP only)", Refusal::protocol},
        {"tcp too short", tcpStub, true, "TCP parse failed: TCP segment too short (10 bytes)",
         Refusal::transportParse},
    };
    for (const Case& c : cases) {
        // Outbound cases go through rewriteOutbound on kLink, inbound ones through rewriteInbound.
        const Rewrite r = c.outbound ? rewriteOutbound(c.packet, kLink, table, kT0)
                                     : rewriteInbound(c.packet, table, kT0);
        EXPECT_EQ(r.reason, c.reason) << c.name;
        EXPECT_EQ(r.refusal, c.refusal) << c.name;
        // A refusal always empties the packet; success always returns one.
        EXPECT_EQ(r.packet.empty(), !c.reason.empty()) << c.name;
    }
    EXPECT_EQ(table.size(), 1u);  // only the first fragment was mapped
}

TEST(Nat, PaddingPastTheTotalLengthIsCutBeforeChecksumming) {
    NatTable table;
    Bytes ack = tcpPacket("10.0.0.2", "203.0.113.10", {.srcPort = 50000, .flags = tcpACK});
    const size_t real = ack.size();
    // Bytes of 0xEE past the IP total length, as an Ethernet frame's padding would add; the
    // rewrite returns only the real length, so the padding never enters a checksum.
    ack.resize(46, 0xEE);  // an Ethernet minimum frame's padding
    const Rewrite out = rewriteOutbound(ack, kLink, table, kT0);
    ASSERT_EQ(out.reason, "");
    EXPECT_EQ(out.packet.size(), real);
    EXPECT_EQ(checksumProblems(out.packet), "");
}

TEST(Nat, IcmpErrorsAboutAConversationReachItsClientTranslatedAndOthersAreNotOurs) {
    const Bytes udpOut = udpPacket("10.0.0.2", 5353, "203.0.113.10", 53, Bytes(40, 'q'));
    const Bytes tcpOut =
        tcpPacket("10.0.0.2", "203.0.113.10",
                  {.srcPort = 50001, .flags = tcpACK, .payload = Bytes(1400, 'u')});
    const Bytes echoOut = icmpEcho("10.0.0.2", "203.0.113.10", 8, 77);
    struct Case {
        const char* name;
        Bytes sent;  // as the client sent it
        uint8_t type, code;
        // How many bytes of the translated packet the error quotes after the outer IP and ICMP
        // headers.
        size_t quoted;  // how much of the packet on the wire the router quotes
    };
    // 68 is 20 IP, 8 UDP and 40 payload bytes, the whole datagram; 28 is the IP header plus 8
    // transport bytes; 36 covers the echo's IP header, 8-byte ICMP header and 8 more.
    const Case cases[] = {
        {"port unreachable, UDP quoted whole", udpOut, 3, 3, 68},
        {"fragmentation needed, TCP quoted to its checksum and beyond", tcpOut, 3, 4, 576},
        {"time exceeded, TCP quoted to 8 bytes", tcpOut, 11, 0, 28},
        {"time exceeded, echo", echoOut, 11, 0, 36},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NatTable table;
        const Rewrite out = rewriteOutbound(c.sent, kLink, table, kT0);
        ASSERT_EQ(out.reason, "");
        const Bytes error = icmpError("198.51.100.1", "192.168.1.20", c.type, c.code,
                                      bytesOf(out.packet), c.quoted, 1400);
        // Delivered a second later, yet lastSeen stays kT0: errors do not refresh the entry.
        const Rewrite in = rewriteInbound(error, table, kT0 + 1s);
        ASSERT_EQ(in.reason, "");
        EXPECT_EQ(in.entry, out.entry);
        EXPECT_EQ(in.entry->lastSeen, kT0);  // an error keeps nothing alive
        EXPECT_EQ(dstIP(in.packet), "10.0.0.2");
        EXPECT_EQ(checksumProblems(in.packet), "");
        // The quoted packet is the client's own again, its checksums too.
        const size_t n = std::min(c.quoted, c.sent.size());
        // The quote starts at byte 28, after the outer 20-byte IP header and 8-byte ICMP header,
        // and must equal the client's original bytes, checksums included.
        EXPECT_EQ(Bytes(in.packet.begin() + 28, in.packet.end()),
                  Bytes(c.sent.begin(), c.sent.begin() + static_cast<std::ptrdiff_t>(n)));
        // Bytes 26 and 27 are ICMP header bytes 6 and 7, where the next-hop MTU sits.
        EXPECT_EQ(in.packet[26] << 8 | in.packet[27], 1400);  // the next-hop MTU untouched
    }

    // The client's stack answers a delivered reply with an error: out on the
    // conversation's address, quoting what the server had sent.
    NatTable table;
    ASSERT_EQ(rewriteOutbound(udpOut, kLink, table, kT0).reason, "");
    const Bytes reply = udpPacket("203.0.113.10", 53, "192.168.1.20", 5353, Bytes(40, 'a'));
    const Rewrite delivered = rewriteInbound(reply, table, kT0);
    ASSERT_EQ(delivered.reason, "");
    const Bytes refusal =
        icmpError("10.0.0.2", "203.0.113.10", 3, 3, bytesOf(delivered.packet), 68);
    const Rewrite back = rewriteOutbound(refusal, *IPv4::parse("10.9.9.9"), table, kT0);
    ASSERT_EQ(back.reason, "");
    EXPECT_EQ(srcIP(back.packet), "192.168.1.20");
    EXPECT_EQ(checksumProblems(back.packet), "");
    // The quoted reply is turned back into exactly what the server sent.
    EXPECT_EQ(Bytes(back.packet.begin() + 28, back.packet.end()), reply);

    // Errors about no conversation of ours go to the host as they are.
    const Bytes hostOwn = udpPacket("192.168.1.20", 40000, "203.0.113.10", 53);
    // The quote is the host's own packet, which has no entry, so the error is refused as
    // noNatEntry.
    EXPECT_EQ(
        rewriteInbound(icmpError("198.51.100.1", "192.168.1.20", 3, 4, hostOwn, 28), table, kT0)
            .refusal,
        Refusal::noNatEntry);
}

TEST(Nat, DatagramsInPiecesAreTranslatedPieceByPieceBothWays) {
    NatTable table;
    Bytes payload(3000);
    // A varying byte pattern, so a misplaced or misordered piece changes the reassembled bytes.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    const Bytes query = udpPacket("10.0.0.2", 5353, "203.0.113.10", 53, payload);
    // 3008 bytes of UDP split at 1480 bytes per piece gives 3 pieces; only the first carries the
    // UDP header.
    auto pieces = fragmented(query, 1480);
    ASSERT_EQ(pieces.size(), 3u);
    std::vector<Bytes> sent;
    for (const Bytes& p : pieces) {
        const Rewrite r = rewriteOutbound(p, kLink, table, kT0);
        ASSERT_EQ(r.reason, "");
        EXPECT_EQ(srcIP(r.packet), "192.168.1.20");
        sent.push_back(bytesOf(r.packet));
    }
    // Only the first piece holds the ports and checksum, yet the reassembled datagram checks out,
    // so the checksum was updated for the whole datagram.
    const Bytes whole = reassembled(sent);
    EXPECT_EQ(checksumProblems(whole), "");
    EXPECT_EQ(srcPort(whole), 5353);
    EXPECT_EQ(Bytes(whole.begin() + 28, whole.end()), payload);

    // The answer in pieces, the last first: it waits for nothing and goes to
    // the host; the rest follow their first piece to the client.
    const Bytes answer = udpPacket("203.0.113.10", 53, "192.168.1.20", 5353, payload);
    pieces = fragmented(answer, 1480);
    // The last piece alone tells nothing about ports, and no first piece has been seen, so it is
    // left for the host.
    EXPECT_EQ(rewriteInbound(pieces[2], table, kT0).refusal, Refusal::noNatEntry);
    std::vector<Bytes> delivered;
    // The first piece finds the conversation and marks the datagram; pieces 1 and 2 then follow it
    // to the client, piece 2 sent again here.
    for (size_t i : {0, 1, 2}) {
        const Rewrite r = rewriteInbound(pieces[i], table, kT0);
        ASSERT_EQ(r.reason, "") << i;
        EXPECT_EQ(dstIP(r.packet), "10.0.0.2");
        delivered.push_back(bytesOf(r.packet));
    }
    const Bytes back = reassembled(delivered);
    EXPECT_EQ(checksumProblems(back), "");
    EXPECT_EQ(dstPort(back), 5353);

    // A datagram's pieces are followed for a while, not for ever.
    auto late = fragmented(udpPacket("10.0.0.2", 5353, "203.0.113.10", 53, payload), 1480);
    // Byte 5 is the low byte of the IP identification, so both pieces now belong to a datagram of
    // their own.
    late[1][5] = 0x99;  // another datagram: its own IP ID
    late[0][5] = 0x99;
    ASSERT_EQ(rewriteOutbound(late[0], kLink, table, kT0).reason, "");
    // A piece arriving later than kFragmentTTL after its first piece is no longer tracked and is
    // refused as a fragment.
    EXPECT_EQ(rewriteOutbound(late[1], kLink, table, kT0 + NatTable::kFragmentTTL + 1s).refusal,
              Refusal::fragment);
    (void)table.sweep(kT0 + NatTable::kFragmentTTL + 1s);
    // Sweeping at that time also drops the stale datagram's tracking.
    EXPECT_EQ(table.fragmentedDatagrams(), 0u);
}

// A conversation is established once the client has acknowledged the
// server's SYN-ACK: only then may it idle for hours, and only then does a
// re-initialisation that clears stalled handshakes keep it.
TEST(Nat, EstablishedTcpIdlesForHoursAndOtherTcpForMinutes) {
    struct Step {
        uint8_t flags;
        bool inbound;
        // Sequence and acknowledgement numbers; only the ACK against the server's SYN-ACK number
        // matters to establishment.
        uint32_t seq = 0;
        uint32_t ack = 0;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;  // after the client's SYN
        bool established;
    };
    // The server's SYN-ACK has sequence 7000, so acknowledging 7001 (or beyond, as 9000) completes
    // the handshake, while ack 5 does not; a FIN or RST afterwards ends establishment again.
    const Case cases[] = {
        {"SYN only", {}, false},
        {"SYN-ACK never acknowledged", {{tcpSYN | tcpACK, true, 7000, 2}}, false},
        {"SYN-ACK answered by a retransmitted SYN",
         {{tcpSYN | tcpACK, true, 7000, 2}, {tcpSYN, false, 1, 0}},
         false},
        {"an ACK of something else",
         {{tcpSYN | tcpACK, true, 7000, 2}, {tcpACK, false, 2, 5}},
         false},
        {"answered", {{tcpSYN | tcpACK, true, 7000, 2}, {tcpACK, false, 2, 7001}}, true},
        {"answered with data acknowledged",
         {{tcpSYN | tcpACK, true, 7000, 2}, {tcpACK, false, 2, 9000}},
         true},
        {"closed by the client",
         {{tcpSYN | tcpACK, true, 7000, 2},
          {tcpACK, false, 2, 7001},
          {tcpFIN | tcpACK, false, 2, 7001}},
         false},
        {"reset by the server",
         {{tcpSYN | tcpACK, true, 7000, 2}, {tcpACK, false, 2, 7001}, {tcpRST, true, 7001, 0}},
         false},
    };
    const IPv4 client = *IPv4::parse("10.0.0.2");
    const IPv4 server = *IPv4::parse("203.0.113.10");
    const NatKey key{protoTCP, client, 40000, server, 443};
    // Builds the TCP segment alone: the 20-byte IP header is cut off, since getOrCreate and
    // lookupIn take the transport bytes.
    auto segment = [](const Step& s) {
        const Bytes p = s.inbound ? tcpPacket("203.0.113.10", "192.168.1.20",
                                              {.srcPort = 443,
                                               .dstPort = 40000,
                                               .flags = s.flags,
                                               .seq = s.seq,
                                               .ack = s.ack})
                                  : tcpPacket("10.0.0.2", "203.0.113.10",
                                              {.srcPort = 40000,
                                               .dstPort = 443,
                                               .flags = s.flags,
                                               .seq = s.seq,
                                               .ack = s.ack});
        return Bytes(p.begin() + 20, p.end());
    };
    // Replays the client's SYN (sequence 1), then each step: inbound segments through lookupIn on
    // the mapped key, outbound ones through getOrCreate on the client key.
    auto replay = [&](NatTable& table, const Case& c) {
        const Bytes syn = segment({tcpSYN, false, 1, 0});
        auto entry = table.getOrCreate(key, kLink, kT0, syn);
        ASSERT_TRUE(entry);
        for (const Step& step : c.steps) {
            const Bytes tcp = segment(step);
            if (step.inbound) {
                ASSERT_TRUE(table.lookupIn(entry->mappedKey(), kT0, tcp));
            } else {
                ASSERT_TRUE(table.getOrCreate(key, kLink, kT0, tcp));
            }
        }
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NatTable idle;
        replay(idle, c);
        // An established conversation lives kTcpEstablishedTTL; any other state, 120 seconds.
        const auto ttl = c.established ? kTcpEstablishedTTL : 120s;
        // A sweep exactly at the time-out keeps the entry; one second later removes it.
        EXPECT_TRUE(idle.sweep(kT0 + ttl).empty());
        EXPECT_EQ(idle.sweep(kT0 + ttl + 1s).size(), 1u);

        NatTable reinit;
        replay(reinit, c);
        // flushNotEstablished keeps only conversations that completed the handshake and were not
        // closed or reset.
        EXPECT_EQ(reinit.flushNotEstablished().size(), c.established ? 0u : 1u);
    }
}

TEST(Nat, SweepRemovesExactlyPastTheTimeOut) {
    struct Case {
        uint8_t proto;
        std::chrono::milliseconds ttl;
    };
    // Time-outs per protocol for a fresh entry: TCP not established 120 s, UDP 60 s, ICMP 30 s.
    for (const Case c : {Case{protoTCP, 120s}, Case{protoUDP, 60s}, Case{protoICMP, 30s}}) {
        NatTable table;
        auto entry = table.getOrCreate(
            {c.proto, *IPv4::parse("10.0.0.2"), 7, *IPv4::parse("203.0.113.10"), 9}, kLink, kT0);
        ASSERT_TRUE(entry);
        // At exactly lastSeen plus the time-out nothing goes; one millisecond more removes it.
        EXPECT_TRUE(table.sweep(entry->lastSeen + c.ttl).empty()) << int{c.proto};
        const auto removed = table.sweep(entry->lastSeen + c.ttl + 1ms);
        ASSERT_EQ(removed.size(), 1u) << int{c.proto};
        EXPECT_EQ(removed[0], entry);
        EXPECT_EQ(table.size(), 0u);
        // Once swept, the mapped key no longer finds anything.
        EXPECT_FALSE(table.lookupIn(entry->mappedKey(), kT0));
    }
}

TEST(Nat, DuplicateKeysAnswerForTheSameConversationAndGoWithIt) {
    NatTable table;
    const IPv4 eth = *IPv4::parse("10.2.0.2");
    auto entry = table.getOrCreate(
        {protoTCP, *IPv4::parse("10.0.0.2"), 50000, *IPv4::parse("203.0.113.10"), 443}, kLink, kT0);
    const auto dup = table.dupKeyFor(entry, eth);
    ASSERT_TRUE(dup);
    EXPECT_EQ(dup->clientIP, eth);
    EXPECT_EQ(dup->clientPort, 50000);  // the mapped port when free there
    // Asking again returns the same key and adds no second one.
    EXPECT_EQ(table.dupKeyFor(entry, eth), dup);
    EXPECT_EQ(entry->dupKeys.size(), 1u);

    const Bytes replyOnEth =
        tcpPacket("203.0.113.10", "10.2.0.2", {.srcPort = 443, .dstPort = 50000, .flags = tcpACK});
    // A reply on the duplicate's address is translated to the same client as a reply on kLink.
    const Rewrite back = rewriteInbound(replyOnEth, table, kT0);
    ASSERT_EQ(back.reason, "");
    EXPECT_EQ(dstIP(back.packet), "10.0.0.2");

    // Flushing the duplicate's address leaves the entry; sweeping it takes both keys.
    EXPECT_TRUE(table.flushByIP(eth).empty());
    // 121 seconds exceeds the 120 s time-out of a TCP conversation not established, so the entry
    // goes, and its duplicate key with it.
    ASSERT_EQ(table.sweep(entry->lastSeen + 121s).size(), 1u);
    EXPECT_FALSE(table.lookupIn(*dup, kT0));
    EXPECT_FALSE(table.lookupIn(entry->mappedKey(), kT0));
}

// A conversation sent on two links gets each reply once: TCP from the link
// that answered first only, UDP the first copy of each datagram.
TEST(Nat, RepliesOfADuplicatedConversationReachTheClientOnce) {
    NatTable table;
    const IPv4 eth = *IPv4::parse("10.2.0.2");
    const IPv4 client = *IPv4::parse("10.0.0.2");
    const IPv4 server = *IPv4::parse("203.0.113.10");
    auto tcp = table.getOrCreate({protoTCP, client, 50000, server, 443}, kLink, kT0);
    ASSERT_TRUE(table.dupKeyFor(tcp, eth));
    auto tcpReply = [&](const char* to) {
        return rewriteInbound(tcpPacket("203.0.113.10", to,
                                        {.srcPort = 443, .dstPort = 50000, .flags = tcpACK}),
                              table, kT0)
            .reason;
    };
    EXPECT_EQ(tcpReply("10.2.0.2"), "");  // the copy answered first: it carries the conversation
    // The kLink copy answered second, so its reply is dropped as a duplicate; TCP stays on the
    // link that answered first.
    EXPECT_EQ(tcpReply("192.168.1.20"), kDuplicateReply);
    EXPECT_EQ(tcpReply("10.2.0.2"), "");

    auto udp = table.getOrCreate({protoUDP, client, 5353, server, 53}, kLink, kT0);
    ASSERT_TRUE(table.dupKeyFor(udp, eth));
    auto udpReply = [&](const char* to, std::string_view payload) {
        return rewriteInbound(
                   udpPacket("203.0.113.10", 53, to, 5353, Bytes(payload.begin(), payload.end())),
                   table, kT0)
            .reason;
    };
    // UDP is judged per datagram: the first arrival of each payload passes, whichever link it came
    // on.
    EXPECT_EQ(udpReply("192.168.1.20", "answer 1"), "");
    EXPECT_EQ(udpReply("10.2.0.2", "answer 1"), kDuplicateReply);
    EXPECT_EQ(udpReply("10.2.0.2", "answer 2"), "");  // another datagram
    // The same payload again from the link that delivered it counts as the server's repeat, not a
    // copy.
    EXPECT_EQ(udpReply("10.2.0.2", "answer 2"), "");  // the server's own repeat
    EXPECT_EQ(udpReply("192.168.1.20", "answer 2"), kDuplicateReply);

    // The first reply can beat its copy's departure: it still counts.
    auto early = table.getOrCreate({protoUDP, client, 7000, server, 53}, kLink, kT0);
    // This reply arrives before any duplicate key exists; it is still remembered, so the later
    // copy on eth is dropped.
    EXPECT_EQ(
        rewriteInbound(udpPacket("203.0.113.10", 53, "192.168.1.20", 7000), table, kT0).reason, "");
    ASSERT_TRUE(table.dupKeyFor(early, eth));
    EXPECT_EQ(rewriteInbound(udpPacket("203.0.113.10", 53, "10.2.0.2", 7000), table, kT0).reason,
              kDuplicateReply);

    // Without copies nothing is refused.
    ASSERT_TRUE(table.getOrCreate({protoUDP, client, 6000, server, 53}, kLink, kT0));
    // With no duplicate key, identical replies both pass.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(
            rewriteInbound(udpPacket("203.0.113.10", 53, "192.168.1.20", 6000), table, kT0).reason,
            "");
    }
}

// A slower link's copies may trail the faster link's replies by many
// datagrams: each is still known for the copy of a reply already delivered,
// however many came between, while the window lasts.
TEST(Nat, CopiesTrailingManyRepliesAreStillKnownAsCopies) {
    NatTable table;
    const IPv4 eth = *IPv4::parse("10.2.0.2");
    auto udp = table.getOrCreate(
        {protoUDP, *IPv4::parse("10.0.0.2"), 5353, *IPv4::parse("203.0.113.10"), 53}, kLink, kT0);
    ASSERT_TRUE(table.dupKeyFor(udp, eth));
    auto reply = [&](const char* to, int n, Time at) {
        const std::string text = "answer " + std::to_string(n);
        return rewriteInbound(
                   udpPacket("203.0.113.10", 53, to, 5353, Bytes(text.begin(), text.end())), table,
                   at)
            .refusal;
    };
    // Forty distinct replies delivered on kLink, all remembered, so each later copy on eth is
    // recognised however many came between.
    for (int n = 0; n < 40; ++n) EXPECT_EQ(reply("192.168.1.20", n, kT0), Refusal::none) << n;
    for (int n = 0; n < 40; ++n)
        EXPECT_EQ(reply("10.2.0.2", n, kT0 + 1s), Refusal::duplicateReply) << n;
    // Past the window, a datagram with the same content is a new one.
    EXPECT_EQ(reply("10.2.0.2", 0, kT0 + NatTable::kDuplicateWindow + 1s), Refusal::none);
}

// flushByIP(eth) takes both conversations mapped on eth, TCP and UDP; flush then takes the last
// one.
TEST(Nat, FlushesReturnWhatTheyRemove) {
    NatTable table;
    const IPv4 eth = *IPv4::parse("10.2.0.2");
    const IPv4 remote = *IPv4::parse("203.0.113.10");
    ASSERT_TRUE(
        table.getOrCreate({protoTCP, *IPv4::parse("10.0.0.2"), 1, remote, 443}, kLink, kT0));
    ASSERT_TRUE(table.getOrCreate({protoTCP, *IPv4::parse("10.0.0.2"), 2, remote, 443}, eth, kT0));
    ASSERT_TRUE(table.getOrCreate({protoUDP, *IPv4::parse("10.0.0.2"), 3, remote, 53}, eth, kT0));
    const auto byIP = table.flushByIP(eth);
    EXPECT_EQ(byIP.size(), 2u);
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(table.flush().size(), 1u);
    EXPECT_EQ(table.size(), 0u);
}

TEST(Nat, PrivateDestinations) {
    auto priv = [](const char* text) {
        uint8_t b[4];
        IPv4::parse(text)->writeTo(b);
        return isPrivateDst(ConstBytes(b, 4));
    };
    for (const char* p : {"0.0.0.0", "127.0.0.1", "169.254.1.1", "224.0.0.251", "239.255.255.250",
                          "255.255.255.255", "10.255.0.1", "172.16.0.1", "172.31.255.255",
                          "192.168.1.1", "100.64.0.1", "100.127.255.255"}) {
        EXPECT_TRUE(priv(p)) << p;
    }
    for (const char* p : {"100.128.0.1", "100.63.255.255", "172.32.0.1", "172.15.255.255",
                          "8.8.8.8", "203.0.113.10", "192.169.0.1", "223.255.255.255", "1.0.0.0"}) {
        EXPECT_FALSE(priv(p)) << p;
    }
    const uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 8, 8, 8, 8};
    EXPECT_FALSE(isPrivateDst(ConstBytes(mapped, 16)));
    const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8};
    // This IPv6 address beginning 2001:db8 counts as private.
    EXPECT_TRUE(isPrivateDst(ConstBytes(v6, 16)));
    // Input of a length other than 4 or 16 bytes is treated as private.
    EXPECT_TRUE(isPrivateDst(ConstBytes(mapped, 3)));

    // Of those, only these never go through a gateway.
    auto local = [](const char* text) {
        uint8_t b[4];
        IPv4::parse(text)->writeTo(b);
        return isLocalOnlyDst(ConstBytes(b, 4));
    };
    for (const char* p : {"0.0.0.0", "127.0.0.1", "169.254.1.1", "224.0.0.251", "255.255.255.255"})
        EXPECT_TRUE(local(p)) << p;
    // Private ranges reached through a gateway are not local-only.
    for (const char* p : {"10.11.0.2", "172.16.0.1", "192.168.1.1", "100.64.0.1", "8.8.8.8"})
        EXPECT_FALSE(local(p)) << p;
    EXPECT_TRUE(isLocalOnlyDst(ConstBytes(v6, 16)));
}

TEST(Nat, KeysOfPackets) {
    const Bytes udp = udpPacket("10.0.0.2", 5353, "203.0.113.10", 53);
    auto h = parseIPv4(udp)->header;
    // clientKeyFor keys a client packet by its source as the client and its destination as the
    // remote.
    const NatKey k = *clientKeyFor(h, udp);
    EXPECT_EQ(k,
              (NatKey{protoUDP, *IPv4::parse("10.0.0.2"), 5353, *IPv4::parse("203.0.113.10"), 53}));
    const Bytes reply = udpPacket("203.0.113.10", 53, "192.168.1.20", 6000);
    // replyKeyFor keys a reply by its destination (the link address and mapped port) as the client
    // side and its source as the remote.
    EXPECT_EQ(*replyKeyFor(parseIPv4(reply)->header, reply),
              (NatKey{protoUDP, kLink, 6000, *IPv4::parse("203.0.113.10"), 53}));
    const Bytes reqOut = icmpEcho("10.0.0.2", "203.0.113.10", 8, 9);
    // An echo request yields no reply key.
    EXPECT_FALSE(replyKeyFor(parseIPv4(reqOut)->header, reqOut));  // a request is no reply
    // For an echo, the identifier becomes the key's client port.
    EXPECT_EQ(clientKeyFor(parseIPv4(reqOut)->header, reqOut)->clientPort, 9);
}

}  // namespace
}  // namespace veltrano

namespace veltrano {
namespace {

// The packet with the address and port of one side written and every
// checksum computed whole: what the incremental rewrite must come to.
Bytes recomputed(Bytes p, IPv4 address, uint16_t port, bool source) {
    // Header length in bytes from the IHL field, so the transport header is found past any
    // options.
    const size_t ihl = static_cast<size_t>(p[0] & 0x0F) * 4;
    // The source address lies at offset 12, the destination at 16.
    address.writeTo(MutableBytes(p).subspan(source ? 12 : 16, 4));
    const MutableBytes t = MutableBytes(p).subspan(ihl);
    // An ICMP echo identifier sits at transport offset 4 on either side; TCP and UDP source ports
    // sit at 0, destination ports at 2.
    put16(t, p[9] == protoICMP ? 4 : (source ? 0 : 2), port);
    const ConstBytes src = ConstBytes(p).subspan(12, 4), dst = ConstBytes(p).subspan(16, 4);
    if (p[9] == protoTCP) tcpChecksum(src, dst, t);
    if (p[9] == protoUDP) udpChecksum(src, dst, t);
    if (p[9] == protoICMP) icmpChecksum(t);
    // The IP header checksum is done last, over the rewritten address.
    ipChecksum(MutableBytes(p).first(ihl));
    return p;
}

// A UDP datagram whose checksum, once its source is `address`:`port`, sums
// to 0 and is written as 0xFFFF.
Bytes udpSummingToZero(IPv4 address, uint16_t port) {
    // A two-byte zero payload, the word later filled so the checksum comes out 0.
    Bytes p = udpPacket("192.168.200.1", 5000, "203.0.113.10", 53, {0, 0});
    Bytes moved = p;
    // The copy is moved to the target address and port only to learn its checksum there.
    address.writeTo(MutableBytes(moved).subspan(12, 4));
    put16(MutableBytes(moved), 20, port);
    const Bytes src(moved.begin() + 12, moved.begin() + 16),
        dst(moved.begin() + 16, moved.begin() + 20);
    const Bytes udp(moved.begin() + 20, moved.end());
    const uint16_t partial =
        static_cast<uint16_t>(~testing::referenceTransport(src, dst, protoUDP, udp, 6));
    // The fill word brings the one's-complement sum of the moved datagram to 0xFFFF, so its
    // checksum computes to 0 and is written as 0xFFFF.
    const uint16_t fill = static_cast<uint16_t>(0xFFFF - partial);
    put16(MutableBytes(p), 28, fill);
    // The datagram itself keeps its original addresses, with a checksum valid for them, for
    // readdressInPlace to start from.
    udpChecksum(ConstBytes(p).subspan(12, 4), ConstBytes(p).subspan(16, 4),
                MutableBytes(p).subspan(20));
    return p;
}

TEST(NatChecksums, IncrementalRewriteEqualsAFullRecompute) {
    const IPv4 link = *IPv4::parse("10.1.0.2");
    const IPv4 client = *IPv4::parse("192.168.200.1");
    Bytes noSum = udpPacket("203.0.113.10", 53, "10.1.0.2", 50001);
    // A zero UDP checksum means none was sent.
    put16(MutableBytes(noSum), 26, 0);
    Bytes big(1400);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + 3);
    struct Case {
        const char* name;
        Bytes packet;
        IPv4 address;
        uint16_t port;
        bool source;
        bool keepsNoChecksum = false;
    };
    const Case cases[] = {
        {"TCP out", tcpPacket("192.168.200.1", "203.0.113.10", {.payload = big}), link, 50001,
         true},
        {"TCP in", tcpPacket("203.0.113.10", "10.1.0.2", {.dstPort = 50001, .flags = tcpACK}),
         client, 40000, false},
        {"TCP odd payload", tcpPacket("192.168.200.1", "203.0.113.10", {.payload = {1, 2, 3}}),
         link, 65535, true},
        {"UDP out", udpPacket("192.168.200.1", 5000, "203.0.113.10", 53, big), link, 49152, true},
        {"UDP in", udpPacket("203.0.113.10", 53, "10.1.0.2", 50001), client, 5000, false},
        {"UDP summing to 0 is written 0xFFFF", udpSummingToZero(link, 50002), link, 50002, true},
        {"UDP without checksum keeps none", noSum, client, 5000, false, true},
        {"ICMP echo out", icmpEcho("192.168.200.1", "203.0.113.10", 8, 0x1234), link, 0xBEEF, true},
        {"ICMP echo in", icmpEcho("203.0.113.10", "10.1.0.2", 0, 0xBEEF), client, 0x1234, false},
    };
    for (const Case& c : cases) {
        Bytes p = c.packet;
        // The incremental update under test, compared with the full recompute below.
        readdressInPlace(p, c.address, c.port, c.source);
        Bytes want = recomputed(c.packet, c.address, c.port, c.source);
        // A datagram sent without a checksum must stay without one; the recompute would fill one
        // in, so it is cleared before comparing.
        if (c.keepsNoChecksum) {
            EXPECT_EQ(p[26] << 8 | p[27], 0) << c.name;
            put16(MutableBytes(want), 26, 0);
        }
        EXPECT_EQ(p, want) << c.name;
        if (!c.keepsNoChecksum) {
            EXPECT_EQ(checksumProblems(p), "") << c.name;
        }
    }
    // Confirms the full recompute gives 0xFF in the checksum's high byte, so this case does reach
    // the all-ones checksum.
    EXPECT_EQ(recomputed(cases[5].packet, link, 50002, true)[26], 0xFF);  // the case is one

    // A quoted header carries the transport checksum only when the quote
    // is long enough: then it must come out as computed over the whole
    // datagram, which is not there.
    const struct {
        const char* name;
        Bytes packet;
        size_t quoted;
    } quotes[] = {
        {"quoted UDP, 8 transport bytes", udpPacket("10.1.0.2", 50001, "203.0.113.10", 53, big),
         28},
        {"quoted TCP, 20 transport bytes", tcpPacket("10.1.0.2", "203.0.113.10", {.payload = big}),
         40},
    };
    for (const auto& q : quotes) {
        // Only the first bytes of the datagram, as an ICMP error would quote them.
        Bytes quote(q.packet.begin(), q.packet.begin() + static_cast<long>(q.quoted));
        readdressInPlace(quote, client, 40000, true);
        const Bytes whole = recomputed(q.packet, client, 40000, true);
        // The readdressed quote must match the whole recomputed datagram's first bytes, checksum
        // included, so the update works from the old checksum alone.
        EXPECT_EQ(quote, Bytes(whole.begin(), whole.begin() + static_cast<long>(q.quoted)))
            << q.name;
    }
}

}  // namespace
}  // namespace veltrano
