#include "adapter/netsh_config.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <iterator>
#include <mutex>
#include <thread>

#include "common/format.h"
#include "common/ipv4.h"
#include "common/thread_annotations.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;

const std::string kZeroRoute = "0.0.0.0/1";
const std::string kUpperRoute = "128.0.0.0/1";
// Every netsh and PowerShell run gets this timeout through its Command.
constexpr auto kCommandLimit = 30s;
// setPrivateProfile waits kPrivateRetryWait before each retry but not before the first try, so at
// most two waits, 4s in all.
constexpr int kPrivateAttempts = 3;
constexpr auto kPrivateRetryWait = 2s;

// Trims the whole text, then each line, so outer blank lines vanish but inner blank lines stay as
// empty entries, which is why callers skip empty lines; the views point into text, which must
// outlive them.
std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    text = trimSpace(text);
    while (!text.empty()) {
        const size_t end = text.find('\n');
        out.push_back(trimSpace(text.substr(0, end)));
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return out;
}

// Always yields at least one part: n separators give n+1 trimmed parts with empty ones kept, so
// "a::b" gives {a, "", b} and callers can check the count exactly.
std::vector<std::string_view> split(std::string_view line, char sep) {
    std::vector<std::string_view> parts;
    for (;;) {
        const size_t at = line.find(sep);
        parts.push_back(trimSpace(line.substr(0, at)));
        if (at == std::string_view::npos) return parts;
        line.remove_prefix(at + 1);
    }
}

// Unlike split, this treats a run of spaces, tabs or carriage returns as one gap and drops empty
// fields, so "  1500   1 " gives {"1500", "1"}.
std::vector<std::string_view> fields(std::string_view line) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
        if (j > i) out.push_back(line.substr(i, j - i));
        i = j;
    }
    return out;
}

// Accepts only a whole decimal with an optional leading minus: "12x", " 12", "" and values beyond
// the int64 range all give nullopt.
std::optional<int64_t> integer(std::string_view text) {
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return v;
}

// Renders arguments for error messages without quoting, e.g. {a, b} becomes "[a b]".
std::string joined(const std::vector<std::string>& args) {
    std::string out = "[";
    for (size_t i = 0; i < args.size(); ++i) out += (i ? " " : "") + args[i];
    return out + "]";
}

// The text a failed command leaves in its message: what it printed, trimmed.
std::string printed(const std::string& output) { return std::string(trimSpace(output)); }

// netsh reports a route that is there already only in its own words, in the
// system's language: read once here, where the failure becomes an error.
bool saysExists(std::string_view output) {
    // lowerAscii makes the match case-insensitive, so "Already Exists" matches too.
    return lowerAscii(output).find("already exists") != std::string::npos;
}

// NetConfig backed by netsh and PowerShell; it keeps only a reference to the runner, which must
// outlive it.
class NetshConfig final : public NetConfig {
public:
    NetshConfig(CommandRunner& runner, NetshConfigEnv env) : runner_(runner), env_(std::move(env)) {
        // A caller-supplied sleep replaces the real wait between setPrivateProfile's retries.
        if (!env_.sleep)
            env_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    }

    // The address has to be in place before routes that name it as next hop, and the upper half is
    // added only once the lower one is in; if the upper half fails, the lower half is deleted
    // again so no half route is left. configured_ is set only on full success, so after a failed
    // configure teardown does nothing. The links are not used.
    Result<void> configure(const std::string& device, const std::vector<Link>&) override {
        MutexLock lock(mu_);
        // Notes describe only the latest configure run.
        notes_.clear();
        if (auto r = setupAdapter(device); !r) return r;
        if (auto r = addRouteOnce(device, kZeroRoute); !r)
            return fail(Error::wrap("could not add the 0.0.0.0/1 route: ", r.error()));
        if (auto r = addRouteOnce(device, kUpperRoute); !r) {
            (void)runNetsh(netshDeleteRouteArgs(device, kZeroRoute));
            return fail(Error::wrap("could not add the 128.0.0.0/1 route: ", r.error()));
        }
        configured_ = device;
        return {};
    }

