/*
 * Tests the Windows network configuration that drives netsh and PowerShell through a
 * CommandRunner, and the parsers that read those tools' output. ScriptedRunner records each
 * command and answers it from a test-supplied function. config() adds a sleep hook that only
 * counts calls and an adapter remover that records the name and reports not found, so no real
 * command runs. The state tests show the order the object keeps: configure sets address, MTU, DNS
 * and metric, then adds two /1 routes. ensureRoutes and ensureFirewallRule refuse until configure
 * has succeeded, and teardown undoes the set-up once. The parser tests feed captured English
 * output and lines that must be rejected.
 */
#include "adapter/netsh_config.h"
#include "adapter/wintun.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

namespace veltrano {
namespace {

using namespace std::chrono_literals;

// Records every command and answers each from a function of it, so a test
// scripts the few commands it cares about and the rest succeed silently.
class ScriptedRunner final : public CommandRunner {
public:
    // When answer is unset, every command succeeds with a default CommandOutput.
    std::function<Result<CommandOutput>(const Command&)> answer;

    Result<CommandOutput> run(const Command& c) override {
        // run and lines() take the same mutex, so they can be called from different threads
        // without racing on commands_.
        std::lock_guard g(mu_);
        commands_.push_back(c);
        return answer ? answer(c) : CommandOutput{};
    }
    // Each command as its command line: program, then its arguments; a
    // PowerShell command as "powershell: " and its script.
    std::vector<std::string> lines() const {
        std::lock_guard g(mu_);
        std::vector<std::string> out;
        for (const Command& c : commands_) out.push_back(lineOf(c));
        return out;
    }
    static std::string lineOf(const Command& c) {
        // The script is the last argument because powerShellCommand puts it after -Command, as the
        // test at the start of the NetshConfig tests checks.
        if (c.program == "powershell.exe") return "powershell: " + c.args.back();
        std::string line = c.program;
        for (const std::string& a : c.args) line += " " + a;
        return line;
    }

private:
    mutable std::mutex mu_;
    std::vector<Command> commands_;
};

// This matches a PowerShell command by the start of its script, so an answer can single out the
// route check or a firewall script without spelling out the whole text.
bool isScript(const Command& c, std::string_view start) {
    return c.program == "powershell.exe" && c.args.back().starts_with(start);
}

// This builds a command result from printed text and an exit code, which defaults to success.
CommandOutput out(std::string text, int code = 0) { return CommandOutput{std::move(text), code}; }

// removed and sleeps are optional sinks; null leaves that call unrecorded. The remover always
// fails with notFound, so cleanup reports that error as its adapter-removal outcome.
std::unique_ptr<NetConfig> config(ScriptedRunner& runner,
                                  std::vector<std::string>* removed = nullptr,
                                  int* sleeps = nullptr) {
    return makeNetshConfig(
        runner, NetshConfigEnv{
                    .sleep =
                        [sleeps](std::chrono::milliseconds) {
                            if (sleeps) ++*sleeps;
                        },
                    .removeTunAdapter = [removed](const std::string& name) -> Result<void> {
                        if (removed) removed->push_back(name);
                        return fail(ErrorKind::notFound,
                                    "no adapter named \"" + name + "\" exists");
                    },
                });
}

// These are the five set-up commands in the order configure issues them for empty options:
// address, MTU, primary DNS, secondary DNS, metric.
const std::string kSetup[] = {
    "netsh interface ipv4 set address name=Veltrano source=static address=192.168.200.1 "
    "mask=255.255.255.0 gateway=none",
    "netsh interface ipv4 set subinterface interface=Veltrano mtu=1500 store=active",
    "netsh interface ipv4 set dnsservers name=Veltrano source=static address=8.8.8.8 "
    "register=primary",
    "netsh interface ipv4 add dnsservers name=Veltrano address=1.1.1.1 index=2",
    "netsh interface ipv4 set interface name=Veltrano metric=5",
};
// Both half routes use the adapter's own address as next hop and metric 5, matching the interface
// metric.
const std::string kAddZero =
    "netsh interface ipv4 add route prefix=0.0.0.0/1 interface=Veltrano nexthop=192.168.200.1 "
    "metric=5";
const std::string kAddUpper =
    "netsh interface ipv4 add route prefix=128.0.0.0/1 interface=Veltrano "
    "nexthop=192.168.200.1 metric=5";
const std::string kDeleteZero =
    "netsh interface ipv4 delete route prefix=0.0.0.0/1 interface=Veltrano";
// Teardown deletes both routes and returns the metric to automatic; the address and DNS settings
// are left as set.
const std::string kTeardown[] = {
    kDeleteZero,
    "netsh interface ipv4 delete route prefix=128.0.0.0/1 interface=Veltrano",
    "netsh interface ipv4 set interface name=Veltrano metric=automatic",
};

// This joins the groups of expected command lines, keeping their order.
std::vector<std::string> concat(std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}
const std::vector<std::string> kSetupLines(std::begin(kSetup), std::end(kSetup));
const std::vector<std::string> kTeardownLines(std::begin(kTeardown), std::end(kTeardown));

// Names are single-quoted with each quote doubled, so one quote becomes two and two become four
// and the name cannot end the literal. The firewall rule's display name is fixed, and only the
// interface alias comes from the name.
TEST(NetshConfig, ScriptsAreTheExactTextsWithTheNameQuoted) {
    const std::pair<std::string, std::string> cases[] = {
        {routesPresentScript("Veltrano"),
         "if (Get-NetRoute -DestinationPrefix '0.0.0.0/1' -ErrorAction SilentlyContinue | "
         "Where-Object { $_.InterfaceAlias -eq 'Veltrano' }) { 'ROUTE0-PRESENT' } else { "
         "'ROUTE0-MISSING' }; if (Get-NetRoute -DestinationPrefix '128.0.0.0/1' -ErrorAction "
         "SilentlyContinue | Where-Object { $_.InterfaceAlias -eq 'Veltrano' }) { "
         "'ROUTE1-PRESENT' } else { 'ROUTE1-MISSING' }"},
        {setPrivateProfileScript("Veltrano"),
         "Set-NetConnectionProfile -InterfaceAlias 'Veltrano' -NetworkCategory Private"},
        {netProfileScript("Veltrano"),
         "(Get-NetConnectionProfile -InterfaceAlias 'Veltrano' -ErrorAction "
         "Stop).NetworkCategory"},
        {ensureFirewallRuleScript("Veltrano"),
         "if (-not (Get-NetFirewallRule -DisplayName 'Veltrano' -ErrorAction SilentlyContinue)) "
         "{ New-NetFirewallRule -DisplayName 'Veltrano' -Direction Inbound -Action Allow "
         "-InterfaceAlias 'Veltrano' -Profile Any -Enabled True | Out-Null; 'CREATED' } else { "
         "'EXISTS' }"},
        {firewallRulePresentScript(),
         "if (Get-NetFirewallRule -DisplayName 'Veltrano' -ErrorAction SilentlyContinue) { "
         "'PRESENT' } else { 'MISSING' }"},
        {removeFirewallRuleScript(),
         "Remove-NetFirewallRule -DisplayName 'Veltrano' -ErrorAction SilentlyContinue"},
        {firewallProfilesScript(),
         "Get-NetFirewallProfile | ForEach-Object { $_.Name + ':' + $_.Enabled + ':' + "
         "$_.DefaultInboundAction }"},
        {adaptersScript(),
         "Get-NetAdapter | ForEach-Object { $_.Name + '|' + $_.InterfaceDescription + '|' + "
         "$_.Status }"},
        {routeTableScript(),
         "Get-NetRoute -AddressFamily IPv4 | ForEach-Object { $_.DestinationPrefix + '|' + "
         "$_.NextHop + '|' + $_.InterfaceAlias + '|' + $_.RouteMetric }"},
        // Only the alias comes from the name; a quote in it cannot end the text.
        {ensureFirewallRuleScript("Bob's net"),
         "if (-not (Get-NetFirewallRule -DisplayName 'Veltrano' -ErrorAction SilentlyContinue)) "
         "{ New-NetFirewallRule -DisplayName 'Veltrano' -Direction Inbound -Action Allow "
         "-InterfaceAlias 'Bob''s net' -Profile Any -Enabled True | Out-Null; 'CREATED' } else { "
         "'EXISTS' }"},
        {netProfileScript("a''b"),
         "(Get-NetConnectionProfile -InterfaceAlias 'a''''b' -ErrorAction Stop).NetworkCategory"},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);

    const Command ps = powerShellCommand("Get-Date");
    EXPECT_EQ(ps.program, "powershell.exe");
    EXPECT_EQ(ps.args,
              (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy",
                                        "Bypass", "-Command", "Get-Date"}));
    // Both kinds of command carry a 30-second timeout.
    EXPECT_EQ(ps.timeout, 30s);
    EXPECT_EQ(netshCommand({"a"}).timeout, 30s);
    // A name with a space stays one argument.
    EXPECT_EQ(netshAddRouteArgs("My net", "0.0.0.0/1")[5], "interface=My net");
}

// The first teardown issues the three teardown commands and the second issues none, since nothing
// is set up any more. A clean run leaves no notes.
TEST(NetshConfig, StartRunsTheSetUpAndTheRoutesAndStopTakesThemDown) {
    ScriptedRunner runner;
    auto net = config(runner);
    ASSERT_TRUE(net->configure("Veltrano", {}));
    EXPECT_EQ(runner.lines(), concat({kSetupLines, {kAddZero, kAddUpper}}));
    net->teardown();
    net->teardown();  // a second one does nothing
    EXPECT_EQ(runner.lines(), concat({kSetupLines, {kAddZero, kAddUpper}, kTeardownLines}));
    EXPECT_TRUE(net->notes().empty());
}

// A failure in one of the first three set-up steps stops configure there, so the command count
// equals the step's position. The error names the step, the netsh arguments in brackets, the exit
// status and the output with its line ends trimmed. Failures of the secondary DNS or the metric
// step do not stop it: all seven commands run and one note is kept.
TEST(NetshConfig, SetUpFailuresStopWithTheirStepAndOptionalOnesOnlyNote) {
    struct Case {
        std::string failing;  // the command line that fails
        std::string error;    // empty: configure succeeds
        size_t commands;
    };
    const Case cases[] = {
        {kSetup[0],
         "could not set the adapter IP: netsh [interface ipv4 set address name=Veltrano "
         "source=static address=192.168.200.1 mask=255.255.255.0 gateway=none]: exit status 1 "
         "(The filename, directory name, or volume label syntax is incorrect.)",
         1},
        {kSetup[1], "could not set the adapter MTU: ", 2},
        {kSetup[2], "could not set the adapter DNS: ", 3},
        {kSetup[3], "", 7},
        {kSetup[4], "", 7},
    };
    for (const Case& c : cases) {
        ScriptedRunner runner;
        // Only the command whose line equals c.failing fails, with exit 1 and output ending in
        // blank lines that must not reach the message.
        runner.answer = [&](const Command& cmd) -> Result<CommandOutput> {
            if (ScriptedRunner::lineOf(cmd) == c.failing)
                return out(
                    "The filename, directory name, or volume label syntax is incorrect.\r\n\r\n",
                    1);
            return CommandOutput{};
        };
        auto net = config(runner);
        const auto r = net->configure("Veltrano", {});
        EXPECT_EQ(runner.lines().size(), c.commands) << c.failing;
        if (c.error.empty()) {
            EXPECT_TRUE(r) << c.failing;
            ASSERT_EQ(net->notes().size(), 1u);
        } else {
            ASSERT_FALSE(r) << c.failing;
            EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
        }
    }
}

TEST(NetshConfig, RouteThatExistsCountsAsAddedAndAFailedUpperRouteTakesTheLowerBack) {
    // English "already exists", and a localised refusal that the route check
    // then finds in place.
    for (const std::string says :
         {"The object already exists.", "Das Objekt ist bereits vorhanden."}) {
        ScriptedRunner runner;
        runner.answer = [&](const Command& c) -> Result<CommandOutput> {
            if (ScriptedRunner::lineOf(c) == kAddZero) return out(says + "\r\n", 1);
            if (isScript(c, "if (Get-NetRoute")) return out("ROUTE0-PRESENT\r\nROUTE1-MISSING\r\n");
            return CommandOutput{};
        };
        auto net = config(runner);
        EXPECT_TRUE(net->configure("Veltrano", {})) << says;
    }

    // Here the upper add fails and the check reports ROUTE1-MISSING, so configure fails and
    // deletes the lower route it had added. Because configure never succeeded, the later teardown
    // issues nothing.
    ScriptedRunner runner;
    runner.answer = [&](const Command& c) -> Result<CommandOutput> {
        if (ScriptedRunner::lineOf(c) == kAddUpper) return out("Element not found.\r\n", 1);
        if (isScript(c, "if (Get-NetRoute")) return out("ROUTE0-PRESENT\r\nROUTE1-MISSING\r\n");
        return CommandOutput{};
    };
    auto net = config(runner);
    const auto r = net->configure("Veltrano", {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("could not add the 128.0.0.0/1 route: netsh ["))
        << r.error().message();
    EXPECT_EQ(runner.lines().back(), kDeleteZero);
    net->teardown();  // nothing was set up: nothing to take down
    EXPECT_EQ(runner.lines().back(), kDeleteZero);
}

// Before configure, ensureRoutes fails without running a command. Afterwards, a check that shows
// only the upper route missing leads to the check plus one add, which makes two new lines. A
// failing check gives a fixed error.
TEST(NetshConfig, RouteRepairAddsOnlyWhatIsMissingAndOnlyWhileSetUp) {
    ScriptedRunner runner;
    std::string check = "ROUTE0-PRESENT\r\nROUTE1-MISSING\r\n";
    bool checkFails = false;
    runner.answer = [&](const Command& c) -> Result<CommandOutput> {
        if (isScript(c, "if (Get-NetRoute")) return checkFails ? out("", 1) : out(check);
        return CommandOutput{};
    };
    auto net = config(runner);
    EXPECT_FALSE(net->ensureRoutes("Veltrano"));
    EXPECT_TRUE(runner.lines().empty());
    ASSERT_TRUE(net->configure("Veltrano", {}));
    const size_t before = runner.lines().size();
    ASSERT_TRUE(net->ensureRoutes("Veltrano"));
    auto lines = runner.lines();
    ASSERT_EQ(lines.size(), before + 2);
    EXPECT_EQ(lines.back(), kAddUpper);

    checkFails = true;
    const auto r = net->ensureRoutes("Veltrano");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "could not verify the /1 routes (route check failed)");
}

// Three attempts with a sleep between each make two sleeps. The error gives the attempt count, the
// last command and its exit status and output.
TEST(NetshConfig, CategoryIsTriedThreeTimesTwoSecondsApart) {
    ScriptedRunner runner;
    runner.answer = [](const Command&) -> Result<CommandOutput> { return out("denied", 1); };
    int sleeps = 0;
    auto net = config(runner, nullptr, &sleeps);
    const auto r = net->setPrivateProfile("Veltrano");
    ASSERT_FALSE(r);
    EXPECT_EQ(runner.lines().size(), 3u);
    EXPECT_EQ(sleeps, 2);
    EXPECT_TRUE(
        r.error().message().starts_with("could not set the \"Veltrano\" network to Private after 3 "
                                        "attempts: powershell \"Set-NetConnectionProfile"))
        << r.error().message();
    EXPECT_TRUE(r.error().message().ends_with(": exit status 1 (denied)")) << r.error().message();
}

// Before configure the call fails. Afterwards the trimmed answer is mapped, with the blank line
// before CREATED skipped: EXISTS gives "exists" and CREATED gives "created". Any other text
// becomes an error quoting the trimmed line.
TEST(NetshConfig, FirewallRuleIsEnsuredOnlyWhileSetUpAndItsAnswerRead) {
    ScriptedRunner runner;
    std::string answer = "EXISTS\r\n";
    runner.answer = [&](const Command& c) -> Result<CommandOutput> {
        if (isScript(c, "if (-not")) return out(answer);
        return CommandOutput{};
    };
    auto net = config(runner);
    EXPECT_FALSE(net->ensureFirewallRule("Veltrano"));
    ASSERT_TRUE(net->configure("Veltrano", {}));
    EXPECT_EQ(net->ensureFirewallRule("Veltrano").value_or(""), "exists");
    answer = "\r\nCREATED\r\n";
    EXPECT_EQ(net->ensureFirewallRule("Veltrano").value_or(""), "created");
    answer = "WARNUNG: Zugriff verweigert\r\n";
    const auto r = net->ensureFirewallRule("Veltrano");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "could not ensure the Veltrano firewall rule: unexpected output \"WARNUNG: Zugriff "
              "verweigert\"");
}

