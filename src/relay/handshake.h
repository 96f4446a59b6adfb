// Handshake timing diagnostics: how long the local OS takes to answer a
// SYN-ACK that the relay delivered, a short history of recent packets, and
// the "was this remote end seen lately" test that tells a lost NAT mapping
// from a connection older than the relay.
//
// The lists belong to the pass-through engine and are guarded by its lock, so
// HandshakeTimings has no lock of its own: every member is called with the
// engine's lock held (the "Locked" ones change state, the others copy).
// Parsing and formatting are free functions, called before that lock is taken
// so that the time spent under it is a few comparisons and a copy.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/timefmt.h"
#include "traffic/packet.h"

namespace veltrano {

inline constexpr size_t kHsTimingMax = 32, kHsBucketMax = 96, kRetainedMax = 32;
inline constexpr auto kHsUnansweredAfter = std::chrono::seconds(30);
inline constexpr auto kHsPromptMax = std::chrono::milliseconds(100);
inline constexpr auto kHsSlowMax = std::chrono::seconds(1);
inline constexpr auto kHsBucketLen = std::chrono::minutes(15);
inline constexpr auto kHsRecentWindow = std::chrono::seconds(120);
// How many leading bytes a retained packet keeps in hex.
inline constexpr size_t kRetainedHexBytes = 32;

// One TCP handshake through the relay. Unset times are kZeroTime.
struct HandshakeTiming {
    std::string ClientIP;  // the local address as the OS sent it
    uint16_t ClientPort = 0;
    std::string RemoteIP;
    uint16_t RemotePort = 0;
    uint16_t MappedPort = 0;    // the port on the link; 0 while unknown
    Time SynOutAt = kZeroTime;  // first SYN
    int64_t SynCount = 0;
    Time SynAckAt = kZeroTime;  // first SYN-ACK delivered to the client
    int64_t SynAckCount = 0;
    Time AckAt = kZeroTime;  // the client's first ACK after the SYN-ACK
    int64_t DelayMs = -1;    // AckAt - SynAckAt in whole ms, -1 until measured
    bool Unanswered = false;
    std::string LinkAtAck;    // the engine's current link when the ACK was seen
    int64_t LinkLatency = 0;  // that link's latency then, in ms
    Time lastSeen = kZeroTime;
    bool unansweredCounted = false;
};

// Keys clientIP … unanswered, then linkAtAck (when not empty) and
// linkLatencyMs (when not 0).
[[nodiscard]] Json handshakeTimingJson(const HandshakeTiming& t);

// Classifications within one quarter hour of UTC.
struct HSBucket {
    Time start = kZeroTime;
    uint64_t prompt = 0, slow = 0, late = 0, unanswered = 0;
};
[[nodiscard]] Json hsBucketJson(const HSBucket& b);

// A summary of one packet seen somewhere on the data path.
struct RetainedPacket {
    Time At = kZeroTime;
    std::string Dir;           // where it was seen, as the caller names it
    int Proto = -1;            // IP protocol; -1 when not a parsable IPv4 packet
    std::string SrcIP, DstIP;  // empty when not parsable
    uint16_t SrcPort = 0;      // for ICMP the identifier
    uint16_t DstPort = 0;
    uint8_t TCPFlags = 0;
    std::string FlagsStr;
    uint32_t Seq = 0, Ack = 0;
    int Len = 0;
    std::string Hex;  // the first kRetainedHexBytes bytes
    uint32_t IfIdx = 0;
};
// tcpFlags, flagsStr, seq, ack and ifIdx are left out when zero or empty.
[[nodiscard]] Json retainedPacketJson(const RetainedPacket& p);

// What is kept of a retained packet until somebody asks: its start, enough
// for every header the summary reads, so that keeping one costs a copy of a
// few dozen bytes on the data path and the text is made only when read.
struct RetainedRaw {
    static constexpr size_t kHead = 120;  // the longest IPv4 header and TCP header
    static constexpr size_t kDir = 31;    // a longer direction text is cut
    Time at = kZeroTime;
    uint32_t len = 0;
    uint32_t ifIdx = 0;
    uint8_t headLen = 0;
    uint8_t dirLen = 0;
    // Only the first headLen and dirLen are read: left unfilled beyond, so
    // that keeping one on the packet path copies what it keeps and no more.
    std::array<uint8_t, kHead> head;
    std::array<char, kDir> dir;
};
[[nodiscard]] RetainedRaw retainRaw(ConstBytes packet, std::string_view dir, Time at,
                                    uint32_t ifIdx = 0);
[[nodiscard]] RetainedPacket summariseRetained(const RetainedRaw& raw);

struct HSTotals {
    uint64_t prompt = 0, slow = 0, late = 0, unanswered = 0;
};

enum class HSKind { syn, synAck, ack };

// What a packet tells the handshake records, learnt outside the lock.
struct HSObservation {
    HSKind kind = HSKind::syn;
    std::string clientIP;
    uint16_t clientPort = 0;
    std::string remoteIP;
    uint16_t remotePort = 0;
};

// The handshake step a packet is, or nullopt when it is none. Outbound
// (as read from the virtual adapter): SYN without ACK is a SYN; ACK without
// SYN (pure ACKs, data, FIN) is an ACK; client = source. Inbound (as written
// to the virtual adapter, so already translated back): only SYN+ACK counts;
// client = destination. Anything that is not IPv4 carrying a parsable TCP
// header is nullopt. Runs for most outbound TCP packets; the dotted
// addresses (15 characters at most) stay within a string's inline buffer.
[[nodiscard]] std::optional<HSObservation> observeHandshake(ConstBytes packet, bool inbound);
// The same from a packet's view (of the packet as read, or as written).
[[nodiscard]] std::optional<HSObservation> observeHandshake(const PacketView& v, bool inbound);

// The engine's current link at the moment an ACK is seen.
struct HSLinkInfo {
    std::string name;
    int64_t latencyMs = 0;
};

// "prompt" below kHsPromptMax, "slow" up to and including kHsSlowMax, "late"
// above; the full delay counts, not its whole milliseconds.
[[nodiscard]] std::string_view handshakeClass(std::chrono::nanoseconds delay);

// The start of the quarter hour of UTC that holds `t`.
[[nodiscard]] Time hsBucketStart(Time t);

// The handshake records, the classification totals and buckets, and the
// retained packets. Not thread-safe: the owner's lock guards every call.
// All lists are bounded (kHsTimingMax, kHsBucketMax, kRetainedMax), dropping
// their oldest entry, and nothing is ever cleared.
class HandshakeTimings {
public:
    // Records one handshake step. `mappedPort` is the link-side port known
    // for a SYN (0 when none yet); `currentLink` is used by an ACK only.
    // A SYN or SYN-ACK for an unknown handshake starts a record; an ACK
    // completes and classifies a record that has a SYN-ACK and no ACK yet,
    // and is otherwise ignored.
    void noteLocked(const HSObservation& o, Time at, uint16_t mappedPort,
                    const std::optional<HSLinkInfo>& currentLink);
    // Counts one classification ("prompt", "slow", "late"; anything else
    // counts as unanswered) in the bucket of `at`.
    void noteBucketLocked(std::string_view cls, Time at);
    // Marks and counts, once each, the records whose SYN-ACK has waited more
    // than kHsUnansweredAfter for an ACK. Removes nothing.
    void pruneLocked(Time now);
    // True when a record with that remote end, whose mapped port (or client
    // port, when no mapped port is known) is `port`, was last seen at most
    // kHsRecentWindow before `now`.
    [[nodiscard]] bool hasSeenRecentLocked(std::string_view remoteIP, uint16_t remotePort,
                                           uint16_t port, Time now) const;

