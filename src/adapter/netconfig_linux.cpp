/*
 * Implements NetConfig on Linux by running ip, iptables, sysctl and resolvectl through the
 * CommandRunner and reading their output with the linux_tools readers. configure() records each
 * change in an Applied value as it makes it, and teardownLocked() reverses exactly those changes.
 * Things found already in place are not reversed, except an existing source rule, which is
 * adopted. teardownLocked() is also configure()'s undo path when a required step fails.
 * followLinks(), ensureRoutes() and ensureFirewallRule() act only while that record exists, and
 * hold mu_ for their whole run. The probes and cleanup() read the system afresh and find our
 * objects by fixed markers: the rule priority range, the firewall comment and the divert chain
 * prefix.
 */
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>

#include "adapter/divert_rules.h"
#include "adapter/linux_tools.h"
#include "adapter/netconfig.h"
#include "common/format.h"
#include "common/thread_annotations.h"

namespace veltrano {
namespace {

// Compared verbatim with the prefix text parseIpRoutes yields, so the spelling must match the
// reader's CIDR form.
const std::string kZeroRoute = "0.0.0.0/1";
const std::string kUpperRoute = "128.0.0.0/1";

// One physical link as the set-up needs it.
struct LinkDev {
    std::string name;
    std::string ip;
    // Kernel interface index from `ip -o link show`; tableOf() turns it into the link's table,
    // e.g. index 3 gives table 1003.
    int index = 0;
    // As ip reports it; adapterMTU() ignores 0 and negatives.
    int mtu = 0;
};

// One installed source rule; removeSourceRule() deletes it by this address and table at
// kPolicyRulePriority and flushes the table.
struct PolicyRule {
    std::string ip;
    uint32_t table = 0;
};

// What configure() did, so that teardown() undoes exactly that.
struct Applied {
    std::string device;
    // Set only when the address was missing, so an address found in place survives teardown.
    bool addrAdded = false;
    int oldMTU = 0;  // 0: not changed
    // Only when the device was down before; teardown then takes it down again.
    bool broughtUp = false;
    // Set after the first /1 route, so a failure on the second still removes both; the delete of
    // an absent route just fails, and its error is ignored.
    bool routes = false;
    // True only when the rule was inserted by us; a rule found in place stays at teardown.
    bool firewall = false;
    bool dns = false;
    std::vector<PolicyRule> rules;
    // The value is the device's own setting before loosening, not the effective one, so teardown
    // writes back exactly what was there.
    std::vector<std::pair<std::string, std::string>> rpFilter;  // (device, value before)
    // Links whose table lacks its routes: the device lost its carrier (the
    // kernel drops a device's routes from every table when it goes down,
    // and puts back only those of the main table when it returns), or it
    // had no default route to copy. Their tables are filled again once the
    // carrier is there.
    std::set<std::string> stale;
};

// A link missing from the listing counts as without carrier; LOWER_UP is the flag ip shows when
// the physical layer is up.
bool hasCarrier(const std::vector<IpLink>& ipLinks, const std::string& name) {
    const auto it = std::ranges::find_if(ipLinks, [&](const IpLink& l) { return l.name == name; });
    return it != ipLinks.end() && std::ranges::find(it->flags, "LOWER_UP") != it->flags.end();
}

// Two processes share a network namespace when their /proc/<pid>/ns/net entries stat to the same
// inode and device. If either stat fails, the process is taken to be in the initial namespace.
bool inInitialNetworkNamespace() {
    struct stat self {
    }, init{};
    if (::stat("/proc/self/ns/net", &self) != 0 || ::stat("/proc/1/ns/net", &init) != 0)
        return true;
    return self.st_ino == init.st_ino && self.st_dev == init.st_dev;
}

// `ip` reports the kernel's EEXIST only in its output; read once here,
// where the command's failure becomes an error.
bool outputSaysExists(std::string_view output) {
    return output.find("File exists") != std::string_view::npos;
}

// run() sets ErrorKind::exists from the output, so callers can accept an object that is already
// there as success without reading messages.
bool alreadyThere(const Error& e) { return e.kind() == ErrorKind::exists; }

class IpNetConfig final : public NetConfig {
public:
    // A resolvedRunning given by the caller is kept. Only a missing one gets this check, which
    // needs both the initial namespace and resolved's socket file.
    IpNetConfig(CommandRunner& runner, NetConfigEnv env) : runner_(runner), env_(std::move(env)) {
        if (!env_.resolvedRunning) {
            env_.resolvedRunning = [] {
                std::error_code ec;
                // resolved serves the first network namespace only and names
                // interfaces by index: from another namespace, an index
                // would name some other interface of the host.
                return inInitialNetworkNamespace() &&
                       std::filesystem::exists("/run/systemd/resolve/io.systemd.Resolve", ec);
            };
        }
    }

