/*
 * A small HTTP/1.1 and 1.0 server. serve accepts connections and runs one task per connection.
 * That task reads a request head, parses it, lets RouteTable::admit refuse it (foreign host or
 * site, gate, method, size), reads the body by Content-Length or chunks under a minimum rate, runs
 * the route's handler and writes the answer, looping while keep-alive holds. All tasks share one
 * Shared: the route table, the limits, a stopping flag and a table of live connections that
 * makeRoomLocked trims at its caps. shutdown sets the flag, waits for the accept loop to end,
 * waits for the connections until a deadline, then cuts the rest and joins them.
 */
#include "common/http_server.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/format.h"
#include "common/ipv4.h"
#include "common/listen_socket.h"
#include "common/task_group.h"
#include "common/thread_annotations.h"

namespace veltrano {
namespace {

// Letters, digits, '-' and '.' only, so a Host name with '_', '%', ',' or a space is refused.
bool isHostChar(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
}

// One to five ASCII digits; only the form of a Host header's port is checked, and the port itself
// is dropped.
bool isPortText(std::string_view s) {
    return !s.empty() && s.size() <= 5 &&
           std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

// Splits a Host value into the host and the port text; nullopt for any form
// other than "host", "host:port", "[v6]" and "[v6]:port".
std::optional<std::string> hostOfHeader(std::string_view value) {
    // Bracketed form: for "[::1]:8080", close is 4, inside is "::1" and rest is ":8080". The
    // result has no brackets, so an IPv6 entry in the allowed list must be written without them to
    // match.
    if (value.starts_with('[')) {
        const auto close = value.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        const std::string_view inside = value.substr(1, close - 1);
        const std::string_view rest = value.substr(close + 1);
        // After the bracket only nothing or ":digits" may follow, so "[::1]x" and "[::1]:" are
        // refused.
        if (!rest.empty() && !(rest.front() == ':' && isPortText(rest.substr(1))))
            return std::nullopt;
        if (!isIPv6Literal(inside)) return std::nullopt;
        return lowerAscii(inside);
    }
    // The first colon splits host from port, so an unbracketed "::1" is refused: its text after
    // the colon is ":1", which is not port text.
    std::string_view host = value;
    if (const auto colon = value.find(':'); colon != std::string_view::npos) {
        if (!isPortText(value.substr(colon + 1))) return std::nullopt;
        host = value.substr(0, colon);
    }
    // An empty host, as in ":80", is refused too.
    if (host.empty() || !std::ranges::all_of(host, isHostChar)) return std::nullopt;
    return lowerAscii(host);
}

bool isAddressLiteral(const std::string& host) {
    return IPv4::parse(host).has_value() || isIPv6Literal(host);
}

}  // namespace

// The loop below walks the groups between colons. Empty groups, from "::" or a colon at either
// end, count nothing, and a dotted tail counts as two. With "::" fewer than 8 groups are needed,
// without it exactly 8: "::1" has 1 group and passes, "1:2:3:4:5:6:7:8" has 8 and passes.
bool isIPv6Literal(std::string_view s) {
    // Hex groups and colons, with at most one "::" and an optional dotted
    // IPv4 tail; enough to tell an address from a name.
    if (s.size() < 2 || s.find(':') == std::string_view::npos) return false;
    if (!std::ranges::all_of(s, [](char c) {
            return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
        }))
        return false;
    // The second search starts one past the first match, so ":::" holds "::" twice (at 0 and 1)
    // and is refused.
    const auto dcolon = s.find("::");
    if (dcolon != std::string_view::npos && s.find("::", dcolon + 1) != std::string_view::npos)
        return false;
    size_t groups = 0;
    size_t i = 0;
    // Running while i <= size also visits the group after the last colon, even an empty one; the
    // loop ends when i reaches size + 1.
    while (i <= s.size()) {
        size_t j = s.find(':', i);
        if (j == std::string_view::npos) j = s.size();
        const std::string_view g = s.substr(i, j - i);
        if (g.find('.') != std::string_view::npos) {
            // A dotted IPv4 part must be the last group and must parse as IPv4.
            if (j != s.size() || !IPv4::parse(std::string(g))) return false;
            groups += 2;
        } else if (g.size() > 4) {
            return false;
        } else if (!g.empty()) {
            ++groups;
        }
        i = j + 1;
    }
    return dcolon != std::string_view::npos ? groups < 8 : groups == 8;
}

bool hostAllowed(std::string_view hostHeader, const AllowedHosts& allowed) {
    // An empty or absent Host always passes, whatever the allowed list holds.
    if (hostHeader.empty()) return true;  // HTTP/1.0 clients; browsers always send it
    const auto host = hostOfHeader(hostHeader);
    if (!host) return false;
    // anyAddress lets any literal address through; a name still has to be in the list. Listed
    // names are lowercased at each comparison, so they may be stored in any case.
    if (allowed.anyAddress && isAddressLiteral(*host)) return true;
    return std::ranges::any_of(allowed.hosts,
                               [&](const std::string& h) { return lowerAscii(h) == *host; });
}

AllowedHosts allowedHostsFor(std::string_view bind) {
    AllowedHosts allowed;
    auto hp = splitHostPort(bind);
    if (!hp) return allowed;
    const std::string host = lowerAscii(hp->first);
    if (host == "0.0.0.0" || host == "::") {
        allowed.anyAddress = true;
    } else if (std::ranges::find(allowed.hosts, host) == allowed.hosts.end()) {
        allowed.hosts.push_back(host);
    }
    return allowed;
}

std::string HttpRequest::header(std::string_view name) const {
    // parseHead stores names lowercased and joins repeated fields with ", ", so this finds the
    // joined value under any spelling of the name.
    auto it = headers.find(lowerAscii(name));
    return it == headers.end() ? std::string() : it->second;
}

// A case-insensitive match keeps its own spelling of the name and only takes the new value.
// Otherwise the header is appended.
void HttpResponse::setHeader(std::string name, std::string value) {
    for (auto& [n, v] : headers) {
        if (lowerAscii(n) == lowerAscii(name)) {
            v = std::move(value);
            return;
        }
    }
    headers.emplace_back(std::move(name), std::move(value));
}

std::string HttpResponse::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (lowerAscii(n) == lowerAscii(name)) return v;
    }
    return {};
}

