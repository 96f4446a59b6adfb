// Shallow parsers for the IPv4, TCP and UDP headers and the four checksum
// routines. They run several times for every relayed packet: nothing is
// copied (payloads and addresses are views into the caller's buffer) and
// nothing is allocated on success. Pure functions, no state, no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/error.h"
#include "common/ipv4.h"

namespace veltrano {

using ConstBytes = std::span<const uint8_t>;
using MutableBytes = std::span<uint8_t>;
using Bytes = std::vector<uint8_t>;

// Big-endian fields; the caller has checked the length.
[[nodiscard]] inline uint16_t be16(ConstBytes b, size_t at) {
    return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}
[[nodiscard]] inline uint32_t be32(ConstBytes b, size_t at) {
    return static_cast<uint32_t>(b[at]) << 24 | static_cast<uint32_t>(b[at + 1]) << 16 |
           static_cast<uint32_t>(b[at + 2]) << 8 | b[at + 3];
}
inline void put16(MutableBytes b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

inline constexpr uint8_t tcpFIN = 1;
inline constexpr uint8_t tcpSYN = 2;
inline constexpr uint8_t tcpRST = 4;
inline constexpr uint8_t tcpPSH = 8;
inline constexpr uint8_t tcpACK = 16;

inline constexpr uint8_t protoICMP = 1;
inline constexpr uint8_t protoTCP = 6;
inline constexpr uint8_t protoUDP = 17;

[[nodiscard]] constexpr bool isSynAck(uint8_t flags) { return (flags & 0x12) == 0x12; }

struct ipv4Header {
    int Version = 4;
    int IHL = 0;       // header length in bytes (20..60)
    int TotalLen = 0;  // the total-length field when plausible, else the buffer length
    int Protocol = 0;
    ConstBytes Src;  // 4 bytes, in the packet
    ConstBytes Dst;  // 4 bytes, in the packet
};

struct tcpHeader {
    uint16_t SrcPort = 0;
    uint16_t DstPort = 0;
    uint32_t Seq = 0;
    uint32_t Ack = 0;
    int DataOffset = 0;  // header length in bytes
    uint8_t Flags = 0;
    uint16_t Window = 0;
    uint16_t MSS = 0;  // 0 without the option
    uint8_t WS = 0;    // window-scale shift, 0 without the option
    bool WSOffered = false;
    bool SACK = false;  // SACK permitted
};

struct udpHeader {
    uint16_t SrcPort = 0;
    uint16_t DstPort = 0;
    uint16_t Length = 0;  // as found, never checked
};

template <class Header>
struct Parsed {
    Header header;
    ConstBytes payload;  // a view into the parsed bytes
};

// Errors: "packet too short for IPv4 (N bytes)", "not IPv4 (version N)",
// "bad IPv4 header length N". The payload is bytes IHL..TotalLen.
[[nodiscard]] Result<Parsed<ipv4Header>> parseIPv4(ConstBytes packet);
// Errors: "TCP segment too short (N bytes)", "bad TCP header length N".
// Malformed options end the option scan silently.
[[nodiscard]] Result<Parsed<tcpHeader>> parseTCP(ConstBytes segment);
// Error: "UDP datagram too short (N bytes)". The payload runs to the end of
// the bytes given, whatever the length field says.
[[nodiscard]] Result<Parsed<udpHeader>> parseUDP(ConstBytes datagram);

// What one parse of an IPv4 packet tells every stage after it: the
// addressing, the fragment fields and the fixed fields of its transport
// header. Plain values, so it stays true of the packet as it was read while
// the packet itself is rewritten in place.
struct PacketView {
    uint8_t proto = 0;
    uint8_t tcpFlags = 0;
    uint8_t icmpType = 0;
    uint16_t ihl = 0;       // header bytes (20..60)
    uint16_t totalLen = 0;  // the total-length field when plausible, else the buffer length
    uint16_t id = 0;        // the identification field
    uint16_t fragment = 0;  // the flags and fragment offset field
    IPv4 src, dst;
    // TCP/UDP: the ports; an ICMP echo: both are its identifier.
    uint16_t srcPort = 0, dstPort = 0;
    uint32_t seq = 0, ack = 0;  // TCP
    uint16_t tcpHeaderLen = 0;  // TCP: the data offset in bytes
    // A first piece (or a whole datagram) whose transport header is there
    // whole: 20+ valid bytes of TCP, 8 of UDP, 8 of ICMP.
    bool transport = false;

    [[nodiscard]] uint16_t fragmentOffset() const { return fragment & 0x1FFF; }  // 8-byte units
    [[nodiscard]] bool moreFragments() const { return (fragment & 0x2000) != 0; }
    [[nodiscard]] bool isFragment() const { return fragmentOffset() != 0 || moreFragments(); }
    // The transport bytes of `packet` (the packet this view was made of).
    [[nodiscard]] ConstBytes transportOf(ConstBytes packet) const {
        return packet.subspan(ihl, static_cast<size_t>(totalLen) - ihl);
    }
};

// The view of an IPv4 packet; fails as parseIPv4 does. A broken or missing
// transport header is no failure: `transport` stays false.
[[nodiscard]] Result<PacketView> viewPacket(ConstBytes packet);

// The four bytes of a 4-byte or IPv4-mapped 16-byte address; nullopt for
// any other form.
[[nodiscard]] std::optional<ConstBytes> asIPv4(ConstBytes addr);

// The folded 16-bit one's-complement sum (RFC 1071), not complemented; an
// odd last byte counts as the high half of a zero-padded word.
[[nodiscard]] uint16_t checksum(ConstBytes data);

// Each fills its checksum field in place. Callers have parsed the packet,
// which guarantees the minimum lengths (12, 18, 8 and 4 bytes).
void ipChecksum(MutableBytes header);
// Addresses in 4-byte form, or 16-byte IPv4-mapped form (reduced to their
// last four bytes); any other form counts as four zero bytes.
void tcpChecksum(ConstBytes src, ConstBytes dst, MutableBytes segment);
// As tcpChecksum; a computed 0 is written as 0xFFFF (0 means "none").
void udpChecksum(ConstBytes src, ConstBytes dst, MutableBytes datagram);
void icmpChecksum(MutableBytes message);
// The checksum stored at `at` in `b` brought up to date after the bytes
// `before` became `after` (same length, even, within what the checksum
// covers), without reading the rest of what it covers (RFC 1624): for a
// fragment, whose checksum covers bytes that are not there, and for the
// partial packet an ICMP error quotes. With `zeroMeansNone` (UDP) a 0 stays
// 0 and a computed 0 is written as 0xFFFF.
void adjustChecksum(MutableBytes b, size_t at, ConstBytes before, ConstBytes after,
                    bool zeroMeansNone = false);

}  // namespace veltrano
