// Capturing the replies that arrive on the links, putting packets back, and
// sending packets out on a chosen link. Windows does this through WinDivert;
// Linux through an NFQUEUE fed by iptables rules of our own, and raw or
// packet sockets on a link's device. The relay only sees this interface;
// opening a handle is the OS side's (adapter/divert.h).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "relay/nat.h"
#include "traffic/packet.h"

namespace veltrano {

// What is kept of a captured packet so that it can be put back later. On
// Windows the address record without its timestamp; on Linux the queue's
// packet id (its verdict is pending until accepted or dropped).
struct InjectAddr {
    uint32_t layerEvent = 0;
    uint32_t reserved2 = 0;
    std::array<uint8_t, 64> data{};
    uint32_t queueId = 0;  // Linux: the NFQUEUE packet id
    // Linux: which open capture holds the verdict (ids restart with every
    // queue, so an id alone could name another handle's packet).
    uint64_t captureId = 0;
    [[nodiscard]] uint32_t ifIdx() const {
        return uint32_t{data[0]} | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16 |
               uint32_t{data[3]} << 24;
    }
    void setIfIdx(uint32_t index) {
        for (int i = 0; i < 4; ++i)
            data[static_cast<size_t>(i)] = static_cast<uint8_t>(index >> (8 * i));
    }
};

struct CapturedPacket {
    Bytes data;
    InjectAddr addr;
    bool outbound = false;
    bool impostor = false;
};

// One open capture. recv() blocks until a packet arrives or the handle is
// closed (then it fails). Every captured packet must end in exactly one of
// reinject() or release(); Linux holds it in the kernel until then, but not
// for ever: a verdict still pending after a few seconds, or when the handle
// closes, becomes a drop, and a later reinject() of it fails.
// All methods are thread-safe and may overlap (close() included); the
// object itself must outlive every call in progress on it.
class DivertHandle {
public:
    virtual ~DivertHandle() = default;
    [[nodiscard]] virtual Result<CapturedPacket> recv() = 0;
    // Puts a captured packet back into the OS unchanged.
    [[nodiscard]] virtual Result<void> reinject(const CapturedPacket& packet) = 0;
    // The relay took the packet over (translated it): the original goes no further.
    virtual void release(const CapturedPacket& packet) = 0;
    // Sends a packet out on the link whose interface is named `linkName`.
    // With a `segmentSize`, the packet is one TCP segment bigger than the
    // wire (its checksums possibly left open) that leaves as segments of at
    // most that many payload bytes, each with valid checksums.
    [[nodiscard]] virtual Result<void> sendOutbound(ConstBytes packet, const std::string& linkName,
                                                    uint16_t segmentSize) = 0;
    // Ends a blocked recv(); idempotent.
    virtual void close() = 0;
    // What the packets of this handle carry in addr.captureId (0 where the
    // platform needs no such mark).
    [[nodiscard]] virtual uint64_t captureId() const { return 0; }
};

}  // namespace veltrano
