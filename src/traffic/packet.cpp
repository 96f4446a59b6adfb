/*
 * Reads IPv4, TCP and UDP headers out of a caller's buffer as views and computes or patches the
 * Internet checksums over them. viewPacket checks the usual packet inline and calls parseIPv4 only
 * to get its error text for a malformed one. The checksums share sumWords, which sums in the
 * machine's byte order and swaps once. transportSum adds the pseudo-header and takes the checksum
 * field's own word back out, so a segment need not be zeroed first. adjustChecksum patches a
 * stored checksum from the changed words alone.
 */
#include "traffic/packet.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <string>

namespace veltrano {
namespace {

// The one's-complement sum of the big-endian 16-bit words of `data`, folded
// to 16 bits. The sum is byte-order independent (RFC 1071): 32-bit words are
// added in the machine's order, eight bytes at a time, and the folded result
// is swapped once at the end on a little-endian machine.
uint64_t sumWords(ConstBytes data) {
    const uint8_t* p = data.data();
    const size_t n = data.size();
    uint64_t sum = 0;
    size_t i = 0;
    // Each 8-byte load adds its two 32-bit halves; the 64-bit accumulator keeps their carries,
    // which the fold below adds back in.
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, p + i, 8);
        sum += (w & 0xFFFFFFFF) + (w >> 32);
    }
    for (; i + 2 <= n; i += 2) {
        uint16_t w;
        std::memcpy(&w, p + i, 2);
        sum += w;
    }
    if (i < n) {
        // An odd last byte is placed first in a zero-padded pair, so it is the high half of a
        // big-endian word, matching the other words read in native order.
        const uint8_t last[2] = {p[i], 0};
        uint16_t w;
        std::memcpy(&w, last, 2);
        sum += w;
    }
    while (sum > 0xFFFF) sum = (sum >> 16) + (sum & 0xFFFF);
    auto folded = static_cast<uint16_t>(sum);
    // On a little-endian machine the native-order sum is the byte-swapped big-endian sum, so one
    // swap gives the value be16 would read.
    if constexpr (std::endian::native == std::endian::little) folded = std::byteswap(folded);
    return folded;
}

// Folds without swapping, for sums whose parts are already big-endian values.
uint16_t fold(uint64_t sum) {
    while (sum > 0xFFFF) sum = (sum >> 16) + (sum & 0xFFFF);
    return static_cast<uint16_t>(sum);
}

// Any address that is not IPv4 counts as four zero bytes.
ConstBytes ipv4Bytes(ConstBytes addr) {
    static constexpr uint8_t kZero[4] = {};
    return asIPv4(addr).value_or(ConstBytes(kZero, 4));
}

// The transport checksum over the pseudo-header and the segment, with the
// segment's own checksum field counted as zero. Summing in place gives the
// same value as summing a zeroed copy, without the copy.
uint16_t transportSum(ConstBytes src, ConstBytes dst, uint8_t proto, ConstBytes segment,
                      size_t field) {
    // Pseudo-header: both addresses, the protocol as a word with a zero high byte, and the segment
    // length, masked to its low 16 bits.
    uint64_t sum = sumWords(ipv4Bytes(src)) + sumWords(ipv4Bytes(dst)) + proto +
                   (segment.size() & 0xFFFF) + sumWords(segment);
    // Take the field's own word back out (an even offset: exactly one of the
    // words summed), as a one's-complement subtraction.
    sum += 0xFFFF - be16(segment, field);
    return fold(sum);
}

}  // namespace

