/*
 * Watches TCP handshakes through the relay and keeps reportable records of them. observeHandshake
 * classifies a packet as a client SYN, a client ACK or an inbound SYN-ACK, keyed by the client and
 * remote address pairs. HandshakeTimings::noteLocked keeps one bounded record per connection. On
 * the ACK it sorts the SYN-ACK-to-ACK delay as prompt, slow or late into totals and quarter-hour
 * buckets, and pruneLocked counts SYN-ACKs left without an ACK. A ring of raw packet heads is also
 * kept, and packets are turned into summaries and JSON. Methods named Locked leave locking to
 * their callers.
 */
#include "relay/handshake.h"

#include <algorithm>
#include <array>
#include <utility>

#include "relay/nat.h"

namespace veltrano {
namespace {

std::string dotted(ConstBytes four) { return IPv4::fromBytes(four).text(); }

std::string timeJson(Time t) { return formatRFC3339Nano(t); }

}  // namespace

// Every stage is written, and one not yet seen appears as formatted kZeroTime. The link fields
// appear only once an ACK has recorded them.
Json handshakeTimingJson(const HandshakeTiming& t) {
    Json j = {
        {"clientIP", t.ClientIP},       {"clientPort", t.ClientPort},
        {"remoteIP", t.RemoteIP},       {"remotePort", t.RemotePort},
        {"mappedPort", t.MappedPort},   {"synOutAt", timeJson(t.SynOutAt)},
        {"synCount", t.SynCount},       {"synAckAt", timeJson(t.SynAckAt)},
        {"synAckCount", t.SynAckCount}, {"ackAt", timeJson(t.AckAt)},
        {"delayMs", t.DelayMs},         {"unanswered", t.Unanswered},
    };
    if (!t.LinkAtAck.empty()) j["linkAtAck"] = t.LinkAtAck;
    if (t.LinkLatency != 0) j["linkLatencyMs"] = t.LinkLatency;
    return j;
}

Json hsBucketJson(const HSBucket& b) {
    return {
        {"start", timeJson(b.start)}, {"prompt", b.prompt}, {"slow", b.slow}, {"late", b.late},
        {"unanswered", b.unanswered},
    };
}

// Zero or empty optional fields are omitted; len and hex are always written.
Json retainedPacketJson(const RetainedPacket& p) {
    Json j = {
        {"at", timeJson(p.At)}, {"dir", p.Dir},         {"proto", p.Proto},     {"srcIP", p.SrcIP},
        {"dstIP", p.DstIP},     {"srcPort", p.SrcPort}, {"dstPort", p.DstPort},
    };
    if (p.TCPFlags != 0) j["tcpFlags"] = p.TCPFlags;
    if (!p.FlagsStr.empty()) j["flagsStr"] = p.FlagsStr;
    if (p.Seq != 0) j["seq"] = p.Seq;
    if (p.Ack != 0) j["ack"] = p.Ack;
    j["len"] = p.Len;
    j["hex"] = p.Hex;
    if (p.IfIdx != 0) j["ifIdx"] = p.IfIdx;
    return j;
}

// Bytes 6–7 of the IPv4 header hold the flags and fragment offset; a non-zero low 13 bits marks a
// later fragment. Inbound, only SYN+ACK counts, and the client is the destination. Outbound, SYN
// without ACK is a syn and ACK without SYN is an ack. That includes every later data or FIN ACK of
// the connection, and noteLocked uses only the first one after the SYN-ACK.
std::optional<HSObservation> observeHandshake(ConstBytes packet, bool inbound) {
    auto ip = parseIPv4(packet);
    if (!ip || ip->header.Protocol != protoTCP) return std::nullopt;
    // A later piece of a datagram starts with payload, not with a header.
    if ((be16(packet, 6) & 0x1FFF) != 0) return std::nullopt;
    auto tcp = parseTCP(ip->payload);
    if (!tcp) return std::nullopt;
    const uint8_t f = tcp->header.Flags;
    const bool syn = f & tcpSYN, ack = f & tcpACK;
    HSObservation o;
    if (inbound) {
        if (!(syn && ack)) return std::nullopt;
        o.kind = HSKind::synAck;
        o.clientIP = dotted(ip->header.Dst);
        o.clientPort = tcp->header.DstPort;
        o.remoteIP = dotted(ip->header.Src);
        o.remotePort = tcp->header.SrcPort;
        return o;
    }
    if (syn == ack) return std::nullopt;  // a SYN-ACK from the client, or a bare RST
    o.kind = syn ? HSKind::syn : HSKind::ack;
    o.clientIP = dotted(ip->header.Src);
    o.clientPort = tcp->header.SrcPort;
    o.remoteIP = dotted(ip->header.Dst);
    o.remotePort = tcp->header.DstPort;
    return o;
}

// The same classification, taken from an already parsed view; without parsed transport fields
// there is nothing to read.
std::optional<HSObservation> observeHandshake(const PacketView& v, bool inbound) {
    if (v.proto != protoTCP || !v.transport) return std::nullopt;
    const bool syn = v.tcpFlags & tcpSYN, ack = v.tcpFlags & tcpACK;
    HSObservation o;
    if (inbound) {
        if (!(syn && ack)) return std::nullopt;
        o.kind = HSKind::synAck;
        o.clientIP = v.dst.text();
        o.clientPort = v.dstPort;
        o.remoteIP = v.src.text();
        o.remotePort = v.srcPort;
        return o;
    }
    if (syn == ack) return std::nullopt;
    o.kind = syn ? HSKind::syn : HSKind::ack;
    o.clientIP = v.src.text();
    o.clientPort = v.srcPort;
    o.remoteIP = v.dst.text();
    o.remotePort = v.dstPort;
    return o;
}

// The lower bound is exclusive and the upper inclusive: exactly kHsPromptMax is slow, and exactly
// kHsSlowMax is still slow.
std::string_view handshakeClass(std::chrono::nanoseconds delay) {
    if (delay < kHsPromptMax) return "prompt";
    if (delay <= kHsSlowMax) return "slow";
    return "late";
}

Time hsBucketStart(Time t) {
    // floor, not duration_cast: a time before 1970 belongs to the quarter
    // hour that starts before it.
    using Quarter = std::chrono::duration<int64_t, std::ratio<900>>;
    // Compilation fails unless a bucket is exactly 900 seconds long.
    static_assert(Quarter(1) == kHsBucketLen);
    // For example, 10:07:30 maps to 10:00:00, and 10:15:00 maps to itself.
    return Time(std::chrono::floor<Quarter>(t.time_since_epoch()));
}

// A linear search on the four-part key. The mapped port is not part of the key.
HandshakeTiming* HandshakeTimings::findLocked(const HSObservation& o) {
    for (auto& t : timings_) {
        if (t.ClientPort == o.clientPort && t.RemotePort == o.remotePort &&
            t.ClientIP == o.clientIP && t.RemoteIP == o.remoteIP) {
            return &t;
        }
    }
    return nullptr;
}

// The flag keeps a handshake from being counted twice. The bucket is that of the moment it was
// noticed, not of its SYN-ACK.
void HandshakeTimings::countUnansweredLocked(HandshakeTiming& t, Time at) {
    t.unansweredCounted = true;
    ++totals_.unanswered;
    noteBucketLocked("unanswered", at);
}

// An ACK counts only for a record with a SYN-ACK and no ACK yet, so repeated ACKs are counted
// once. The delay is truncated to whole milliseconds: an ACK 37.9 ms after the SYN-ACK gives 37.
void HandshakeTimings::noteLocked(const HSObservation& o, Time at, uint16_t mappedPort,
                                  const std::optional<HSLinkInfo>& currentLink) {
    HandshakeTiming* t = findLocked(o);
    if (o.kind == HSKind::ack) {
        if (!t || t->SynAckAt == kZeroTime || t->AckAt != kZeroTime) return;
        t->AckAt = t->lastSeen = at;
        const auto delay = at - t->SynAckAt;
        t->DelayMs = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
        if (currentLink) {
            t->LinkAtAck = currentLink->name;
            t->LinkLatency = currentLink->latencyMs;
        }
        const std::string_view cls = handshakeClass(delay);
        if (cls == "prompt") {
            ++totals_.prompt;
        } else if (cls == "slow") {
            ++totals_.slow;
        } else {
            ++totals_.late;
        }
        noteBucketLocked(cls, at);
        return;
    }

    if (!t) {
        // When full, the oldest record is dropped to make room.
        if (timings_.size() >= kHsTimingMax) {
            // A handshake that leaves before anyone looked at it still counts.
            HandshakeTiming& old = timings_.front();
            if (old.SynAckAt != kZeroTime && old.AckAt == kZeroTime && !old.unansweredCounted &&
                at - old.SynAckAt > kHsUnansweredAfter) {
                countUnansweredLocked(old, at);
            }
            timings_.pop_front();
        }
        HandshakeTiming fresh;
        fresh.ClientIP = o.clientIP;
        fresh.ClientPort = o.clientPort;
        fresh.RemoteIP = o.remoteIP;
        fresh.RemotePort = o.remotePort;
        fresh.MappedPort = mappedPort;
        t = &timings_.emplace_back(std::move(fresh));
    }
    t->lastSeen = at;
    // The first SYN time is kept, retransmissions only raise the count, and a later non-zero
    // mapped port replaces the one recorded. A SYN-ACK with no SYN seen yet creates a record that
    // has only SynAckAt.
    if (o.kind == HSKind::syn) {
        if (t->SynOutAt == kZeroTime) t->SynOutAt = at;
        if (mappedPort != 0) t->MappedPort = mappedPort;
        ++t->SynCount;
    } else {
        if (t->SynAckAt == kZeroTime) t->SynAckAt = at;
        ++t->SynAckCount;
    }
}

// A new bucket starts only when the quarter hour differs from the newest one, and at most
// kHsBucketMax are kept. Any class other than the three delay classes counts as unanswered.
void HandshakeTimings::noteBucketLocked(std::string_view cls, Time at) {
    const Time start = hsBucketStart(at);
    if (buckets_.empty() || buckets_.back().start != start) {
        buckets_.push_back(HSBucket{.start = start});
        if (buckets_.size() > kHsBucketMax) buckets_.pop_front();
    }
    HSBucket& b = buckets_.back();
    if (cls == "prompt") {
        ++b.prompt;
    } else if (cls == "slow") {
        ++b.slow;
    } else if (cls == "late") {
        ++b.late;
    } else {
        ++b.unanswered;
    }
}

// Marks the record Unanswered as well as counting it. The cutoff is strictly longer than
// kHsUnansweredAfter.
void HandshakeTimings::pruneLocked(Time now) {
    for (auto& t : timings_) {
        if (t.SynAckAt != kZeroTime && t.AckAt == kZeroTime && !t.unansweredCounted &&
            now - t.SynAckAt > kHsUnansweredAfter) {
            t.Unanswered = true;
            countUnansweredLocked(t, now);
        }
    }
}

// Compares `port` with the mapped port when one was recorded, else with the client port. Recent
// means lastSeen no more than kHsRecentWindow before now.
bool HandshakeTimings::hasSeenRecentLocked(std::string_view remoteIP, uint16_t remotePort,
                                           uint16_t port, Time now) const {
    return std::ranges::any_of(timings_, [&](const HandshakeTiming& t) {
        const uint16_t local = t.MappedPort != 0 ? t.MappedPort : t.ClientPort;
        return t.RemotePort == remotePort && local == port && t.RemoteIP == remoteIP &&
               t.lastSeen != kZeroTime && now - t.lastSeen <= kHsRecentWindow;
    });
}

// Records are appended at the back, so reversing gives newest first.
std::vector<HandshakeTiming> HandshakeTimings::timingsNewestFirst() const {
    return {timings_.rbegin(), timings_.rend()};
}

std::vector<HSBucket> HandshakeTimings::buckets() const {
    return {buckets_.begin(), buckets_.end()};
}

// retainedNext_ is the slot to overwrite next, and the count saturates at kRetainedMax.
void HandshakeTimings::retainLocked(const RetainedRaw& p) {
    retained_[retainedNext_] = p;
    retainedNext_ = (retainedNext_ + 1) % kRetainedMax;
    retainedCount_ = std::min(retainedCount_ + 1, kRetainedMax);
}

// i = 1 is the slot written last; adding kRetainedMax before subtracting keeps the unsigned index
// from wrapping. For example, with next at 0, i = 1 reads slot kRetainedMax - 1.
std::vector<RetainedRaw> HandshakeTimings::retainedNewestFirst() const {
    std::vector<RetainedRaw> out;
    out.reserve(retainedCount_);
    for (size_t i = 1; i <= retainedCount_; ++i) {
        out.push_back(retained_[(retainedNext_ + kRetainedMax - i) % kRetainedMax]);
    }
    return out;
}

// Copies at most kHead packet bytes and kDir direction characters into fixed arrays, with their
// lengths kept as uint8_t. The full packet length is recorded separately.
RetainedRaw retainRaw(ConstBytes packet, std::string_view dir, Time at, uint32_t ifIdx) {
    RetainedRaw r;
    r.at = at;
    r.len = static_cast<uint32_t>(packet.size());
    r.ifIdx = ifIdx;
    r.headLen = static_cast<uint8_t>(std::min(packet.size(), RetainedRaw::kHead));
    std::copy_n(packet.begin(), r.headLen, r.head.begin());
    r.dirLen = static_cast<uint8_t>(std::min(dir.size(), RetainedRaw::kDir));
    std::copy_n(dir.begin(), r.dirLen, r.dir.begin());
    return r;
}

// Only the kept head is parsed, so fields past it may be missing; Len is then reset to the
// original size.
RetainedPacket summariseRetained(const RetainedRaw& raw) {
    RetainedPacket p = summarisePacket(ConstBytes(raw.head.data(), raw.headLen),
                                       std::string(raw.dir.data(), raw.dirLen), raw.at, raw.ifIdx);
    p.Len = static_cast<int>(raw.len);
    return p;
}

// A packet that does not parse as IPv4 keeps only time, direction, length, hex and interface. For
// ICMP, bytes 4–5 of the message (the identifier of echo messages) go into SrcPort, once at least
// six bytes are present.
RetainedPacket summarisePacket(ConstBytes packet, std::string dir, Time at, uint32_t ifIdx) {
    RetainedPacket p;
    p.At = at;
    p.Dir = std::move(dir);
    p.Len = static_cast<int>(packet.size());
    p.Hex = hexBytes(packet, kRetainedHexBytes);
    p.IfIdx = ifIdx;
    auto ip = parseIPv4(packet);
    if (!ip) return p;
    p.Proto = ip->header.Protocol;
    p.SrcIP = dotted(ip->header.Src);
    p.DstIP = dotted(ip->header.Dst);
    const ConstBytes body = ip->payload;
    switch (p.Proto) {
        case protoTCP:
            if (auto tcp = parseTCP(body)) {
                p.SrcPort = tcp->header.SrcPort;
                p.DstPort = tcp->header.DstPort;
                p.TCPFlags = tcp->header.Flags;
                p.FlagsStr = tcpFlagsString(tcp->header.Flags);
                p.Seq = tcp->header.Seq;
                p.Ack = tcp->header.Ack;
            }
            break;
        case protoUDP:
            if (auto udp = parseUDP(body)) {
                p.SrcPort = udp->header.SrcPort;
                p.DstPort = udp->header.DstPort;
            }
            break;
        case protoICMP:
            if (body.size() > 5) p.SrcPort = be16(body, 4);
            break;
        default:
            break;
    }
    return p;
}

// Names are joined with '+' in FIN, SYN, RST, PSH, ACK order, so SYN|ACK gives "SYN+ACK". Flags
// with none of these bits, URG alone for example, give "none".
std::string tcpFlagsString(uint8_t flags) {
    static constexpr std::array<std::pair<uint8_t, const char*>, 5> kNames = {{
        {tcpFIN, "FIN"},
        {tcpSYN, "SYN"},
        {tcpRST, "RST"},
        {tcpPSH, "PSH"},
        {tcpACK, "ACK"},
    }};
    std::string s;
    for (const auto& [bit, name] : kNames) {
        if (!(flags & bit)) continue;
        if (!s.empty()) s += '+';
        s += name;
    }
    return s.empty() ? "none" : s;
}

// Lowercase pairs separated by single spaces, up to `max` bytes: {0x45, 0x00} gives "45 00".
std::string hexBytes(ConstBytes bytes, size_t max) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const size_t n = std::min(bytes.size(), max);
    std::string s;
    s.reserve(n * 3);
    for (size_t i = 0; i < n; ++i) {
        if (i) s += ' ';
        s += kDigits[bytes[i] >> 4];
        s += kDigits[bytes[i] & 0x0F];
    }
    return s;
}

Json handshakeEventJson(const HandshakeEvent& e) {
    return {
        {"time", timeJson(e.time)}, {"flowId", e.flowId}, {"tuple", e.tuple},
        {"kind", e.kind},           {"detail", e.detail},
    };
}

}  // namespace veltrano
