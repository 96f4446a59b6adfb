// The Windows network configuration around the virtual adapter, as commands:
// every netsh and PowerShell command line is built here, run through a
// CommandRunner, and its output read by the parsers below. Nothing here
// touches the OS itself, so the whole of it runs (with a recording runner)
// on any platform.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/netconfig.h"
#include "common/error.h"
#include "common/process.h"

namespace veltrano {

// The adapter's link MTU as netsh sets it.
inline constexpr int kTunLinkMTU = 1500;
// The firewall rule's display name: fixed, whatever the adapter is called.
inline constexpr std::string_view kFirewallRuleName = "Veltrano";

// `netsh` with these arguments, one by one, with the 30 s limit.
[[nodiscard]] Command netshCommand(std::vector<std::string> args);
// `powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass
// -Command <script>`, the script one argument, with the 30 s limit.
[[nodiscard]] Command powerShellCommand(std::string script);
// A text for a PowerShell script: in single quotes, each one inside doubled.
[[nodiscard]] std::string psQuote(std::string_view text);

// The netsh argument lists of the set-up, routes and tear-down.
[[nodiscard]] std::vector<std::vector<std::string>> netshSetupArgs(const std::string& name);
[[nodiscard]] std::vector<std::string> netshAddRouteArgs(const std::string& name,
                                                         const std::string& prefix);
[[nodiscard]] std::vector<std::string> netshDeleteRouteArgs(const std::string& name,
                                                            const std::string& prefix);
[[nodiscard]] std::vector<std::vector<std::string>> netshTeardownArgs(const std::string& name);
[[nodiscard]] std::vector<std::string> netshShowSubinterfacesArgs();

// The PowerShell scripts of the category, the firewall and the probes.
[[nodiscard]] std::string routesPresentScript(const std::string& name);
[[nodiscard]] std::string setPrivateProfileScript(const std::string& name);
[[nodiscard]] std::string netProfileScript(const std::string& name);
[[nodiscard]] std::string ensureFirewallRuleScript(const std::string& name);
[[nodiscard]] std::string firewallRulePresentScript();
[[nodiscard]] std::string removeFirewallRuleScript();
[[nodiscard]] std::string firewallProfilesScript();
[[nodiscard]] std::string adaptersScript();
[[nodiscard]] std::string routeTableScript();

// The parsers. They read only the words the scripts themselves print (or,
// for netsh, the numbers and the interface name of a table row), so a
// localised or garbled line is ignored rather than misread.
//
// ROUTE0-PRESENT / ROUTE1-PRESENT lines; `checked` is true.
[[nodiscard]] RoutesPresent parseRoutesPresent(std::string_view output);
// "Public", "Private", "DomainAuthenticated" or "Unknown".
[[nodiscard]] std::string parseNetProfile(std::string_view output);
// Whether a line reads PRESENT.
[[nodiscard]] bool parseFirewallRulePresent(std::string_view output);
// "exists" or "created"; an error for anything else.
[[nodiscard]] Result<std::string> parseFirewallRuleEnsure(std::string_view output);
// "Domain: on (block inbound) · Private: ..." from name:enabled:action lines.
[[nodiscard]] std::string parseFirewallProfiles(std::string_view output);
// name|description|status lines.
[[nodiscard]] std::vector<AdapterInfo> parseAdapters(std::string_view output);
// prefix|nexthop|alias|metric lines.
[[nodiscard]] std::vector<RouteInfo> parseRouteTable(std::string_view output);
// The MTU of interface `name` in `netsh interface ipv4 show subinterfaces`;
// 0 when not listed.
[[nodiscard]] int parseSubinterfaceMTU(std::string_view output, std::string_view name);

struct NetshConfigEnv {
    // Waits between the category's attempts (tests pass one that returns).
    std::function<void(std::chrono::milliseconds)> sleep;
    // Removes the Wintun adapter `name`; an error says "no adapter named"
    // when there is none. Empty: the removal is not available here.
    std::function<Result<void>(const std::string&)> removeTunAdapter;
};

// The netsh/PowerShell configuration, its commands run through `runner`
// (which must outlive it).
[[nodiscard]] std::unique_ptr<NetConfig> makeNetshConfig(CommandRunner& runner, NetshConfigEnv env);

}  // namespace veltrano
