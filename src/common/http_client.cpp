#include "common/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "common/format.h"

namespace veltrano {
namespace {

constexpr size_t kMaxIdle = 4;

void initCurlOnce() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// What one transfer collects and checks while it runs.
struct Transfer {
    const HttpClientRequest* request = nullptr;
    const HttpTrafficSink* traffic = nullptr;  // null: nobody counts
    HttpAnswer answer;
    bool headersDone = false;
    bool receiverStopped = false;
    bool answerSeen = false;
    bool headerTimedOut = false;
    bool stalled = false;
    std::chrono::steady_clock::time_point headerDeadline =
        std::chrono::steady_clock::time_point::max();
    curl_off_t lastReceived = -1;
    std::chrono::steady_clock::time_point lastProgress;
    // The receive low-water mark: what the body's length leaves to come,
    // the mark set on the connection now (1: none), and since when the body
    // arrives, for its rate.
    const HttpBinding* binding = nullptr;
    curl_socket_t socket = CURL_SOCKET_BAD;  // the one socket opened, if only one
    int sockets = 0;
    int64_t bodyLength = -1;
    int64_t bodyBytes = 0;
    int lowWater = 1;
    std::chrono::steady_clock::time_point bodyStart;
};

// The bytes of a TLS record the library may hold back undelivered while it
// waits for the rest from the socket: the mark never asks for those.
constexpr int64_t kLowWaterSlack = 32 * 1024;
// No byte waits for the mark much longer than this, at the body's rate.
constexpr double kLowWaterSeconds = 0.05;

// Moves the connection's low-water mark to what the rest of the body and its
// rate allow: by the rate only when that moved by a quarter, so that a
// steady transfer changes it rarely; by the rest at once.
void adjustLowWater(Transfer& t, size_t arrived) {
    const size_t most = t.request->lowWater;
    if (most <= 1 || t.bodyLength < 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (t.bodyBytes == 0) t.bodyStart = now;
    t.bodyBytes += static_cast<int64_t>(arrived);
    const double seconds = std::chrono::duration<double>(now - t.bodyStart).count();
    const int64_t left = t.bodyLength - t.bodyBytes - kLowWaterSlack;
    int64_t want = static_cast<int64_t>(most);
    // Until the rate is known, reads follow the packets.
    want = seconds > 0.2 ? std::min<int64_t>(
                               want, static_cast<int64_t>(t.bodyBytes / seconds * kLowWaterSeconds))
                         : 1;
    const bool endNear = left < want;
    want = std::clamp<int64_t>(std::min(want, left), 1, static_cast<int64_t>(most));
    if (want == t.lowWater || (!endNear && std::abs(want - t.lowWater) < t.lowWater / 4)) return;
    // A reused connection, or one of several tried, is left as it is.
    if (t.sockets != 1 || t.socket == CURL_SOCKET_BAD) return;
    if (setReceiveLowWater(static_cast<std::uintptr_t>(t.socket), static_cast<int>(want)))
        t.lowWater = static_cast<int>(want);
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (t->traffic) (*t->traffic)(0, static_cast<int64_t>(n));
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new answer starts (after a redirect or a 100 Continue): only the
        // last one's headers count.
        t->answer.statusLine = std::string(line);
        t->answer.headers.clear();
    } else if (line.empty()) {
        t->headersDone = true;
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        t->answer.headers.emplace_back(std::string(line.substr(0, colon)),
                                       std::string(trimSpace(line.substr(colon + 1))));
    }
    return n;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    // Arrived, whatever the receiver makes of it.
    if (t->traffic) (*t->traffic)(0, static_cast<int64_t>(n));
    if (!t->answerSeen) {
        t->answerSeen = true;
        if (t->request->onAnswer) {
            // The status is only read from the handle after the transfer;
            // the status line already holds it.
            const std::string& line = t->answer.statusLine;
            const size_t sp = line.find(' ');
            t->answer.status =
                sp == std::string::npos ? 0 : std::strtol(line.c_str() + sp + 1, nullptr, 10);
            if (!t->request->onAnswer(t->answer)) {
                t->receiverStopped = true;
                return 0;
            }
        }
        if (t->request->lowWater > 1) {
            const std::string length = t->answer.header("Content-Length");
            const bool chunked = !t->answer.header("Transfer-Encoding").empty();
            if (!length.empty() && !chunked)
                t->bodyLength = std::strtoll(length.c_str(), nullptr, 10);
        }
    }
    adjustLowWater(*t, n);
    if (t->request->onBody) {
        if (!t->request->onBody(std::string_view(data, n))) {
            t->receiverStopped = true;
            return 0;  // libcurl ends the transfer with a write error
        }
        return n;
    }
    const size_t room = t->request->maxBody > t->answer.body.size()
                            ? t->request->maxBody - t->answer.body.size()
                            : 0;
    t->answer.body.append(data, std::min(n, room));
    return n;
}

// Called at least once a second while a transfer runs, also when it is idle.
int onProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    if (t->request->stop.stop_requested()) return 1;
    const auto now = std::chrono::steady_clock::now();
    if (!t->headersDone) {
        if (now > t->headerDeadline) {
            t->headerTimedOut = true;
            return 1;
        }
        return 0;
    }
    if (received != t->lastReceived) {
        t->lastReceived = received;
        t->lastProgress = now;
    } else if (t->request->stallTimeout.count() > 0 &&
               now - t->lastProgress > t->request->stallTimeout) {
        t->stalled = true;
        return 1;
    }
    return 0;
}

int onSocket(void* user, curl_socket_t fd, curlsocktype purpose) {
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKOPT_OK;
    auto* t = static_cast<Transfer*>(user);
    t->socket = fd;
    ++t->sockets;
    if (t->binding->localIP.empty() && t->binding->device.empty()) return CURL_SOCKOPT_OK;
    return bindSocketForLink(static_cast<std::uintptr_t>(fd), *t->binding) ? CURL_SOCKOPT_OK
                                                                           : CURL_SOCKOPT_ERROR;
}

// libcurl reads no certificate-bundle variables of its own; the usual ones
// let a test bed (or a user behind an inspecting proxy) pass its own CA.
const char* caBundleFromEnvironment() {
    for (const char* name : {"CURL_CA_BUNDLE", "SSL_CERT_FILE"}) {
        if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
    }
    return nullptr;
}

}  // namespace

