/*
 * Tests the Linux network configuration in three ways. Most tests script a RecordingCommandRunner
 * with replies that are used in command order, then compare the exact ip, iptables, sysctl and
 * resolvectl command lines that configure, followLinks, teardown and cleanup run. ModelRunner
 * instead applies commands to a small model of the INPUT chain and the main table, and can pause
 * one command so a test can check how an ensure call and a concurrent teardown interleave. The
 * Root tests run the real commands inside network namespaces and compare snapshots taken before
 * and after.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "adapter/linux_tools.h"
#include "adapter/netconfig.h"
#include "adapter/tap_install.h"
#include "common/format.h"
#include "support/child.h"
#include "support/netns.h"
#include "support/recording_command_runner.h"
#include "support/temp_dir.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;

// Builds a scripted reply. The exit code defaults to 0, so a failure reply must give its status,
// as in out("RTNETLINK answers: File exists\n", 2).
CommandOutput out(std::string text, int exitCode = 0) {
    return CommandOutput{std::move(text), exitCode};
}

// Joins each recorded command into "program arg arg" with single spaces, so expected sequences
// compare as plain strings. An argument that contains a space would look the same as two
// arguments.
std::vector<std::string> lines(const std::vector<Command>& commands) {
    std::vector<std::string> out;
    for (const Command& c : commands) {
        std::string line = c.program;
        for (const std::string& a : c.args) line += " " + a;
        out.push_back(line);
    }
    return out;
}

Link link(std::string name, std::string ip, bool isVirtual = false) {
    Link l;
    l.name = std::move(name);
    l.ip = std::move(ip);
    l.isVirtual = isVirtual;
    return l;
}

// Only eth0 and wlan0 have addresses and get source tables. The adapter is marked virtual, and
// usb0 has no address yet. The table numbers expected below (1005, 1006, 1007) match the device
// indexes 5, 6 and 7 in the link listings.
const std::vector<Link> kLinks = {link("eth0", "10.0.1.2"), link("wlan0", "10.0.2.2"),
                                  link("Veltrano", "192.168.200.1", true), link("usb0", "")};

// The literal backslash stands where `ip -o` joins a device's lines. The adapter starts DOWN at
// MTU 1500, eth0 is at 1500 and wlan0 at 1400. That is why the adapter is set to 1400 and restored
// to 1500.
constexpr std::string_view kLinkList =
    "2: Veltrano: <BROADCAST,MULTICAST> mtu 1500 qdisc noop state DOWN mode DEFAULT group default "
    "qlen 1000\\    link/ether 56:af:e2:39:22:b5 brd ff:ff:ff:ff:ff:ff\n"
    "5: eth0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 qdisc fq_codel state UP mode DEFAULT\\    "
    "link/ether 62:ed:5e:c9:4f:ca brd ff:ff:ff:ff:ff:ff\n"
    "6: wlan0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1400 qdisc noqueue state UP mode DORMANT\\    "
    "link/ether b6:1b:29:a1:e5:6c brd ff:ff:ff:ff:ff:ff\n";

constexpr std::string_view kMainRoutes =
    "default via 10.0.1.1 dev eth0 proto dhcp src 10.0.1.2 metric 100 \n"
    "default via 10.0.2.1 dev wlan0 proto dhcp metric 600 \n"
    "default via 10.0.2.254 dev wlan0 proto static metric 50 \n"
    "10.0.1.0/24 dev eth0 proto kernel scope link src 10.0.1.2 \n"
    "10.0.2.0/24 dev wlan0 proto kernel scope link src 10.0.2.2 \n";

// Replies for a configure() of kLinks on a bare adapter, in command order.
void scriptConfigure(RecordingCommandRunner& runner) {
    runner.addReply(out(std::string(kLinkList)));          // ip -o link show
    runner.addReply(out(""));                              // no address yet
    for (int i = 0; i < 3; ++i) runner.addReply(out(""));  // addr, mtu, up
    // The INPUT listing has no veltrano rule, so an `iptables -I` follows.
    runner.addReply(out("-P INPUT DROP\n"));
    runner.addReply(out(""));  // iptables -I
    runner.addReply(out(std::string(kMainRoutes)));
    // Six empty replies: one rule add plus two route replaces for eth0, and the same for wlan0.
    for (int i = 0; i < 6; ++i) runner.addReply(out(""));  // rules and table routes
    // rp_filter reads. "all" is 0 and eth0 is strict (1), so eth0 is set to loose (2) and put back
    // to 1 at teardown. wlan0 is already 2 and is never written.
    runner.addReply(out("0\n"));                           // all
    runner.addReply(out("1\n"));                           // eth0: strict
    runner.addReply(out(""));                              // set eth0
    runner.addReply(out("2\n"));                           // wlan0: loose already
}

TEST(NetConfigLinux, ConfigureRunsTheseCommandsAndTeardownUndoesExactlyThem) {
    RecordingCommandRunner runner;
    scriptConfigure(runner);
    // The lambda's answer decides DNS. With true, the resolvectl dns and domain commands run. The
    // test that passes false gets a note that systemd-resolved does not run.
    auto net = makeNetConfig(runner, {[] { return true; }});
    ASSERT_TRUE(net->configure("Veltrano", kLinks)) << "configure";
    const std::vector<std::string> setUp = {
        "ip -o link show",
        "ip -o -4 addr show dev Veltrano",
        "ip addr add 192.168.200.1/24 dev Veltrano",
        "ip link set dev Veltrano mtu 1400",  // wlan0's: nothing is fragmented on the way out
        "ip link set dev Veltrano up",
        "iptables -w 5 -S INPUT",
        "iptables -w 5 -I INPUT 1 -i Veltrano -m comment --comment veltrano -j ACCEPT",
        "ip -4 route show table main",
        "ip rule add from 10.0.1.2 lookup 1005 priority 10500",
        "ip -4 route replace default via 10.0.1.1 dev eth0 table 1005",
        "ip -4 route replace 10.0.1.0/24 dev eth0 src 10.0.1.2 table 1005",
        "ip rule add from 10.0.2.2 lookup 1006 priority 10500",
        "ip -4 route replace default via 10.0.2.254 dev wlan0 table 1006",  // its best default
        "ip -4 route replace 10.0.2.0/24 dev wlan0 src 10.0.2.2 table 1006",
        "sysctl -n net/ipv4/conf/all/rp_filter",
        "sysctl -n net/ipv4/conf/eth0/rp_filter",
        "sysctl -q -w net/ipv4/conf/eth0/rp_filter=2",
        "sysctl -n net/ipv4/conf/wlan0/rp_filter",
        "resolvectl dns Veltrano 8.8.8.8 1.1.1.1",
        "resolvectl domain Veltrano ~.",
        "ip -4 route add 0.0.0.0/1 via 192.168.200.2 dev Veltrano metric 5",
        "ip -4 route add 128.0.0.0/1 via 192.168.200.2 dev Veltrano metric 5",
    };
    EXPECT_EQ(lines(runner.commands()), setUp);

    // Because tornDown must equal the list exactly, the second teardown adds no command at all.
    net->teardown();
    net->teardown();  // the second does nothing
    auto all = lines(runner.commands());
    // Keeps only the commands run after the set-up.
    const std::vector<std::string> tornDown(all.begin() + static_cast<long>(setUp.size()),
                                            all.end());
    // Only what configure changed is undone. eth0's rp_filter goes back to 1 but wlan0's is
    // untouched, and the MTU returns to the 1500 read from the link list.
    EXPECT_EQ(tornDown,
              (std::vector<std::string>{
                  "ip -4 route del 0.0.0.0/1 dev Veltrano",
                  "ip -4 route del 128.0.0.0/1 dev Veltrano",
                  "resolvectl revert Veltrano",
                  "sysctl -q -w net/ipv4/conf/eth0/rp_filter=1",
                  "ip rule del priority 10500 from 10.0.1.2 lookup 1005",
                  "ip -4 route flush table 1005",
                  "ip rule del priority 10500 from 10.0.2.2 lookup 1006",
                  "ip -4 route flush table 1006",
                  "iptables -w 5 -D INPUT -i Veltrano -m comment --comment veltrano -j ACCEPT",
                  "ip link set dev Veltrano down",
                  "ip link set dev Veltrano mtu 1500",
                  "ip addr del 192.168.200.1/24 dev Veltrano",
              }));
}

TEST(NetConfigLinux, SourceRulesFollowLinksThatComeOrChangeAddress) {
    RecordingCommandRunner runner;
    scriptConfigure(runner);
    auto net = makeNetConfig(runner, {[] { return true; }});
    // followLinks before any configure runs no command.
    net->followLinks(kLinks);  // before any configure: nothing
    EXPECT_TRUE(runner.commands().empty());
    ASSERT_TRUE(net->configure("Veltrano", kLinks));
    // Later slices start here so that only followLinks commands are compared.
    const size_t setUp = runner.commands().size();

    // The adapter at wlan0's 1400 since the configure; usb0 is smaller still.
    std::string devices(kLinkList);
    // find hits the first "mtu 1500", which is the Veltrano line, so the listing shows the 1400
    // that configure set.
    devices.replace(devices.find("mtu 1500"), 8, "mtu 1400");
    // usb0 appears at MTU 1280, below wlan0's 1400, so the adapter is lowered to 1280.
    runner.addReply(out(
        devices +
        "7: usb0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1280 qdisc fq_codel state UP mode DEFAULT\\"
        "    link/ether 62:ed:5e:c9:4f:cb brd ff:ff:ff:ff:ff:ff\n"));
    runner.addReply(out(""));  // mtu
    runner.addReply(out(""));  // rule del
    runner.addReply(out(""));  // flush
    // usb0 has a default (metric 700) but no subnet route. That makes five empty replies: eth0's
    // rule and two routes, and usb0's rule and default.
    runner.addReply(out(std::string(kMainRoutes) + "default via 10.0.3.1 dev usb0 metric 700 \n"));
    for (int i = 0; i < 5; ++i) runner.addReply(out(""));  // rules and table routes
    runner.addReply(out("0\n"));                           // all
    runner.addReply(out("1\n"));                           // usb0: strict
    runner.addReply(out(""));                              // set usb0
    // eth0 has a new address and usb0 one at last; wlan0 is as it was.
    const std::vector<Link> now = {link("eth0", "10.0.1.9"), link("wlan0", "10.0.2.2"),
                                   link("usb0", "10.0.3.2")};
    net->followLinks(now);
    auto all = lines(runner.commands());
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(setUp), all.end()),
              (std::vector<std::string>{
                  "ip -o link show",
                  "ip link set dev Veltrano mtu 1280",
                  "ip rule del priority 10500 from 10.0.1.2 lookup 1005",
                  "ip -4 route flush table 1005",
                  "ip -4 route show table main",
                  "ip rule add from 10.0.1.9 lookup 1005 priority 10500",
                  "ip -4 route replace default via 10.0.1.1 dev eth0 table 1005",
                  "ip -4 route replace 10.0.1.0/24 dev eth0 src 10.0.1.9 table 1005",
                  "ip rule add from 10.0.3.2 lookup 1007 priority 10500",
                  "ip -4 route replace default via 10.0.3.1 dev usb0 table 1007",
                  "sysctl -n net/ipv4/conf/all/rp_filter",
                  "sysctl -n net/ipv4/conf/usb0/rp_filter",
                  "sysctl -q -w net/ipv4/conf/usb0/rp_filter=2",
              }));

    // Nothing changed: only the device list is read.
    devices.replace(devices.find("mtu 1400"), 8, "mtu 1280");
    // Adapter and usb0 both at 1280 and the same addresses, so followLinks only reads the device
    // list.
    runner.addReply(out(devices + "7: usb0: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1280 qdisc "
                                  "fq_codel state UP mode DEFAULT\n"));
    const size_t before = runner.commands().size();
    net->followLinks(now);
    EXPECT_EQ(runner.commands().size(), before + 1);

    // Tear-down removes the rules as they are now.
    net->teardown();
    all = lines(runner.commands());
    // Tear-down uses the addresses as followLinks left them, restores usb0's rp_filter, and puts
    // the MTU back to the 1500 seen before configure, not the 1280 of the latest listing.
    for (const char* gone :
         {"ip rule del priority 10500 from 10.0.1.9 lookup 1005",
          "ip rule del priority 10500 from 10.0.2.2 lookup 1006",
          "ip rule del priority 10500 from 10.0.3.2 lookup 1007",
          "sysctl -q -w net/ipv4/conf/usb0/rp_filter=1", "ip link set dev Veltrano mtu 1500"}) {
        EXPECT_NE(std::find(all.begin() + static_cast<long>(before), all.end(), gone), all.end())
            << gone;
    }
    // The rule for eth0's old address was removed by followLinks, so teardown does not remove it a
    // second time.
    EXPECT_EQ(
        std::count(all.begin(), all.end(), "ip rule del priority 10500 from 10.0.1.2 lookup 1005"),
        1);
}

TEST(NetConfigLinux, ALinkWhoseCarrierReturnsGetsItsSourceRoutesBack) {
    RecordingCommandRunner runner;
    scriptConfigure(runner);
    auto net = makeNetConfig(runner, {[] { return true; }});
    ASSERT_TRUE(net->configure("Veltrano", kLinks));
    std::string devices(kLinkList);
    devices.replace(devices.find("mtu 1500"), 8, "mtu 1400");
    // Queues the device list and then the replies, runs followLinks with the unchanged kLinks, and
    // returns only the commands that call ran.
    auto followed = [&](const std::string& list, std::vector<CommandOutput> replies) {
        const size_t before = runner.commands().size();
        runner.addReply(out(list));
        for (CommandOutput& r : replies) runner.addReply(std::move(r));
        net->followLinks(kLinks);
        const auto all = lines(runner.commands());
        return std::vector<std::string>(all.begin() + static_cast<long>(before), all.end());
    };

    // wlan0 loses its carrier, and the kernel its routes: nothing to do yet.
    std::string noCarrier = devices;
    // This find skips Veltrano, whose flags are "<BROADCAST,MULTICAST>", and eth0, which is at mtu
    // 1500, so it hits wlan0. It replaces the 33-character flag list to drop LOWER_UP and add
    // NO-CARRIER.
    noCarrier.replace(noCarrier.find("<BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1400"), 33,
                      "<NO-CARRIER,BROADCAST,MULTICAST,UP>");
    EXPECT_EQ(followed(noCarrier, {}), (std::vector<std::string>{"ip -o link show"}));

    // Back, but its default route is not there yet: only the subnet.
    const std::string noWlanDefault =
        "default via 10.0.1.1 dev eth0 proto dhcp src 10.0.1.2 metric 100 \n"
        "10.0.2.0/24 dev wlan0 proto kernel scope link src 10.0.2.2 \n";
    // Four replies: the main table, the rule add and two route replaces. With no wlan0 default in
    // main, table 1006 gets a default with no gateway: "default dev wlan0".
    EXPECT_EQ(followed(devices, {out(noWlanDefault), out(""), out(""), out("")}),
              (std::vector<std::string>{
                  "ip -o link show",
                  "ip -4 route show table main",
                  "ip rule add from 10.0.2.2 lookup 1006 priority 10500",
                  "ip -4 route replace default dev wlan0 table 1006",
                  "ip -4 route replace 10.0.2.0/24 dev wlan0 src 10.0.2.2 table 1006",
              }));
    // With it, the table is whole again, and then nothing more is done.
    const std::vector<std::string> restored = {
        "ip -o link show",
        "ip -4 route show table main",
        "ip rule add from 10.0.2.2 lookup 1006 priority 10500",
        "ip -4 route replace default via 10.0.2.254 dev wlan0 table 1006",
        "ip -4 route replace 10.0.2.0/24 dev wlan0 src 10.0.2.2 table 1006",
    };
    // The rule add answers "File exists" with status 2. That is accepted, and the table now gets
    // the default via 10.0.2.254.
    EXPECT_EQ(followed(devices, {out(std::string(kMainRoutes)),
                                 out("RTNETLINK answers: File exists\n", 2), out(""), out("")}),
              restored);
    // Once the table was filled with its default, a further followLinks only reads the device
    // list.
    EXPECT_EQ(followed(devices, {}), (std::vector<std::string>{"ip -o link show"}));

    // The rule is still one rule, removed once.
    net->teardown();
    const auto all = lines(runner.commands());
    // Despite the two rule adds, teardown deletes the rule once.
    EXPECT_EQ(
        std::count(all.begin(), all.end(), "ip rule del priority 10500 from 10.0.2.2 lookup 1006"),
        1);
}

TEST(NetConfigLinux, WhatWasAlreadyThereIsNeitherAddedNorRemoved) {
    RecordingCommandRunner runner;
    // The adapter is already UP, so configure runs no `link set up`. With no links it sets no MTU
    // either.
    runner.addReply(out("2: Veltrano: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 state UNKNOWN\n"));
    // The address is already there, so no `ip addr add` follows.
    runner.addReply(out("2: Veltrano    inet 192.168.200.1/24 scope global Veltrano\n"));
    // The firewall rule is already listed, so no `iptables -I` follows.
    runner.addReply(
        out("-P INPUT ACCEPT\n-A INPUT -i Veltrano -m comment --comment veltrano -j ACCEPT\n"));
    runner.addReply(out("RTNETLINK answers: File exists\n", 2));  // 0.0.0.0/1 left by a crash
    auto net = makeNetConfig(runner, {[] { return false; }});
    ASSERT_TRUE(net->configure("Veltrano", {}));
    // notes() gathers the messages configure left for the user.
    const auto notes = net->notes();
    EXPECT_NE(
        std::find(notes.begin(), notes.end(),
                  "DNS left as it is: systemd-resolved does not run (for this network namespace)"),
        notes.end());
    const size_t before = runner.commands().size();
    net->teardown();
    // The /1 routes go (the device's own); address, MTU, link and firewall
    // rule were there before and stay.
    auto all = lines(runner.commands());
    EXPECT_EQ(std::vector<std::string>(all.begin() + static_cast<long>(before), all.end()),
              (std::vector<std::string>{"ip -4 route del 0.0.0.0/1 dev Veltrano",
                                        "ip -4 route del 128.0.0.0/1 dev Veltrano"}));
}

TEST(NetConfigLinux, AFailingStepUndoesTheStepsBeforeIt) {
    RecordingCommandRunner runner;
    // Replies in order: device list, address, addr add, INPUT listing, iptables -I, then the two
    // /1 route adds.
    runner.addReply(out("2: Veltrano: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 state UNKNOWN\n"));
    runner.addReply(out(""));  // no address
    runner.addReply(out(""));  // addr add
    runner.addReply(out("-P INPUT ACCEPT\n"));
    runner.addReply(out(""));                                          // iptables -I
    runner.addReply(out(""));                                          // 0.0.0.0/1
    // The second /1 route fails with status 2, which makes configure fail.
    runner.addReply(out("Error: Nexthop has invalid gateway.\n", 2));  // 128.0.0.0/1
    auto net = makeNetConfig(runner, {[] { return false; }});
    const auto r = net->configure("Veltrano", {});
    ASSERT_FALSE(r);
    // The message names the step, then the program, its arguments in brackets, the exit status and
    // the command's output without its newline.
    EXPECT_EQ(
        r.error().message(),
        "could not add the 128.0.0.0/1 route: ip [-4 route add 128.0.0.0/1 via 192.168.200.2 dev "
        "Veltrano metric 5]: exit status 2 (Error: Nexthop has invalid gateway.)");
    auto all = lines(runner.commands());
    // The rollback runs in reverse order. It deletes both /1 routes, including the one whose add
    // failed, then the firewall rule, then the address. The link is left up because it was up
    // already.
    EXPECT_EQ(
        std::vector<std::string>(all.end() - 4, all.end()),
        (std::vector<std::string>{
            "ip -4 route del 0.0.0.0/1 dev Veltrano", "ip -4 route del 128.0.0.0/1 dev Veltrano",
            "iptables -w 5 -D INPUT -i Veltrano -m comment --comment veltrano -j ACCEPT",
            "ip addr del 192.168.200.1/24 dev Veltrano"}));

    // Only loopback is listed, so configure stops at the device check.
    RecordingCommandRunner none;
    none.addReply(out("1: lo: <LOOPBACK,UP,LOWER_UP> mtu 65536 state UNKNOWN\n"));
    EXPECT_EQ(makeNetConfig(none)->configure("Veltrano", {}).error().message(),
              "the adapter device \"Veltrano\" does not exist");
}

// Replies for a configure() with no links of an adapter that is up, has its
// address and has the firewall rule already: only the /1 routes are added.
void scriptBareConfigure(RecordingCommandRunner& runner) {
    // Replies for a configure() with no links on an adapter that is already up, addressed and
    // firewalled.
    runner.addReply(out("2: Veltrano: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 state UNKNOWN\n"));
    runner.addReply(out("2: Veltrano    inet 192.168.200.1/24 scope global Veltrano\n"));
    runner.addReply(
        out("-P INPUT ACCEPT\n-A INPUT -i Veltrano -m comment --comment veltrano -j ACCEPT\n"));
    runner.addReply(out(""));  // 0.0.0.0/1
    runner.addReply(out(""));  // 128.0.0.0/1
}

TEST(NetConfigLinux, ProbesAndRouteRepair) {
    RecordingCommandRunner runner;
    auto net = makeNetConfig(runner, {[] { return false; }});
    // The ensure calls act on a configured adapter only.
    scriptBareConfigure(runner);
    ASSERT_TRUE(net->configure("Veltrano", {}));
    runner.addReply(
        out("0.0.0.0/1 via 192.168.200.2 dev Veltrano metric 5\n"
            "128.0.0.0/1 via 192.168.200.2 dev eth0 metric 5\n"));
    const RoutesPresent p = net->routesPresent("Veltrano");
    EXPECT_TRUE(p.checked && p.zero && !p.upper);
    // A command that cannot be started leaves checked false, not a false "absent".
    runner.addReply(Result<CommandOutput>(fail("could not start ip")));
    EXPECT_FALSE(net->routesPresent("Veltrano").checked);

    // Repair adds only the missing half.
    runner.addReply(out("0.0.0.0/1 via 192.168.200.2 dev Veltrano metric 5\n"));
    ASSERT_TRUE(net->ensureRoutes("Veltrano"));
    EXPECT_EQ(lines(runner.commands()).back(),
              "ip -4 route add 128.0.0.0/1 via 192.168.200.2 dev Veltrano metric 5");
    runner.addReply(Result<CommandOutput>(fail("could not start ip")));
    // When the route check fails, ensureRoutes returns an error instead of adding routes.
    EXPECT_EQ(net->ensureRoutes("Veltrano").error().message(),
              "could not verify the /1 routes (route check failed)");

    // The default route is not reported. The specific route is described as "prefix via gateway
    // (device, metric n)".
    runner.addReply(
        out("default via 10.0.1.1 dev eth0\n8.8.8.0/24 via 10.0.1.1 dev eth0 metric 7\n"));
    EXPECT_EQ(net->specificRoutes("Veltrano"),
              (std::pair<std::string, int>{"8.8.8.0/24 via 10.0.1.1 (eth0, metric 7)", 2}));
    // mtu() parses the MTU from the device's link line.
    runner.addReply(out("6: wlan0: <UP,LOWER_UP> mtu 1400 state UP\n"));
    EXPECT_EQ(net->mtu("wlan0"), 1400);
    // A device that does not exist yields 0.
    runner.addReply(out("Device \"x\" does not exist.\n", 1));
    EXPECT_EQ(net->mtu("x"), 0);
    // Neither netProfile nor setPrivateProfile has a reply queued here; the expectations are
    // "Unknown" and success.
    EXPECT_EQ(net->netProfile("Veltrano"), "Unknown");
    EXPECT_TRUE(net->setPrivateProfile("Veltrano"));
    // The INPUT listing lacks the rule, so one insert follows and the result is "created". With
    // the rule listed, the result is "exists" and no insert reply is needed.
    runner.addReply(out("-P INPUT ACCEPT\n"));
    runner.addReply(out(""));
    EXPECT_EQ(net->ensureFirewallRule("Veltrano"), "created");
    runner.addReply(
        out("-P INPUT ACCEPT\n-A INPUT -i Veltrano -m comment --comment veltrano -j ACCEPT\n"));
    EXPECT_EQ(net->ensureFirewallRule("Veltrano"), "exists");
}

// The commands act on a small model of the INPUT chain and the main routing
// table, so a test reads what was left installed. One command can be held
// inside run() until the test lets it go.
class ModelRunner final : public CommandRunner {
public:
    // Records the command and wakes waiters. If it is the held line, it clears held_ so that only
    // one run pauses, then blocks until release(). applyLocked runs only after that, so a held
    // read reflects whatever other threads changed while it waited.
    Result<CommandOutput> run(const Command& command) override {
        const std::string line = lines({command}).front();
        std::unique_lock g(mu_);
        seen_.push_back(line);
        changed_.notify_all();
        if (!held_.empty() && line == held_) {
            held_.clear();
            holding_ = true;
            changed_.notify_all();
            changed_.wait(g, [&] { return !holding_; });
        }
        return applyLocked(command);
    }

    // The next run of `line` waits until release().
    void hold(std::string line) {
        std::lock_guard g(mu_);
        held_ = std::move(line);
        holdMark_ = seen_.size();
    }
    // Returns once a run is paused on the held line. It depends on run() notifying after setting
    // holding_.
    void waitUntilHeld() {
        std::unique_lock g(mu_);
        changed_.wait(g, [&] { return holding_; });
    }
    // Whether `line` runs, since hold(), before `bound` passes.
    bool runsWithin(const std::string& line, std::chrono::milliseconds bound) {
        std::unique_lock g(mu_);
        return changed_.wait_for(g, bound, [&] {
            return std::find(seen_.begin() + static_cast<long>(holdMark_), seen_.end(), line) !=
                   seen_.end();
        });
    }
    // The flag is cleared under the lock and the notify is sent after unlocking, which wakes the
    // paused run().
    void release() {
        {
            std::lock_guard g(mu_);
            holding_ = false;
        }
        changed_.notify_all();
    }

    [[nodiscard]] std::vector<std::string> seen() const {
        std::lock_guard g(mu_);
        return seen_;
    }
    // "INPUT <rule>" and "route <prefix> dev <device>", as installed now.
    [[nodiscard]] std::vector<std::string> installed() const {
        std::lock_guard g(mu_);
        std::vector<std::string> out;
        for (const std::string& r : input_) out.push_back("INPUT " + r);
        for (const std::string& r : routes_) out.push_back("route " + r);
        return out;
    }

private:
    // Joins words from index `from` on. For "-w 5 -I INPUT 1 -i Veltrano ..." from 5, this gives
    // "-i Veltrano -m comment --comment veltrano -j ACCEPT".
    static std::string join(const std::vector<std::string>& words, size_t from) {
        std::string out;
        for (size_t i = from; i < words.size(); ++i) out += (out.empty() ? "" : " ") + words[i];
        return out;
    }

    Result<CommandOutput> applyLocked(const Command& c) {
        const auto& a = c.args;
        // True when the arguments start with exactly these words.
        auto has = [&](std::initializer_list<std::string_view> words) {
            return a.size() >= words.size() && std::equal(words.begin(), words.end(), a.begin());
        };
        // A listing with an ACCEPT policy and one "-A INPUT" line per modelled rule.
        if (c.program == "iptables" && has({"-w", "5", "-S", "INPUT"})) {
            std::string text = "-P INPUT ACCEPT\n";
            for (const std::string& r : input_) text += "-A INPUT " + r + "\n";
            return out(text);
        }
        // Inserts at the front, as position 1 does. The rule text skips "-w 5 -I INPUT 1".
        if (c.program == "iptables" && has({"-w", "5", "-I", "INPUT", "1"})) {
            input_.insert(input_.begin(), join(a, 5));
            return out("");
        }
        // Deletes by exact rule text. A rule that is absent answers "Bad rule" with status 1.
        if (c.program == "iptables" && has({"-w", "5", "-D", "INPUT"})) {
            const auto it = std::find(input_.begin(), input_.end(), join(a, 4));
            if (it == input_.end()) return out("iptables: Bad rule.\n", 1);
            input_.erase(it);
            return out("");
        }
        // Any other program, such as sysctl or resolvectl, succeeds with no output.
        if (c.program != "ip") return out("");
        // The device is always reported up at 1500, so with no links configure neither brings it
        // up nor changes its MTU.
        if (has({"-o", "link", "show"})) {
            return out("2: Veltrano: <BROADCAST,MULTICAST,UP,LOWER_UP> mtu 1500 state UNKNOWN\n");
        }
        // The address always reads as present, so configure never adds or deletes it here.
        if (has({"-o", "-4", "addr", "show"})) {
            return out("2: Veltrano    inet 192.168.200.1/24 scope global Veltrano\n");
        }
        if (has({"-4", "route", "show", "table", "main"})) {
            std::string text;
            for (const std::string& r : routes_) {
                const std::string prefix = r.substr(0, r.find(' '));
                text += prefix + " via 192.168.200.2" + r.substr(prefix.size()) + " metric 5\n";
            }
            return out(text);
        }
        // For "-4 route add P via G dev D metric 5", P is a[3] and D is a[7]. A route already
        // present answers "File exists" with status 2.
        if (has({"-4", "route", "add"}) && a.size() >= 8) {
            const std::string route = a[3] + " dev " + a[7];
            if (std::find(routes_.begin(), routes_.end(), route) != routes_.end()) {
                return out("RTNETLINK answers: File exists\n", 2);
            }
            routes_.push_back(route);
            return out("");
        }
        // For "-4 route del P dev D", P is a[3] and D is a[5]. A missing route answers "No such
        // process" with status 2.
        if (has({"-4", "route", "del"}) && a.size() >= 6) {
            const auto it = std::find(routes_.begin(), routes_.end(), a[3] + " dev " + a[5]);
            if (it == routes_.end()) return out("RTNETLINK answers: No such process\n", 2);
            routes_.erase(it);
            return out("");
        }
        return out("");
    }

    // Guards every field below. It is mutable so the const readers can lock it.
    mutable std::mutex mu_;
    // Notified on each command, when a run pauses, and on release.
    std::condition_variable changed_;
    std::vector<std::string> seen_;
    // The command line whose next run pauses. It is empty when nothing is to be held.
    std::string held_;
    size_t holdMark_ = 0;
    // True while a run is paused inside run().
    bool holding_ = false;
    // INPUT rules as their text after the chain name.
    std::vector<std::string> input_;
    // Routes as "prefix dev device".
    std::vector<std::string> routes_;
};

// The probe task's firewall ensure and the health task's route repair, late
// or at the same time as the tear-down of a stop.
struct LateEnsure {
    // Label shown by SCOPED_TRACE when a case fails.
    const char* what;
    std::function<bool(NetConfig&)> ensure;  // whether it succeeded
    std::string reads;                       // its first command
    std::string removes;                     // the tear-down's command that it would undo
};

TEST(NetConfigLinux, AnEnsureAtTheTearDownLeavesNothingInstalled) {
    const std::vector<LateEnsure> cases = {
        {"firewall rule", [](NetConfig& n) { return n.ensureFirewallRule("Veltrano").has_value(); },
         "iptables -w 5 -S INPUT",
         "iptables -w 5 -D INPUT -i Veltrano -m comment --comment veltrano -j ACCEPT"},
        {"/1 routes", [](NetConfig& n) { return n.ensureRoutes("Veltrano").has_value(); },
         "ip -4 route show table main", "ip -4 route del 0.0.0.0/1 dev Veltrano"},
    };
    for (const LateEnsure& c : cases) {
        SCOPED_TRACE(c.what);
        {
            // After the tear-down: nothing is run, nothing comes back.
            ModelRunner runner;
            auto net = makeNetConfig(runner, {[] { return false; }});
            ASSERT_TRUE(net->configure("Veltrano", {}));
            // A configure with no links installs exactly the firewall rule and both /1 routes in
            // the model.
            EXPECT_EQ(runner.installed(),
                      (std::vector<std::string>{
                          "INPUT -i Veltrano -m comment --comment veltrano -j ACCEPT",
                          "route 0.0.0.0/1 dev Veltrano", "route 128.0.0.0/1 dev Veltrano"}));
            net->teardown();
            const size_t before = runner.seen().size();
            // After teardown the ensure reports failure without running a single command.
            EXPECT_FALSE(c.ensure(*net));
            EXPECT_EQ(runner.seen().size(), before);
            EXPECT_EQ(runner.installed(), std::vector<std::string>{});
        }
        {
            // The ensure has begun when the tear-down comes. Were they not
            // one after the other, the tear-down would remove what the
            // ensure then finds missing and puts back for good.
            ModelRunner runner;
            auto net = makeNetConfig(runner, {[] { return false; }});
            ASSERT_TRUE(net->configure("Veltrano", {}));
            // Pauses the ensure at its first read. The read takes effect only after release().
            runner.hold(c.reads);
            std::thread ensuring([&] { (void)c.ensure(*net); });
            // The ensure is now inside its read, so the tear-down below starts while it is in
            // progress.
            runner.waitUntilHeld();
            std::thread tearing([&] { net->teardown(); });
            // The tear-down waits for the ensure, so it does not get there;
            // the bound only lets the test go on.
            (void)runner.runsWithin(c.removes, 300ms);
            runner.release();
            ensuring.join();
            tearing.join();
            // Neither the rule nor any route survives, whatever order the two threads took.
            EXPECT_EQ(runner.installed(), std::vector<std::string>{});
        }
    }
}

TEST(NetConfigLinux, CleanupFindsOurRulesWithoutState) {
    RecordingCommandRunner runner;
    // Only the priority 10500 entry is acted on. The rule at priority 200 for table 77 is left.
    runner.addReply(
        out("0:\tfrom all lookup local\n200:\tfrom 10.9.9.9 lookup 77\n"
            "10500:\tfrom 10.0.1.2 lookup 1005\n32766:\tfrom all lookup main\n"));
    runner.addReply(out("", 2));  // 0.0.0.0/1 already gone
    for (int i = 0; i < 3; ++i) runner.addReply(out(""));
    // Two adapter rules are listed, but only the one tagged with the veltrano comment is deleted.
    runner.addReply(
        out("-P INPUT ACCEPT\n-A INPUT -i Veltrano -m comment --comment veltrano -j ACCEPT\n"
            "-A INPUT -i Veltrano -j ACCEPT\n"));
    runner.addReply(out(""));  // the firewall rule's deletion
    // The mangle table has a divert chain jumped to from PREROUTING, and an unrelated MARK rule
    // that is not touched.
    runner.addReply(out(
        "-P PREROUTING ACCEPT\n-N VELTRANO-DIVERT-30201\n-A PREROUTING -j VELTRANO-DIVERT-30201\n"
        "-A VELTRANO-DIVERT-30201 -d 10.0.1.2/32 -i wlan0 -j NFQUEUE --queue-num 30201 "
        "--queue-bypass\n"
        "-A PREROUTING -j MARK --set-mark 7\n"));
    runner.addReply(out(""));     // the jump's deletion
    // The jump delete is repeated until it fails, here on the second try. The chain is then
    // flushed (-F) and deleted (-X).
    runner.addReply(out("", 1));  // no second jump
    auto net = makeNetConfig(runner);
    // A fresh object with no configure behind it finds everything to remove from the system
    // listings alone.
    const auto r = net->cleanup("Veltrano");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "Adapter routes and rules removed and the TAP device deleted.");
    EXPECT_EQ(lines(runner.commands()),
              (std::vector<std::string>{
                  "ip rule show",
                  "ip -4 route del 0.0.0.0/1 dev Veltrano",
                  "ip -4 route del 128.0.0.0/1 dev Veltrano",
                  "ip rule del priority 10500 from 10.0.1.2 lookup 1005",
                  "ip -4 route flush table 1005",
                  "iptables -w 5 -S INPUT",
                  "iptables -w 5 -D INPUT -i Veltrano -m comment --comment veltrano -j ACCEPT",
                  "iptables -w 5 -t mangle -S",
                  "iptables -w 5 -t mangle -D PREROUTING -j VELTRANO-DIVERT-30201",
                  "iptables -w 5 -t mangle -D PREROUTING -j VELTRANO-DIVERT-30201",
                  "iptables -w 5 -t mangle -F VELTRANO-DIVERT-30201",
                  "iptables -w 5 -t mangle -X VELTRANO-DIVERT-30201",
                  "ip -o link show dev Veltrano",
                  "ip link delete dev Veltrano",
              }));
}

TEST(TapInstallLinux, AvailabilityFollowsDevNetTun) {
    // ok must hold exactly when /dev/net/tun exists, and then no reason is given.
    const auto [ok, why] = tapAvailable();
    EXPECT_EQ(ok, std::filesystem::exists("/dev/net/tun") && why.empty()) << why;
    if (!ok) {
        EXPECT_NE(why.find("/dev/net/tun"), std::string::npos) << why;
    }
    // Installing succeeds exactly when TAP is available.
    EXPECT_EQ(tapInstallIfNeeded().has_value(), ok);
    // Loopback exists but is not a TAP device, so the lookup fails.
    EXPECT_FALSE(findTapAdapter("lo"));  // not a TAP device
    EXPECT_EQ(findTapAdapter("no-such-tap").error().message(),
              "no TAP adapter named \"no-such-tap\" exists");
}

// ---- For real, inside a namespace of the test's own ----

struct Snapshot {
    // Each field holds one command's output, so a failed comparison names what differs.
    std::string routes, rules, iptables, links, addrs, rpFilter;
    // The defaulted comparison compares every field.
    bool operator==(const Snapshot&) const = default;
};

// Splits argv into program and arguments. A failed start or a nonzero exit is reported as a test
// failure, but the output, or an empty string on failure, is still returned so the caller can go
// on.
std::string sh(CommandRunner& runner, std::vector<std::string> argv) {
    Command c{argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end())};
    auto r = runner.run(c);
    EXPECT_TRUE(r && r->exitCode == 0)
        << formatList(argv) << ": " << (r ? r->output : r.error().message());
    return r ? r->output : std::string();
}

// Devices by what the set-up may change; the kernel's qdisc, chosen at
// the first "up", is none of our business.
std::string deviceStates(const std::string& ipLink) {
    std::string out;
    // Keeps each device's name, flags, MTU and state, and drops the rest of the link line.
    for (const IpLink& l : parseIpLinks(ipLink)) {
        out += l.name + " " + formatList(l.flags) + " mtu " + std::to_string(l.mtu) + " " +
               l.state + "\n";
    }
    return out;
}

Snapshot snapshot(CommandRunner& runner) {
    // "table all" covers the source tables as well as main. `iptables -S` without -t lists the
    // filter table. sysctl without -n prints the names with the rp_filter values.
    return {sh(runner, {"ip", "-4", "route", "show", "table", "all"}),
            sh(runner, {"ip", "rule", "show"}),
            sh(runner, {"iptables", "-S"}),
            deviceStates(sh(runner, {"ip", "-o", "link", "show"})),
            sh(runner, {"ip", "-o", "-4", "addr", "show"}),
            sh(runner, {"sysctl", "net.ipv4.conf.all.rp_filter", "net.ipv4.conf.vl1.rp_filter",
                        "net.ipv4.conf.vl2.rp_filter"})};
}

// Two links (veth pairs into a second namespace that plays the ISPs), the
// second with MTU 1400, and a TAP device standing for the adapter.
void buildLinks(CommandRunner& runner, const std::string& isp) {
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"ip", "link", "add", "vl1", "type", "veth", "peer", "name", "vp1", "netns", isp},
             {"ip", "link", "add", "vl2", "mtu", "1400", "type", "veth", "peer", "name", "vp2",
              "netns", isp},
             {"ip", "addr", "add", "10.0.1.2/24", "dev", "vl1"},
             {"ip", "addr", "add", "100.64.2.2/24", "dev", "vl2"},
             {"ip", "link", "set", "vl1", "up"},
             {"ip", "link", "set", "vl2", "up"},
             {"ip", "route", "add", "default", "via", "10.0.1.1", "dev", "vl1", "metric", "100"},
             {"ip", "route", "add", "default", "via", "100.64.2.1", "dev", "vl2", "metric", "200"},
             {"ip", "tuntap", "add", "dev", "vtest0", "mode", "tap"},
             {"sysctl", "-q", "-w", "net.ipv4.conf.all.rp_filter=1"},
         }) {
        sh(runner, argv);
    }
}

TEST(NetConfigLinux, RootTeardownLeavesRoutesRulesAndFirewallAsTheyWere) {
    // Skips when namespaces cannot be created, giving the reason.
    if (auto why = testing::NetNamespace::unavailableReason()) GTEST_SKIP() << *why;
    testing::NetNamespace pc, isp;
    ASSERT_TRUE(pc.ok() && isp.ok());
    // The lambda runs inside the pc namespace, so every command acts on it and not on the host.
    pc.run([&] {
        auto runner = makeSystemCommandRunner();
        buildLinks(*runner, isp.name());
        const std::vector<Link> links = {link("vl1", "10.0.1.2"), link("vl2", "100.64.2.2")};
        // Taken after the links exist, so only the changes made by configure are compared.
        const Snapshot before = snapshot(*runner);

        auto net = makeNetConfig(*runner, {[] { return false; }});
        const auto configured = net->configure("vtest0", links);
        ASSERT_TRUE(configured) << configured.error().message();
        // 1400 is vl2's MTU, the smaller of the two links.
        EXPECT_EQ(net->mtu("vtest0"), 1400);
        const RoutesPresent p = net->routesPresent("vtest0");
        EXPECT_TRUE(p.checked && p.zero && p.upper);
        EXPECT_TRUE(net->firewallRulePresent("vtest0"));
        // With the /1 routes in place, an ordinary destination resolves to the TAP device.
        EXPECT_NE(sh(*runner, {"ip", "route", "get", "8.8.4.4"}).find("dev vtest0"),
                  std::string::npos);
        // A socket bound to a link's address leaves on that link.
        EXPECT_NE(sh(*runner, {"ip", "route", "get", "8.8.4.4", "from", "100.64.2.2"})
                      .find("via 100.64.2.1 dev vl2"),
                  std::string::npos);
        // vl1 reads loose (2) after configure. The comparison after teardown shows it restored.
        EXPECT_EQ(sh(*runner, {"sysctl", "-n", "net.ipv4.conf.vl1.rp_filter"}), "2\n");
        // 100.64.0.0/10 is not one of the private ranges: its subnet counts.
        EXPECT_EQ(net->specificRoutes("vtest0").first, "100.64.2.0/24 via 0.0.0.0 (vl2, metric 0)");

        net->teardown();
        const Snapshot torn = snapshot(*runner);
        // Each field is compared on its own so a failure names the one that differs.
        EXPECT_EQ(torn.routes, before.routes);
        EXPECT_EQ(torn.rules, before.rules);
        EXPECT_EQ(torn.iptables, before.iptables);
        EXPECT_EQ(torn.links, before.links);
        EXPECT_EQ(torn.addrs, before.addrs);
        EXPECT_EQ(torn.rpFilter, before.rpFilter);

        // After a "crash": a fresh object, no state, the device deleted too.
        ASSERT_TRUE(net->configure("vtest0", links));
        const auto cleaned = makeNetConfig(*runner)->cleanup("vtest0");
        ASSERT_TRUE(cleaned) << cleaned.error().message();
        EXPECT_EQ(*cleaned, "Adapter routes and rules removed and the TAP device deleted.");
        const Snapshot after = snapshot(*runner);
        EXPECT_EQ(after.routes, before.routes);
        EXPECT_EQ(after.rules, before.rules);
        EXPECT_EQ(after.iptables, before.iptables);
        // After cleanup, only routes, rules and iptables are compared with the first snapshot,
        // plus the absence of vtest0.
        EXPECT_EQ(after.links.find("vtest0"), std::string::npos);
    });
}

TEST(NetConfigLinux, RootAdapterCleanupActionOfTheProgram) {
    if (auto why = testing::NetNamespace::unavailableReason()) GTEST_SKIP() << *why;
    testing::NetNamespace pc;
    ASSERT_TRUE(pc.ok());
    pc.run([&] {
        auto runner = makeSystemCommandRunner();
        sh(*runner, {"ip", "tuntap", "add", "dev", "Veltrano", "mode", "tap"});
        sh(*runner, {"ip", "link", "set", "Veltrano", "up"});
        sh(*runner, {"ip", "addr", "add", "192.168.200.1/24", "dev", "Veltrano"});
        sh(*runner, {"ip", "route", "add", "0.0.0.0/1", "via", "192.168.200.2", "dev", "Veltrano"});
        sh(*runner,
           {"ip", "rule", "add", "from", "10.0.1.2", "lookup", "1005", "priority", "10500"});
        sh(*runner, {"ip", "rule", "add", "from", "10.0.1.3", "lookup", "77", "priority", "200"});
    });
    // The temporary directory becomes the child's working directory.
    testing::TempDir dir;
    testing::ChildOptions o;
    // Runs the program itself with -adapter-cleanup inside the pc namespace.
    o.argv = {VELTRANO_BINARY, "-adapter-cleanup"};
    o.cwd = dir.path();
    o.netns = pc.name();
    std::string stdoutText, stderrText;
    // It must exit with 0 within 20 seconds, and stderr is shown otherwise.
    EXPECT_EQ(testing::runToEnd(o, 20s, &stdoutText, &stderrText), 0) << stderrText;
    EXPECT_EQ(stdoutText, "Adapter routes and rules removed and the TAP device deleted.\n");
    pc.run([&] {
        auto runner = makeSystemCommandRunner();
        const std::string rules = sh(*runner, {"ip", "rule", "show"});
        // The priority 10500 rule is gone.
        EXPECT_EQ(rules.find("10500:"), std::string::npos) << rules;
        EXPECT_NE(rules.find("lookup 77"), std::string::npos) << rules;  // not ours
        // The TAP device is deleted.
        EXPECT_EQ(sh(*runner, {"ip", "-o", "link", "show"}).find("Veltrano"), std::string::npos);
    });
}

}  // namespace
}  // namespace veltrano
