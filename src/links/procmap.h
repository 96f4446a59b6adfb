// Which program owns a relayed conversation: the OS's connection owner
// tables give the owning process, the process gives its executable.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/timefmt.h"
#include "traffic/flow_registry.h"

namespace veltrano {

// One row of an owner table. Addresses are IPv4 values (a.b.c.d as
// a<<24|b<<16|c<<8|d; an IPv4-mapped IPv6 address is its IPv4 value, the
// IPv6 any-address is 0). `owner` is what the platform names the owner by:
// a process id on Windows, a socket inode on Linux (see pidOf).
struct OwnerRow {
    uint32_t localIP = 0;
    uint16_t localPort = 0;
    uint32_t remoteIP = 0;
    uint16_t remotePort = 0;
    uint64_t owner = 0;
    bool operator==(const OwnerRow&) const = default;
};

// The OS side of the resolver. Called by one task at a time (the
// resolver's lock is held), so an implementation keeps state without a lock
// of its own.
class OwnerSource {
public:
    virtual ~OwnerSource() = default;
    // The present TCP and UDP owner tables; an error when neither form of the
    // table could be read.
    [[nodiscard]] virtual Result<std::vector<OwnerRow>> tcpTable() = 0;
    [[nodiscard]] virtual Result<std::vector<OwnerRow>> udpTable() = 0;
    // The process an owner names; nullopt when no process has it (now).
    [[nodiscard]] virtual std::optional<uint32_t> pidOf(uint64_t owner) = 0;
    // The executable of a process; empty when it has ended or cannot be read.
    [[nodiscard]] virtual std::string exePath(uint32_t pid) = 0;
};

// The platform's owner tables (/proc on Linux).
[[nodiscard]] std::unique_ptr<OwnerSource> makeSystemOwnerSource();

// "a.b.c.d:port" (or "[::ffff:a.b.c.d]:port") → (IPv4 value, port).
[[nodiscard]] std::optional<std::pair<uint32_t, uint16_t>> parseAddrPort(std::string_view text);

// The executable's file name, lower-cased; backslashes count as slashes.
[[nodiscard]] std::string appNameFromPath(std::string_view path);

// One line of /proc/net/tcp, tcp6, udp or udp6 as an owner row whose owner
// is the socket inode; nullopt for the header, a malformed line, a socket
// without an inode (TIME_WAIT) and an IPv6 address with no IPv4 form.
[[nodiscard]] std::optional<OwnerRow> parseProcNetLine(std::string_view line);
[[nodiscard]] std::vector<OwnerRow> parseProcNet(std::string_view text);

// The buffers Windows fills with its owner tables (TCP_TABLE_OWNER_PID_ALL
// and UDP_TABLE_OWNER_PID): a 32-bit little-endian row count, then rows of
// 32-bit fields (TCP: state, local address, local port, remote address,
// remote port, process id; UDP: local address, local port, process id).
// Addresses are in network order, ports in network order in the low 16
// bits. Rows are read while the count and the buffer last; `owner` is the
// process id.
[[nodiscard]] std::vector<OwnerRow> parseTcpOwnerTable(std::span<const uint8_t> buf);
[[nodiscard]] std::vector<OwnerRow> parseUdpOwnerTable(std::span<const uint8_t> buf);

// A "socket:[12345]" link of /proc/PID/fd → 12345.
[[nodiscard]] std::optional<uint64_t> socketInodeOfLink(std::string_view link);

// Which application names are executables of the platform, and so may be
// given a preferred link: on Windows a name ending in ".exe" (any case); on
// Linux, where programs carry no suffix, a name that came from an
// executable's path (or already has a preference).
enum class AppNameRule { exeSuffix, fromExecutable };
[[nodiscard]] bool isExecutableAppName(AppNameRule rule, std::string_view name, bool fromExePath,
                                       bool hasPref);
// The rule of this build's platform.
[[nodiscard]] AppNameRule platformAppNameRule();

// Executable paths by process id. An answer, an empty one (a failed lookup)
// included, is used for 60 s, so a flood of unknown processes costs one
// lookup each per minute. Thread-safe; the lookup runs with no lock held.
class ProcNameCache {
public:
    static constexpr std::chrono::seconds kMaxAge{60};
    ProcNameCache(std::function<std::string(uint32_t)> lookup, std::function<Time()> clock);
    // Empty for process id 0 without asking.
    [[nodiscard]] std::string get(uint32_t pid);

private:
    std::function<std::string(uint32_t)> lookup_;
    std::function<Time()> clock_;
    std::mutex mu_;  // guards entries_
    std::map<uint32_t, std::pair<std::string, Time>> entries_;
};

// The ProcResolver over an OwnerSource. The tables are read again when
// older than 3 s, and once more when a flow is not in them; that forced read
// waits until the tables are at least kForcedReadFloor old, so a flood of
// flows no local program owns costs one read per floor, not one per flow.
// Thread-safe; calls are serialised (the lock is held for a whole resolve).
class ProcMap : public ProcResolver {
public:
    static constexpr std::chrono::seconds kTableMaxAge{3};
    static constexpr std::chrono::milliseconds kForcedReadFloor{250};

    explicit ProcMap(
        std::unique_ptr<OwnerSource> source,
        std::function<Time()> clock = [] { return Clock::now(); });

    Owner resolve(const std::string& proto, const std::string& clientAddr,
                  const std::string& remoteAddr) override;

private:
    void refreshLocked(Time now);
    [[nodiscard]] std::optional<uint64_t> findLocked(bool tcp, uint32_t lip, uint16_t lport,
                                                     uint32_t rip, uint16_t rport) const;

    std::function<Time()> clock_;
    std::mutex mu_;  // guards source_, tcp_, udp_ and at_
    std::unique_ptr<OwnerSource> source_;
    std::vector<OwnerRow> tcp_, udp_;
    Time at_{};
    ProcNameCache names_;
};

// A ProcMap over this platform's owner tables.
[[nodiscard]] std::shared_ptr<ProcResolver> makeSystemProcResolver();

}  // namespace veltrano
