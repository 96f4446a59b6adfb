/*
 * Tests the parsers that turn text from the Linux ip and iptables tools into link, address, route,
 * rule and chain records, and the helpers that summarise those records. The helpers build the
 * adapters line and the firewall summary, pick out routes narrower than the half-default pair,
 * classify special destinations and choose the adapter MTU. Each test feeds captured text or
 * hand-built records to a function and compares fields or the formatted line, so no tool runs. The
 * parsers drop lines they cannot read instead of failing, as the garbage inputs show.
 */
#include "adapter/netconfig.h"
#include "adapter/linux_tools.h"

#include <gtest/gtest.h>

namespace veltrano {
namespace {

// Output of the real tools, captured inside a network namespace with a TAP
// device, two veth links (one of MTU 1400), a policy rule and its table.
constexpr std::string_view kIpLink =
    "1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 qdisc noqueue state UNKNOWN mode DEFAULT group "
    "default "
    "qlen 1000\\    link/loopback 00:00:00:00:00:00 brd 00:00:00:00:00:00\n"
    "2: vtaptest: <NO-CARRIER,BROADCAST,MULTICAST,UP> mtu 1500 qdisc pfifo_fast state DOWN mode "
    "DEFAULT group default qlen 1000\\    link/ether 56:af:e2:39:22:b5 brd ff:ff:ff:ff:ff:ff\n"
    "5: vl1@if2: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc noqueue state UP mode DEFAULT "
    "group default qlen 1000\\    link/ether 62:ed:5e:c9:4f:ca brd ff:ff:ff:ff:ff:ff link-netns "
    "ncap2256b\n"
    "6: vl2@if3: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1400 qdisc noqueue state UP mode DEFAULT "
    "group default qlen 1000\\    link/ether b6:1b:29:a1:e5:6c brd ff:ff:ff:ff:ff:ff link-netns "
    "ncap2256b\n";

// The vl2 link has no address line, so only three addresses come out.
constexpr std::string_view kIpAddr =
    "1: lo    inet 127.0.0.1/8 scope host lo\\       valid_lft forever preferred_lft forever\n"
    "2: vtaptest    inet 192.168.200.1/24 scope global vtaptest\\       valid_lft forever "
    "preferred_lft forever\n"
    "5: vl1    inet 10.0.1.2/24 scope global vl1\\       valid_lft forever preferred_lft forever\n";

// The list mixes a policy table (1003), the main table, a blackhole and two local-table routes.
// Its eleven lines give eleven routes, and the test below indexes them in line order.
constexpr std::string_view kIpRouteAll =
    "default via 10.0.1.1 dev vl1 table 1003 linkdown \n"
    "10.0.1.0/24 dev vl1 table 1003 scope link src 10.0.1.2 linkdown \n"
    "0.0.0.0/1 via 192.168.200.2 dev vtaptest metric 5 linkdown \n"
    "default via 10.0.1.1 dev vl1 metric 100 linkdown \n"
    "8.8.8.0/24 via 10.0.1.1 dev vl1 linkdown \n"
    "10.0.1.0/24 dev vl1 proto kernel scope link src 10.0.1.2 linkdown \n"
    "blackhole 10.9.0.0/16 \n"
    "128.0.0.0/1 dev vtaptest scope link metric 5 linkdown \n"
    "192.168.200.0/24 dev vtaptest proto kernel scope link src 192.168.200.1 linkdown \n"
    "local 10.0.1.2 dev vl1 table local proto kernel scope host src 10.0.1.2 \n"
    "broadcast 10.0.1.255 dev vl1 table local proto kernel scope link src 10.0.1.2 linkdown \n";

// The default route continues over two tab-indented nexthop lines that fold into it rather than
// standing alone, so these six lines yield four routes.
constexpr std::string_view kIpRouteMultipath =
    "default \n"
    "\tnexthop via 10.0.1.1 dev va weight 1 \n"
    "\tnexthop via 100.64.0.1 dev vc weight 2 \n"
    "10.0.1.0/24 dev va proto kernel scope link src 10.0.1.2 \n"
    "unreachable 198.51.100.7 \n"
    "203.0.113.0/24 via 100.64.0.1 dev vc proto static metric 50 mtu lock 1400 \n";

// Each rule line is its priority, a colon and a tab, then the selector and the table it looks up.
constexpr std::string_view kIpRule =
    "0:\tfrom all lookup local\n"
    "10500:\tfrom 10.0.1.2 lookup 1003\n"
    "32766:\tfrom all lookup main\n"
    "32767:\tfrom all lookup default\n";

// The -P lines are chain policies and the -A lines are rules. The quoted comment in the second
// rule checks that quoted words stay one argument.
constexpr std::string_view kIptables =
    "-P INPUT ACCEPT\n"
    "-P FORWARD DROP\n"
    "-P OUTPUT ACCEPT\n"
    "-A INPUT -i vtaptest -m comment --comment veltrano -j ACCEPT\n"
    "-A INPUT -s 1.2.3.4/32 -m comment --comment \"two words\" -j DROP\n";

// The peer suffix "@ifN" is cut from the name, and the "link/..." word after the backslash gives
// the type.
TEST(LinuxToolOutput, IpLinkGivesIndexNameWithoutPeerFlagsMtuStateAndType) {
    const auto links = parseIpLinks(kIpLink);
    ASSERT_EQ(links.size(), 4u);
    EXPECT_EQ(links[0],
              (IpLink{1, "lo", {"LOOPBACK", "UP", "LOWER_UP"}, 65536, "UNKNOWN", "loopback"}));
    EXPECT_EQ(
        links[1],
        (IpLink{
            2, "vtaptest", {"NO-CARRIER", "BROADCAST", "MULTICAST", "UP"}, 1500, "DOWN", "ether"}));
    EXPECT_EQ(links[2].name, "vl1");
    EXPECT_EQ(links[3].name, "vl2");
    EXPECT_EQ(links[3].index, 6);
    EXPECT_EQ(links[3].mtu, 1400);
    // Neither a tool error message nor blank lines count as a link, so a failed call yields an
    // empty list.
    EXPECT_TRUE(parseIpLinks("garbage\n\nDevice \"x\" does not exist.\n").empty());

    // The adapters line: UNKNOWN with carrier (loopback, tun) reads Up.
    EXPECT_EQ(formatAdapters(adapterInfos(links)),
              "lo (loopback, Up) · vtaptest (ether, Down) · vl1 (ether, Up) · vl2 (ether, Up)");
}

// The CIDR suffix is split off into the prefix length, and the index and device name come from the
// line.
TEST(LinuxToolOutput, IpAddrGivesAddressesWithPrefixLength) {
    const auto addrs = parseIpAddrs(kIpAddr);
    ASSERT_EQ(addrs.size(), 3u);
    EXPECT_EQ(addrs[1], (IpAddr{2, "vtaptest", "192.168.200.1", 24}));
    EXPECT_EQ(addrs[2], (IpAddr{5, "vl1", "10.0.1.2", 24}));
    // A point-to-point address carries no length of its own.
    EXPECT_EQ(parseIpAddrs("7: ppp0    inet 10.64.0.5 peer 10.64.0.1/32 scope global ppp0\n")[0],
              (IpAddr{7, "ppp0", "10.64.0.5", 32}));
}

TEST(LinuxToolOutput, IpRouteReadsTypesTablesMetricsAndMultipath) {
    const auto routes = parseIpRoutes(kIpRouteAll);
    ASSERT_EQ(routes.size(), 11u);
    IpRoute tableDefault;
    tableDefault.prefix = "0.0.0.0/0";
    tableDefault.via = "10.0.1.1";
    tableDefault.dev = "vl1";
    tableDefault.table = "1003";
    // The expected route has only these four fields set, so the trailing linkdown flag must leave
    // no trace in the parsed one.
    EXPECT_EQ(routes[0], tableDefault);
    EXPECT_EQ(routes[2].prefix, "0.0.0.0/1");
    EXPECT_EQ(routes[2].via, "192.168.200.2");
    EXPECT_EQ(routes[2].metric, 5);
    // This route has no table word, so it reads as main.
    EXPECT_EQ(routes[3].metric, 100);
    EXPECT_EQ(routes[3].table, "main");
    EXPECT_EQ(routes[5].proto, "kernel");
    EXPECT_EQ(routes[5].scope, "link");
    EXPECT_EQ(routes[5].src, "10.0.1.2");
    EXPECT_EQ(routes[6].type, "blackhole");
    // A blackhole line has no dev word, so dev stays empty.
    EXPECT_EQ(routes[6].dev, "");
    EXPECT_EQ(routes[9].type, "local");
    EXPECT_EQ(routes[9].prefix, "10.0.1.2/32");
    EXPECT_EQ(routes[9].table, "local");

    const auto multi = parseIpRoutes(kIpRouteMultipath);
    // Four, not six: the two nexthop lines belong to the default route.
    ASSERT_EQ(multi.size(), 4u);
    EXPECT_EQ(multi[0].prefix, "0.0.0.0/0");
    EXPECT_EQ(multi[0].via, "10.0.1.1");  // the first path
    EXPECT_EQ(multi[0].dev, "va");
    EXPECT_EQ(multi[2].type, "unreachable");
    EXPECT_EQ(multi[2].prefix, "198.51.100.7/32");
    EXPECT_EQ(multi[3].metric, 50);  // "mtu lock 1400" does not disturb the rest
    EXPECT_EQ(multi[3].proto, "static");
}

// Rule "all" selectors stay as literal text. The second rule carries priority 10500, its source
// address and its numbered table.
TEST(LinuxToolOutput, IpRuleAndIptables) {
    const auto rules = parseIpRules(kIpRule);
    ASSERT_EQ(rules.size(), 4u);
    EXPECT_EQ(rules[0], (IpRule{0, "all", "all", "local"}));
    EXPECT_EQ(rules[1], (IpRule{10500, "10.0.1.2", "all", "1003"}));

    const auto chains = parseIptables(kIptables);
    ASSERT_EQ(chains.policies.size(), 3u);
    ASSERT_EQ(chains.rules.size(), 2u);
    EXPECT_EQ(chains.rules[1].args,
              (std::vector<std::string>{"-s", "1.2.3.4/32", "-m", "comment", "--comment",
                                        "two words", "-j", "DROP"}));
    // Only an INPUT rule whose -i value equals the whole name counts. A prefix of the name does
    // not, and neither does the same rule on FORWARD.
    EXPECT_TRUE(hasFirewallRule(chains, "vtaptest"));
    EXPECT_FALSE(hasFirewallRule(chains, "vtap"));
    EXPECT_FALSE(hasFirewallRule(
        parseIptables("-A FORWARD -i vtaptest -m comment --comment veltrano -j ACCEPT"),
        "vtaptest"));
    // Chains appear in policy order with the policy lowercased and their rule count; both -A rules
    // sit in INPUT.
    EXPECT_EQ(formatFirewallSummary(chains),
              "INPUT: accept (2 rules) · FORWARD: drop (0 rules) · OUTPUT: accept (0 rules)");
}

TEST(NetConfigParse, SpecificRoutesAreThoseThatTakeTrafficFromTheHalfDefaults) {
    const auto main = routeInfos(parseIpRoutes(kIpRouteAll.substr(kIpRouteAll.find("0.0.0.0/1"))));
    // local and broadcast routes are not part of the picture.
    EXPECT_EQ(main.size(), 7u);
    const auto specific = specificRoutes(main, "vtaptest");
    ASSERT_EQ(specific.size(), 1u);
    EXPECT_EQ(formatSpecificRoutes(specific), "8.8.8.0/24 via 10.0.1.1 (vl1, metric 0)");

    struct Case {
        RouteInfo route;
        bool specific;
    } cases[] = {
        {{"10.1.0.0/16", "10.0.0.1", "eth0", 0}, false},  // private range
        {{"8.8.8.0/24", "10.0.0.1", "eth0", 0}, true},
        {{"8.8.8.0/24", "0.0.0.0", "Veltrano", 0}, false},  // the adapter's own
        {{"0.0.0.0/0", "10.0.0.1", "eth0", 0}, false},
        {{"0.0.0.0/1", "10.0.0.1", "eth0", 0}, false},
        {{"128.0.0.0/2", "10.0.0.1", "eth0", 0}, true},
        {{"224.0.0.0/4", "0.0.0.0", "eth0", 0}, false},  // multicast
        {{"not-a-prefix", "0.0.0.0", "eth0", 0}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(specificRoutes({c.route}, "Veltrano").size(), c.specific ? 1u : 0u)
            << c.route.prefix;
    }
}

// The 172 boundaries show that only 172.16 through 172.31 are private. Malformed text (an octet
// over 255, three octets, empty) is never special.
TEST(NetConfigParse, SpecialDestinations) {
    for (const char* ip : {"127.0.0.1", "169.254.3.4", "224.0.0.251", "239.255.255.250",
                           "10.200.0.1", "172.16.0.1", "172.31.255.255", "192.168.200.1"}) {
        EXPECT_TRUE(isSpecialDest(ip)) << ip;
    }
    for (const char* ip : {"8.8.8.8", "172.32.0.1", "172.15.255.255", "192.169.0.1", "203.0.113.5",
                           "256.1.1.1", "1.2.3", ""}) {
        EXPECT_FALSE(isSpecialDest(ip)) << ip;
    }
}

TEST(NetConfigParse, LongListsEndInACountOfTheRest) {
    std::vector<RouteInfo> routes;
    for (int i = 0; i < 21; ++i)
        routes.push_back({"8.8." + std::to_string(i) + ".0/24", "10.0.0.1", "eth0", 5});
    const std::string line = formatSpecificRoutes(routes);
    EXPECT_TRUE(line.ends_with("8.8.19.0/24 via 10.0.0.1 (eth0, metric 5) · +1 more")) << line;
    EXPECT_EQ(formatSpecificRoutes({}), "none");

    std::vector<AdapterInfo> adapters;
    // Adapters stop at 12: thirteen give eth0 to eth11 and "+1 more". An empty type leaves only
    // the status in the parentheses.
    for (int i = 0; i < 13; ++i) adapters.push_back({"eth" + std::to_string(i), "", "Up"});
    const std::string a = formatAdapters(adapters);
    EXPECT_TRUE(a.starts_with("eth0 (Up) · eth1 (Up)")) << a;
    EXPECT_TRUE(a.ends_with("eth11 (Up) · +1 more")) << a;
}

// The result is the smallest positive MTU, capped at 1500. Zero and negative entries are ignored,
// so {0, 1280} gives 1280, and {-1} or an empty list falls back to 1500.
TEST(NetConfigParse, AdapterMtuIsTheSmallestLinkMtuAtMost1500) {
    struct Case {
        std::vector<int> mtus;
        int want;
    } cases[] = {
        {{1500, 1400}, 1400}, {{9000}, 1500}, {{}, 1500}, {{0, 1280}, 1280}, {{-1}, 1500},
    };
    for (const Case& c : cases) EXPECT_EQ(adapterMTU(c.mtus), c.want);
}

}  // namespace
}  // namespace veltrano
