// The adapter's NAT: each conversation the OS sends through the virtual
// adapter leaves from a link's own address and a port free on that link, and
// its replies are translated back. Per conversation (the full five-tuple),
// not per host, so one conversation may also answer under several link
// addresses at once (the duplicates of force-stable mode).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/ipv4.h"
#include "common/thread_annotations.h"
#include "common/timefmt.h"
#include "traffic/packet.h"

namespace veltrano {

class Flow;

struct NatKey {
    uint8_t proto = 0;
    IPv4 clientIP;            // in an inbound key: the mapped link address
    uint16_t clientPort = 0;  // ICMP: the echo identifier
    IPv4 remoteIP;
    uint16_t remotePort = 0;  // ICMP: 0
    bool operator==(const NatKey&) const = default;
};

struct NatKeyHash {
    size_t operator()(const NatKey& k) const noexcept;
};

// Keeps a link address's port away from the host's own sockets while a
// mapping uses it: otherwise a host connection to the same server and port
// would lose its replies to the relay, and the relay its to the host.
class PortReserver {
public:
    virtual ~PortReserver() = default;
    // A token holding (proto, ip, port) until it is destroyed; null when the
    // host already uses that port. Where nothing can be reserved (no such
    // local address, out of descriptors) a token that holds nothing.
    [[nodiscard]] virtual std::shared_ptr<void> reserve(uint8_t proto, IPv4 ip, uint16_t port) = 0;
};

// The idle time-out of a protocol's conversations; for TCP, of those not
// (or no longer) established.
[[nodiscard]] std::chrono::seconds natTTL(uint8_t proto);
// An established TCP conversation may idle this long (an SSH session over
// night), as a NAT must allow (RFC 5382: at least 2 h 4 min).
inline constexpr std::chrono::seconds kTcpEstablishedTTL{2 * 3600 + 4 * 60};

struct NatEntry {
    NatKey key;  // as the local OS sent it
    IPv4 mappedIP;
    uint16_t mappedPort = 0;
    Time createdAt{};
    Time lastSeen{};              // under the table's lock
    std::vector<NatKey> dupKeys;  // under the table's lock
    // Under the table's lock: the client acknowledged the server's SYN-ACK
    // and neither side has sent FIN or RST since. A SYN-ACK alone does not
    // establish: a handshake whose last step never came is not a live
    // connection.
    bool tcpEstablished = false;
    // Under the table's lock: a FIN or RST was seen; a reset would tell
    // neither end anything.
    bool tcpEnded = false;
    bool synAckSeen = false;  // under the table's lock, with the server's
    uint32_t serverISN = 0;   // initial sequence number it carried

    std::shared_ptr<Flow> flow;  // under the table's lock: NatTable::flowOf
    // The same flow for the packet path, without the lock: set once, after
    // `flow`, which keeps it alive as long as the entry.
    std::atomic<Flow*> flowRaw{nullptr};
    // The ports held for the mapped key and each duplicate; released with the entry.
    std::vector<std::shared_ptr<void>> reservations;
    // Replies of a conversation sent on several links, under the table's
    // lock: the link whose TCP reply came first, and the UDP/ICMP replies
    // let through lately (what identifies their content, the link each came
    // on, and how many copies from other links it has absorbed).
    std::optional<IPv4> answeredOn;
    struct SeenReply {
        uint64_t digest = 0;
        IPv4 via;
        Time at{};
        uint32_t absorbed = 0;
    };
    std::vector<SeenReply> seenReplies;  // oldest first
    // TCP: the sequence number each end expects next from the other, the
    // highest that the segments of either direction tell (their own
    // sequence and length, the other end's acknowledgement). A reset is only
    // taken when it carries exactly this. Written by the packet path without
    // the lock; 0 until a segment was seen, else kSeqKnown | number.
    static constexpr uint64_t kSeqKnown = uint64_t{1} << 32;
    std::atomic<uint64_t> serverExpects{0};  // of the client
    std::atomic<uint64_t> clientExpects{0};  // of the server

