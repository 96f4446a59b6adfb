// The operating system's list of network interfaces.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace veltrano {

struct OsInterface {
    std::string name;  // the friendly name: the link's key everywhere
    int index = 0;
    bool up = false;  // operational status up
    bool loopback = false;
    bool addressesReadable = true;
    std::vector<std::string> ipv4;  // dotted IPv4 addresses (mapped IPv6 ones included), in order
};

// What a link's adapter reports about itself: the virtual adapter's status.
struct AdapterFacts {
    uint64_t speedBps = 0;  // 0 when unknown
    int operStatus = 0;     // 1 Up, 2 Down, ... as the OS numbers it
};

class InterfaceSource {
public:
    virtual ~InterfaceSource() = default;
    // The interfaces in the OS's order. Fails when the list cannot be read.
    [[nodiscard]] virtual Result<std::vector<OsInterface>> interfaces() = 0;
    // Interface index to a description of the adapter; empty when unknown.
    [[nodiscard]] virtual std::map<int, std::string> descriptions() = 0;
    // Speed and status of the interface called `name`, nullopt when absent.
    [[nodiscard]] virtual std::optional<AdapterFacts> adapterFacts(const std::string& name) = 0;
};

// This platform's source (getifaddrs and /sys/class/net on Linux).
[[nodiscard]] std::unique_ptr<InterfaceSource> makeSystemInterfaceSource();

}  // namespace veltrano