// When the runner itself errors, each probe returns a neutral value: unchecked routes, "Unknown",
// false, empty text, an empty pair with 0, and MTU 0. The last recorded line shows which command
// the MTU probe runs.
TEST(NetshConfig, ProbesGiveNeutralValuesWhenTheirCommandFails) {
    ScriptedRunner runner;
    runner.answer = [](const Command&) -> Result<CommandOutput> {
        return fail(ErrorKind::timedOut, "killed after 30s");
    };
    auto net = config(runner);
    EXPECT_FALSE(net->routesPresent("Veltrano").checked);
    EXPECT_EQ(net->netProfile("Veltrano"), "Unknown");
    EXPECT_FALSE(net->firewallRulePresent("Veltrano"));
    EXPECT_EQ(net->firewallProfiles(), "");
    EXPECT_EQ(net->adapters(), "");
    EXPECT_EQ(net->specificRoutes("Veltrano"), (std::pair<std::string, int>{"", 0}));
    EXPECT_EQ(net->mtu("Veltrano"), 0);
    EXPECT_EQ(runner.lines().back(), "netsh interface ipv4 show subinterfaces");
}

TEST(NetshConfig, ProbesReadWhatTheCommandsPrint) {
    ScriptedRunner runner;
    runner.answer = [](const Command& c) -> Result<CommandOutput> {
        if (c.program == "netsh")
            return out(
                "\r\n   MTU  MediaSenseState   Bytes In  Bytes Out  Interface\r\n"
                "------  ---------------  ---------  ---------  -------------\r\n"
                "  1400                1    2345678     345678  Veltrano\r\n");
        if (isScript(c, "Get-NetRoute -AddressFamily"))
            return out(
                "0.0.0.0/0|192.168.1.1|Wi-Fi|35\r\n8.8.8.0/24|192.168.1.1|Wi-Fi|1\r\n"
                "0.0.0.0/1|0.0.0.0|Veltrano|5\r\n");
        if (isScript(c, "Get-NetAdapter"))
            return out(
                "Wi-Fi|Intel(R) Wi-Fi 6 AX201 160MHz|Up\r\nVeltrano|TAP-Windows Adapter V9|Up\r\n");
        return CommandOutput{};
    };
    auto net = config(runner);
    EXPECT_EQ(net->mtu("Veltrano"), 1400);
    EXPECT_EQ(net->specificRoutes("Veltrano"),
              (std::pair<std::string, int>{"8.8.8.0/24 via 192.168.1.1 (Wi-Fi, metric 1)", 3}));
    EXPECT_EQ(net->adapters(),
              "Wi-Fi (Intel(R) Wi-Fi 6 AX201 160MHz, Up) · Veltrano (TAP-Windows Adapter V9, Up)");
}

