// Test packets: IPv4 with TCP, UDP or ICMP echo, built with valid checksums,
// and an independent checksum check for what the code under test rewrote.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "traffic/packet.h"

namespace veltrano::testing {

// An IPv4 packet (20-byte header, TTL 64, DF) around `transport`, with the
// header checksum filled and the transport checksum left as given.
Bytes ipv4Packet(uint8_t proto, const Bytes& transport, std::string_view src, std::string_view dst);

struct Tcp {
    uint16_t srcPort = 40000;
    uint16_t dstPort = 443;
    uint8_t flags = tcpSYN;
    uint32_t seq = 1;
    uint32_t ack = 0;
    Bytes payload{};
};
Bytes tcpPacket(std::string_view src, std::string_view dst, const Tcp& tcp);
Bytes udpPacket(std::string_view src, uint16_t srcPort, std::string_view dst, uint16_t dstPort,
                const Bytes& payload = {'h', 'i'});
// An ICMP echo request (type 8) or reply (type 0) with 8 payload bytes.
Bytes icmpEcho(std::string_view src, std::string_view dst, uint8_t type, uint16_t identifier,
               uint16_t sequence = 1);

// An ICMP error (destination unreachable, time exceeded, ...) from `src` to
// `dst` quoting the first `quoted` bytes of `about`; `rest` fills bytes 4..7
// (the next-hop MTU of "fragmentation needed").
Bytes icmpError(std::string_view src, std::string_view dst, uint8_t type, uint8_t code,
                const Bytes& about, size_t quoted, uint16_t rest = 0);
// `packet` cut into fragments of at most `piece` payload bytes (a multiple
// of 8), each with its own header checksum, as a sender's stack would.
std::vector<Bytes> fragmented(const Bytes& packet, size_t piece);
// The datagram the fragments make, in whatever order they come.
Bytes reassembled(const std::vector<Bytes>& fragments);

// A plain RFC 1071 sum and transport checksum over copies: a second opinion
// on the production code's in-place arithmetic.
uint16_t referenceSum(const Bytes& data);
uint16_t referenceTransport(const Bytes& src, const Bytes& dst, uint8_t proto, Bytes segment,
                            size_t field);

// Empty when the IP header checksum and the TCP, UDP or ICMP checksum of an
// IPv4 packet are right; otherwise which one is wrong.
std::string checksumProblems(const Bytes& packet);

// Fields read back from an IPv4 packet with a 20-byte header.
std::string srcIP(const Bytes& packet);
std::string dstIP(const Bytes& packet);
uint16_t srcPort(const Bytes& packet);  // ICMP: the identifier
uint16_t dstPort(const Bytes& packet);
// The same for a view (a packet rewritten in place).
inline std::string checksumProblems(ConstBytes p) {
    return checksumProblems(Bytes(p.begin(), p.end()));
}
inline std::string srcIP(ConstBytes p) { return srcIP(Bytes(p.begin(), p.end())); }
inline std::string dstIP(ConstBytes p) { return dstIP(Bytes(p.begin(), p.end())); }
inline uint16_t srcPort(ConstBytes p) { return srcPort(Bytes(p.begin(), p.end())); }
inline uint16_t dstPort(ConstBytes p) { return dstPort(Bytes(p.begin(), p.end())); }

}  // namespace veltrano::testing
