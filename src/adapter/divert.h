// Opening a capture on this machine, and the filter texts that say what it
// captures: the OS side of the capture interface in relay/divert.h. The
// texts are in WinDivert's filter language; the Linux backend accepts only
// the ones written here and builds its rules from their addresses.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "links/links.h"
#include "relay/divert.h"

namespace veltrano {

// The capture filters: inbound IPv4 to the given link addresses only.
[[nodiscard]] std::string divertInboundFilter(const Link& link);
[[nodiscard]] std::string divertInboundFilterMulti(const std::vector<Link>& links);

// The addresses a filter text of the two functions above captures, in its
// order, duplicates removed; empty for the empty filter. Any other text is
// an error (the Linux backend builds its rules from these addresses alone).
[[nodiscard]] Result<std::vector<std::string>> divertFilterAddresses(std::string_view filter);

// What messages call the capture on this platform ("WinDivert" on Windows).
[[nodiscard]] std::string_view captureName();

// Whether capture can work here: (true, "") or (false, why not).
[[nodiscard]] std::pair<bool, std::string> divertAvailable();
// Opens a capture for a filter text as the two functions above write it;
// the empty filter captures nothing (the handle still sends). Linux: one
// NFQUEUE of its own, fed by an iptables chain of its own in the mangle
// table, matching each address on the device that carries it; an address on
// no device fails the open. The rules, the queue and the send sockets belong
// to the network namespace of the thread that opens; close() removes
// exactly that handle's rules.
[[nodiscard]] Result<std::unique_ptr<DivertHandle>> divertOpen(std::string_view filter);

}  // namespace veltrano
