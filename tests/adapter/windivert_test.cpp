// The WinDivert binding over a call table that stands in for the library:
// the address record byte for byte, the filter texts, and a handle's
// receive, put-back, send and close as the library sees them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "adapter/capture_open.h"
#include "adapter/windivert_api.h"
#include "adapter/windivert_handle.h"
#include "support/packet_builder.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;

// ---- the record ----

TEST(WinDivertAddress, ReadsTheLibrarysByteImage) {
    // As the library writes it: timestamp, then layer 0, event 0, the
    // outbound (17) and impostor (19) flags, then Reserved2 and IfIdx 7 with
    // sub-interface 3.
    uint8_t image[80] = {};
    // Bytes 8 to 11 read little-endian give 0x000A0000: 0x0A in byte 10 sets bits 17 and 19. Bytes
    // 16 to 19 hold the interface index and 20 to 23 the sub-interface, which is why the
    // sub-interface shows as data[4]: the data array starts at byte 16.
    const uint8_t head[] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // Timestamp
                            0x00, 0x00, 0x0A, 0x00,                          // LayerEvent
                            0xEF, 0xBE, 0xAD, 0xDE,                          // Reserved2
                            0x07, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00};
    std::memcpy(image, head, sizeof head);
    WinDivertAddress a;
    // The struct is filled by a raw copy of the image, so its field order and packing must match
    // the library's record exactly.
    std::memcpy(&a, image, sizeof a);
    EXPECT_EQ(a.timestamp, 0x1122334455667788);
    EXPECT_EQ(a.layerEvent, 0x000A0000u);
    EXPECT_TRUE(a.outbound());
    EXPECT_TRUE(a.impostor());
    EXPECT_EQ(a.reserved2, 0xDEADBEEFu);
    EXPECT_EQ(a.ifIdx(), 7u);
    EXPECT_EQ(a.data[4], 3);

    struct Case {
        uint8_t byte10;
        bool outbound, impostor;
    };
    // Byte 10 holds bits 16 to 23 of LayerEvent: 0x02 is bit 17, 0x08 is bit 19, and 0x05 sets
    // only bits 16 and 18.
    for (const Case c : {Case{0x00, false, false}, Case{0x02, true, false}, Case{0x08, false, true},
                         // loopback (18) and sniffed (16) are neither
                         Case{0x05, false, false}}) {
        image[10] = c.byte10;
        std::memcpy(&a, image, sizeof a);
        EXPECT_EQ(a.outbound(), c.outbound) << int{c.byte10};
        EXPECT_EQ(a.impostor(), c.impostor) << int{c.byte10};
    }
}

TEST(WinDivertAddress, WritesTheLibrarysByteImage) {
    WinDivertAddress a;
    a.setOutbound(true);
    a.setIfIdx(0x01020304);
    uint8_t image[80];
    // A default-built address must be all zero bytes apart from what the setters wrote: the
    // outbound bit in byte 10 and the index 0x01020304 little-endian in bytes 16 to 19.
    std::memcpy(image, &a, sizeof image);
    uint8_t want[80] = {};
    want[10] = 0x02;  // bit 17 of LayerEvent
    want[16] = 0x04;
    want[17] = 0x03;
    want[18] = 0x02;
    want[19] = 0x01;
    EXPECT_EQ(0, std::memcmp(image, want, sizeof want));
    a.setOutbound(false);
    // With no other bit set, clearing the flag takes the whole word back to zero.
    EXPECT_EQ(a.layerEvent, 0u);
}

// ---- filter texts and messages ----

std::vector<IPv4> ips(std::initializer_list<const char*> texts) {
    std::vector<IPv4> out;
    // Only well-formed literals go in, because the parse result is dereferenced as is.
    for (const char* t : texts) out.push_back(*IPv4::parse(t));
    return out;
}

