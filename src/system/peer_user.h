// Who is at the other end of a TCP connection to this machine: the user that
// owns the client's socket, which the kernel knows when the client runs here
// (over loopback). The API's access check stands on it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/caller.h"
#include "common/error.h"

namespace veltrano {

// One accepted connection as the server sees it.
struct ConnectionEnds {
    std::string localAddr;  // our address, as inet_ntop writes it
    int localPort = 0;
    std::string remoteAddr;  // the client's
    int remotePort = 0;
};

// The user of the process that holds the client's socket.
struct PeerUser {
    // The user and groups files are made as (Linux); nullopt where the
    // platform has no such numbers (Windows), and then jobs act as the
    // program itself.
    std::optional<Caller> account;
    // uid 0, or a member of the Administrators group (Windows; a member whose
    // token is filtered by UAC counts: the PC's owner runs the browser so).
    bool admin = false;
    // A member of the group that grants the use of Veltrano, where the
    // platform answers that itself (Windows); on Linux the access check asks
    // the account's groups.
    bool inAccessGroup = false;
    std::string name;  // for messages: "uid 4321", "PC\\ann"
};

// The name of the group whose members may use Veltrano.
inline constexpr std::string_view kAccessGroup = "veltrano";

// The primary group of a uid that has no passwd entry: the system's
// overflow group, which grants nothing, rather than a guess that might.
inline constexpr std::uint32_t kNoGroup = 65534;

class PeerUsers {
public:
    virtual ~PeerUsers() = default;

    // The user behind the client's end of `ends`. Fails with notFound when no
    // socket of this machine is that end (the client is elsewhere), and with
    // another kind when the system cannot be asked. Thread-safe.
    [[nodiscard]] virtual Result<PeerUser> whoIs(const ConnectionEnds& ends) = 0;

    // The id of the group named `name`, looked up now (a group made after the
    // start counts); nullopt when there is none. Thread-safe.
    [[nodiscard]] virtual std::optional<std::uint32_t> groupId(std::string_view name) = 0;
};

// Linux: sock_diag (NETLINK_SOCK_DIAG), /proc/net/tcp and tcp6 when that
// cannot be asked; the groups from the user database. Windows: the owner of
// the connection in the TCP table, and its process's token.
[[nodiscard]] std::unique_ptr<PeerUsers> makeSystemPeerUsers();

// Whether `addr` (as inet_ntop writes it) is a loopback address: 127/8, ::1,
// or 127/8 mapped into IPv6.
[[nodiscard]] bool isLoopbackAddress(std::string_view addr);

// The owner uid of the client's end of `ends` in the text of /proc/net/tcp
// or /proc/net/tcp6 (`v6` says which), or nullopt when it has no such line.
// Addresses in the file are 32-bit words in this machine's byte order.
[[nodiscard]] std::optional<std::uint32_t> findOwnerInProcNet(std::string_view text,
                                                              const ConnectionEnds& ends, bool v6);

// The text /proc/net/tcp{,6} writes for an address (as inet_ntop writes it)
// and a port, on a machine whose byte order is little-endian when `little`.
// nullopt for an address that is not of the file's family.
[[nodiscard]] std::optional<std::string> procNetEndpoint(std::string_view addr, int port, bool v6,
                                                         bool little);

}  // namespace veltrano