    // Only undoes a device that configure() finished, and clears it, so a second call does
    // nothing.
    void teardown() override {
        MutexLock lock(mu_);
        if (configured_.empty()) return;
        teardownRoutes(configured_);
        configured_.clear();
    }

    // Re-adds only the /1 half that is missing on device. It refuses before configure(), and fails
    // outright when the check itself could not run rather than adding routes blindly.
    Result<void> ensureRoutes(const std::string& device) override {
        MutexLock lock(mu_);
        if (configured_.empty())
            return fail(ErrorKind::unavailable, "the adapter's routes are not set up");
        const RoutesPresent present = routesPresent(device);
        // routesPresent returns a default-built value when PowerShell fails, and this treats that
        // as unchecked.
        if (!present.checked) return fail("could not verify the /1 routes (route check failed)");
        if (!present.zero) {
            if (auto r = addRouteOnce(device, kZeroRoute); !r)
                return fail(Error::wrap("could not restore the 0.0.0.0/1 route: ", r.error()));
        }
        if (!present.upper) {
            if (auto r = addRouteOnce(device, kUpperRoute); !r)
                return fail(Error::wrap("could not restore the 128.0.0.0/1 route: ", r.error()));
        }
        return {};
    }

    // Windows sends from a bound address out of the interface that owns it
    // (strong host model): nothing per link to follow.
    void followLinks(const std::vector<Link>&) override {}

    // Failing at tries one and two and succeeding at three costs 4s of waiting; after three
    // failures the last error is wrapped. mu_ is held through the waits, so other configuring
    // calls block meanwhile. Does not need configure() to have run.
    Result<void> setPrivateProfile(const std::string& device) override {
        MutexLock lock(mu_);
        Error last;
        for (int attempt = 0; attempt < kPrivateAttempts; ++attempt) {
            if (attempt > 0) env_.sleep(kPrivateRetryWait);
            auto r = runPowerShell(setPrivateProfileScript(device));
            if (r) return {};
            last = r.error();
        }
        return fail(Error::wrap(
            "could not set the " + quote(device) + " network to Private after 3 attempts: ", last));
    }

    // Returns "created" or "exists" from the script's marker. The rule is looked up by display
    // name alone, so repeat calls add no second rule, and any rule with that name counts as
    // present.
    Result<std::string> ensureFirewallRule(const std::string& device) override {
        MutexLock lock(mu_);
        if (configured_.empty())
            return fail(ErrorKind::unavailable, "the adapter is not set up: no rule is added");
        auto out = runPowerShell(ensureFirewallRuleScript(device));
        if (!out)
            return fail(Error::wrap("could not ensure the Veltrano firewall rule: ", out.error()));
        return parseFirewallRuleEnsure(*out);
    }

    // Runs without mu_; addRouteOnce also calls it while configure() or ensureRoutes holds the
    // lock.
    RoutesPresent routesPresent(const std::string& device) override {
        auto out = runPowerShell(routesPresentScript(device));
        if (!out) return {};
        return parseRoutesPresent(*out);
    }

    // Gives "Unknown" both when PowerShell fails and when the output names no known category.
    std::string netProfile(const std::string& device) override {
        auto out = runPowerShell(netProfileScript(device));
        return out ? parseNetProfile(*out) : "Unknown";
    }

    // The device is not used: the rule is found by display name only.
    bool firewallRulePresent(const std::string&) override {
        auto out = runPowerShell(firewallRulePresentScript());
        return out && parseFirewallRulePresent(*out);
    }

    std::string firewallProfiles() override {
        auto out = runPowerShell(firewallProfilesScript());
        return out ? parseFirewallProfiles(*out) : std::string();
    }

    // An empty string on failure; otherwise one formatted entry per well-formed adapter line.
    std::string adapters() override {
        auto out = runPowerShell(adaptersScript());
        return out ? formatAdapters(parseAdapters(*out)) : std::string();
    }

