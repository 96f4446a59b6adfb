/*
 * Builds IPv4 test packets byte by byte and checks them with checksum code kept apart from the
 * production code. Builders lay out the transport part, compute its checksum over a pseudo-header
 * with referenceTransport, then wrap it with ipv4Packet, which fills total length and header
 * checksum last. fragmented and reassembled split and rebuild a packet, redoing the header
 * checksum each time, and checksumProblems recomputes every checksum of a finished packet. The
 * readers assume a 20-byte header.
 */
#include "support/packet_builder.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace veltrano::testing {
namespace {

// Parses dotted text into four bytes in network order; text that sscanf can't read as four numbers
// throws invalid_argument.
Bytes addressBytes(std::string_view text) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    const std::string s(text);
    if (std::sscanf(s.c_str(), "%u.%u.%u.%u", &a, &b, &c, &d) != 4) {
        throw std::invalid_argument("not an IPv4 address: " + s);
    }
    return {static_cast<uint8_t>(a), static_cast<uint8_t>(b), static_cast<uint8_t>(c),
            static_cast<uint8_t>(d)};
}

// Big-endian: 0x1234 puts 0x12 at `at` and 0x34 after it; b must already be long enough.
void put16At(Bytes& b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}

void put32At(Bytes& b, size_t at, uint32_t v) {
    put16At(b, at, static_cast<uint16_t>(v >> 16));
    put16At(b, at + 2, static_cast<uint16_t>(v));
}

std::string textAt(const Bytes& p, size_t at) {
    return std::to_string(p[at]) + "." + std::to_string(p[at + 1]) + "." +
           std::to_string(p[at + 2]) + "." + std::to_string(p[at + 3]);
}

// from + n must not pass the end of p.
Bytes slice(const Bytes& p, size_t from, size_t n) {
    return Bytes(p.begin() + static_cast<std::ptrdiff_t>(from),
                 p.begin() + static_cast<std::ptrdiff_t>(from + n));
}

}  // namespace

Bytes ipv4Packet(uint8_t proto, const Bytes& transport, std::string_view src,
                 std::string_view dst) {
    // Version 4 with a 5-word header, DF set, TTL 64; the length and checksum bytes start as zero
    // and are filled below.
    Bytes p = {0x45, 0, 0, 0, 0x12, 0x34, 0x40, 0, 64, proto, 0, 0};
    const Bytes s = addressBytes(src), d = addressBytes(dst);
    p.insert(p.end(), s.begin(), s.end());
    p.insert(p.end(), d.begin(), d.end());
    p.insert(p.end(), transport.begin(), transport.end());
    // Total length goes in first because the header checksum covers it; the checksum field is
    // still zero while it is summed.
    put16At(p, 2, static_cast<uint16_t>(p.size()));
    put16At(p, 10, static_cast<uint16_t>(~referenceSum(slice(p, 0, 20))));
    return p;
}

Bytes tcpPacket(std::string_view src, std::string_view dst, const Tcp& tcp) {
    Bytes seg(20, 0);
    put16At(seg, 0, tcp.srcPort);
    put16At(seg, 2, tcp.dstPort);
    put32At(seg, 4, tcp.seq);
    put32At(seg, 8, tcp.ack);
    seg[12] = 5 << 4;
    seg[13] = tcp.flags;
    put16At(seg, 14, 0xFFFF);
    seg.insert(seg.end(), tcp.payload.begin(), tcp.payload.end());
    // Summed over the whole segment, payload included, with the field at 16 zeroed by
    // referenceTransport.
    put16At(seg, 16, referenceTransport(addressBytes(src), addressBytes(dst), protoTCP, seg, 16));
    return ipv4Packet(protoTCP, seg, src, dst);
}

