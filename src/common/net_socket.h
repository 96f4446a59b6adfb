// Outgoing TCP connections and connected UDP sockets that leave from one
// link (its address and, where the platform binds devices, its device), with
// deadlines, for the protocols the program speaks itself rather than through
// the HTTP client (net_socket_<platform>.cpp).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/http_client.h"
#include "common/stream_conn.h"
#include "common/timefmt.h"

namespace veltrano {

struct TcpDialOptions {
    std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
    // Small protocol messages go out at once instead of waiting to be
    // joined with the next write.
    bool noDelay = false;
};

// Connects to host:port (IPv4; host may be a name) from `from`. The
// connection is a StreamConn with deadlines: a read or write still blocked
// at the deadline fails with an error of kind timedOut. Errors: the name not
// resolving, the local address not binding, refusal, the connect time limit
// (timedOut).
[[nodiscard]] Result<std::unique_ptr<StreamConn>> dialTcp(const std::string& host, int port,
                                                          const HttpBinding& from,
                                                          const TcpDialOptions& options);

// A UDP socket connected to one remote address: it sends there and receives
// only from there. One task uses it at a time.
class UdpConn {
public:
    virtual ~UdpConn() = default;

    // One datagram.
    virtual Result<void> send(std::span<const uint8_t> datagram) = 0;
    // One datagram into `buffer` (a longer one is cut to its size); the
    // bytes received. Fails with kind timedOut at `deadline`, with "stopped"
    // soon after `stop` is requested, and with the system's error otherwise
    // (such as a refusal reported by the remote host).
    virtual Result<size_t> receive(std::span<uint8_t> buffer, Time deadline,
                                   std::stop_token stop) = 0;
};

// Resolves host (IPv4; may be a name) and connects a UDP socket to it from
// `from` (an empty address leaves the local address to the system).
[[nodiscard]] Result<std::unique_ptr<UdpConn>> dialUdp(const std::string& host, int port,
                                                       const HttpBinding& from);

}  // namespace veltrano