    Result<void> configure(const std::string& device, const std::vector<Link>& links) override {
        MutexLock lock(mu_);
        // Any previous configuration is undone first, so a second configure() never stacks routes
        // or rules on the first. notes_ is cleared after that, so the notes describe this run
        // only.
        teardownLocked();
        notes_.clear();
        auto linkOut = run("ip", {"-o", "link", "show"});
        if (!linkOut)
            return fail(Error::wrap("could not list the network devices: ", linkOut.error()));
        const auto ipLinks = parseIpLinks(*linkOut);
        const auto dev = std::find_if(ipLinks.begin(), ipLinks.end(),
                                      [&](const IpLink& l) { return l.name == device; });
        if (dev == ipLinks.end())
            return fail("the adapter device " + quote(device) + " does not exist");

        // Links with no device in the listing are dropped with a note, and their MTUs do not count
        // toward the adapter's.
        const std::vector<LinkDev> physical = physicalLinksLocked(device, links, ipLinks);
        std::vector<int> mtus;
        for (const LinkDev& l : physical) mtus.push_back(l.mtu);
        const int mtu = adapterMTU(mtus);
        noteLocked("MTU " + std::to_string(mtu) + " (the smallest of the links', at most " +
                   std::to_string(kTunMaxMTU) + ")");

        // The record starts empty before the first change. Every later required failure goes
        // through undo, which reverses what has been flagged so far and clears applied_. A failed
        // configure therefore leaves nothing for the ensure calls or followLinks() to act on.
        applied_ = Applied{};
        applied_->device = device;
        auto undo = [&](Error e) REQUIRES(mu_) -> Result<void> {
            teardownLocked();
            return fail(std::move(e));
        };

        auto addrs = run("ip", {"-o", "-4", "addr", "show", "dev", device});
        if (!addrs) return undo(Error::wrap("could not set the adapter IP: ", addrs.error()));
        const auto have = parseIpAddrs(*addrs);
        // The address counts as present only with this exact prefix length; otherwise it is added
        // and flagged for removal.
        const bool present = std::any_of(have.begin(), have.end(), [](const IpAddr& a) {
            return a.address == kTunIP && a.prefixLen == kTunPrefixLen;
        });
        if (!present) {
            const std::string cidr = std::string(kTunIP) + "/" + std::to_string(kTunPrefixLen);
            if (auto r = run("ip", {"addr", "add", cidr, "dev", device}); !r) {
                return undo(Error::wrap("could not set the adapter IP: ", r.error()));
            }
            applied_->addrAdded = true;
        }
        if (dev->mtu != mtu) {
            if (auto r = run("ip", {"link", "set", "dev", device, "mtu", std::to_string(mtu)});
                !r) {
                return undo(Error::wrap("could not set the adapter MTU: ", r.error()));
            }
            // dev->mtu comes from the listing taken before the change, so teardown gets the
            // original value.
            applied_->oldMTU = dev->mtu;
        }
        // The administrative UP flag, not the carrier, decides whether the device is brought up.
        if (std::find(dev->flags.begin(), dev->flags.end(), "UP") == dev->flags.end()) {
            if (auto r = run("ip", {"link", "set", "dev", device, "up"}); !r) {
                return undo(Error::wrap("could not bring the adapter up: ", r.error()));
            }
            applied_->broughtUp = true;
        }

        // The firewall rule only matters where INPUT drops by default; a
        // machine without iptables still gets a working adapter.
        if (auto r = addFirewallRuleLocked(device); !r) {
            noteLocked("firewall rule not added: " + r.error().message());
        }

        // Source rules before the /1 routes, so that a socket bound to a
        // link's address never sees a moment where its packets go into the
        // adapter.
        addSourceRoutingLocked(physical);
        // A link without carrier holds no routes in its own table, since the kernel drops them. It
        // is therefore marked stale for followLinks() to refill once LOWER_UP returns.
        for (const LinkDev& l : physical) {
            if (!hasCarrier(ipLinks, l.name)) applied_->stale.insert(l.name);
        }
        loosenReversePathLocked(physical);
        addDNSLocked(device);

        // The /1 pair goes last: until it exists nothing sends the PC's traffic into the adapter,
        // so an earlier failure never leaves traffic pointed at a half-set device.
        if (auto r = addRoute(device, kZeroRoute); !r) {
            return undo(Error::wrap("could not add the 0.0.0.0/1 route: ", r.error()));
        }
        applied_->routes = true;
        if (auto r = addRoute(device, kUpperRoute); !r) {
            return undo(Error::wrap("could not add the 128.0.0.0/1 route: ", r.error()));
        }
        return {};
    }

