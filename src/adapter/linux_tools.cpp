/*
 * Parses the text output of the ip and iptables tools into records and builds the firewall rule
 * and display summaries from them. Each parser splits its input into lines with splitLines and
 * each line into words, skips lines that do not match its expected shape and reads known keywords
 * by position. toNumber accepts only an exact, complete number, so malformed fields fall back to
 * defaults or drop the line. routeInfos and adapterInfos turn parsed routes and links into display
 * records.
 */
#include "adapter/linux_tools.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <optional>

#include "common/format.h"
#include "common/ipv4.h"

namespace veltrano {
namespace {

// Example: "a\nb\n" gives {"a", "b"} with no empty last line; an empty line in the middle gives an
// empty entry, which callers skip through their word count checks.
std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const size_t end = text.find('\n');
        lines.push_back(text.substr(0, end));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// White-space separated words; `ip -o` puts a backslash where the tool
// would have broken the line, which is a separator too.
std::vector<std::string> words(std::string_view line) {
    std::vector<std::string> out;
    std::string cur;
    for (char c : line) {
        if (std::isspace(static_cast<unsigned char>(c)) || c == '\\') {
            if (!cur.empty()) out.push_back(std::move(cur));
            cur.clear();
        } else {
            cur += c;
        }
    }
    if (!cur.empty()) out.push_back(std::move(cur));
    return out;
}

template <class T>
std::optional<T> toNumber(std::string_view s) {
    T value{};
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
    return value;
}

std::string capitalised(std::string_view s) {
    std::string out = lowerAscii(s);
    // Example: "DOWN" becomes "Down".
    if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
    return out;
}

constexpr std::array<std::string_view, 10> kRouteTypes = {
    "unicast",     "local",    "broadcast", "multicast", "blackhole",
    "unreachable", "prohibit", "throw",     "nat",       "anycast"};

}  // namespace

std::vector<IpLink> parseIpLinks(std::string_view output) {
    std::vector<IpLink> links;
    for (std::string_view line : splitLines(output)) {
        const auto w = words(line);
        // Expected shape: index and name each end with a colon, then the flags in angle brackets,
        // e.g. "2: eth0: <BROADCAST,UP,LOWER_UP> mtu 1500 ... state UP ... link/ether ...".
        if (w.size() < 3 || !w[0].ends_with(':') || !w[1].ends_with(':')) continue;
        const auto index = toNumber<int>(std::string_view(w[0]).substr(0, w[0].size() - 1));
        if (!index) continue;
        IpLink link;
        link.index = *index;
        link.name = w[1].substr(0, w[1].size() - 1);
        // A name such as "veth0@if3" keeps "veth0"; a name starting with '@' is kept whole.
        if (const size_t at = link.name.find('@'); at != std::string::npos && at > 0) {
            link.name.resize(at);
        }
        if (w[2].starts_with('<') && w[2].ends_with('>')) {
            std::string_view flags = std::string_view(w[2]).substr(1, w[2].size() - 2);
            while (!flags.empty()) {
                const size_t comma = flags.find(',');
                if (comma != 0) link.flags.emplace_back(flags.substr(0, comma));
                if (comma == std::string_view::npos) break;
                flags.remove_prefix(comma + 1);
            }
        }
        // Keywords are read in any order after the flags; an mtu that is not a number gives 0, and
        // only the first "link/" word sets the link type.
        for (size_t i = 3; i < w.size(); ++i) {
            if (w[i] == "mtu" && i + 1 < w.size()) {
                link.mtu = toNumber<int>(w[i + 1]).value_or(0);
            } else if (w[i] == "state" && i + 1 < w.size()) {
                link.state = w[i + 1];
            } else if (w[i].starts_with("link/") && link.linkType.empty()) {
                link.linkType = w[i].substr(5);
            }
        }
        links.push_back(std::move(link));
    }
    return links;
}

std::vector<IpAddr> parseIpAddrs(std::string_view output) {
    std::vector<IpAddr> addrs;
    for (std::string_view line : splitLines(output)) {
        const auto w = words(line);
        // Only IPv4 lines, with "inet" as third word, pass; other address families are skipped.
        if (w.size() < 4 || !w[0].ends_with(':') || w[2] != "inet") continue;
        const auto index = toNumber<int>(std::string_view(w[0]).substr(0, w[0].size() - 1));
        if (!index) continue;
        IpAddr a;
        a.index = *index;
        a.iface = w[1];
        const size_t slash = w[3].find('/');
        a.address = w[3].substr(0, slash);
        // Without a slash prefixLen keeps its default; an unreadable length after the slash gives
        // 32.
        if (slash != std::string::npos)
            a.prefixLen = toNumber<int>(w[3].substr(slash + 1)).value_or(32);
        if (!IPv4::parse(a.address)) continue;
        addrs.push_back(std::move(a));
    }
    return addrs;
}

std::vector<IpRoute> parseIpRoutes(std::string_view output) {
    std::vector<IpRoute> routes;
    for (std::string_view line : splitLines(output)) {
        auto w = words(line);
        if (w.empty()) continue;
        // A multipath route goes on with one "nexthop" line per path; the
        // probes only need its first path.
        const bool continuation =
            !line.empty() && std::isspace(static_cast<unsigned char>(line[0]));
        // A nexthop line fills via and dev of the route before it only where they are still empty,
        // so the first path wins.
        if (continuation && w[0] == "nexthop") {
            if (routes.empty()) continue;
            IpRoute& r = routes.back();
            for (size_t i = 1; i + 1 < w.size(); ++i) {
                if (w[i] == "via" && r.via.empty()) r.via = w[i + 1];
                if (w[i] == "dev" && r.dev.empty()) r.dev = w[i + 1];
            }
            continue;
        }
        IpRoute r;
        size_t i = 0;
        // A leading route type is optional and only taken from kRouteTypes; otherwise the first
        // word is the destination.
        if (std::find(kRouteTypes.begin(), kRouteTypes.end(), w[0]) != kRouteTypes.end())
            r.type = w[i++];
        if (i >= w.size()) continue;
        if (w[i] == "default") {
            r.prefix = "0.0.0.0/0";
        } else if (w[i].find('/') != std::string::npos) {
            if (!IPv4Prefix::parse(w[i])) continue;
            r.prefix = w[i];
        } else {
            if (!IPv4::parse(w[i])) continue;
            r.prefix = w[i] + "/32";
        }
        // Known keys consume their value; an unknown word is skipped alone, so the word after it
        // is read as a key in turn.
        for (++i; i < w.size(); ++i) {
            const std::string& key = w[i];
            if (i + 1 >= w.size()) break;
            const std::string& value = w[i + 1];
            if (key == "via") {
                // The form "via inet X" takes X as the gateway.
                r.via = value == "inet" && i + 2 < w.size() ? w[++i + 1] : value;
            } else if (key == "dev") {
                r.dev = value;
            } else if (key == "table") {
                r.table = value;
            } else if (key == "proto") {
                r.proto = value;
            } else if (key == "scope") {
                r.scope = value;
            } else if (key == "src") {
                r.src = value;
            } else if (key == "metric") {
                r.metric = toNumber<int64_t>(value).value_or(0);
            } else {
                continue;
            }
            ++i;
        }
        routes.push_back(std::move(r));
    }
    return routes;
}

std::vector<IpRule> parseIpRules(std::string_view output) {
    std::vector<IpRule> rules;
    for (std::string_view line : splitLines(output)) {
        const auto w = words(line);
        if (w.empty() || !w[0].ends_with(':')) continue;
        const auto priority = toNumber<uint32_t>(std::string_view(w[0]).substr(0, w[0].size() - 1));
        if (!priority) continue;
        IpRule rule;
        rule.priority = *priority;
        // Example: "0: from all lookup local" gives priority 0, from "all" and table "local"; the
        // i+1 bound ensures every key has a value.
        for (size_t i = 1; i + 1 < w.size(); ++i) {
            if (w[i] == "from")
                rule.from = w[++i];
            else if (w[i] == "to")
                rule.to = w[++i];
            else if (w[i] == "lookup" || w[i] == "table")
                rule.table = w[++i];
        }
        rules.push_back(std::move(rule));
    }
    return rules;
}

IptablesChains parseIptables(std::string_view output) {
    IptablesChains chains;
    for (std::string_view line : splitLines(output)) {
        // iptables -S quotes an argument with spaces ("two words") and
        // escapes the quotes inside it.
        std::vector<std::string> w;
        std::string cur;
        bool inQuotes = false, have = false;
        for (size_t i = 0; i < line.size(); ++i) {
            const char c = line[i];
            if (inQuotes) {
                if (c == '\\' && i + 1 < line.size())
                    cur += line[++i];
                else if (c == '"')
                    inQuotes = false;
                else
                    cur += c;
            } else if (c == '"') {
                // `have` is set at an opening quote, so "" still yields an empty word.
                inQuotes = have = true;
            } else if (std::isspace(static_cast<unsigned char>(c))) {
                if (have) w.push_back(std::move(cur));
                cur.clear();
                have = false;
            } else {
                cur += c;
                have = true;
            }
        }
        if (have) w.push_back(std::move(cur));
        // Only policy (-P chain policy) and append (-A chain args...) lines are kept; other lines
        // are ignored.
        if (w.size() >= 3 && w[0] == "-P") {
            chains.policies.emplace_back(w[1], w[2]);
        } else if (w.size() >= 2 && w[0] == "-A") {
            chains.rules.push_back({w[1], std::vector<std::string>(w.begin() + 2, w.end())});
        }
    }
    return chains;
}

// The rule accepting input from the device, tagged with kFirewallComment so it can be found again.
std::vector<std::string> firewallRuleArgs(std::string_view device) {
    return {"-i",        std::string(device),           "-m", "comment",
            "--comment", std::string(kFirewallComment), "-j", "ACCEPT"};
}

bool hasFirewallRule(const IptablesChains& chains, std::string_view device) {
    const auto wanted = firewallRuleArgs(device);
    // A rule matches only in INPUT and only with exactly these arguments in this order.
    return std::any_of(chains.rules.begin(), chains.rules.end(), [&](const IptablesRule& r) {
        return r.chain == "INPUT" && r.args == wanted;
    });
}

// Example: "INPUT: accept (3 rules) · FORWARD: drop (1 rule)"; only chains with a listed policy
// appear.
std::string formatFirewallSummary(const IptablesChains& chains) {
    std::string out;
    for (const auto& [chain, policy] : chains.policies) {
        const auto n = std::count_if(chains.rules.begin(), chains.rules.end(),
                                     [&](const IptablesRule& r) { return r.chain == chain; });
        if (!out.empty()) out += " · ";
        out += chain + ": " + lowerAscii(policy) + " (" + std::to_string(n) +
               (n == 1 ? " rule)" : " rules)");
    }
    return out;
}

std::vector<RouteInfo> routeInfos(const std::vector<IpRoute>& routes) {
    std::vector<RouteInfo> out;
    for (const IpRoute& r : routes) {
        // Only these route types are shown; a route without a gateway shows 0.0.0.0.
        if (r.type != "unicast" && r.type != "blackhole" && r.type != "unreachable" &&
            r.type != "prohibit") {
            continue;
        }
        out.push_back({r.prefix, r.via.empty() ? "0.0.0.0" : r.via, r.dev, r.metric});
    }
    return out;
}

std::vector<AdapterInfo> adapterInfos(const std::vector<IpLink>& links) {
    std::vector<AdapterInfo> out;
    for (const IpLink& l : links) {
        const bool flagged = [&](std::string_view f) {
            return std::find(l.flags.begin(), l.flags.end(), f) != l.flags.end();
        }("LOWER_UP");
        // Devices without carrier reporting (loopback, tun/tap) say UNKNOWN
        // while they carry traffic.
        std::string status = l.state == "UNKNOWN" && flagged ? "Up" : capitalised(l.state);
        if (status.empty()) status = "Unknown";
        out.push_back({l.name, l.linkType, status});
    }
    return out;
}

}  // namespace veltrano