Result<Parsed<ipv4Header>> parseIPv4(ConstBytes packet) {
    const size_t n = packet.size();
    if (n < 20) return fail("packet too short for IPv4 (" + std::to_string(n) + " bytes)");
    const int version = packet[0] >> 4;
    if (version != 4) return fail("not IPv4 (version " + std::to_string(version) + ")");
    const int ihl = (packet[0] & 0x0F) * 4;
    // IHL counts 32-bit words, so values 0 to 4 give fewer than 20 bytes and are refused, as is a
    // header longer than the buffer.
    if (ihl < 20 || static_cast<size_t>(ihl) > n) {
        return fail("bad IPv4 header length " + std::to_string(ihl));
    }
    const size_t field = be16(packet, 2);
    // A length field below the header or beyond the buffer is ignored: a packet claiming 1500
    // bytes in a 60-byte buffer gets total 60.
    const size_t total = field >= static_cast<size_t>(ihl) && field <= n ? field : n;
    Parsed<ipv4Header> p;
    p.header.IHL = ihl;
    p.header.TotalLen = static_cast<int>(total);
    p.header.Protocol = packet[9];
    p.header.Src = packet.subspan(12, 4);
    p.header.Dst = packet.subspan(16, 4);
    p.payload = packet.subspan(static_cast<size_t>(ihl), total - static_cast<size_t>(ihl));
    return p;
}

Result<Parsed<tcpHeader>> parseTCP(ConstBytes segment) {
    const size_t n = segment.size();
    if (n < 20) return fail("TCP segment too short (" + std::to_string(n) + " bytes)");
    Parsed<tcpHeader> p;
    tcpHeader& h = p.header;
    h.SrcPort = be16(segment, 0);
    h.DstPort = be16(segment, 2);
    h.Seq = be32(segment, 4);
    h.Ack = be32(segment, 8);
    h.DataOffset = (segment[12] >> 4) * 4;
    h.Flags = segment[13];
    h.Window = be16(segment, 14);
    if (h.DataOffset < 20 || static_cast<size_t>(h.DataOffset) > n) {
        return fail("bad TCP header length " + std::to_string(h.DataOffset));
    }
    size_t at = 20;
    const size_t end = static_cast<size_t>(h.DataOffset);
    // Needs at least two bytes left for a kind and a length; a lone byte at the end is left
    // unread.
    while (end - at >= 2) {
        const uint8_t kind = segment[at];
        if (kind == 0) break;
        // Kind 0 ends the list; kind 1 is a one-byte padding option with no length byte.
        if (kind == 1) {
            ++at;
            continue;
        }
        const uint8_t len = segment[at + 1];
        // A length below 2 would never advance, and one past the header would read outside it, so
        // either stops the scan.
        if (len < 2 || len > end - at) break;
        // MSS, window scale and SACK-permitted are taken only with their exact lengths; other
        // options are skipped by their length.
        if (kind == 2 && len == 4) {
            h.MSS = be16(segment, at + 2);
        } else if (kind == 3 && len == 3) {
            h.WS = segment[at + 2];
            h.WSOffered = true;
        } else if (kind == 4 && len == 2) {
            h.SACK = true;
        }
        at += len;
    }
    p.payload = segment.subspan(end);
    return p;
}

Result<Parsed<udpHeader>> parseUDP(ConstBytes datagram) {
    const size_t n = datagram.size();
    if (n < 8) return fail("UDP datagram too short (" + std::to_string(n) + " bytes)");
    Parsed<udpHeader> p;
    p.header.SrcPort = be16(datagram, 0);
    p.header.DstPort = be16(datagram, 2);
    p.header.Length = be16(datagram, 4);
    p.payload = datagram.subspan(8);
    return p;
}