    void teardown() override {
        MutexLock lock(mu_);
        teardownLocked();
    }

    void followLinks(const std::vector<Link>& links) override {
        MutexLock lock(mu_);
        // Without a configure() there is no rule record or device name to follow, so nothing runs.
        if (!applied_) return;
        auto linkOut = run("ip", {"-o", "link", "show"});
        if (!linkOut) {
            noteLocked("source rules not updated: " + linkOut.error().message());
            return;
        }
        const auto ipLinks = parseIpLinks(*linkOut);
        const std::vector<LinkDev> wanted = physicalLinksLocked(applied_->device, links, ipLinks);
        // The MTU follows the links first, from the same listing the rules use.
        followMTULocked(ipLinks, wanted);
        // A rule stays only while some wanted link has both its address and its index-derived
        // table. A link that kept its name but changed address or index counts as new, and its old
        // rule is removed.
        auto matches = [](const PolicyRule& p, const LinkDev& l) {
            return p.ip == l.ip && p.table == tableOf(l);
        };
        std::vector<PolicyRule> kept;
        for (const PolicyRule& p : applied_->rules) {
            if (std::ranges::any_of(wanted, [&](const LinkDev& l) { return matches(p, l); })) {
                kept.push_back(p);
                continue;
            }
            removeSourceRule(p);
            noteLocked("source rule for " + p.ip + " removed: no link has that address now");
        }
        applied_->rules = std::move(kept);
        std::vector<LinkDev> fresh;
        std::vector<LinkDev> restored;
        // Each wanted link falls into one case. With no rule yet it is fresh and set up in full
        // below. With a rule but no carrier it is marked stale and left alone. With a rule,
        // carrier again and a stale mark it is restored, and its table is refilled. Otherwise
        // nothing changes.
        for (const LinkDev& l : wanted) {
            if (std::ranges::none_of(applied_->rules,
                                     [&](const PolicyRule& p) { return matches(p, l); })) {
                fresh.push_back(l);
            } else if (!hasCarrier(ipLinks, l.name)) {
                applied_->stale.insert(l.name);
            } else if (applied_->stale.contains(l.name)) {
                restored.push_back(l);
            }
        }
        if (!restored.empty()) {
            // addSourceRoutingLocked() clears the stale mark only when it finds a default route,
            // so the note appears only for tables that really got one back.
            addSourceRoutingLocked(restored);
            for (const LinkDev& l : restored) {
                if (!applied_->stale.contains(l.name))
                    noteLocked("source routes for " + quote(l.name) + " restored");
            }
        }
        if (fresh.empty()) return;
        addSourceRoutingLocked(fresh);
        // Links whose rp_filter is already recorded are not loosened again. The record thus keeps
        // one entry per device, holding the value from before the first change.
        std::erase_if(fresh, [&](const LinkDev& l) REQUIRES(mu_) {
            return std::ranges::any_of(applied_->rpFilter,
                                       [&](const auto& r) { return r.first == l.name; });
        });
        loosenReversePathLocked(fresh);
        for (const LinkDev& l : fresh)
            noteLocked("source rule for " + quote(l.name) + " (" + l.ip + ") added");
    }