    // Returns the formatted routes that veltrano::specificRoutes selects for device, with the
    // count of all parsed IPv4 routes; ("", 0) if PowerShell fails.
    std::pair<std::string, int> specificRoutes(const std::string& device) override {
        auto out = runPowerShell(routeTableScript());
        if (!out) return {"", 0};
        const auto routes = parseRouteTable(*out);
        // Qualified, because the bare name would find this member function instead of the free
        // filter.
        return {formatSpecificRoutes(veltrano::specificRoutes(routes, device)),
                static_cast<int>(routes.size())};
    }

    // 0 when netsh fails or no subinterface line names device.
    int mtu(const std::string& device) override {
        auto out = runNetsh(netshShowSubinterfacesArgs());
        return out ? parseSubinterfaceMTU(*out, device) : 0;
    }

    // Works on the given device whether or not configure() ran here and leaves configured_
    // untouched. Route and firewall-rule failures are ignored; only adapter removal is reported,
    // inside the returned text and never as an error.
    Result<std::string> cleanup(const std::string& device) override {
        teardownRoutes(device);
        (void)runPowerShell(removeFirewallRuleScript());
        // Outcome when no removal function was supplied, so the message says why the adapter
        // remains.
        Result<void> removed =
            fail(ErrorKind::unavailable, "removing the Wintun adapter is not available here");
        if (env_.removeTunAdapter) removed = env_.removeTunAdapter(device);
        if (!removed) return "Routes removed. Adapter removal: " + removed.error().message();
        return std::string("Adapter routes removed and the Wintun adapter deleted.");
    }

    std::vector<std::string> notes() const override {
        MutexLock lock(mu_);
        return notes_;
    }

private:
    // Both a launch failure and a nonzero exit become errors naming the arguments and the trimmed
    // output. Only a nonzero exit whose output says "already exists" gets ErrorKind::exists, which
    // addRouteOnce counts as success. On success the command's output is returned.
    Result<std::string> runNetsh(const std::vector<std::string>& args) {
        auto r = runner_.run(netshCommand(args));
        if (!r) return fail(Error::wrap("netsh " + joined(args) + ": ", r.error(), " ()"));
        if (r->exitCode != 0) {
            std::string message = "netsh " + joined(args) + ": exit status " +
                                  std::to_string(r->exitCode) + " (" + printed(r->output) + ")";
            if (saysExists(r->output)) return fail(ErrorKind::exists, std::move(message));
            return fail(std::move(message));
        }
        return std::move(r->output);
    }

    // Like runNetsh, but it never marks an error as exists, and the whole script is quoted into
    // the message.
    Result<std::string> runPowerShell(const std::string& script) {
        auto r = runner_.run(powerShellCommand(script));
        if (!r) return fail(Error::wrap("powershell " + quote(script) + ": ", r.error(), " ()"));
        if (r->exitCode != 0) {
            return fail("powershell " + quote(script) + ": exit status " +
                        std::to_string(r->exitCode) + " (" + printed(r->output) + ")");
        }
        return std::move(r->output);
    }

    // Runs netshSetupArgs in order. A failure at steps 0 to 2 (address, MTU, first DNS, matching
    // kFailures) stops setup with that step's message; a failure at step 3 (second DNS) or 4
    // (metric) only adds a note and setup goes on. Adding or reordering steps needs kFailures and
    // the note texts kept in line.
    Result<void> setupAdapter(const std::string& device) REQUIRES(mu_) {
        static constexpr const char* kFailures[] = {
            "could not set the adapter IP: ",
            "could not set the adapter MTU: ",
            "could not set the adapter DNS: ",
        };
        const auto steps = netshSetupArgs(device);
        for (size_t i = 0; i < steps.size(); ++i) {
            auto r = runNetsh(steps[i]);
            if (r) continue;
            if (i < std::size(kFailures)) return fail(Error::wrap(kFailures[i], r.error()));
            // The second DNS server and the metric are optional.
            notes_.push_back(i == 3 ? "second DNS server not set: " + r.error().message()
                                    : "interface metric not set: " + r.error().message());
        }
        return {};
    }

