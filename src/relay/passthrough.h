// The decision core of the bonded adapter's data path. For every IPv4
// packet the OS sends into the virtual adapter, and every packet captured for
// a link address, it decides: drop it (with a reason), pass it on unchanged,
// or translate it through the NAT and name the link to send it on. It does no
// input or output itself.
//
// Lock order: the engine's lock may be held while taking the NAT table's,
// never the other way round; the flow registry and the link functions are
// only called with neither held. A packet that belongs to a live
// conversation takes one lock of the NAT table's and the retained packets'
// lock; everything else it reads or counts is a snapshot or an atomic.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "common/sample_ring.h"
#include "common/thread_annotations.h"
#include "common/timefmt.h"
#include "links/links.h"
#include "relay/handshake.h"
#include "relay/nat.h"
#include "traffic/flow_registry.h"
#include "traffic/packet.h"

namespace veltrano {

// Links are shared read-only snapshots: a packet's decision holds one
// without copying its texts.
using LinkRef = std::shared_ptr<const Link>;

[[nodiscard]] inline bool sameLink(const LinkRef& a, const LinkRef& b) {
    return a && b && a->name == b->name && a->ip == b->ip;
}

// The enabled links by their address, parsed once when the list changed:
// an immutable snapshot that the packet path reads once per packet.
struct LinksByIP {
    struct Entry {
        IPv4 ip;
        LinkRef link;
    };
    std::vector<Entry> links;
    // The link with that address, null when none; a few links at most, so
    // a scan beats a hash.
    [[nodiscard]] const LinkRef* find(IPv4 ip) const {
        for (const Entry& e : links) {
            if (e.ip == ip) return &e.link;
        }
        return nullptr;
    }
    [[nodiscard]] LinkRef byIP(IPv4 ip) const {
        const LinkRef* l = find(ip);
        return l ? *l : nullptr;
    }
};
using LinksByIPRef = std::shared_ptr<const LinksByIP>;

// One packet's view of the links: the table when the engine has one, else
// its by-address function.
class LinksNow {
public:
    LinksNow(LinksByIPRef table, const std::function<LinkRef(IPv4)>* byIP)
        : table_(std::move(table)), byIP_(byIP) {}
    [[nodiscard]] LinkRef byIP(IPv4 ip) const {
        if (table_) return table_->byIP(ip);
        return byIP_ && *byIP_ ? (*byIP_)(ip) : nullptr;
    }

private:
    LinksByIPRef table_;
    const std::function<LinkRef(IPv4)>* byIP_;
};

// The reason given for every IPv6 packet.
inline constexpr std::string_view kIPv6Dropped =
    "IPv6 packet (not relayed — the relay only handles IPv4)";
inline constexpr std::string_view kNoLink = "no healthy link to send on";

// How long after attach() best effort waits for health results.
inline constexpr std::chrono::seconds kBestEffortTimeout{2};

struct ParseSample {
    std::string reason;
    int len = 0;
    int proto = -1;  // byte 9 of an IPv4 packet, else -1
    std::string hex;
};
[[nodiscard]] Json parseSampleJson(const ParseSample& s);

struct SendErrorSample {
    std::string op;
    std::string err;
    Time at{};
};
[[nodiscard]] Json sendErrorSampleJson(const SendErrorSample& s);

struct NoEntrySample {
    Time at{};
    std::string dstIP;
    uint16_t dstPort = 0;
    std::string remoteIP;
    uint16_t remotePort = 0;
    bool lost = false;
};
[[nodiscard]] Json noEntrySampleJson(const NoEntrySample& s);

// Counters since the process started; never reset.
struct PassThroughStats {
    uint64_t ForwardedOut = 0, ForwardedBack = 0, BytesOut = 0, BytesBack = 0, DupOut = 0;
    uint64_t PassedLocal = 0;
    uint64_t LinkWaitMs = 0, LinkWaits = 0;  // nothing waits for a link: always 0
    uint64_t Dropped = 0, DroppedNoLink = 0, DroppedNoEntry = 0, DroppedParse = 0, DroppedProto = 0;
    // New conversations refused: no free port on the link, or a full table.
    uint64_t DroppedNoMapping = 0;
    uint64_t SendErrors = 0;
    std::string LastSendErrorOp, LastSendError;
    Time LastSendErrorAt{};
    // Kept for the status page's shape; nothing on this path sets them.
    uint64_t InjectTunIfIdx = 0, InjectFallbackIfIdx = 0, InjectRecvIfIdx = 0;
    uint32_t InjectTunIfIdxValue = 0, InjectRecvIfIdxValue = 0;
    bool BestEffort = false;
    uint64_t BestEffortPackets = 0;
    uint64_t V6Dropped = 0;
    Time V6FirstAt{}, V6LastAt{};
    uint64_t HSPrompt = 0, HSSlow = 0, HSLate = 0, HSUnanswered = 0;
    std::vector<HSBucket> HSBuckets;
    uint64_t PassedNoEntry = 0, PassedNoEntryOld = 0, PassedNoEntryLost = 0;
    uint64_t PassedLinkIP = 0;
    // Replies dropped because a copy on another link came first (force-stable).
    uint64_t DroppedDupReply = 0;
    Time FirstForwardedAt{};
};

struct OutboundDecision {
    Bytes out;  // the copying form's packet; `packet` is a view of it
    LinkRef link;
    bool local = false;   // a private destination: pass it on as it is
    bool linkIP = false;  // already from a link's own address
    std::string drop;     // non-empty: drop, and nothing else is set
    // With `drop`: a later piece of a datagram whose first piece has not been
    // mapped yet. Not counted: the caller may hold it for its first piece,
    // and counts the drop (noteParseDrop) when it gives up.
    bool pendingPiece = false;
    // What to send: the packet given, rewritten in place (or `out`).
    ConstBytes packet;
    // Translated: the conversation, for its copies on other links.
    NatEntryPtr entry;
};

struct InboundDecision {
    Bytes out;                 // the copying form's packet; `packet` is a view of it
    bool passthrough = false;  // not ours: re-inject unchanged
    std::string drop;
    // With `passthrough`: a later piece of a datagram that no mapping waits
    // for yet, which may be ours once its first piece has come.
    bool pendingPiece = false;
    // What to write: the packet given, rewritten in place (or `out`); with
    // `passthrough` the packet as it came.
    ConstBytes packet;
    // Translated: the view of the packet as it is written.
    PacketView written;
};

class PassThrough {
public:
    struct Deps {
        FlowRegistry* registry = nullptr;           // none: nothing is registered or charged
        std::function<LinkRef()> linkFn;            // the primary link
        std::function<LinkRef()> bestEffortLinkFn;  // any link that may work
        std::function<LinkRef()> balanceLinkFn;     // a new conversation's link, in balance mode
        std::function<LinkRef(IPv4)> linkByIPFn;    // the enabled link with that address
        // The same as a table, read once per packet; when given, it is
        // used instead of linkByIPFn. Must answer without waiting.
        std::function<LinksByIPRef()> linkTableFn;
        // Whether the links' first health pass has finished. Asked on the
        // packet path (checkLink), so it must answer without waiting.
        std::function<bool()> healthReady;
        std::function<bool()> balancingEnabled;
        std::function<Time()> clock = [] { return Clock::now(); };
        std::shared_ptr<PortReserver> portReserver;  // none: ports are not guarded
        // Told of the conversations whose mappings were dropped under them
        // (their link failed, the table was flushed, they idled out), with
        // no lock held, so that their ends can be reset; may be empty.
        std::function<void(const std::vector<NatEntryPtr>&)> onMappingsDropped;
        // Whether the conversations mapped to a link address must go (its
        // link is gone for good, not merely blinking); none: when no
        // enabled link has the address or its link is unhealthy.
        std::function<bool(IPv4)> linkGone;
        // Whether new conversations with a destination that has live or
        // recent ones take the same link (sites that tie a session to the
        // client's address); asked only when balancing.
        std::function<bool()> persistDestinations;
    };

