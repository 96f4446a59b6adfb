#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "common/format.h"
#include "links/interface_source.h"

namespace veltrano {
namespace {

namespace fs = std::filesystem;

std::string sysfs(const std::string& iface, const char* file) {
    std::ifstream in(fs::path("/sys/class/net") / iface / file);
    std::string line;
    std::getline(in, line);
    return std::string(trimSpace(line));
}

// The kernel's view is "up", or "unknown" for devices without carrier
// reporting (tun/tap, some virtual links), which then count by their flags.
// The carrier is asked too: it changes the moment a cable or the far end goes,
// while the operational state follows a little later, so for a short while a
// link that already carries nothing would still read "up" (unreadable while
// the device is switched off).
bool operationallyUp(const std::string& name, unsigned flags) {
    if (!(flags & IFF_UP) || sysfs(name, "carrier") != "1") return false;
    const std::string state = sysfs(name, "operstate");
    if (state == "up") return true;
    return state == "unknown" && (flags & IFF_UP) && (flags & IFF_RUNNING);
}

std::string devType(const std::string& name) {
    std::ifstream in(fs::path("/sys/class/net") / name / "uevent");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("DEVTYPE=")) return line.substr(8);
    }
    return {};
}

// What the device itself says: its kind of radio, driver, bus and product,
// in words that the kind rules recognise ("Wireless LAN", "WWAN", "USB",
// "Remote NDIS").
std::string describe(const std::string& name) {
    std::string out;
    const auto add = [&](const std::string& part) {
        if (part.empty()) return;
        if (!out.empty()) out += ' ';
        out += part;
    };
    const std::string type = devType(name);
    if (type == "wlan") add("Wireless LAN");
    if (type == "wwan") add("WWAN");
    std::error_code ec;
    const fs::path device = fs::path("/sys/class/net") / name / "device";
    const std::string driver = fs::read_symlink(device / "driver", ec).filename().string();
    if (driver == "rndis_host") add("Remote NDIS");
    add(driver);
    if (fs::read_symlink(device / "subsystem", ec).filename() == "usb") {
        add("USB");
        // The USB device's own strings sit one level up from the interface.
        std::ifstream product(fs::canonical(device, ec) / ".." / "product");
        std::string text;
        std::getline(product, text);
        add(std::string(trimSpace(text)));
    }
    return out;
}

int operStatusNumber(const std::string& state) {
    static const std::map<std::string, int> numbers = {
        {"up", 1},      {"down", 2},       {"testing", 3},        {"unknown", 4},
        {"dormant", 5}, {"notpresent", 6}, {"lowerlayerdown", 7},
    };
    auto it = numbers.find(state);
    return it == numbers.end() ? 4 : it->second;
}

class LinuxInterfaceSource final : public InterfaceSource {
public:
    Result<std::vector<OsInterface>> interfaces() override {
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) != 0) return fail(errnoError("getifaddrs", errno));
        std::vector<OsInterface> out;
        std::map<std::string, size_t> position;
        for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
            const std::string name = a->ifa_name;
            auto [it, added] = position.try_emplace(name, out.size());
            if (added) {
                OsInterface os;
                os.name = name;
                os.index = static_cast<int>(::if_nametoindex(a->ifa_name));
                os.loopback = (a->ifa_flags & IFF_LOOPBACK) != 0;
                os.up = operationallyUp(name, a->ifa_flags);
                out.push_back(std::move(os));
            }
            OsInterface& os = out[it->second];
            if (a->ifa_addr == nullptr) continue;
            char text[INET_ADDRSTRLEN] = {};
            if (a->ifa_addr->sa_family == AF_INET) {
                const auto* v4 = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
                ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
                os.ipv4.emplace_back(text);
            } else if (a->ifa_addr->sa_family == AF_INET6) {
                const auto* v6 = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
                if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
                    ::inet_ntop(AF_INET, &v6->sin6_addr.s6_addr[12], text, sizeof text);
                    os.ipv4.emplace_back(text);
                }
            }
        }
        ::freeifaddrs(list);
        return out;
    }

    std::map<int, std::string> descriptions() override {
        std::map<int, std::string> out;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/sys/class/net", ec)) {
            const std::string name = entry.path().filename().string();
            if (const unsigned index = ::if_nametoindex(name.c_str()); index != 0) {
                out[static_cast<int>(index)] = describe(name);
            }
        }
        return out;
    }

    std::optional<AdapterFacts> adapterFacts(const std::string& name) override {
        std::error_code ec;
        if (!fs::exists(fs::path("/sys/class/net") / name, ec)) return std::nullopt;
        AdapterFacts facts;
        // Mbit/s; -1 or unreadable where the driver cannot tell.
        const std::string speed = sysfs(name, "speed");
        char* end = nullptr;
        const long mbps = std::strtol(speed.c_str(), &end, 10);
        if (!speed.empty() && *end == '\0' && mbps > 0)
            facts.speedBps = static_cast<uint64_t>(mbps) * 1'000'000;
        facts.operStatus = operStatusNumber(sysfs(name, "operstate"));
        return facts;
    }
};

}  // namespace

std::unique_ptr<InterfaceSource> makeSystemInterfaceSource() {
    return std::make_unique<LinuxInterfaceSource>();
}

}  // namespace veltrano