    Result<void> ensureRoutes(const std::string& device) override {
        MutexLock lock(mu_);
        // Only what configure() set up is repaired: after the tear-down, a
        // late repair would put the routes back for good.
        if (!configuredLocked(device)) return fail(notConfigured(device));
        // The probe takes no lock of its own, so calling it under mu_ is fine. A failed listing
        // must not read as both routes missing, so it fails instead of adding routes.
        const RoutesPresent p = routesPresent(device);
        if (!p.checked) return fail("could not verify the /1 routes (route check failed)");
        if (!p.zero) {
            if (auto r = addRoute(device, kZeroRoute); !r) {
                return fail(Error::wrap("could not restore the 0.0.0.0/1 route: ", r.error()));
            }
        }
        if (!p.upper) {
            if (auto r = addRoute(device, kUpperRoute); !r) {
                return fail(Error::wrap("could not restore the 128.0.0.0/1 route: ", r.error()));
            }
        }
        return {};
    }

    Result<void> setPrivateProfile(const std::string&) override {
        MutexLock lock(mu_);
        noteLocked("Linux has no network category: nothing to set");
        return {};
    }

    Result<std::string> ensureFirewallRule(const std::string& device) override {
        MutexLock lock(mu_);
        // As for the routes: a rule added after the tear-down would stay.
        if (!configuredLocked(device)) return fail(notConfigured(device));
        auto added = addFirewallRuleLocked(device);
        if (!added)
            return fail(
                Error::wrap("could not ensure the Veltrano firewall rule: ", added.error()));
        return *added ? "created" : "exists";
    }

    RoutesPresent routesPresent(const std::string& device) override {
        auto out = run("ip", {"-4", "route", "show", "table", "main"});
        if (!out) return {};
        RoutesPresent p;
        p.checked = true;
        for (const IpRoute& r : parseIpRoutes(*out)) {
            if (r.type != "unicast" || r.dev != device) continue;
            if (r.prefix == kZeroRoute) p.zero = true;
            if (r.prefix == kUpperRoute) p.upper = true;
        }
        return p;
    }

    std::string netProfile(const std::string&) override { return "Unknown"; }

    bool firewallRulePresent(const std::string& device) override {
        // -w 5 waits up to five seconds for the xtables lock instead of failing at once while
        // another iptables call holds it.
        auto out = run("iptables", {"-w", "5", "-S", "INPUT"});
        return out && hasFirewallRule(parseIptables(*out), device);
    }

    std::string firewallProfiles() override {
        auto out = run("iptables", {"-w", "5", "-S"});
        return out ? formatFirewallSummary(parseIptables(*out)) : std::string();
    }

    std::string adapters() override {
        auto out = run("ip", {"-o", "link", "show"});
        return out ? formatAdapters(adapterInfos(parseIpLinks(*out))) : std::string();
    }

    // The count covers every route read from the main table, of all types, before any filtering.
    std::pair<std::string, int> specificRoutes(const std::string& device) override {
        auto out = run("ip", {"-4", "route", "show", "table", "main"});
        if (!out) return {"", 0};
        const auto routes = parseIpRoutes(*out);
        return {formatSpecificRoutes(veltrano::specificRoutes(routeInfos(routes), device)),
                static_cast<int>(routes.size())};
    }

    // With dev given, the listing holds at most that device; a missing device makes ip fail, which
    // gives 0.
    int mtu(const std::string& device) override {
        auto out = run("ip", {"-o", "link", "show", "dev", device});
        if (!out) return 0;
        const auto links = parseIpLinks(*out);
        return links.empty() ? 0 : links.front().mtu;
    }

