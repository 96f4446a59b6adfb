// The API's HTTP/1.1 server: an exact-path route table, one joined task per
// connection, and a graceful shutdown with a deadline.
//
// A request's head is checked before its body is read: the Host and Origin
// rules, the table's gate, the route's methods and its body limit. What the
// server answers itself (a malformed head, a body over the route's limit, a
// client too slow with its head or body, too many connections) is a plain
// text error with its reason, as a handler's errors are.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/caller.h"
#include "common/error.h"
#include "common/json.h"

namespace veltrano {

struct HttpRequest {
    std::string method;  // exactly as sent, case kept
    std::string path;    // decoded, without the query
    std::string query;   // the raw query text after '?', if any
    std::string body;    // empty while the gate runs: it is read after the gate passed
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string remoteAddr;                      // the client's address
    int remotePort = 0;
    std::string localAddr;  // the address of this end the client connected to
    int localPort = 0;
    // Who is calling, when the access check could tell; files a job makes
    // for this request are made as this user.
    ActingAs caller;
    // Of the route the path reaches, filled in before the gate runs:
    // whether this request changes state (by its route and its method) and
    // whether the browser extension may send it.
    bool changesState = false;
    bool extensionMayCall = false;
    // Headers added to whatever answer this request gets (the gate's cookie,
    // say); an answer's own header of the same name wins.
    std::vector<std::pair<std::string, std::string>> extraResponseHeaders;
    // Asked to stop when the server shuts down and its deadline has passed:
    // a long handler looks at it and ends early.
    std::stop_token stop;

    // The header's value, or "" when absent. `name` is matched in any case.
    [[nodiscard]] std::string header(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;

    void setHeader(std::string name, std::string value);
    [[nodiscard]] std::string header(std::string_view name) const;
};

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

// A success answer: 200, "application/json", the value as compact JSON
// with <, > and & escaped, and one newline.
void writeJSON(HttpResponse& res, const Json& value);

// An error answer: the status, plain text, "nosniff", the message and one
// newline.
void writeError(HttpResponse& res, int status, std::string_view message);

// The status an error of this kind is answered with where a route does not
// name one: not found 404, bad input 400, a conflict with the present state
// 409, not available now 503.
[[nodiscard]] int httpStatusFor(ErrorKind kind);
// writeError with the error's message and the status of its kind.
void writeError(HttpResponse& res, const Error& error);

// The methods a route takes; any other is answered 405 before its handler
// runs. The test is exact and case-sensitive.
enum class Methods {
    any,
    postOnly,   // 405 "POST only"
    getOrPost,  // 405 "GET or POST only"
};

// Body sizes a route may declare; a larger body is refused with 413 before
// any of it is read.
inline constexpr size_t kJsonBodyLimit = 64u << 10;
inline constexpr size_t kNoBody = 4u << 10;  // routes that read nothing

struct Route {
    std::string path;
    Methods methods = Methods::any;
    HttpHandler handler;
    size_t maxBody = kJsonBodyLimit;
    // Whether a request to this route changes anything; such a request must
    // come from this program's own page (or a client that is no web page).
    bool changesState = false;
    // With changesState: a GET (or HEAD) only reads.
    bool getReads = false;
    // Whether the browser extension this program serves may send it.
    bool extensionMayCall = false;
};

// Runs after a request's head is read and before its body is: may fill
// `head.caller` and `head.extraResponseHeaders`, and returns the answer to
// send instead of dispatching (a 403, say), or nullopt to go on.
using RequestGate = std::function<std::optional<HttpResponse>(HttpRequest& head)>;

// The hosts a request's Host header may name (without the port): exact
// names and addresses, compared without case; with `anyAddress` every IP
// address literal passes too (a server bound to every address).
struct AllowedHosts {
    std::vector<std::string> hosts = {"localhost", "127.0.0.1", "::1"};
    bool anyAddress = false;
};

// The hosts a server bound to `bind` ("host:port") answers to: localhost,
// the loopback addresses and the bound address; every address when it is
// bound to all of them.
[[nodiscard]] AllowedHosts allowedHostsFor(std::string_view bind);

// Whether `s` is an IPv6 address as written inside brackets ("::1").
[[nodiscard]] bool isIPv6Literal(std::string_view s);

// Whether a Host header value names an allowed host: an IP address or a
// name, an optional ":port", nothing else (no userinfo, nothing after a
// bracketed address). An empty value (HTTP/1.0) passes.
[[nodiscard]] bool hostAllowed(std::string_view hostHeader, const AllowedHosts& allowed);

// Exact paths only; every other path goes to the route of "/". Set up
// before it is handed to the server; then read-only and thread-safe.
class RouteTable {
public:
    void add(Route route);
    [[nodiscard]] bool has(const std::string& path) const { return routes_.contains(path); }
    // The route `path` reaches: its own, else "/"'s; null when neither.
    [[nodiscard]] const Route* find(const std::string& path) const;

