/*
 * Tests HttpClient against a real HttpServer on loopback. SetUp binds the server to an OS-chosen
 * port and serves on its own thread, and TearDown shuts it down before joining. The tests cover
 * plain, HEAD and range requests, streaming through onBody, the traffic sink's byte counts,
 * stopping and timeouts, and the local address connections leave from.
 */
#include "common/http_client.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/http_server.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;

// A loopback server whose routes answer what the tests look at.
class HttpClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        RouteTable routes;
        routes.add({.path = "/echo", .handler = [](const HttpRequest& req, HttpResponse& res) {
                        // Echoes the request's Range and the address the server saw the client at,
                        // for the range and bound-address tests.
                        res.setHeader("X-Range", req.header("Range"));
                        res.setHeader("X-Peer", req.remoteAddr);
                        res.status = 206;
                        // Only the range these tests ask for is cut.
                        res.body =
                            std::string(req.header("Range") == "bytes=10-19" ? 10 : 5000, 'x');
                    }});
        routes.add({.path = "/slow", .handler = [](const HttpRequest&, HttpResponse& res) {
                        // Sleeping 2500ms outlasts the 200ms stop, the 300ms header timeout and
                        // the 2s bound those tests check.
                        std::this_thread::sleep_for(2500ms);
                        res.body = "late";
                    }});
        routes.add({.path = "/", .handler = [](const HttpRequest&, HttpResponse& res) {
                        writeError(res, 404, "404 page not found");
                    }});
        server_ = std::make_unique<HttpServer>(std::move(routes));
        // Port 0 lets the OS pick a free port, and port() is read afterwards to build base_.
        ASSERT_TRUE(server_->bind("127.0.0.1:0"));
        serving_ = std::thread([this] { (void)server_->serve(); });
        base_ = "http://127.0.0.1:" + std::to_string(server_->port());
    }
    // Shutdown must come before the join, because serve otherwise keeps the thread running.
    void TearDown() override {
        (void)server_->shutdown(5s);
        serving_.join();
    }
    std::unique_ptr<HttpServer> server_;
    std::thread serving_;
    std::string base_;
};

TEST_F(HttpClientTest, GetHeadRangeAndAnyStatusIsAnAnswer) {
    HttpClient client;
    HttpClientRequest get;
    get.url = base_ + "/echo";
    get.headers = {{"Range", "bytes=10-19"}};
    auto r = client.send(get);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 206);
    EXPECT_TRUE(r->statusLine.starts_with("HTTP/1.1 206")) << r->statusLine;
    // The header was sent as X-Range and is read back as x-range, so the lookup ignores case.
    EXPECT_EQ(r->header("x-range"), "bytes=10-19");
    EXPECT_EQ(r->body, std::string(10, 'x'));  // the server cut the range

    HttpClientRequest head = get;
    head.method = "HEAD";
    r = client.send(head);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 206);
    EXPECT_TRUE(r->body.empty());

    get.url = base_ + "/missing";
    get.headers.clear();
    r = client.send(get);
    ASSERT_TRUE(r);
    // A 404 is still a successful send: the status is part of the answer, not an error.
    EXPECT_EQ(r->status, 404);
    EXPECT_EQ(r->body, "404 page not found\n");
}

TEST_F(HttpClientTest, StreamsTheBodyAndStopsWhenTheReceiverSaysSo) {
    HttpClient client;
    HttpClientRequest req;
    req.url = base_ + "/echo";
    size_t received = 0;
    // Returning true accepts each chunk. The body goes only to the receiver, so r->body stays
    // empty while received reaches 5000.
    req.onBody = [&](std::string_view chunk) {
        received += chunk.size();
        return true;
    };
    auto r = client.send(req);
    ASSERT_TRUE(r);
    EXPECT_EQ(received, 5000u);
    EXPECT_TRUE(r->body.empty());

    // Returning false ends the transfer, and send fails with "stopped by the receiver".
    req.onBody = [](std::string_view) { return false; };
    r = client.send(req);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("stopped by the receiver"), std::string::npos)
        << r.error().message();
}

