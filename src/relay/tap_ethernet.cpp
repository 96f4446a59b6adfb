/*
 * Reads and writes the adapter's Ethernet and ARP formats at fixed byte offsets. Each parser
 * checks the length before macAt and ipAt copy their fixed counts. The frame parse hands back its
 * payload as a view into the caller's buffer, and the builders append fields into fresh buffers.
 */
#include "relay/tap_ethernet.h"

#include <fmt/format.h>

#include <algorithm>

namespace veltrano {
namespace {

MacAddr macAt(ConstBytes b, size_t at) {
    MacAddr mac{};
    std::copy_n(b.begin() + static_cast<ptrdiff_t>(at), mac.size(), mac.begin());
    return mac;
}

IPv4Bytes ipAt(ConstBytes b, size_t at) {
    IPv4Bytes ip{};
    std::copy_n(b.begin() + static_cast<ptrdiff_t>(at), ip.size(), ip.begin());
    return ip;
}

void putBytes(Bytes& out, ConstBytes b) { out.insert(out.end(), b.begin(), b.end()); }

void putIPv4(Bytes& out, ConstBytes address) {
    const auto four = asIPv4(address);
    if (four) {
        putBytes(out, *four);
    } else {
        // Four zero bytes keep the reply at its fixed 28-byte layout when the address has no IPv4
        // form.
        out.insert(out.end(), 4, 0);
    }
}

}  // namespace

Result<EthernetFrame> parseEthernetFrame(ConstBytes frame) {
    if (frame.size() < ethHeaderLen) {
        return fail(fmt::format("ethernet frame too short ({} bytes)", frame.size()));
    }
    // The payload is a view into `frame`, so it stays valid only as long as the caller's buffer
    // does.
    return EthernetFrame{macAt(frame, 0), macAt(frame, 6), be16(frame, 12),
                         frame.subspan(ethHeaderLen)};
}

Result<ArpPacket> parseARP(ConstBytes payload) {
    if (payload.size() < arpPacketLen) {
        return fail(fmt::format("ARP packet too short ({} bytes)", payload.size()));
    }
    ArpPacket p;
    p.hwType = be16(payload, 0);
    p.protoType = be16(payload, 2);
    if (p.hwType != 1 || p.protoType != ethTypeIPv4) {
        return fail(fmt::format("ARP for non-Ethernet/IPv4 (hwType={} protoType=0x{:04x})",
                                p.hwType, p.protoType));
    }
    // Any other lengths would move the address fields, which are read below at offsets fixed for
    // 6-byte MACs and 4-byte addresses: sender MAC at 8, sender IP at 14, target MAC at 18, target
    // IP at 24.
    const int hwLen = payload[4];
    const int protoLen = payload[5];
    if (hwLen != 6 || protoLen != 4) {
        return fail(
            fmt::format("ARP with unexpected address lengths (hw={} proto={})", hwLen, protoLen));
    }
    p.opcode = be16(payload, 6);
    p.senderMAC = macAt(payload, 8);
    p.senderIP = ipAt(payload, 14);
    p.targetMAC = macAt(payload, 18);
    p.targetIP = ipAt(payload, 24);
    return p;
}

Bytes buildARPReply(const MacAddr& senderMAC, ConstBytes senderIP, const MacAddr& targetMAC,
                    ConstBytes targetIP) {
    // Hardware type 1, protocol 0x0800, lengths 6 and 4, then the opcode with its high byte zero,
    // since the reply opcode fits in one byte. The four addresses add 6+4+6+4 bytes, for 28 in
    // all.
    Bytes out{0x00, 0x01, 0x08, 0x00, 6, 4, 0x00, static_cast<uint8_t>(arpOpcodeReply)};
    out.reserve(arpPacketLen);
    putBytes(out, senderMAC);
    putIPv4(out, senderIP);
    putBytes(out, targetMAC);
    putIPv4(out, targetIP);
    return out;
}

EthernetHeader ethernetHeader(const MacAddr& dst, const MacAddr& src, uint16_t etherType) {
    EthernetHeader h{};
    std::copy(dst.begin(), dst.end(), h.begin());
    std::copy(src.begin(), src.end(), h.begin() + 6);
    // EtherType big-endian: 0x0806 becomes the bytes 0x08, 0x06.
    h[12] = static_cast<uint8_t>(etherType >> 8);
    h[13] = static_cast<uint8_t>(etherType);
    return h;
}

Bytes ethernetFrame(const MacAddr& dst, const MacAddr& src, uint16_t etherType,
                    ConstBytes payload) {
    const EthernetHeader h = ethernetHeader(dst, src, etherType);
    Bytes out;
    out.reserve(ethHeaderLen + payload.size());
    putBytes(out, h);
    putBytes(out, payload);
    return out;
}

std::string formatMAC(const MacAddr& mac) {
    return fmt::format("{:02X}-{:02X}-{:02X}-{:02X}-{:02X}-{:02X}", mac[0], mac[1], mac[2], mac[3],
                       mac[4], mac[5]);
}

}  // namespace veltrano
