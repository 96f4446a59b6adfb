#include "common/http_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <cerrno>
#include <thread>

namespace veltrano {
namespace {

using namespace std::chrono_literals;

HttpRequest request(std::string method, std::string path,
                    std::map<std::string, std::string> headers = {}) {
    HttpRequest r;
    r.method = std::move(method);
    r.path = std::move(path);
    for (auto& [k, v] : headers) r.headers[k] = v;  // keys given lower-case
    return r;
}

TEST(HttpServer, RefusesRebindingHostsAndForeignPages) {
    struct Case {
        const char* method;
        const char* path;
        std::map<std::string, std::string> headers;
        bool refused;
    };
    const Case cases[] = {
        {"GET", "/api/x", {{"host", "127.0.0.1:8765"}}, false},
        {"GET", "/api/x", {{"host", "localhost:8765"}}, false},
        {"GET", "/api/x", {{"host", "LocalHost"}}, false},
        {"GET", "/api/x", {{"host", "192.168.1.20:8765"}}, false},
        {"GET", "/api/x", {{"host", "[::1]:8765"}}, false},
        {"GET", "/api/x", {}, false},
        {"GET", "/api/x", {{"host", "evil.example:8765"}}, true},
        {"GET", "/api/x", {{"host", "localhost.evil.example"}}, true},
        {"GET", "/api/x", {{"host", "1.2.3.4.evil.example"}}, true},
        {"GET", "/api/x", {{"host", "999.1.1.1"}}, true},
        // Changing state: only the page's own origin, extensions and clients
        // without an origin.
        {"POST", "/api/x", {{"host", "127.0.0.1:8765"}}, false},
        {"POST",
         "/api/x",
         {{"host", "127.0.0.1:8765"}, {"origin", "http://127.0.0.1:8765"}},
         false},
        {"POST",
         "/api/x",
         {{"host", "127.0.0.1:8765"}, {"origin", "chrome-extension://abc"}},
         false},
        {"POST", "/api/x", {{"host", "127.0.0.1:8765"}, {"origin", "moz-extension://abc"}}, false},
        {"POST", "/api/x", {{"host", "127.0.0.1:8765"}, {"origin", "https://evil.example"}}, true},
        {"PUT", "/api/x", {{"host", "127.0.0.1:8765"}, {"origin", "null"}}, true},
        {"POST", "/api/x", {{"host", "127.0.0.1:8765"}, {"origin", "http://localhost:8765"}}, true},
        {"GET", "/api/x", {{"host", "127.0.0.1:8765"}, {"origin", "https://evil.example"}}, false},
        // A plain GET from another site (an image or a link) reaches only "/".
        {"GET",
         "/api/links/reset-usage",
         {{"host", "127.0.0.1:8765"}, {"sec-fetch-site", "cross-site"}},
         true},
        {"GET", "/", {{"host", "127.0.0.1:8765"}, {"sec-fetch-site", "cross-site"}}, false},
        {"GET", "/api/x", {{"host", "127.0.0.1:8765"}, {"sec-fetch-site", "same-origin"}}, false},
    };
    for (const Case& c : cases) {
        const auto reason = refuseForeignRequest(request(c.method, c.path, c.headers));
        EXPECT_EQ(reason.has_value(), c.refused)
            << c.method << " " << c.path << " " << testing::PrintToString(c.headers);
    }
}

TEST(HttpServer, SplitsHostAndPort) {
    EXPECT_EQ(*splitHostPort("127.0.0.1:8765"), std::pair(std::string("127.0.0.1"), 8765));
    EXPECT_EQ(*splitHostPort(":80"), std::pair(std::string("0.0.0.0"), 80));
    EXPECT_EQ(*splitHostPort("[::1]:9000"), std::pair(std::string("::1"), 9000));
    for (const char* bad : {"127.0.0.1", "host:", "host:70000", "host:12a", "[::1]9000"}) {
        EXPECT_FALSE(splitHostPort(bad)) << bad;
    }
}

TEST(HttpServer, RoutesExactPathsAndSendsTheRestToRoot) {
    RouteTable routes;
    routes.add("/", [](const HttpRequest& req, HttpResponse& res) {
        if (req.path == "/") return writeJSON(res, "root");
        writeError(res, 404, "404 page not found");
    });
    routes.add("/api/a", [](const HttpRequest&, HttpResponse& res) { writeJSON(res, "a"); });
    routes.add("/api/boom",
               [](const HttpRequest&, HttpResponse&) { throw std::runtime_error("kaput"); });
    const std::tuple<const char*, int, const char*> cases[] = {
        {"/", 200, "\"root\"\n"},
        {"/api/a", 200, "\"a\"\n"},
        {"/api/a/", 404, "404 page not found\n"},
        {"/API/A", 404, "404 page not found\n"},
        {"/api/boom", 500, "internal error: kaput\n"},
    };
    for (const auto& [path, status, body] : cases) {
        HttpResponse res;
        routes.dispatch(request("GET", path), res);
        EXPECT_EQ(res.status, status) << path;
        EXPECT_EQ(res.body, body) << path;
    }
}

TEST(HttpServer, MethodRulesAreExact) {
    for (const char* method : {"POST", "GET", "post", "PUT"}) {
        HttpResponse res;
        const bool ok = allowPostOnly(request(method, "/"), res);
        EXPECT_EQ(ok, std::string(method) == "POST");
        if (!ok) {
            EXPECT_EQ(res.status, 405);
            EXPECT_EQ(res.body, "POST only\n");
            EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
        }
        HttpResponse res2;
        if (!allowGetOrPost(request(method, "/"), res2)) {
            EXPECT_EQ(res2.body, "GET or POST only\n");
        }
    }
}

TEST(HttpServer, SecondBindOnTheSamePortFailsWithAddressInUse) {
    HttpServer first{RouteTable{}};
    ASSERT_TRUE(first.bind("127.0.0.1:0"));
    HttpServer second{RouteTable{}};
    auto r = second.bind("127.0.0.1:" + std::to_string(first.port()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().sysErrno(), EADDRINUSE);
    EXPECT_TRUE(r.error().message().starts_with("listen tcp 127.0.0.1:")) << r.error().message();
}

TEST(HttpServer, ServesAndShutsDownWithADeadline) {
    RouteTable routes;
    routes.add("/slow", [](const HttpRequest&, HttpResponse& res) {
        std::this_thread::sleep_for(1500ms);
        writeJSON(res, "late");
    });
    routes.add("/echo", [](const HttpRequest& req, HttpResponse& res) {
        writeJSON(res, Json{{"method", req.method}, {"body", req.body}});
    });
    HttpServer server{std::move(routes)};
    ASSERT_TRUE(server.bind("127.0.0.1:0"));
    std::thread serving([&] { EXPECT_TRUE(server.serve()); });

    httplib::Client client("127.0.0.1", server.port());
    auto echo = client.Put("/echo", "{\"x\":1}", "application/json");
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->body, "{\"method\":\"PUT\",\"body\":\"{\\\"x\\\":1}\"}\n");
    EXPECT_EQ(echo->get_header_value("Content-Type"), "application/json");

    // A request in progress is given its time; a deadline shorter than it
    // is reported.
    std::thread slow([&] {
        httplib::Client c("127.0.0.1", server.port());
        auto r = c.Get("/slow");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "\"late\"\n");
    });
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(server.shutdown(100ms));
    EXPECT_TRUE(server.shutdown(5s));
    slow.join();
    serving.join();
}

}  // namespace
}  // namespace veltrano