    [[nodiscard]] NatKey mappedKey() const {
        return {key.proto, mappedIP, mappedPort, key.remoteIP, key.remotePort};
    }
};
using NatEntryPtr = std::shared_ptr<NatEntry>;

// The idle time-out of this entry.
[[nodiscard]] std::chrono::seconds entryTTL(const NatEntry& entry);

// A datagram in pieces: only its first fragment carries the ports, so the
// others follow the conversation the first one was mapped to, found by the
// datagram's identity as it travels (addresses, protocol, IP ID).
struct FragmentKey {
    uint8_t proto = 0;
    IPv4 src;
    IPv4 dst;
    uint16_t id = 0;
    bool outbound = false;
    bool operator==(const FragmentKey&) const = default;
};

struct FragmentKeyHash {
    size_t operator()(const FragmentKey& k) const noexcept;
};

// Both directions' tables under one lock. Nothing here calls out while the
// lock is held.
class NatTable {
public:
    // Random ports tried after the client's own before a mapping is refused.
    static constexpr int kPortTries = 64;
    // Conversations at once, by default: past this, new ones are refused
    // while the existing ones carry on (about 1 KiB each with their flows).
    static constexpr size_t kMaxEntries = 262144;

    explicit NatTable(std::shared_ptr<PortReserver> reserver = nullptr,
                      size_t maxEntries = kMaxEntries);

    [[nodiscard]] NatEntryPtr lookupOut(const NatKey& key) const;
    // The existing entry (its first mapping kept, whatever `linkIP` is now),
    // or a new one; none when no free port was found or the table is full.
    // `tcp` is the packet's TCP header (or more), which moves its TCP state.
    [[nodiscard]] NatEntryPtr getOrCreate(const NatKey& key, IPv4 linkIP, Time now,
                                          ConstBytes tcp = {});
    [[nodiscard]] NatEntryPtr lookupIn(const NatKey& inboundKey, Time now, ConstBytes tcp = {});
    // The packet path's look-ups, one lock each. touchOut: the existing
    // entry of an outbound packet (`v` moves its TCP state), refreshed; none
    // when the conversation is new. takeReply: lookupIn and acceptReply at
    // once (`transport` is the reply's transport bytes).
    [[nodiscard]] NatEntryPtr touchOut(const NatKey& key, Time now, const PacketView& v);
    struct Reply {
        NatEntryPtr entry;      // none: no conversation of ours
        bool accepted = false;  // false with an entry: a copy came first
    };
    [[nodiscard]] Reply takeReply(const NatKey& inboundKey, Time now, const PacketView& v,
                                  ConstBytes transport);
    // The entry an inbound key belongs to, left unrefreshed: an ICMP error
    // about a conversation says nothing of whether it is still alive.
    [[nodiscard]] NatEntryPtr findIn(const NatKey& inboundKey) const;
    // Whether a reply that came in under `inboundKey` goes on to the client.
    // Only conversations with duplicate keys can refuse: TCP keeps to the
    // link that answered first (the other link reached the server as another
    // connection, whose answers would reset the client's), UDP and ICMP let
    // the first copy of each reply through, from whichever link it came.
    // `transport` is the reply's UDP datagram or ICMP message.
    [[nodiscard]] bool acceptReply(const NatEntryPtr& entry, const NatKey& inboundKey,
                                   ConstBytes transport, Time now);
    // How long a reply's copies from other links are looked for, and how
    // many replies a conversation sent on several links remembers for it
    // (one that is not, only the last few: its copies may start any time).
    static constexpr std::chrono::seconds kDuplicateWindow{2};
    static constexpr size_t kMaxSeenReplies = 1024;
    static constexpr size_t kMaxSeenRepliesSingle = 8;
    // The inbound key under which a copy sent from `linkIP` is answered;
    // none when no free port was found.
    [[nodiscard]] std::optional<NatKey> dupKeyFor(const NatEntryPtr& entry, IPv4 linkIP);
    // Whether a FIN or RST of the conversation was seen.
    [[nodiscard]] bool tcpEnded(const NatEntryPtr& entry) const;
    // The link address whose TCP reply came first; none before any reply.
    [[nodiscard]] std::optional<IPv4> answeredOn(const NatEntryPtr& entry) const;
    // The link address that the live conversations of the client's
    // (proto, address, port) leave from; none when it has none. A new
    // conversation of that socket takes it too, and the same port there:
    // every peer sees one address and port (endpoint-independent mapping).
    [[nodiscard]] std::optional<IPv4> endpointLink(uint8_t proto, IPv4 clientIP,
                                                   uint16_t clientPort) const;
    // How long a destination is remembered on its link after its last
    // conversation went quiet.
    static constexpr std::chrono::minutes kDestinationMemory{5};
    // The link address of the latest conversation with `remoteIP`, while
    // one lives or the last went quiet at most kDestinationMemory ago.
    [[nodiscard]] std::optional<IPv4> destinationLink(IPv4 remoteIP, Time now) const;

