// The WinDivert binding on Windows: loaded from a file, over the stand-in
// WinDivert.dll of the test tree (its calls over a queue), and the adapter's
// divert loop running on it: captured packets in, re-injected and sent
// packets out, byte for byte.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "adapter/adapter.h"
#include "adapter/capture_open.h"
#include "adapter/windivert_library.h"
#include "common/dynamic_library.h"
#include "relay/tap_ethernet.h"
#include "support/fake_adapter.h"
#include "support/packet_builder.h"
#include "support/temp_dir.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;

template <class F>
bool eventually(F done) {
    // Polls up to 500 times at 10ms intervals, about five seconds, then checks once more. It waits
    // for states reached on other threads or inside the DLL.
    for (int i = 0; i < 500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return done();
}

// The stand-in's own calls for the test's side.
class FakeWinDivert {
public:
    FakeWinDivert() {
        auto dll = DynamicLibrary::open(VELTRANO_FAKE_WINDIVERT);
        EXPECT_TRUE(dll) << dll.error().message();
        // On a failed load the pointers stay null; the EXPECT above has already recorded the
        // failure.
        if (!dll) return;
        dll_ = *dll;
        capture_ = reinterpret_cast<CaptureFn>(dll_->symbol("FakeDivertCapture"));
        takeSent_ = reinterpret_cast<TakeFn>(dll_->symbol("FakeDivertTakeSent"));
        state_ = reinterpret_cast<StateFn>(dll_->symbol("FakeDivertState"));
        failOpens_ = reinterpret_cast<FailFn>(dll_->symbol("FakeDivertFailOpens"));
        // What an earlier test left behind.
        while (takeSent()) {
        }
        failOpens(0);
    }

    void capture(const Bytes& packet, const WinDivertAddress& addr) {
        ASSERT_TRUE(capture_(packet.data(), static_cast<uint32_t>(packet.size()), &addr));
    }
    std::optional<std::pair<Bytes, WinDivertAddress>> takeSent() {
        // A 65536-byte buffer is cut down to the length the DLL reports.
        Bytes buf(65536);
        uint32_t len = 0;
        WinDivertAddress addr;
        if (!takeSent_(buf.data(), static_cast<uint32_t>(buf.size()), &len, &addr))
            return std::nullopt;
        buf.resize(len);
        return std::pair{std::move(buf), addr};
    }
    struct Counts {
        std::string filter;
        long opens, shutdowns, closes, receivers;
    };
    // The DLL fills in the filter text and four counters, read here in the order opens, shutdowns,
    // closes, receivers. The counters add up across tests, so tests compare them against values
    // taken beforehand.
    Counts counts() {
        char filter[4096];
        long c[4];
        state_(filter, sizeof filter, c);
        return {filter, c[0], c[1], c[2], c[3]};
    }
    void failOpens(uint32_t code) { failOpens_(code); }

private:
    using CaptureFn = int (*)(const void*, uint32_t, const void*);
    using TakeFn = int (*)(void*, uint32_t, uint32_t*, void*);
    using StateFn = void (*)(char*, uint32_t, long*);
    using FailFn = void (*)(uint32_t);
    std::shared_ptr<DynamicLibrary> dll_;
    CaptureFn capture_ = nullptr;
    TakeFn takeSent_ = nullptr;
    StateFn state_ = nullptr;
    FailFn failOpens_ = nullptr;
};

std::shared_ptr<const WinDivertLibrary> loadFake() {
    // Loads through the program's own loader, so the handle under test calls the DLL's exports.
    // Returns null on failure, with the reason recorded.
    auto lib = loadWinDivertFrom(VELTRANO_FAKE_WINDIVERT);
    EXPECT_TRUE(lib) << lib.error().message();
    return lib ? *lib : nullptr;
}

TEST(WinDivertLoad, AMissingOrForeignLibraryIsAPlainReasonNotACrash) {
    testing::TempDir dir;
    auto missing = loadWinDivertFrom(dir / "WinDivert.dll");
    ASSERT_FALSE(missing);
    const std::string& text = missing.error().message();
    EXPECT_TRUE(text.starts_with("could not load WinDivert.dll (")) << text;
    EXPECT_TRUE(text.ends_with(winDivertLoadSuffix())) << text;
    // The failure for a missing file keeps the system error code, 126 here, alongside the message.
    EXPECT_EQ(missing.error().sysErrno(), 126) << text;

    // A DLL without the library's calls is no WinDivert either.
    wchar_t system[MAX_PATH];
    ASSERT_GT(::GetSystemDirectoryW(system, MAX_PATH), 0u);
    // version.dll from the system directory loads, but it lacks WinDivertOpen, so the loader
    // rejects it by the missing call.
    auto foreign = loadWinDivertFrom(std::filesystem::path(system) / "version.dll");
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().message(),
              winDivertLoadMessage("WinDivertOpen is missing: not WinDivert 2.x"));

    // This test program has no WinDivert.dll beside it.
    const auto [ok, why] = divertAvailable();
    EXPECT_FALSE(ok);
    EXPECT_TRUE(why.starts_with("could not load WinDivert.dll (")) << why;
    EXPECT_TRUE(why.ends_with(winDivertLoadSuffix())) << why;
    auto opened = divertOpen(CaptureSpec{.addresses = {*IPv4::parse("10.1.0.2")}});
    ASSERT_FALSE(opened);
    // divertOpen fails with the same text as divertAvailable, because both report the one load
    // result.
    EXPECT_EQ(opened.error().message(), why) << "the load's one outcome, every time";
}