struct HttpClient::Handle {
    CURL* curl = curl_easy_init();
    ~Handle() {
        if (curl != nullptr) curl_easy_cleanup(curl);
    }
};

std::string HttpAnswer::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (equalsIgnoreCase(n, name)) return v;
    }
    return {};
}

HttpClient::HttpClient(HttpBinding binding) : binding_(std::move(binding)) { initCurlOnce(); }

HttpClient::~HttpClient() = default;

std::unique_ptr<HttpClient::Handle> HttpClient::take() {
    {
        std::lock_guard lock(mu_);
        if (!idle_.empty()) {
            auto h = std::move(idle_.back());
            idle_.pop_back();
            return h;
        }
    }
    return std::make_unique<Handle>();
}

void HttpClient::giveBack(std::unique_ptr<Handle> handle) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(handle));
}

Result<HttpAnswer> HttpClient::send(const HttpClientRequest& request) {
    auto handle = take();
    CURL* h = handle->curl;
    if (h == nullptr) return fail("could not create an HTTP client");
    // Keeps the connection cache of a reused handle, clears everything else.
    curl_easy_reset(h);

    Transfer t;
    t.request = &request;
    t.binding = &binding_;
    if (traffic_) t.traffic = &traffic_;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_slist* headers = nullptr;
    for (const auto& [name, value] : request.headers) {
        headers = curl_slist_append(headers, (name + ": " + value).c_str());
    }
    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(h, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(request.connectTimeout.count()));
    if (request.totalTimeout.count() > 0) {
        curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.totalTimeout.count()));
    }
    if (request.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    if (request.bufferSize > 0)
        curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(request.bufferSize));
    if (const char* ca = caBundleFromEnvironment()) curl_easy_setopt(h, CURLOPT_CAINFO, ca);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, onSocket);
    curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &t);
    if (request.headerTimeout.count() > 0) {
        // Counted from the start: name lookup and connecting come first, and
        // have a limit of their own.
        t.headerDeadline =
            std::chrono::steady_clock::now() + request.connectTimeout + request.headerTimeout;
    }

    const CURLcode rc = curl_easy_perform(h);
    if (traffic_) {
        // Every request sent on the way, redirects included.
        long sent = 0;
        if (curl_easy_getinfo(h, CURLINFO_REQUEST_SIZE, &sent) == CURLE_OK && sent > 0)
            traffic_(sent, 0);
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(headers);
    if (rc != CURLE_OK) {
        // A failed handle may hold a broken connection: do not pool it.
        const std::string what = request.method + " " + request.url + ": ";
        if (request.stop.stop_requested()) return fail(what + "stopped");
        if (t.receiverStopped) return fail(what + "stopped by the receiver");
        if (t.headerTimedOut) {
            return fail(what + "no answer within " + formatDuration(request.headerTimeout));
        }
        if (t.stalled) return fail(what + "no data for " + formatDuration(request.stallTimeout));
        std::string why = what + (errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
        long osErr = 0;
        // A server that turns connections away is busy, not gone.
        if (rc == CURLE_COULDNT_CONNECT &&
            curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErr) == CURLE_OK && osErr == ECONNREFUSED)
            return fail(Error::withErrno(std::move(why), ECONNREFUSED));
        return fail(std::move(why));
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &t.answer.status);
    // A connection kept for the next request must wake for its headers.
    if (t.lowWater > 1) (void)setReceiveLowWater(static_cast<std::uintptr_t>(t.socket), 1);
    giveBack(std::move(handle));
    return std::move(t.answer);
}

Result<HttpGetResult> httpGet(const std::string& url, const HttpGetOptions& options) {
    HttpClient client;
    HttpClientRequest request;
    request.url = url;
    request.connectTimeout = options.timeout;
    request.totalTimeout = options.timeout;
    request.maxBody = options.maxBody;
    auto answer = client.send(request);
    if (!answer) return fail(answer.error());
    return HttpGetResult{answer->status, std::move(answer->body)};
}

std::unique_ptr<HttpClient> clientForLink(const std::string& ip, const std::string& device) {
    return std::make_unique<HttpClient>(HttpBinding{ip, device});
}

}  // namespace veltrano
