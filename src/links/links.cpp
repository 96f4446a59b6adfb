/*
 * Builds Link records from the operating system's interface list and formats them for JSON and
 * text status. enumerateLinks skips loopback interfaces and those with no usable IPv4 address,
 * guesses each link's kind from its name and description, and applies the profile's per-link
 * settings over the defaults for that kind. It then sorts the links by priority and marks the
 * virtual adapter. LinkDiscovery remembers each link's last address so that a link that just went
 * down still has one, and it keeps the last list error so that a repeated failure is logged once.
 * Each of its two maps has its own mutex.
 */
#include "links/links.h"

#include <algorithm>
#include <cstdio>
#include <initializer_list>

#include "common/console.h"
#include "common/format.h"

namespace veltrano {
namespace {

bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
    for (std::string_view n : needles) {
        if (text.find(n) != std::string_view::npos) return true;
    }
    return false;
}

}  // namespace

std::string guessKind(std::string_view name, std::string_view description) {
    std::string joined(name);
    joined += ' ';
    joined += description;
    // Lowercasing once makes every test below case-insensitive for ASCII text.
    const std::string text = lowerAscii(joined);

    // The order matters: a "Wireless USB" stick is Wi-Fi, a "USB mobile
    // broadband" modem is cellular, so the narrower tests come first.
    if (containsAny(text, {"wi-fi", "wifi", "wlan"}) || text.starts_with("wl") ||
        text.find("wireless") != std::string::npos) {
        // The "wl" prefix tests the joined text, so it can only match the start of the name, as in
        // "wlp2s0".
        return "Wi-Fi";
    }
    if (containsAny(text, {"apple mobile device", "remote ndis", "internet sharing", "usbncm"})) {
        return "USB tether";
    }
    if (containsAny(text, {"wwan", "cellular"})) return "Cellular/WWAN";
    // Reached before the USB test, so "USB mobile broadband" is cellular because of "mobile".
    if (containsAny(text, {"rmnet", "pdp", "mobile", "fibocom", "quectel", "sierra"})) {
        return "Cellular/WWAN";
    }
    if (containsAny(text, {"usb", "rndis", "tether"})) return "USB tether";
    // "eth" may appear anywhere; "en" and "em" must begin the name, as in "enp3s0".
    if (text.find("eth") != std::string::npos || text.starts_with("en") || text.starts_with("em")) {
        return "Ethernet";
    }
    return "Other";
}

// Lower numbers are preferred, and links sort in ascending order; any unknown kind gets 5.
int kindPriority(std::string_view kind) {
    if (kind == "Wi-Fi") return 1;
    if (kind == "Ethernet") return 2;
    if (kind == "USB tether") return 3;
    if (kind == "Cellular/WWAN") return 4;
    return 5;
}

Json linkJson(const Link& l) {
    Json j = Json::object();
    j["name"] = l.name;
    // Optional fields are left out when they are empty or false.
    if (!l.description.empty()) j["description"] = l.description;
    j["kind"] = l.kind;
    j["ip"] = l.ip;
    j["up"] = l.up;
    j["healthy"] = l.healthy;
    j["latencyMs"] = l.latencyMs;
    j["enabled"] = l.enabled;
    j["priority"] = l.priority;
    j["capMB"] = l.capMB;
    j["usedMB"] = l.usedMB;
    j["weight"] = l.weight;
    if (l.isVirtual) j["virtual"] = true;
    if (!l.health.empty()) j["health"] = l.health;
    if (!l.healthWhy.empty()) j["healthWhy"] = l.healthWhy;
    return j;
}

Json linksJson(const std::vector<Link>& links) {
    // An empty list becomes JSON null, not an empty array.
    if (links.empty()) return nullptr;
    Json list = Json::array();
    for (const Link& l : links) list.push_back(linkJson(l));
    return list;
}

int adapterLinkIndex(const std::vector<Link>& links, bool wintunRunning) {
    for (size_t i = 0; i < links.size(); ++i) {
        // An exact name match wins even when wintunRunning is false.
        if (links[i].name == kAdapterName) return static_cast<int>(i);
    }
    if (!wintunRunning) return -1;
    int other = -1;
    for (size_t i = 0; i < links.size(); ++i) {
        if (links[i].kind != "Other") continue;
        // Example: two "Other" links give -1, so neither is marked as the adapter.
        if (other >= 0) return -1;  // two candidates: neither can be told apart
        other = static_cast<int>(i);
    }
    return other;
}

std::string formatLinkSpeed(uint64_t bps) {
    if (bps == 0) return "unknown";
    char buf[32];
    // Below 1 Gbps the value is truncated to whole Mbps (866,700,000 gives "866 Mbps"); above it,
    // one decimal is kept (2,500,000,000 gives "2.5 Gbps").
    if (bps < 1'000'000'000) {
        std::snprintf(buf, sizeof buf, "%llu Mbps",
                      static_cast<unsigned long long>(bps / 1'000'000));
    } else {
        std::snprintf(buf, sizeof buf, "%.1f Gbps", static_cast<double>(bps) / 1e9);
    }
    return buf;
}

