#include "adapter/divert_rules.h"

#include <chrono>

#include "common/format.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;

// -w: wait for the xtables lock instead of failing while another program
// (a firewall manager, a second handle) changes the tables.
Command iptablesCommand(const std::string& iptables, std::vector<std::string> args) {
    std::vector<std::string> full = {"-w", "5", "-t", "mangle"};
    full.insert(full.end(), args.begin(), args.end());
    return Command{iptables, std::move(full), 15s};
}

// The command's exit status, or an error when it could not run at all.
Result<CommandOutput> run(CommandRunner& runner, const Command& command) {
    auto out = runner.run(command);
    if (!out) return fail(Error::wrap("could not run " + command.program + ": ", out.error()));
    return out;
}

Error commandFailed(const Command& command, const CommandOutput& out) {
    return Error(command.program + " " + formatList(command.args) + " failed (exit " +
                 std::to_string(out.exitCode) + "): " + std::string(trimSpace(out.output)));
}

// Runs a command that must succeed.
Result<void> must(CommandRunner& runner, const Command& command) {
    auto out = run(runner, command);
    if (!out) return fail(out.error());
    if (out->exitCode != 0) return fail(commandFailed(command, *out));
    return {};
}

Result<void> install(CommandRunner& runner, const std::string& iptables, uint16_t queue,
                     const std::vector<DivertRule>& rules) {
    const std::string chain = divertChainName(queue);
    const Command create = iptablesCommand(iptables, {"-N", chain});
    auto created = run(runner, create);
    if (!created) return fail(created.error());
    if (created->exitCode != 0) {
        // Most likely left by a run that ended without cleaning up: reuse it.
        if (auto flushed = must(runner, iptablesCommand(iptables, {"-F", chain})); !flushed) {
            return fail(commandFailed(create, *created));
        }
    }
    // A packet of a connection that a local socket holds (the program's own
    // downloads and probes, anything bound to a link) is not the relay's:
    // it would only cross into the queue and back to be let through, at a
    // system call each way for every packet. The relay's own ports are bound
    // but never connected, so its conversations are not matched. A kernel
    // without the socket match still captures, only at that cost.
    (void)run(runner, iptablesCommand(iptables,
                                      {"-A", chain, "-p", "tcp", "-m", "socket", "-j", "RETURN"}));
    for (const DivertRule& rule : rules) {
        auto added =
            must(runner, iptablesCommand(iptables, {"-A", chain, "-i", rule.device, "-d",
                                                    rule.address, "-j", "NFQUEUE", "--queue-num",
                                                    std::to_string(queue), "--queue-bypass"}));
        if (!added) return added;
    }
    auto present = run(runner, iptablesCommand(iptables, {"-C", "PREROUTING", "-j", chain}));
    if (!present) return fail(present.error());
    if (present->exitCode == 0) return {};
    return must(runner, iptablesCommand(iptables, {"-I", "PREROUTING", "1", "-j", chain}));
}

}  // namespace

std::string divertChainName(uint16_t queue) { return "VELTRANO-DIVERT-" + std::to_string(queue); }

Result<void> installDivertRules(CommandRunner& runner, const std::string& iptables, uint16_t queue,
                                const std::vector<DivertRule>& rules) {
    auto installed = install(runner, iptables, queue, rules);
    if (!installed) {
        (void)removeDivertRules(runner, iptables, queue);
        return fail(Error::wrap("could not install the capture rules: ", installed.error()));
    }
    return {};
}

Result<void> removeDivertRules(CommandRunner& runner, const std::string& iptables, uint16_t queue) {
    const std::string chain = divertChainName(queue);
    Result<void> first;
    const auto note = [&](Result<void> r) {
        if (!r && first)
            first = fail(Error::wrap("could not remove the capture rules: ", r.error()));
    };
    // One jump is ours; a second would only come from a run that failed
    // half-way, and any jump left would keep the chain from being deleted.
    for (int i = 0; i < 4; ++i) {
        auto out = run(runner, iptablesCommand(iptables, {"-D", "PREROUTING", "-j", chain}));
        if (!out) {
            note(fail(out.error()));
            break;
        }
        if (out->exitCode != 0) break;
    }
    note(must(runner, iptablesCommand(iptables, {"-F", chain})));
    note(must(runner, iptablesCommand(iptables, {"-X", chain})));
    return first;
}

}  // namespace veltrano