TEST(WinDivertFilter, TextsFromLinkAddresses) {
    struct Case {
        std::vector<IPv4> addresses;
        std::string want;
    };
    const Case cases[] = {
        {{}, ""},
        {ips({"192.168.1.20"}),
         "inbound && ip && ip.DstAddr == 192.168.1.20 && !loopback && !impostor"},
        {ips({"192.168.1.20", "192.168.1.20"}),
         "inbound && ip && ip.DstAddr == 192.168.1.20 && !loopback && !impostor"},
        {ips({"192.168.1.20", "10.0.0.5"}),
         "inbound && ip && (ip.DstAddr == 192.168.1.20 || ip.DstAddr == 10.0.0.5) && !loopback && "
         "!impostor"},
        {ips({"10.0.0.5", "192.168.1.20", "10.0.0.5", "172.16.0.9"}),
         "inbound && ip && (ip.DstAddr == 10.0.0.5 || ip.DstAddr == 192.168.1.20 || "
         "ip.DstAddr == 172.16.0.9) && !loopback && !impostor"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(winDivertFilter(c.addresses), c.want);
        // The same text for the capture the keeper makes of the links.
        std::vector<Link> links;
        for (const IPv4 ip : c.addresses) links.push_back(Link{.name = "x", .ip = ip.text()});
        // captureFor builds its address list from the links' ip strings, and the filter built from
        // that list must not differ, duplicates included.
        EXPECT_EQ(winDivertFilter(captureFor(links).addresses), c.want);
    }
    // An empty filter is opened as "false", which captures nothing; any other text passes through
    // unchanged.
    EXPECT_EQ(winDivertOpenFilter(""), "false");
    EXPECT_EQ(winDivertOpenFilter(winDivertFilter(ips({"1.2.3.4"}))),
              winDivertFilter(ips({"1.2.3.4"})));
}

TEST(WinDivertMessages, LoadAndOpenAdvice) {
    EXPECT_EQ(winDivertLoadMessage("The specified module could not be found."),
              "could not load WinDivert.dll (The specified module could not be found.). The file "
              "must sit next to the Veltrano exe, with WinDivert64.sys beside it. Download "
              "WinDivert 2.2.2 from " +
                  std::string(kWinDivertDownloadURL) +
                  " and copy x64/WinDivert.dll and x64/WinDivert64.sys next to the exe");
    EXPECT_TRUE(kWinDivertDownloadURL.ends_with("/WinDivert-2.2.2-A.zip"));
    // Each hint depends only on the code: 2, 5 and 127 have their own advice, and any other code,
    // such as 1060, points to the docs.
    EXPECT_EQ(winDivertOpenHint(2),
              "WinDivert64.sys was not found next to WinDivert.dll. Copy x64/WinDivert64.sys from "
              "the WinDivert 2.2.2 zip beside the exe.");
    EXPECT_EQ(winDivertOpenHint(5),
              "Run Veltrano as Administrator (right-click > Run as administrator). WinDivert needs "
              "admin to install its driver.");
    EXPECT_EQ(winDivertOpenHint(127),
              "WinDivert.dll is the wrong version or corrupt. Re-download WinDivert 2.2.2 from " +
                  std::string(kWinDivertDownloadURL) + ".");
    EXPECT_EQ(winDivertOpenHint(1060), "See the WinDivert docs (" + std::string(kWinDivertDocsURL) +
                                           ") for this error code.");
}

// ---- a handle over a stand-in library ----

// The library's state: one handle at a time, a queue of packets to capture,
// and a record of every call. Function pointers carry no state, hence one
// instance that the calls reach.
struct FakeLibrary {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::pair<Bytes, WinDivertAddress>> queue;
    std::vector<std::pair<Bytes, WinDivertAddress>> sent;
    std::vector<std::string> calls;
    std::string filter;
    uint32_t openError = 0;  // non-zero: the open fails with it
    uint32_t sendError = 0;  // non-zero: sends fail with it
    uint32_t sendShort = 0;  // non-zero: a send reports this many bytes
    bool shut = false;
    bool closed = false;
    // Counts the threads inside recv. close logs this count, so a test can see whether a receiver
    // was still in the library when the handle closed.
    int inRecv = 0;

    // Kept per thread, because the error a caller reads belongs to its own failed call; error()
    // returns the calling thread's value.
    static inline thread_local uint32_t lastError = 0;
    // The api table holds plain function pointers with no place for state, so every call reaches
    // the one live instance through this pointer. The constructor sets it and the destructor
    // clears it, hence one FakeLibrary at a time.
    static inline FakeLibrary* current = nullptr;
    // Only its address matters: open returns that address as the handle, and recv and send check
    // that they are given it back.
    static inline int handleValue = 0;

    // Logs layer, priority and flags, keeps the filter text, and when openError is set returns the
    // invalid handle with that code as the thread's last error.
    static void* open(const char* f, int layer, int16_t priority, uint64_t flags) {
        auto& s = *current;
        std::lock_guard g(s.mu);
        s.calls.push_back(fmt::format("open {} {} {}", layer, priority, flags));
        s.filter = f;
        if (s.openError != 0) {
            lastError = s.openError;
            return WinDivertApi::invalidHandle();
        }
        return &handleValue;
    }
    // Blocks until a packet is queued or shutdown has run. The entry count and the notify let a
    // test wait until a receiver is really inside. When shut with nothing queued, it fails with
    // 232, the code the handle's receive must surface. The 65536 check pins the buffer size the
    // handle passes.
    static int recv(void* h, void* packet, uint32_t len, uint32_t* got, WinDivertAddress* addr) {
        auto& s = *current;
        std::unique_lock g(s.mu);
        EXPECT_EQ(h, &handleValue);
        EXPECT_FALSE(s.closed) << "a receive on a closed handle";
        EXPECT_EQ(len, 65536u);
        ++s.inRecv;
        s.cv.notify_all();
        s.cv.wait(g, [&] { return s.shut || !s.queue.empty(); });
        --s.inRecv;
        if (s.queue.empty()) {
            lastError = 232;  // ERROR_NO_DATA: shut down and drained
            return 0;
        }
        auto [bytes, a] = std::move(s.queue.front());
        s.queue.pop_front();
        std::memcpy(packet, bytes.data(), bytes.size());
        *got = static_cast<uint32_t>(bytes.size());
        *addr = a;
        return 1;
    }
    // Records each packet with its address. sendShort makes it report fewer bytes than it was
    // given, so a partial send can be tested.
    static int send(void* h, const void* packet, uint32_t len, uint32_t* sentLen,
                    const WinDivertAddress* addr) {
        auto& s = *current;
        std::lock_guard g(s.mu);
        EXPECT_EQ(h, &handleValue);
        EXPECT_FALSE(s.closed) << "a send on a closed handle";
        if (s.sendError != 0) {
            lastError = s.sendError;
            return 0;
        }
        const auto* p = static_cast<const uint8_t*>(packet);
        s.sent.emplace_back(Bytes(p, p + len), *addr);
        *sentLen = s.sendShort != 0 ? s.sendShort : len;
        return 1;
    }
    // Sets shut and wakes any blocked recv, which then returns its failure. The 'how' argument is
    // logged, so the order and argument of the handle's shutdown call can be checked.
    static int shutdown(void*, int how) {
        auto& s = *current;
        std::lock_guard g(s.mu);
        s.calls.push_back(fmt::format("shutdown {}", how));
        s.shut = true;
        s.cv.notify_all();
        return 1;
    }
    // Logs how many receivers were inside at the moment of closing and marks the handle closed, so
    // any later recv or send trips their checks.
    static int close(void*) {
        auto& s = *current;
        std::lock_guard g(s.mu);
        s.calls.push_back(fmt::format("close (receivers inside: {})", s.inRecv));
        s.closed = true;
        return 1;
    }
    static uint32_t error() { return lastError; }

    FakeLibrary() { current = this; }
    ~FakeLibrary() { current = nullptr; }

    std::shared_ptr<const WinDivertLibrary> library() {
        auto lib = std::make_shared<WinDivertLibrary>();
        // The aggregate fills WinDivertLibrary's api in declaration order: open, recv, send,
        // shutdown, close, error.
        lib->api = {&open, &recv, &send, &shutdown, &close, &error};
        return lib;
    }
    // Queues a packet for the next recv and wakes a receiver waiting on it.
    void capture(Bytes packet, WinDivertAddress addr) {
        std::lock_guard g(mu);
        queue.emplace_back(std::move(packet), addr);
        cv.notify_all();
    }
};

struct WinDivertHandleTest : ::testing::Test {
    FakeLibrary fake;
    std::vector<std::string> asked;  // interface names looked up
    // Opens over the fake with a name lookup that knows only "Wi-Fi" (index 12) and logs every
    // name asked, so tests can see which lookups the handle makes.
    std::unique_ptr<DivertHandle> open(std::string_view filter) {
        auto h = openWinDivert(
            fake.library(),
            [this](const std::string& name) -> std::optional<uint32_t> {
                asked.push_back(name);
                if (name == "Wi-Fi") return 12;
                return std::nullopt;
            },
            filter);
        EXPECT_TRUE(h) << h.error().message();
        // On failure the EXPECT above records it, and the test gets a null handle.
        return h ? std::move(*h) : nullptr;
    }
};

TEST_F(WinDivertHandleTest, OpensAtTheNetworkLayerWithTheFilterAsGiven) {
    const std::string filter = winDivertFilter(ips({"192.168.1.20"}));
    auto h = open(filter);
    EXPECT_EQ(fake.filter, filter);
    ASSERT_FALSE(fake.calls.empty());
    // Layer 0, priority 0 and no flags: the network layer, as the test name says.
    EXPECT_EQ(fake.calls[0], "open 0 0 0");
    // Capture nothing, yet a handle to send with.
    auto none = open("");
    // An empty filter still opens a handle, with "false" as its filter, so packets can be sent
    // without anything being captured.
    EXPECT_EQ(fake.filter, "false");
}

TEST_F(WinDivertHandleTest, OpenFailuresSayWhatToDo) {
    struct Case {
        uint32_t code;
        ErrorKind kind;
    };
    for (const Case c : {Case{5, ErrorKind::denied}, Case{2, ErrorKind::notFound},
                         Case{127, ErrorKind::other}, Case{87, ErrorKind::other}}) {
        fake.openError = c.code;
        auto h = openWinDivert(fake.library(), {}, "inbound");
        ASSERT_FALSE(h);
        EXPECT_EQ(h.error().message(), fmt::format("WinDivertOpen failed (Windows error {}). {}",
                                                   c.code, winDivertOpenHint(c.code)));
        EXPECT_EQ(h.error().kind(), c.kind) << c.code;
    }
    fake.openError = 0;
    const std::string withNul("inbound\0 && ip", 14);
    auto h = openWinDivert(fake.library(), {}, withNul);
    ASSERT_FALSE(h);
    EXPECT_TRUE(h.error().message().starts_with("bad filter \"inbound\\x00 && ip\": "))
        << h.error().message();
    EXPECT_EQ(h.error().kind(), ErrorKind::invalid);
    // The four calls are the four refused opens of the loop. The NUL filter added none: it was
    // rejected as invalid, with the NUL shown escaped as \x00 in the message.
    EXPECT_TRUE(fake.calls.size() == 4) << "a filter with a NUL never reaches the library";
}

TEST_F(WinDivertHandleTest, ReceivesExactlyTheCapturedBytesAndPutsThemBackAsCaptured) {
    auto h = open(winDivertFilter(ips({"192.168.1.20"})));
    const Bytes reply = testing::udpPacket("203.0.113.5", 53, "192.168.1.20", 40000);
    WinDivertAddress captured;
    captured.timestamp = 123456789;
    // Bit 18 is loopback. With a set reserved word, index 9, sub-interface 2 and a set last data
    // byte, every part of the record can be checked to come back unchanged.
    captured.layerEvent = 0x0000'0000 | (1u << 18);  // loopback flag, kept on the way back
    captured.reserved2 = 0xA5A5A5A5;
    captured.setIfIdx(9);
    captured.data[4] = 2;  // sub-interface
    captured.data[63] = 0x7E;
    fake.capture(reply, captured);

    auto got = h->recv();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->data, reply);
    EXPECT_FALSE(got->outbound);
    EXPECT_FALSE(got->impostor);
    EXPECT_EQ(got->addr.ifIndex, 9u);

    // Put back with the outbound flag cleared, even where the capture set it.
    // (the record starts with the layer/event word, little-endian)
    got->addr.record[2] |= static_cast<uint8_t>(WinDivertAddress::kBitOutbound >> 16);
    ASSERT_TRUE(h->reinject(*got));
    ASSERT_EQ(fake.sent.size(), 1u);
    const auto& [bytes, addr] = fake.sent[0];
    EXPECT_EQ(bytes, reply);
    WinDivertAddress want = captured;
    want.timestamp = 0;
    // The put-back record equals the captured one in every byte except the timestamp, which goes
    // to zero; the outbound bit set above is cleared again.
    EXPECT_EQ(0, std::memcmp(&addr, &want, sizeof want));
}

