#include "common/http_server.h"

#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/format.h"

namespace veltrano {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool isIPv4Literal(std::string_view host) {
    int parts = 0;
    size_t i = 0;
    while (i <= host.size()) {
        size_t j = host.find('.', i);
        if (j == std::string_view::npos) j = host.size();
        const auto part = host.substr(i, j - i);
        if (part.empty() || part.size() > 3 || !std::ranges::all_of(part, ::isdigit)) return false;
        if (std::stoi(std::string(part)) > 255) return false;
        ++parts;
        i = j + 1;
    }
    return parts == 4;
}

// The host part of a Host header value, without port and brackets.
std::string hostOnly(std::string_view hostHeader) {
    if (!hostHeader.empty() && hostHeader.front() == '[') {
        const auto close = hostHeader.find(']');
        return std::string(hostHeader.substr(1, close == std::string_view::npos ? hostHeader.npos
                                                                                 : close - 1));
    }
    const auto colon = hostHeader.rfind(':');
    return std::string(colon == std::string_view::npos ? hostHeader : hostHeader.substr(0, colon));
}

bool hostAllowed(std::string_view hostHeader) {
    if (hostHeader.empty()) return true;  // HTTP/1.0 clients; browsers always send it
    const std::string host = lower(hostOnly(hostHeader));
    if (host == "localhost") return true;
    if (isIPv4Literal(host)) return true;
    // An IPv6 literal only reaches here in brackets.
    return hostHeader.front() == '[' &&
           std::ranges::all_of(host, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; });
}

bool isExtensionOrigin(std::string_view origin) {
    return origin.starts_with("chrome-extension://") || origin.starts_with("moz-extension://");
}

// Keeps the shared state alive until the last connection thread has left,
// since the server deletes its task queue as soon as shutdown() returns.
class ThreadPerConnection final : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> fn) override {
        auto state = state_;
        {
            std::lock_guard lock(state->mu);
            ++state->active;
        }
        std::thread([state, fn = std::move(fn)] {
            fn();
            std::lock_guard lock(state->mu);
            if (--state->active == 0) state->idle.notify_all();
        }).detach();
    }
    void shutdown() override {
        std::unique_lock lock(state_->mu);
        state_->idle.wait(lock, [&] { return state_->active == 0; });
    }

private:
    struct State {
        std::mutex mu;
        std::condition_variable idle;
        size_t active = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The library closes its listening socket only when it stops serving; a
// socket that was bound and never served needs closing too.
class Server final : public httplib::Server {
public:
    void closeUnserved() {
        const auto sock = svr_sock_.exchange(INVALID_SOCKET);
        if (sock != INVALID_SOCKET) httplib::detail::close_socket(sock);
    }
};

HttpRequest fromHttplib(const httplib::Request& r) {
    HttpRequest req;
    req.method = r.method;
    req.path = r.path;
    if (auto q = r.target.find('?'); q != std::string::npos) req.query = r.target.substr(q + 1);
    req.body = r.body;
    req.remoteAddr = r.remote_addr;
    for (const auto& [name, value] : r.headers) req.headers.emplace(lower(name), value);
    return req;
}

}  // namespace

std::string HttpRequest::header(std::string_view name) const {
    auto it = headers.find(lower(name));
    return it == headers.end() ? std::string() : it->second;
}

void HttpResponse::setHeader(std::string name, std::string value) {
    for (auto& [n, v] : headers) {
        if (lower(n) == lower(name)) {
            v = std::move(value);
            return;
        }
    }
    headers.emplace_back(std::move(name), std::move(value));
}

std::string HttpResponse::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (lower(n) == lower(name)) return v;
    }
    return {};
}

void writeJSON(HttpResponse& res, const Json& value) {
    res.status = 200;
    res.setHeader("Content-Type", "application/json");
    res.body = toJson(value) + "\n";
}

void writeError(HttpResponse& res, int status, std::string_view message) {
    res.status = status;
    res.setHeader("Content-Type", "text/plain; charset=utf-8");
    res.setHeader("X-Content-Type-Options", "nosniff");
    res.body = std::string(message) + "\n";
}

bool allowPostOnly(const HttpRequest& req, HttpResponse& res) {
    if (req.method == "POST") return true;
    writeError(res, 405, "POST only");
    return false;
}

bool allowGetOrPost(const HttpRequest& req, HttpResponse& res) {
    if (req.method == "GET" || req.method == "POST") return true;
    writeError(res, 405, "GET or POST only");
    return false;
}

std::optional<std::string> refuseForeignRequest(const HttpRequest& req) {
    const std::string host = req.header("Host");
    if (!hostAllowed(host)) {
        return fmt::format("forbidden: this server answers only to localhost or an IP address, not {}",
                           quote(host));
    }
    const std::string origin = req.header("Origin");
    if (isExtensionOrigin(origin)) return std::nullopt;
    const bool readOnly = req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS";
    if (!readOnly && !origin.empty() && lower(origin) != lower("http://" + host)) {
        return fmt::format("forbidden: requests from the web page {} may not change anything here",
                           quote(origin));
    }
    // A foreign page can still send a plain GET (a link, an image); browsers
    // mark it as cross-site, and only the UI page itself may be reached so.
    if (req.path != "/" && lower(req.header("Sec-Fetch-Site")) == "cross-site") {
        return std::string("forbidden: requests from other web sites are refused");
    }
    return std::nullopt;
}

