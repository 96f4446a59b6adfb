#include "relay/too_big.h"

#include <algorithm>

#include "relay/nat.h"

namespace veltrano {
namespace {

constexpr uint16_t kDontFragment = 0x4000;
constexpr uint16_t kMoreFragments = 0x2000;
constexpr uint16_t kOffsetMask = 0x1FFF;
constexpr uint8_t kICMPSourceQuench = 4;
constexpr uint8_t kICMPRedirect = 5;
constexpr size_t kICMPHeader = 8;
constexpr size_t kIPHeader = 20;

// The packet's bytes up to its total length, or none when its header does
// not hold together.
std::optional<ConstBytes> wellFormed(ConstBytes packet, size_t& ihl) {
    auto parsed = parseIPv4(packet);
    if (!parsed) return std::nullopt;
    ihl = static_cast<size_t>(parsed->header.IHL);
    const size_t total = be16(packet, 2);
    if (total < ihl || total > packet.size()) return std::nullopt;
    return packet.first(total);
}

bool unicastSource(IPv4 src) {
    const uint32_t first = src.value >> 24;
    return src.value != 0 && first != 0 && first != 127 && first < 224;
}

// The later pieces' header: the fixed part and the options whose copied
// flag is set, padded to whole words. A malformed option ends the copy.
Bytes laterHeader(ConstBytes header) {
    Bytes out(header.begin(), header.begin() + kIPHeader);
    for (size_t i = kIPHeader; i < header.size();) {
        const uint8_t type = header[i];
        if (type == 0) break;  // end of the list
        if (type == 1) {       // no operation: never copied
            ++i;
            continue;
        }
        if (i + 1 >= header.size()) break;
        const size_t len = header[i + 1];
        if (len < 2 || i + len > header.size()) break;
        if (type & 0x80) out.insert(out.end(), header.begin() + i, header.begin() + i + len);
        i += len;
    }
    out.resize((out.size() + 3) / 4 * 4, 0);
    out[0] = static_cast<uint8_t>(0x40 | out.size() / 4);
    return out;
}

}  // namespace

std::optional<Bytes> fragmentationNeeded(ConstBytes packet, IPv4 from, uint16_t mtu) {
    size_t ihl = 0;
    const auto whole = wellFormed(packet, ihl);
    if (!whole || mtu < kMinIPv4MTU || whole->size() <= mtu) return std::nullopt;
    const uint16_t frag = be16(*whole, 6);
    if (!(frag & kDontFragment) || (frag & kOffsetMask) != 0) return std::nullopt;
    const IPv4 sender = IPv4::fromBytes(whole->subspan(12, 4));
    if (!unicastSource(sender)) return std::nullopt;
    // No error about an error, nor about a redirect (RFC 1122).
    if ((*whole)[9] == protoICMP && whole->size() > ihl) {
        const uint8_t type = (*whole)[ihl];
        if (isICMPError(type) || type == kICMPSourceQuench || type == kICMPRedirect)
            return std::nullopt;
    }

    const size_t quoted = std::min(whole->size(), kMaxICMPErrorSize - kIPHeader - kICMPHeader);
    Bytes out(kIPHeader + kICMPHeader + quoted, 0);
    const MutableBytes b(out);
    b[0] = 0x45;
    b[1] = 0xC0;  // internetwork control, as routers mark their errors
    put16(b, 2, static_cast<uint16_t>(out.size()));
    b[8] = 64;
    b[9] = protoICMP;
    from.writeTo(b.subspan(12, 4));
    sender.writeTo(b.subspan(16, 4));
    ipChecksum(b.first(kIPHeader));
    const MutableBytes icmp = b.subspan(kIPHeader);
    icmp[0] = 3;  // destination unreachable
    icmp[1] = 4;  // fragmentation needed and Don't Fragment set
    put16(icmp, 6, mtu);
    std::copy_n(whole->begin(), quoted, icmp.begin() + kICMPHeader);
    icmpChecksum(icmp);
    return out;
}

std::optional<std::vector<Bytes>> fragmentIPv4(ConstBytes packet, size_t mtu) {
    size_t ihl = 0;
    const auto whole = wellFormed(packet, ihl);
    if (!whole) return std::nullopt;
    if (whole->size() <= mtu) return std::vector<Bytes>{Bytes(whole->begin(), whole->end())};
    const uint16_t frag = be16(*whole, 6);
    if (frag & kDontFragment) return std::nullopt;

    const ConstBytes header = whole->first(ihl);
    const ConstBytes data = whole->subspan(ihl);
    const Bytes later = laterHeader(header);
    // A piece of a piece keeps its place in the whole datagram, and the
    // last one says more follow when the piece it was cut from did.
    const size_t baseOffset = static_cast<size_t>(frag & kOffsetMask) * 8;
    const bool moreAfter = frag & kMoreFragments;
    const uint16_t keptFlags = frag & 0x8000;  // the reserved bit, as it came

    std::vector<Bytes> pieces;
    for (size_t at = 0; at < data.size();) {
        const ConstBytes head = pieces.empty() ? header : ConstBytes(later);
        if (mtu < head.size() + 8) return std::nullopt;
        const size_t room = (mtu - head.size()) / 8 * 8;
        const size_t n = std::min(room, data.size() - at);
        const bool last = at + n == data.size();
        Bytes piece(head.begin(), head.end());
        piece.insert(piece.end(), data.begin() + at, data.begin() + at + n);
        const MutableBytes p(piece);
        put16(p, 2, static_cast<uint16_t>(piece.size()));
        put16(p, 6,
              static_cast<uint16_t>(keptFlags | (!last || moreAfter ? kMoreFragments : 0) |
                                    ((baseOffset + at) / 8)));
        p[10] = p[11] = 0;
        ipChecksum(p.first(head.size()));
        pieces.push_back(std::move(piece));
        at += n;
    }
    return pieces;
}

}  // namespace veltrano