// The status is always 200, whatever it was before; the body ends with a newline.
void writeJSON(HttpResponse& res, const Json& value) {
    res.status = 200;
    res.setHeader("Content-Type", "application/json");
    res.body = toJson(value) + "\n";
}

void writeError(HttpResponse& res, int status, std::string_view message) {
    res.status = status;
    res.setHeader("Content-Type", "text/plain; charset=utf-8");
    // nosniff keeps browsers from taking the message text for another content type.
    res.setHeader("X-Content-Type-Options", "nosniff");
    res.body = std::string(message) + "\n";
}

int httpStatusFor(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::notFound:
            return 404;
        case ErrorKind::invalid:
            return 400;
        case ErrorKind::exists:
        case ErrorKind::inUse:
            return 409;
        case ErrorKind::denied:
            return 403;
        case ErrorKind::unavailable:
            return 503;
        case ErrorKind::timedOut:
            return 504;
        case ErrorKind::tooBig:
            return 413;
        // ErrorKind::other, like any kind not listed, falls through to 500.
        case ErrorKind::other:
            break;
    }
    return 500;
}

void writeError(HttpResponse& res, const Error& error) {
    writeError(res, httpStatusFor(error.kind()), error.message());
}

void RouteTable::add(Route route) {
    // The key is copied out first, because the same statement moves the route into the map. A
    // later route with the same path replaces the earlier one.
    std::string path = route.path;
    routes_[std::move(path)] = std::move(route);
}

const Route* RouteTable::find(const std::string& path) const {
    auto it = routes_.find(path);
    // Any unknown path falls back to the "/" route, so nullptr, and with it a 404, comes only from
    // a table with no "/" route.
    if (it == routes_.end()) it = routes_.find("/");
    return it == routes_.end() ? nullptr : &it->second;
}

std::optional<std::string> RouteTable::refuseForeign(const HttpRequest& req) const {
    const std::string host = req.header("Host");
    // The Host check runs first and applies to every route, including the extension's.
    if (!hostAllowed(host, hosts_)) {
        return fmt::format(
            "forbidden: this server answers only to its own address or localhost, not {}",
            quote(host));
    }
    const std::string origin = lowerAscii(req.header("Origin"));
    if (req.extensionMayCall && !extensionId_.empty() &&
        origin == "chrome-extension://" + lowerAscii(extensionId_)) {
        return std::nullopt;
    }
    // Browsers say where a request comes from; another port of localhost is
    // "same-site", and no more to be trusted than any other site.
    const std::string site = lowerAscii(req.header("Sec-Fetch-Site"));
    const bool fromOtherSite = site == "cross-site" || site == "same-site";
    if (req.changesState) {
        // An absent Sec-Fetch-Site, as from a non-browser client, is accepted; only same-origin
        // and none pass when it is present.
        if (!site.empty() && site != "same-origin" && site != "none") {
            return std::string(
                "forbidden: requests from other web sites may not change anything here");
        }
        // Clients that are no web page send no Origin.
        if (!origin.empty() && origin != lowerAscii("http://" + host)) {
            return fmt::format(
                "forbidden: requests from the web page {} may not change anything here",
                quote(req.header("Origin")));
        }
        return std::nullopt;
    }
    // A foreign page can still send a plain GET (a link, an image); only the
    // UI page itself may be reached so.
    if (req.path != "/" && fromOtherSite) {
        return std::string("forbidden: requests from other web sites are refused");
    }
    return std::nullopt;
}

namespace {

bool isReadMethod(const std::string& method) { return method == "GET" || method == "HEAD"; }

// A header the response already has keeps its own value; only missing names are added.
void addExtraHeaders(const HttpRequest& req, HttpResponse& res) {
    for (const auto& [name, value] : req.extraResponseHeaders) {
        if (res.header(name).empty()) res.headers.emplace_back(name, value);
    }
}

}  // namespace

