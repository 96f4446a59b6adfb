#include "torrent/tracker.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "torrent/bencode.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;

AnnounceRequest sampleRequest() {
    AnnounceRequest r;
    r.port = 6881;
    r.downloaded = 1234;
    r.left = 99;
    for (size_t i = 0; i < 20; ++i) {
        r.infoHash[i] = static_cast<uint8_t>(i * 13);  // holds bytes that need escaping
        r.peerID[i] = static_cast<uint8_t>('A' + i);
    }
    r.timeout = 5s;
    return r;
}

std::string compact(const std::vector<std::pair<std::array<uint8_t, 4>, int>>& peers) {
    std::string out;
    for (const auto& [ip, port] : peers) {
        out.append(reinterpret_cast<const char*>(ip.data()), 4);
        out += static_cast<char>(port >> 8);
        out += static_cast<char>(port & 0xff);
    }
    return out;
}

TEST(Tracker, AnnounceURLKeepsTheQueryAndEscapesTheHashes) {
    const AnnounceRequest r = sampleRequest();
    const std::string params =
        "info_hash=%00%0D%1A%274AN%5Bhu%82%8F%9C%A9%B6%C3%D0%DD%EA%F7"
        "&peer_id=ABCDEFGHIJKLMNOPQRST&port=6881&uploaded=0&downloaded=1234&left=99"
        "&compact=1&event=started";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"http://t.example/announce", "http://t.example/announce?" + params},
        {"https://t.example:8443/a?key=v", "https://t.example:8443/a?key=v&" + params},
        {"http://t.example/a?key=v#frag", "http://t.example/a?key=v&" + params},
        {"http://[::1]:80/a", "http://[::1]:80/a?" + params},
    };
    for (const auto& [tracker, want] : cases) {
        auto got = announceURL(tracker, r);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, want);
    }
    for (const std::string bad : {"http://", "http:///x", "http://h:/x", "http://h:99999/",
                                  "http://h:8x/", "http://a b/", "http://[::1/"}) {
        SCOPED_TRACE(bad);
        auto got = announceURL(bad, r);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), "bad tracker URL \"" + bad + "\"");
    }
}

TEST(Tracker, ReadsAnswersAndRefusesGarbage) {
    struct Case {
        std::string body;
        std::string error;  // empty: a success
        size_t peers = 0;
        std::chrono::seconds interval{60};
    };
    const std::string twoPeers = compact({{{10, 0, 0, 1}, 6881}, {{10, 0, 0, 2}, 51413}});
    const std::vector<Case> cases = {
        {"<html>oops</html>", "tracker returned bad data: bencode: bad string (no colon)"},
        {"", "tracker returned bad data: bencode: empty input"},
        {"d8:intervali1800e5:peers12:" + twoPeers.substr(0, 5),
         "tracker returned bad data: bencode: string overruns input"},
        {"le", "tracker returned bad data: bencode: top level is not a dict"},
        {"d14:failure reason12:not approvede", "tracker refused: not approved"},
        {"d14:failure reasoni5e8:intervali7ee", "", 0, 7s},  // not a text: no refusal
        {"d8:intervali0e5:peers0:e", "", 0, 60s},
        {"d8:intervali-5ee", "", 0, 60s},
        {"d8:intervali99999999999999ee", "", 0, kMaxAnnounceInterval},
        {"d8:interval4:1800e", "", 0, 60s},
        {"d8:intervali900e5:peers12:" + twoPeers + "e", "", 2, 900s},
        {"d5:peers13:" + twoPeers + "xe", "", 2},  // a short remainder is dropped
        {"d5:peers5:" + twoPeers.substr(0, 5) + "e", "", 0},
        {"d5:peers6:" + compact({{{1, 2, 3, 4}, 0}}) + "e", "", 0},  // port 0 is no peer
        {"d5:peersi5ee", "", 0},
        {"d5:peersld2:ip8:10.0.0.74:porti80eed2:ip1:x4:porti0eed4:porti1eei3ed2:ip3:::14:"
         "porti70000eed2:ip3:::14:porti2eeee",
         "", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        auto got = readHTTPAnnounce(c.body);
        if (!c.error.empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error().message(), c.error);
            continue;
        }
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->peers.size(), c.peers);
        EXPECT_EQ(got->interval, c.interval);
    }
    auto peers = readHTTPAnnounce("d5:peers12:" + twoPeers + "e");
    ASSERT_TRUE(peers);
    EXPECT_EQ(peers->peers, (std::vector<PeerAddr>{{"10.0.0.1", 6881}, {"10.0.0.2", 51413}}));
    auto listed = readHTTPAnnounce("d5:peersld2:ip8:10.0.0.74:porti80eed2:ip3:::14:porti2eeee");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->peers, (std::vector<PeerAddr>{{"10.0.0.7", 80}, {"::1", 2}}));
}

