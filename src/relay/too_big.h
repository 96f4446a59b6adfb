// What a router does with a packet larger than the link it is to leave on
// (RFC 791, 792, 1191, 1812): it cuts a datagram that may be cut into
// pieces, and answers one that may not (Don't Fragment set) with the ICMP
// error "fragmentation needed", which carries the link's MTU and lets the
// sender's path-MTU discovery find the smaller size. Pure functions over
// bytes a host sent: every length is checked before it is read, nothing is
// read beyond the packet's own total length.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "common/ipv4.h"
#include "traffic/packet.h"

namespace veltrano {

// The smallest MTU every IPv4 link carries (RFC 791).
inline constexpr size_t kMinIPv4MTU = 68;
// An ICMP error is at most this long, so it reaches any host (RFC 1812).
inline constexpr size_t kMaxICMPErrorSize = 576;

// The "fragmentation needed" error (type 3, code 4, next-hop MTU `mtu`)
// from `from` to the sender of `packet`, quoting its header and as much of
// its data as fits the error's size limit. None when no such error is due:
// `packet` is not a well-formed IPv4 packet, does not carry Don't Fragment,
// is not a datagram's first piece, is an ICMP error or redirect itself,
// comes from no unicast address, or fits `mtu`; or `mtu` is below 68.
[[nodiscard]] std::optional<Bytes> fragmentationNeeded(ConstBytes packet, IPv4 from, uint16_t mtu);

// `packet` as pieces of at most `mtu` bytes each, in order: the first keeps
// the whole header, the later ones only the options marked to be copied;
// every piece's header checksum is its own. A packet that fits is its one
// piece, as it is. None when it may not or cannot be cut: Don't Fragment
// set, not a well-formed IPv4 packet, or `mtu` too small for a header and
// eight bytes of data.
[[nodiscard]] std::optional<std::vector<Bytes>> fragmentIPv4(ConstBytes packet, size_t mtu);

}  // namespace veltrano
