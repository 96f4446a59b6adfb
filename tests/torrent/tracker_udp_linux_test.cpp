#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "torrent/tracker.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

uint64_t be(const Bytes& b, size_t at, size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | b.at(at + i);
    return v;
}

void put(Bytes& b, uint64_t v, int n) {
    for (int i = n - 1; i >= 0; --i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A UDP tracker on loopback that answers each datagram through a script:
// the request in, the reply out (nullopt: silence). It keeps every request.
class FakeUdpTracker {
public:
    using Script = std::function<std::optional<Bytes>(const Bytes& request, int index)>;

    explicit FakeUdpTracker(Script script) : script_(std::move(script)) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~FakeUdpTracker() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }

    [[nodiscard]] std::string url() const { return "udp://127.0.0.1:" + std::to_string(port_); }
    std::vector<Bytes> requests() {
        std::lock_guard lock(mu_);
        return requests_;
    }

private:
    void loop() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            Bytes buf(4096);
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0,
                                         reinterpret_cast<sockaddr*>(&from), &len);
            if (n < 0) continue;
            buf.resize(static_cast<size_t>(n));
            int index;
            {
                std::lock_guard lock(mu_);
                requests_.push_back(buf);
                index = static_cast<int>(requests_.size()) - 1;
            }
            if (auto reply = script_(buf, index)) {
                ::sendto(fd_, reply->data(), reply->size(), 0, reinterpret_cast<sockaddr*>(&from),
                         len);
            }
        }
    }

    Script script_;
    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mu_;  // guards requests_
    std::vector<Bytes> requests_;
};

constexpr uint64_t kConnID = 0x1122334455667788;

// A well-behaved connect answer to `request`.
Bytes connectReply(const Bytes& request) {
    Bytes r;
    put(r, 0, 4);
    put(r, be(request, 12, 4), 4);
    put(r, kConnID, 8);
    return r;
}

Bytes announceReply(const Bytes& request, uint32_t interval, const Bytes& peers) {
    Bytes r;
    put(r, 1, 4);
    put(r, be(request, 12, 4), 4);
    put(r, interval, 4);
    put(r, 5, 4);  // leechers
    put(r, 9, 4);  // seeders
    r.insert(r.end(), peers.begin(), peers.end());
    return r;
}

Bytes cut(Bytes b, size_t n) {
    b.resize(n);
    return b;
}

AnnounceRequest sampleRequest() {
    AnnounceRequest r;
    r.port = 6881;
    r.downloaded = 0x0102030405;
    r.left = 77;
    r.infoHash.fill(0xab);
    r.peerID.fill('p');
    r.timeout = 5s;
    return r;
}

TEST(UdpTracker, ConnectThenAnnounceWithTheFixedFields) {
    const Bytes peers = {10, 0, 0, 1, 0x1a, 0xe1, 10, 0, 0, 2, 0, 80, 9, 9};  // 2 and a remainder
    FakeUdpTracker tracker([&](const Bytes& req, int index) -> std::optional<Bytes> {
        return index == 0 ? connectReply(req) : announceReply(req, 0, peers);
    });
    const AnnounceRequest r = sampleRequest();
    auto got = announceUDP(tracker.url() + "/announce", r);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->peers, (std::vector<PeerAddr>{{"10.0.0.1", 6881}, {"10.0.0.2", 80}}));
    EXPECT_EQ(got->interval, 60s);  // 0 means the default

    const auto reqs = tracker.requests();
    ASSERT_EQ(reqs.size(), 2u);
    const Bytes& c = reqs[0];
    ASSERT_EQ(c.size(), 16u);
    EXPECT_EQ(be(c, 0, 8), 0x41727101980u);
    EXPECT_EQ(be(c, 8, 4), 0u);
    const Bytes& a = reqs[1];
    ASSERT_EQ(a.size(), 98u);
    EXPECT_EQ(be(a, 0, 8), kConnID);
    EXPECT_EQ(be(a, 8, 4), 1u);
    EXPECT_EQ(Bytes(a.begin() + 16, a.begin() + 36), Bytes(20, 0xab));
    EXPECT_EQ(Bytes(a.begin() + 36, a.begin() + 56), Bytes(20, 'p'));
    EXPECT_EQ(be(a, 56, 8), 0x0102030405u);  // downloaded
    EXPECT_EQ(be(a, 64, 8), 77u);            // left
    EXPECT_EQ(be(a, 72, 8), 0u);             // uploaded
    EXPECT_EQ(be(a, 80, 4), 2u);             // started
    EXPECT_EQ(be(a, 84, 4), 0u);             // IP
    EXPECT_EQ(be(a, 88, 4), 0u);             // key
    EXPECT_EQ(be(a, 92, 4), 0xffffffffu);    // num want -1
    EXPECT_EQ(be(a, 96, 2), 6881u);
}