    Result<std::string> cleanup(const std::string& device) override {
        // The rule list is the only required read: without it the source rules cannot be found, so
        // cleanup fails before changing anything. All later commands ignore their errors, since
        // what is gone already counts as removed.
        auto rules = run("ip", {"rule", "show"});
        if (!rules) return fail(Error::wrap("could not read the routing rules: ", rules.error()));
        (void)run("ip", {"-4", "route", "del", kZeroRoute, "dev", device});
        (void)run("ip", {"-4", "route", "del", kUpperRoute, "dev", device});
        // Any rule in the reserved range is taken as ours whatever its address, and its lookup
        // table is flushed too.
        for (const IpRule& r : parseIpRules(*rules)) {
            if (r.priority < kPolicyRulePriorityMin || r.priority > kPolicyRulePriorityMax)
                continue;
            (void)run("ip", {"rule", "del", "priority", std::to_string(r.priority), "from", r.from,
                             "lookup", r.table});
            (void)run("ip", {"-4", "route", "flush", "table", r.table});
        }
        if (auto fw = run("iptables", {"-w", "5", "-S", "INPUT"})) {
            for (const IptablesRule& r : parseIptables(*fw).rules) {
                // A rule is ours when the word after --comment equals kFirewallComment. It is
                // deleted by repeating its own arguments after -D, so the rules of every device
                // go, not only this one's.
                const auto c = std::find(r.args.begin(), r.args.end(), "--comment");
                if (r.chain != "INPUT" || c == r.args.end() || c + 1 == r.args.end() ||
                    *(c + 1) != kFirewallComment) {
                    continue;
                }
                std::vector<std::string> args = {"-w", "5", "-D", "INPUT"};
                args.insert(args.end(), r.args.begin(), r.args.end());
                (void)run("iptables", args);
            }
        }
        // The capture's chains: a crashed run's queue is gone, and with
        // --queue-bypass its rules would only cost a look-up, but they are ours.
        if (auto mangle = run("iptables", {"-w", "5", "-t", "mangle", "-S"})) {
            std::set<uint16_t> queues;
            // Queue numbers come from chain names and from words of the rules alike, e.g.
            // "VELTRANO-DIVERT-7" gives 7. Text without leading digits yields 0 and is skipped, as
            // are numbers above 65535. The set makes each queue's rules removed once.
            auto queueOf = [&](std::string_view chain) {
                constexpr std::string_view kPrefix = "VELTRANO-DIVERT-";
                if (!chain.starts_with(kPrefix)) return;
                const unsigned long n =
                    std::strtoul(std::string(chain.substr(kPrefix.size())).c_str(), nullptr, 10);
                if (n > 0 && n <= 65535) queues.insert(static_cast<uint16_t>(n));
            };
            for (const IptablesRule& r : parseIptables(*mangle).rules) {
                queueOf(r.chain);
                for (const std::string& a : r.args) queueOf(a);
            }
            for (uint16_t q : queues) (void)removeDivertRules(runner_, "iptables", q);
        }
        // A failing listing of the device is read as the device being gone.
        if (!run("ip", {"-o", "link", "show", "dev", device})) {
            return std::string("Adapter routes and rules removed; no TAP device was left.");
        }
        if (auto r = run("ip", {"link", "delete", "dev", device}); !r) {
            return "Routes removed. Adapter removal: " + r.error().message();
        }
        return std::string("Adapter routes and rules removed and the TAP device deleted.");
    }

    std::vector<std::string> notes() const override {
        MutexLock lock(mu_);
        return notes_;
    }

private:
    // The name must match too, so an ensure call for any other device fails as not configured.
    [[nodiscard]] bool configuredLocked(const std::string& device) const REQUIRES(mu_) {
        return applied_ && applied_->device == device;
    }

    static std::string notConfigured(const std::string& device) {
        return "the adapter " + quote(device) + " is not configured: nothing to ensure";
    }

    void teardownLocked() REQUIRES(mu_) {
        if (!applied_) return;
        // The record is taken out and cleared before any command, so a second call, or one after a
        // failed configure, returns at once.
        const Applied a = std::move(*applied_);
        applied_.reset();
        const std::string& d = a.device;
        // The steps run in exactly the reverse of configure()'s order. The /1 routes go first, so
        // a bound socket never sees its source rule gone while the routes still point into the
        // adapter.
        if (a.routes) {
            (void)run("ip", {"-4", "route", "del", kZeroRoute, "dev", d});
            (void)run("ip", {"-4", "route", "del", kUpperRoute, "dev", d});
        }
        // resolvectl revert drops the DNS servers and domains set on the link.
        if (a.dns) (void)run("resolvectl", {"revert", d});
        for (const auto& [dev, old] : a.rpFilter) {
            (void)run("sysctl", {"-q", "-w", "net/ipv4/conf/" + dev + "/rp_filter=" + old});
        }
        for (const PolicyRule& p : a.rules) removeSourceRule(p);
        // -D with the same rule arguments (and no position) deletes the matching rule.
        if (a.firewall) (void)run("iptables", iptablesArgs("-D", d));
        if (a.broughtUp) (void)run("ip", {"link", "set", "dev", d, "down"});
        if (a.oldMTU > 0)
            (void)run("ip", {"link", "set", "dev", d, "mtu", std::to_string(a.oldMTU)});
        if (a.addrAdded) {
            (void)run("ip", {"addr", "del",
                             std::string(kTunIP) + "/" + std::to_string(kTunPrefixLen), "dev", d});
        }
    }