TEST_F(WinDivertHandleTest, SendsOutOnTheNamedLinksInterface) {
    auto h = open("");
    const Bytes syn = testing::tcpPacket("192.168.1.20", "203.0.113.5", {});
    ASSERT_TRUE(h->sendOutbound(syn, "Wi-Fi", 0));
    ASSERT_TRUE(h->sendOutbound(syn, "Wi-Fi", 0));
    ASSERT_TRUE(h->sendOutbound(syn, "Ethernet 9", 0));
    ASSERT_EQ(fake.sent.size(), 3u);
    // Each outbound send carries a fresh record: a zero timestamp, only the outbound bit in the
    // layer/event word, and the interface index.
    for (const auto& [bytes, addr] : fake.sent) {
        EXPECT_EQ(bytes, syn);
        EXPECT_TRUE(addr.outbound());
        EXPECT_EQ(addr.timestamp, 0);
        EXPECT_EQ(addr.layerEvent, WinDivertAddress::kBitOutbound);
    }
    EXPECT_EQ(fake.sent[0].second.ifIdx(), 12u);
    EXPECT_EQ(fake.sent[2].second.ifIdx(), 0u) << "no interface of that name: index 0";
    // "Wi-Fi" was sent on twice but asked for once, so looked-up indices are kept. The unknown
    // name gets index 0 and is asked for once too.
    EXPECT_EQ(asked, (std::vector<std::string>{"Wi-Fi", "Ethernet 9"})) << "an index is kept";
}