// Each broken answer gives its own text and nothing else goes wrong.
TEST(UdpTracker, BrokenAnswers) {
    using Reply = std::function<Bytes(const Bytes&)>;
    const auto wrongTx = [](Bytes r) {
        r[7] ^= 0xff;
        return r;
    };
    struct Case {
        const char* name;
        Reply connect;
        Reply announce;  // null: never reached
        std::string want;
    };
    const std::vector<Case> cases = {
        {"connect short", [](const Bytes& q) { return cut(connectReply(q), 15); }, nullptr,
         "UDP tracker connect reply too short"},
        {"connect wrong transaction", [&](const Bytes& q) { return wrongTx(connectReply(q)); },
         nullptr, "UDP tracker connect reply mismatch"},
        {"connect answered with an error",
         [](const Bytes& q) {
             Bytes r = connectReply(q);
             r[3] = 3;
             return r;
         },
         nullptr, "UDP tracker connect reply mismatch"},
        {"announce short", connectReply,
         [](const Bytes& q) { return cut(announceReply(q, 60, {}), 19); },
         "UDP tracker announce reply too short"},
        {"announce wrong transaction", connectReply,
         [&](const Bytes& q) { return wrongTx(announceReply(q, 60, {})); },
         "UDP tracker announce reply mismatch"},
        {"announce answered with a connect", connectReply,
         [](const Bytes& q) {
             Bytes r = announceReply(q, 60, {});
             r[3] = 0;
             return r;
         },
         "UDP tracker announce reply mismatch"},
        {"tracker error", connectReply,
         [](const Bytes& q) {
             Bytes r;
             put(r, 3, 4);
             put(r, be(q, 12, 4), 4);
             for (char ch : std::string("torrent not registered"))
                 r.push_back(static_cast<uint8_t>(ch));
             return r;
         },
         "UDP tracker error: torrent not registered"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeUdpTracker tracker([&](const Bytes& req, int index) -> std::optional<Bytes> {
            if (index == 0) return c.connect(req);
            if (!c.announce) return std::nullopt;
            return c.announce(req);
        });
        auto got = announceUDP(tracker.url(), sampleRequest());
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.want);
        EXPECT_EQ(tracker.requests().size(), c.announce ? 2u : 1u);
    }
}

TEST(UdpTracker, HugeIntervalIsBounded) {
    FakeUdpTracker tracker([](const Bytes& req, int index) -> std::optional<Bytes> {
        return index == 0 ? connectReply(req) : announceReply(req, 0xffffffff, {});
    });
    auto got = announceUDP(tracker.url(), sampleRequest());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_TRUE(got->peers.empty());
    EXPECT_EQ(got->interval, kMaxAnnounceInterval);
}

// A silent tracker ends in a time-out error of its kind; a stop ends the
// wait without it.
TEST(UdpTracker, SilenceAndStop) {
    FakeUdpTracker tracker([](const Bytes&, int) -> std::optional<Bytes> { return std::nullopt; });
    AnnounceRequest r = sampleRequest();
    r.timeout = 300ms;
    auto silent = announceUDP(tracker.url(), r);
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error().kind(), ErrorKind::timedOut);

    std::stop_source stop;
    r.timeout = 60s;
    r.stop = stop.get_token();
    std::thread stopper([&] {
        while (tracker.requests().empty()) std::this_thread::sleep_for(5ms);
        stop.request_stop();
    });
    auto stopped = announceUDP(tracker.url(), r);
    stopper.join();
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().message(), "stopped");
}