    // The command's output; a start failure, time-out or non-zero exit is an
    // error naming the command and carrying what it wrote.
    Result<std::string> run(const std::string& program, std::vector<std::string> args) {
        Command cmd{program, std::move(args)};
        auto out = runner_.run(cmd);
        if (!out) {
            return fail(Error::wrap(program + " " + formatList(cmd.args) + ": ", out.error()));
        }
        // A non-zero exit becomes ErrorKind::exists when the output mentions EEXIST. Its trimmed
        // output goes into the message, so notes show what the tool printed.
        if (out->exitCode != 0) {
            return fail(outputSaysExists(out->output) ? ErrorKind::exists : ErrorKind::other,
                        program + " " + formatList(cmd.args) + ": exit status " +
                            std::to_string(out->exitCode) + " (" +
                            std::string(trimSpace(out->output)) + ")");
        }
        return std::move(out->output);
    }

    // iptablesArgs("-I", device) gives {"-w", "5", "-I", "INPUT", "1",
    // ...firewallRuleArgs(device)}; "-D" gets the same words without the position.
    static std::vector<std::string> iptablesArgs(const std::string& op, const std::string& device) {
        std::vector<std::string> args = {"-w", "5", op, "INPUT"};
        // Position 1 puts the rule first in INPUT, ahead of any drop rule.
        if (op == "-I") args.push_back("1");
        for (auto& a : firewallRuleArgs(device)) args.push_back(std::move(a));
        return args;
    }

    // Whether the rule was added (false: it was there already).
    Result<bool> addFirewallRuleLocked(const std::string& device) REQUIRES(mu_) {
        // The chain is checked before inserting, so repeated ensure calls never add a second copy.
        auto out = run("iptables", {"-w", "5", "-S", "INPUT"});
        if (!out) return fail(out.error());
        if (hasFirewallRule(parseIptables(*out), device)) return false;
        if (auto r = run("iptables", iptablesArgs("-I", device)); !r) return fail(r.error());
        // Ownership is marked only for the configured device and only when inserted now;
        // configure() itself runs this after applied_ is set, so its rule is marked.
        if (applied_ && applied_->device == device) applied_->firewall = true;
        return true;
    }

    // A link smaller than the adapter would refuse the relay's wire-sized
    // packets: the adapter takes the smallest MTU of the links it has now.
    void followMTULocked(const std::vector<IpLink>& ipLinks, const std::vector<LinkDev>& links)
        REQUIRES(mu_) {
        // Called only from followLinks() after applied_ was checked.
        const std::string& device = applied_->device;
        const auto dev =
            std::ranges::find_if(ipLinks, [&](const IpLink& l) { return l.name == device; });
        if (dev == ipLinks.end()) return;
        std::vector<int> mtus;
        for (const LinkDev& l : links) mtus.push_back(l.mtu);
        const int mtu = adapterMTU(mtus);
        if (dev->mtu == mtu) return;
        if (auto r = run("ip", {"link", "set", "dev", device, "mtu", std::to_string(mtu)}); !r) {
            noteLocked("adapter MTU left at " + std::to_string(dev->mtu) + ": " +
                       r.error().message());
            return;
        }
        // Only the first change records the old value, so teardown restores the MTU from before
        // configure(). For example, 1500 lowered to 1400 and later to 1300 still restores 1500.
        if (applied_->oldMTU == 0) applied_->oldMTU = dev->mtu;
        noteLocked("MTU " + std::to_string(mtu) + " (the links changed)");
    }

    static uint32_t tableOf(const LinkDev& l) {
        // Index 3 gives table 1003; distinct indexes give distinct tables.
        return kLinkTableBase + static_cast<uint32_t>(l.index);
    }

