// The virtual Ethernet adapter the OS routes its internet traffic into:
// TAP-Windows on Windows, /dev/net/tun (IFF_TAP) on Linux, named "Veltrano".
// The relay only sees this interface; opening the device is the OS side's
// (adapter/tap_open.h).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "common/error.h"
#include "traffic/packet.h"

namespace veltrano {

using MacAddr = std::array<uint8_t, 6>;

// What one read() put into the caller's buffer.
struct TapFrame {
    size_t size = 0;
    // 0 for a frame of wire size with its checksums complete. Otherwise the
    // frame holds one TCP/IPv4 segment bigger than the wire, its checksums
    // possibly left open, that stands for segments of this many payload
    // bytes; whoever sends it cuts it, or has it cut, and fills them in.
    uint16_t segmentSize = 0;
};

class TapDevice {
public:
    virtual ~TapDevice() = default;
    // One Ethernet frame into `buffer`; fails once the device is closed.
    [[nodiscard]] virtual Result<TapFrame> read(MutableBytes buffer) = 0;
    [[nodiscard]] virtual Result<void> write(ConstBytes frame) = 0;
    // The frame of `packet` behind `ethHeader`, without joining the two
    // first. `checksumsComputed`: the packet's checksums were just computed
    // here, not carried along, so the OS need not verify them again.
    [[nodiscard]] virtual Result<void> writePacket(ConstBytes ethHeader, ConstBytes packet,
                                                   bool checksumsComputed) {
        (void)checksumsComputed;
        Bytes frame(ethHeader.begin(), ethHeader.end());
        frame.insert(frame.end(), packet.begin(), packet.end());
        return write(frame);
    }
    [[nodiscard]] virtual MacAddr mac() const = 0;
    // Media "connected" (Linux: the link set up) or not.
    [[nodiscard]] virtual Result<void> setMediaStatus(bool connected) = 0;
    // Ends a blocked read(); idempotent.
    virtual void close() = 0;
};

}  // namespace veltrano