    // Under mu_. A route that is there already counts as added; so does one
    // the route check finds after a failure whose words were not English.
    Result<void> addRouteOnce(const std::string& device, const std::string& prefix) {
        auto r = runNetsh(netshAddRouteArgs(device, prefix));
        if (r || r.error().kind() == ErrorKind::exists) return {};
        const RoutesPresent present = routesPresent(device);
        if (present.checked && (prefix == kZeroRoute ? present.zero : present.upper)) return {};
        return fail(r.error());
    }

    // Deletes both /1 halves and resets the metric, ignoring each failure so that one missing
    // route does not stop the rest.
    void teardownRoutes(const std::string& device) {
        for (const auto& args : netshTeardownArgs(device)) (void)runNetsh(args);
    }

    // Borrowed; must outlive this object.
    CommandRunner& runner_;
    NetshConfigEnv env_;
    // Guards configured_ and notes_, held for each whole configuring call.
    mutable Mutex mu_;
    std::string configured_ GUARDED_BY(mu_);  // the device configure() set up; empty: none
    // Messages for optional setup steps that failed in the latest configure().
    std::vector<std::string> notes_ GUARDED_BY(mu_);
};

}  // namespace

Command netshCommand(std::vector<std::string> args) {
    return Command{.program = "netsh", .args = std::move(args), .timeout = kCommandLimit};
}

// -NoProfile and -NonInteractive keep profile scripts and prompts out of the run, and
// -ExecutionPolicy Bypass lets the command run whatever the machine's policy is; the whole script
// travels as one argument.
Command powerShellCommand(std::string script) {
    return Command{.program = "powershell.exe",
                   .args = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                            "-Command", std::move(script)},
                   .timeout = kCommandLimit};
}

