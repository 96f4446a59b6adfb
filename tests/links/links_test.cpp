#include "links/links.h"

#include <gtest/gtest.h>

namespace veltrano {
namespace {

struct KindCase {
    const char* name;
    const char* description;
    const char* kind;
};

TEST(GuessKind, FirstMatchingRuleDecides) {
    const KindCase cases[] = {
        // Wi-Fi, by name prefix or by words anywhere, in any case.
        {"wlan0", "", "Wi-Fi"},
        {"wlp2s0", "", "Wi-Fi"},
        {"WLAN", "", "Wi-Fi"},
        {"Wi-Fi", "Intel(R) Wi-Fi 6 AX201 160MHz", "Wi-Fi"},
        {"Local Area Connection* 2", "Microsoft Wi-Fi Direct Virtual Adapter", "Wi-Fi"},
        {"Ethernet 4", "Intel(R) Wireless-AC 9560", "Wi-Fi"},
        {"Ethernet 5", "Realtek WiFi USB adapter", "Wi-Fi"},  // Wi-Fi before USB
        // Tethering drivers are named before "mobile" and "eth" are looked at.
        {"Ethernet 3", "Apple Mobile Device Ethernet", "USB tether"},
        {"Ethernet 2", "Remote NDIS based Internet Sharing Device", "USB tether"},
        {"usbncm0", "", "USB tether"},
        // Cellular.
        {"wwan0", "", "Cellular/WWAN"},
        {"Cellular", "Generic Mobile Broadband Adapter", "Cellular/WWAN"},
        {"rmnet_data0", "", "Cellular/WWAN"},
        {"pdp_ip0", "", "Cellular/WWAN"},
        {"Ethernet 6", "Fibocom L850-GL", "Cellular/WWAN"},
        {"Ethernet 7", "Quectel USB Network Adapter", "Cellular/WWAN"},  // before "usb"
        {"Ethernet 8", "Sierra Wireless EM7455", "Wi-Fi"},               // "wireless" wins
        // Other USB links, before the generic Ethernet test.
        {"usb0", "", "USB tether"},
        {"rndis0", "", "USB tether"},
        {"Ethernet 9", "Realtek USB GbE Family Controller", "USB tether"},
        {"bt-tether", "", "USB tether"},
        // Ethernet.
        {"eth0", "", "Ethernet"},
        {"enp3s0", "", "Ethernet"},
        {"enx00e04c680001", "", "Ethernet"},
        {"em1", "", "Ethernet"},
        {"Ethernet", "Intel(R) Ethernet Connection I219-V", "Ethernet"},
        // "Begins with" looks at the start of the name, not of the description.
        {"", "enp0s3", "Other"},
        {"", "wlx", "Other"},
        {"x", "emulated", "Other"},
        // Everything else.
        {"Veltrano", "TAP-Windows Adapter V9", "Other"},
        {"tun0", "", "Other"},
        {"docker0", "", "Other"},
        {"", "", "Other"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(guessKind(c.name, c.description), c.kind)
            << "name " << c.name << ", description " << c.description;
    }
}

TEST(KindPriority, DefaultPriorityOfEachKind) {
    const std::pair<const char*, int> cases[] = {
        {"Wi-Fi", 1}, {"Ethernet", 2}, {"USB tether", 3}, {"Cellular/WWAN", 4},
        {"Other", 5}, {"", 5},         {"wi-fi", 5},      {"Ethernet ", 5},
    };
    for (const auto& [kind, priority] : cases) {
        EXPECT_EQ(kindPriority(kind), priority) << "kind \"" << kind << "\"";
    }
}

}  // namespace
}  // namespace veltrano
