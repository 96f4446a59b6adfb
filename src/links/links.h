// Network links: the OS's interfaces joined with the profile's settings.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/json.h"
#include "links/interface_source.h"
#include "links/profiles.h"

namespace veltrano {

// The name the program gives its own virtual adapter.
inline constexpr std::string_view kAdapterName = "Veltrano";

struct Link {
    std::string name{};
    std::string description{};
    std::string kind{};
    std::string ip{};
    bool up = false;
    bool healthy = false;
    // Up, and the last probe sent through it failed: unhealthy by the
    // probes' own verdict, not for a carrier that was down at probe time.
    bool probeFailed = false;
    int64_t latencyMs = -1;
    bool enabled = true;
    int64_t priority = 0;
    int64_t capMB = 0;
    double usedMB = 0;
    int64_t weight = 0;
    bool isVirtual = false;  // "virtual"
    // "health": what the page shows apart from the user's switch, set where
    // the cached health is applied; empty elsewhere and then not written.
    std::string health{};
    std::string healthWhy{};  // "healthWhy": why a probe failed, when known
    bool operator==(const Link&) const = default;
};

// The values of "health".
inline constexpr std::string_view kHealthHealthy = "healthy";
inline constexpr std::string_view kHealthProbing = "probing";  // not probed yet
inline constexpr std::string_view kHealthUnhealthy = "unhealthy";
inline constexpr std::string_view kHealthNoCarrier = "no carrier";

// The record as the API writes it, keys in field order.
[[nodiscard]] Json linkJson(const Link& link);
// A list of links, or null when there are none.
[[nodiscard]] Json linksJson(const std::vector<Link>& links);

// "Wi-Fi", "USB tether", "Cellular/WWAN", "Ethernet" or "Other", from an
// interface's name and description.
[[nodiscard]] std::string guessKind(std::string_view name, std::string_view description);

// The default priority of a kind: Wi-Fi 1, Ethernet 2, USB tether 3,
// Cellular/WWAN 4, anything else 5.
[[nodiscard]] int kindPriority(std::string_view kind);

// The position of the virtual adapter: the link named "Veltrano", else,
// while the Wintun driver runs, the only link of kind "Other"; -1 otherwise.
[[nodiscard]] int adapterLinkIndex(const std::vector<Link>& links, bool wintunRunning);

// "100 Mbps", "2.5 Gbps" or "unknown"; "Up", "Down", ... or "OperStatus 9".
[[nodiscard]] std::string formatLinkSpeed(uint64_t bps);
[[nodiscard]] std::string formatOperStatus(int status);

// The tether summary line (with its line end).
[[nodiscard]] std::string formatTetherLine(const std::vector<Link>& links);

// Turns the OS's interfaces into links. Keeps the last address seen per
// interface, so a link that just lost its address stays listed (down).
// Thread-safe.
class LinkDiscovery {
public:
    LinkDiscovery(InterfaceSource& source, std::function<bool()> wintunRunning)
        : source_(source), wintunRunning_(std::move(wintunRunning)) {}

    // The links, sorted by priority then name; empty when the OS list
    // cannot be read. When the reading starts failing, or fails for another
    // reason than before, one console line says why.
    [[nodiscard]] std::vector<Link> enumerateLinks(const Profile& profile);

    // Why the last enumerateLinks() found no interface list; empty while
    // the list reads.
    [[nodiscard]] std::string listError() const;

    void rememberIP(const std::string& name, const std::string& ip);
    [[nodiscard]] std::string lastKnownIP(const std::string& name) const;

    // (speed text, status text) of the virtual adapter; both empty when absent.
    [[nodiscard]] std::pair<std::string, std::string> tapAdapterInfo();

private:
    InterfaceSource& source_;
    std::function<bool()> wintunRunning_;
    mutable std::mutex lastIPMu_;
    std::unordered_map<std::string, std::string> lastIPByName_;
    // Guards listError_: the reason the OS list could not be read last time.
    mutable std::mutex listErrorMu_;
    std::string listError_;
};

}  // namespace veltrano
