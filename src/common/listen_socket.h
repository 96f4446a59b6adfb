// The few socket calls the API server needs, over plain handles, so that the
// server itself stays portable (listen_socket_<platform>.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace veltrano {

using SocketHandle = std::uintptr_t;
inline constexpr SocketHandle kNoSocket = ~SocketHandle{0};

struct Listener {
    SocketHandle socket = kNoSocket;
    int port = 0;  // the port actually bound
};

// Binds and listens on host:port (port 0 picks a free one; host may be a
// name). The address may be reused over connections in TIME_WAIT, but never
// shared with another program, and the socket is not inherited by children.
// The error is "<what>: <system text>" with the system's error number.
[[nodiscard]] Result<Listener> listenTcp(const std::string& what, const std::string& host,
                                         int port);

enum class SocketWait { ready, timeout, failed };

// Waits until `s` can be read (or accepted from), at most `timeout`.
[[nodiscard]] SocketWait waitReadable(SocketHandle s, std::chrono::milliseconds timeout);

// The two ends of an accepted connection.
struct ConnectionEnds {
    std::string remoteIp;
    int remotePort = 0;
    std::string localIp;  // the address of ours the peer connected to
    int localPort = 0;
};

// Takes one pending connection; kNoSocket when none could be taken (the
// reason is passing: no descriptor left, the peer already gone). The
// connection's sends give up after `sendTimeout`, so a client that stops
// reading cannot hold its task for ever. `ends` gets both ends' addresses.
[[nodiscard]] SocketHandle acceptTcp(SocketHandle listener, std::chrono::milliseconds sendTimeout,
                                     ConnectionEnds& ends);
// The same, with only the peer's address.
[[nodiscard]] inline SocketHandle acceptTcp(SocketHandle listener,
                                            std::chrono::milliseconds sendTimeout,
                                            std::string& remoteIp) {
    ConnectionEnds ends;
    const SocketHandle s = acceptTcp(listener, sendTimeout, ends);
    remoteIp = ends.remoteIp;
    return s;
}

// Reads what has arrived, up to `size` bytes: > 0 bytes read, 0 the peer's
// orderly end, < 0 a failure. Blocks only when nothing has arrived.
[[nodiscard]] long receiveSome(SocketHandle s, char* buffer, size_t size);

// Sends all of `data`; false when the connection failed or the send timed out.
[[nodiscard]] bool sendAll(SocketHandle s, std::string_view data);

// Ends both directions of the connection: calls blocked in it, in any
// thread, return. The handle stays open until closeSocket().
void shutdownSocket(SocketHandle s);

void closeSocket(SocketHandle s);

}  // namespace veltrano
