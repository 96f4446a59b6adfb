// The relay's one way out to the OS: sending on a link, writing into the
// virtual device, and ending the packets the capture handed over. The
// adapter implements it with the device and the capture it opened
// (adapter/packet_path.h); the relay's tests with a fake.
//
// Every method is called on the packet path, from the device's reading task
// and the capture's task at once: none may wait for I/O other than its own
// send or write, nor for a lock another task holds for longer than a copy.
#pragma once

#include <cstdint>

#include "common/error.h"
#include "links/links.h"
#include "relay/divert.h"
#include "traffic/packet.h"

namespace veltrano {

class PacketIO {
public:
    virtual ~PacketIO() = default;
    // Sends a rewritten packet out on `link`. `segmentSize` is 0 for a
    // packet of wire size; otherwise the packet is one TCP segment bigger
    // than the wire (checksums possibly left open), to leave as segments of
    // that many payload bytes.
    [[nodiscard]] virtual Result<void> send(ConstBytes packet, const Link& link,
                                            uint16_t segmentSize) = 0;
    // Delivers a packet the engine found local (a private destination),
    // through the OS by way of `link`; by default the same as a send.
    [[nodiscard]] virtual Result<void> sendLocal(ConstBytes packet, const Link& link,
                                                 uint16_t segmentSize) {
        return send(packet, link, segmentSize);
    }
    // Writes one whole Ethernet frame into the device.
    [[nodiscard]] virtual Result<void> writeFrame(ConstBytes frame) = 0;
    // Writes a packet made or translated here, its checksums just computed,
    // behind `ethHeader` without joining the two first.
    [[nodiscard]] virtual Result<void> writePacket(ConstBytes ethHeader, ConstBytes packet) = 0;
    // Puts a captured packet back into the OS unchanged.
    [[nodiscard]] virtual Result<void> reinject(const CapturedPacket& packet) = 0;
    // Ends a captured packet that goes no further (translated, dropped, or
    // not deliverable). Where the capture holds packets until told (Linux),
    // every captured packet ends in exactly one of this and reinject(). A
    // translated packet's bytes hold the translation by then: the verdict
    // goes by `addr`.
    virtual void release(const CapturedPacket& packet) = 0;
};

}  // namespace veltrano