    // The links that get source rules: physical, with an address and a device.
    std::vector<LinkDev> physicalLinksLocked(const std::string& device,
                                             const std::vector<Link>& links,
                                             const std::vector<IpLink>& ipLinks) REQUIRES(mu_) {
        std::vector<LinkDev> physical;
        std::set<std::string> seen;
        for (const Link& l : links) {
            // The first Link of each name wins and later entries with that name are skipped.
            // Virtual links, links without an address and the adapter itself never get a source
            // rule.
            if (l.isVirtual || l.ip.empty() || l.name == device || !seen.insert(l.name).second)
                continue;
            const auto it = std::find_if(ipLinks.begin(), ipLinks.end(),
                                         [&](const IpLink& x) { return x.name == l.name; });
            if (it == ipLinks.end()) {
                noteLocked("link " + quote(l.name) + " has no device: left out");
                continue;
            }
            physical.push_back({l.name, l.ip, it->index, it->mtu});
        }
        return physical;
    }

    // Deletes by priority, address and table together, so rules at the same priority for other
    // addresses stay. Errors are ignored, since an object already gone needs nothing more.
    void removeSourceRule(const PolicyRule& p) {
        (void)run("ip", {"rule", "del", "priority", std::to_string(kPolicyRulePriority), "from",
                         p.ip, "lookup", std::to_string(p.table)});
        (void)run("ip", {"-4", "route", "flush", "table", std::to_string(p.table)});
    }

    // Links that come and go keep adding notes; the oldest beyond a limit go.
    void noteLocked(std::string text) REQUIRES(mu_) {
        // The 65th note pushes out the first, so notes() shows at most 64, the newest.
        constexpr size_t kNotesKept = 64;
        notes_.push_back(std::move(text));
        if (notes_.size() > kNotesKept) notes_.erase(notes_.begin());
    }

    // Both /1 routes go via kTunGateway at kTunRouteMetric. An "exists" error counts as success,
    // so adding a route that is already there does no harm.
    Result<void> addRoute(const std::string& device, const std::string& prefix) {
        auto r = run("ip", {"-4", "route", "add", prefix, "via", std::string(kTunGateway), "dev",
                            device, "metric", std::to_string(kTunRouteMetric)});
        if (!r && !alreadyThere(r.error())) return fail(r.error());
        return {};
    }

    // Per link a rule "from <its address> lookup <its table>", the table
    // holding the link's own default route and subnet: a socket bound only
    // to the address then leaves on that link although the /1 routes point
    // into the adapter.
    void addSourceRoutingLocked(const std::vector<LinkDev>& links) REQUIRES(mu_) {
        if (links.empty()) return;
        // One listing of the main table serves every link of the call.
        auto out = run("ip", {"-4", "route", "show", "table", "main"});
        if (!out) {
            noteLocked("no source rules: " + out.error().message());
            return;
        }
        const auto main = parseIpRoutes(*out);
        for (const LinkDev& l : links) {
            const uint32_t table = tableOf(l);
            const std::string t = std::to_string(table);
            auto rule = run("ip", {"rule", "add", "from", l.ip, "lookup", t, "priority",
                                   std::to_string(kPolicyRulePriority)});
            // An identical rule already there is accepted and recorded, so it is removed at
            // teardown like one added now.
            if (!rule && !alreadyThere(rule.error())) {
                noteLocked("no source rule for " + quote(l.name) + ": " + rule.error().message());
                continue;
            }
            // Keeps the record free of duplicates when a link is set up again, as on a restore.
            if (std::ranges::none_of(applied_->rules, [&](const PolicyRule& p) {
                    return p.ip == l.ip && p.table == table;
                })) {
                applied_->rules.push_back({l.ip, table});
            }
            // The lowest-metric unicast default on this device is copied; defaults on eth0 at
            // metrics 100 and 600 give the 100 one.
            const IpRoute* best = nullptr;
            for (const IpRoute& r : main) {
                if (r.type == "unicast" && r.prefix == "0.0.0.0/0" && r.dev == l.name &&
                    (best == nullptr || r.metric < best->metric)) {
                    best = &r;
                }
            }
            // replace rather than add, so refilling a table that still holds a default succeeds.
            std::vector<std::string> def = {"-4", "route", "replace", "default"};
            // A default without a gateway is copied as device-only.
            if (best != nullptr && !best->via.empty()) def.insert(def.end(), {"via", best->via});
            def.insert(def.end(), {"dev", l.name, "table", t});
            // Without a default route of its own the link can only reach
            // what is on it, which is what a device-bound send assumes too.
            if (best == nullptr) {
                noteLocked("link " + quote(l.name) + " has no default route: on-link");
                // The stale mark makes a later followLinks() try again once the link has carrier;
                // a default found then clears it.
                applied_->stale.insert(l.name);
            } else {
                applied_->stale.erase(l.name);
            }
            if (auto r = run("ip", def); !r) {
                noteLocked("no source route for " + quote(l.name) + ": " + r.error().message());
            }
            // The link's on-link subnets are copied with its address as source, so the table alone
            // reaches the neighbours and the gateway.
            for (const IpRoute& r : main) {
                if (r.type != "unicast" || r.dev != l.name || r.scope != "link" ||
                    r.prefix == "0.0.0.0/0") {
                    continue;
                }
                (void)run("ip", {"-4", "route", "replace", r.prefix, "dev", l.name, "src", l.ip,
                                 "table", t});
            }
        }
    }