// Cleanup runs the teardown commands even without configure, then removes the firewall rule, then
// calls the remover. Its message puts "Routes removed. Adapter removal:" before the remover's
// error. A successful removal gives a different fixed sentence.
TEST(NetshConfig, CleanupTakesTheRoutesAndTheRuleDownAndSaysHowTheRemovalWent) {
    ScriptedRunner runner;
    std::vector<std::string> removed;
    auto net = config(runner, &removed);
    const auto r = net->cleanup("Veltrano");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "Routes removed. Adapter removal: no adapter named \"Veltrano\" exists");
    EXPECT_EQ(runner.lines(),
              concat({kTeardownLines,
                      {"powershell: Remove-NetFirewallRule -DisplayName 'Veltrano' -ErrorAction "
                       "SilentlyContinue"}}));
    EXPECT_EQ(removed, std::vector<std::string>{"Veltrano"});

    ScriptedRunner ok;
    auto gone = makeNetshConfig(
        ok, NetshConfigEnv{
                .sleep = {},
                .removeTunAdapter = [](const std::string&) -> Result<void> { return {}; },
            });
    EXPECT_EQ(gone->cleanup("Veltrano").value_or(""),
              "Adapter routes removed and the Wintun adapter deleted.");
}

// ---- the parsers, on captured English output and on lines they must not misread ----