TEST(UdpTracker, BadAddresses) {
    for (const std::string url : {"udp://", "udp://:80", "udp://h:0", "udp://h:x"}) {
        SCOPED_TRACE(url);
        auto got = announceUDP(url, sampleRequest());
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), "bad tracker URL \"" + url + "\"");
    }
}

// announceAll falls through a failing UDP tracker to the next one.
TEST(UdpTracker, AnnounceAllMovesOn) {
    FakeUdpTracker bad([](const Bytes& req, int) -> std::optional<Bytes> {
        Bytes r = connectReply(req);
        r.resize(8);
        return r;
    });
    const Bytes peers = {192, 0, 2, 1, 0, 99};
    FakeUdpTracker good([&](const Bytes& req, int index) -> std::optional<Bytes> {
        return index == 0 ? connectReply(req) : announceReply(req, 120, peers);
    });
    auto got = announceAll({bad.url(), good.url()}, sampleRequest());
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->peers, (std::vector<PeerAddr>{{"192.0.2.1", 99}}));
    EXPECT_EQ(got->interval, 120s);
}

// A tracker that is slow to answer does not hold the announce up: after
// the stagger the next one is asked as well, and the first answer counts.
TEST(UdpTracker, AnnounceAllAsksTheNextTrackerWhileASlowOneMayStillAnswer) {
    std::atomic<bool> fastAnswered{false};
    FakeUdpTracker slow([&](const Bytes& req, int) -> std::optional<Bytes> {
        // Answers only once the other tracker has: it can never come first.
        for (int i = 0; i < 400 && !fastAnswered; ++i) std::this_thread::sleep_for(5ms);
        return connectReply(req);
    });
    const Bytes peers = {192, 0, 2, 1, 0, 99};
    FakeUdpTracker fast([&](const Bytes& req, int index) -> std::optional<Bytes> {
        if (index == 0) return connectReply(req);
        fastAnswered = true;
        return announceReply(req, 120, peers);
    });
    AnnounceRequest r = sampleRequest();
    r.stagger = 50ms;
    auto got = announceAll({slow.url(), fast.url()}, r);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->tracker, fast.url());
    EXPECT_EQ(got->peers, (std::vector<PeerAddr>{{"192.0.2.1", 99}}));
}

// A time-out names the tracker by host and port and what went unanswered,
// in one short line; never the address with our peer id.
TEST(UdpTracker, ATimeOutSaysWhichTrackerAndWhatFailed) {
    FakeUdpTracker silent([](const Bytes&, int) -> std::optional<Bytes> { return std::nullopt; });
    FakeUdpTracker halfway([](const Bytes& req, int index) -> std::optional<Bytes> {
        if (index == 0) return connectReply(req);
        return std::nullopt;
    });
    AnnounceRequest r = sampleRequest();
    r.timeout = 100ms;
    const std::string host = "127.0.0.1:";
    struct Case {
        std::string url, want;
    } cases[] = {
        {silent.url(),
         "tracker " + silent.url().substr(6) + ": no answer to the UDP connect within 100ms"},
        {halfway.url(),
         "tracker " + halfway.url().substr(6) + ": no answer to the UDP announce within 100ms"},
    };
    for (const Case& c : cases) {
        auto got = announceUDP(c.url, r);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), c.want);
        EXPECT_EQ(got.error().kind(), ErrorKind::timedOut);
    }

    // An HTTP tracker that takes the connection and never answers.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    const std::string where = host + std::to_string(ntohs(a.sin_port));
    auto got = announceHTTP("http://" + where + "/announce?passkey=secret", r);
    ::close(listener);
    ASSERT_FALSE(got);
    const std::string text = got.error().message();
    EXPECT_TRUE(text.starts_with("tracker " + where + ": ")) << text;
    EXPECT_EQ(text.find("peer_id"), std::string::npos) << text;
    EXPECT_EQ(text.find("passkey"), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    EXPECT_LT(text.size(), 100u) << text;
}

}  // namespace
}  // namespace veltrano