void RouteTable::add(std::string path, HttpHandler handler) {
    routes_[std::move(path)] = std::move(handler);
}

void RouteTable::dispatch(const HttpRequest& req, HttpResponse& res) const {
    if (auto reason = refuseForeignRequest(req)) {
        writeError(res, 403, *reason);
        return;
    }
    auto it = routes_.find(req.path);
    if (it == routes_.end()) it = routes_.find("/");
    if (it == routes_.end()) {
        writeError(res, 404, "404 page not found");
        return;
    }
    try {
        it->second(req, res);
    } catch (const std::exception& e) {
        res = HttpResponse{};
        writeError(res, 500, std::string("internal error: ") + e.what());
    }
}

Result<std::pair<std::string, int>> splitHostPort(std::string_view bind) {
    std::string host;
    std::string_view portText;
    if (bind.starts_with('[')) {
        const auto close = bind.find("]:");
        if (close == std::string_view::npos) return fail(fmt::format("address {}: missing port", bind));
        host = std::string(bind.substr(1, close - 1));
        portText = bind.substr(close + 2);
    } else {
        const auto colon = bind.rfind(':');
        if (colon == std::string_view::npos) return fail(fmt::format("address {}: missing port", bind));
        host = std::string(bind.substr(0, colon));
        portText = bind.substr(colon + 1);
    }
    int port = -1;
    if (!portText.empty() && portText.size() <= 5 && std::ranges::all_of(portText, ::isdigit)) {
        port = std::stoi(std::string(portText));
    }
    if (port < 0 || port > 65535) return fail(fmt::format("address {}: invalid port", bind));
    if (host.empty()) host = "0.0.0.0";
    return std::pair{host, port};
}

struct HttpServer::Impl {
    Server server;
    std::mutex mu;
    std::condition_variable done;
    bool serving = false;
    bool finished = false;
    bool stopRequested = false;
};

HttpServer::HttpServer(RouteTable routes) : impl_(std::make_unique<Impl>()) {
    auto& svr = impl_->server;
    svr.new_task_queue = [] { return new ThreadPerConnection(); };
    svr.set_socket_options(
        [](auto sock) { configureListenSocket(static_cast<std::uintptr_t>(sock)); });
    // Short enough that idle keep-alive connections never hold a shutdown
    // past its deadline.
    svr.set_keep_alive_timeout(3);
    svr.set_payload_max_length(64u << 20);
    auto table = std::make_shared<RouteTable>(std::move(routes));
    auto handler = [table](const httplib::Request& r, httplib::Response& out) {
        HttpResponse res;
        table->dispatch(fromHttplib(r), res);
        out.status = res.status;
        std::string type = "text/plain; charset=utf-8";
        for (const auto& [name, value] : res.headers) {
            if (lower(name) == "content-type") {
                type = value;
            } else {
                out.set_header(name, value);
            }
        }
        out.set_content(res.body, type);
    };
    const std::string all = ".*";
    svr.Get(all, handler);
    svr.Post(all, handler);
    svr.Put(all, handler);
    svr.Patch(all, handler);
    svr.Delete(all, handler);
    svr.Options(all, handler);
}

HttpServer::~HttpServer() {
    if (impl_) (void)shutdown(std::chrono::seconds(5));
}

Result<void> HttpServer::bind(std::string_view address) {
    auto hp = splitHostPort(address);
    if (!hp) return fail(hp.error());
    const auto& [host, port] = *hp;
    auto& svr = impl_->server;
    int bound = port;
    bool ok;
    if (port == 0) {
        bound = svr.bind_to_any_port(host);
        ok = bound > 0;
    } else {
        ok = svr.bind_to_port(host, port);
    }
    if (!ok) {
        return fail(bindFailure(fmt::format("listen tcp {}: bind", address), host, port));
    }
    port_ = bound;
    return {};
}

Result<void> HttpServer::serve() {
    {
        std::lock_guard lock(impl_->mu);
        if (impl_->stopRequested) return {};
        impl_->serving = true;
    }
    const bool clean = impl_->server.listen_after_bind();
    {
        // Notify under the lock: once a waiting shutdown() returns, the
        // server may be destroyed, so nothing of it is touched after this.
        std::lock_guard lock(impl_->mu);
        impl_->finished = true;
        impl_->done.notify_all();
    }
    if (!clean) return fail("the HTTP server stopped accepting connections");
    return {};
}

Result<void> HttpServer::shutdown(std::chrono::milliseconds deadline) {
    std::unique_lock lock(impl_->mu);
    impl_->stopRequested = true;
    const bool serving = impl_->serving;
    lock.unlock();
    // stop() only acts once serving has begun; retry briefly for the case
    // where serve() is just entering the library's accept loop.
    const auto until = std::chrono::steady_clock::now() + deadline;
    if (!serving) {
        impl_->server.closeUnserved();
        return {};
    }
    while (!impl_->server.is_running() && std::chrono::steady_clock::now() < until) {
        lock.lock();
        if (impl_->finished) return {};
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    impl_->server.stop();
    lock.lock();
    if (!impl_->done.wait_until(lock, until, [&] { return impl_->finished; })) {
        return fail(fmt::format("requests were still running after {}; they were cut short",
                                formatDuration(deadline)));
    }
    return {};
}

}  // namespace veltrano