Result<PacketView> viewPacket(ConstBytes packet) {
    const size_t n = packet.size();
    // The usual packet takes the short way; anything odd gets parseIPv4's
    // words for what is wrong with it.
    if (n < 20 || (packet[0] >> 4) != 4 || (packet[0] & 0x0F) < 5 ||
        static_cast<size_t>(packet[0] & 0x0F) * 4 > n) {
        auto parsed = parseIPv4(packet);
        if (!parsed) return std::unexpected(parsed.error());
    }
    PacketView v;
    v.ihl = static_cast<uint16_t>((packet[0] & 0x0F) * 4);
    const size_t field = be16(packet, 2);
    v.totalLen =
        static_cast<uint16_t>(field >= v.ihl && field <= n ? field : std::min<size_t>(n, 0xFFFF));
    v.proto = packet[9];
    v.id = be16(packet, 4);
    v.fragment = be16(packet, 6);
    v.src = IPv4{be32(packet, 12)};
    v.dst = IPv4{be32(packet, 16)};
    // A non-first fragment carries no transport header, so the view returns with `transport` false
    // and the ports zero.
    if (v.fragmentOffset() != 0) return v;
    const ConstBytes t = v.transportOf(packet);
    switch (v.proto) {
        case protoTCP:
            if (t.size() < 20) break;
            v.tcpHeaderLen = static_cast<uint16_t>((t[12] >> 4) * 4);
            if (v.tcpHeaderLen < 20 || v.tcpHeaderLen > t.size()) break;
            v.srcPort = be16(t, 0);
            v.dstPort = be16(t, 2);
            v.seq = be32(t, 4);
            v.ack = be32(t, 8);
            v.tcpFlags = t[13];
            v.transport = true;
            break;
        case protoUDP:
            if (t.size() < 8) break;
            v.srcPort = be16(t, 0);
            v.dstPort = be16(t, 2);
            v.transport = true;
            break;
        case protoICMP:
            if (!t.empty()) v.icmpType = t[0];
            if (t.size() < 8) break;
            // Bytes 4 and 5 of an echo message are its identifier, used as both ports.
            v.srcPort = v.dstPort = be16(t, 4);
            v.transport = true;
            break;
        default:
            break;
    }
    return v;
}

std::optional<ConstBytes> asIPv4(ConstBytes addr) {
    if (addr.size() == 4) return addr;
    if (addr.size() == 16) {
        // IPv4-mapped form: ten zero bytes, then 0xFF 0xFF, then the IPv4 address.
        bool mapped = addr[10] == 0xFF && addr[11] == 0xFF;
        for (size_t i = 0; i < 10 && mapped; ++i) mapped = addr[i] == 0;
        if (mapped) return addr.subspan(12, 4);
    }
    return std::nullopt;
}

uint16_t checksum(ConstBytes data) { return fold(sumWords(data)); }

void adjustChecksum(MutableBytes b, size_t at, ConstBytes before, ConstBytes after,
                    bool zeroMeansNone) {
    const uint16_t stored = be16(b, at);
    if (zeroMeansNone && stored == 0) return;
    // HC' = ~(~HC + ~m + m'), summed over every changed word.
    uint32_t sum = static_cast<uint16_t>(~stored);
    for (size_t i = 0; i + 1 < before.size() && i + 1 < after.size(); i += 2) {
        sum += static_cast<uint16_t>(~be16(before, i));
        sum += be16(after, i);
    }
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    auto updated = static_cast<uint16_t>(~sum);
    // For UDP a stored 0 means no checksum, so a computed 0 is written as its other
    // one's-complement form, 0xFFFF.
    if (zeroMeansNone && updated == 0) updated = 0xFFFF;
    put16(b, at, updated);
}

void ipChecksum(MutableBytes header) {
    // The field is zeroed first so that its old value does not enter the sum; the complement of
    // the sum is then stored.
    put16(header, 10, 0);
    put16(header, 10, static_cast<uint16_t>(~checksum(header)));
}

void icmpChecksum(MutableBytes message) {
    put16(message, 2, 0);
    put16(message, 2, static_cast<uint16_t>(~checksum(message)));
}

void tcpChecksum(ConstBytes src, ConstBytes dst, MutableBytes segment) {
    // No zeroing is needed here: transportSum already removes the field's old value from the sum.
    put16(segment, 16, static_cast<uint16_t>(~transportSum(src, dst, protoTCP, segment, 16)));
}

void udpChecksum(ConstBytes src, ConstBytes dst, MutableBytes datagram) {
    uint16_t sum = static_cast<uint16_t>(~transportSum(src, dst, protoUDP, datagram, 6));
    if (sum == 0) sum = 0xFFFF;
    put16(datagram, 6, sum);
}

}  // namespace veltrano
