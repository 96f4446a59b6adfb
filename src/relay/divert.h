// Capturing the replies that arrive on the links, putting packets back, and
// sending packets out on a chosen link. Windows does this through WinDivert;
// Linux through an NFQUEUE fed by iptables rules of our own, and raw or
// packet sockets on a link's device. What a handle captures is a value
// (CaptureSpec); opening one is the OS side's (adapter/capture_open.h).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/ipv4.h"
#include "relay/nat.h"
#include "traffic/packet.h"

namespace veltrano {

// What a capture catches: the inbound IPv4 packets addressed to one of
// these link addresses, neither looped back nor sent by the relay itself.
// With no address it catches nothing (the handle still sends). Each OS side
// makes its own rules from it: iptables rules on Linux, a filter text on
// Windows.
struct CaptureSpec {
    std::vector<IPv4> addresses;  // no duplicates; their order is kept
    bool operator==(const CaptureSpec&) const = default;
    [[nodiscard]] bool empty() const { return addresses.empty(); }
    // The addresses for people to read ("10.1.0.2, 10.2.0.2").
    [[nodiscard]] std::string text() const {
        std::string out;
        for (const IPv4 ip : addresses) {
            if (!out.empty()) out += ", ";
            out += ip.text();
        }
        return out;
    }
    // Adds `ip` unless it is there already.
    void add(IPv4 ip) {
        if (std::ranges::find(addresses, ip) == addresses.end()) addresses.push_back(ip);
    }
};

// What is kept of a captured packet so that it can be put back later. The
// portable code reads only the interface index; the rest belongs to the OS
// side that captured the packet.
struct InjectAddr {
    // Which open capture holds the verdict (a capture's own packet numbers
    // restart with every handle, so a number alone could name another
    // handle's packet); 0 where the platform needs no such mark.
    uint64_t captureId = 0;
    // The capture's own number for the packet (Linux: the queue's packet id,
    // its verdict pending until given).
    uint32_t packetId = 0;
    uint32_t ifIndex = 0;  // the interface the packet arrived on, 0 when not known
    // The OS side's own record of where the packet came from (Windows: the
    // address record without its timestamp), put back with the packet.
    std::array<uint8_t, 72> record{};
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