TEST_F(WinDivertHandleTest, CutsASegmentBiggerThanTheWireBeforeSending) {
    auto h = open("");
    testing::Tcp tcp{.flags = tcpACK | tcpPSH, .payload = Bytes(3000, 0x5A)};
    const Bytes big = testing::tcpPacket("192.168.1.20", "203.0.113.5", tcp);
    // With 1400 as the limit, the 3000 payload bytes go out in three segments of 1400, 1400 and
    // 200. Each packet is at most 1440 bytes, 1400 plus the 20-byte IP and 20-byte TCP headers,
    // and each carries its own valid checksums.
    ASSERT_TRUE(h->sendOutbound(big, "Wi-Fi", 1400));
    ASSERT_EQ(fake.sent.size(), 3u);
    size_t payload = 0;
    for (const auto& [bytes, addr] : fake.sent) {
        EXPECT_EQ(testing::checksumProblems(bytes), "");
        EXPECT_LE(bytes.size(), 1440u);
        payload += bytes.size() - 40;
        EXPECT_EQ(addr.ifIdx(), 12u);
    }
    EXPECT_EQ(payload, 3000u);
}

TEST_F(WinDivertHandleTest, SendFailuresAndShortSendsAreErrors) {
    auto h = open("");
    const Bytes p = testing::udpPacket("192.168.1.20", 5000, "203.0.113.5", 53, Bytes(32, 1));
    // A 20-byte IP header, an 8-byte UDP header and 32 bytes of payload.
    ASSERT_EQ(p.size(), 60u);
    fake.sendShort = 40;
    auto r = h->sendOutbound(p, "Wi-Fi", 0);
    ASSERT_FALSE(r);
    // A send that reports fewer bytes than it was given is an error naming both counts.
    EXPECT_EQ(r.error().message(), "WinDivertSend sent 40 of 60 bytes");
    fake.sendShort = 0;
    fake.sendError = 1232;
    r = h->sendOutbound(p, "Wi-Fi", 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "WinDivertSend failed (Windows error 1232)");
    // An empty packet fails as well.
    EXPECT_FALSE(h->sendOutbound({}, "Wi-Fi", 0));
}

