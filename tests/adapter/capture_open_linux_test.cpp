// The capture for real, in two namespaces of the test's own joined by veth
// pairs: "pc" holds the links (a0 10.77.0.1, a1 10.78.0.1) and catch-all
// routes into a dead-end device, as the adapter's routes would; "peer" is the
// other end (b0 10.77.0.2 with 203.0.113.9, b1 10.78.0.2).
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <thread>

#include "adapter/capture_open.h"
#include "common/process.h"
#include "support/netns.h"
#include "support/packet_builder.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;
using testing::mustRun;
using testing::NetNamespace;
using Clock = std::chrono::steady_clock;

// Lists the mangle table as iptables -S prints it, waiting up to 5 s for the xtables lock; tests
// compare it before and after to show that opening adds rules and closing removes exactly them.
std::string mangleRules() { return mustRun({"iptables", "-w", "5", "-t", "mangle", "-S"}); }

Link linkAt(std::string name, std::string ip) {
    Link l;
    l.name = std::move(name);
    l.ip = std::move(ip);
    return l;
}

// Owns one descriptor and closes it on destruction; -1 means none. Move assignment swaps, so the
// descriptor this Socket held is closed when the moved-from temporary is destroyed.
struct Socket {
    int fd = -1;
    Socket() = default;
    explicit Socket(int f) : fd(f) {}
    Socket(Socket&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    Socket& operator=(Socket&& o) noexcept {
        std::swap(fd, o.fd);
        return *this;
    }
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

// A failed socket or bind is reported through EXPECT and the socket is still returned, so the test
// goes on and its receive checks show the failure.
Socket udpBound(const char* ip, uint16_t port) {
    Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    EXPECT_EQ(::bind(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << ip << " " << errno;
    return s;
}

// A fresh unbound socket, so the kernel picks the source address from the route to toIp.
void sendUdp(const char* toIp, uint16_t port, const std::string& text) {
    Socket s(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, toIp, &a.sin_addr);
    EXPECT_EQ(
        ::sendto(s.fd, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a),
        static_cast<ssize_t>(text.size()));
}

// What arrives on the socket within `wait`, or nullopt.
std::optional<std::string> receive(const Socket& s, std::chrono::milliseconds wait,
                                   std::string* from = nullptr) {
    // Splits the wait into seconds and microseconds: 1500 ms gives 1 s and 500000 µs. With
    // SO_RCVTIMEO set, recvfrom fails once the wait runs out, which returns nullopt.
    timeval tv{static_cast<time_t>(wait.count() / 1000),
               static_cast<suseconds_t>(wait.count() % 1000 * 1000)};
    ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // These tests send a few bytes; a longer datagram would be cut to 2048.
    char buf[2048];
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    const ssize_t n =
        ::recvfrom(s.fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &len);
    if (n < 0) return std::nullopt;
    if (from) {
        char text[INET_ADDRSTRLEN];
        *from = ::inet_ntop(AF_INET, &peer.sin_addr, text, sizeof text);
    }
    return std::string(buf, static_cast<size_t>(n));
}

// The last n bytes as text, or "" for a shorter packet; the UDP payload ends the packet, so
// tail(p, 3) of "one" sent by the peer gives "one".
std::string tail(const Bytes& packet, size_t n) {
    return packet.size() < n ? ""
                             : std::string(packet.end() - static_cast<ptrdiff_t>(n), packet.end());
}

// The kernel's view of the namespace's queues: one line per queue with
// number, peer, pending, copy mode, copy range, drops...
std::vector<std::vector<long>> queueTable() {
    // thread-self reads the namespace of the calling thread, so this has to run inside inPc. Each
    // line is read as numbers until the first field that is not one.
    std::ifstream in("/proc/thread-self/net/netfilter/nfnetlink_queue");
    std::vector<std::vector<long>> rows;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::vector<long> row;
        for (long v; fields >> v;) row.push_back(v);
        rows.push_back(row);
    }
    return rows;
}

// Verdicts pending in the namespace's only queue; -1 with no queue.
long pending() {
    const auto rows = queueTable();
    // Only the first row is read, and its third number is the pending count, as in the column
    // order above.
    return rows.empty() || rows[0].size() < 3 ? -1 : rows[0][2];
}

class DivertLinux : public ::testing::Test {
protected:
    // Skips when namespaces cannot be made or iptables is missing; otherwise builds the two veth
    // pairs, their addresses, a default route via the peer and the dead end that outranks it.
    void SetUp() override {
        if (auto why = NetNamespace::unavailableReason()) GTEST_SKIP() << *why;
        if (::access("/usr/sbin/iptables", X_OK) != 0 && ::access("/sbin/iptables", X_OK) != 0) {
            GTEST_SKIP() << "needs iptables (scripts/bootstrap installs it)";
        }
        pc_ = std::make_unique<NetNamespace>();
        peer_ = std::make_unique<NetNamespace>();
        ASSERT_TRUE(pc_->ok() && peer_->ok());
        const std::string pc = pc_->name(), peer = peer_->name();
        for (const char* n : {"0", "1"}) {
            mustRun({"ip", "link", "add", std::string("a") + n, "netns", pc, "type", "veth", "peer",
                     "name", std::string("b") + n, "netns", peer});
            mustRun({"ip", "-n", pc, "link", "set", std::string("a") + n, "up"});
            mustRun({"ip", "-n", peer, "link", "set", std::string("b") + n, "up"});
        }
        mustRun({"ip", "-n", pc, "addr", "add", "10.77.0.1/24", "dev", "a0"});
        mustRun({"ip", "-n", pc, "addr", "add", "10.78.0.1/24", "dev", "a1"});
        mustRun({"ip", "-n", peer, "addr", "add", "10.77.0.2/24", "dev", "b0"});
        mustRun({"ip", "-n", peer, "addr", "add", "203.0.113.9/32", "dev", "b0"});
        mustRun({"ip", "-n", peer, "addr", "add", "10.78.0.2/24", "dev", "b1"});
        // The default route alone would reach the peer; the two /1 routes below are longer
        // prefixes, so they win for every IPv4 address the links' subnets do not cover.
        mustRun({"ip", "-n", pc, "route", "add", "default", "via", "10.77.0.2", "dev", "a0"});
        // A veth pair whose far end is in the pc namespace too: a dead end.
        mustRun({"ip", "-n", pc, "link", "add", "d0", "type", "veth", "peer", "name", "d1"});
        mustRun({"ip", "-n", pc, "link", "set", "d0", "up"});
        mustRun({"ip", "-n", pc, "link", "set", "d1", "up"});
        mustRun({"ip", "-n", pc, "route", "add", "0.0.0.0/1", "dev", "d0"});
        mustRun({"ip", "-n", pc, "route", "add", "128.0.0.0/1", "dev", "d0"});
    }

    template <class F>
    void inPc(F&& fn) {
        pc_->run(std::forward<F>(fn));
    }
    template <class F>
    void inPeer(F&& fn) {
        peer_->run(std::forward<F>(fn));
    }

    // Reports a failed open through EXPECT and returns nullptr, so the caller's ASSERT_TRUE stops
    // the test.
    std::unique_ptr<DivertHandle> open(const CaptureSpec& spec) {
        auto h = divertOpen(spec);
        EXPECT_TRUE(h) << (h ? "" : h.error().message());
        return h ? std::move(*h) : nullptr;
    }

    std::unique_ptr<NetNamespace> pc_, peer_;
};

TEST_F(DivertLinux, CapturedPacketsWaitForTheirVerdict) {
    inPc([&] {
        EXPECT_TRUE(divertAvailable().first) << divertAvailable().second;
        const std::string before = mangleRules();
        auto h = open(captureFor({linkAt("a0", "10.77.0.1")}));
        ASSERT_TRUE(h);
        const std::string rules = mangleRules();
        // One NFQUEUE rule for the link's address arriving on its device, in a chain reached from
        // PREROUTING.
        EXPECT_NE(rules.find("-d 10.77.0.1/32 -i a0 -j NFQUEUE --queue-num "), std::string::npos)
            << rules;
        // --queue-bypass lets packets through when no program is bound to the queue.
        EXPECT_NE(rules.find("--queue-bypass"), std::string::npos) << rules;
        EXPECT_NE(rules.find("-A PREROUTING -j VELTRANO-DIVERT-"), std::string::npos) << rules;

        const auto queues = queueTable();
        ASSERT_EQ(queues.size(), 1u);
        // The fourth and fifth numbers in the queue's row are the copy mode and the copy range.
        EXPECT_EQ(queues[0][3], 2) << "copy mode: the whole packet";
        EXPECT_GE(queues[0][4], 65531) << "copy range: all of it, as far as the kernel goes";

        Socket app = udpBound("10.77.0.1", 5001);
        inPeer([] { sendUdp("10.77.0.1", 5001, "one"); });
        auto one = h->recv();
        ASSERT_TRUE(one) << one.error().message();
        EXPECT_EQ(testing::dstIP(one->data), "10.77.0.1");
        EXPECT_EQ(testing::srcIP(one->data), "10.77.0.2");
        EXPECT_EQ(tail(one->data, 3), "one");
        EXPECT_EQ(one->addr.ifIndex, ::if_nametoindex("a0"));
        EXPECT_FALSE(one->outbound);
        // The packet waits in the queue, so the socket gets nothing until a verdict is given.
        EXPECT_EQ(receive(app, 200ms), std::nullopt) << "delivered before its verdict";
        EXPECT_EQ(pending(), 1) << "one verdict pending";

        ASSERT_TRUE(h->reinject(*one));
        EXPECT_EQ(receive(app, 1s), "one");
        EXPECT_EQ(pending(), 0);
        // The verdict was spent; a second one for the same packet is refused.
        auto again = h->reinject(*one);
        ASSERT_FALSE(again);
        EXPECT_NE(again.error().message().find("no verdict pending"), std::string::npos);

        inPeer([] { sendUdp("10.77.0.1", 5001, "two"); });
        auto two = h->recv();
        ASSERT_TRUE(two);
        EXPECT_EQ(tail(two->data, 3), "two");
        // Releasing gives a drop verdict: the queue empties and nothing reaches the socket.
        h->release(*two);
        EXPECT_EQ(receive(app, 300ms), std::nullopt) << "a released packet went on";
        EXPECT_EQ(pending(), 0);

        // Another handle's packet, even with an id this handle has pending.
        inPeer([] { sendUdp("10.77.0.1", 5001, "three"); });
        auto three = h->recv();
        ASSERT_TRUE(three);
        CapturedPacket foreign = *three;
        // Flipping bit 4 gives an id different from this handle's own, so the verdict is refused
        // and the packet stays pending until the real one below.
        foreign.addr.captureId ^= 0x10;
        EXPECT_FALSE(h->reinject(foreign));
        ASSERT_TRUE(h->reinject(*three));
        EXPECT_EQ(receive(app, 1s), "three");

        h->close();
        // Close removes every rule it added and its queue.
        EXPECT_EQ(mangleRules(), before);
        EXPECT_TRUE(queueTable().empty());
    });
}

// Packets that wait together come out of one batch; the verdicts given
// for them go out when the next batch is asked for, in runs that never
// end a packet still held, whose own verdict another task gives later.
TEST_F(DivertLinux, ABatchsVerdictsGoAtTheNextBatchAndSpareAHeldPacket) {
    inPc([&] {
        auto h = open(captureFor({linkAt("a0", "10.77.0.1")}));
        ASSERT_TRUE(h);
        // The batch interface is reached by casting the handle; a null result fails the test.
        auto* batches = dynamic_cast<DivertBatchIO*>(h.get());
        ASSERT_NE(batches, nullptr) << "the Linux capture receives in batches";
        Socket app = udpBound("10.77.0.1", 5001);
        inPeer([] {
            for (const char* text : {"p1", "p2", "p3", "p4", "p5"})
                sendUdp("10.77.0.1", 5001, text);
        });
        // The pause lets all five packets queue up before the first batch is asked for.
        std::this_thread::sleep_for(300ms);
        std::vector<CapturedPacket> got;
        ASSERT_TRUE(batches->recvBatch(got, 16));
        // All five waited together; a loaded machine may still split them.
        while (got.size() < 5) {
            std::vector<CapturedPacket> more;
            ASSERT_TRUE(batches->recvBatch(more, 16));
            for (CapturedPacket& p : more) got.push_back(std::move(p));
        }
        ASSERT_EQ(got.size(), 5u);
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_EQ(tail(got[i].data, 2), "p" + std::to_string(i + 1));
        // p1 to p3 go on (one run), p4 is dropped, p5 is held.
        ASSERT_TRUE(h->reinject(got[0]));
        ASSERT_TRUE(h->reinject(got[1]));
        ASSERT_TRUE(h->reinject(got[2]));
        h->release(got[3]);
        EXPECT_EQ(receive(app, 200ms), std::nullopt) << "a kept verdict was given at once";
        // All five are still pending: the verdicts for p1 to p4 are kept until the next batch, and
        // p5 has none yet.
        EXPECT_EQ(pending(), 5);
        // The next batch gives them before it waits.
        auto next = std::async(std::launch::async, [&] {
            std::vector<CapturedPacket> none;
            return batches->recvBatch(none, 16);
        });
        std::set<std::string> arrived;
        while (auto text = receive(app, 1s)) arrived.insert(*text);
        EXPECT_EQ(arrived, (std::set<std::string>{"p1", "p2", "p3"}));
        // One left pending: p5, held, so the runs of verdicts sent stopped short of it.
        EXPECT_EQ(pending(), 1) << "the held packet lost its verdict with the others";
        // The held one's verdict, from another task, goes at once.
        ASSERT_TRUE(h->reinject(got[4]));
        EXPECT_EQ(receive(app, 1s), "p5");
        EXPECT_EQ(pending(), 0);
        h->close();
        // Closing the handle ends the blocked recvBatch, which then reports failure.
        ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
        EXPECT_FALSE(next.get());
    });
}

TEST_F(DivertLinux, AForgottenVerdictBecomesADrop) {
    inPc([&] {
        auto h = open(captureFor({linkAt("a0", "10.77.0.1")}));
        ASSERT_TRUE(h);
        Socket app = udpBound("10.77.0.1", 5001);
        inPeer([] { sendUdp("10.77.0.1", 5001, "held"); });
        auto held = h->recv();
        ASSERT_TRUE(held);
        // The receiver keeps waiting, as the relay's task does.
        auto waiting = std::async(std::launch::async, [&] { return h->recv(); });
        // Expires after 2 s; a loaded machine may take a little longer.
        for (const auto until = Clock::now() + 10s; pending() != 0 && Clock::now() < until;) {
            std::this_thread::sleep_for(100ms);
        }
        EXPECT_EQ(pending(), 0) << "the verdict is still pending";
        EXPECT_EQ(receive(app, 100ms), std::nullopt);
        // Once the verdict has expired, the packet can no longer be reinjected.
        EXPECT_FALSE(h->reinject(*held));
        h->close();
        ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
        EXPECT_FALSE(waiting.get());
    });
}

TEST_F(DivertLinux, SendsOutOnTheLinksDeviceDespiteCatchAllRoutes) {
    Socket server;
    inPeer([&] { server = udpBound("203.0.113.9", 5002); });
    std::string before;
    std::unique_ptr<DivertHandle> h;
    inPc([&] {
        before = mangleRules();
        h = open(captureFor({linkAt("a0", "10.77.0.1")}));
    });
    ASSERT_TRUE(h);
    // Used from a thread outside the namespace it was opened in: the sockets
    // and the rules are still the pc namespace's.
    const Bytes packet =
        testing::udpPacket("10.77.0.1", 4000, "203.0.113.9", 5002, {'o', 'u', 't'});
    // Called from the test's main thread, outside both namespaces.
    ASSERT_TRUE(h->sendOutbound(packet, "a0", 0));
    std::string from;
    EXPECT_EQ(receive(server, 1s, &from), "out");
    // The source address in the built packet reaches the server unchanged.
    EXPECT_EQ(from, "10.77.0.1");

    auto missing = h->sendOutbound(packet, "nope0", 0);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "no network device named \"nope0\"");
    // A packet whose version nibble is 6 is refused, as is a two-byte packet too short for an IPv4
    // header.
    const Bytes ipv6 = {0x60, 0, 0, 0, 0, 0, 17, 64, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_FALSE(h->sendOutbound(ipv6, "a0", 0));
    EXPECT_FALSE(h->sendOutbound(Bytes{0x45, 0}, "a0", 0));
    h->close();
    // Once closed, the handle sends nothing.
    EXPECT_FALSE(h->sendOutbound(packet, "a0", 0));
    inPc([&] { EXPECT_EQ(mangleRules(), before); });
}

// Every TCP packet that reaches the peer until none has come for a while.
std::vector<Bytes> tcpArrivals(const Socket& raw) {
    std::vector<Bytes> got;
    Bytes buf(70000);
    timeval tv{0, 300'000};
    ::setsockopt(raw.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    for (ssize_t n; (n = ::recv(raw.fd, buf.data(), buf.size(), 0)) > 0;) {
        const Bytes packet(buf.begin(), buf.begin() + n);
        if (packet[9] == protoTCP && be16(packet, 20) == 40000) got.push_back(packet);
    }
    return got;
}

// A 20000-byte segment: with a segment size of 1400 it is cut into ceil(20000/1400) = 15 pieces;
// with an MTU of 1000, pieces of 1000 minus 40 bytes of headers give ceil(20000/960) = 21.
TEST_F(DivertLinux, SendsABigTcpSegmentWholeOnceTheNextHopIsKnownElseInPiecesOfTheLinksSize) {
    Socket raw;
    inPeer([&] { raw = Socket(::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_TCP)); });
    ASSERT_GE(raw.fd, 0);
    Bytes payload(20000);
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(i * 7);
    testing::Tcp tcp{.srcPort = 40000,
                     .dstPort = 443,
                     .flags = tcpACK | tcpPSH,
                     .seq = 1000,
                     .ack = 1,
                     .payload = payload};
    const Bytes segment = testing::tcpPacket("10.77.0.1", "203.0.113.9", tcp);

    struct Case {
        const char* what;
        int mtu;
        uint16_t segmentSize;
        size_t pieces;  // 1: whole
    };
    const Case cases[] = {
        {"next hop not known yet: cut here", 1500, 1400, 15},
        {"next hop known: whole", 1500, 1400, 1},
        {"link smaller than the segments: cut to the link", 1000, 1400, 21},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both ends get the case's MTU, so the peer also accepts packets of that size.
        inPc([&] { mustRun({"ip", "link", "set", "a0", "mtu", std::to_string(c.mtu)}); });
        inPeer([&] { mustRun({"ip", "link", "set", "b0", "mtu", std::to_string(c.mtu)}); });
        std::unique_ptr<DivertHandle> h;
        // An empty spec installs no rules but can still send.
        inPc([&] { h = open({}); });
        ASSERT_TRUE(h);
        ASSERT_TRUE(h->sendOutbound(segment, "a0", c.segmentSize));
        std::vector<Bytes> got = tcpArrivals(raw);
        // The sender looks the next hop up in the background, never on a
        // send: the segments it sends before it knows are cut here.
        for (const auto until = Clock::now() + 5s;
             c.pieces == 1 && got.size() != 1 && Clock::now() < until;) {
            std::this_thread::sleep_for(20ms);
            ASSERT_TRUE(h->sendOutbound(segment, "a0", c.segmentSize));
            got = tcpArrivals(raw);
        }
        ASSERT_EQ(got.size(), c.pieces);
        Bytes joined;
        uint32_t seq = 1000;
        for (const Bytes& p : got) {
            // Header length: 20 bytes of IP plus the TCP data offset, the high nibble of byte 32
            // counted in 4-byte words; 0x50 gives 20 + 20 = 40.
            const size_t headers = 20 + static_cast<size_t>(p[32] >> 4) * 4;
            // Each piece's sequence number must follow the previous piece's payload, starting from
            // the segment's 1000.
            EXPECT_EQ(be32(p, 24), seq);
            if (c.pieces > 1) {
                EXPECT_LE(p.size(), static_cast<size_t>(c.mtu));
                EXPECT_EQ(testing::checksumProblems(p), "");
            }
            joined.insert(joined.end(), p.begin() + static_cast<ptrdiff_t>(headers), p.end());
            seq += static_cast<uint32_t>(p.size() - headers);
        }
        // The pieces, joined in arrival order, must give back the payload byte for byte.
        EXPECT_EQ(joined, payload);
        h->close();
        if (c.pieces > 1 && &c == &cases[0]) {
            // The pieces went through the kernel's routing, which asked for
            // the next hop's address; the next handle finds it known.
            inPc([&] {
                for (const auto until = Clock::now() + 5s;
                     mustRun({"ip", "neigh", "show", "10.77.0.2"}).find("lladdr") ==
                         std::string::npos &&
                     Clock::now() < until;) {
                    std::this_thread::sleep_for(50ms);
                }
            });
        }
    }
}

TEST_F(DivertLinux, CloseRemovesExactlyItsOwnRulesAndEndsABlockedRecv) {
    inPc([&] {
        const std::string before = mangleRules();
        auto empty = open({});
        ASSERT_TRUE(empty);
        // An empty spec adds no mangle rules.
        EXPECT_EQ(mangleRules(), before) << "the empty filter installs nothing";

        auto first = open(captureFor({linkAt("a0", "10.77.0.1")}));
        ASSERT_TRUE(first);
        const std::string withFirst = mangleRules();
        auto both = open(captureFor({linkAt("a0", "10.77.0.1"), linkAt("a1", "10.78.0.1")}));
        ASSERT_TRUE(both);
        // Two handles open together, each with its own queue in the kernel's table.
        EXPECT_EQ(queueTable().size(), 2u) << "each handle has its own queue";

        auto blocked = std::async(std::launch::async, [&] { return first->recv(); });
        auto blockedEmpty = std::async(std::launch::async, [&] { return empty->recv(); });
        // The receive blocks because nothing is sent; close must end it.
        EXPECT_EQ(blocked.wait_for(300ms), std::future_status::timeout);
        first->close();
        empty->close();
        ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
        ASSERT_EQ(blockedEmpty.wait_for(5s), std::future_status::ready);
        EXPECT_FALSE(blocked.get());
        EXPECT_FALSE(blockedEmpty.get());
        // Closing a second time is allowed.
        first->close();  // idempotent

        // The second handle's rules stand; the first's are gone.
        const std::string rules = mangleRules();
        EXPECT_EQ(queueTable().size(), 1u);
        EXPECT_NE(rules.find("-d 10.78.0.1/32 -i a1 -j NFQUEUE"), std::string::npos) << rules;
        std::istringstream lines(withFirst);
        for (std::string line; std::getline(lines, line);) {
            // Only the first handle's rules existed when withFirst was taken, so each of its
            // VELTRANO-DIVERT- lines must be gone.
            if (line.find("VELTRANO-DIVERT-") == std::string::npos) continue;
            EXPECT_EQ(rules.find(line), std::string::npos) << "left behind: " << line;
        }

        // Both links feed the second handle, each packet naming its device.
        Socket app = udpBound("0.0.0.0", 5003);
        inPeer([] { sendUdp("10.78.0.1", 5003, "via-a1"); });
        auto p = both->recv();
        ASSERT_TRUE(p);
        EXPECT_EQ(testing::dstIP(p->data), "10.78.0.1");
        EXPECT_EQ(p->addr.ifIndex, ::if_nametoindex("a1"));
        ASSERT_TRUE(both->reinject(*p));
        EXPECT_EQ(receive(app, 1s), "via-a1");

        // Destroying the handle has the same effect as close: rules back as before and no queue.
        both.reset();  // destruction closes too
        EXPECT_EQ(mangleRules(), before);
        EXPECT_TRUE(queueTable().empty());
    });
}

TEST_F(DivertLinux, OpenFailsCleanlyForAnAddressOnNoDevice) {
    inPc([&] {
        const std::string before = mangleRules();
        // The second link's address is on no device, so the open fails as a whole and must leave
        // no rule or queue behind, not even for a0.
        auto h = divertOpen(captureFor({linkAt("a0", "10.77.0.1"), linkAt("x", "10.99.0.1")}));
        ASSERT_FALSE(h);
        EXPECT_EQ(h.error().message(),
                  "could not open the capture: no network device has the address 10.99.0.1");
        EXPECT_EQ(mangleRules(), before);
        EXPECT_TRUE(queueTable().empty());
    });
}

}  // namespace
}  // namespace veltrano
