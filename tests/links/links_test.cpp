/*
 * Tests the link layer's pure helpers and LinkDiscovery, which is driven here by a fake interface
 * source. guessKind classifies an adapter from its name and description by an ordered list of
 * rules, and kindPriority maps each kind to its default priority. enumerateLinks joins the
 * interfaces the source reports with a profile's stored link settings and sorts the result. A
 * LinkDiscovery keeps state between calls, such as the last address seen for each link and the
 * last list error. The order of set() and enumerateLinks calls within each test is therefore part
 * of what is tested.
 */
#include "links/links.h"

#include <gtest/gtest.h>

#include "support/fake_interfaces.h"

namespace veltrano {
namespace {

// One row of the GuessKind table: the adapter name, its description, and the kind expected for the
// pair.
struct KindCase {
    const char* name;
    const char* description;
    const char* kind;
};

// Rows that could match two rules, such as "Realtek WiFi USB adapter" or "Sierra Wireless", pin
// down which rule is tried first. Moving a rule in guessKind changes these rows first.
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
    // Each row is checked on its own. Both inputs go into the failure text because many rows share
    // an empty description.
    for (const auto& c : cases) {
        EXPECT_EQ(guessKind(c.name, c.description), c.kind)
            << "name " << c.name << ", description " << c.description;
    }
}

// Only the four exact kind strings get priorities 1 to 4. Any other text, including one differing
// only in case or by a trailing space, gets 5, the same as "Other".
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

namespace veltrano {
namespace {

// Sets only the name, index, up state and IPv4 addresses. Loopback and addressesReadable keep
// their defaults unless the caller changes them afterwards, as the first EnumerateLinks test does.
OsInterface iface(std::string name, int index, bool up, std::vector<std::string> ipv4) {
    OsInterface os;
    os.name = std::move(name);
    os.index = index;
    os.up = up;
    os.ipv4 = std::move(ipv4);
    return os;
}

// Links the profile does not mention get defaults from their kind, while stored ones keep their
// table values. The Ethernet links sort first with priority 2, ahead of wlan0's stored 9, and ties
// are ordered by name.
TEST(EnumerateLinks, JoinsSettingsSortsAndKeepsALinkThatLostItsAddress) {
    testing::FakeInterfaceSource source;
    bool wintun = false;
    LinkDiscovery discovery(source, [&] { return wintun; });
    Profile profile;
    // LinkSettings fields in order are enabled, priority, capMB, usedMB and weight. wlan0's stored
    // priority 9 replaces the Wi-Fi default of 1.
    profile.links =
        LinkTable{{"Ethernet 2", {true, 2, 0, 0, 0}}, {"wlan0", {false, 9, 500, 12.5, 30}}};

    // The loopback interface, the interface whose addresses cannot be read, and "v6only", which
    // has no IPv4 address, are all missing from the expected names.
    OsInterface lo = iface("lo", 1, true, {"127.0.0.1"});
    lo.loopback = true;
    OsInterface unreadable = iface("eth9", 9, true, {"10.9.0.2"});
    unreadable.addressesReadable = false;
    // The second argument maps interface index to description. Only index 4, "Ethernet", has one,
    // so the other links get no description.
    source.set({lo, iface("wlan0", 2, true, {"10.1.0.2", "10.1.0.3"}),
                iface("Ethernet 2", 3, true, {"10.2.0.2"}),
                iface("Ethernet", 4, true, {"10.3.0.2"}), iface("v6only", 5, true, {}), unreadable},
               {{4, "Intel(R) Ethernet Connection"}});
    auto links = discovery.enumerateLinks(profile);
    std::vector<std::string> names;
    for (const Link& l : links) names.push_back(l.name);
    // Priority first (Ethernet ones 2, wlan0's stored 9), then name.
    EXPECT_EQ(names, (std::vector<std::string>{"Ethernet", "Ethernet 2", "wlan0"}));
    // links[0] is "Ethernet", so its description comes from the entry for index 4.
    EXPECT_EQ(links[0].description, "Intel(R) Ethernet Connection");
    // wlan0 reports two addresses, and the first one becomes the link's address.
    EXPECT_EQ(links[2].ip, "10.1.0.2");
    EXPECT_EQ(links[2].kind, "Wi-Fi");
    EXPECT_EQ(links[2].enabled, false);
    EXPECT_EQ(links[2].capMB, 500);
    EXPECT_EQ(links[2].usedMB, 12.5);
    EXPECT_EQ(links[2].weight, 30);
    // Discovery alone leaves health unmeasured: healthy is false and latencyMs is -1.
    EXPECT_EQ(links[2].healthy, false);
    EXPECT_EQ(links[2].latencyMs, -1);

    // Down without an address: still listed with the last one seen. Never
    // seen with one: not a link.
    source.set({iface("wlan0", 2, false, {}), iface("wwan0", 6, false, {})});
    links = discovery.enumerateLinks(profile);
    ASSERT_EQ(links.size(), 1u);
    EXPECT_EQ(links[0].ip, "10.1.0.2");
    EXPECT_FALSE(links[0].up);

    EXPECT_EQ(discovery.listError(), "");
    // failNext makes the next interface read fail. enumerateLinks then returns an empty list and
    // stores the error text instead of throwing.
    source.failNext();
    EXPECT_TRUE(discovery.enumerateLinks(profile).empty());
    // An empty list the OS would not give keeps its reason until it reads again.
    EXPECT_EQ(discovery.listError(), "the fake list is unreadable");
    // The next successful read both returns links and clears listError.
    source.set({iface("eth0", 3, true, {"10.2.0.2"})});
    EXPECT_EQ(discovery.enumerateLinks(profile).size(), 1u);
    EXPECT_EQ(discovery.listError(), "");
}

// The adapter named "Veltrano" is marked virtual outright. Without it, the wintun callback and the
// number of "Other" links decide.
TEST(EnumerateLinks, MarksTheVirtualAdapter) {
    testing::FakeInterfaceSource source;
    bool wintun = false;
    LinkDiscovery discovery(source, [&] { return wintun; });
    // Each call runs a fresh enumeration, so later changes to the source or to wintun take effect.
    const auto virtualNames = [&] {
        std::vector<std::string> out;
        for (const Link& l : discovery.enumerateLinks(Profile{})) {
            if (l.isVirtual) out.push_back(l.name);
        }
        return out;
    };
    source.set({iface("wlan0", 2, true, {"10.1.0.2"}),
                iface("Veltrano", 7, true, {"192.168.200.1"}),
                iface("tap-x", 8, true, {"10.8.0.1"})});
    // tap-x is also of kind "Other", but only the exact name "Veltrano" is marked here.
    EXPECT_EQ(virtualNames(), (std::vector<std::string>{"Veltrano"}));

    // Without the name, only a running Wintun driver and a single "Other"
    // link tell which one it is.
    source.set({iface("wlan0", 2, true, {"10.1.0.2"}), iface("tap-x", 8, true, {"10.8.0.1"})});
    EXPECT_TRUE(virtualNames().empty());
    // With the driver reported running and exactly one "Other" link (wlan0 is Wi-Fi), tap-x is
    // marked.
    wintun = true;
    EXPECT_EQ(virtualNames(), (std::vector<std::string>{"tap-x"}));
    // Two "Other" links make the choice ambiguous, so neither is marked.
    source.set({iface("tap-x", 8, true, {"10.8.0.1"}), iface("tap-y", 9, true, {"10.9.0.1"})});
    EXPECT_TRUE(virtualNames().empty());
}

TEST(LinkTexts, SpeedStatusAndTether) {
    // Zero means no speed is known. 999,999,999 b/s truncates to 999 Mbps rather than rounding up
    // to 1 Gbps, and 2.5e9 b/s shows one decimal.
    EXPECT_EQ(formatLinkSpeed(0), "unknown");
    EXPECT_EQ(formatLinkSpeed(100'000'000), "100 Mbps");
    EXPECT_EQ(formatLinkSpeed(999'999'999), "999 Mbps");
    EXPECT_EQ(formatLinkSpeed(2'500'000'000), "2.5 Gbps");
    EXPECT_EQ(formatOperStatus(1), "Up");
    EXPECT_EQ(formatOperStatus(7), "LowerLayerDown");
    // Status numbers without a name are echoed back with a prefix.
    EXPECT_EQ(formatOperStatus(9), "OperStatus 9");

    const auto link = [](std::string name, std::string description, std::string kind,
                         std::string ip) {
        Link l;
        l.name = std::move(name);
        l.description = std::move(description);
        l.kind = std::move(kind);
        l.ip = std::move(ip);
        return l;
    };
    const Link wifi = link("wlan0", "Wireless LAN iwlwifi", "Wi-Fi", "10.1.0.2");
    const Link eth = link("eth0", "", "Ethernet", "10.2.0.2");
    // With no "USB tether" link, the line lists every link seen. A description is added in
    // parentheses only when it is non-empty, as eth0 shows.
    EXPECT_EQ(formatTetherLine({wifi, eth}),
              "Tether: none found (interfaces seen: wlan0 (Wireless LAN iwlwifi), eth0)\n");
    Link phone = link("usb0", "", "USB tether", "192.168.42.5");
    phone.healthy = true;
    phone.latencyMs = 41;
    phone.priority = 3;
    // A "USB tether" link is reported with its address, health, latency and priority, and the
    // Wi-Fi link is left out.
    EXPECT_EQ(formatTetherLine({wifi, phone}),
              "Tether: usb0 192.168.42.5 up — 41 ms — usable link, priority 3\n");

    testing::FakeInterfaceSource source;
    LinkDiscovery discovery(source, [] { return false; });
    // With no facts for an adapter named "Veltrano", both strings are empty. Speed 10,000,000,000
    // with status 1 gives "10.0 Gbps" and "Up", keeping one decimal even for a whole number.
    EXPECT_EQ(discovery.tapAdapterInfo(), (std::pair<std::string, std::string>{}));
    source.setFacts("Veltrano", {10'000'000'000, 1});
    EXPECT_EQ(discovery.tapAdapterInfo(), (std::pair<std::string, std::string>{"10.0 Gbps", "Up"}));
}

}  // namespace
}  // namespace veltrano