TEST(WinDivertHandle, RoundTripThroughTheLibrarysCalls) {
    FakeWinDivert fake;
    auto lib = loadFake();
    ASSERT_TRUE(lib);
    const std::string filter = winDivertFilter({*IPv4::parse("10.1.0.2")});
    // interfaceIndexByName is the real lookup, so a name no interface has gives index 0 below.
    auto h = openWinDivert(lib, &interfaceIndexByName, filter);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(fake.counts().filter, filter);

    const Bytes reply = testing::udpPacket("203.0.113.5", 53, "10.1.0.2", 40000, Bytes(300, 7));
    WinDivertAddress captured;
    captured.timestamp = 42;
    captured.reserved2 = 0x01020304;
    captured.setIfIdx(17);
    captured.data[60] = 0xEE;
    fake.capture(reply, captured);
    auto got = (*h)->recv();
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->data, reply);
    EXPECT_EQ(got->addr.ifIndex, 17u);

    ASSERT_TRUE((*h)->reinject(*got));
    auto back = fake.takeSent();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->first, reply);
    WinDivertAddress want = captured;
    want.timestamp = 0;
    // Put back through the DLL, the captured record returns byte for byte except for a zeroed
    // timestamp.
    EXPECT_EQ(0, std::memcmp(&back->second, &want, sizeof want));

    ASSERT_TRUE((*h)->sendOutbound(reply, "no interface has this name", 0));
    auto out = fake.takeSent();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->first, reply);
    EXPECT_TRUE(out->second.outbound());
    EXPECT_EQ(out->second.ifIdx(), 0u);

    // A receive blocked in the library ends with the close.
    std::optional<Result<CapturedPacket>> blocked;
    std::thread receiver([&] { blocked = (*h)->recv(); });
    ASSERT_TRUE(eventually([&] { return fake.counts().receivers == 1; }));
    // The counters add up across tests, so the close is checked as one more than before it.
    const long closesBefore = fake.counts().closes;
    (*h)->close();
    receiver.join();
    ASSERT_TRUE(blocked && !*blocked);
    EXPECT_EQ(blocked->error().message(), "WinDivertRecv failed (Windows error 232)");
    EXPECT_EQ(fake.counts().closes, closesBefore + 1);
    // After the close, no thread is left inside the DLL's receive.
    EXPECT_EQ(fake.counts().receivers, 0);
}

TEST(WinDivertHandle, ARefusedOpenGivesTheAdviceForItsCode) {
    FakeWinDivert fake;
    auto lib = loadFake();
    ASSERT_TRUE(lib);
    fake.failOpens(5);
    auto h = openWinDivert(lib, &interfaceIndexByName, "inbound");
    // Refused opens are switched off right after the one open, before any assertion can end the
    // test.
    fake.failOpens(0);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().message(),
              "WinDivertOpen failed (Windows error 5). " + winDivertOpenHint(5));
    EXPECT_EQ(h.error().kind(), ErrorKind::denied);
}

