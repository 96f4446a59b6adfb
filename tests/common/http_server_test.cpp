/*
 * Tests of the HTTP layer, most of them calling RouteTable::dispatch directly on requests built in
 * memory, so no socket is involved. They cover which Host headers pass, how Origin and
 * Sec-Fetch-Site decide whether a route may run, the method and error texts, the status for each
 * error kind, the gate hook, and exact-path routing. The last tests bind a real server and drive
 * it with an httplib client. They cover an address already in use, and a shutdown that lets a
 * running handler finish or stops and joins handlers still running at its deadline.
 */
#include "common/http_server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace veltrano {
namespace {

using namespace std::chrono_literals;

// Quotes make the empty host and the one with a trailing space readable in failure messages.
std::string quoted(const char* s) { return std::string("\"") + s + "\""; }

// Body, remote address and remote port stay at their defaults, which is why the gate test later
// sees "from :0 body=".
HttpRequest request(std::string method, std::string path,
                    std::map<std::string, std::string> headers = {}) {
    HttpRequest r;
    r.method = std::move(method);
    r.path = std::move(path);
    for (auto& [k, v] : headers) r.headers[k] = v;  // keys given lower-case
    return r;
}

TEST(HttpServer, AcceptsOnlyExactHostForms) {
    // Three setups of the same check: loopback names only, the loopback names plus one LAN
    // address, and any address literal plus localhost.
    const AllowedHosts loopback;  // localhost and the loopback literals
    const AllowedHosts bound{.hosts = {"localhost", "127.0.0.1", "::1", "192.168.1.20"}};
    const AllowedHosts every{.hosts = {"localhost"}, .anyAddress = true};
    struct Case {
        const char* host;
        bool loopback, bound, every;
    };
    // Each row is host, then whether it passes under loopback, bound and every. An empty Host
    // always passes, a domain name passes only if it is listed, and any stray character around the
    // port or brackets refuses the host.
    const Case cases[] = {
        {"127.0.0.1:8765", true, true, true},
        {"127.0.0.1", true, true, true},
        {"localhost:8765", true, true, true},
        {"LocalHost", true, true, true},
        {"[::1]:8765", true, true, true},
        {"[::1]", true, true, true},
        {"", true, true, true},  // HTTP/1.0
        {"192.168.1.20:8765", false, true, true},
        {"10.0.0.7", false, false, true},
        {"[2001:db8::1]:80", false, false, true},
        {"evil.example:8765", false, false, false},
        {"localhost.evil.example", false, false, false},
        {"1.2.3.4.evil.example", false, false, false},
        {"999.1.1.1", false, false, false},
        {"[::1]evil.example", false, false, false},
        {"[::1]:8765evil", false, false, false},
        {"127.0.0.1:8765@evil.example", false, false, false},
        {"user@127.0.0.1:8765", false, false, false},
        {"127.0.0.1:", false, false, false},
        {"127.0.0.1:80:80", false, false, false},
        {"[::1", false, false, false},
        {"[evil.example]", false, false, false},
        {"::1", false, false, false},  // an IPv6 address only in brackets
        {"127.0.0.1 ", false, false, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(hostAllowed(c.host, loopback), c.loopback) << quoted(c.host);
        EXPECT_EQ(hostAllowed(c.host, bound), c.bound) << quoted(c.host);
        EXPECT_EQ(hostAllowed(c.host, every), c.every) << quoted(c.host);
    }
}

// A table whose routes answer their path; what is refused never reaches them.
RouteTable flaggedRoutes() {
    RouteTable routes;
    const auto answer = [](const HttpRequest& req, HttpResponse& res) { writeJSON(res, req.path); };
    // Every route's handler echoes the request path. A refused request therefore shows a 403 or
    // 405 in the status, and an admitted one shows the path as the body.
    routes.add({.path = "/", .handler = answer});
    routes.add({.path = "/api/read", .handler = answer});
    routes.add({.path = "/api/change", .handler = answer, .changesState = true});
    routes.add({.path = "/api/post",
                .methods = Methods::postOnly,
                .handler = answer,
                .changesState = true,
                .extensionMayCall = true});
    routes.add({.path = "/api/mode", .handler = answer, .changesState = true, .getReads = true});
    routes.add({.path = "/api/dir",
                .methods = Methods::getOrPost,
                .handler = answer,
                .changesState = true,
                .getReads = true});
    // The same 32-letter id appears in the ext Origin of the next test, which is what lets that
    // Origin call /api/post.
    routes.setExtensionId("abcdefghijklmnopabcdefghijklmnop");
    return routes;
}

TEST(HttpServer, StateChangesComeOnlyFromThisPage) {
    const RouteTable routes = flaggedRoutes();
    const std::string self = "http://127.0.0.1:8765";
    const std::string ext = "chrome-extension://abcdefghijklmnopabcdefghijklmnop";
    struct Case {
        const char* method;
        const char* path;
        std::string origin;
        const char* site;  // Sec-Fetch-Site, "" when absent
        int status;
    };
    const Case cases[] = {
        // No browser at all (curl, the desktop window's own checks).
        {"POST", "/api/post", "", "", 200},
        {"GET", "/api/change", "", "", 200},
        // The page itself.
        {"POST", "/api/post", self, "same-origin", 200},
        {"POST", "/api/change", self, "", 200},
        {"GET", "/api/change", self, "same-origin", 200},
        // Another page: refused for every state change, whatever the method.
        {"POST", "/api/post", "https://evil.example", "cross-site", 403},
        {"POST", "/api/post", "https://evil.example", "", 403},
        {"PUT", "/api/change", "null", "", 403},
        {"POST", "/api/post", "http://localhost:8765", "", 403},
        {"POST", "/api/post", "http://127.0.0.1:9999", "same-site", 403},
        {"POST", "/api/post", "", "same-site", 403},
        {"GET", "/api/change", "", "same-site", 403},
        {"GET", "/api/change", "", "cross-site", 403},
        {"POST", "/api/post", self, "cross-site", 403},
        // A route whose GET only reads: a foreign GET is still no read of "/".
        {"GET", "/api/mode", "", "cross-site", 403},
        {"GET", "/api/mode", "https://evil.example", "", 200},
        {"POST", "/api/mode", "https://evil.example", "", 403},
        {"POST", "/api/dir", "", "same-site", 403},
        {"GET", "/api/dir", self, "same-origin", 200},
        // Reads: foreign pages reach only the page itself.
        {"GET", "/api/read", "", "cross-site", 403},
        {"GET", "/api/read", "", "same-site", 403},
        {"GET", "/api/read", "https://evil.example", "", 200},
        {"GET", "/", "", "cross-site", 200},
        {"GET", "/api/read", "", "same-origin", 200},
        // The extension this program serves, on the routes it calls.
        {"POST", "/api/post", ext, "", 200},
        {"POST", "/api/post", ext, "cross-site", 200},
        {"POST", "/api/change", ext, "", 403},
        {"POST", "/api/post", "chrome-extension://otherotherotherotherotherother", "", 403},
        {"POST", "/api/post", "moz-extension://abc", "", 403},
        // The method rule comes after the origin rule, in one place.
        {"GET", "/api/post", "", "", 405},
        {"post", "/api/post", "", "", 405},
        {"PUT", "/api/dir", "", "", 405},
    };
    // Every request carries an allowed Host, so only Origin, Sec-Fetch-Site and the method decide
    // the status.
    for (const Case& c : cases) {
        std::map<std::string, std::string> headers = {{"host", "127.0.0.1:8765"}};
        if (!c.origin.empty()) headers["origin"] = c.origin;
        // An empty site in a case means the Sec-Fetch-Site header is left out, rather than sent
        // empty.
        if (*c.site) headers["sec-fetch-site"] = c.site;
        HttpRequest req = request(c.method, c.path, headers);
        HttpResponse res;
        routes.dispatch(req, res);
        EXPECT_EQ(res.status, c.status) << c.method << " " << c.path << " origin " << c.origin
                                        << " site " << c.site << ": " << res.body;
    }
    // Without a configured id no extension is trusted.
    RouteTable noId;
    noId.add({.path = "/api/post",
              .methods = Methods::postOnly,
              .handler = [](const HttpRequest&, HttpResponse& res) { writeJSON(res, true); },
              .changesState = true,
              .extensionMayCall = true});
    // This Origin is the same extension the first table trusted, but noId has no id set, so the
    // 403 comes from the missing id alone.
    HttpRequest req = request("POST", "/api/post", {{"host", "127.0.0.1"}, {"origin", ext}});
    HttpResponse res;
    noId.dispatch(req, res);
    EXPECT_EQ(res.status, 403);
}

TEST(HttpServer, RefusesMethodsInOnePlaceWithTheRouteTexts) {
    const RouteTable routes = flaggedRoutes();
    // Each row is method, path, expected status and body. The 405 text comes from the route's
    // method rule, so it is the same whatever method was refused.
    const std::tuple<const char*, const char*, int, const char*> cases[] = {
        {"POST", "/api/post", 200, "\"/api/post\"\n"},
        {"GET", "/api/post", 405, "POST only\n"},
        {"post", "/api/post", 405, "POST only\n"},
        {"PUT", "/api/post", 405, "POST only\n"},
        {"GET", "/api/dir", 200, "\"/api/dir\"\n"},
        {"POST", "/api/dir", 200, "\"/api/dir\"\n"},
        {"DELETE", "/api/dir", 405, "GET or POST only\n"},
        {"Get", "/api/dir", 405, "GET or POST only\n"},
        {"BREW", "/api/change", 200, "\"/api/change\"\n"},  // any method
    };
    for (const auto& [method, path, status, body] : cases) {
        HttpRequest req = request(method, path, {{"host", "localhost"}});
        HttpResponse res;
        routes.dispatch(req, res);
        EXPECT_EQ(res.status, status) << method << " " << path;
        EXPECT_EQ(res.body, body) << method << " " << path;
        // A refused method is answered as plain text with nosniff, like the server's other error
        // answers.
        if (status != 200) {
            EXPECT_EQ(res.header("Content-Type"), "text/plain; charset=utf-8");
            EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
        }
    }
}

TEST(HttpServer, ErrorKindsHaveOneStatusEach) {
    const std::pair<ErrorKind, int> cases[] = {
        {ErrorKind::notFound, 404}, {ErrorKind::invalid, 400},     {ErrorKind::exists, 409},
        {ErrorKind::inUse, 409},    {ErrorKind::unavailable, 503}, {ErrorKind::denied, 403},
        {ErrorKind::timedOut, 504}, {ErrorKind::other, 500},
    };
    for (const auto& [kind, status] : cases) {
        EXPECT_EQ(httpStatusFor(kind), status) << static_cast<int>(kind);
    }
    // The kind of the cause counts when the error itself has none.
    HttpResponse res;
    // The wrapping error has no kind of its own, so the notFound of its cause gives 404. The body
    // joins the prefix and the cause's text, with a newline added.
    writeError(res, Error::wrap("could not open the folder: ",
                                Error::ofKind(ErrorKind::notFound, "no such file")));
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, "could not open the folder: no such file\n");
    EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
}

TEST(HttpServer, GateSeesTheHeadAndMayAnswerOrAddHeaders) {
    RouteTable routes = flaggedRoutes();
    std::vector<std::string> seen;
    // The gate records what it was shown and adds a cookie before deciding, so the cookie is
    // expected on the 403 as well as on the 200.
    routes.setGate([&seen](HttpRequest& head) -> std::optional<HttpResponse> {
        seen.push_back(
            head.method + " " + head.path + " changes=" + std::to_string(head.changesState) +
            " ext=" + std::to_string(head.extensionMayCall) + " from " + head.remoteAddr + ":" +
            std::to_string(head.remotePort) + " body=" + head.body);
        head.extraResponseHeaders.emplace_back("Set-Cookie", "k=v; HttpOnly");
        if (head.header("X-Deny") == "1") {
            HttpResponse no;
            writeError(no, 403, "not you");
            return no;
        }
        return std::nullopt;
    });
    for (const char* deny : {"0", "1"}) {
        HttpRequest req = request("POST", "/api/post", {{"host", "127.0.0.1"}, {"x-deny", deny}});
        req.remoteAddr = "127.0.0.1";
        req.remotePort = 40000;
        HttpResponse res;
        routes.dispatch(req, res);
        EXPECT_EQ(res.status, std::string(deny) == "1" ? 403 : 200);
        EXPECT_EQ(res.header("Set-Cookie"), "k=v; HttpOnly");
    }
    // A foreign Host is refused before the gate is asked; a GET to a route
    // whose GET only reads is no state change.
    HttpRequest foreign = request("GET", "/api/read", {{"host", "evil.example"}});
    HttpResponse res;
    routes.dispatch(foreign, res);
    EXPECT_EQ(res.status, 403);
    HttpRequest read = request("GET", "/api/mode", {{"host", "localhost"}});
    // GET on a getReads route reaches the gate with changesState false. extensionMayCall is also
    // false there because /api/mode never set it.
    routes.dispatch(read, res);
    EXPECT_EQ(seen, (std::vector<std::string>{
                        "POST /api/post changes=1 ext=1 from 127.0.0.1:40000 body=",
                        "POST /api/post changes=1 ext=1 from 127.0.0.1:40000 body=",
                        "GET /api/mode changes=0 ext=0 from :0 body=",
                    }));
}

TEST(HttpServer, SplitsHostAndPort) {
    EXPECT_EQ(*splitHostPort("127.0.0.1:8765"), std::pair(std::string("127.0.0.1"), 8765));
    EXPECT_EQ(*splitHostPort(":80"), std::pair(std::string("0.0.0.0"), 80));
    EXPECT_EQ(*splitHostPort("[::1]:9000"), std::pair(std::string("::1"), 9000));
    // Refused: no port, an empty port, a port above 65535, a port with a letter, and no colon
    // after the closing bracket.
    for (const char* bad : {"127.0.0.1", "host:", "host:70000", "host:12a", "[::1]9000"}) {
        EXPECT_FALSE(splitHostPort(bad)) << bad;
    }
}

TEST(HttpServer, RoutesExactPathsAndSendsTheRestToRoot) {
    RouteTable routes;
    // Any path without its own route reaches "/" with the full path, so this handler tells a real
    // root from an unknown path.
    routes.add({.path = "/", .handler = [](const HttpRequest& req, HttpResponse& res) {
                    if (req.path == "/") return writeJSON(res, "root");
                    writeError(res, 404, "404 page not found");
                }});
    routes.add({.path = "/api/a",
                .handler = [](const HttpRequest&, HttpResponse& res) { writeJSON(res, "a"); }});
    routes.add({.path = "/api/boom", .handler = [](const HttpRequest&, HttpResponse&) {
                    throw std::runtime_error("kaput");
                }});
    const std::tuple<const char*, int, const char*> cases[] = {
        {"/", 200, "\"root\"\n"},
        {"/api/a", 200, "\"a\"\n"},
        {"/api/a/", 404, "404 page not found\n"},
        {"/API/A", 404, "404 page not found\n"},
        {"/api/boom", 500, "internal error: kaput\n"},
    };
    for (const auto& [path, status, body] : cases) {
        HttpResponse res;
        HttpRequest req = request("GET", path);
        routes.dispatch(req, res);
        EXPECT_EQ(res.status, status) << path;
        EXPECT_EQ(res.body, body) << path;
    }
}

TEST(HttpServer, SecondBindOnTheSamePortFailsWithAddressInUse) {
    HttpServer first{RouteTable{}};
    ASSERT_TRUE(first.bind("127.0.0.1:0"));
    HttpServer second{RouteTable{}};
    // The second bind asks for the exact port the first one got, so it must fail with the system
    // error.
    auto r = second.bind("127.0.0.1:" + std::to_string(first.port()));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().sysErrno(), EADDRINUSE);
    EXPECT_TRUE(r.error().message().starts_with("listen tcp 127.0.0.1:")) << r.error().message();
}