    // Strict reverse-path filtering (1) would drop replies whose way back
    // the kernel sees elsewhere; loose (2) only asks that some route exists.
    // The effective mode is the larger of "all" and the device's.
    void loosenReversePathLocked(const std::vector<LinkDev>& links) REQUIRES(mu_) {
        if (links.empty()) return;
        auto all = run("sysctl", {"-n", "net/ipv4/conf/all/rp_filter"});
        if (!all) {
            noteLocked("reverse-path filtering not checked: " + all.error().message());
            return;
        }
        // The values are compared as text, which orders the single digits 0, 1 and 2 as numbers
        // do. all=1 with device 0 gives 1, so the device is set to 2; all=2 leaves it alone.
        const std::string allValue(trimSpace(*all));
        for (const LinkDev& l : links) {
            auto cur = run("sysctl", {"-n", "net/ipv4/conf/" + l.name + "/rp_filter"});
            // A device whose value cannot be read is skipped without a note.
            if (!cur) continue;
            const std::string value(trimSpace(*cur));
            if (std::max(allValue, value) != "1") continue;
            if (auto r = run("sysctl", {"-q", "-w", "net/ipv4/conf/" + l.name + "/rp_filter=2"});
                !r) {
                noteLocked("strict reverse-path filtering left on " + quote(l.name) + ": " +
                           r.error().message());
                continue;
            }
            applied_->rpFilter.emplace_back(l.name, value);
            noteLocked("loose reverse-path filtering on " + quote(l.name));
        }
    }

    void addDNSLocked(const std::string& device) REQUIRES(mu_) {
        // Always callable: the constructor fills in a check when none was given.
        if (!env_.resolvedRunning()) {
            noteLocked(
                "DNS left as it is: systemd-resolved does not run (for this network namespace)");
            return;
        }
        // The domain is set only after the servers succeeded. "~." makes this link the routing
        // domain for every name, so resolved sends all queries to these servers.
        auto r = run("resolvectl", {"dns", device, std::string(kTunDNS1), std::string(kTunDNS2)});
        if (r) r = run("resolvectl", {"domain", device, "~."});
        // Even a half-done setting is reverted at tear-down.
        applied_->dns = true;
        if (!r) noteLocked("DNS not set: " + r.error().message());
    }

    // Every command of every method goes through it; it must outlive this object.
    CommandRunner& runner_;
    NetConfigEnv env_;
    // Guards applied_ and notes_. Held for the whole of configure, teardown,
    // followLinks, the ensure calls and setPrivateProfile, commands
    // included, so that a late ensure on the probe task and a tear-down are
    // one before the other. The probes and cleanup() keep no state and run
    // without it.
    mutable Mutex mu_;
    std::optional<Applied> applied_ GUARDED_BY(mu_);
    std::vector<std::string> notes_ GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<NetConfig> makeNetConfig(CommandRunner& runner, NetConfigEnv env) {
    return std::make_unique<IpNetConfig>(runner, std::move(env));
}

}  // namespace veltrano