// Runs before any body byte is read. bodyLength is absent for a chunked body or one with no
// Content-Length, so only a declared length is size-checked here; readChunked checks the rest.
std::optional<HttpResponse> RouteTable::admit(HttpRequest& head,
                                              std::optional<uint64_t> bodyLength) const {
    const Route* route = find(head.path);
    // On a route whose GET only reads, GET and HEAD are treated as reads, which puts them under
    // the looser cross-site rules of refuseForeign.
    head.changesState =
        route != nullptr && route->changesState && !(route->getReads && isReadMethod(head.method));
    head.extensionMayCall = route != nullptr && route->extensionMayCall;
    HttpResponse res;
    // The order matters: a foreign request gets 403 before the gate sees it, and the gate answers
    // before any 404, 405 or 413 check.
    if (auto reason = refuseForeign(head)) {
        writeError(res, 403, *reason);
        return res;
    }
    if (gate_) {
        if (auto answer = gate_(head)) {
            addExtraHeaders(head, *answer);
            return answer;
        }
    }
    if (route == nullptr) {
        writeError(res, 404, "404 page not found");
    } else if (route->methods == Methods::postOnly && head.method != "POST") {
        writeError(res, 405, "POST only");
    } else if (route->methods == Methods::getOrPost && head.method != "GET" &&
               head.method != "POST") {
        writeError(res, 405, "GET or POST only");
    } else if (bodyLength && *bodyLength > route->maxBody) {
        writeError(res, 413,
                   fmt::format("request body too large: at most {} bytes here", route->maxBody));
    } else {
        return std::nullopt;
    }
    addExtraHeaders(head, res);
    return res;
}

void RouteTable::handle(const HttpRequest& req, HttpResponse& res) const {
    const Route* route = find(req.path);
    if (route == nullptr) {
        writeError(res, 404, "404 page not found");
    } else {
        // Only exceptions derived from std::exception are caught. Whatever the handler had written
        // is dropped, and the response is rebuilt as a 500 naming e.what().
        try {
            route->handler(req, res);
        } catch (const std::exception& e) {
            res = HttpResponse{};
            writeError(res, 500, std::string("internal error: ") + e.what());
        }
    }
    // The extra headers are added after the handler, so a header it set itself wins.
    addExtraHeaders(req, res);
}

void RouteTable::dispatch(HttpRequest& req, HttpResponse& res) const {
    // The same checks as on a connection, with the body already in memory and its size standing
    // for the declared length.
    if (auto refused = admit(req, req.body.size())) {
        res = std::move(*refused);
        return;
    }
    handle(req, res);
}

Result<std::pair<std::string, int>> splitHostPort(std::string_view bind) {
    std::string host;
    std::string_view portText;
    if (bind.starts_with('[')) {
        const auto close = bind.find("]:");
        if (close == std::string_view::npos)
            return fail(fmt::format("address {}: missing port", bind));
        host = std::string(bind.substr(1, close - 1));
        portText = bind.substr(close + 2);
    } else {
        const auto colon = bind.rfind(':');
        if (colon == std::string_view::npos)
            return fail(fmt::format("address {}: missing port", bind));
        host = std::string(bind.substr(0, colon));
        portText = bind.substr(colon + 1);
    }
    int port = -1;
    // At most five digits keep stoi in range; a sign or any other character leaves port at -1, so
    // it is refused. Port 0 is accepted.
    if (!portText.empty() && portText.size() <= 5 && std::ranges::all_of(portText, ::isdigit)) {
        port = std::stoi(std::string(portText));
    }
    if (port < 0 || port > 65535) return fail(fmt::format("address {}: invalid port", bind));
    if (host.empty()) host = "0.0.0.0";
    return std::pair{host, port};
}

namespace {

// A request head, its empty line excluded, may take up to 64 KiB; the same bound caps each line of
// a chunked body.
constexpr size_t kMaxHead = 64u << 10;
// How long and how much of an unread request is drained before a close.
constexpr auto kDrainTime = std::chrono::milliseconds(500);
// At most 256 KiB is read and thrown away while draining.
constexpr size_t kDrainMax = 256u << 10;
// Handed to acceptTcp for each accepted socket.
constexpr auto kSendTimeout = std::chrono::seconds(10);
// How often waiting tasks look whether the server is stopping or their
// connection was cut.
constexpr auto kStopCheck = std::chrono::milliseconds(100);

const char* reasonPhrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 204:
            return "No Content";
        case 400:
            return "Bad Request";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 413:
            return "Content Too Large";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 503:
            return "Service Unavailable";
        case 505:
            return "HTTP Version Not Supported";
        default:
            // Unlisted codes get a generic phrase: 302 gives "OK", 422 gives "Error".
            return status < 400 ? "OK" : "Error";
    }
}