std::string formatOperStatus(int status) {
    static const char* const names[] = {"Up",      "Down",       "Testing",       "Unknown",
                                        "Dormant", "NotPresent", "LowerLayerDown"};
    // Status 7 gives "LowerLayerDown"; 9 gives "OperStatus 9".
    if (status >= 1 && status <= 7) return names[status - 1];
    return "OperStatus " + std::to_string(status);
}

std::string formatTetherLine(const std::vector<Link>& links) {
    // Only the first USB tether link in list order is reported.
    for (const Link& l : links) {
        if (l.kind != "USB tether") continue;
        const std::string state =
            l.healthy ? "up — " + std::to_string(l.latencyMs) + " ms" : "down";
        return "Tether: " + l.name + " " + l.ip + " " + state + " — usable link, priority " +
               std::to_string(l.priority) + "\n";
    }
    if (links.empty()) return "Tether: none found (no interfaces seen)\n";
    std::string seen;
    for (const Link& l : links) {
        if (!seen.empty()) seen += ", ";
        seen += l.description.empty() ? l.name : l.name + " (" + l.description + ")";
    }
    return "Tether: none found (interfaces seen: " + seen + ")\n";
}

void LinkDiscovery::rememberIP(const std::string& name, const std::string& ip) {
    // An empty address never overwrites a remembered one.
    if (ip.empty()) return;
    std::lock_guard lock(lastIPMu_);
    lastIPByName_[name] = ip;
}

std::string LinkDiscovery::lastKnownIP(const std::string& name) const {
    std::lock_guard lock(lastIPMu_);
    auto it = lastIPByName_.find(name);
    return it == lastIPByName_.end() ? std::string() : it->second;
}

std::string LinkDiscovery::listError() const {
    std::lock_guard lock(listErrorMu_);
    return listError_;
}

std::vector<Link> LinkDiscovery::enumerateLinks(const Profile& profile) {
    auto interfaces = source_.interfaces();
    {
        const std::string why = interfaces ? std::string() : interfaces.error().message();
        std::lock_guard lock(listErrorMu_);
        // Asked every few seconds by several loops: said once, not each time.
        if (!why.empty() && why != listError_)
            consoleLine("links: the interface list could not be read: " + why);
        // A successful read clears the stored error, so a failure after a recovery is logged
        // again.
        listError_ = why;
    }
    // A failed read yields no links at all.
    if (!interfaces) return {};
    const auto descriptions = source_.descriptions();
    std::vector<Link> links;
    for (const OsInterface& os : *interfaces) {
        if (os.loopback || !os.addressesReadable) continue;
        std::string ip = os.ipv4.empty() ? std::string() : os.ipv4.front();
        if (ip.empty()) {
            // A link that just went down keeps its last address; one that is
            // up with no IPv4 address carries nothing for us.
            if (os.up) continue;
            // A down link with no address falls back to its remembered one and is dropped when
            // there is none.
            ip = lastKnownIP(os.name);
            if (ip.empty()) continue;
        }
        rememberIP(os.name, ip);
        Link l;
        l.name = os.name;
        if (auto d = descriptions.find(os.index); d != descriptions.end())
            l.description = d->second;
        l.kind = guessKind(l.name, l.description);
        l.ip = ip;
        l.up = os.up;
        l.priority = kindPriority(l.kind);
        if (profile.links) {
            // A matching profile entry replaces all five defaults, priority included.
            if (auto s = profile.links->find(l.name); s != profile.links->end()) {
                l.enabled = s->second.enabled;
                l.priority = s->second.priority;
                l.capMB = s->second.capMB;
                l.usedMB = s->second.usedMB;
                l.weight = s->second.weight;
            }
        }
        links.push_back(std::move(l));
    }
    // Ties on priority are broken by name, so the order stays the same from pass to pass.
    std::ranges::stable_sort(links, [](const Link& a, const Link& b) {
        return a.priority != b.priority ? a.priority < b.priority : a.name < b.name;
    });
    // wintunRunning_ is called only when it tests true.
    if (const int i = adapterLinkIndex(links, wintunRunning_ && wintunRunning_()); i >= 0) {
        links[static_cast<size_t>(i)].isVirtual = true;
    }
    return links;
}

std::pair<std::string, std::string> LinkDiscovery::tapAdapterInfo() {
    const auto facts = source_.adapterFacts(std::string(kAdapterName));
    // An absent adapter gives a pair of empty strings.
    if (!facts) return {};
    return {formatLinkSpeed(facts->speedBps), formatOperStatus(facts->operStatus)};
}

}  // namespace veltrano
