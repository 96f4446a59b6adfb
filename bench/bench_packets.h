// The packets the packet benchmarks feed the relay: valid IPv4 with TCP or
// UDP between the PC's client, a remote host and the Wi-Fi link's address.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "common/ipv4.h"
#include "traffic/packet.h"

namespace veltrano::bench {

constexpr uint32_t kClient = 0xC0A8C801;  // 192.168.200.1
constexpr uint32_t kRemote = 0xCB00710A;  // 203.0.113.10
constexpr uint32_t kWifiIP = 0x0A010002;  // 10.1.0.2

inline void putAddr(Bytes& p, size_t at, uint32_t a) {
    IPv4{a}.writeTo(MutableBytes(p).subspan(at, 4));
}

// A valid IPv4 packet of `size` bytes carrying TCP (ACK with data) or UDP.
inline Bytes packet(uint8_t proto, size_t size, uint32_t src, uint16_t sport, uint32_t dst,
                    uint16_t dport) {
    Bytes p(size, 0xA5);
    const uint8_t header[] = {0x45, 0, 0, 0, 0x12, 0x34, 0x40, 0, 64, proto, 0, 0};
    std::copy(std::begin(header), std::end(header), p.begin());
    put16(p, 2, static_cast<uint16_t>(size));
    putAddr(p, 12, src);
    putAddr(p, 16, dst);
    const MutableBytes t = MutableBytes(p).subspan(20);
    put16(t, 0, sport);
    put16(t, 2, dport);
    if (proto == protoTCP) {
        t[12] = 5 << 4;
        t[13] = tcpACK | tcpPSH;
        tcpChecksum(MutableBytes(p).subspan(12, 4), MutableBytes(p).subspan(16, 4), t);
    } else {
        put16(t, 4, static_cast<uint16_t>(size - 20));
        udpChecksum(MutableBytes(p).subspan(12, 4), MutableBytes(p).subspan(16, 4), t);
    }
    ipChecksum(MutableBytes(p).first(20));
    return p;
}

}  // namespace veltrano::bench