// The adapter with its device and network configuration faked, and its
// capture on the stand-in library: the divert loop as it runs on Windows.
TEST(WinDivertAdapter, TheDivertLoopCarriesPacketsBothWays) {
    FakeWinDivert fake;
    auto lib = loadFake();
    ASSERT_TRUE(lib);
    testing::TempDir dir;
    FlowRegistry registry{FlowRegistry::Options{.startRateTask = false}};
    ModeFlags modes;
    modes.balancing = false;
    testing::FakeNet net;
    std::atomic<int> tapCloses{0};
    auto written = std::make_shared<std::vector<Bytes>>();
    Link wlan;
    wlan.name = "wlan0";
    wlan.ip = "10.1.0.2";
    wlan.up = true;
    wlan.healthy = true;
    wlan.priority = 1;

    AdapterDeps d;
    d.registry = &registry;
    d.modes = &modes;
    d.net = &net;
    d.links = [&] { return std::vector<Link>{wlan}; };
    d.tapInstall = [] { return Result<void>{}; };
    d.openTap = [&](const std::string&) -> Result<std::unique_ptr<TapDevice>> {
        return std::make_unique<testing::FakeTap>(tapCloses, written);
    };
    d.openDivert = [&](const CaptureSpec& capture) {
        return openWinDivert(lib, &interfaceIndexByName, winDivertFilter(capture.addresses));
    };
    d.availability = [] {
        return AdapterAvailability{.available = true, .why = "", .driverVersion = ""};
    };
    d.healthInterval = 1h;
    d.statePath = dir / "adapter.json";
    auto a = std::make_unique<Adapter>(std::move(d));
    // Opens are counted from here because the DLL's counters carry over from earlier tests; the
    // open after start is then waited for.
    const long opensBefore = fake.counts().opens;
    ASSERT_TRUE(a->start()) << a->lastError();
    ASSERT_TRUE(eventually([&] { return fake.counts().opens > opensBefore; }));
    EXPECT_EQ(fake.counts().filter,
              "inbound && ip && ip.DstAddr == 10.1.0.2 && !loopback && !impostor");
    // Waits until the divert loop's receive is inside the DLL before any packet is fed in.
    ASSERT_TRUE(eventually([&] { return fake.counts().receivers == 1; }));

    // A packet to the link that is none of the relay's: put back unchanged,
    // on the interface it came from.
    const Bytes stranger =
        testing::tcpPacket("203.0.113.9", "10.1.0.2", {.srcPort = 443, .dstPort = 5555});
    WinDivertAddress in;
    in.timestamp = 99;
    // Timestamp 99 and index 23 let the check below see that the packet went back on its own
    // interface, with a zeroed timestamp and not marked outbound.
    in.setIfIdx(23);
    fake.capture(stranger, in);
    std::optional<std::pair<Bytes, WinDivertAddress>> back;
    ASSERT_TRUE(eventually([&] { return (back = fake.takeSent()).has_value(); }));
    EXPECT_EQ(back->first, stranger);
    EXPECT_FALSE(back->second.outbound());
    EXPECT_EQ(back->second.ifIdx(), 23u);
    EXPECT_EQ(back->second.timestamp, 0);

    // The relay's own conversation: out on the link, the reply into the device.
    const auto relay = a->relay();
    ASSERT_TRUE(relay);
    // A 14-byte Ethernet header (destination MAC, source MAC and EtherType 0x0800 for IPv4),
    // followed by the SYN from the device's address.
    Bytes frame = {0x02, 0, 0, 0, 0, 1, 0x02, 0, 0, 0, 0, 9, 0x08, 0x00};
    const Bytes syn =
        testing::tcpPacket("192.168.200.1", "203.0.113.5", {.srcPort = 40001, .dstPort = 443});
    frame.insert(frame.end(), syn.begin(), syn.end());
    ASSERT_EQ(relay->handleFrame(frame), "");
    auto sent = fake.takeSent();
    ASSERT_TRUE(sent);
    EXPECT_TRUE(sent->second.outbound());
    EXPECT_EQ(testing::srcIP(sent->first), "10.1.0.2");
    EXPECT_EQ(testing::checksumProblems(sent->first), "");

    // The reply goes to the link address and to the source port the relay picked for the outgoing
    // SYN, so the relay can match it to the flow.
    const Bytes synAck = testing::tcpPacket("203.0.113.5", "10.1.0.2",
                                            {.srcPort = 443,
                                             .dstPort = testing::srcPort(sent->first),
                                             .flags = tcpSYN | tcpACK,
                                             .seq = 900,
                                             .ack = 2});
    // Cleared, so that only the reply's delivery is looked at.
    written->clear();
    fake.capture(synAck, in);
    ASSERT_TRUE(eventually([&] { return !written->empty(); }));
    const auto eth = parseEthernetFrame(written->front());
    ASSERT_TRUE(eth);
    const Bytes delivered(eth->payload.begin(), eth->payload.end());
    EXPECT_EQ(testing::dstIP(delivered), "192.168.200.1");
    EXPECT_EQ(testing::dstPort(delivered), 40001);
    EXPECT_EQ(testing::checksumProblems(delivered), "");
    // The relay takes the translated reply itself, so the reply is not also put back through the
    // DLL.
    EXPECT_FALSE(fake.takeSent()) << "a translated reply is not also put back";

    const long shutdownsBefore = fake.counts().shutdowns;
    a->stop();
    // stop shuts the handle down, and with that the receive task leaves the DLL.
    EXPECT_GT(fake.counts().shutdowns, shutdownsBefore);
    EXPECT_EQ(fake.counts().receivers, 0) << "the receive task ended with the stop";
}

}  // namespace
}  // namespace veltrano
