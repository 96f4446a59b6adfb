// The resets that end a conversation whose mapping is gone. An application
// that only receives would otherwise wait for ever on a link that failed:
// reset, it reconnects at once, and the new connection takes a working link.
#pragma once

#include <cstdint>
#include <optional>

#include "common/ipv4.h"
#include "relay/nat.h"
#include "traffic/packet.h"

namespace veltrano {

// An IPv4 TCP segment with RST set (and ACK with `ack`, when given), no
// payload, its checksums computed.
[[nodiscard]] Bytes tcpReset(IPv4 src, uint16_t srcPort, IPv4 dst, uint16_t dstPort, uint32_t seq,
                             std::optional<uint32_t> ack);

struct ConversationResets {
    // For the local OS, from the remote end: to write into the adapter.
    Bytes toClient;
    // For the remote end, from the mapped address and port: to send on the
    // mapped link.
    Bytes toServer;
};

// The resets of a TCP entry, each carrying the sequence number its receiver
// expects next; a side whose number was never seen gets none (an empty
// packet), since a reset with any other number would be ignored.
[[nodiscard]] ConversationResets resetsFor(const NatEntry& entry);

}  // namespace veltrano