Bytes udpPacket(std::string_view src, uint16_t sport, std::string_view dst, uint16_t dport,
                const Bytes& payload) {
    Bytes dgram(8, 0);
    put16At(dgram, 0, sport);
    put16At(dgram, 2, dport);
    put16At(dgram, 4, static_cast<uint16_t>(8 + payload.size()));
    dgram.insert(dgram.end(), payload.begin(), payload.end());
    uint16_t sum = referenceTransport(addressBytes(src), addressBytes(dst), protoUDP, dgram, 6);
    // A computed 0 is stored as 0xFFFF, because a zero UDP checksum means none was sent.
    put16At(dgram, 6, sum == 0 ? 0xFFFF : sum);
    return ipv4Packet(protoUDP, dgram, src, dst);
}

Bytes icmpEcho(std::string_view src, std::string_view dst, uint8_t type, uint16_t identifier,
               uint16_t sequence) {
    Bytes msg = {type, 0, 0, 0, 0, 0, 0, 0, 'p', 'i', 'n', 'g', 'p', 'o', 'n', 'g'};
    put16At(msg, 4, identifier);
    put16At(msg, 6, sequence);
    put16At(msg, 2, static_cast<uint16_t>(~referenceSum(msg)));
    return ipv4Packet(protoICMP, msg, src, dst);
}

uint16_t referenceSum(const Bytes& data) {
    uint32_t sum = 0;
    // Adds big-endian 16-bit words; an odd last byte is the high byte of a word padded with zero.
    for (size_t i = 0; i + 1 < data.size(); i += 2) sum += (data[i] << 8) | data[i + 1];
    if (data.size() % 2) sum += data.back() << 8;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(sum);
}

uint16_t referenceTransport(const Bytes& src, const Bytes& dst, uint8_t proto, Bytes segment,
                            size_t field) {
    // segment is taken by value, so zeroing its checksum field leaves the caller's bytes alone.
    segment[field] = segment[field + 1] = 0;
    Bytes pseudo = src;
    pseudo.insert(pseudo.end(), dst.begin(), dst.end());
    // Pseudo-header: source, destination, a zero byte, the protocol and the segment length in 16
    // bits.
    pseudo.push_back(0);
    pseudo.push_back(proto);
    pseudo.push_back(static_cast<uint8_t>(segment.size() >> 8));
    pseudo.push_back(static_cast<uint8_t>(segment.size()));
    pseudo.insert(pseudo.end(), segment.begin(), segment.end());
    return static_cast<uint16_t>(~referenceSum(pseudo));
}

Bytes icmpError(std::string_view src, std::string_view dst, uint8_t type, uint8_t code,
                const Bytes& about, size_t quoted, uint16_t rest) {
    Bytes message = {type, code, 0, 0, 0, 0, 0, 0};
    // rest lands in bytes 6..7; bytes 4..5 stay zero.
    put16At(message, 6, rest);
    // The quote is cut to the length of about.
    message.insert(message.end(), about.begin(),
                   about.begin() + static_cast<std::ptrdiff_t>(std::min(quoted, about.size())));
    put16At(message, 2, static_cast<uint16_t>(~referenceSum(message)));
    return ipv4Packet(protoICMP, message, src, dst);
}

std::vector<Bytes> fragmented(const Bytes& packet, size_t piece) {
    const Bytes header = slice(packet, 0, 20);
    const Bytes payload = slice(packet, 20, packet.size() - 20);
    std::vector<Bytes> out;
    // Example: 100 payload bytes with piece 48 give parts at 0, 48 and 96 of 48, 48 and 4 bytes,
    // with offsets 0, 6 and 12 in 8-byte units and More Fragments on all but the last.
    for (size_t at = 0; at < payload.size(); at += piece) {
        const size_t n = std::min(piece, payload.size() - at);
        Bytes f = header;
        f.insert(f.end(), payload.begin() + static_cast<std::ptrdiff_t>(at),
                 payload.begin() + static_cast<std::ptrdiff_t>(at + n));
        const bool more = at + n < payload.size();
        // This rewrites the whole flags-and-offset field, so the DF bit from ipv4Packet is dropped
        // and only More Fragments (0x2000) can be set.
        put16At(f, 6, static_cast<uint16_t>((more ? 0x2000 : 0) | at / 8));
        put16At(f, 2, static_cast<uint16_t>(f.size()));
        // The copied header still holds the original checksum, so the field is zeroed before
        // summing.
        put16At(f, 10, 0);
        put16At(f, 10, static_cast<uint16_t>(~referenceSum(slice(f, 0, 20))));
        out.push_back(std::move(f));
    }
    return out;
}