TEST_F(WinDivertHandleTest, CloseEndsABlockedReceiveBeforeTheHandleGoes) {
    auto h = open(winDivertFilter(ips({"192.168.1.20"})));
    std::optional<Result<CapturedPacket>> got;
    // recv runs on its own thread because it blocks until the close.
    std::thread receiver([&] { got = h->recv(); });
    {
        std::unique_lock g(fake.mu);
        // Waits until the receiver is inside the fake's recv, so the close meets a receive that is
        // really blocked in the library.
        fake.cv.wait(g, [&] { return fake.inRecv == 1; });
    }
    h->close();
    receiver.join();
    ASSERT_TRUE(got);
    ASSERT_FALSE(*got);
    // The shutdown wakes the receiver with code 232 and no packet, and recv reports that as its
    // failure.
    EXPECT_EQ(got->error().message(), "WinDivertRecv failed (Windows error 232)");
    // Shut down first, closed once nobody is inside the library.
    EXPECT_EQ(fake.calls, (std::vector<std::string>{"open 0 0 0", "shutdown 3",
                                                    "close (receivers inside: 0)"}));
    // After the close nothing reaches the library, and a second close is nothing.
    EXPECT_FALSE(h->recv());
    EXPECT_FALSE(h->sendOutbound(testing::udpPacket("1.2.3.4", 1, "5.6.7.8", 2), "Wi-Fi", 0));
    h->close();
    h.reset();
    // Still three calls: the receive, the send, the second close and the destruction after the
    // close reached the library none of them.
    EXPECT_EQ(fake.calls.size(), 3u);
}

}  // namespace
}  // namespace veltrano
