// The server on the wire: requests written byte for byte as careless or
// hostile clients send them, and what comes back.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/http_server.h"

namespace veltrano {
namespace {

// Sends `request` on a fresh connection and returns everything the server
// writes until it closes the connection.
// A connection to the server on loopback whose reads give up after
// `timeoutS` seconds; -1 when it could not connect.
int connectTo(int port, int timeoutS = 5) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // SO_RCVTIMEO makes a recv that waits longer than timeoutS seconds with nothing to read return
    // -1. readToEnd then stops, so a server that never closes the connection makes the test fail
    // instead of hang.
    timeval tv{timeoutS, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // When connect fails the socket is closed before returning -1, and callers assert on the -1.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// MSG_NOSIGNAL keeps a send on a connection the server has already closed from raising SIGPIPE and
// ending the test process. The result is ignored because several tests keep sending after the
// server has answered and hung up.
void sendText(int fd, std::string_view text) {
    (void)::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
}

// Everything the server writes until it closes the connection (or the read
// times out), and closes our end.
std::string readToEnd(int fd) {
    std::string out;
    char buf[65536];
    while (true) {
        // recv returns 0 when the server closes and a negative value on timeout or error, so
        // either one ends the loop with whatever has arrived so far.
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

// On a failed connect the returned text does not start with a status line, so answers() yields
// nothing and the callers' size assertions report the failure.
std::string exchange(int port, const std::string& request) {
    const int fd = connectTo(port);
    if (fd < 0) return "connect failed";
    sendText(fd, request);
    return readToEnd(fd);
}

// status comes from the status line, head holds the status line and headers without the blank line
// that ends them, and body is cut to the Content-Length in head.
struct Answer {
    int status = 0;
    std::string head;
    std::string body;
};

// The answers in `raw`, in order (each framed by its Content-Length).
std::vector<Answer> answers(std::string raw) {
    std::vector<Answer> out;
    // Parsing stops at the first text that is not a status line or has no blank line after it, so
    // a cut-off or unexpected tail adds no answer.
    while (raw.starts_with("HTTP/1.1 ")) {
        const size_t end = raw.find("\r\n\r\n");
        if (end == std::string::npos) break;
        Answer a;
        // The nine characters of "HTTP/1.1 " come first, so the three after them are the code:
        // "HTTP/1.1 413 Payload Too Large" gives 413.
        a.status = std::stoi(raw.substr(9, 3));
        a.head = raw.substr(0, end);
        raw.erase(0, end + 4);
        // An interim 100 answer has no body, so it is stored and the loop goes on to the final
        // answer on the same connection.
        if (a.status == 100) {
            out.push_back(a);
            continue;
        }
        const size_t cl = a.head.find("Content-Length: ");
        // The 16 skipped characters are "Content-Length: ", and stoul stops at the following \r.
        // An answer without that header is read as having no body.
        const size_t len = cl == std::string::npos ? 0 : std::stoul(a.head.substr(cl + 16));
        a.body = raw.substr(0, len);
        // min keeps a short read from erasing past the end. An answer to HEAD with a nonzero
        // length is read with an empty body only when nothing follows it, as in
        // KeepsConnectionsAliveAsTheVersionSays.
        raw.erase(0, std::min(len, raw.size()));
        out.push_back(a);
    }
    return out;
}

// Each test gets a server on a kernel-chosen loopback port with three routes. "/" answers every
// unknown path with 404. "/echo" reports method, body length and the first 40 body bytes, and
// accepts up to 1 MiB. "/post" takes POST only and returns the body.
class ServerOnTheWire : public testing::Test {
protected:
    void SetUp() override {
        RouteTable routes;
        routes.add({.path = "/", .handler = [](const HttpRequest&, HttpResponse& res) {
                        writeError(res, 404, "404 page not found");
                    }});
        routes.add({.path = "/echo",
                    .handler =
                        [](const HttpRequest& req, HttpResponse& res) {
                            writeJSON(res, Json{{"method", req.method},
                                                {"length", req.body.size()},
                                                {"body", req.body.substr(0, 40)}});
                        },
                    .maxBody = 1u << 20});
        routes.add({.path = "/post",
                    .methods = Methods::postOnly,
                    .handler = [](const HttpRequest& req, HttpResponse& res) {
                        writeJSON(res, Json{{"body", req.body}});
                    }});
        server_ = std::make_unique<HttpServer>(std::move(routes));
        // Port 0 lets the kernel choose a free port, which port() reports after the bind.
        ASSERT_TRUE(server_->bind("127.0.0.1:0"));
        // serve() blocks, so it runs on its own thread until TearDown's shutdown makes it return.
        serving_ = std::thread([this] { (void)server_->serve(); });
    }
    void TearDown() override {
        (void)server_->shutdown(std::chrono::seconds(5));
        // The join must come after shutdown, or it would wait for a serve() that never returns.
        serving_.join();
    }
    int port() const { return server_->port(); }

    std::unique_ptr<HttpServer> server_;
    std::thread serving_;
};

TEST_F(ServerOnTheWire, EveryWholeRequestReachesTheRouteTable) {
    // This 100000-byte body is far below the 1 MiB limit of /echo, and the echo keeps only its
    // first 40 bytes, hence the 40 'a's expected.
    const std::string big(100000, 'a');
    struct Case {
        const char* what;
        std::string request;
        int status;
        std::string body;
    };
    const Case cases[] = {
        {"POST with neither length nor coding: an empty body",
         "POST /post HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 200,
         "{\"body\":\"\"}\n"},
        {"a lower-case method meets the route's own method rule",
         "post /post HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: "
         "2\r\n\r\n{}",
         405, "POST only\n"},
        {"a GET's body is kept",
         "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Length: "
         "7\r\n\r\n{\"a\":1}",
         200, "{\"method\":\"GET\",\"length\":7,\"body\":\"{\\\"a\\\":1}\"}\n"},
        {"a big form-encoded body is a body like any other",
         "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: "
         "application/x-www-form-urlencoded\r\nContent-Length: 100000\r\n\r\n" +
             big,
         200,
         "{\"method\":\"POST\",\"length\":100000,\"body\":\"" + std::string(40, 'a') + "\"}\n"},
        {"a chunked body, extensions and trailers dropped",
         "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nTransfer-Encoding: "
         "chunked\r\n\r\n"
         "3;ext=1\r\nabc\r\n2\r\nde\r\n0\r\nX-Trailer: 1\r\n\r\n",
         200, "{\"method\":\"POST\",\"length\":5,\"body\":\"abcde\"}\n"},
        {"HTTP/1.0 without Host, bare line feeds",
         "PUT /echo?x=1 HTTP/1.0\nContent-Length: 2\n\nhi", 200,
         "{\"method\":\"PUT\",\"length\":2,\"body\":\"hi\"}\n"},
        {"a percent-encoded path is decoded before the exact match",
         "GET /%65cho HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 200,
         "{\"method\":\"GET\",\"length\":0,\"body\":\"\"}\n"},
    };
    // Each case ends its connection with Connection: close or HTTP/1.0, so the server closes after
    // one answer and readToEnd returns without waiting for its timeout.
    for (const Case& c : cases) {
        const auto got = answers(exchange(port(), c.request));
        ASSERT_EQ(got.size(), 1u) << c.what;
        EXPECT_EQ(got[0].status, c.status) << c.what;
        EXPECT_EQ(got[0].body, c.body) << c.what;
    }
}

TEST_F(ServerOnTheWire, WhatTheServerAnswersItselfIsPlainTextWithAReason) {
    struct Case {
        const char* what;
        std::string request;
        int status;
        std::string bodyStart;
    };
    const Case cases[] = {
        {"no version", "GET /echo\r\n\r\n", 400, "bad request: "},
        {"a method that is no token", "G(T /echo HTTP/1.1\r\n\r\n", 400, "bad request: "},
        {"an unknown version", "GET /echo HTTP/2.0\r\n\r\n", 505, "HTTP version not supported"},
        {"a folded header", "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n folded\r\n\r\n", 400,
         "bad request: "},
        {"a broken header line", "GET /echo HTTP/1.1\r\nno colon here\r\n\r\n", 400,
         "bad request: "},
        {"a length that is no number", "POST /echo HTTP/1.1\r\nContent-Length: -5\r\n\r\n", 400,
         "bad request: Content-Length"},
        {"two lengths", "POST /echo HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
         400, "bad request: "},
        {"a body over the limit", "POST /echo HTTP/1.1\r\nContent-Length: 100000000\r\n\r\n", 413,
         "request body too large: at most 1048576 bytes here"},
        {"an unknown coding", "POST /echo HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", 501,
         "transfer coding not supported"},
        {"a broken chunk", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400,
         "bad request: the chunked body"},
        {"a head without end", "GET /echo HTTP/1.1\r\nX-Big: " + std::string(70000, 'b'), 431,
         "request header fields too large"},
    };
    // Most of these requests do not ask to close. The Connection: close check below is therefore
    // also what lets readToEnd finish quickly after each of the server's own error answers.
    for (const Case& c : cases) {
        const auto got = answers(exchange(port(), c.request));
        ASSERT_EQ(got.size(), 1u) << c.what;
        EXPECT_EQ(got[0].status, c.status) << c.what;
        EXPECT_TRUE(got[0].body.starts_with(c.bodyStart)) << c.what << ": " << got[0].body;
        EXPECT_TRUE(got[0].body.ends_with("\n")) << c.what;
        EXPECT_NE(got[0].head.find("Content-Type: text/plain; charset=utf-8"), std::string::npos)
            << c.what;
        EXPECT_NE(got[0].head.find("X-Content-Type-Options: nosniff"), std::string::npos) << c.what;
        EXPECT_NE(got[0].head.find("Connection: close"), std::string::npos) << c.what;
    }
}

TEST_F(ServerOnTheWire, KeepsConnectionsAliveAsTheVersionSays) {
    // Pipelined on one connection; the last asks to close it.
    const auto three =
        answers(exchange(port(),
                         "GET /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                         "POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: "
                         "100-continue\r\nContent-Length: 3\r\n\r\nabc"
                         "HEAD /echo HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
    // Four answers for three requests: the POST's Expect header adds a 100 answer before its 200.
    ASSERT_EQ(three.size(), 4u);
    EXPECT_EQ(three[0].status, 200);
    EXPECT_EQ(three[1].status, 100);
    EXPECT_EQ(three[2].body, "{\"method\":\"POST\",\"length\":3,\"body\":\"abc\"}\n");
    EXPECT_EQ(three[3].status, 200);
    // 39 is the length of {"method":"HEAD","length":0,"body":""} and its newline. A HEAD answer
    // announces the length the body would have had, but sends no body.
    EXPECT_NE(three[3].head.find("Content-Length: 39"), std::string::npos) << three[3].head;
    EXPECT_EQ(three[3].body, "") << "a HEAD answer has no body";
    // HTTP/1.0 closes after one answer unless asked to keep the connection.
    const auto one =
        answers(exchange(port(), "GET /echo HTTP/1.0\r\n\r\nGET /echo HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(one.size(), 1u);
}

// A server of its own, with the limits a test gives it.
class LimitedServer {
public:
    // "/" answers "page" for any path, and "/small" takes POST only, limits the body to 1000 bytes
    // and answers the body's length.
    LimitedServer(ServerLimits limits, RequestGate gate = {}) {
        RouteTable routes;
        routes.add({.path = "/", .handler = [](const HttpRequest&, HttpResponse& res) {
                        writeJSON(res, "page");
                    }});
        routes.add({.path = "/small",
                    .methods = Methods::postOnly,
                    .handler = [](const HttpRequest& req,
                                  HttpResponse& res) { writeJSON(res, req.body.size()); },
                    .maxBody = 1000});
        if (gate) routes.setGate(std::move(gate));
        server_ = std::make_unique<HttpServer>(std::move(routes), limits);
        // serve() is started only after a successful bind. The destructor therefore joins only a
        // started thread, and tests check ok() before using port().
        ok_ = server_->bind("127.0.0.1:0").has_value();
        if (ok_) serving_ = std::thread([this] { (void)server_->serve(); });
    }
    ~LimitedServer() {
        (void)server_->shutdown(std::chrono::seconds(5));
        if (serving_.joinable()) serving_.join();
    }
    bool ok() const { return ok_; }
    int port() const { return server_->port(); }

private:
    std::unique_ptr<HttpServer> server_;
    std::thread serving_;
    bool ok_ = false;
};

TEST_F(ServerOnTheWire, RefusesAnOversizedBodyBeforeReadingIt) {
    // No body is ever sent: the answer comes from the head alone, and no
    // "100 Continue" invites the body first.
    for (const char* expect : {"", "Expect: 100-continue\r\n"}) {
        const auto got =
            answers(exchange(port(), std::string("POST /echo HTTP/1.1\r\nHost: 127.0.0.1\r\n") +
                                         expect + "Content-Length: 2000000\r\n\r\n"));
        ASSERT_EQ(got.size(), 1u) << expect;
        EXPECT_EQ(got[0].status, 413);
        EXPECT_EQ(got[0].body, "request body too large: at most 1048576 bytes here\n");
    }
    // A chunked body is cut where it passes the limit.
    LimitedServer small{ServerLimits{}};
    ASSERT_TRUE(small.ok());
    const int fd = connectTo(small.port());
    ASSERT_GE(fd, 0);
    // Chunk sizes are hexadecimal: 0x100 is 256 and 0x400 is 1024 bytes. 256 + 1024 = 1280 is over
    // the 1000 allowed on /small, so the 413 comes during the second chunk without any final chunk
    // being sent.
    sendText(fd,
             "POST /small HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
             "100\r\n" +
                 std::string(256, 'x') + "\r\n400\r\n" + std::string(1024, 'y') + "\r\n");
    const auto got = answers(readToEnd(fd));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, 413);
}

TEST(HttpServerLimits, TheGateAnswersBeforeTheBodyIsRead) {
    std::atomic<int> asked{0};
    // The gate checks that it sees an empty body and filled-in local and remote addresses. It lets
    // a request through only with X-Let-In: yes, and then adds a cookie to the answer.
    LimitedServer server{ServerLimits{},
                         [&asked](HttpRequest& head) -> std::optional<HttpResponse> {
                             ++asked;
                             EXPECT_EQ(head.body, "");
                             EXPECT_EQ(head.remoteAddr, "127.0.0.1");
                             EXPECT_NE(head.remotePort, 0);
                             EXPECT_EQ(head.localAddr, "127.0.0.1");
                             EXPECT_NE(head.localPort, 0);
                             if (head.header("X-Let-In") == "yes") {
                                 head.extraResponseHeaders.emplace_back("Set-Cookie", "s=1");
                                 return std::nullopt;
                             }
                             HttpResponse no;
                             writeError(no, 403, "forbidden: not you");
                             return no;
                         }};
    ASSERT_TRUE(server.ok());
    // The body is announced and never sent.
    auto got = answers(exchange(server.port(),
                                "POST /small HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
                                "500\r\n\r\n"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, 403);
    got = answers(exchange(server.port(),
                           "POST /small HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Let-In: yes\r\n"
                           "Connection: close\r\nContent-Length: 3\r\n\r\nabc"));
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, 200);
    // The handler saw the 3-byte body read after the gate passed the head.
    EXPECT_EQ(got[0].body, "3\n");
    EXPECT_NE(got[0].head.find("Set-Cookie: s=1"), std::string::npos) << got[0].head;
    // The gate is asked once for each of the two requests.
    EXPECT_EQ(asked, 2);
}

TEST(HttpServerLimits, AHeadOrBodyThatTricklesIsCutOff) {
    LimitedServer server{ServerLimits{.headDeadline = std::chrono::milliseconds(1000),
                                      .bodyGrace = std::chrono::milliseconds(1000),
                                      .minBodyRate = 1000}};
    ASSERT_TRUE(server.ok());
    struct Case {
        const char* what;
        std::string start;
        // The server's deadlines are one second each, so a drip every 100 ms keeps bytes coming
        // well inside any single read wait while the whole never completes. The 200 sends bound
        // the drip at 20 seconds.
        std::string drip;  // sent every 100 ms, for ever
        const char* answer;
    };
    const Case cases[] = {
        {"a head that never ends", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", "X-A: 1\r\n",
         "request timeout: the request was not sent in time\n"},
        {"a chunked body that never ends",
         "POST /small HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n",
         "0001\r\nz\r\n", "request timeout: the body was not sent in time\n"},
        {"a body that comes too slowly",
         "POST /small HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 900\r\n\r\n", "z",
         "request timeout: the body was not sent in time\n"},
    };
    for (const Case& c : cases) {
        // Given up after 20 s: a server that never ends it fails the case.
        const int fd = connectTo(server.port(), 20);
        ASSERT_GE(fd, 0);
        sendText(fd, c.start);
        std::atomic<bool> done{false};
        std::thread drip([&] {
            for (int i = 0; i < 200 && !done; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                sendText(fd, c.drip);
            }
        });
        std::string out;
        char buf[4096];
        while (true) {
            const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            out.append(buf, static_cast<size_t>(n));
        }
        // done stops the drip thread, and the socket is closed only after the join, so the drip
        // never sends on a closed descriptor.
        done = true;
        drip.join();
        ::close(fd);
        const auto got = answers(out);
        ASSERT_EQ(got.size(), 1u) << c.what;
        EXPECT_EQ(got[0].status, 408) << c.what;
        EXPECT_EQ(got[0].body, c.answer) << c.what;
    }
}

TEST(HttpServerLimits, SlowClientsCannotKeepANewRequestOut) {
    // The caps and deadlines of the real server.
    LimitedServer server{ServerLimits{}};
    ASSERT_TRUE(server.ok());
    std::vector<int> slow;
    // 300 connections each send only a request line, so every one holds an unfinished head open on
    // the server.
    for (int i = 0; i < 300; ++i) {
        const int fd = connectTo(server.port());
        if (fd < 0) break;
        sendText(fd, "GET / HTTP/1.1\r\n");
        slow.push_back(fd);
    }
    ASSERT_EQ(slow.size(), 300u);
    std::atomic<bool> done{false};
    std::thread drip([&] {
        while (!done) {
            // A header line every two seconds keeps each slow head growing. The sleep is cut into
            // 100 ms steps so done ends the thread quickly.
            for (int fd : slow) sendText(fd, "X-Slow: 1\r\n");
            for (int i = 0; i < 20 && !done; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    // A fresh, complete request must still get its 200 three times while all 300 slow heads are
    // open.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto got = answers(exchange(
            server.port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n"));
        ASSERT_EQ(got.size(), 1u) << attempt;
        EXPECT_EQ(got[0].status, 200) << attempt << ": " << got[0].body;
    }
    done = true;
    drip.join();
    // The slow sockets are closed only after the drip thread has stopped using them.
    for (int fd : slow) ::close(fd);
}

}  // namespace
}  // namespace veltrano