TEST(NetshParsers, RoutesPresent) {
    // Each line is trimmed and compared whole and case-sensitively, and a marker that is absent
    // counts as missing. checked is set for any output handed to the parser, even empty output.
    const struct {
        std::string_view output;
        bool zero, upper;
    } cases[] = {
        {"ROUTE0-PRESENT\r\nROUTE1-PRESENT\r\n", true, true},
        {"  ROUTE0-MISSING \r\n ROUTE1-PRESENT\r\n", false, true},
        {"ROUTE0-PRESENT", true, false},
        {"", false, false},
        // Not the exact words: a warning that mentions them, a longer word.
        {"WARNING: ROUTE0-PRESENT\r\nROUTE1-PRESENTED\r\n", false, false},
        {"route0-present\r\n", false, false},
    };
    for (const auto& c : cases) {
        const RoutesPresent p = parseRoutesPresent(c.output);
        EXPECT_TRUE(p.checked);
        EXPECT_EQ(p.zero, c.zero) << c.output;
        EXPECT_EQ(p.upper, c.upper) << c.output;
    }
}

TEST(NetshParsers, NetProfileAndRulePresence) {
    // Blank lines are skipped, and the value must be exactly one of three category names. Anything
    // else gives Unknown, including a localised name, another category and a line that only
    // contains a name.
    const std::pair<std::string_view, std::string_view> profiles[] = {
        {"  Private  \r\n", "Private"},
        {"Public\r\n", "Public"},
        {"DomainAuthenticated\r\n", "DomainAuthenticated"},
        {"Internet\r\n", "Unknown"},
        {"Privé\r\n", "Unknown"},
        {"Get-NetConnectionProfile : Es wurden keine MSFT_NetConnectionProfile-Objekte gefunden\r\n"
         "Public ist nicht gesetzt\r\n",
         "Unknown"},
        {"\r\n\r\nPrivate\r\n", "Private"},
        {"", "Unknown"},
    };
    for (const auto& [output, want] : profiles) EXPECT_EQ(parseNetProfile(output), want) << output;

    // The rule is present only when a trimmed line is exactly PRESENT, so "NOT PRESENT" does not
    // count.
    EXPECT_TRUE(parseFirewallRulePresent("PRESENT\r\n"));
    EXPECT_TRUE(parseFirewallRulePresent("\r\n  PRESENT \r\n"));
    EXPECT_FALSE(parseFirewallRulePresent("MISSING\r\n"));
    EXPECT_FALSE(parseFirewallRulePresent("NOT PRESENT\r\n"));
    EXPECT_FALSE(parseFirewallRulePresent(""));
}

