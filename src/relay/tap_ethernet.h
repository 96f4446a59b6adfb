// The Ethernet and ARP formats of the virtual adapter: the frames the OS
// writes into it, the ARP replies the relay answers with, and the frames it
// writes back. Pure functions, no state.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/error.h"
#include "relay/tap_device.h"
#include "traffic/packet.h"

namespace veltrano {

inline constexpr size_t ethHeaderLen = 14;  // destination, source, EtherType (big-endian)
inline constexpr uint16_t ethTypeIPv4 = 0x0800;
inline constexpr uint16_t ethTypeARP = 0x0806;
inline constexpr size_t arpPacketLen = 28;  // Ethernet/IPv4 ARP
inline constexpr uint16_t arpOpcodeRequest = 1;
inline constexpr uint16_t arpOpcodeReply = 2;
// Capacity of each of the relay's hold queues.
inline constexpr size_t holdMax = 512;
// One read of the device takes at most this many bytes.
inline constexpr size_t tapReadBufferSize = 65536;

// The source of every frame the relay writes into the adapter: a locally
// administered address no real neighbour has.
inline constexpr MacAddr tapGatewayMAC{0x02, 0x00, 0x5E, 0x00, 0x00, 0x01};
inline constexpr MacAddr ethBroadcastMAC{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

using IPv4Bytes = std::array<uint8_t, 4>;

struct EthernetFrame {
    MacAddr dst{};
    MacAddr src{};
    uint16_t etherType = 0;
    ConstBytes payload;  // a view into the frame: everything after the header, padding included
};

struct ArpPacket {
    uint16_t hwType = 0;
    uint16_t protoType = 0;
    uint16_t opcode = 0;
    MacAddr senderMAC{};
    IPv4Bytes senderIP{};
    MacAddr targetMAC{};
    IPv4Bytes targetIP{};
};

// Error: "ethernet frame too short (N bytes)" below 14 bytes.
[[nodiscard]] Result<EthernetFrame> parseEthernetFrame(ConstBytes frame);

// Errors, checked in this order: "ARP packet too short (N bytes)",
// "ARP for non-Ethernet/IPv4 (hwType=N protoType=0xNNNN)",
// "ARP with unexpected address lengths (hw=N proto=N)". Bytes after the 28
// (Ethernet padding) are ignored.
[[nodiscard]] Result<ArpPacket> parseARP(ConstBytes payload);

// A 28-byte Ethernet/IPv4 ARP reply. An address in 16-byte IPv4-mapped form
// counts as its last four bytes; any other form that is not IPv4 as zeros.
[[nodiscard]] Bytes buildARPReply(const MacAddr& senderMAC, ConstBytes senderIP,
                                  const MacAddr& targetMAC, ConstBytes targetIP);

// A new frame: the 14-byte header, then the payload as given (no padding).
[[nodiscard]] Bytes ethernetFrame(const MacAddr& dst, const MacAddr& src, uint16_t etherType,
                                  ConstBytes payload);
using EthernetHeader = std::array<uint8_t, 14>;
[[nodiscard]] EthernetHeader ethernetHeader(const MacAddr& dst, const MacAddr& src,
                                            uint16_t etherType);

// "02-00-5E-00-00-01": upper-case hex bytes joined by "-".
[[nodiscard]] std::string formatMAC(const MacAddr& mac);

}  // namespace veltrano
