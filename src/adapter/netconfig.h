// The OS network configuration around the virtual adapter: its address, MTU
// and DNS, the two half-default routes that send the PC's traffic into it,
// an inbound-allow firewall rule, and per-link source routing so that a
// socket bound to one link's address still leaves on that link. Also the
// read-only probes shown in the status, and the clean-up after a crash.
//
// Linux drives `ip`, `iptables`, `sysctl` and `resolvectl` (their output is
// read by linux_tools.h); Windows drives `netsh` and PowerShell.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/process.h"
#include "links/links.h"

namespace veltrano {

// The adapter's own address and subnet.
inline constexpr std::string_view kTunIP = "192.168.200.1";
inline constexpr int kTunPrefixLen = 24;
// The next hop of the /1 routes: an address inside the adapter's subnet that
// the relay answers ARP for like any other. One next hop keeps the kernel's
// neighbour table at one entry; on-link routes would need an entry per
// destination and overflow it (gc_thresh3) on a busy PC.
inline constexpr std::string_view kTunGateway = "192.168.200.2";
inline constexpr int kTunMaxMTU = 1500;
inline constexpr int kTunRouteMetric = 5;
// The adapter's DNS servers, in order.
inline constexpr std::string_view kTunDNS1 = "8.8.8.8";
inline constexpr std::string_view kTunDNS2 = "1.1.1.1";
// Marks our firewall rules, so a clean-up finds them without any state.
inline constexpr std::string_view kFirewallComment = "veltrano";
// Per-link source routing: the link with interface index i gets table
// kLinkTableBase + i and a rule at kPolicyRulePriority. Every rule whose
// priority lies in [kPolicyRulePriorityMin, kPolicyRulePriorityMax] is ours,
// so a clean-up after a crash finds them (and their tables) without state.
inline constexpr uint32_t kLinkTableBase = 1000;
inline constexpr uint32_t kPolicyRulePriorityMin = 10500;
inline constexpr uint32_t kPolicyRulePriorityMax = 10599;
inline constexpr uint32_t kPolicyRulePriority = kPolicyRulePriorityMin;

// One route as the probes report it.
struct RouteInfo {
    std::string prefix;   // CIDR, "0.0.0.0/0" for the default route
    std::string nexthop;  // "0.0.0.0" when the route has no gateway
    std::string iface;    // empty for routes without a device (blackhole, ...)
    int64_t metric = 0;
    bool operator==(const RouteInfo&) const = default;
};

struct AdapterInfo {
    std::string name;
    std::string desc;
    std::string status;
    bool operator==(const AdapterInfo&) const = default;
};

struct RoutesPresent {
    bool zero = false;     // 0.0.0.0/1 through the adapter
    bool upper = false;    // 128.0.0.0/1 through the adapter
    bool checked = false;  // false: the check itself failed, the flags mean nothing
};

// The seam. Every command runs through the CommandRunner given at
// construction, with a 30 s limit. Thread-safe: what configure() applied and
// the notes are guarded by one lock of the implementation, held for the
// whole of configure, teardown, followLinks, the ensure calls and
// setPrivateProfile (their commands included), so each of them sees the
// others' effects whole. The probes and cleanup() keep no state, take no
// lock and may run on any task at the same time.
class NetConfig {
public:
    virtual ~NetConfig() = default;

    // Configures `device` for the physical links `links` (the adapter's own
    // entry, virtual links and links without an address are skipped): the
    // address, the MTU (the smallest of the links', at most 1500, since a
    // packet the relay sends out on a link is never fragmented), the device
    // up, DNS, the two /1 routes, the firewall rule, and per link a source
    // rule and loose reverse-path filtering where strict filtering is on.
    // A failing step that matters undoes what was done and fails with what
    // it was; optional steps (DNS, reverse-path filtering) only add a note.
    [[nodiscard]] virtual Result<void> configure(const std::string& device,
                                                 const std::vector<Link>& links) = 0;
    // Removes exactly what the last configure() added and restores what it
    // changed. Never fails; a second call does nothing.
    virtual void teardown() = 0;
    // Re-adds a missing /1 route (the health task's repair). Only between
    // configure() and teardown(): otherwise it changes nothing and fails.
    [[nodiscard]] virtual Result<void> ensureRoutes(const std::string& device) = 0;
    // After configure(), when links came, went or changed address: the
    // source rules (and reverse-path filtering) follow `links`, as
    // configure() would have set them up; what they replace is removed.
    // Nothing without a configure(); failures become notes.
    virtual void followLinks(const std::vector<Link>& links) = 0;
    // The network category; a no-op with a note where the OS has none.
    [[nodiscard]] virtual Result<void> setPrivateProfile(const std::string& device) = 0;
    // Ensures the inbound-allow rule exists: "exists" or "created". As
    // ensureRoutes(), only between configure() and teardown(), so that a
    // late call never leaves a rule that no tear-down will remove.
    [[nodiscard]] virtual Result<std::string> ensureFirewallRule(const std::string& device) = 0;

    // Probes: never fail; they give neutral values ("Unknown", "", false, 0).
    [[nodiscard]] virtual RoutesPresent routesPresent(const std::string& device) = 0;
    [[nodiscard]] virtual std::string netProfile(const std::string& device) = 0;
    [[nodiscard]] virtual bool firewallRulePresent(const std::string& device) = 0;
    [[nodiscard]] virtual std::string firewallProfiles() = 0;
    [[nodiscard]] virtual std::string adapters() = 0;
    // (the more-specific routes line, number of IPv4 routes read).
    [[nodiscard]] virtual std::pair<std::string, int> specificRoutes(const std::string& device) = 0;
    [[nodiscard]] virtual int mtu(const std::string& device) = 0;

    // After a crash: removes the /1 routes, our firewall rules, our source
    // rules and their tables, and the device itself, without any state of a
    // configure(). What is already gone counts as removed. Returns the
    // summary line for the user.
    [[nodiscard]] virtual Result<std::string> cleanup(const std::string& device) = 0;

    // Notes of the last configure()/setPrivateProfile(): steps skipped and
    // values chosen, for the status and the diagnostic log.
    [[nodiscard]] virtual std::vector<std::string> notes() const = 0;
};

struct NetConfigEnv {
    // Whether systemd-resolved runs (Linux DNS goes through it); nullptr:
    // the platform's own check.
    std::function<bool()> resolvedRunning;
};

// The configuration of this platform, running its commands through `runner`
// (which must outlive it).
[[nodiscard]] std::unique_ptr<NetConfig> makeNetConfig(CommandRunner& runner,
                                                       NetConfigEnv env = {});

// The adapter's MTU for links of these MTUs: the smallest known one (0 and
// negatives are unknown), at most 1500; 1500 when none is known.
[[nodiscard]] int adapterMTU(const std::vector<int>& linkMTUs);

// Loopback, link-local, multicast and the private ranges.
[[nodiscard]] bool isSpecialDest(std::string_view ipv4);
// The routes that take traffic away from the /1 pair: not the adapter's,
// prefix length 2 or more, network address not special.
[[nodiscard]] std::vector<RouteInfo> specificRoutes(const std::vector<RouteInfo>& routes,
                                                    std::string_view adapterName);
// "none", or the first 20 as "prefix via hop (iface, metric m)" joined by " · ",
// then " · +N more".
[[nodiscard]] std::string formatSpecificRoutes(const std::vector<RouteInfo>& routes);
// The first 12 as "name (desc, status)" or "name (status)", then " · +N more".
[[nodiscard]] std::string formatAdapters(const std::vector<AdapterInfo>& adapters);
}  // namespace veltrano