TEST(HttpServer, ServesAndLetsARequestInProgressFinish) {
    RouteTable routes;
    std::atomic<bool> entered{false};
    routes.add({.path = "/slow", .handler = [&entered](const HttpRequest&, HttpResponse& res) {
                    entered = true;
                    std::this_thread::sleep_for(300ms);
                    writeJSON(res, "late");
                }});
    routes.add({.path = "/echo", .handler = [](const HttpRequest& req, HttpResponse& res) {
                    writeJSON(res, Json{{"method", req.method}, {"body", req.body}});
                }});
    HttpServer server{std::move(routes)};
    ASSERT_TRUE(server.bind("127.0.0.1:0"));
    // serve() returns true here only because shutdown is called below, while the slow request is
    // still running.
    std::thread serving([&] { EXPECT_TRUE(server.serve()); });

    httplib::Client client("127.0.0.1", server.port());
    auto echo = client.Put("/echo", "{\"x\":1}", "application/json");
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->body, "{\"method\":\"PUT\",\"body\":\"{\\\"x\\\":1}\"}\n");
    EXPECT_EQ(echo->get_header_value("Content-Type"), "application/json");

    std::thread slow([&] {
        httplib::Client c("127.0.0.1", server.port());
        auto r = c.Get("/slow");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->body, "\"late\"\n");
    });
    while (!entered) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(server.shutdown(5s));
    slow.join();
    serving.join();
}

