// The offload header the Linux TAP device puts before every frame once it
// is asked to (IFF_VNET_HDR): the OS may then hand over one TCP segment of up
// to 64 KiB for many wire-sized ones, and leave transport checksums for the
// "device" to finish. Such frames are completed, or cut to wire size, here
// wherever nothing downstream will do it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/error.h"
#include "traffic/packet.h"

namespace veltrano {

// struct virtio_net_hdr as the TAP device writes it (little-endian).
struct VnetHeader {
    static constexpr size_t kSize = 10;
    static constexpr uint8_t kNeedsChecksum = 1;
    static constexpr uint8_t kDataValid = 2;
    static constexpr uint8_t kGsoNone = 0;
    static constexpr uint8_t kGsoTCPv4 = 1;

    uint8_t flags = 0;
    uint8_t gsoType = kGsoNone;
    uint16_t hdrLen = 0;
    uint16_t gsoSize = 0;
    uint16_t csumStart = 0;
    uint16_t csumOffset = 0;

    [[nodiscard]] static VnetHeader read(ConstBytes ten);
};

// The Ethernet frames an offloaded frame stands for, each a complete IPv4
// packet with valid checksums: the frame itself when there is nothing to do
// (also for anything that is not IPv4), the frame with its transport
// checksum filled in, or one frame per gsoSize bytes of TCP payload (the
// IPv4 identification counting up, FIN and PSH on the last piece only, CWR
// on the first). Fails on an offload it does not know and on a frame too
// short for what its header claims.
[[nodiscard]] Result<std::vector<Bytes>> expandOffloadedFrame(ConstBytes frame,
                                                              const VnetHeader& header);

// The same cut for one TCP/IPv4 segment behind `linkHeader` bytes of link
// header (0 for a bare IP packet, copied into every piece): pieces of at
// most `mss` payload bytes, each with valid checksums.
[[nodiscard]] Result<std::vector<Bytes>> splitTcpSegment(ConstBytes packet, size_t linkHeader,
                                                         size_t mss);

}  // namespace veltrano