// Each line is Name:Enabled:Action. Enabled is read without regard to case, so lowercase "true"
// works, and NOTCONFIGURED maps to "not configured". Lines with the wrong part count, an empty
// name or an unknown value are skipped.
TEST(NetshParsers, FirewallProfiles) {
    EXPECT_EQ(
        parseFirewallProfiles("Domain:True:Block\r\nPrivate:True:Block\r\nPublic:False:Allow\r\n"),
        "Domain: on (block inbound) · Private: on (block inbound) · Public: off (allow inbound)");
    EXPECT_EQ(parseFirewallProfiles("Domain:true:NOTCONFIGURED\r\n"),
              "Domain: on (not configured)");
    // Skipped: neither True nor False, two parts, four parts, no name, an
    // unknown action, a localised line.
    EXPECT_EQ(
        parseFirewallProfiles("Domain:Maybe:Block\r\nPrivate:True\r\nA:B:C:D\r\n :True:Block\r\n"
                              "Public:True:Deny\r\nÖffentlich:Wahr:Blockieren\r\n"
                              "Public:False:Block\r\n"),
        "Public: off (block inbound)");
    EXPECT_EQ(parseFirewallProfiles(""), "");
}

// A line needs three parts and a non-empty name. A blank description trims to empty and is left
// out of the parentheses, and 13 adapters show 12 plus "+1 more".
TEST(NetshParsers, AdaptersAndTheirLine) {
    const auto list = parseAdapters(
        "Wi-Fi|Intel(R) Wi-Fi 6 AX201 160MHz|Up\r\n"
        "Ethernet 2| |Disconnected\r\n"
        "broken line\r\n"
        "|no name|Up\r\n"
        "a|b|c|d\r\n");
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0], (AdapterInfo{"Wi-Fi", "Intel(R) Wi-Fi 6 AX201 160MHz", "Up"}));
    EXPECT_EQ(list[1], (AdapterInfo{"Ethernet 2", "", "Disconnected"}));
    EXPECT_EQ(formatAdapters(list),
              "Wi-Fi (Intel(R) Wi-Fi 6 AX201 160MHz, Up) · Ethernet 2 (Disconnected)");

    std::string thirteen;
    for (int i = 1; i <= 13; ++i) thirteen += "A" + std::to_string(i) + "|d|Up\r\n";
    const std::string line = formatAdapters(parseAdapters(thirteen));
    EXPECT_TRUE(line.starts_with("A1 (d, Up) · ")) << line;
    EXPECT_TRUE(line.ends_with("A12 (d, Up) · +1 more")) << line;
}

