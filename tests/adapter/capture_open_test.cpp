/*
 * Tests two parts of capture setup: captureFor, which turns a list of links into the IPv4
 * addresses to catch, and installDivertRules/removeDivertRules, which drive iptables through a
 * command runner. The rule tests queue canned replies on a RecordingCommandRunner in the order the
 * commands will be issued. They then compare the recorded argv lists with the expected iptables
 * calls, so each queued reply must line up with the command it answers. ipt, argvs and exitWith
 * build the expected argv, flatten what was recorded and make replies.
 */
#include "adapter/capture_open.h"

#include <gtest/gtest.h>

#include "adapter/divert_rules.h"
#include "common/process.h"
#include "support/recording_command_runner.h"

namespace veltrano {
namespace {

// The name is built from the address, so links with an empty or malformed address are still
// separate entries; only the address matters to captureFor.
Link linkAt(std::string ip) {
    Link l;
    l.name = "eth-" + ip;
    l.ip = std::move(ip);
    return l;
}

TEST(CaptureFor, TheLinksAddressesOnceEachInOrder) {
    struct Case {
        std::vector<std::string> ips;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {{}, {}},
        {{"", ""}, {}},
        {{"192.168.1.20"}, {"192.168.1.20"}},
        // The same address twice is caught once; unset or broken ones are
        // no address to catch.
        {{"192.168.1.20", "", "192.168.1.20", "10.0.0.05", "10.0.0"}, {"192.168.1.20"}},
        {{"10.0.0.5", "192.168.1.20", "10.0.0.5", "172.16.0.9"},
         {"10.0.0.5", "192.168.1.20", "172.16.0.9"}},
    };
    for (const Case& c : cases) {
        std::vector<Link> links;
        for (const std::string& ip : c.ips) links.push_back(linkAt(ip));
        const CaptureSpec spec = captureFor(links);
        std::vector<std::string> got;
        for (const IPv4 ip : spec.addresses) got.push_back(ip.text());
        EXPECT_EQ(got, c.want) << testing::PrintToString(c.ips);
        // The spec is empty exactly when no address survives, as for two links whose addresses are
        // both empty.
        EXPECT_EQ(spec.empty(), c.want.empty());
    }
    // text() joins the addresses with a comma and a space, in the order they were kept.
    EXPECT_EQ(captureFor({linkAt("10.0.0.5"), linkAt("192.168.1.20")}).text(),
              "10.0.0.5, 192.168.1.20");
}

// Puts the program path first so a recorded command compares directly with an ipt() vector.
std::vector<std::string> argsOf(const Command& c) {
    std::vector<std::string> all = {c.program};
    all.insert(all.end(), c.args.begin(), c.args.end());
    return all;
}

using Argv = std::vector<std::vector<std::string>>;

Argv argvs(const RecordingCommandRunner& runner) {
    Argv out;
    for (const Command& c : runner.commands()) out.push_back(argsOf(c));
    return out;
}

// Every expected command shares this prefix: wait up to 5 seconds for the xtables lock, and work
// in the mangle table.
std::vector<std::string> ipt(std::vector<std::string> args) {
    std::vector<std::string> all = {"/sbin/iptables", "-w", "5", "-t", "mangle"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
}

CommandOutput exitWith(int code, std::string output = "") {
    return CommandOutput{std::move(output), code};
}

// The last two steps of every removal: flush the chain, then delete it. The chain name carries the
// queue number 30200.
const std::vector<std::string> kRemoveTail[] = {ipt({"-F", "VELTRANO-DIVERT-30200"}),
                                                ipt({"-X", "VELTRANO-DIVERT-30200"})};

// The -C check answers "no such rule" (exit 1), so the jump is inserted at the head of PREROUTING
// with -I ... 1. No reply is queued for that last command.
TEST(DivertRules, InstallOnCleanTables) {
    RecordingCommandRunner runner;
    runner.addReply(exitWith(0));  // -N
    runner.addReply(exitWith(0));  // -A: the local sockets' packets pass by
    runner.addReply(exitWith(0));  // -A
    runner.addReply(exitWith(0));  // -A
    runner.addReply(exitWith(1, "iptables: Bad rule (does a matching rule exist in that chain?)."));
    // Each link gets its own NFQUEUE rule, matched on both the input interface and the destination
    // address.
    ASSERT_TRUE(installDivertRules(runner, "/sbin/iptables", 30200,
                                   {{"wlan0", "192.168.1.20"}, {"eth1", "10.0.0.5"}}));
    const Argv want = {
        ipt({"-N", "VELTRANO-DIVERT-30200"}),
        ipt({"-A", "VELTRANO-DIVERT-30200", "-p", "tcp", "-m", "socket", "-j", "RETURN"}),
        ipt({"-A", "VELTRANO-DIVERT-30200", "-i", "wlan0", "-d", "192.168.1.20", "-j", "NFQUEUE",
             "--queue-num", "30200", "--queue-bypass"}),
        ipt({"-A", "VELTRANO-DIVERT-30200", "-i", "eth1", "-d", "10.0.0.5", "-j", "NFQUEUE",
             "--queue-num", "30200", "--queue-bypass"}),
        ipt({"-C", "PREROUTING", "-j", "VELTRANO-DIVERT-30200"}),
        ipt({"-I", "PREROUTING", "1", "-j", "VELTRANO-DIVERT-30200"}),
    };
    EXPECT_EQ(argvs(runner), want);
    // The runner is given a 15-second timeout for each command, which is longer than the 5-second
    // lock wait passed to iptables.
    EXPECT_EQ(runner.commands()[0].timeout, std::chrono::seconds(15));
}

// "Chain already exists" from -N is not an error: the old chain is flushed and refilled. Because
// -C finds the jump already in place, no second jump is inserted.
TEST(DivertRules, LeftoverChainIsEmptiedAndItsJumpKept) {
    RecordingCommandRunner runner;
    runner.addReply(exitWith(1, "iptables: Chain already exists."));  // -N
    runner.addReply(exitWith(0));                                     // -F
    // A kernel without the socket match: the capture goes on without it.
    runner.addReply(exitWith(2, "iptables: Couldn't load match `socket'\n"));  // -A
    runner.addReply(exitWith(0));                                              // -A
    runner.addReply(exitWith(0));                                              // -C: jump present
    ASSERT_TRUE(installDivertRules(runner, "/sbin/iptables", 30200, {{"wlan0", "192.168.1.20"}}));
    const Argv want = {
        ipt({"-N", "VELTRANO-DIVERT-30200"}),
        ipt({"-F", "VELTRANO-DIVERT-30200"}),
        ipt({"-A", "VELTRANO-DIVERT-30200", "-p", "tcp", "-m", "socket", "-j", "RETURN"}),
        ipt({"-A", "VELTRANO-DIVERT-30200", "-i", "wlan0", "-d", "192.168.1.20", "-j", "NFQUEUE",
             "--queue-num", "30200", "--queue-bypass"}),
        ipt({"-C", "PREROUTING", "-j", "VELTRANO-DIVERT-30200"}),
    };
    EXPECT_EQ(argvs(runner), want);
}

// Once an NFQUEUE rule fails, the install undoes its work: it tries -D on the jump (exit 1, since
// none was added yet), then flushes and deletes the chain. The error quotes the program, the
// bracketed arguments, the exit code and the output without its trailing newline.
TEST(DivertRules, FailedInstallRemovesWhatItMade) {
    RecordingCommandRunner runner;
    runner.addReply(exitWith(0));                                       // -N
    runner.addReply(exitWith(0));                                       // -A: local sockets
    runner.addReply(exitWith(2, "iptables v1.8.9: unknown option\n"));  // -A
    runner.addReply(exitWith(1));                                       // -D: no jump yet
    auto r = installDivertRules(runner, "/sbin/iptables", 30200, {{"wlan0", "192.168.1.20"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "could not install the capture rules: /sbin/iptables [-w 5 -t mangle -A "
              "VELTRANO-DIVERT-30200 -i wlan0 -d 192.168.1.20 -j NFQUEUE --queue-num 30200 "
              "--queue-bypass] failed (exit 2): iptables v1.8.9: unknown option");
    const Argv got = argvs(runner);
    // Six commands: -N, two -A, then -D, -F and -X.
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[3], ipt({"-D", "PREROUTING", "-j", "VELTRANO-DIVERT-30200"}));
    EXPECT_EQ(got[4], kRemoveTail[0]);
    EXPECT_EQ(got[5], kRemoveTail[1]);

    // A program that cannot start at all.
    RecordingCommandRunner missing;
    // The spawn failure happens on the first command, since the empty link list still needs -N.
    // Its errno comes back unchanged through the result.
    missing.addReply(fail(Error::withErrno("posix_spawn: No such file or directory", 2)));
    auto r2 = installDivertRules(missing, "/sbin/iptables", 30200, {});
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().sysErrno(), 2);
}

// -D is repeated until it fails, so every jump left by earlier half-finished runs is removed
// before the flush and the delete.
TEST(DivertRules, RemoveTakesEveryJumpThenTheChain) {
    RecordingCommandRunner runner;
    runner.addReply(exitWith(0));  // -D
    runner.addReply(exitWith(0));  // -D: a second jump from a half-done run
    runner.addReply(exitWith(1));  // -D: none left
    ASSERT_TRUE(removeDivertRules(runner, "/sbin/iptables", 30200));
    const Argv want = {
        ipt({"-D", "PREROUTING", "-j", "VELTRANO-DIVERT-30200"}),
        ipt({"-D", "PREROUTING", "-j", "VELTRANO-DIVERT-30200"}),
        ipt({"-D", "PREROUTING", "-j", "VELTRANO-DIVERT-30200"}),
        kRemoveTail[0],
        kRemoveTail[1],
    };
    EXPECT_EQ(argvs(runner), want);

    // A chain that is gone already: every step still tried, the first failure told.
    RecordingCommandRunner gone;
    // The first -D failing only means no jump is left, so it is not reported. The failure reported
    // is the flush, which is the first real step that fails; -X is still tried after it, making
    // three commands.
    gone.addReply(exitWith(1));
    gone.addReply(exitWith(1, "iptables: No chain/target/match by that name."));
    gone.addReply(exitWith(1, "iptables: No chain/target/match by that name."));
    auto r = removeDivertRules(gone, "/sbin/iptables", 30200);
    ASSERT_FALSE(r);
    EXPECT_EQ(argvs(gone).size(), 3u);
    EXPECT_TRUE(
        r.error().message().starts_with("could not remove the capture rules: /sbin/iptables "
                                        "[-w 5 -t mangle -F VELTRANO-DIVERT-30200]"));
}

}  // namespace
}  // namespace veltrano