Bytes reassembled(const std::vector<Bytes>& fragments) {
    Bytes header;
    Bytes payload;
    for (const Bytes& f : fragments) {
        // The offset is the low 13 bits of bytes 6..7, times 8.
        const size_t at = static_cast<size_t>((f[6] << 8 | f[7]) & 0x1FFF) * 8;
        if (at == 0) header = slice(f, 0, 20);
        // The payload grows to reach this fragment's end, so fragments land in place in any order;
        // where they overlap, the later one's bytes win.
        if (payload.size() < at + f.size() - 20) payload.resize(at + f.size() - 20);
        std::copy(f.begin() + 20, f.end(), payload.begin() + static_cast<std::ptrdiff_t>(at));
    }
    Bytes p = header;
    p.insert(p.end(), payload.begin(), payload.end());
    put16At(p, 2, static_cast<uint16_t>(p.size()));
    put16At(p, 6, 0);
    put16At(p, 10, 0);
    put16At(p, 10, static_cast<uint16_t>(~referenceSum(slice(p, 0, 20))));
    return p;
}

std::string checksumProblems(const Bytes& packet) {
    // Header length from the low nibble, in 4-byte words.
    const size_t ihl = static_cast<size_t>(packet[0] & 0x0F) * 4;
    const size_t total = static_cast<size_t>(packet[2] << 8 | packet[3]);
    std::string problems;
    if (total != packet.size())
        problems += "total length " + std::to_string(total) + " in a buffer of " +
                    std::to_string(packet.size()) + "; ";
    // A header summed together with its correct checksum gives 0xFFFF.
    if (referenceSum(slice(packet, 0, ihl)) != 0xFFFF) problems += "IP header checksum; ";
    const Bytes rest = slice(packet, ihl, packet.size() - ihl);
    const Bytes src = slice(packet, 12, 4), dst = slice(packet, 16, 4);
    // Where the stored checksum sits in the transport part: TCP 16, UDP 6, otherwise 2 as in ICMP;
    // a part too short to hold it reads as 0.
    const size_t field = packet[9] == protoTCP ? 16 : packet[9] == protoUDP ? 6 : 2;
    const uint16_t stored =
        rest.size() >= field + 2 ? static_cast<uint16_t>(rest[field] << 8 | rest[field + 1]) : 0;
    switch (packet[9]) {
        case protoTCP:
            if (stored != referenceTransport(src, dst, protoTCP, rest, 16))
                problems += "TCP checksum; ";
            break;
        case protoUDP: {
            uint16_t want = referenceTransport(src, dst, protoUDP, rest, 6);
            // Same rule as the builder: a computed 0 is stored as 0xFFFF.
            if (want == 0) want = 0xFFFF;
            if (stored != want) problems += "UDP checksum; ";
            break;
        }
        case protoICMP:
            if (referenceSum(rest) != 0xFFFF) problems += "ICMP checksum; ";
            break;
        default:
            break;
    }
    return problems;
}

std::string srcIP(const Bytes& packet) { return textAt(packet, 12); }
std::string dstIP(const Bytes& packet) { return textAt(packet, 16); }
uint16_t srcPort(const Bytes& packet) {
    // ICMP gives the identifier at transport bytes 4..5; other protocols give bytes 0..1.
    const size_t at = packet[9] == protoICMP ? 24 : 20;
    return static_cast<uint16_t>(packet[at] << 8 | packet[at + 1]);
}
uint16_t dstPort(const Bytes& packet) {
    return static_cast<uint16_t>(packet[22] << 8 | packet[23]);
}

}  // namespace veltrano::testing
