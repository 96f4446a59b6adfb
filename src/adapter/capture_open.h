// Opening a capture on this machine: the OS side of the capture interface
// in relay/divert.h, and what the capture should catch for a set of links.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "links/links.h"
#include "relay/divert.h"

namespace veltrano {

// What a capture handle may offer beyond DivertHandle where the OS has it
// (Linux): the packets of one wake-up handed over together, the verdicts
// given for them as runs, and a run of packets to one link sent in one
// call (sendmmsg). Where a handle is not one, its users go one packet at a
// time through DivertHandle.
class DivertBatchIO {
public:
    virtual ~DivertBatchIO() = default;
    // Waits for a packet as recv() does, then takes the packets already
    // waiting behind it, appending at most `most` to `out` in all. The
    // verdicts the calling task gives until its next recvBatch() are kept
    // and given then, before it waits, in as few calls as they allow (and
    // at the latest when the handle closes); those of any other task are
    // given at once. After a recv() on the handle, all are given at once.
    [[nodiscard]] virtual Result<void> recvBatch(std::vector<CapturedPacket>& out, size_t most) = 0;
    // Each packet as sendOutbound with no segment size would send it, in
    // order; one error for every packet that did not go.
    [[nodiscard]] virtual std::vector<Error> sendRun(std::span<const ConstBytes> packets,
                                                     const std::string& linkName) = 0;
};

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
