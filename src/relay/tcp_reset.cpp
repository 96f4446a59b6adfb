/*
 * Builds bare TCP reset segments, wrapped in a minimal IPv4 header, for closing a NAT entry's TCP
 * conversation from both sides. resetsFor reads the two next-expected sequence numbers kept on the
 * entry and, for each side whose number is known, calls tcpReset with the addresses swapped so
 * that each reset seems to come from that side's peer.
 */
#include "relay/tcp_reset.h"

namespace veltrano {
namespace {

constexpr size_t kIPHeader = 20;
constexpr size_t kTCPHeader = 20;

// Writes the high 16 bits at `at` and the low 16 bits at `at + 2`, in the same byte order put16
// uses.
void put32(MutableBytes b, size_t at, uint32_t v) {
    put16(b, at, static_cast<uint16_t>(v >> 16));
    put16(b, at + 2, static_cast<uint16_t>(v));
}

// A zero slot means no number was ever recorded, and only the low 32 bits of a non-zero slot are
// the sequence number.
std::optional<uint32_t> known(const std::atomic<uint64_t>& slot) {
    const uint64_t v = slot.load(std::memory_order_relaxed);
    if (v == 0) return std::nullopt;
    return static_cast<uint32_t>(v);
}

}  // namespace

Bytes tcpReset(IPv4 src, uint16_t srcPort, IPv4 dst, uint16_t dstPort, uint32_t seq,
               std::optional<uint32_t> ack) {
    Bytes out(kIPHeader + kTCPHeader, 0);
    const MutableBytes p(out);
    p[0] = 0x45;
    put16(p, 2, static_cast<uint16_t>(out.size()));
    put16(p, 6, 0x4000);  // don't fragment
    p[8] = 64;
    p[9] = protoTCP;
    src.writeTo(p.subspan(12, 4));
    dst.writeTo(p.subspan(16, 4));
    // This runs after every header field is set, and the checksum bytes are still zero from the
    // buffer's initialisation.
    ipChecksum(p.first(kIPHeader));
    const MutableBytes tcp = p.subspan(kIPHeader);
    put16(tcp, 0, srcPort);
    put16(tcp, 2, dstPort);
    put32(tcp, 4, seq);
    put32(tcp, 8, ack.value_or(0));
    // Data offset in 32-bit words, in the high nibble: 20 / 4 = 5, so the byte is 0x50.
    tcp[12] = (kTCPHeader / 4) << 4;
    tcp[13] = tcpRST | (ack ? tcpACK : 0);
    // The pseudo-header is read from the IP header's address bytes, so the addresses must already
    // be written there.
    tcpChecksum(p.subspan(12, 4), p.subspan(16, 4), tcp);
    return out;
}

ConversationResets resetsFor(const NatEntry& entry) {
    ConversationResets r;
    if (entry.key.proto != protoTCP) return r;
    const NatKey& k = entry.key;
    const auto clientExpects = known(entry.clientExpects);
    const auto serverExpects = known(entry.serverExpects);
    if (clientExpects) {
        // The reset to the client seems to come from the remote end, and its ACK carries what the
        // server expects when that is known.
        r.toClient = tcpReset(k.remoteIP, k.remotePort, k.clientIP, k.clientPort, *clientExpects,
                              serverExpects);
    }
    if (serverExpects) {
        // The reset to the server leaves from the mapped address and port, which are the ones the
        // remote end sees.
        r.toServer = tcpReset(entry.mappedIP, entry.mappedPort, k.remoteIP, k.remotePort,
                              *serverExpects, clientExpects);
    }
    return r;
}

}  // namespace veltrano