    explicit PassThrough(Deps deps);

    void attach();
    void detach();
    [[nodiscard]] LinkRef currentLink() const;
    [[nodiscard]] bool bestEffortAllowed() const;
    // Re-evaluates the primary link; true when it changed.
    bool checkLink();

    // The packet path: `packet` as read, `v` its view (parsed once, by the
    // caller); a translated packet is rewritten in place.
    // `t` is the packet's time, read once by the caller.
    [[nodiscard]] OutboundDecision handleOutbound(MutableBytes packet, const PacketView& v,
                                                  const LinksNow& links, Time t);
    [[nodiscard]] InboundDecision handleInbound(MutableBytes packet, const PacketView& v,
                                                const LinksNow& links, Time t);
    // The same on a copy, from the parse on (IPv6 and broken packets are
    // counted and sampled here).
    [[nodiscard]] OutboundDecision handleOutbound(ConstBytes packet);
    [[nodiscard]] InboundDecision handleInbound(ConstBytes packet);
    // The links as this packet sees them.
    [[nodiscard]] LinksNow linksNow() const {
        return LinksNow(deps_.linkTableFn ? deps_.linkTableFn() : nullptr, &deps_.linkByIPFn);
    }
    // The engine's clock, whose time the packet path's calls take.
    [[nodiscard]] Time clockNow() const { return now(); }
    // Whether a primary link is taken; lock-free.
    [[nodiscard]] bool hasLink() const { return hasLink_.load(std::memory_order_acquire); }

