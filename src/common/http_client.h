// HTTP requests made by the program itself (libcurl): the health probes, the
// downloader and the HTTP trackers all go through here.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace veltrano {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpAnswer;

struct HttpClientRequest {
    std::string method = "GET";  // "GET" or "HEAD"
    std::string url;
    HttpHeaders headers;  // sent as given, such as {"Range", "bytes=0-99"}
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(30)};
    // How long to wait for the answer's headers once connected; 0 = no limit.
    std::chrono::milliseconds headerTimeout{std::chrono::seconds(30)};
    // The whole request; 0 = no limit, so a long download is not cut off.
    std::chrono::milliseconds totalTimeout{0};
    // Ends a transfer whose body stops arriving for this long; 0 = no limit.
    // A link that loses its carrier mid-body never resets the connection, so
    // without it such a transfer waits for minutes of TCP retransmissions.
    std::chrono::milliseconds stallTimeout{0};
    // Receives the body as it arrives; returning false ends the transfer
    // (an error "stopped by the receiver"). Without it the body is kept in
    // the answer, up to maxBody bytes.
    std::function<bool(std::string_view)> onBody;
    // Sees the final answer's status and headers once, before its first body
    // byte reaches onBody (an answer without a body never calls it); false
    // ends the transfer as onBody's false does.
    std::function<bool(const HttpAnswer&)> onAnswer;
    size_t maxBody = 1 << 20;
    // Bytes read from the connection at a time; 0: libcurl's default.
    size_t bufferSize = 0;
    // A body of known length is read once about this many bytes wait (where
    // the platform can say so), rather than at every packet: fewer, larger
    // reads for a long transfer. Fewer as the body's end nears or while it
    // arrives slowly, so no byte waits long; 0: at every packet.
    size_t lowWater = 0;
    // A requested stop ends the transfer within about a second.
    std::stop_token stop;
};

struct HttpAnswer {
    long status = 0;
    std::string statusLine;  // "HTTP/1.1 206 Partial Content"
    HttpHeaders headers;     // of the final answer (after redirects)
    std::string body;        // when no onBody was given

    // The first header of that name, in any case; "" when absent.
    [[nodiscard]] std::string header(std::string_view name) const;
};

// Where a client's connections leave from. On Linux a device is bound too
// (SO_BINDTODEVICE): binding an address alone does not pin the route.
struct HttpBinding {
    std::string localIP;  // empty, or not an IP address: the OS chooses
    std::string device;   // empty: no device binding
};

// Told of the bytes a client's transfers move, as they move: the answers'
// header lines and bodies as they arrive (down), each request's own bytes
// when it ends (up). TLS records and TCP/IP headers are not counted.
// Called on the sending task; it must not block.
using HttpTrafficSink = std::function<void(int64_t up, int64_t down)>;

// One connection pool (at most 4 idle connections kept). Proxies come from
// the environment, except for loopback addresses; certificates are verified
// against the system's store, or SSL_CERT_FILE / CURL_CA_BUNDLE when set.
// Thread-safe: concurrent requests each get a connection of their own.
class HttpClient {
public:
    explicit HttpClient(HttpBinding binding = {});
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Any HTTP answer is a success, whatever its status. Errors: no
    // connection, time-outs, TLS failures, a stop ("stopped").
    [[nodiscard]] Result<HttpAnswer> send(const HttpClientRequest& request);

    // Set before the first send; every transfer of this client reports to it.
    void setTrafficSink(HttpTrafficSink sink) { traffic_ = std::move(sink); }

private:
    struct Handle;
    std::unique_ptr<Handle> take();
    void giveBack(std::unique_ptr<Handle> handle);

    HttpBinding binding_;
    HttpTrafficSink traffic_;
    std::mutex mu_;
    std::vector<std::unique_ptr<Handle>> idle_;
};

struct HttpGetOptions {
    std::chrono::milliseconds timeout{std::chrono::seconds(10)};  // the whole request
    size_t maxBody = 1 << 20;  // the body is cut after this many bytes
};

struct HttpGetResult {
    long status = 0;
    std::string body;
};

// A one-off GET of `url` through a fresh client.
[[nodiscard]] Result<HttpGetResult> httpGet(const std::string& url, const HttpGetOptions& options);

// Platform part: binds a socket about to connect (http_client_<platform>.cpp).
[[nodiscard]] bool bindSocketForLink(std::uintptr_t socket, const HttpBinding& binding);
// Platform part: a connected socket reports itself readable only once
// `bytes` wait (1: at every byte), or at its end. False where the platform
// cannot; the socket then stays as it was.
bool setReceiveLowWater(std::uintptr_t socket, int bytes);

// A client whose connections leave on one link, from its address and (where
// the platform binds devices) its device: 30 s to connect, 30 s for an
// answer's headers, no limit on the whole request.
[[nodiscard]] std::unique_ptr<HttpClient> clientForLink(const std::string& ip,
                                                        const std::string& device);

}  // namespace veltrano