    // Copies. The owner prunes before taking the records or the totals.
    [[nodiscard]] std::vector<HandshakeTiming> timingsNewestFirst() const;
    [[nodiscard]] std::vector<HSBucket> buckets() const;  // oldest first
    [[nodiscard]] HSTotals totals() const { return totals_; }
    // Whether some handshake has had its SYN-ACK and waits for the ACK: only
    // then does an ACK change anything.
    [[nodiscard]] bool awaitsAck() const {
        return std::ranges::any_of(timings_, [](const HandshakeTiming& t) {
            return t.SynAckAt != kZeroTime && t.AckAt == kZeroTime;
        });
    }

    void retainLocked(const RetainedRaw& p);
    // Raw, for the caller to summarise once the lock is let go.
    [[nodiscard]] std::vector<RetainedRaw> retainedNewestFirst() const;

private:
    HandshakeTiming* findLocked(const HSObservation& o);
    void countUnansweredLocked(HandshakeTiming& t, Time at);

    std::deque<HandshakeTiming> timings_;  // oldest first
    std::deque<HSBucket> buckets_;         // oldest first
    std::array<RetainedRaw, kRetainedMax>
        retained_{};  // a ring, retainedNext_ the oldest once full
    size_t retainedNext_ = 0;
    size_t retainedCount_ = 0;
    HSTotals totals_;
};

// A packet's summary, built before the lock is taken. `ifIdx` is 0 when the
// caller has none.
[[nodiscard]] RetainedPacket summarisePacket(ConstBytes packet, std::string dir, Time at,
                                             uint32_t ifIdx = 0);

// The set flags among FIN, SYN, RST, PSH, ACK in that order joined with "+"
// ("SYN+ACK"); "none" when none of those five is set.
[[nodiscard]] std::string tcpFlagsString(uint8_t flags);

// Two lower-case hex digits per byte, one space between, at most `max` bytes.
[[nodiscard]] std::string hexBytes(ConstBytes bytes, size_t max);

// ---- The handshake event collector ----------------------------------------
//
// Nothing in the program records events into it, so every read answers an
// empty list, an empty text or zero totals. It holds no state and is safe to
// call from any thread.

struct HandshakeEvent {
    Time time = kZeroTime;
    std::string flowId, tuple, kind, detail;
};
[[nodiscard]] Json handshakeEventJson(const HandshakeEvent& e);

// An ACK that arrived after its flow was closed.
struct LateAckTiming {
    std::string tuple;
    std::string closeReason;
    int64_t synAckToCloseMs = 0;
    int64_t closeToAckMs = 0;
};

struct HSSessionTotals {
    uint64_t ackMismatch = 0, failFast = 0, staleSyn = 0;
};

// The first SYN-ACK the collector kept: its hex and a one-line summary.
struct SynAckPacketText {
    std::string hex;
    std::string summary;
};

class HandshakeDiag {
public:
    [[nodiscard]] std::vector<HandshakeEvent> snapshot() const { return {}; }
    [[nodiscard]] std::vector<LateAckTiming> lateAckTimings() const { return {}; }
    // Late ACKs by the reason their flow was closed.
    [[nodiscard]] std::map<std::string, uint64_t> lateAckBreakdown() const { return {}; }
    [[nodiscard]] std::string lateAckRecentLine() const { return {}; }
    [[nodiscard]] HSSessionTotals sessionTotals() const { return {}; }
    [[nodiscard]] std::optional<SynAckPacketText> firstSynAckPacket() const { return {}; }
    // At most `max` lines, one per recent TCP flow.
    [[nodiscard]] std::vector<std::string> recentTimelines([[maybe_unused]] size_t max) const {
        return {};
    }
};

}  // namespace veltrano
