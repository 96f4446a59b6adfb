/*
 * Portable helpers shared by the platform configurations. They choose the adapter MTU and keep
 * only the routes that escape the /1 pair. They also format the status lines, which cap their
 * lists and count the entries left out.
 */
#include "adapter/netconfig.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <optional>

#include "common/format.h"
#include "common/ipv4.h"

namespace veltrano {
namespace {

// Appends the number of entries left out: 25 routes with 20 shown give " · +5 more". When
// everything was shown, the string comes back unchanged.
std::string withTail(std::string joined, size_t total, size_t shown) {
    if (total > shown) joined += " · +" + std::to_string(total - shown) + " more";
    return joined;
}

}  // namespace

// Starting at the 1500 cap makes it the answer when no link reports a positive MTU. For example,
// {0, 1400, 9000} gives 1400.
int adapterMTU(const std::vector<int>& linkMTUs) {
    int mtu = kTunMaxMTU;
    for (int m : linkMTUs) {
        if (m > 0) mtu = std::min(mtu, m);
    }
    return mtu;
}

bool isSpecialDest(std::string_view ipv4) {
    static constexpr std::array<std::pair<uint32_t, int>, 6> kSpecialNets = {{
        {0x7F000000, 8},   // 127.0.0.0/8
        {0xA9FE0000, 16},  // 169.254.0.0/16
        {0xE0000000, 4},   // 224.0.0.0/4
        {0x0A000000, 8},   // 10.0.0.0/8
        {0xAC100000, 12},  // 172.16.0.0/12
        {0xC0A80000, 16},  // 192.168.0.0/16
    }};
    const auto addr = IPv4::parse(ipv4);
    if (!addr) return false;
    return std::any_of(kSpecialNets.begin(), kSpecialNets.end(), [&](const auto& net) {
        const uint32_t mask = ~uint32_t{0} << (32 - net.second);
        return (addr->value & mask) == net.first;
    });
}

std::vector<RouteInfo> specificRoutes(const std::vector<RouteInfo>& routes,
                                      std::string_view adapterName) {
    std::vector<RouteInfo> out;
    for (const RouteInfo& r : routes) {
        if (r.iface == adapterName) continue;
        const auto prefix = IPv4Prefix::parse(r.prefix);
        // Only a prefix of 2 or more wins over the /1 routes by longest-prefix match. An
        // unparsable prefix is dropped.
        if (!prefix || prefix->length < 2) continue;
        if (isSpecialDest(r.prefix.substr(0, r.prefix.find('/')))) continue;
        out.push_back(r);
    }
    return out;
}

std::string formatSpecificRoutes(const std::vector<RouteInfo>& routes) {
    if (routes.empty()) return "none";
    std::string out;
    const size_t shown = std::min<size_t>(routes.size(), 20);
    for (size_t i = 0; i < shown; ++i) {
        const RouteInfo& r = routes[i];
        if (i > 0) out += " · ";
        out += r.prefix + " via " + r.nexthop + " (" + r.iface + ", metric " +
               std::to_string(r.metric) + ")";
    }
    return withTail(std::move(out), routes.size(), shown);
}

std::string formatAdapters(const std::vector<AdapterInfo>& adapters) {
    std::string out;
    const size_t shown = std::min<size_t>(adapters.size(), 12);
    for (size_t i = 0; i < shown; ++i) {
        const AdapterInfo& a = adapters[i];
        if (i > 0) out += " · ";
        // Without a description the status follows the parenthesis directly: "eth0 (Up)" rather
        // than "eth0 (wired, Up)".
        out += a.name + (a.desc.empty() ? " (" : " (" + a.desc + ", ") + a.status + ")";
    }
    return withTail(std::move(out), adapters.size(), shown);
}

}  // namespace veltrano
