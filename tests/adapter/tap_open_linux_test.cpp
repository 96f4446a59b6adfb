// The TAP device for real, inside a namespace of the test's own.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "adapter/tap_open.h"
#include "common/process.h"
#include "support/netns.h"
#include "support/packet_builder.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;
using testing::mustRun;
using testing::NetNamespace;

// The peer's MAC: the source of every frame written in, and the destination that the kernel's
// replies must carry.
const MacAddr kGatewayMac = {0x02, 0x00, 0x5E, 0x00, 0x00, 0x01};

// An Ethernet II header (destination, then source, then the type in network byte order), followed
// by the payload; no padding or checksum is added.
Bytes frame(const MacAddr& dst, const MacAddr& src, uint16_t type, const Bytes& payload) {
    Bytes f(dst.begin(), dst.end());
    f.insert(f.end(), src.begin(), src.end());
    f.push_back(static_cast<uint8_t>(type >> 8));
    f.push_back(static_cast<uint8_t>(type));
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// The fixed ARP request fields, then the sender's MAC and IP, a zeroed target MAC and the target
// IP: 28 bytes, which with the 14-byte header give the 42-byte minimum checked on replies.
Bytes arpRequest(const MacAddr& senderMac, const uint8_t (&senderIp)[4],
                 const uint8_t (&targetIp)[4]) {
    Bytes a = {0, 1, 8, 0, 6, 4, 0, 1};
    a.insert(a.end(), senderMac.begin(), senderMac.end());
    a.insert(a.end(), senderIp, senderIp + 4);
    a.insert(a.end(), 6, 0);
    a.insert(a.end(), targetIp, targetIp + 4);
    return a;
}

// Lower-case colon form, as ip link prints it; 17 characters plus the terminator fit the 18-byte
// buffer.
std::string macText(const MacAddr& m) {
    char out[18];
    std::snprintf(out, sizeof out, "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2], m[3], m[4],
                  m[5]);
    return out;
}

class TapDeviceLinux : public ::testing::Test {
protected:
    // Skips rather than fails where namespaces or the TUN device are out of reach.
    void SetUp() override {
        if (auto why = NetNamespace::unavailableReason()) GTEST_SKIP() << *why;
        if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "needs /dev/net/tun";
        ns_ = std::make_unique<NetNamespace>();
        ASSERT_TRUE(ns_->ok());
    }
    // The adapter, created inside the test's namespace.
    std::unique_ptr<TapDevice> openInside() {
        // An ASSERT inside the lambda only leaves the lambda, so a failed open returns null and
        // each caller asserts on the result.
        std::unique_ptr<TapDevice> tap;
        ns_->run([&] {
            auto opened = openTap("Veltrano");
            ASSERT_TRUE(opened) << opened.error().message();
            tap = std::move(*opened);
        });
        return tap;
    }
    std::string link() {
        // Gives one line per link in the test's namespace; the tests look in it for the MAC and
        // the ,UP flag.
        return mustRun({"ip", "-n", ns_->name(), "-o", "link", "show", "Veltrano"});
    }

    std::unique_ptr<NetNamespace> ns_;
};

TEST_F(TapDeviceLinux, CarriesFramesBothWaysAndVanishesWithItsHandle) {
    std::unique_ptr<TapDevice> tap = openInside();
    ASSERT_TRUE(tap);
    const std::string shown = link();
    EXPECT_NE(shown.find("link/ether " + macText(tap->mac())), std::string::npos) << shown;
    EXPECT_NE(shown.find(",UP"), std::string::npos) << "opened with its link up: " << shown;
    mustRun({"ip", "-n", ns_->name(), "addr", "add", "192.168.200.1/24", "dev", "Veltrano"});

    // A frame written in is the kernel's to answer; its reply is read out.
    ASSERT_TRUE(tap->write(frame({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, kGatewayMac, 0x0806,
                                 arpRequest(kGatewayMac, {192, 168, 200, 2}, {192, 168, 200, 1}))));
    // Reads until an ARP reply arrives: at least 42 bytes, bytes 12–13 giving the ARP type and
    // opcode byte 21 equal to 2. Other frames the kernel sends are skipped.
    auto reader = std::async(std::launch::async, [&]() -> std::optional<Bytes> {
        Bytes buffer(65536);
        while (true) {
            auto n = tap->read(buffer);
            if (!n) return std::nullopt;
            const Bytes got(buffer.begin(), buffer.begin() + static_cast<ptrdiff_t>(n->size));
            if (got.size() >= 42 && got[12] == 0x08 && got[13] == 0x06 && got[21] == 2) return got;
        }
    });
    // If no reply comes within 3 s, closing ends the blocked read with an error, so get() returns
    // nullopt instead of hanging.
    if (reader.wait_for(3s) != std::future_status::ready) tap->close();
    const auto reply = reader.get();
    ASSERT_TRUE(reply) << "no ARP reply read from the device";
    // The reply goes back to the gateway MAC and comes from the device's MAC, and its sender IP at
    // bytes 28–31 is the address just assigned.
    EXPECT_EQ(Bytes(reply->begin(), reply->begin() + 6),
              Bytes(kGatewayMac.begin(), kGatewayMac.end()));
    const MacAddr mac = tap->mac();
    EXPECT_EQ(Bytes(reply->begin() + 6, reply->begin() + 12), Bytes(mac.begin(), mac.end()));
    EXPECT_EQ(Bytes(reply->begin() + 28, reply->begin() + 32), (Bytes{192, 168, 200, 1}));

    // An IPv4 frame addressed to the device reaches a socket behind it.
    int sock = -1;
    ns_->run([&] {
        sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(5005);
        ::inet_pton(AF_INET, "192.168.200.1", &a.sin_addr);
        ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    });
    // A one-second receive timeout keeps a lost packet from blocking the test.
    timeval tv{1, 0};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const Bytes udp =
        testing::udpPacket("192.168.200.2", 7000, "192.168.200.1", 5005, {'t', 'a', 'p'});
    // The frame is addressed to the device's own MAC with the IPv4 type, so the kernel delivers it
    // to the bound socket.
    ASSERT_TRUE(tap->write(frame(tap->mac(), kGatewayMac, 0x0800, udp)));
    char buf[16];
    EXPECT_EQ(::recv(sock, buf, sizeof buf, 0), 3);
    EXPECT_EQ(std::string(buf, 3), "tap");
    ::close(sock);

    // From a thread outside the device's namespace, as the adapter's tasks may be.
    ASSERT_TRUE(tap->setMediaStatus(false));
    // Media status shows up as the link's UP flag.
    EXPECT_EQ(link().find(",UP"), std::string::npos) << link();
    ASSERT_TRUE(tap->setMediaStatus(true));
    EXPECT_NE(link().find(",UP"), std::string::npos) << link();

    // An empty frame is refused before anything reaches the device.
    auto empty = tap->write(Bytes{});
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message(), "cannot write an empty Ethernet frame to the TAP device");

    // Dropping the handle must remove the interface from the namespace.
    tap.reset();
    ns_->run(
        [] { EXPECT_EQ(::if_nametoindex("Veltrano"), 0u) << "the device outlived its handle"; });
}

// Frames that wait together come out of one batch read, each whole in a
// buffer of its own; a batch never waits for more than its first frame.
TEST_F(TapDeviceLinux, ABatchReadTakesTheFramesAlreadyWaiting) {
    std::unique_ptr<TapDevice> tap = openInside();
    ASSERT_TRUE(tap);
    // Batch reads come through a separate interface that the Linux device also implements.
    auto* batches = dynamic_cast<TapBatchReader*>(tap.get());
    ASSERT_NE(batches, nullptr) << "the Linux device reads in batches";
    mustRun({"ip", "-n", ns_->name(), "addr", "add", "192.168.200.1/24", "dev", "Veltrano"});
    // Three ARP requests from three senders: three replies the kernel
    // queues on the device at once.
    for (const uint8_t host : {2, 3, 4}) {
        ASSERT_TRUE(
            tap->write(frame({0xff, 0xff, 0xff, 0xff, 0xff, 0xff}, kGatewayMac, 0x0806,
                             arpRequest(kGatewayMac, {192, 168, 200, host}, {192, 168, 200, 1}))));
    }
    // Gives the kernel time to queue all three replies before the first read.
    std::this_thread::sleep_for(300ms);
    // Eight buffers of 64 KiB each; frames[i].size tells how much of buffers[i] the i-th frame
    // filled.
    std::vector<Bytes> storage(8, Bytes(65536));
    std::vector<MutableBytes> buffers(storage.begin(), storage.end());
    std::vector<TapFrame> frames(buffers.size());
    std::set<uint8_t> repliedTo;
    size_t batchesRead = 0;
    // Up to five reads, each under the same 3 s close-on-timeout guard; the loop stops once all
    // three replies are seen.
    while (repliedTo.size() < 3 && batchesRead < 5) {
        auto got =
            std::async(std::launch::async, [&] { return batches->readBatch(buffers, frames); });
        if (got.wait_for(3s) != std::future_status::ready) tap->close();
        auto n = got.get();
        ASSERT_TRUE(n) << n.error().message();
        ASSERT_GE(*n, 1u);
        ASSERT_LE(*n, buffers.size());
        ++batchesRead;
        for (size_t i = 0; i < *n; ++i) {
            const ConstBytes f = ConstBytes(buffers[i]).first(frames[i].size);
            // Byte 41 is the last byte of the reply's target IP, which is the host that asked: 2,
            // 3 or 4.
            if (f.size() >= 42 && f[12] == 0x08 && f[13] == 0x06 && f[21] == 2)
                repliedTo.insert(f[41]);
        }
    }
    EXPECT_EQ(repliedTo, (std::set<uint8_t>{2, 3, 4}));
    // All three replies were waiting together, so a single read must return them.
    EXPECT_EQ(batchesRead, 1u) << "replies that waited together came in several reads";
}

TEST_F(TapDeviceLinux, CloseEndsABlockedRead) {
    std::unique_ptr<TapDevice> tap = openInside();
    ASSERT_TRUE(tap);
    // Link down: nothing of the kernel's own (IPv6 discovery) arrives to read.
    ASSERT_TRUE(tap->setMediaStatus(false));
    auto reader = std::async(std::launch::async, [&] {
        Bytes buffer(65536);
        return tap->read(buffer);
    });
    // The read is still blocked after 300 ms, which shows it waits rather than returning empty.
    EXPECT_EQ(reader.wait_for(300ms), std::future_status::timeout);
    tap->close();
    // A close from this thread wakes the reader within 5 s with a closed-device error.
    ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
    auto r = reader.get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the TAP device is closed");
    tap->close();  // a second close does nothing
    // After close, writes and media changes fail as well.
    EXPECT_FALSE(tap->write(Bytes{1, 2, 3}));
    EXPECT_FALSE(tap->setMediaStatus(true));
    // Closed is gone, not only down: the name is free for the next open.
    ns_->run([] { EXPECT_EQ(::if_nametoindex("Veltrano"), 0u); });
}

}  // namespace
}  // namespace veltrano
