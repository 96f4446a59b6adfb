// The output of the Linux tools the network configuration drives (`ip`,
// `iptables`), read into values. Pure and portable, so the readers are
// tested on every platform, though only the Linux configuration uses them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "adapter/netconfig.h"

namespace veltrano {

// `ip -o link show`: one entry per line that reads.
struct IpLink {
    int index = 0;
    std::string name;                // without the "@peer" suffix of veth and vlan devices
    std::vector<std::string> flags;  // UP, LOWER_UP, NO-CARRIER, ...
    int mtu = 0;
    std::string state;     // UP, DOWN, UNKNOWN, ...
    std::string linkType;  // ether, loopback, none, ...
    bool operator==(const IpLink&) const = default;
};
[[nodiscard]] std::vector<IpLink> parseIpLinks(std::string_view output);

// `ip -o -4 addr show`.
struct IpAddr {
    int index = 0;
    std::string iface;
    std::string address;  // without the prefix length
    int prefixLen = 32;
    bool operator==(const IpAddr&) const = default;
};
[[nodiscard]] std::vector<IpAddr> parseIpAddrs(std::string_view output);

// `ip -4 route show [table ...]`.
struct IpRoute {
    std::string type = "unicast";  // unicast, local, broadcast, blackhole, unreachable, ...
    std::string prefix;            // CIDR: "default" reads 0.0.0.0/0, a bare address /32
    std::string via;               // empty without a gateway
    std::string dev;
    std::string table = "main";
    std::string proto;
    std::string scope;
    std::string src;
    int64_t metric = 0;
    bool operator==(const IpRoute&) const = default;
};
[[nodiscard]] std::vector<IpRoute> parseIpRoutes(std::string_view output);

// `ip rule show`.
struct IpRule {
    uint32_t priority = 0;
    std::string from = "all";
    std::string to = "all";
    std::string table;  // the "lookup" target, a number or a name
    bool operator==(const IpRule&) const = default;
};
[[nodiscard]] std::vector<IpRule> parseIpRules(std::string_view output);

// `iptables -S [chain]`: "-P" lines give policies, "-A" lines rules, split
// into words with the tool's double quotes removed.
struct IptablesRule {
    std::string chain;
    std::vector<std::string> args;  // after "-A CHAIN"
    bool operator==(const IptablesRule&) const = default;
};
struct IptablesChains {
    std::vector<std::pair<std::string, std::string>> policies;  // (chain, ACCEPT/DROP)
    std::vector<IptablesRule> rules;
};
[[nodiscard]] IptablesChains parseIptables(std::string_view output);

// The arguments of our inbound-allow rule for `device` (after "-A INPUT").
[[nodiscard]] std::vector<std::string> firewallRuleArgs(std::string_view device);
// Whether `rules` hold our rule for `device`.
[[nodiscard]] bool hasFirewallRule(const IptablesChains& chains, std::string_view device);
// "INPUT: accept (3 rules) · FORWARD: drop (0 rules) · OUTPUT: accept (0 rules)".
[[nodiscard]] std::string formatFirewallSummary(const IptablesChains& chains);

// The routes of the main table as the probes see them (unicast and the
// kinds that take traffic away such as blackhole; not local/broadcast).
[[nodiscard]] std::vector<RouteInfo> routeInfos(const std::vector<IpRoute>& routes);
// The adapters of `ip -o link show`: name, link type, "Up"/"Down"/...
[[nodiscard]] std::vector<AdapterInfo> adapterInfos(const std::vector<IpLink>& links);

}  // namespace veltrano