TEST(NetshParsers, RouteTableAndItsSpecificRoutes) {
    const auto routes = parseRouteTable(
        "0.0.0.0/0|192.168.1.1|Wi-Fi|35\r\n"
        "0.0.0.0/1|192.168.1.1|Ethernet|5\r\n"
        "10.1.0.0/16|10.0.0.1|Ethernet|10\r\n"
        "8.8.8.0/24|192.168.1.1|Wi-Fi|1\r\n"
        "1.2.3.0/24|0.0.0.0|Veltrano|5\r\n"
        "fe80::/64|::|Wi-Fi|256\r\n"          // not IPv4
        "9.9.9.0/24|1.1.1.1|Wi-Fi|high\r\n"   // not a metric
        "9.9.9.0/24|1.1.1.1|Wi-Fi\r\n"        // three parts
        "300.1.1.0/24|1.1.1.1|Wi-Fi|1\r\n");  // not an address
    ASSERT_EQ(routes.size(), 5u);
    EXPECT_EQ(routes[3], (RouteInfo{"8.8.8.0/24", "192.168.1.1", "Wi-Fi", 1}));
    const auto specific = specificRoutes(routes, "Veltrano");
    ASSERT_EQ(specific.size(), 1u);
    EXPECT_EQ(formatSpecificRoutes(specific), "8.8.8.0/24 via 192.168.1.1 (Wi-Fi, metric 1)");
    EXPECT_EQ(formatSpecificRoutes({}), "none");

    std::string many;
    for (int i = 1; i <= 21; ++i) many += "8.8." + std::to_string(i) + ".0/24|1.1.1.1|Wi-Fi|1\r\n";
    const std::string line =
        formatSpecificRoutes(specificRoutes(parseRouteTable(many), "Veltrano"));
    EXPECT_TRUE(line.ends_with("8.8.20.0/24 via 1.1.1.1 (Wi-Fi, metric 1) · +1 more")) << line;
}

