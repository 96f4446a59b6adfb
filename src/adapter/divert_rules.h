// The iptables rules that feed the Linux capture queue. Pure argument
// building over a CommandRunner, so that the exact commands are checked
// without root.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/process.h"

namespace veltrano {

// One captured address, matched only on the device it arrives by: packets
// the relay writes into its own adapter must not enter the queue again.
struct DivertRule {
    std::string device;
    std::string address;
    bool operator==(const DivertRule&) const = default;
};

// The chain of one queue in the mangle table: "VELTRANO-DIVERT-<queue>".
[[nodiscard]] std::string divertChainName(uint16_t queue);

// Creates the queue's chain (emptying one that a crashed run left behind),
// fills it with one NFQUEUE rule per entry (after a rule that lets the TCP
// packets of local sockets pass by, where the kernel has the socket match)
// and jumps to it from the top of
// PREROUTING. `iptables` is the program to run. On failure what was made
// is removed again and the error names the command that failed.
[[nodiscard]] Result<void> installDivertRules(CommandRunner& runner, const std::string& iptables,
                                              uint16_t queue, const std::vector<DivertRule>& rules);

// Removes the jump, the rules and the chain of `queue`, and nothing else.
// Every step is tried; the first failure is returned.
[[nodiscard]] Result<void> removeDivertRules(CommandRunner& runner, const std::string& iptables,
                                             uint16_t queue);

}  // namespace veltrano
