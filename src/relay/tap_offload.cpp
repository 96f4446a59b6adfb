/*
 * Turns frames that arrive behind a ten-byte offload header into ordinary wire packets.
 * VnetHeader::read decodes that header. expandOffloadedFrame copies a plain frame, filling its
 * checksums when the header marks them open, and passes a TCP/IPv4 GSO frame to splitTcpSegment.
 * That function cuts the segment into pieces of at most the segment size, each with its own IP
 * length, ID, sequence number, flags and checksums.
 */
#include "relay/tap_offload.h"

#include <fmt/format.h>

#include <algorithm>

namespace veltrano {
namespace {

constexpr size_t kEthHeader = 14;
constexpr uint8_t kTcpCWR = 0x80;

// Little-endian, as the header's fields are read: the bytes 0x78 0x05 give 0x0578 = 1400.
uint16_t le16(ConstBytes b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }

void put32(MutableBytes b, size_t at, uint32_t v) {
    put16(b, at, static_cast<uint16_t>(v >> 16));
    put16(b, at + 2, static_cast<uint16_t>(v));
}

// Fills the transport checksum of the IPv4 packet at `ip` (the header
// checksum too).
void completeChecksums(MutableBytes ip) {
    const size_t ihl = static_cast<size_t>(ip[0] & 0x0F) * 4;
    ipChecksum(ip.subspan(0, ihl));
    const ConstBytes src(ip.data() + 12, 4), dst(ip.data() + 16, 4);
    // The transport part runs to the end of the span, so callers pass the packet trimmed to its
    // total length; otherwise Ethernet padding would enter the checksum. Segments shorter than a
    // TCP or UDP header are left as they are.
    const MutableBytes transport = ip.subspan(ihl);
    if (ip[9] == protoTCP && transport.size() >= 20) tcpChecksum(src, dst, transport);
    if (ip[9] == protoUDP && transport.size() >= 8) udpChecksum(src, dst, transport);
}

}  // namespace

VnetHeader VnetHeader::read(ConstBytes ten) {
    VnetHeader h;
    h.flags = ten[0];
    h.gsoType = ten[1];
    h.hdrLen = le16(ten, 2);
    h.gsoSize = le16(ten, 4);
    h.csumStart = le16(ten, 6);
    h.csumOffset = le16(ten, 8);
    return h;
}

Result<std::vector<Bytes>> expandOffloadedFrame(ConstBytes frame, const VnetHeader& header) {
    const bool ipv4 = frame.size() >= kEthHeader + 20 && be16(frame, 12) == 0x0800;
    const bool partial = (header.flags & VnetHeader::kNeedsChecksum) != 0;
    if (header.gsoType == VnetHeader::kGsoNone) {
        Bytes whole(frame.begin(), frame.end());
        // Only an IPv4 frame gets its checksums filled; an open checksum in any other frame passes
        // on as read. The checksum start and offset fields are not used here: the protocol byte
        // picks which checksum is computed.
        if (partial && ipv4) {
            auto parsed = parseIPv4(ConstBytes(whole).subspan(kEthHeader));
            if (!parsed) return fail("offloaded frame: " + parsed.error().message());
            // The smaller of the bytes present and the IP total length, so padding is left out and
            // a short frame is not read past its end.
            const size_t total =
                std::min(whole.size() - kEthHeader, static_cast<size_t>(parsed->header.TotalLen));
            completeChecksums(MutableBytes(whole).subspan(kEthHeader, total));
        }
        return std::vector<Bytes>{std::move(whole)};
    }
    if (header.gsoType != VnetHeader::kGsoTCPv4) {
        return fail(
            fmt::format("offloaded frame of an unknown kind (GSO type {})", header.gsoType));
    }
    if (!ipv4) return fail("offloaded TCP frame that is not IPv4");
    if (header.gsoSize == 0) return fail("offloaded TCP frame without a segment size");
    return splitTcpSegment(frame, kEthHeader, header.gsoSize);
}

Result<std::vector<Bytes>> splitTcpSegment(ConstBytes packet, size_t linkHeader, size_t mss) {
    if (mss == 0) return fail("cannot cut a TCP segment into pieces of 0 bytes");
    if (packet.size() < linkHeader) return fail("TCP segment shorter than its link header");
    const ConstBytes ip = packet.subspan(linkHeader);
    auto parsed = parseIPv4(ip);
    if (!parsed) return fail("offloaded frame: " + parsed.error().message());
    const size_t ihl = static_cast<size_t>(parsed->header.IHL);
    const size_t total = std::min(ip.size(), static_cast<size_t>(parsed->header.TotalLen));
    if (parsed->header.Protocol != protoTCP || total < ihl + 20)
        return fail("offloaded frame without a TCP segment");
    // The TCP data offset counts 32-bit words: 0x50 gives 5*4 = 20 bytes.
    const size_t doff = static_cast<size_t>(ip[ihl + 12] >> 4) * 4;
    if (doff < 20 || total < ihl + doff) return fail("offloaded frame with a bad TCP header");
    const size_t headers = ihl + doff;

    const ConstBytes payload = ip.subspan(headers, total - headers);
    const uint32_t seq = be32(ip, ihl + 4);
    const uint16_t id = be16(ip, 4);
    const uint8_t flags = ip[ihl + 13];
    std::vector<Bytes> out;
    out.reserve(payload.size() / mss + 1);
    size_t at = 0;
    uint16_t i = 0;
    do {  // a segment without payload still goes out, once
        // Example: 3000 payload bytes with mss 1400 give pieces of 1400, 1400 and 200 at offsets
        // 0, 1400 and 2800. Their IDs are id, id+1 and id+2, and their sequence numbers are seq
        // plus those offsets. Only the third keeps FIN and PSH, and only the first keeps CWR.
        const size_t n = std::min(mss, payload.size() - at);
        const bool last = at + n >= payload.size();
        Bytes piece(linkHeader + headers + n);
        std::copy_n(packet.begin(), linkHeader + headers, piece.begin());
        std::copy_n(payload.begin() + static_cast<std::ptrdiff_t>(at), n,
                    piece.begin() + static_cast<std::ptrdiff_t>(linkHeader + headers));
        const MutableBytes p = MutableBytes(piece).subspan(linkHeader);
        put16(p, 2, static_cast<uint16_t>(headers + n));
        // The IP ID and the sequence number wrap within their 16 and 32 bits.
        put16(p, 4, static_cast<uint16_t>(id + i));
        put32(p, ihl + 4, seq + static_cast<uint32_t>(at));
        uint8_t f = flags;
        if (!last) f &= static_cast<uint8_t>(~(tcpFIN | tcpPSH));
        if (i > 0) f &= static_cast<uint8_t>(~kTcpCWR);
        p[ihl + 13] = f;
        // Each piece needs its own checksums, since its length, ID, sequence number and flags have
        // changed.
        completeChecksums(p);
        out.push_back(std::move(piece));
        at += n;
        ++i;
    } while (at < payload.size());
    return out;
}

}  // namespace veltrano