// What a transfer moves is told as it moves: every header line and body
// byte that arrived (also of a transfer the receiver ended), and the
// request's own bytes.
TEST_F(HttpClientTest, TheTrafficSinkHearsEveryByteThatMoved) {
    HttpClient client;
    int64_t up = 0, down = 0;
    client.setTrafficSink([&](int64_t u, int64_t d) {
        up += u;
        down += d;
    });
    // The header bytes as the server wrote them: the status line and each
    // "Name: value" line with their CRLF, and the empty line.
    auto headerBytes = [](const HttpAnswer& a) {
        // The status line plus its CRLF and the final empty line's CRLF. Each header then adds
        // name, ": ", value and CRLF, so "X-Range: bytes=10-19" adds 7+2+11+2 = 22.
        int64_t n = static_cast<int64_t>(a.statusLine.size()) + 2 + 2;
        for (const auto& [name, value] : a.headers)
            n += static_cast<int64_t>(name.size() + 2 + value.size() + 2);
        return n;
    };
    const struct {
        const char* method;
        const char* path;
        int64_t body;
    } cases[] = {{"GET", "/echo", 5000}, {"HEAD", "/echo", 0}, {"GET", "/missing", 19}};
    for (const auto& c : cases) {
        up = down = 0;
        HttpClientRequest req;
        req.method = c.method;
        req.url = base_ + c.path;
        auto r = client.send(req);
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_EQ(down, c.body + headerBytes(*r)) << c.method << " " << c.path;
        const std::string requestLine = std::string(c.method) + " " + c.path + " HTTP/1.1\r\n";
        // Only a lower bound is checked, because the client adds its own headers after the request
        // line.
        EXPECT_GT(up, static_cast<int64_t>(requestLine.size())) << c.method << " " << c.path;
    }

    up = down = 0;
    HttpClientRequest req;
    req.url = base_ + "/echo";
    int64_t taken = 0;
    req.onBody = [&](std::string_view chunk) {
        taken += static_cast<int64_t>(chunk.size());
        return false;
    };
    ASSERT_FALSE(client.send(req));
    EXPECT_GT(taken, 0);
    // down must exceed what the receiver took, because the headers and the refused chunk were
    // still counted.
    EXPECT_GT(down, taken) << "the headers and the refused bytes arrived all the same";
    EXPECT_GT(up, 0);
}

TEST_F(HttpClientTest, AStopOrAHeaderTimeOutEndsAWaitingRequest) {
    HttpClient client;
    HttpClientRequest req;
    req.url = base_ + "/slow";
    std::stop_source stop;
    // The token is triggered after 200ms while /slow is still sleeping. send must then fail with
    // ": stopped" well before the handler answers.
    req.stop = stop.get_token();
    std::thread stopper([&] {
        std::this_thread::sleep_for(200ms);
        stop.request_stop();
    });
    auto start = std::chrono::steady_clock::now();
    auto r = client.send(req);
    stopper.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().ends_with(": stopped")) << r.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

    HttpClientRequest timed;
    timed.url = base_ + "/slow";
    timed.connectTimeout = 200ms;
    // The connect succeeds at once on loopback, so the 300ms header timeout is what ends the wait.
    timed.headerTimeout = 300ms;
    r = client.send(timed);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("no answer within 300ms"), std::string::npos)
        << r.error().message();
}

TEST_F(HttpClientTest, ConnectionsLeaveFromTheBoundAddress) {
    // Any 127.0.0.0/8 address is this machine's.
    HttpClient bound({"127.0.0.2", ""});
    HttpClientRequest req;
    req.url = base_ + "/echo";
    auto r = bound.send(req);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->header("X-Peer"), "127.0.0.2");

    // Binding to an address this machine does not have fails, so send fails.
    HttpClient wrong({"192.0.2.123", ""});  // not an address of this machine
    EXPECT_FALSE(wrong.send(req));
    // A value that does not parse as an address leaves the choice to the OS, and the send
    // succeeds.
    HttpClient unset({"not-an-ip", ""});  // the OS chooses
    EXPECT_TRUE(unset.send(req));
}

}  // namespace
}  // namespace veltrano