TEST(NetshParsers, SubinterfaceMTU) {
    // The name must equal the whole interface column after four numeric columns. A partial name,
    // the header word, a row with a non-numeric MTU and a row with too few columns give 0. The
    // loopback's 4294967295 is clamped to INT32_MAX.
    constexpr std::string_view kShow =
        "\r\n"
        "   MTU  MediaSenseState   Bytes In  Bytes Out  Interface\r\n"
        "------  ---------------  ---------  ---------  -------------\r\n"
        "4294967295                1          0      36218  Loopback Pseudo-Interface 1\r\n"
        "  1500                1  884620315   56342290  Wi-Fi\r\n"
        "  1492                1   12345678    1234567  Wi-Fi 2\r\n"
        "  1500                5          0          0  Veltrano\r\n"
        "  Fehler 1500  1 2 Ethernet\r\n"
        "  1280  1 2\r\n";
    const std::pair<std::string_view, int> cases[] = {
        {"Wi-Fi", 1500},
        {"Wi-Fi 2", 1492},
        {"Veltrano", 1500},
        {"Ethernet", 0},
        {"Wi", 0},
        {"Interface", 0},
        {"Loopback Pseudo-Interface 1", INT32_MAX},
    };
    for (const auto& [name, want] : cases)
        EXPECT_EQ(parseSubinterfaceMTU(kShow, name), want) << name;
    EXPECT_EQ(parseSubinterfaceMTU("", "Wi-Fi"), 0);
}

// The high 16 bits are the major number and the low 16 the minor. A zero word means no driver runs
// and gives empty text.
TEST(Wintun, DriverVersionWordReadsMajorDotMinor) {
    EXPECT_EQ(formatWintunVersion(14u << 16), "14.0");
    EXPECT_EQ(formatWintunVersion((9u << 16) | 42u), "9.42");
    EXPECT_EQ(formatWintunVersion(0), "");  // no driver runs
}

}  // namespace
}  // namespace veltrano