bool isTokenChar(unsigned char c) {
    return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool isToken(std::string_view s) {
    return !s.empty() && std::ranges::all_of(
                             s, [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

// Only spaces and tabs are trimmed, as HTTP's optional whitespace allows.
std::string_view trimOws(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// %XX escapes decoded; a malformed escape stays as it was written.
std::string percentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// A request the server answers itself: the status, the reason, and whether
// the connection can still carry another request.
struct Refusal {
    // Every refusal is sent with Connection: close, and the connection then ends.
    int status;
    std::string message;
};

// Elements are trimmed and lowercased before the comparison, so token must be lowercase:
// "Keep-Alive, Upgrade" holds "keep-alive". An empty list matches nothing but "".
bool listHas(std::string_view list, std::string_view token) {
    size_t i = 0;
    while (i <= list.size()) {
        size_t j = list.find(',', i);
        if (j == std::string_view::npos) j = list.size();
        if (lowerAscii(trimOws(list.substr(i, j - i))) == token) return true;
        i = j + 1;
    }
    return false;
}

// One parsed request head.
struct Head {
    HttpRequest req;
    bool http10 = false;
    bool chunked = false;
    // Set only when there is no Transfer-Encoding field.
    std::optional<uint64_t> contentLength;
};

// Reads the request line and the header fields (the text before the empty
// line, its line ends already split off).
std::optional<Refusal> parseHead(std::string_view text, Head& head) {
    std::vector<std::string_view> lines;
    // Running while i <= size adds a last line even after a final LF, so lines is never empty and
    // front() is always valid. A CR before each LF is dropped.
    for (size_t i = 0; i <= text.size();) {
        size_t j = text.find('\n', i);
        if (j == std::string_view::npos) j = text.size();
        std::string_view line = text.substr(i, j - i);
        if (line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        i = j + 1;
    }
    const std::string_view requestLine = lines.front();
    const size_t sp1 = requestLine.find(' ');
    const size_t sp2 = sp1 == std::string_view::npos ? sp1 : requestLine.find(' ', sp1 + 1);
    // Exactly two single spaces: "GET  / HTTP/1.1" gives an empty target and is refused below, and
    // a third space is refused here.
    if (sp2 == std::string_view::npos || requestLine.find(' ', sp2 + 1) != std::string_view::npos) {
        return Refusal{400, "bad request: the request line is not \"METHOD target HTTP/1.1\""};
    }
    const std::string_view method = requestLine.substr(0, sp1);
    const std::string_view target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string_view version = requestLine.substr(sp2 + 1);
    if (!isToken(method)) return Refusal{400, "bad request: the method is not a token"};
    if (target.empty()) return Refusal{400, "bad request: the request target is empty"};
    // The version must match exactly, case included; "HTTP/2" gets 505, "FOO" gets 400.
    if (version == "HTTP/1.0") {
        head.http10 = true;
    } else if (version != "HTTP/1.1") {
        if (version.starts_with("HTTP/")) {
            return Refusal{505,
                           "HTTP version not supported: only HTTP/1.1 and HTTP/1.0 are served"};
        }
        return Refusal{400, "bad request: the request line ends in no HTTP version"};
    }
    HttpRequest& req = head.req;
    req.method = std::string(method);
    std::string_view pathAndQuery = target;
    // The absolute form a proxy would send: the path after the authority.
    if (const auto scheme = pathAndQuery.find("://");
        scheme != std::string_view::npos && !pathAndQuery.starts_with('/')) {
        const auto slash = pathAndQuery.find('/', scheme + 3);
        pathAndQuery =
            slash == std::string_view::npos ? std::string_view("/") : pathAndQuery.substr(slash);
    }
    if (const auto q = pathAndQuery.find('?'); q != std::string_view::npos) {
        // The query is kept raw, not percent-decoded.
        req.query = std::string(pathAndQuery.substr(q + 1));
        pathAndQuery = pathAndQuery.substr(0, q);
    }
    req.path = percentDecode(pathAndQuery);

    for (size_t n = 1; n < lines.size(); ++n) {
        const std::string_view line = lines[n];
        if (line.empty()) continue;
        // A line starting with space or tab continues the previous field (obsolete folding); it is
        // refused rather than joined.
        if (line.front() == ' ' || line.front() == '\t') {
            return Refusal{400, "bad request: a header line is folded onto the next"};
        }
        const size_t colon = line.find(':');
        // The name must be a token right up to the colon, so "Name : v" is refused.
        if (colon == std::string_view::npos || !isToken(line.substr(0, colon))) {
            return Refusal{400, "bad request: a header line is not \"Name: value\""};
        }
        std::string name = lowerAscii(line.substr(0, colon));
        const std::string_view value = trimOws(line.substr(colon + 1));
        // A repeated field is joined with ", ": two Host fields "a" and "b" become "a, b", which
        // hostOfHeader then refuses. A repeated Content-Length with the same value is kept once;
        // with a different value it is refused.
        auto [it, added] = req.headers.emplace(name, std::string(value));
        if (!added) {
            if (name == "content-length" && it->second != value) {
                return Refusal{400, "bad request: two different Content-Length headers"};
            }
            if (name != "content-length") it->second += ", " + std::string(value);
        }
    }
    // Transfer-Encoding overrides Content-Length. Only "chunked" alone, in any case, is accepted;
    // "gzip, chunked" gets 501.
    if (const auto te = req.headers.find("transfer-encoding"); te != req.headers.end()) {
        if (lowerAscii(te->second) != "chunked") {
            return Refusal{501, "transfer coding not supported: " + quote(te->second) +
                                    " (send the body with Content-Length or chunked)"};
        }
        head.chunked = true;
    } else if (const auto cl = req.headers.find("content-length"); cl != req.headers.end()) {
        const std::string& v = cl->second;
        // Nineteen digits stay below 10^19, inside uint64_t, so stoull cannot overflow; a sign is
        // refused by the digit check.
        if (v.empty() || v.size() > 19 || !std::ranges::all_of(v, ::isdigit)) {
            return Refusal{400, "bad request: Content-Length is not a number"};
        }
        head.contentLength = std::stoull(v);
    }
    return std::nullopt;
}

using SteadyClock = std::chrono::steady_clock;

// One connection as the accepting task and shutdown see it.
struct ConnState {
    SocketHandle socket = kNoSocket;
    std::string client;  // the peer's address
    // Past its head: a request being read, handled or answered. Only
    // connections still waiting for a head may be made to give way.
    bool busy = false;
    // When the connection last started waiting for a head. makeRoomLocked makes the
    // longest-waiting one give way first.
    SteadyClock::time_point waitingSince;
    // Atomic, because the connection's task reads it without holding mu.
    std::atomic<bool> cut{false};
};

// State shared by the accepting task and every connection's task.
struct Shared {
    Shared(RouteTable r, ServerLimits l) : routes(std::move(r)), limits(l) {}
    const RouteTable routes;
    const ServerLimits limits;
    // Read by the accept loop, by every wait outside a body and after each answer; once set, every
    // connection closes after its current answer.
    std::atomic<bool> stopping{false};
    // Asked to stop once shutdown's deadline has passed; every request
    // carries its token.
    std::stop_source handlersStop;
    Mutex mu;  // guards `conns` and the `busy` and `waitingSince` of each
    // Notified each time the connection table becomes empty; shutdown waits on it.
    std::condition_variable idle;
    std::map<uint64_t, std::shared_ptr<ConnState>> conns GUARDED_BY(mu);
    uint64_t nextId GUARDED_BY(mu) = 0;

    void setBusy(ConnState& c, bool busy) {
        MutexLock lock(mu);
        c.busy = busy;
        // Going back to waiting restarts the clock, so a connection that just answered is not the
        // first to give way.
        if (!busy) c.waitingSince = SteadyClock::now();
    }
    // Ends the connection's calls blocked in it; its task then ends.
    static void cutLocked(ConnState& c) {
        // The flag is set before the shutdown, so a task woken by the shutdown finds it set. The
        // socket is only shut down here; the connection's own task closes it.
        c.cut = true;
        shutdownSocket(c.socket);
    }
};

// What a wait for bytes is part of: the gap before a request, its head, or
// its body. Only the gap and the head end when the server stops.
enum class Phase { idle, head, body };

// One connection's bytes: what has been received and not yet used.
class Connection {
public:
    Connection(Shared& shared, ConnState& state) : shared_(shared), state_(state) {}

    // Waits for more bytes until `until`. False when the connection ended,
    // was cut, the server stops (outside a body), or the time ran out
    // (timedOut() then says so, unless it was the gap before a request).
    bool fill(SteadyClock::time_point until, Phase phase) {
        while (true) {
            if (state_.cut) return false;
            if (phase != Phase::body && shared_.stopping) return false;
            const auto now = SteadyClock::now();
            if (now >= until) {
                // Once set, timedOut_ is never cleared; every false return ends the connection.
                timedOut_ = phase != Phase::idle;
                return false;
            }
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
            const auto w = waitReadable(state_.socket, std::min(left, kStopCheck));
            if (w == SocketWait::failed) return false;
            if (w == SocketWait::ready) break;
        }
        char chunk[16384];
        const long n = receiveSome(state_.socket, chunk, sizeof chunk);
        // Zero means the peer closed; a negative value is an error. Neither sets timedOut_.
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<size_t>(n));
        // Only body bytes count towards the rate that bodyUntil allows.
        if (phase == Phase::body) bodyBytes_ += static_cast<uint64_t>(n);
        return true;
    }

    // The request head up to its empty line; nullopt when the connection
    // ended first (nothing to answer) or `refusal` says why it was refused.
    // The whole head must come within the head deadline, however it trickles.
    std::optional<std::string> readHead(std::optional<Refusal>& refusal) {
        // Both deadlines start with this call. Example: headDeadline 10 s and keepAliveIdle 5 s: 5
        // s of silence closes the connection without an answer, while a first byte at 4 s leaves
        // until 10 s for the rest of the head.
        const auto start = SteadyClock::now();
        const auto headUntil = start + shared_.limits.headDeadline;
        const auto idleUntil = std::min(headUntil, start + shared_.limits.keepAliveIdle);
        // Empty lines before a request are tolerated, as senders may leave
        // one after a body.
        while (true) {
            while (buffer_.starts_with("\r\n")) buffer_.erase(0, 2);
            while (buffer_.starts_with("\n")) buffer_.erase(0, 1);
            // The head ends at the first "\n\r\n" or "\n\n". For "GET / HTTP/1.1\r\n\r\n", end is
            // 15, head is "GET / HTTP/1.1\r" (parseHead drops the CR), and skip 3 removes
            // "\n\r\n".
            size_t end = buffer_.find("\n\r\n");
            size_t skip = 3;
            if (const size_t lf = buffer_.find("\n\n");
                lf != std::string::npos && (end == std::string::npos || lf < end)) {
                end = lf;
                skip = 2;
            }
            // The head with its last LF must fit in kMaxHead. If it does not, the buffer is over
            // kMaxHead too, and the next check answers 431.
            if (end != std::string::npos && end + 1 <= kMaxHead) {
                std::string head = buffer_.substr(0, end);
                buffer_.erase(0, end + skip);
                return head;
            }
            if (buffer_.size() > kMaxHead) {
                refusal = Refusal{
                    431,
                    fmt::format("request header fields too large: at most {} bytes", kMaxHead)};
                return std::nullopt;
            }
            // An empty buffer means no byte of the next request has come, so the idle deadline and
            // phase apply.
            const bool waiting = buffer_.empty();
            if (!fill(waiting ? idleUntil : headUntil, waiting ? Phase::idle : Phase::head)) {
                // Only a head already started can time out into a 408; silence on a kept-alive
                // connection closes it quietly.
                if (timedOut_)
                    refusal = Refusal{408, "request timeout: the request was not sent in time"};
                return std::nullopt;
            }
        }
    }

    // From here on the body must keep up the minimum rate, counted over the
    // whole body after a first grace period.
    void startBody() {
        // Called once per request, before its body; the allowance of bodyUntil starts from here.
        bodyStart_ = SteadyClock::now();
        bodyBytes_ = 0;
    }

    // Exactly `n` bytes of body.
    bool readExactly(uint64_t n, std::string& out) {
        // Bytes already buffered, pipelined with the head, are used without waiting.
        while (buffer_.size() < n) {
            if (!fill(bodyUntil(), Phase::body)) return false;
        }
        out.append(buffer_, 0, static_cast<size_t>(n));
        buffer_.erase(0, static_cast<size_t>(n));
        return true;
    }

    std::optional<std::string> readLine() {
        while (true) {
            if (const size_t lf = buffer_.find('\n'); lf != std::string::npos) {
                std::string line = buffer_.substr(0, lf);
                buffer_.erase(0, lf + 1);
                if (line.ends_with('\r')) line.pop_back();
                return line;
            }
            // A line over kMaxHead with no LF fails as a broken body; a failed wait fails too, and
            // timedOut_ tells the two apart.
            if (buffer_.size() > kMaxHead || !fill(bodyUntil(), Phase::body)) return std::nullopt;
        }
    }

    // A chunked body, its extensions and trailer fields dropped.
    std::optional<Refusal> readChunked(std::string& out, size_t maxBody) {
        // A failed line or read gives 408 when it timed out; otherwise, such as when the peer
        // closed or the connection was cut, it gives 400. The caller sends either.
        const Refusal broken{400, "bad request: the chunked body is malformed"};
        const Refusal late{408, "request timeout: the body was not sent in time"};
        while (true) {
            const auto line = readLine();
            if (!line) return timedOut_ ? late : broken;
            const std::string_view sizeText =
                trimOws(std::string_view(*line).substr(0, line->find(';')));
            uint64_t size = 0;
            // At most 15 hex digits keep size below 2^60, so neither size * 16 nor out.size() +
            // size can overflow. "1a;ext=x" reads as 26.
            if (sizeText.empty() || sizeText.size() > 15) return broken;
            for (char c : sizeText) {
                const int v = hexValue(c);
                if (v < 0) return broken;
                size = size * 16 + static_cast<uint64_t>(v);
            }
            if (size == 0) break;
            // The running total is checked before each chunk is read, so an oversized chunk is
            // refused before any of it is stored.
            if (out.size() + size > maxBody) {
                return Refusal{
                    413, fmt::format("request body too large: at most {} bytes here", maxBody)};
            }
            if (!readExactly(size, out)) return timedOut_ ? late : broken;
            const auto end = readLine();
            // The data must be followed by an empty line; anything else is malformed.
            if (!end || !end->empty()) return timedOut_ ? late : broken;
        }
        // Trailer lines are read until an empty line and discarded.
        while (true) {
            const auto trailer = readLine();
            if (!trailer) return timedOut_ ? late : broken;
            if (trailer->empty()) return std::nullopt;
        }
    }

    bool send(std::string_view data) { return sendAll(state_.socket, data); }
    bool timedOut() const { return timedOut_; }

    // Before closing on a request whose rest is unread: what the client
    // still sends is read for a moment, so that the close does not reset the
    // connection before the client has read the answer.
    void drainBriefly() {
        // What arrives is thrown away. The drain ends after 500 ms, after 256 KiB, at end of
        // stream or on a cut, whichever comes first.
        const auto until = SteadyClock::now() + kDrainTime;
        size_t drained = 0;
        char chunk[16384];
        while (drained < kDrainMax && !state_.cut) {
            const auto now = SteadyClock::now();
            if (now >= until) return;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
            if (waitReadable(state_.socket, std::min(left, kStopCheck)) == SocketWait::failed)
                return;
            const long n = receiveSome(state_.socket, chunk, sizeof chunk);
            if (n <= 0) return;
            drained += static_cast<size_t>(n);
        }
    }

private:
    // deadline = start + bodyGrace + bytes / minBodyRate seconds, and each received byte pushes it
    // out. With a 10 s grace and 1000 B/s, after 5000 bytes it is start + 15 s. A rate of 0 counts
    // as 1 B/s.
    SteadyClock::time_point bodyUntil() const {
        const auto& l = shared_.limits;
        const auto earned = std::chrono::duration_cast<SteadyClock::duration>(
            std::chrono::duration<double>(static_cast<double>(bodyBytes_) /
                                          static_cast<double>(std::max<size_t>(l.minBodyRate, 1))));
        return bodyStart_ + l.bodyGrace + earned;
    }

    Shared& shared_;
    ConnState& state_;
    std::string buffer_;
    bool timedOut_ = false;
    SteadyClock::time_point bodyStart_;
    uint64_t bodyBytes_ = 0;  // received since startBody()
};

// Content-Length always comes from the body's size, even for HEAD, where the body itself is left
// out. The handler's Content-Length, Connection and Transfer-Encoding are dropped. Its last
// Content-Type wins, else text/plain is used.
std::string responseText(const HttpResponse& res, bool withBody, bool close) {
    std::string type = "text/plain; charset=utf-8";
    std::string extra;
    for (const auto& [name, value] : res.headers) {
        const std::string n = lowerAscii(name);
        if (n == "content-type") {
            type = value;
        } else if (n != "content-length" && n != "connection" && n != "transfer-encoding") {
            extra += name + ": " + value + "\r\n";
        }
    }
    std::string out =
        fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}", res.status,
                    reasonPhrase(res.status), type, res.body.size(), extra);
    if (close) out += "Connection: close\r\n";
    out += "\r\n";
    if (withBody) out += res.body;
    return out;
}

void refuse(Connection& conn, const Refusal& r) {
    HttpResponse res;
    writeError(res, r.status, r.message);
    // The drain runs only when the answer went out.
    if (conn.send(responseText(res, true, true))) conn.drainBriefly();
}

void serveConnection(Shared& shared, ConnState& state, const ConnectionEnds& ends) {
    Connection conn(shared, state);
    while (true) {
        std::optional<Refusal> refusal;
        const auto headText = conn.readHead(refusal);
        if (!headText) {
            if (refusal) refuse(conn, *refusal);
            return;
        }
        // Busy from here on, so makeRoomLocked cannot cut a request that is being read or handled.
        shared.setBusy(state, true);
        Head head;
        if (auto r = parseHead(*headText, head)) {
            refuse(conn, *r);
            return;
        }
        HttpRequest& req = head.req;
        req.remoteAddr = ends.remoteIp;
        req.remotePort = ends.remotePort;
        req.localAddr = ends.localIp;
        req.localPort = ends.localPort;
        req.stop = shared.handlersStop.get_token();
        const std::string connection = req.header("Connection");
        // HTTP/1.0 closes unless the client asks for keep-alive; HTTP/1.1 stays open unless it
        // asks for close.
        bool close =
            head.http10 ? !listHas(connection, "keep-alive") : listHas(connection, "close");
        // A body length that does not come from Content-Length may leave the
        // stream where the next request cannot be found.
        if (head.chunked && req.headers.contains("content-length")) close = true;
        // A refused request closes the connection, because its body stays unread in the stream. A
        // HEAD refusal gets headers only.
        if (auto refused = shared.routes.admit(req, head.contentLength)) {
            // The body, if any, is left unread: the connection ends with it.
            if (conn.send(responseText(*refused, req.method != "HEAD", true))) conn.drainBriefly();
            return;
        }
        // admit answers 404 whenever find is null, so a route always exists here.
        const size_t maxBody = shared.routes.find(req.path)->maxBody;
        const bool hasBody = head.chunked || head.contentLength.value_or(0) > 0;
        // 100 Continue goes only to HTTP/1.1 requests that expect a body; if it cannot be sent,
        // the connection ends quietly.
        if (hasBody && !head.http10 && listHas(req.header("Expect"), "100-continue")) {
            if (!conn.send("HTTP/1.1 100 Continue\r\n\r\n")) return;
        }
        conn.startBody();
        if (head.chunked) {
            if (auto r = conn.readChunked(req.body, maxBody)) {
                refuse(conn, *r);
                return;
            }
        } else if (head.contentLength && !conn.readExactly(*head.contentLength, req.body)) {
            if (conn.timedOut())
                refuse(conn, {408, "request timeout: the body was not sent in time"});
            return;
        }
        HttpResponse res;
        shared.routes.handle(req, res);
        // While the server stops, each answer closes its connection.
        close = close || shared.stopping;
        if (!conn.send(responseText(res, req.method != "HEAD", close)) || close) return;
        // Back to waiting: from here the connection may give way to a new one again.
        shared.setBusy(state, false);
    }
}

// Makes room for a new connection from `client`, under shared.mu: false
// when there is none. At a cap the connection that has waited longest for a
// head gives way (the client's own at its cap, else one of the client that
// holds most), so that slow or idle sockets cannot keep a new request out.
bool makeRoomLocked(Shared& shared, const std::string& client) REQUIRES(shared.mu) {
    // Cut connections are left out of the counts: a victim frees its slot at once, though its task
    // removes it from the table only later.
    std::map<std::string, size_t> perClient;
    size_t live = 0;
    for (const auto& [id, c] : shared.conns) {
        if (c->cut) continue;
        ++live;
        ++perClient[c->client];
    }
    // The connection of earliest waitingSince that is neither cut nor busy, limited to one client
    // when `of` is given; null when there is none.
    const auto oldestWaiting = [&](const std::string* of) REQUIRES(shared.mu) {
        ConnState* best = nullptr;
        for (const auto& [id, c] : shared.conns) {
            if (c->cut || c->busy || (of && c->client != *of)) continue;
            if (!best || c->waitingSince < best->waitingSince) best = c.get();
        }
        return best;
    };
    ConnState* victim = nullptr;
    // The per-client cap is checked first. A client at its cap loses its own oldest idle
    // connection, or gets no room (503) when all of them are busy. This lookup also adds a zero
    // count for a new client.
    if (perClient[client] >= shared.limits.maxPerClient) {
        victim = oldestWaiting(&client);
        if (!victim) return false;
    } else if (live >= shared.limits.maxConnections) {
        // On a tie max_element keeps the first, so the lowest address in map order gives way
        // first.
        const auto biggest = std::ranges::max_element(
            perClient, [](const auto& a, const auto& b) { return a.second < b.second; });
        victim = oldestWaiting(&biggest->first);
        // If the biggest client has no idle connection, any client's oldest idle one gives way.
        if (!victim) victim = oldestWaiting(nullptr);
        if (!victim) return false;
    }
    if (victim) Shared::cutLocked(*victim);
    return true;
}

}  // namespace

struct HttpServer::Impl {
    Impl(RouteTable routes, ServerLimits limits) : shared(std::move(routes), limits) {}
    Shared shared;
    SocketHandle listener = kNoSocket;
    Mutex mu;  // guards the flags below and the listener's closing
    std::condition_variable done;
    bool serving GUARDED_BY(mu) = false;
    bool finished GUARDED_BY(mu) = false;
    bool stopRequested GUARDED_BY(mu) = false;
    // Last: joined before what the connections use is gone.
    TaskGroup connections;
};

HttpServer::HttpServer(RouteTable routes, ServerLimits limits)
    : impl_(std::make_unique<Impl>(std::move(routes), limits)) {}

HttpServer::~HttpServer() {
    // The result is ignored; a server already shut down returns at once.
    if (impl_) (void)shutdown(std::chrono::seconds(5));
}

Result<void> HttpServer::bind(std::string_view address) {
    auto hp = splitHostPort(address);
    // Binding again closes the earlier listener. port_ takes the port the listener reports.
    if (!hp) return fail(hp.error());
    const auto& [host, port] = *hp;
    auto listener = listenTcp(fmt::format("listen tcp {}: bind", address), host, port);
    if (!listener) return fail(listener.error());
    MutexLock lock(impl_->mu);
    closeSocket(impl_->listener);
    impl_->listener = listener->socket;
    port_ = listener->port;
    return {};
}

Result<void> HttpServer::serve() {
    SocketHandle listener;
    {
        MutexLock lock(impl_->mu);
        // stopRequested is set under the same mutex, so a serve called during or after shutdown
        // returns at once instead of starting.
        if (impl_->stopRequested) return {};
        if (impl_->listener == kNoSocket)
            return fail("the HTTP server was not bound to an address");
        // serving makes shutdown wait for finished before it closes the listener, so the handle
        // copied here stays open for the whole loop.
        impl_->serving = true;
        listener = impl_->listener;
    }
    Shared& shared = impl_->shared;
    bool clean = true;
    while (!shared.stopping) {
        // The listener is polled every kStopCheck, so a stop is noticed within 100 ms.
        const auto w = waitReadable(listener, kStopCheck);
        // A failed listener ends serving with an error result.
        if (w == SocketWait::failed) {
            clean = false;
            break;
        }
        if (w != SocketWait::ready) continue;
        ConnectionEnds ends;
        const SocketHandle socket = acceptTcp(listener, kSendTimeout, ends);
        if (socket == kNoSocket) {
            // No descriptor left or the client gone already: serving goes on,
            // without spinning while descriptors are short.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        auto state = std::make_shared<ConnState>();
        state->socket = socket;
        state->client = ends.remoteIp;
        state->waitingSince = SteadyClock::now();
        uint64_t id = 0;
        {
            MutexLock lock(shared.mu);
            // ids start at 1, since nextId is incremented first, so id 0 means no room was made.
            if (makeRoomLocked(shared, ends.remoteIp)) {
                id = ++shared.nextId;
                shared.conns.emplace(id, state);
            }
        }
        // Emptying the table wakes shutdown's wait for the connections to drain.
        const auto unregister = [&shared](uint64_t connId) {
            MutexLock lock(shared.mu);
            shared.conns.erase(connId);
            if (shared.conns.empty()) shared.idle.notify_all();
        };
        bool spawned = false;
        if (id != 0) {
            try {
                // The task keeps its own shared_ptr, so the ConnState outlives its removal from
                // the table.
                impl_->connections.spawn([&shared, state, ends, id, unregister] {
                    serveConnection(shared, *state, ends);
                    // Out of the table before the handle is closed, so that a
                    // cut never reaches a handle number used again.
                    unregister(id);
                    closeSocket(state->socket);
                });
                spawned = true;
            } catch (const std::system_error&) {
                unregister(id);
            }
        }
        // With no room or no task, the 503 is written on the accepting thread itself, and the
        // socket is closed here.
        if (!spawned) {
            HttpResponse res;
            writeError(res, 503, "too many connections at once; try again shortly");
            (void)sendAll(socket, responseText(res, true, true));
            closeSocket(socket);
        }
    }
    {
        MutexLock lock(impl_->mu);
        // Wakes a shutdown waiting for the loop to end; it may then close the listener.
        impl_->finished = true;
        impl_->done.notify_all();
    }
    if (!clean) return fail("the HTTP server stopped accepting connections");
    return {};
}

Result<void> HttpServer::shutdown(std::chrono::milliseconds deadline) {
    const auto until = SteadyClock::now() + deadline;
    Shared& shared = impl_->shared;
    // Set before anything else, so the accept loop and every waiting connection start winding down
    // at once.
    shared.stopping = true;
    {
        MutexLock lock(impl_->mu);
        impl_->stopRequested = true;
        // The wait happens only while serve is running; the listener is closed after its loop has
        // ended.
        if (impl_->serving)
            lock.wait(impl_->done, [&]() REQUIRES(impl_->mu) { return impl_->finished; });
        closeSocket(impl_->listener);
        impl_->listener = kNoSocket;
    }
    // Requests in progress finish; idle connections notice the stop within
    // one check.
    bool drained = false;
    {
        MutexLock lock(shared.mu);
        // All connections share the one deadline, measured from the start of shutdown.
        drained = lock.waitUntil(shared.idle, until,
                                 [&]() REQUIRES(shared.mu) { return shared.conns.empty(); });
        if (!drained) {
            // The handlers' tokens ask them to stop, and cutting every socket ends the waits in
            // it. A handler that ignores its token is still waited for below.
            shared.handlersStop.request_stop();
            for (auto& [id, c] : shared.conns) Shared::cutLocked(*c);
        }
    }
    // Whatever still runs is waited for: nothing of the server, or of what
    // its handlers use, may go while a handler can still touch it.
    impl_->connections.join();
    if (!drained) {
        return fail(fmt::format("requests were still running after {}; they were told to stop",
                                formatDuration(deadline)));
    }
    return {};
}

}  // namespace veltrano