    // How many datagrams in pieces are followed at once, and for how long
    // after their first fragment (a reassembly time-out, RFC 791).
    static constexpr size_t kMaxFragmentedDatagrams = 4096;
    static constexpr std::chrono::seconds kFragmentTTL{30};
    // Notes that the datagram `key` belongs to `entry`; false when the
    // table of datagrams is full.
    bool noteFragmented(const FragmentKey& key, const NatEntryPtr& entry, Time now);
    [[nodiscard]] NatEntryPtr fragmentedEntry(const FragmentKey& key, Time now) const;
    [[nodiscard]] size_t fragmentedDatagrams() const;

    // The flow charged for an entry's traffic, set once by the engine.
    [[nodiscard]] std::shared_ptr<Flow> flowOf(const NatEntryPtr& entry) const;
    // The same without the lock, for the packet path: valid while the
    // caller holds the entry.
    [[nodiscard]] static Flow* flowIn(const NatEntry& entry) {
        return entry.flowRaw.load(std::memory_order_acquire);
    }
    // Sets the entry's flow unless it has one; false when it had.
    bool attachFlow(const NatEntryPtr& entry, std::shared_ptr<Flow> flow);

    [[nodiscard]] size_t size() const;
    [[nodiscard]] bool full() const;
    // Entries idle for longer than their time-out, removed (and datagrams
    // in pieces past theirs).
    std::vector<NatEntryPtr> sweep(Time now);
    std::vector<NatEntryPtr> flush();
    // The TCP entries whose conversation is not established (a handshake
    // that may have stalled, or one that has ended), removed.
    std::vector<NatEntryPtr> flushNotEstablished();
    // Entries mapped to `linkIP` (not those with only a duplicate there).
    std::vector<NatEntryPtr> flushByIP(IPv4 linkIP);
    // The link addresses that entries are mapped to, each once.
    [[nodiscard]] std::vector<IPv4> mappedIPs() const;

private:
    bool acceptReplyLocked(NatEntry& entry, const NatKey& inboundKey, ConstBytes transport,
                           Time now) REQUIRES(mu_);

    // One external address and port and the client socket it belongs to:
    // no other socket's conversations use it, so that each of the socket's
    // conversations finds it free (no port overloading).
    struct Owner {
        NatKey client;    // remote part zero
        size_t live = 0;  // entries mapped or duplicated under it
        std::shared_ptr<void> reservation;
    };
    // A client socket's external ports, one per link address; `primary` is
    // where its conversations leave from.
    struct Endpoint {
        IPv4 primary;
        std::vector<std::pair<IPv4, uint16_t>> mapped;
    };
    // The conversations with one remote address: where the latest leaves
    // from, how many live, when the last that ended was last seen.
    struct Destination {
        IPv4 link;
        size_t live = 0;
        Time lastEnded{};
    };
    static NatKey endpointOf(const NatKey& key) {
        return {key.proto, key.clientIP, key.clientPort, {}, 0};
    }
    static NatKey externalOf(uint8_t proto, IPv4 ip, uint16_t port) {
        return {proto, ip, port, {}, 0};
    }