    // Both drop mappings under their conversations, which are told to
    // onMappingsDropped.
    // Each gives the number of conversations removed.
    size_t sweep(Time now);
    size_t flushAll();
    // The TCP conversations that are not established, removed with their
    // flows; live ones keep their mappings.
    size_t flushNotEstablished();
    // The conversations of a link that failed, removed (and told to onMappingsDropped).
    size_t flushByIP(IPv4 address);

    [[nodiscard]] LinkRef linkForIP(IPv4 address) const;
    // The healthy link that the live conversations of the packet's socket
    // leave from; none when it has none.
    [[nodiscard]] LinkRef endpointLinkOf(const NatKey& key) const;
    // Under balancing with persistence: the healthy link of the live or
    // recent conversations with the packet's destination; none otherwise.
    [[nodiscard]] LinkRef destinationLinkOf(const NatKey& key) const;

    void noteDuplicatedOut(const LinkRef& link, size_t n);
    // Drops decided by the relay around the engine (frames, ARP, sources),
    // counted and sampled with the engine's own.
    void noteParseDrop(ConstBytes packet, std::string reason);
    void noteProtoDrop(ConstBytes packet, std::string reason);
    void countNoLinkDrop();
    void countSendError();
    void noteSendError(std::string op, const std::string& error);

    // A handshake step: "out" with the packet as read from the adapter after
    // it was sent, "in" with the translated packet after it was written.
    void noteHandshakePacket(ConstBytes packet, bool inbound, Time at);
    void noteHandshake(const PacketView& v, bool inbound, Time at);
    // `dir` is copied (up to RetainedRaw::kDir characters).
    void retainPacket(ConstBytes packet, std::string_view dir, Time at, uint32_t ifIdx = 0);
    // Two packets kept at once (what was read and what went on), one lock.
    void retain(const RetainedRaw& first, const RetainedRaw& second);
    void retain(const RetainedRaw& one);

    [[nodiscard]] std::vector<ParseSample> parseSamplesSnapshot() const;
    [[nodiscard]] std::vector<SendErrorSample> sendErrorSamplesSnapshot() const;
    [[nodiscard]] std::vector<NoEntrySample> noEntrySamplesSnapshot() const;
    [[nodiscard]] std::vector<HandshakeTiming> handshakeTimingsSnapshot();
    [[nodiscard]] std::vector<RetainedPacket> retainedPacketsSnapshot() const;
    // The counters and the NAT table's size.
    [[nodiscard]] std::pair<PassThroughStats, size_t> snapshot();

