// Opening a capture on this machine: the OS side of the capture interface
// in relay/divert.h, and what the capture should catch for a set of links.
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

// The capture for the replies of these links: their addresses in order,
// duplicates and links without a (valid) address left out.
[[nodiscard]] CaptureSpec captureFor(const std::vector<Link>& links);

// What messages call the capture on this platform ("WinDivert" on Windows).
[[nodiscard]] std::string_view captureName();

// Whether capture can work here: (true, "") or (false, why not).
[[nodiscard]] std::pair<bool, std::string> divertAvailable();
// Opens a capture for `spec`; an empty one captures nothing (the handle
// still sends). Linux: one NFQUEUE of its own, fed by an iptables chain of
// its own in the mangle table, matching each address on the device that
// carries it; an address on no device fails the open. The rules, the queue
// and the send sockets belong to the network namespace of the thread that
// opens; close() removes exactly that handle's rules.
[[nodiscard]] Result<std::unique_ptr<DivertHandle>> divertOpen(const CaptureSpec& spec);

}  // namespace veltrano