    // The external port of the entry's socket on `linkIP`: the one it has
    // there, else `preferred` when nobody else owns it, else a random one;
    // counted as used once more. Port 0 when every try collided.
    uint16_t claimPortLocked(NatEntry& entry, IPv4 linkIP, uint16_t preferred) REQUIRES(mu_);
    // A port free for (proto, linkIP, remote) and owned by no other socket,
    // starting with `first`, with its reservation; port 0 when every try
    // collided.
    std::pair<uint16_t, std::shared_ptr<void>> freePortLocked(const NatKey& key, IPv4 linkIP,
                                                              uint16_t first) REQUIRES(mu_);
    void releasePortLocked(const NatKey& client, IPv4 ip, uint16_t port) REQUIRES(mu_);
    void eraseLocked(const NatEntryPtr& entry) REQUIRES(mu_);

    // Guards both directions' tables, the ports, the endpoints, the
    // destinations, the datagrams in pieces, and the entries' fields that
    // say so.
    mutable Mutex mu_;
    std::unordered_map<NatKey, NatEntryPtr, NatKeyHash> outbound_ GUARDED_BY(mu_);
    std::unordered_map<NatKey, NatEntryPtr, NatKeyHash> inbound_ GUARDED_BY(mu_);
    // By external (proto, ip, port).
    std::unordered_map<NatKey, Owner, NatKeyHash> owners_ GUARDED_BY(mu_);
    // By client (proto, ip, port).
    std::unordered_map<NatKey, Endpoint, NatKeyHash> endpoints_ GUARDED_BY(mu_);
    std::unordered_map<uint32_t, Destination> destinations_ GUARDED_BY(mu_);  // by remote address
    struct Fragmented {
        NatEntryPtr entry;
        Time at{};
    };
    std::unordered_map<FragmentKey, Fragmented, FragmentKeyHash> fragments_ GUARDED_BY(mu_);
    std::minstd_rand random_ GUARDED_BY(mu_);
    std::shared_ptr<PortReserver> reserver_;
    const size_t maxEntries_;
};

// The outbound key of a packet: TCP/UDP with a parsable header, or an ICMP
// echo request of at least 8 bytes; none for a fragment after the first,
// which has no transport header.
[[nodiscard]] std::optional<NatKey> clientKeyFor(const ipv4Header& header, ConstBytes packet);
// The inbound key of a reply (TCP/UDP, or an ICMP echo reply of 8+ bytes).
[[nodiscard]] std::optional<NatKey> replyKeyFor(const ipv4Header& header, ConstBytes packet);
// The same from a packet's view.
[[nodiscard]] std::optional<NatKey> clientKeyFor(const PacketView& v);
[[nodiscard]] std::optional<NatKey> replyKeyFor(const PacketView& v);

// Whether a destination must stay off the internet (local, private, special
// ranges, or not IPv4 at all).
[[nodiscard]] bool isPrivateDst(ConstBytes address);
[[nodiscard]] bool isPrivateDst(IPv4 address);
// Whether a destination is never reached through a gateway: loopback,
// link-local, multicast, broadcast, unspecified, or not IPv4. Private
// ranges are not among them: a company network or a router's far side sits
// behind a link's gateway like the internet does.
[[nodiscard]] bool isLocalOnlyDst(ConstBytes address);
[[nodiscard]] bool isLocalOnlyDst(IPv4 address);

// Why a packet was not translated; callers act on this, the text beside it
// is for counters' samples and people.
enum class Refusal {
    none,
    ipParse,         // no valid IPv4 header
    fragment,        // a later fragment of a datagram whose first was not mapped
    icmpType,        // ICMP that is neither this direction's echo nor an error of ours
    protocol,        // neither TCP, UDP nor ICMP
    transportParse,  // a broken TCP or UDP header
    noFreePort,      // the link's ports for this destination are taken
    tableFull,       // as many conversations as the table holds
    noNatEntry,      // a reply no conversation of ours waits for
    duplicateReply,  // a copy on another link was delivered already
};

// The translated packet, or the refusal with its reason (then nothing
// changed).
struct Rewrite {
    // The bytes given, rewritten in place and cut to the packet's total
    // length (link-layer padding is not part of it); for the copying forms,
    // a view into `copy`.
    MutableBytes packet;
    std::string reason;
    NatEntryPtr entry;  // the conversation's entry when translated
    Refusal refusal = Refusal::none;
    Bytes copy;  // the copying forms' own buffer
};

// Notes what a TCP segment of the entry's conversation tells of the
// sequence numbers both ends expect (`fromClient`: sent by the local OS).
void noteTcpSequence(NatEntry& entry, ConstBytes segment, bool fromClient);
void noteTcpSequence(NatEntry& entry, const PacketView& v, bool fromClient);

// Translate `packet`, whose view `v` is, in place: addresses and ports are
// replaced and every checksum is brought up to date incrementally (RFC 1624),
// so nothing is copied and only the changed words are read. `now` stamps
// the conversation as seen, for the idle sweep. Outbound, `found` is the
// conversation's entry when the caller has looked it up already
// (NatTable::touchOut).
[[nodiscard]] Rewrite rewriteOutbound(MutableBytes packet, const PacketView& v, IPv4 linkIP,
                                      NatTable& table, Time now, NatEntryPtr found = nullptr);
[[nodiscard]] Rewrite rewriteInbound(MutableBytes packet, const PacketView& v, NatTable& table,
                                     Time now);
// The same on a copy of the packet.
[[nodiscard]] Rewrite rewriteOutbound(ConstBytes packet, IPv4 linkIP, NatTable& table, Time now);
[[nodiscard]] Rewrite rewriteInbound(ConstBytes packet, NatTable& table, Time now);

// In an IPv4 packet whose transport may also be cut short (a first
// fragment, or what an ICMP error quotes): the source (`source`) or
// destination address and that side's port (an echo's identifier)
// replaced, the transport checksum adjusted where the bytes hold it (a UDP
// checksum of 0, none, stays 0), the header checksum made anew. The packet
// has a whole header and 8 transport bytes.
void readdressInPlace(MutableBytes ip, IPv4 address, uint16_t port, bool source);
// An outbound packet as it was before rewriteOutbound translated it, from
// the translated bytes and the view of the packet as read: for the error
// that quotes it back to its sender. An ICMP error the host sent comes back
// as it was translated.
[[nodiscard]] Bytes untranslatedOutbound(ConstBytes rewritten, const PacketView& asRead);

// Whether the packet is one piece of a larger datagram.
[[nodiscard]] bool isFragment(ConstBytes packet);
// Destination unreachable (fragmentation needed among them), time exceeded,
// parameter problem: the errors that quote the packet they are about.
[[nodiscard]] bool isICMPError(uint8_t type);

// The copy with the source (outbound) or destination (inbound) address and
// port replaced and every checksum recomputed. TCP or UDP only.
[[nodiscard]] Bytes rewritePacket(ConstBytes packet, const ipv4Header& header, IPv4 address,
                                  uint16_t port, bool outbound);
// The copy of an echo request (outbound) or reply (inbound) with the address
// and identifier replaced.
[[nodiscard]] Bytes rewriteICMP(ConstBytes packet, const ipv4Header& header, IPv4 address,
                                uint16_t identifier, bool outbound);

// The reason of a reply no conversation of ours is waiting for.
inline constexpr std::string_view kNoNatEntry = "no NAT entry for this reply";
// The reason of a reply that a copy on another link has already delivered.
inline constexpr std::string_view kDuplicateReply = "reply already delivered through another link";

}  // namespace veltrano