    [[nodiscard]] NatTable& table() { return table_; }
    [[nodiscard]] const NatTable& table() const { return table_; }

private:
    enum class DropClass { parse, proto, nolink, noentry, nomapping };

    void countDropLocked(DropClass c) REQUIRES(mu_);
    void countV6DropLocked(Time now) REQUIRES(mu_);
    // Counts and samples an IPv6 packet; the reason to drop it with.
    std::string dropIPv6(ConstBytes packet);
    // Lock-free.
    void countForwardedOut(size_t n, Time now, bool bestEffort);
    void noteParseSampleLocked(ConstBytes packet, std::string reason) REQUIRES(mu_);
    void countPassthroughNoEntry(const PacketView& v);
    // Counts and samples a packet refused by the NAT; the reason to drop it with.
    std::string dropRefused(ConstBytes packet, Rewrite& rw);
    // Charges a translated packet's bytes to its flow and to the link.
    void charge(NatEntry& entry, const LinkRef& link, int64_t up, int64_t down, Time t);
    FlowPtr registerFlow(const NatEntryPtr& entry, const LinkRef& chosen, bool chosenIsLink);
    void closeFlows(const std::vector<NatEntryPtr>& entries);
    // Tells onMappingsDropped of the TCP conversations among `removed` that
    // neither end has closed.
    void notifyDroppedUnended(const std::vector<NatEntryPtr>& removed);
    // Removes the entries mapped to a link that is unhealthy or no longer
    // enabled; called with no lock held (it asks the link functions).
    std::vector<NatEntryPtr> flushFailedLinks();
    [[nodiscard]] Time now() const { return deps_.clock(); }

    Deps deps_;
    NatTable table_;

    // The primary link as the packet path reads it: a snapshot swapped
    // whole (under mu_) when the link changes, read without a lock.
    struct Primary {
        LinkRef link;
        IPv4 ip;
        bool bestEffort = false;
    };
    std::atomic<std::shared_ptr<const Primary>> primary_;
    std::atomic<bool> hasLink_{false};
    [[nodiscard]] std::shared_ptr<const Primary> primary() const {
        return primary_.load(std::memory_order_acquire);
    }
    void publishPrimaryLocked() REQUIRES(mu_);

    // The packet path's counters; the rest of the statistics are under mu_.
    struct HotCounters {
        std::atomic<uint64_t> forwardedOut{0}, forwardedBack{0}, bytesOut{0}, bytesBack{0};
        std::atomic<uint64_t> dupOut{0}, passedLocal{0}, passedLinkIP{0}, bestEffortPackets{0};
        std::atomic<Time::rep> firstForwardedAt{0};  // 0 until the first
    };
    HotCounters hot_;
    // Some handshake waits for its ACK (HandshakeTimings::awaitsAck), as
    // last seen under mu_: until one does, an ACK takes no lock.
    std::atomic<bool> awaitingAck_{false};

    // Guards the link choice, the statistics that are not counters, the
    // samples and the handshake records.
    mutable Mutex mu_;
    bool running_ GUARDED_BY(mu_) = false;
    LinkRef link_ GUARDED_BY(mu_);
    bool bestEffort_ GUARDED_BY(mu_) = false;
    Time bestEffortAfter_ GUARDED_BY(mu_){};
    PassThroughStats stats_ GUARDED_BY(mu_);
    SampleRing<ParseSample, 8> parseSamples_ GUARDED_BY(mu_);
    SampleRing<SendErrorSample, 5> sendErrorSamples_ GUARDED_BY(mu_);
    SampleRing<NoEntrySample, 5> noEntrySamples_ GUARDED_BY(mu_);
    HandshakeTimings handshakes_ GUARDED_BY(mu_);
    // Guards the retained packets alone: the packet path keeps two at once.
    mutable Mutex retainMu_;
    HandshakeTimings retained_ GUARDED_BY(retainMu_);
};

}  // namespace veltrano