// Inside PowerShell single quotes only a doubled quote is special and $ is not expanded, so it's
// becomes 'it''s'.
std::string psQuote(std::string_view text) {
    std::string out = "'";
    for (const char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    return out + "'";
}

// setupAdapter relies on this order: 0 address, 1 MTU, 2 primary DNS, 3 second DNS, 4 metric.
// gateway=none keeps the address from bringing a default gateway with it, and store=active keeps
// the MTU only until restart.
std::vector<std::vector<std::string>> netshSetupArgs(const std::string& name) {
    const std::string tunIP(kTunIP);
    return {
        {"interface", "ipv4", "set", "address", "name=" + name, "source=static", "address=" + tunIP,
         "mask=255.255.255.0", "gateway=none"},
        {"interface", "ipv4", "set", "subinterface", "interface=" + name,
         "mtu=" + std::to_string(kTunLinkMTU), "store=active"},
        {"interface", "ipv4", "set", "dnsservers", "name=" + name, "source=static",
         "address=" + std::string(kTunDNS1), "register=primary"},
        {"interface", "ipv4", "add", "dnsservers", "name=" + name,
         "address=" + std::string(kTunDNS2), "index=2"},
        {"interface", "ipv4", "set", "interface", "name=" + name,
         "metric=" + std::to_string(kTunRouteMetric)},
    };
}

// The next hop is the adapter's own kTunIP, and the metric is the same one setup gives the
// interface.
std::vector<std::string> netshAddRouteArgs(const std::string& name, const std::string& prefix) {
    return {"interface",
            "ipv4",
            "add",
            "route",
            "prefix=" + prefix,
            "interface=" + name,
            "nexthop=" + std::string(kTunIP),
            "metric=" + std::to_string(kTunRouteMetric)};
}

std::vector<std::string> netshDeleteRouteArgs(const std::string& name, const std::string& prefix) {
    return {"interface", "ipv4", "delete", "route", "prefix=" + prefix, "interface=" + name};
}

// Reverses configure()'s routes and metric in this order; the address and DNS servers are left as
// set.
std::vector<std::vector<std::string>> netshTeardownArgs(const std::string& name) {
    return {
        netshDeleteRouteArgs(name, kZeroRoute),
        netshDeleteRouteArgs(name, kUpperRoute),
        {"interface", "ipv4", "set", "interface", "name=" + name, "metric=automatic"},
    };
}

std::vector<std::string> netshShowSubinterfacesArgs() {
    return {"interface", "ipv4", "show", "subinterfaces"};
}

std::string routesPresentScript(const std::string& name) {
    const std::string alias = psQuote(name);
    return "if (Get-NetRoute -DestinationPrefix '0.0.0.0/1' -ErrorAction SilentlyContinue | "
           "Where-Object { $_.InterfaceAlias -eq " +
           alias +
           " }) { 'ROUTE0-PRESENT' } else { 'ROUTE0-MISSING' }; "
           "if (Get-NetRoute -DestinationPrefix '128.0.0.0/1' -ErrorAction SilentlyContinue | "
           "Where-Object { $_.InterfaceAlias -eq " +
           alias + " }) { 'ROUTE1-PRESENT' } else { 'ROUTE1-MISSING' }";
}

std::string setPrivateProfileScript(const std::string& name) {
    return "Set-NetConnectionProfile -InterfaceAlias " + psQuote(name) +
           " -NetworkCategory Private";
}

// -ErrorAction Stop turns a missing profile into a failed run, which netProfile reports as
// Unknown.
std::string netProfileScript(const std::string& name) {
    return "(Get-NetConnectionProfile -InterfaceAlias " + psQuote(name) +
           " -ErrorAction Stop).NetworkCategory";
}

std::string ensureFirewallRuleScript(const std::string& name) {
    const std::string rule = psQuote(kFirewallRuleName);
    return "if (-not (Get-NetFirewallRule -DisplayName " + rule +
           " -ErrorAction SilentlyContinue)) { New-NetFirewallRule -DisplayName " + rule +
           " -Direction Inbound -Action Allow -InterfaceAlias " + psQuote(name) +
           " -Profile Any -Enabled True | Out-Null; 'CREATED' } else { 'EXISTS' }";
}

std::string firewallRulePresentScript() {
    return "if (Get-NetFirewallRule -DisplayName " + psQuote(kFirewallRuleName) +
           " -ErrorAction SilentlyContinue) { 'PRESENT' } else { 'MISSING' }";
}

std::string removeFirewallRuleScript() {
    return "Remove-NetFirewallRule -DisplayName " + psQuote(kFirewallRuleName) +
           " -ErrorAction SilentlyContinue";
}

// Prints one Name:Enabled:DefaultInboundAction line per profile for parseFirewallProfiles.
std::string firewallProfilesScript() {
    return "Get-NetFirewallProfile | ForEach-Object { $_.Name + ':' + $_.Enabled + ':' + "
           "$_.DefaultInboundAction }";
}

// Fields are joined with '|', so a name or description containing '|' makes parseAdapters skip
// that line.
std::string adaptersScript() {
    return "Get-NetAdapter | ForEach-Object { $_.Name + '|' + $_.InterfaceDescription + '|' + "
           "$_.Status }";
}

// Four '|'-separated fields, prefix, next hop, alias and metric, as parseRouteTable requires.
std::string routeTableScript() {
    return "Get-NetRoute -AddressFamily IPv4 | ForEach-Object { $_.DestinationPrefix + '|' + "
           "$_.NextHop + '|' + $_.InterfaceAlias + '|' + $_.RouteMetric }";
}

// checked is set once any output arrives; only an exact PRESENT line sets a flag, so MISSING or
// stray text leaves it as built.
RoutesPresent parseRoutesPresent(std::string_view output) {
    RoutesPresent p;
    p.checked = true;
    for (const std::string_view line : lines(output)) {
        if (line == "ROUTE0-PRESENT") p.zero = true;
        if (line == "ROUTE1-PRESENT") p.upper = true;
    }
    return p;
}

// The first line naming a known category wins; empty or other output yields "Unknown".
std::string parseNetProfile(std::string_view output) {
    for (const std::string_view line : lines(output)) {
        if (line == "Public" || line == "Private" || line == "DomainAuthenticated")
            return std::string(line);
    }
    return "Unknown";
}

// True only if some line is exactly PRESENT; MISSING or stray text gives false.
bool parseFirewallRulePresent(std::string_view output) {
    const auto all = lines(output);
    return std::ranges::find(all, std::string_view("PRESENT")) != all.end();
}

// The first marker line wins; output with neither marker is an error quoting what was printed.
Result<std::string> parseFirewallRuleEnsure(std::string_view output) {
    for (const std::string_view line : lines(output)) {
        if (line == "EXISTS") return std::string("exists");
        if (line == "CREATED") return std::string("created");
    }
    return fail("could not ensure the Veltrano firewall rule: unexpected output " +
                quote(trimSpace(output)));
}

// Turns "Domain:True:Block" into "Domain: on (block inbound)", matching the values
// case-insensitively and joining profiles with " · ". Lines with the wrong field count, an empty
// name, or an unknown value are dropped rather than guessed.
std::string parseFirewallProfiles(std::string_view output) {
    std::string out;
    for (const std::string_view line : lines(output)) {
        if (line.empty()) continue;
        const auto parts = split(line, ':');
        if (parts.size() != 3 || parts[0].empty()) continue;
        const std::string enabled = lowerAscii(parts[1]);
        const std::string action = lowerAscii(parts[2]);
        std::string state, inbound;
        if (enabled == "true")
            state = "on";
        else if (enabled == "false")
            state = "off";
        else
            continue;
        if (action == "block")
            inbound = "block inbound";
        else if (action == "allow")
            inbound = "allow inbound";
        else if (action == "notconfigured")
            inbound = "not configured";
        else
            continue;
        if (!out.empty()) out += " · ";
        out += std::string(parts[0]) + ": " + state + " (" + inbound + ")";
    }
    return out;
}

// Keeps lines with exactly three '|' fields and a non-empty name; the description and status may
// be empty.
std::vector<AdapterInfo> parseAdapters(std::string_view output) {
    std::vector<AdapterInfo> out;
    for (const std::string_view line : lines(output)) {
        if (line.empty()) continue;
        const auto parts = split(line, '|');
        if (parts.size() != 3 || parts[0].empty()) continue;
        out.push_back({std::string(parts[0]), std::string(parts[1]), std::string(parts[2])});
    }
    return out;
}

std::vector<RouteInfo> parseRouteTable(std::string_view output) {
    std::vector<RouteInfo> out;
    for (const std::string_view line : lines(output)) {
        if (line.empty()) continue;
        const auto parts = split(line, '|');
        if (parts.size() != 4 || !IPv4Prefix::parse(parts[0])) continue;
        const auto metric = integer(parts[3]);
        if (!metric) continue;
        out.push_back(
            {std::string(parts[0]), std::string(parts[1]), std::string(parts[2]), *metric});
    }
    return out;
}

// The first column is the MTU and the name runs from the fifth column on, rejoined with single
// spaces so multi-word names match: "1500  1  0  0  Local Area Connection" gives 1500 for "Local
// Area Connection". A header line whose first column is not a number is skipped; an MTU above
// INT_MAX is clamped; no match gives 0.
int parseSubinterfaceMTU(std::string_view output, std::string_view name) {
    for (const std::string_view line : lines(output)) {
        const auto f = fields(line);
        // Four or fewer fields cannot hold the four leading columns and a name.
        if (f.size() <= 4) continue;
        const auto mtu = integer(f[0]);
        if (!mtu || *mtu < 0) continue;
        std::string iface;
        for (size_t i = 4; i < f.size(); ++i) iface += (i > 4 ? " " : "") + std::string(f[i]);
        if (iface == name) return static_cast<int>(std::min<int64_t>(*mtu, INT_MAX));
    }
    return 0;
}

// The only way to build a NetshConfig; the returned object borrows runner.
std::unique_ptr<NetConfig> makeNetshConfig(CommandRunner& runner, NetshConfigEnv env) {
    return std::make_unique<NetshConfig>(runner, std::move(env));
}

}  // namespace veltrano