// What a handler works on, destroyed as soon as shutdown returns: a handler
// still running then would touch freed memory.
struct HandlerWork {
    // Names of the handlers that finished, written under the test's mutex.
    std::vector<std::string> done;
};

TEST(HttpServer, ShutdownStopsAndJoinsHandlersStillRunningAtItsDeadline) {
    auto work = std::make_unique<HandlerWork>();
    std::mutex mu;  // guards *work and the counts below
    int entered = 0;
    bool sawStop = false;
    RouteTable routes;
    // One handler that waits until it is told to stop, one that does not
    // look and only ends later.
    routes.add({.path = "/waits", .handler = [&](const HttpRequest& req, HttpResponse& res) {
                    // wait_for releases mu while it waits. The predicate is always false, so only
                    // a stop request on req.stop, or 60 s, ends the wait.
                    std::condition_variable_any cv;
                    std::unique_lock lock(mu);
                    ++entered;
                    cv.wait_for(lock, req.stop, 60s, [] { return false; });
                    sawStop = req.stop.stop_requested();
                    work->done.push_back("waits");
                    writeJSON(res, "stopped");
                }});
    // This handler never checks req.stop and sleeps 700 ms without holding mu, well past the 100
    // ms given to shutdown below.
    routes.add({.path = "/ignores", .handler = [&](const HttpRequest&, HttpResponse& res) {
                    {
                        std::lock_guard lock(mu);
                        ++entered;
                    }
                    std::this_thread::sleep_for(700ms);
                    std::lock_guard lock(mu);
                    work->done.push_back("ignores");
                    writeJSON(res, "late");
                }});
    HttpServer server{std::move(routes)};
    ASSERT_TRUE(server.bind("127.0.0.1:0"));
    std::thread serving([&] { EXPECT_TRUE(server.serve()); });
    std::vector<std::thread> clients;
    for (const char* path : {"/waits", "/ignores"}) {
        clients.emplace_back([&server, path] {
            httplib::Client c("127.0.0.1", server.port());
            (void)c.Get(path);  // cut short: no answer is expected
        });
    }
    // Polling until both handlers have counted themselves means shutdown starts with both running.
    while (true) {
        std::lock_guard lock(mu);
        if (entered == 2) break;
        std::this_thread::sleep_for(10ms);
    }
    const auto r = server.shutdown(100ms);
    // false means the handlers had not finished by the 100 ms deadline. Still, both names must
    // already be in done once shutdown has returned.
    EXPECT_FALSE(r);
    {
        std::lock_guard lock(mu);
        EXPECT_TRUE(sawStop);
        std::vector<std::string> done = work->done;
        // Sorting makes the check independent of which handler finished first.
        std::ranges::sort(done);
        EXPECT_EQ(done, (std::vector<std::string>{"ignores", "waits"}));
        // The handlers' data is freed right after shutdown returns. A handler still running would
        // then write to freed memory.
        work.reset();
    }
    // The clients' requests were cut off by shutdown, and their results are ignored, so joining
    // them only waits for their calls to return.
    for (auto& t : clients) t.join();
    serving.join();
}

}  // namespace
}  // namespace veltrano
