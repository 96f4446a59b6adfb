// The API's HTTP/1.1 server: an exact-path route table, one task per
// connection, and a graceful shutdown with a deadline.
//
// Every request that arrives whole reaches the route table, whatever its
// method's spelling, its content type or its body: the table's rules decide.
// A request with neither Content-Length nor Transfer-Encoding has an empty
// body. What the server answers itself (a malformed head, a body over
// 64 MiB, a client that stalls mid-request, too many connections) is a plain
// text error with its reason, as a handler's errors are.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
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
    std::string body;
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string remoteAddr;                      // the client's address
    // Who is calling, when the access check could tell; files a job makes
    // for this request are made as this user.
    ActingAs caller;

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

// Method rules of handlers limited to some methods (exact, case-sensitive).
// They answer 405 themselves and return false when the method is refused.
[[nodiscard]] bool allowPostOnly(const HttpRequest& req, HttpResponse& res);
[[nodiscard]] bool allowGetOrPost(const HttpRequest& req, HttpResponse& res);

// Why a request must be refused before any handler sees it: a Host header
// that names neither localhost nor an IP address (a page that rebound its
// own name to this machine), or a request from a foreign web page that
// could change state. nullopt lets the request pass.
[[nodiscard]] std::optional<std::string> refuseForeignRequest(const HttpRequest& req);

// Exact paths only; every other path goes to the handler of "/".
class RouteTable {
public:
    void add(std::string path, HttpHandler handler);
    [[nodiscard]] bool has(const std::string& path) const { return routes_.contains(path); }
    // Runs the request through the foreign-request check and the handler of
    // its path. A handler that throws is answered 500 with its message.
    void dispatch(const HttpRequest& req, HttpResponse& res) const;

private:
    std::map<std::string, HttpHandler> routes_;
};

// Splits "host:port" ("[v6]:port" too). Fails on a missing or bad port.
[[nodiscard]] Result<std::pair<std::string, int>> splitHostPort(std::string_view bind);

class HttpServer {
public:
    explicit HttpServer(RouteTable routes);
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
    // connections are closed), and waits for them up to `deadline`; after it
    // an error says that some were cut short. Safe from any thread.
    [[nodiscard]] Result<void> shutdown(std::chrono::milliseconds deadline);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

}  // namespace veltrano