// A loopback tracker whose answer is picked by path; it records the query
// of every announce it gets.
class HttpTrackerTest : public ::testing::Test {
protected:
    void SetUp() override {
        server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
            {
                std::lock_guard lock(mu_);
                seen_.push_back(req);
            }
            if (req.path == "/ok") {
                res.set_content(
                    "d8:intervali1800e5:peers6:" + compact({{{10, 1, 2, 3}, 7000}}) + "e",
                    "text/plain");
            } else if (req.path == "/refuse") {
                res.status = 400;
                res.set_content("d14:failure reason17:unregistered hashe", "text/plain");
            } else if (req.path == "/broken") {
                res.status = 500;
                res.set_content("Internal Server Error", "text/plain");
            } else if (req.path == "/big") {
                // More than the 1 MiB read: cut, so the string overruns.
                res.set_content("d5:peers2000000:" + std::string(2000000, 'x') + "e", "text/plain");
            } else {
                res.status = 404;
            }
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        base_ = "http://127.0.0.1:" + std::to_string(port_);
    }
    void TearDown() override {
        server_.stop();
        thread_.join();
    }

    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::string base_;
    std::mutex mu_;  // guards seen_
    std::vector<httplib::Request> seen_;
};

TEST_F(HttpTrackerTest, AnnouncesWithTheFixedParameters) {
    const AnnounceRequest r = sampleRequest();
    auto got = announceHTTP(base_ + "/ok?passkey=abc", r);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->peers, (std::vector<PeerAddr>{{"10.1.2.3", 7000}}));
    EXPECT_EQ(got->interval, 1800s);
    std::lock_guard lock(mu_);
    ASSERT_EQ(seen_.size(), 1u);
    const auto& q = seen_[0];
    EXPECT_EQ(q.get_param_value("passkey"), "abc");
    EXPECT_EQ(q.get_param_value("info_hash"),
              std::string(reinterpret_cast<const char*>(r.infoHash.data()), 20));
    EXPECT_EQ(q.get_param_value("peer_id"), "ABCDEFGHIJKLMNOPQRST");
    EXPECT_EQ(q.get_param_value("port"), "6881");
    EXPECT_EQ(q.get_param_value("uploaded"), "0");
    EXPECT_EQ(q.get_param_value("downloaded"), "1234");
    EXPECT_EQ(q.get_param_value("left"), "99");
    EXPECT_EQ(q.get_param_value("compact"), "1");
    EXPECT_EQ(q.get_param_value("event"), "started");
}

TEST_F(HttpTrackerTest, ErrorsOfBadAnswers) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/refuse", "tracker refused: unregistered hash"},
        {"/broken", "tracker returned bad data: bencode: bad string (no colon)"},
        {"/missing", "tracker returned bad data: bencode: empty input"},
        {"/big", "tracker returned bad data: bencode: string overruns input"},
    };
    for (const auto& [path, want] : cases) {
        SCOPED_TRACE(path);
        auto got = announceHTTP(base_ + path, sampleRequest());
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), want);
    }
}

TEST_F(HttpTrackerTest, AnnounceAllTakesTheFirstThatAnswers) {
    const AnnounceRequest r = sampleRequest();
    auto got = announceAll({"wss://t.example/x", "HTTP://upper/skipped", base_ + "/refuse",
                            base_ + "/ok", base_ + "/broken"},
                           r);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->peers.size(), 1u);
    {
        std::lock_guard lock(mu_);
        ASSERT_EQ(seen_.size(), 2u);  // /broken never asked
    }
    auto allFail = announceAll({base_ + "/broken", "ws://x", base_ + "/refuse"}, r);
    ASSERT_FALSE(allFail);
    EXPECT_EQ(allFail.error().message(), "tracker refused: unregistered hash");
    for (const std::vector<std::string>& none :
         {std::vector<std::string>{}, {"wss://a", "dht://b", "UDP://c", ""}}) {
        auto unusable = announceAll(none, r);
        ASSERT_FALSE(unusable);
        EXPECT_EQ(unusable.error().message(), "no usable tracker URL (need http:// or udp://)");
    }
}

}  // namespace
}  // namespace veltrano