    void setGate(RequestGate gate) { gate_ = std::move(gate); }
    void setAllowedHosts(AllowedHosts hosts) { hosts_ = std::move(hosts); }
    // The id of the browser extension this program serves; its
    // "chrome-extension://<id>" origin may send the routes marked
    // extensionMayCall. Empty: no extension origin is trusted.
    void setExtensionId(std::string id) { extensionId_ = std::move(id); }

    // The checks on a request's head, before its body is read: the route's
    // flags copied into `head`, the Host and Origin rules, the gate, the
    // method, and the declared body length against the route's limit
    // (`bodyLength`, when the head gives one). An answer means the request
    // ends there.
    [[nodiscard]] std::optional<HttpResponse> admit(HttpRequest& head,
                                                    std::optional<uint64_t> bodyLength) const;
    // Runs an admitted request's handler; the gate's extra headers are added
    // to its answer. A handler that throws is answered 500 with its message.
    void handle(const HttpRequest& req, HttpResponse& res) const;
    // admit() then handle(), for a request whose body is already there.
    void dispatch(HttpRequest& req, HttpResponse& res) const;

private:
    [[nodiscard]] std::optional<std::string> refuseForeign(const HttpRequest& req) const;

    std::map<std::string, Route, std::less<>> routes_;
    RequestGate gate_;
    AllowedHosts hosts_;
    std::string extensionId_;
};

// Splits "host:port" ("[v6]:port" too). Fails on a missing or bad port.
[[nodiscard]] Result<std::pair<std::string, int>> splitHostPort(std::string_view bind);

// How long and how much a client may take. Connections are counted per
// client address as well as in all.
struct ServerLimits {
    // From the start of the wait for a request to its whole head, however
    // slowly it trickles in.
    std::chrono::milliseconds headDeadline{10'000};
    // For the first byte of a request, on a new or a kept-alive connection.
    // Short enough that idle connections never hold a shutdown for long.
    std::chrono::milliseconds keepAliveIdle{3'000};
    // A body must come at minBodyRate bytes a second, counted over the whole
    // body after this first stretch.
    std::chrono::milliseconds bodyGrace{10'000};
    size_t minBodyRate = 8u << 10;
    size_t maxConnections = 256;
    size_t maxPerClient = 64;
};

class HttpServer {
public:
    explicit HttpServer(RouteTable routes, ServerLimits limits = {});
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Opens the listening socket on "host:port" (port 0 picks a free one).
    // The error carries the system's error number (EADDRINUSE when another
    // program holds the address).
    [[nodiscard]] Result<void> bind(std::string_view address);
    // The port actually bound, 0 before bind().
    [[nodiscard]] int port() const { return port_; }

    // Serves on the bound socket until shutdown(); blocks. An error means
    // serving ended for another reason.
    [[nodiscard]] Result<void> serve();

    // Stops accepting, lets requests in progress finish (idle keep-alive
    // connections are closed), and waits for them up to `deadline`. After it
    // every request still running is asked to stop (HttpRequest::stop) and
    // its connection is cut; shutdown returns once every connection's task
    // has ended, with an error saying that some were cut short. Safe from
    // any thread; after it returns no handler runs.
    [[nodiscard]] Result<void> shutdown(std::chrono::milliseconds deadline);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

}  // namespace veltrano
