/*
 * Translates IPv4 packets between a client's own address and port and a link's address and port,
 * and keeps the conversation table that translation reads. NatTable holds, under one mutex, each
 * conversation by its client-side key (outbound_) and by every link-side key (inbound_), which
 * link port each client endpoint owns (owners_, endpoints_), which link each remote address last
 * went through (destinations_), and the first pieces of fragmented datagrams (fragments_).
 * rewriteOutbound finds or creates a conversation and readdresses the source; rewriteInbound finds
 * it by the reply's key, absorbs extra copies of a reply, and readdresses the destination. ICMP
 * errors and later fragments take their own paths through the same table. Removals by sweep and
 * the flush calls go through eraseLocked, so ports, counts and keys are released together.
 */
#include "relay/nat.h"

#include <algorithm>
#include <array>
#include <expected>

#include <fmt/format.h>

namespace veltrano {
namespace {

constexpr uint16_t kEphemeralFirst = 49152;
// Random picks are 0…16382 added to kEphemeralFirst, so a random port falls between 49152 and
// 65534 and 65535 is never chosen.
constexpr uint16_t kEphemeralCount = 16383;  // 49152…65534

constexpr uint8_t kICMPEchoReply = 0;
constexpr uint8_t kICMPEchoRequest = 8;
constexpr uint8_t kICMPUnreachable = 3;
constexpr uint8_t kICMPTimeExceeded = 11;
constexpr uint8_t kICMPParameterProblem = 12;

// In 8-byte units; 0 for a whole datagram and for its first fragment.
uint16_t fragmentOffset(ConstBytes ipv4) { return be16(ipv4, 6) & 0x1FFF; }
// Bit 0x2000 of the flags-and-offset word at byte 6; set on every piece of a datagram except its
// last.
bool moreFragments(ConstBytes ipv4) { return (be16(ipv4, 6) & 0x2000) != 0; }

}  // namespace

// Packs both addresses into one word and protocol plus both ports into another, then mixes, so
// that keys differing in any field spread across buckets.
size_t NatKeyHash::operator()(const NatKey& k) const noexcept {
    uint64_t a = uint64_t{k.clientIP.value} << 32 | k.remoteIP.value;
    uint64_t b = uint64_t{k.proto} << 32 | uint64_t{k.clientPort} << 16 | k.remotePort;
    // Two rounds of a 64-bit mixer (splitmix64's finaliser).
    uint64_t h = a * 0x9E3779B97F4A7C15ULL ^ b;
    h ^= h >> 30;
    h *= 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 27;
    h *= 0x94D049BB133111EBULL;
    h ^= h >> 31;
    return static_cast<size_t>(h);
}

// Idle timeouts by protocol: TCP 120 s, UDP 60 s, anything else (echo) 30 s.
std::chrono::seconds natTTL(uint8_t proto) {
    switch (proto) {
        case protoTCP:
            return std::chrono::seconds(120);
        case protoUDP:
            return std::chrono::seconds(60);
        default:
            return std::chrono::seconds(30);
    }
}

// An established TCP conversation gets kTcpEstablishedTTL instead; one that has seen FIN or RST
// falls back to the 120 s of natTTL.
std::chrono::seconds entryTTL(const NatEntry& entry) {
    if (entry.key.proto == protoTCP && entry.tcpEstablished) return kTcpEstablishedTTL;
    return natTTL(entry.key.proto);
}

size_t FragmentKeyHash::operator()(const FragmentKey& k) const noexcept {
    // Reuses the NAT hash by placing the datagram ID in the client-port slot and the direction in
    // the remote-port slot; the NatKey built here only feeds the hash.
    return NatKeyHash{}(NatKey{k.proto, k.src, k.id, k.dst, static_cast<uint16_t>(k.outbound)});
}

namespace {

// The client's acknowledgement of the server's SYN-ACK establishes; FIN or
// RST from either side makes the conversation transitory again, so a closed
// one is not kept for hours.
void noteTcpFlags(NatEntry& entry, uint8_t flags, uint32_t seq, uint32_t ack, bool inbound) {
    // FIN or RST is tested first, so a segment carrying FIN together with ACK ends the
    // conversation rather than establishing it.
    if (flags & (tcpFIN | tcpRST)) {
        entry.tcpEstablished = false;
        entry.tcpEnded = true;
    } else if (inbound && isSynAck(flags)) {
        entry.synAckSeen = true;
        entry.serverISN = seq;
    } else if (!inbound && entry.synAckSeen && (flags & tcpACK) && !(flags & tcpSYN)) {
        // Compared in sequence space: the signed difference is non-negative once the client
        // acknowledges at least serverISN+1. With serverISN 0xFFFFFFFF, serverISN+1 wraps to 0 and
        // an ack of 0 gives difference 0, which establishes.
        if (static_cast<int32_t>(ack - (entry.serverISN + 1)) >= 0) entry.tcpEstablished = true;
    }
}

void noteTcpSegment(NatEntry& entry, ConstBytes tcp, bool inbound) {
    // Byte 13 holds the flags and bytes 4…11 the sequence and acknowledgement numbers, so 14 bytes
    // are enough to read all three.
    if (entry.key.proto != protoTCP || tcp.size() < 14) return;
    noteTcpFlags(entry, tcp[13], be32(tcp, 4), be32(tcp, 8), inbound);
}

// The same from a packet's view: a whole TCP header only.
void noteTcpSegment(NatEntry& entry, const PacketView& v, bool inbound) {
    // A view without a parsed transport header leaves the entry's TCP state untouched.
    if (entry.key.proto != protoTCP || v.proto != protoTCP || !v.transport) return;
    noteTcpFlags(entry, v.tcpFlags, v.seq, v.ack, inbound);
}

}  // namespace

// The random engine, seeded once from std::random_device, drives the random port picks in
// freePortLocked.
NatTable::NatTable(std::shared_ptr<PortReserver> reserver, size_t maxEntries)
    : random_(std::random_device{}()), reserver_(std::move(reserver)), maxEntries_(maxEntries) {}

NatEntryPtr NatTable::lookupOut(const NatKey& key) const {
    MutexLock lock(mu_);
    const auto it = outbound_.find(key);
    return it == outbound_.end() ? nullptr : it->second;
}

// Tries `first`, then up to kPortTries random ephemeral ports, on linkIP toward the key's remote
// end. Returns port 0 and no token when every try fails, so callers make kPortTries+1 attempts in
// all.
std::pair<uint16_t, std::shared_ptr<void>> NatTable::freePortLocked(const NatKey& key, IPv4 linkIP,
                                                                    uint16_t first) {
    NatKey probe{key.proto, linkIP, first, key.remoteIP, key.remotePort};
    // Echo identifiers are not ports: nothing of the host's can clash.
    const bool reserve = reserver_ && key.proto != protoICMP;
    auto take = [&]() REQUIRES(mu_) -> std::pair<uint16_t, std::shared_ptr<void>> {
        // A port is refused when it already carries a conversation to this same remote end, or
        // when any client endpoint already owns it on this link and protocol.
        if (inbound_.contains(probe)) return {0, nullptr};
        if (owners_.contains(externalOf(key.proto, linkIP, probe.clientPort))) return {0, nullptr};
        // Without a reserver, or for ICMP, the port is accepted as soon as the table itself has no
        // clash; otherwise the host's reservation must succeed too, and a null token turns the
        // answer into 0.
        if (!reserve) return {probe.clientPort, nullptr};
        auto token = reserver_->reserve(key.proto, linkIP, probe.clientPort);
        return {token ? probe.clientPort : uint16_t{0}, std::move(token)};
    };
    // A `first` of 0 never passes, because port 0 doubles as the failure value, so the loop of
    // random picks follows.
    if (auto got = take(); got.first != 0) return got;
    std::uniform_int_distribution<int> pick(0, kEphemeralCount - 1);
    for (int i = 0; i < kPortTries; ++i) {
        probe.clientPort = static_cast<uint16_t>(kEphemeralFirst + pick(random_));
        if (auto got = take(); got.first != 0) return got;
    }
    return {0, nullptr};
}

// Gives a conversation one port on linkIP. A client endpoint keeps the port it already owns on
// that link, so every remote end sees the same link port; a fresh port is claimed only when there
// is none, or when that port already carries a conversation to this very remote end. Returns 0 on
// failure.
uint16_t NatTable::claimPortLocked(NatEntry& entry, IPv4 linkIP, uint16_t preferred) {
    const NatKey client = endpointOf(entry.key);
    // operator[] default-inserts the endpoint, which is why the failure path below erases it again
    // when it maps nothing.
    Endpoint& ep = endpoints_[client];
    for (const auto& [ip, port] : ep.mapped) {
        if (ip != linkIP) continue;
        if (inbound_.contains(
                {entry.key.proto, ip, port, entry.key.remoteIP, entry.key.remotePort}))
            break;
        Owner& owner = owners_.at(externalOf(entry.key.proto, ip, port));
        // live counts the conversations sharing this external port; releasePortLocked frees the
        // owner when it drops to zero. The shared reservation token is held by the entry as well.
        ++owner.live;
        if (owner.reservation) entry.reservations.push_back(owner.reservation);
        return port;
    }
    auto [port, reservation] = freePortLocked(entry.key, linkIP, preferred);
    if (port == 0) {
        if (ep.mapped.empty()) endpoints_.erase(client);
        return 0;
    }
    if (reservation) entry.reservations.push_back(reservation);
    owners_.emplace(externalOf(entry.key.proto, linkIP, port),
                    Owner{client, 1, std::move(reservation)});
    // ep.mapped keeps at most one port per link IP: a second port claimed on the same link, after
    // the clash above, is tracked in owners_ but is not added here.
    if (std::ranges::find(ep.mapped, linkIP, &std::pair<IPv4, uint16_t>::first) == ep.mapped.end())
        ep.mapped.emplace_back(linkIP, port);
    return port;
}

// Undoes one claim. The owner and the endpoint's mapping go only when the last conversation using
// the port is released; an unknown port is ignored.
void NatTable::releasePortLocked(const NatKey& client, IPv4 ip, uint16_t port) {
    const auto it = owners_.find(externalOf(client.proto, ip, port));
    if (it == owners_.end() || --it->second.live > 0) return;
    owners_.erase(it);
    const auto ep = endpoints_.find(client);
    if (ep == endpoints_.end()) return;
    std::erase(ep->second.mapped, std::pair{ip, port});
    if (ep->second.mapped.empty()) endpoints_.erase(ep);
}

// The link a remote address was last mapped through, kept while it has live conversations and for
// kDestinationMemory after the last one's final activity, so new conversations to it can use the
// same link.
std::optional<IPv4> NatTable::destinationLink(IPv4 remoteIP, Time now) const {
    MutexLock lock(mu_);
    const auto it = destinations_.find(remoteIP.value);
    if (it == destinations_.end()) return std::nullopt;
    const Destination& d = it->second;
    if (d.live == 0 && now - d.lastEnded > kDestinationMemory) return std::nullopt;
    return d.link;
}

std::optional<IPv4> NatTable::endpointLink(uint8_t proto, IPv4 clientIP,
                                           uint16_t clientPort) const {
    MutexLock lock(mu_);
    const auto it = endpoints_.find({proto, clientIP, clientPort, {}, 0});
    if (it == endpoints_.end()) return std::nullopt;
    const Endpoint& ep = it->second;
    // The primary link is answered only while the endpoint still holds a port on it; a released
    // primary yields nullopt.
    if (std::ranges::find(ep.mapped, ep.primary, &std::pair<IPv4, uint16_t>::first) ==
        ep.mapped.end())
        return std::nullopt;
    return ep.primary;
}

// An existing conversation is refreshed and its TCP flags noted. A new one needs room in the table
// and a free port, preferring the client's own port number, and nullptr covers both failures;
// callers tell them apart with full().
NatEntryPtr NatTable::getOrCreate(const NatKey& key, IPv4 linkIP, Time now, ConstBytes tcp) {
    MutexLock lock(mu_);
    if (const auto it = outbound_.find(key); it != outbound_.end()) {
        it->second->lastSeen = now;
        noteTcpSegment(*it->second, tcp, false);
        return it->second;
    }
    if (outbound_.size() >= maxEntries_) return nullptr;
    auto entry = std::make_shared<NatEntry>();
    entry->key = key;
    const uint16_t port = claimPortLocked(*entry, linkIP, key.clientPort);
    if (port == 0) return nullptr;
    // at() cannot throw here: claimPortLocked created the endpoint and keeps it whenever it
    // returns a port.
    endpoints_.at(endpointOf(key)).primary = linkIP;
    Destination& dest = destinations_[key.remoteIP.value];
    dest.link = linkIP;
    ++dest.live;
    entry->mappedIP = linkIP;
    entry->mappedPort = port;
    entry->createdAt = entry->lastSeen = now;
    // Each conversation is entered under both keys: outbound_ for packets from the client,
    // inbound_ under mappedKey() for replies arriving on the link.
    outbound_.emplace(key, entry);
    inbound_.emplace(entry->mappedKey(), entry);
    return entry;
}

NatEntryPtr NatTable::lookupIn(const NatKey& inboundKey, Time now, ConstBytes tcp) {
    MutexLock lock(mu_);
    const auto it = inbound_.find(inboundKey);
    if (it == inbound_.end()) return nullptr;
    it->second->lastSeen = now;
    noteTcpSegment(*it->second, tcp, true);
    return it->second;
}

NatEntryPtr NatTable::touchOut(const NatKey& key, Time now, const PacketView& v) {
    MutexLock lock(mu_);
    const auto it = outbound_.find(key);
    if (it == outbound_.end()) return nullptr;
    it->second->lastSeen = now;
    noteTcpSegment(*it->second, v, false);
    return it->second;
}

// Lookup, TCP flag update and duplicate check run under one lock, so two copies of a reply
// arriving at once cannot both pass as the first.
NatTable::Reply NatTable::takeReply(const NatKey& inboundKey, Time now, const PacketView& v,
                                    ConstBytes transport) {
    MutexLock lock(mu_);
    const auto it = inbound_.find(inboundKey);
    if (it == inbound_.end()) return {};
    NatEntry& entry = *it->second;
    entry.lastSeen = now;
    noteTcpSegment(entry, v, true);
    return {it->second, acceptReplyLocked(entry, inboundKey, transport, now)};
}

NatEntryPtr NatTable::findIn(const NatKey& inboundKey) const {
    MutexLock lock(mu_);
    const auto it = inbound_.find(inboundKey);
    return it == inbound_.end() ? nullptr : it->second;
}

// These fields are written under mu_ by the packet paths, so even single reads take the lock.
bool NatTable::tcpEnded(const NatEntryPtr& entry) const {
    MutexLock lock(mu_);
    return entry->tcpEnded;
}

std::optional<IPv4> NatTable::answeredOn(const NatEntryPtr& entry) const {
    MutexLock lock(mu_);
    return entry->answeredOn;
}

// Remembers which conversation a first piece belonged to, so later pieces, which carry no ports,
// can be translated. The same key is always overwritten; a new key when the map is full first
// purges expired records and is refused if none expired.
bool NatTable::noteFragmented(const FragmentKey& key, const NatEntryPtr& entry, Time now) {
    MutexLock lock(mu_);
    if (fragments_.size() >= kMaxFragmentedDatagrams && !fragments_.contains(key)) {
        std::erase_if(fragments_, [&](const auto& f) { return now - f.second.at > kFragmentTTL; });
        if (fragments_.size() >= kMaxFragmentedDatagrams) return false;
    }
    fragments_[key] = Fragmented{entry, now};
    return true;
}

// A record older than kFragmentTTL answers nullptr even before sweep removes it.
NatEntryPtr NatTable::fragmentedEntry(const FragmentKey& key, Time now) const {
    MutexLock lock(mu_);
    const auto it = fragments_.find(key);
    if (it == fragments_.end() || now - it->second.at > kFragmentTTL) return nullptr;
    return it->second.entry;
}

size_t NatTable::fragmentedDatagrams() const {
    MutexLock lock(mu_);
    return fragments_.size();
}

namespace {

// What tells one reply's content from another's, the same in each copy of
// it whichever link and port it came to: its length and its first and last
// bytes, at a fixed cost. (Not the transport checksum: a reply handed over
// with its checksum left to the hardware carries only part of it.)
uint64_t replyDigest(ConstBytes transport) {
    // The first 8 transport bytes are left out: they hold the ports, which differ between the
    // copies. For UDP that is the whole header. An empty payload hashes only its length.
    const ConstBytes payload = transport.size() > 8 ? transport.subspan(8) : ConstBytes{};
    uint64_t hash = 1469598103934665603ull ^ payload.size();  // FNV-1a
    const size_t n = std::min<size_t>(payload.size(), 64);
    for (uint8_t b : payload.first(n)) hash = (hash ^ b) * 1099511628211ull;
    // The tail is taken from what follows the first n bytes, so no byte is hashed twice. For 100
    // payload bytes: bytes 0…63, then the last 36 (64…99); for 200: bytes 0…63 and 136…199.
    for (uint8_t b : payload.last(std::min<size_t>(payload.size() - n, 64)))
        hash = (hash ^ b) * 1099511628211ull;
    return hash;
}

}  // namespace

bool NatTable::acceptReply(const NatEntryPtr& entry, const NatKey& inboundKey, ConstBytes transport,
                           Time now) {
    MutexLock lock(mu_);
    return acceptReplyLocked(*entry, inboundKey, transport, now);
}

// Decides whether a reply arriving via link address inboundKey.clientIP goes on to the client. A
// single-link conversation always passes, apart from bounding its history.
bool NatTable::acceptReplyLocked(NatEntry& e, const NatKey& inboundKey, ConstBytes transport,
                                 Time now) {
    NatEntry* const entry = &e;
    const IPv4 via = inboundKey.clientIP;
    if (inboundKey.proto == protoTCP) {
        // Noted before any copy exists too: a copy begun mid-connection
        // reaches a server end that only answers with a reset.
        if (!entry->answeredOn) entry->answeredOn = via;
        // With copies on other links, TCP accepts only the link that answered first, since each
        // link's server end is a separate connection.
        return entry->dupKeys.empty() || *entry->answeredOn == via;
    }
    // Noted before any copy exists too: the reply to the first packet may
    // come back before its copy has even left. The first copy of each reply
    // goes through; each later one from another link is absorbed by it,
    // one per link the conversation was copied to, so that a reply the
    // server really sends twice still arrives twice.
    const uint64_t digest = replyDigest(transport);
    auto& seen = entry->seenReplies;
    std::erase_if(seen,
                  [&](const NatEntry::SeenReply& r) { return now - r.at > kDuplicateWindow; });
    if (!entry->dupKeys.empty()) {
        for (NatEntry::SeenReply& r : seen) {
            // Only a match from a different link is absorbed, and each recorded reply absorbs at
            // most one copy per extra link. With one copy key: a reply via A is recorded, the same
            // content via B is absorbed (absorbed 1), and a third arrival via B is accepted and
            // recorded anew.
            if (r.digest == digest && r.via != via && r.absorbed < entry->dupKeys.size()) {
                ++r.absorbed;
                return false;
            }
        }
    }
    const size_t keep = entry->dupKeys.empty() ? kMaxSeenRepliesSingle : kMaxSeenReplies;
    // Drops just enough of the oldest records that, after the push, the list holds `keep`: at size
    // 4 with keep 4, one is dropped and the new one makes 4 again.
    if (seen.size() >= keep) seen.erase(seen.begin(), seen.begin() + (seen.size() - keep + 1));
    seen.push_back({digest, via, now, 0});
    return true;
}

// Returns the link-side key under which this conversation is also sent out on linkIP, creating it
// on first use. The new port prefers the primary mapped port's number, and the key enters inbound_
// so that replies on that link find the same entry.
std::optional<NatKey> NatTable::dupKeyFor(const NatEntryPtr& entry, IPv4 linkIP) {
    MutexLock lock(mu_);
    for (const NatKey& k : entry->dupKeys) {
        if (k.clientIP == linkIP) return k;
    }
    const uint16_t port = claimPortLocked(*entry, linkIP, entry->mappedPort);
    if (port == 0) return std::nullopt;
    const NatKey dup{entry->key.proto, linkIP, port, entry->key.remoteIP, entry->key.remotePort};
    inbound_.emplace(dup, entry);
    entry->dupKeys.push_back(dup);
    return dup;
}

std::shared_ptr<Flow> NatTable::flowOf(const NatEntryPtr& entry) const {
    MutexLock lock(mu_);
    return entry->flow;
}

// Only the first flow attaches; a later call returns false and leaves the first in place. flowRaw
// is stored with release ordering, so a reader that loads it with acquire sees the flow fully
// built.
bool NatTable::attachFlow(const NatEntryPtr& entry, std::shared_ptr<Flow> flow) {
    MutexLock lock(mu_);
    if (entry->flow) return false;
    entry->flow = std::move(flow);
    entry->flowRaw.store(entry->flow.get(), std::memory_order_release);
    return true;
}

size_t NatTable::size() const {
    MutexLock lock(mu_);
    return outbound_.size();
}

// Takes the lock through size(); the answer can be out of date by the time the caller acts on it.
bool NatTable::full() const { return size() >= maxEntries_; }

// Removes every key and port of one conversation; the caller holds mu_. The destination keeps the
// later of its lastEnded and this entry's lastSeen, so destinationLink's memory runs from the
// latest activity.
void NatTable::eraseLocked(const NatEntryPtr& entry) {
    outbound_.erase(entry->key);
    inbound_.erase(entry->mappedKey());
    const NatKey client = endpointOf(entry->key);
    releasePortLocked(client, entry->mappedIP, entry->mappedPort);
    if (const auto d = destinations_.find(entry->key.remoteIP.value); d != destinations_.end()) {
        if (d->second.live > 0) --d->second.live;
        d->second.lastEnded = std::max(d->second.lastEnded, entry->lastSeen);
    }
    for (const NatKey& k : entry->dupKeys) {
        inbound_.erase(k);
        releasePortLocked(client, k.clientIP, k.clientPort);
    }
}

// Entries are collected first and erased afterwards, because erasing from outbound_ while
// iterating it would invalidate the loop. Fragment records of removed conversations and forgotten
// destinations go in the same pass.
std::vector<NatEntryPtr> NatTable::sweep(Time now) {
    std::vector<NatEntryPtr> removed;
    MutexLock lock(mu_);
    for (const auto& [key, entry] : outbound_) {
        if (now - entry->lastSeen > entryTTL(*entry)) removed.push_back(entry);
    }
    for (const auto& entry : removed) eraseLocked(entry);
    std::erase_if(fragments_, [&](const auto& f) REQUIRES(mu_) {
        return now - f.second.at > kFragmentTTL || !outbound_.contains(f.second.entry->key);
    });
    std::erase_if(destinations_, [&](const auto& d) {
        return d.second.live == 0 && now - d.second.lastEnded > kDestinationMemory;
    });
    return removed;
}

// Empties every map at once without per-entry releases; the returned entries still hold their
// reservation tokens, and the caller decides when they go.
std::vector<NatEntryPtr> NatTable::flush() {
    std::vector<NatEntryPtr> removed;
    MutexLock lock(mu_);
    removed.reserve(outbound_.size());
    for (auto& [key, entry] : outbound_) removed.push_back(std::move(entry));
    outbound_.clear();
    inbound_.clear();
    owners_.clear();
    endpoints_.clear();
    destinations_.clear();
    fragments_.clear();
    return removed;
}

// Only TCP conversations not yet established; UDP and echo conversations stay. Destinations are
// left for sweep to forget.
std::vector<NatEntryPtr> NatTable::flushNotEstablished() {
    std::vector<NatEntryPtr> removed;
    MutexLock lock(mu_);
    for (const auto& [key, entry] : outbound_) {
        if (entry->key.proto == protoTCP && !entry->tcpEstablished) removed.push_back(entry);
    }
    for (const auto& entry : removed) eraseLocked(entry);
    std::erase_if(fragments_, [&](const auto& f) REQUIRES(mu_) {
        return !outbound_.contains(f.second.entry->key);
    });
    return removed;
}

// Matches the primary mapped address only: a conversation merely copied to linkIP through
// dupKeyFor is kept.
std::vector<NatEntryPtr> NatTable::flushByIP(IPv4 linkIP) {
    std::vector<NatEntryPtr> removed;
    MutexLock lock(mu_);
    for (const auto& [key, entry] : outbound_) {
        if (entry->mappedIP == linkIP) removed.push_back(entry);
    }
    for (const auto& entry : removed) eraseLocked(entry);
    std::erase_if(fragments_, [&](const auto& f) REQUIRES(mu_) {
        return !outbound_.contains(f.second.entry->key);
    });
    return removed;
}

// Distinct primary addresses in first-seen order; the linear search suits the small number of
// links.
std::vector<IPv4> NatTable::mappedIPs() const {
    std::vector<IPv4> ips;
    MutexLock lock(mu_);
    for (const auto& [key, entry] : outbound_) {
        if (std::ranges::find(ips, entry->mappedIP) == ips.end()) ips.push_back(entry->mappedIP);
    }
    return ips;
}

namespace {

// The five-tuple of a TCP or UDP packet as (source…, destination…), or of an
// echo message of `echoType`; `outbound` orders it as client → remote.
std::optional<NatKey> keyOfView(const PacketView& v, uint8_t echoType, bool outbound) {
    // Later pieces of a datagram carry no transport header, so they never produce a key.
    if (v.fragmentOffset() != 0 || !v.transport) return std::nullopt;
    switch (v.proto) {
        case protoTCP:
        case protoUDP:
            break;
        case protoICMP:
            if (v.icmpType != echoType) return std::nullopt;
            // The identifier sits where a client's port would be.
            if (outbound) return NatKey{protoICMP, v.src, v.srcPort, v.dst, 0};
            // In a reply the remote end is the source and the client side (here the link address)
            // the destination, yet the identifier is read from srcPort either way.
            return NatKey{protoICMP, v.dst, v.srcPort, v.src, 0};
        default:
            return std::nullopt;
    }
    if (outbound) return NatKey{v.proto, v.src, v.srcPort, v.dst, v.dstPort};
    // A reply is reversed into client → remote order: a reply from R:80 to link L:50000 gives the
    // key (L, 50000, R, 80), the form inbound_ is keyed by.
    return NatKey{v.proto, v.dst, v.dstPort, v.src, v.srcPort};
}

// The view of a packet whose IPv4 header was parsed already.
std::optional<PacketView> viewOf(ConstBytes packet) {
    auto v = viewPacket(packet);
    return v ? std::optional<PacketView>(*v) : std::nullopt;
}

}  // namespace

std::optional<NatKey> clientKeyFor(const PacketView& v) {
    return keyOfView(v, kICMPEchoRequest, true);
}

std::optional<NatKey> replyKeyFor(const PacketView& v) {
    return keyOfView(v, kICMPEchoReply, false);
}

std::optional<NatKey> clientKeyFor(const ipv4Header&, ConstBytes packet) {
    const auto v = viewOf(packet);
    return v ? clientKeyFor(*v) : std::nullopt;
}

std::optional<NatKey> replyKeyFor(const ipv4Header&, ConstBytes packet) {
    const auto v = viewOf(packet);
    return v ? replyKeyFor(*v) : std::nullopt;
}

bool isPrivateDst(IPv4 address) {
    const uint32_t a = address.value;
    // Compares the top `bits` bits of the address with those of `net`; for bits 12 both are
    // shifted right by 20 before comparing.
    auto in = [a](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
    return a == 0 || a == 0xFFFFFFFF || in(0x7F000000, 8) || in(0xA9FE0000, 16) ||
           in(0xE0000000, 4) || in(0x0A000000, 8) || in(0xAC100000, 12) || in(0xC0A80000, 16) ||
           in(0x64400000, 10);
}

bool isLocalOnlyDst(IPv4 address) {
    const uint32_t a = address.value;
    auto in = [a](uint32_t net, int bits) { return (a >> (32 - bits)) == (net >> (32 - bits)); };
    // The first five conditions of isPrivateDst, so every address that is local-only is also
    // private.
    return a == 0 || a == 0xFFFFFFFF || in(0x7F000000, 8) || in(0xA9FE0000, 16) ||
           in(0xE0000000, 4);
}

bool isPrivateDst(ConstBytes address) {
    const auto four = asIPv4(address);
    // Anything asIPv4 cannot read as four bytes counts as private, so it is treated like a private
    // destination.
    return !four || isPrivateDst(IPv4::fromBytes(*four));
}

bool isLocalOnlyDst(ConstBytes address) {
    const auto four = asIPv4(address);
    return !four || isLocalOnlyDst(IPv4::fromBytes(*four));
}

bool isFragment(ConstBytes packet) {
    // True for every piece including the first (offset 0 with more-fragments set); the 8-byte
    // minimum covers the flags word at byte 6.
    return packet.size() >= 8 && (fragmentOffset(packet) != 0 || moreFragments(packet));
}

bool isICMPError(uint8_t type) {
    return type == kICMPUnreachable || type == kICMPTimeExceeded || type == kICMPParameterProblem;
}

// Rewrites the source (or destination) address and port of an IPv4 packet in place, for TCP, UDP
// or an ICMP echo identifier. The transport must hold at least portAt+2 bytes, since the port is
// written even when the checksum lies beyond the bytes present.
void readdressInPlace(MutableBytes ip, IPv4 address, uint16_t port, bool source) {
    const size_t ihl = static_cast<size_t>(ip[0] & 0x0F) * 4;
    const uint8_t proto = ip[9];
    const MutableBytes transport = ip.subspan(ihl);
    std::array<uint8_t, 4> newAddress{};
    address.writeTo(newAddress);
    const std::array<uint8_t, 2> newPort{static_cast<uint8_t>(port >> 8),
                                         static_cast<uint8_t>(port & 0xFF)};
    const MutableBytes addressField = ip.subspan(source ? 12 : 16, 4);
    const size_t portAt = proto == protoICMP ? 4 : (source ? 0 : 2);
    // Checksum offsets: TCP 16, UDP 6, ICMP 2. When the transport is cut short before its
    // checksum, as in a quoted packet, only the address and port are changed.
    const size_t sumAt = proto == protoTCP ? 16 : (proto == protoUDP ? 6 : 2);
    if (sumAt + 2 <= transport.size()) {
        const bool udp = proto == protoUDP;
        // ICMP's checksum covers no pseudo-header.
        if (proto != protoICMP) adjustChecksum(transport, sumAt, addressField, newAddress, udp);
        adjustChecksum(transport, sumAt, transport.subspan(portAt, 2), newPort, udp);
    }
    std::copy(newAddress.begin(), newAddress.end(), addressField.begin());
    put16(transport, portAt, port);
    // The IP header checksum is recomputed over the whole header rather than updated.
    ipChecksum(ip.first(ihl));
}

namespace {

// Only the address (a later piece of a datagram has no transport header).
void readdressOnly(MutableBytes ip, IPv4 address, bool source) {
    address.writeTo(ip.subspan(source ? 12 : 16, 4));
    ipChecksum(ip.first(static_cast<size_t>(ip[0] & 0x0F) * 4));
}

}  // namespace

Bytes rewritePacket(ConstBytes packet, const ipv4Header& header, IPv4 address, uint16_t port,
                    bool outbound) {
    // Copies up to the header's total length, dropping any bytes after the datagram.
    Bytes out(packet.begin(), packet.begin() + header.TotalLen);
    readdressInPlace(out, address, port, outbound);
    return out;
}

Bytes rewriteICMP(ConstBytes packet, const ipv4Header& header, IPv4 address, uint16_t identifier,
                  bool outbound) {
    return rewritePacket(packet, header, address, identifier, outbound);
}

namespace {

Rewrite refused(Refusal why, std::string reason) {
    return Rewrite{{}, std::move(reason), nullptr, why, {}};
}

Rewrite translated(MutableBytes packet, const PacketView& v, NatEntryPtr entry) {
    // Trims the span to the datagram's total length.
    return Rewrite{packet.first(v.totalLen), {}, std::move(entry), Refusal::none, {}};
}

struct KeyRefusal {
    Refusal why;
    std::string reason;
};

// The transport header's own parse error, for the reason text.
std::optional<std::string> transportError(const PacketView& v, ConstBytes packet) {
    const ConstBytes transport = v.transportOf(packet);
    if (v.proto == protoTCP) {
        if (auto r = parseTCP(transport); !r) return "TCP parse failed: " + r.error().message();
    } else if (v.proto == protoUDP) {
        if (auto r = parseUDP(transport); !r) return "UDP parse failed: " + r.error().message();
    }
    return std::nullopt;
}

// The conversation key of a packet in one direction, or why it is not
// relayed. The transport header is parsed a second time only to word a
// parse failure.
std::expected<NatKey, KeyRefusal> relayKey(const PacketView& v, ConstBytes packet, bool outbound) {
    // Outbound only echo requests start a conversation, inbound only echo replies answer one.
    const uint8_t echo = outbound ? kICMPEchoRequest : kICMPEchoReply;
    if (v.proto == protoICMP) {
        if (!v.transport || v.icmpType != echo) {
            return std::unexpected(KeyRefusal{
                Refusal::icmpType, outbound ? "ICMP type not relayed (only echo request)"
                                            : "ICMP type not relayed (only echo reply)"});
        }
    } else if (v.proto != protoTCP && v.proto != protoUDP) {
        return std::unexpected(
            KeyRefusal{Refusal::protocol,
                       fmt::format("protocol {} not relayed (TCP/UDP/ICMP only)", v.proto)});
    }
    // After the checks above, keyOfView fails only for a missing transport header or a later
    // fragment; the second parse then supplies the wording.
    if (auto key = keyOfView(v, echo, outbound)) return *key;
    return std::unexpected(KeyRefusal{
        Refusal::transportParse, transportError(v, packet).value_or("transport parse failed")});
}

// The packet an ICMP error quotes, when it is whole enough to name a
// conversation: an IPv4 header and the first 8 transport bytes of a
// datagram's first piece.
std::optional<ConstBytes> quotedPacket(ConstBytes icmp) {
    // Needs the 8-byte ICMP header, a minimal 20-byte quoted IP header and 8 quoted transport
    // bytes, the least that names ports or an echo identifier.
    if (icmp.size() < 8 + 20 + 8) return std::nullopt;
    const ConstBytes quoted = icmp.subspan(8);
    const size_t ihl = static_cast<size_t>(quoted[0] & 0x0F) * 4;
    if ((quoted[0] >> 4) != 4 || ihl < 20 || quoted.size() < ihl + 8) return std::nullopt;
    if (fragmentOffset(quoted) != 0) return std::nullopt;
    return quoted;
}

// The conversation an error that came in is about: the quoted packet is one
// the relay sent out, so it reads as that conversation's inbound key.
std::optional<NatKey> inboundKeyOfQuoted(ConstBytes quoted) {
    // The relay sent the quoted packet from the link address and mapped port, so its source and
    // destination already have the order of an inbound_ key.
    const size_t ihl = static_cast<size_t>(quoted[0] & 0x0F) * 4;
    const ConstBytes t = quoted.subspan(ihl);
    const IPv4 src = IPv4::fromBytes(quoted.subspan(12, 4));
    const IPv4 dst = IPv4::fromBytes(quoted.subspan(16, 4));
    switch (quoted[9]) {
        case protoTCP:
        case protoUDP:
            return NatKey{quoted[9], src, be16(t, 0), dst, be16(t, 2)};
        case protoICMP:
            if (t[0] != kICMPEchoRequest) return std::nullopt;
            // For a quoted echo request the identifier sits at bytes 4…5, matching keyOfView's
            // placement.
            return NatKey{protoICMP, src, be16(t, 4), dst, 0};
        default:
            return std::nullopt;
    }
}

// The conversation an error the client sends is about: the quoted packet is
// a reply the relay delivered (remote to client), so it reads reversed as
// the outbound key.
std::optional<NatKey> outboundKeyOfQuoted(ConstBytes quoted) {
    // Only TCP and UDP: a client's error quoting an echo reply names no conversation here.
    const size_t ihl = static_cast<size_t>(quoted[0] & 0x0F) * 4;
    const ConstBytes t = quoted.subspan(ihl);
    if (quoted[9] != protoTCP && quoted[9] != protoUDP) return std::nullopt;
    return NatKey{quoted[9], IPv4::fromBytes(quoted.subspan(16, 4)), be16(t, 2),
                  IPv4::fromBytes(quoted.subspan(12, 4)), be16(t, 0)};
}

// The error as it must travel on, in place: its own address (the source
// when it goes out, else the destination) and the quoted packet's side of
// the conversation (its source when the quoted packet went out)
// readdressed, every checksum made right. An error is small: its checksum
// is computed whole.
void translateError(MutableBytes packet, const PacketView& v, IPv4 address, uint16_t port,
                    bool outbound) {
    // The outer address is rewritten to the link on the way out or to the client on the way in.
    // The quoted packet travelled the other way, hence the !outbound side at 923. Readdressing it
    // fixes its own IP checksum and, when its 8 bytes hold one, a UDP checksum; the ICMP checksum
    // over the whole message is then recomputed.
    const MutableBytes ip = packet.first(v.totalLen);
    address.writeTo(ip.subspan(outbound ? 12 : 16, 4));
    ipChecksum(ip.first(v.ihl));
    const MutableBytes message = ip.subspan(v.ihl);
    readdressInPlace(message.subspan(8), address, port, !outbound);
    icmpChecksum(message);
}

FragmentKey fragmentKeyOf(const PacketView& v, bool outbound) {
    // Keyed by the addresses as carried before translation, the same on the first piece (recorded
    // before its rewrite) and on the later ones.
    return FragmentKey{v.proto, v.src, v.dst, v.id, outbound};
}

// Raises `slot` to `next` unless it already holds a later number (in
// sequence-space order). One task writes each direction's segments, so a
// lost race only keeps a number that the next segment raises again.
void raiseSeq(std::atomic<uint64_t>& slot, uint32_t next) {
    // 0 means nothing known yet; the kSeqKnown bit set on each store keeps a real sequence number
    // of 0 distinct from that. With 0xFFFFFFF0 stored, next 0x10 gives difference 0x20 and raises
    // it across the wrap.
    const uint64_t was = slot.load(std::memory_order_relaxed);
    if (was != 0 && static_cast<int32_t>(next - static_cast<uint32_t>(was)) <= 0) return;
    slot.store(NatEntry::kSeqKnown | next, std::memory_order_relaxed);
}

void noteSequence(NatEntry& entry, uint8_t flags, uint32_t seq, uint32_t ack, uint32_t payload,
                  bool fromClient) {
    if (flags & tcpRST) return;
    // SYN and FIN each use one sequence number: a client SYN with seq 1000 and no data makes the
    // server expect 1001.
    const uint32_t length = payload + ((flags & tcpSYN) ? 1 : 0) + ((flags & tcpFIN) ? 1 : 0);
    // A segment from one side raises what the other side expects next from it, and its ACK raises
    // what that other side is expected to send.
    auto& own = fromClient ? entry.serverExpects : entry.clientExpects;
    auto& other = fromClient ? entry.clientExpects : entry.serverExpects;
    raiseSeq(own, seq + length);
    if (flags & tcpACK) raiseSeq(other, ack);
}

}  // namespace

void noteTcpSequence(NatEntry& entry, ConstBytes segment, bool fromClient) {
    if (segment.size() < 20) return;
    // The data offset is the top nibble of byte 12 in 32-bit words; it must lie between 20 bytes
    // and the segment's size for the payload length to be right.
    const size_t offset = static_cast<size_t>(segment[12] >> 4) * 4;
    if (offset < 20 || offset > segment.size()) return;
    noteSequence(entry, segment[13], be32(segment, 4), be32(segment, 8),
                 static_cast<uint32_t>(segment.size() - offset), fromClient);
}

void noteTcpSequence(NatEntry& entry, const PacketView& v, bool fromClient) {
    if (v.proto != protoTCP || !v.transport) return;
    noteSequence(entry, v.tcpFlags, v.seq, v.ack,
                 static_cast<uint32_t>(v.totalLen - v.ihl - v.tcpHeaderLen), fromClient);
}

// Returns a copy of an outbound packet with its original source address and port restored. Later
// fragments get only the address, ICMP errors are returned as translated, and a packet shorter
// than its header plus 8 transport bytes is returned unchanged.
Bytes untranslatedOutbound(ConstBytes rewritten, const PacketView& asRead) {
    Bytes out(rewritten.begin(), rewritten.end());
    if (out.size() < static_cast<size_t>(asRead.ihl)) return out;
    if (asRead.fragmentOffset() != 0) {
        readdressOnly(out, asRead.src, true);
    } else if (asRead.proto == protoICMP && isICMPError(asRead.icmpType)) {
        // as translated
    } else if (out.size() >= static_cast<size_t>(asRead.ihl) + 8) {
        readdressInPlace(out, asRead.src, asRead.srcPort, true);
    }
    return out;
}

// A later fragment uses the conversation its first piece recorded; an ICMP error uses the
// conversation its quoted reply names; anything else uses `found` or looks up or creates one.
// Refusals carry a kind and a reason text.
Rewrite rewriteOutbound(MutableBytes packet, const PacketView& v, IPv4 linkIP, NatTable& table,
                        Time now, NatEntryPtr found) {
    if (const uint16_t offset = v.fragmentOffset(); offset != 0) {
        NatEntryPtr entry = table.fragmentedEntry(fragmentKeyOf(v, true), now);
        if (!entry) {
            return refused(Refusal::fragment,
                           fmt::format("IP fragment (offset {}, ID {}) of a datagram whose first "
                                       "fragment was not relayed — not relayed",
                                       offset * 8, v.id));
        }
        readdressOnly(packet.first(v.totalLen), entry->mappedIP, true);
        return translated(packet, v, std::move(entry));
    }
    if (v.proto == protoICMP && v.totalLen > v.ihl && isICMPError(v.icmpType)) {
        const auto quoted = quotedPacket(v.transportOf(packet));
        const auto key = quoted ? outboundKeyOfQuoted(*quoted) : std::nullopt;
        NatEntryPtr entry = key ? table.lookupOut(*key) : nullptr;
        if (!entry) {
            return refused(Refusal::icmpType,
                           "ICMP error about no conversation of ours — not relayed");
        }
        translateError(packet, v, entry->mappedIP, entry->mappedPort, true);
        return translated(packet, v, std::move(entry));
    }
    NatEntryPtr entry = std::move(found);
    if (!entry) {
        auto relay = relayKey(v, packet, true);
        if (!relay) return refused(relay.error().why, std::move(relay.error().reason));
        const NatKey& key = *relay;
        const ConstBytes tcp = v.proto == protoTCP ? v.transportOf(packet) : ConstBytes{};
        entry = table.getOrCreate(key, linkIP, now, tcp);
        // getOrCreate answers nullptr both when the table is full and when no port was free;
        // full() tells which.
        if (!entry && table.full()) {
            return refused(
                Refusal::tableFull,
                fmt::format("NAT table full ({} conversations) — mapping refused", table.size()));
        }
        if (!entry) {
            return refused(Refusal::noFreePort,
                           fmt::format("no free port on {} for {}:{} after {} tries — mapping "
                                       "refused",
                                       linkIP.text(), key.remoteIP.text(), key.remotePort,
                                       NatTable::kPortTries + 1));
        }
    }
    // Sequence numbers are read from `v`, which describes the packet before it is readdressed.
    noteTcpSequence(*entry, v, true);
    if (v.moreFragments()) {
        // Later pieces that find no mapping are refused one by one.
        (void)table.noteFragmented(fragmentKeyOf(v, true), entry, now);
    }
    readdressInPlace(packet.first(v.totalLen), entry->mappedIP, entry->mappedPort, true);
    return translated(packet, v, std::move(entry));
}

Rewrite rewriteInbound(MutableBytes packet, const PacketView& v, NatTable& table, Time now) {
    if (v.fragmentOffset() != 0) {
        NatEntryPtr entry = table.fragmentedEntry(fragmentKeyOf(v, false), now);
        if (!entry) return refused(Refusal::noNatEntry, std::string(kNoNatEntry));
        readdressOnly(packet.first(v.totalLen), entry->key.clientIP, false);
        return translated(packet, v, std::move(entry));
    }
    if (v.proto == protoICMP && v.totalLen > v.ihl && isICMPError(v.icmpType)) {
        const auto quoted = quotedPacket(v.transportOf(packet));
        const auto key = quoted ? inboundKeyOfQuoted(*quoted) : std::nullopt;
        NatEntryPtr entry = key ? table.findIn(*key) : nullptr;
        if (!entry) return refused(Refusal::noNatEntry, std::string(kNoNatEntry));
        translateError(packet, v, entry->key.clientIP, entry->key.clientPort, false);
        return translated(packet, v, std::move(entry));
    }
    auto relay = relayKey(v, packet, false);
    if (!relay) return refused(relay.error().why, std::move(relay.error().reason));
    NatTable::Reply reply = table.takeReply(*relay, now, v, v.transportOf(packet));
    if (!reply.entry) return refused(Refusal::noNatEntry, std::string(kNoNatEntry));
    if (!reply.accepted) return refused(Refusal::duplicateReply, std::string(kDuplicateReply));
    NatEntryPtr entry = std::move(reply.entry);
    noteTcpSequence(*entry, v, false);
    if (v.moreFragments()) (void)table.noteFragmented(fragmentKeyOf(v, false), entry, now);
    const MutableBytes ip = packet.first(v.totalLen);
    readdressInPlace(ip, entry->key.clientIP, entry->key.clientPort, false);
    // Skipped for a piece that has more to follow: its transport checksum covers the whole
    // datagram, so it keeps the incremental update instead.
    if (!v.moreFragments() && (v.proto == protoTCP || v.proto == protoUDP)) {
        // A reply may come with its transport checksum left open for the
        // hardware (a local sender's offload, which the capture hands over
        // as it is): an update of it would stay wrong, so a whole datagram's
        // is computed whole.
        const MutableBytes t = ip.subspan(v.ihl);
        const ConstBytes src = ip.subspan(12, 4), dst = ip.subspan(16, 4);
        if (v.proto == protoTCP) {
            tcpChecksum(src, dst, t);
        } else {
            udpChecksum(src, dst, t);
        }
    }
    return translated(packet, v, std::move(entry));
}

namespace {

template <class Translate>
Rewrite onCopy(ConstBytes packet, Translate translate) {
    Bytes copy(packet.begin(), packet.end());
    auto v = viewPacket(copy);
    if (!v) return refused(Refusal::ipParse, "IP parse failed: " + v.error().message());
    Rewrite rw = translate(MutableBytes(copy), *v);
    // A vector's move keeps its buffer: the view stays good.
    if (rw.refusal == Refusal::none) rw.copy = std::move(copy);
    return rw;
}

}  // namespace

Rewrite rewriteOutbound(ConstBytes packet, IPv4 linkIP, NatTable& table, Time now) {
    return onCopy(packet, [&](MutableBytes p, const PacketView& v) {
        return rewriteOutbound(p, v, linkIP, table, now);
    });
}

Rewrite rewriteInbound(ConstBytes packet, NatTable& table, Time now) {
    return onCopy(packet, [&](MutableBytes p, const PacketView& v) {
        return rewriteInbound(p, v, table, now);
    });
}

}  // namespace veltrano
