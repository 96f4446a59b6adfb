/*
 * Translates IPv4 packets leaving the virtual device to a link's address, and translates the
 * replies back to the client. It also chooses the link for each conversation and keeps counters
 * and samples of what it drops or passes. The ConstBytes forms of handleOutbound and handleInbound
 * copy and parse a packet, then hand it to the view forms. The outbound view form picks a link: an
 * existing entry first, then the socket's earlier link, then the destination's earlier link, then
 * the balancer, else the primary. Both view forms rewrite the packet against table_, register and
 * charge a flow, and return a decision. mu_ guards link_, running_, bestEffort_, stats_ and the
 * samples; the primary is published as an immutable snapshot in primary_ so the packet path reads
 * it without mu_, while hot_ atomics take the busiest counters and retainMu_ guards retained
 * packets alone. checkLink changes nothing until attach() has set running_, and detach() ends it.
 */
#include "relay/passthrough.h"

#include "links/adapter_select.h"

namespace veltrano {
namespace {

// A parse sample keeps at most this many leading bytes of the dropped packet, as hex.
constexpr size_t kParseSampleHexBytes = 16;

std::string endpoint(IPv4 ip, uint16_t port) { return ip.text() + ":" + std::to_string(port); }

// Any protocol other than TCP or UDP is named ICMP in the flow registry.
const char* protoName(uint8_t proto) {
    switch (proto) {
        case protoTCP:
            return "TCP";
        case protoUDP:
            return "UDP";
        default:
            return "ICMP";
    }
}

// The version is the top nibble of the first byte; an empty packet does not count as IPv6, so it
// reaches the IPv4 parser and is counted as a parse drop there.
bool isIPv6(ConstBytes packet) { return !packet.empty() && (packet[0] >> 4) == 6; }

// A decision with only `drop` set; a non-empty drop reason is what marks a decision as a drop, as
// keepingCopy checks.
template <class Decision>
Decision dropWith(std::string reason) {
    Decision d;
    d.drop = std::move(reason);
    return d;
}

// The copying forms translate in their own copy, which the decision keeps;
// its view stays good, since a vector's move keeps its buffer.
template <class Decision>
Decision keepingCopy(Decision d, Bytes copy) {
    // A drop keeps no bytes, so the copy is let go.
    if (!d.drop.empty()) return d;
    // The copy is cut to the translated length and the view re-pointed at its start. For example,
    // a 1500-byte copy whose translated view holds 1480 bytes ends at 1480.
    const size_t n = d.packet.size();
    d.out = std::move(copy);
    d.out.resize(n);
    d.packet = d.out;
    return d;
}

}  // namespace

Json parseSampleJson(const ParseSample& s) {
    return Json{{"reason", s.reason}, {"len", s.len}, {"proto", s.proto}, {"hex", s.hex}};
}

// The time is formatted as RFC 3339 with nanoseconds.
Json sendErrorSampleJson(const SendErrorSample& s) {
    return Json{{"op", s.op}, {"err", s.err}, {"at", formatRFC3339Nano(s.at)}};
}

Json noEntrySampleJson(const NoEntrySample& s) {
    return Json{{"at", formatRFC3339Nano(s.at)}, {"dstIP", s.dstIP},
                {"dstPort", s.dstPort},          {"remoteIP", s.remoteIP},
                {"remotePort", s.remotePort},    {"lost", s.lost}};
}

// table_'s initializer reads deps_.portReserver, the member just moved in, not the moved-from
// parameter; this relies on deps_ being declared before table_.
PassThrough::PassThrough(Deps deps) : deps_(std::move(deps)), table_(deps_.portReserver) {}

// The time is read before taking the lock. Best effort may be allowed only once kBestEffortTimeout
// has passed after this call, unless the health check reports ready earlier.
void PassThrough::attach() {
    const Time t = now();
    MutexLock lock(mu_);
    running_ = true;
    bestEffort_ = false;
    bestEffortAfter_ = t + kBestEffortTimeout;
    publishPrimaryLocked();
}

// With link_ gone the published primary is empty, so the outbound path drops with kNoLink until a
// link is set again after attach().
void PassThrough::detach() {
    MutexLock lock(mu_);
    running_ = false;
    link_.reset();
    bestEffort_ = false;
    publishPrimaryLocked();
}

// The caller holds mu_. Readers load primary_ without the lock and keep whatever snapshot they
// got. hasLink_ reports that link_ is set even when its address does not parse, so hasLink_ can be
// true while primary_ is null.
void PassThrough::publishPrimaryLocked() {
    std::shared_ptr<const Primary> next;
    if (link_) {
        // A link without a readable address sends nothing: as if none.
        if (const auto ip = IPv4::parse(link_->ip))
            next = std::make_shared<const Primary>(Primary{link_, *ip, bestEffort_});
    }
    hasLink_.store(link_ != nullptr, std::memory_order_release);
    primary_.store(std::move(next), std::memory_order_release);
}

// Fast path from the snapshot; the lock is taken only when there is no snapshot, which covers a
// link whose address did not parse.
LinkRef PassThrough::currentLink() const {
    const auto p = primary();
    if (p) return p->link;
    MutexLock lock(mu_);
    return link_;
}

// A default Time in bestEffortAfter_ means attach() has never run, so best effort is refused. The
// comparison is strict: at exactly attach time plus the timeout it is still refused.
bool PassThrough::bestEffortAllowed() const {
    if (deps_.healthReady && deps_.healthReady()) return true;
    const Time t = now();
    MutexLock lock(mu_);
    return bestEffortAfter_ != Time{} && t > bestEffortAfter_;
}

// The dependency calls run outside mu_; only the compare-and-publish holds it. Returns true only
// when the link itself changed. If the same link merely switches between best effort and
// preferred, the snapshot is republished and false is returned.
bool PassThrough::checkLink() {
    if (!deps_.linkFn) return false;
    LinkRef next = deps_.linkFn();
    bool bestEffort = false;
    // The best-effort link is asked for only when no preferred link exists and best effort is
    // allowed.
    if (!next && deps_.bestEffortLinkFn && bestEffortAllowed()) {
        next = deps_.bestEffortLinkFn();
        bestEffort = next != nullptr;
    }
    const bool balancing = deps_.balancingEnabled && deps_.balancingEnabled();
    {
        MutexLock lock(mu_);
        if (!running_) return false;
        if (!next && !link_) return false;
        if (sameLink(next, link_)) {
            if (bestEffort_ != bestEffort) {
                bestEffort_ = bestEffort;
                publishPrimaryLocked();
            }
            return false;
        }
        link_ = next;
        bestEffort_ = bestEffort;
        publishPrimaryLocked();
    }
    // A new primary takes the new conversations only: those on a link that
    // still works, or that is only blinking, go on where they are, so that
    // a primary coming back, or the fastest link changing, resets nothing.
    // Under balancing the health task closes a failed link's conversations
    // itself.
    if (!balancing) {
        const std::vector<NatEntryPtr> lost = flushFailedLinks();
        closeFlows(lost);
        // onMappingsDropped gets the removed entries after their flows were closed.
        if (!lost.empty() && deps_.onMappingsDropped) deps_.onMappingsDropped(lost);
    }
    return true;
}

// For each mapped address, deps_.linkGone decides when given. Otherwise an address is flushed when
// no link has it or its link is unhealthy. Flows are not closed here; the caller does that.
std::vector<NatEntryPtr> PassThrough::flushFailedLinks() {
    std::vector<NatEntryPtr> removed;
    for (const IPv4 ip : table_.mappedIPs()) {
        if (deps_.linkGone) {
            if (!deps_.linkGone(ip)) continue;
        } else if (const LinkRef link = linkForIP(ip); link && link->healthy) {
            continue;
        }
        std::vector<NatEntryPtr> gone = table_.flushByIP(ip);
        removed.insert(removed.end(), std::make_move_iterator(gone.begin()),
                       std::make_move_iterator(gone.end()));
    }
    return removed;
}

// The table remembers which address a client's socket (protocol, IP, port) was mapped to. That
// link is returned only while it is healthy and under its cap.
LinkRef PassThrough::endpointLinkOf(const NatKey& key) const {
    const auto ip = table_.endpointLink(key.proto, key.clientIP, key.clientPort);
    if (!ip) return nullptr;
    // A link that failed, or used up its cap, gives the socket's new
    // conversations to another.
    LinkRef link = linkForIP(*ip);
    return link && link->healthy && !overCap(*link) ? link : nullptr;
}

// Used only when both dependencies exist and both answer true; the table is then asked for the
// address last used for this remote IP as of now.
LinkRef PassThrough::destinationLinkOf(const NatKey& key) const {
    if (!deps_.persistDestinations || !deps_.balancingEnabled || !deps_.balancingEnabled() ||
        !deps_.persistDestinations())
        return nullptr;
    const auto ip = table_.destinationLink(key.remoteIP, now());
    if (!ip) return nullptr;
    LinkRef link = linkForIP(*ip);
    return link && link->healthy && !overCap(*link) ? link : nullptr;
}

LinkRef PassThrough::linkForIP(IPv4 address) const {
    return deps_.linkByIPFn ? deps_.linkByIPFn(address) : nullptr;
}

// The caller holds mu_. Every drop counts once in Dropped and once in its class counter.
void PassThrough::countDropLocked(DropClass c) {
    ++stats_.Dropped;
    switch (c) {
        case DropClass::parse:
            ++stats_.DroppedParse;
            break;
        case DropClass::proto:
            ++stats_.DroppedProto;
            break;
        case DropClass::nolink:
            ++stats_.DroppedNoLink;
            break;
        case DropClass::noentry:
            ++stats_.DroppedNoEntry;
            break;
        case DropClass::nomapping:
            ++stats_.DroppedNoMapping;
            break;
    }
}

// A default V6FirstAt means unset, so it is stamped only by the first IPv6 drop; V6LastAt moves on
// every drop.
void PassThrough::countV6DropLocked(Time t) {
    ++stats_.Dropped;
    ++stats_.V6Dropped;
    if (stats_.V6FirstAt == Time{}) stats_.V6FirstAt = t;
    stats_.V6LastAt = t;
}

// Lock-free. Only the caller whose fetch_add saw zero tries to stamp the first-forward time, and
// the exchange stamps only while it is still zero. The time is stored as a raw tick count that
// snapshot() turns back into a Time.
void PassThrough::countForwardedOut(size_t n, Time t, bool bestEffort) {
    if (hot_.forwardedOut.fetch_add(1, std::memory_order_relaxed) == 0) {
        Time::rep none = 0;
        hot_.firstForwardedAt.compare_exchange_strong(none, t.time_since_epoch().count(),
                                                      std::memory_order_relaxed);
    }
    hot_.bytesOut.fetch_add(n, std::memory_order_relaxed);
    if (bestEffort) hot_.bestEffortPackets.fetch_add(1, std::memory_order_relaxed);
}

// IPv6 is never translated: it is counted and sampled, and the caller gets kIPv6Dropped as the
// drop reason.
std::string PassThrough::dropIPv6(ConstBytes packet) {
    const Time t = now();
    MutexLock lock(mu_);
    countV6DropLocked(t);
    noteParseSampleLocked(packet, std::string(kIPv6Dropped));
    return std::string(kIPv6Dropped);
}

void PassThrough::noteParseSampleLocked(ConstBytes packet, std::string reason) {
    // The protocol byte is read only from an IPv4 header of at least 10 bytes. An 8-byte packet,
    // or one of another version, records -1.
    const int proto = packet.size() > 9 && (packet[0] >> 4) == 4 ? packet[9] : -1;
    parseSamples_.add(ParseSample{std::move(reason), static_cast<int>(packet.size()), proto,
                                  hexBytes(packet, kParseSampleHexBytes)});
}

// Works on a copy so the caller's buffer stays untouched; the copy is moved into the returned
// decision. IPv6 is checked before parsing, so it is never counted as a parse failure.
OutboundDecision PassThrough::handleOutbound(ConstBytes packet) {
    auto dropped = dropWith<OutboundDecision>;
    if (isIPv6(packet)) return dropped(dropIPv6(packet));
    OutboundDecision d;
    d.out.assign(packet.begin(), packet.end());
    auto v = viewPacket(d.out);
    if (!v) {
        std::string reason = "IP parse failed: " + v.error().message();
        MutexLock lock(mu_);
        countDropLocked(DropClass::parse);
        noteParseSampleLocked(packet, reason);
        return dropped(std::move(reason));
    }
    // One link snapshot and one time serve the whole decision.
    OutboundDecision routed = handleOutbound(MutableBytes(d.out), *v, linksNow(), now());
    return keepingCopy(std::move(routed), std::move(d.out));
}

// Cases in order: a packet from a link address goes out untranslated; a local-only destination is
// returned as local; with no primary it is dropped; otherwise a link is chosen and the packet is
// rewritten in place.
OutboundDecision PassThrough::handleOutbound(MutableBytes packet, const PacketView& v,
                                             const LinksNow& links, Time t) {
    auto dropped = dropWith<OutboundDecision>;
    // The program's own sockets bound to a link address: neither translated
    // nor charged to a flow here.
    if (LinkRef own = links.byIP(v.src)) {
        hot_.passedLinkIP.fetch_add(1, std::memory_order_relaxed);
        const auto p = primary();
        countForwardedOut(packet.size(), t, p && p->bestEffort);
        OutboundDecision d;
        d.link = std::move(own);
        d.linkIP = true;
        d.packet = packet;
        return d;
    }
    // Local packets are neither translated nor counted as forwarded out.
    if (isLocalOnlyDst(v.dst)) {
        hot_.passedLocal.fetch_add(1, std::memory_order_relaxed);
        OutboundDecision d;
        d.local = true;
        d.packet = packet;
        return d;
    }

    const std::shared_ptr<const Primary> primary = this->primary();
    if (!primary) {
        MutexLock lock(mu_);
        countDropLocked(DropClass::nolink);
        return dropped(std::string(kNoLink));
    }
    LinkRef chosen = primary->link;
    IPv4 chosenIP = primary->ip;
    bool chosenIsLink = true;  // false: a stand-in for a link that went away
    NatEntryPtr existing;
    // Without a client key, the primary's address is offered to the rewrite.
    if (const auto key = clientKeyFor(v)) {
        if ((existing = table_.touchOut(*key, t, v))) {
            // A conversation keeps the address it started on until its entry goes.
            chosenIP = existing->mappedIP;
            // chosen becomes null if the mapped address has left the link snapshot; that is
            // settled after the rewrite.
            if (chosenIP != primary->ip) chosen = links.byIP(chosenIP);
        } else if (LinkRef same = isPrivateDst(v.dst) ? nullptr : endpointLinkOf(*key)) {
            // Every conversation of one socket shows its peers one address
            // and port, as calls and games need: balancing spreads sockets,
            // not their conversations.
            chosenIP = IPv4::parse(same->ip).value_or(chosenIP);
            chosen = std::move(same);
        } else if (LinkRef kept = isPrivateDst(v.dst) ? nullptr : destinationLinkOf(*key)) {
            chosenIP = IPv4::parse(kept->ip).value_or(chosenIP);
            chosen = std::move(kept);
        } else if (deps_.balanceLinkFn && !isPrivateDst(v.dst)) {
            // Not a private network behind a gateway: the PC alone reaches
            // it over the one link that leads there, so it is not spread.
            if (LinkRef balanced = deps_.balanceLinkFn()) {
                if (auto ip = IPv4::parse(balanced->ip)) {
                    chosen = std::move(balanced);
                    chosenIP = *ip;
                }
            }
        }
    }

    // The rewrite translates in place, reusing `existing` when one was found, else creating an
    // entry on chosenIP.
    Rewrite rw = rewriteOutbound(packet, v, chosenIP, table_, t, std::move(existing));
    // A fragment refusal is dropped without counting in stats_, and sets pendingPiece so the
    // caller can tell it apart from other drops.
    if (rw.refusal == Refusal::fragment) {
        OutboundDecision d = dropped(std::move(rw.reason));
        d.pendingPiece = true;
        return d;
    }
    if (rw.refusal != Refusal::none) return dropped(dropRefused(packet, rw));
    if (rw.entry->mappedIP != chosenIP) {
        // A later fragment or an ICMP error follows the conversation it
        // belongs to, wherever that was mapped.
        chosen = links.byIP(rw.entry->mappedIP);
        chosenIP = rw.entry->mappedIP;
    } else if (!chosen) {
        chosen = links.byIP(chosenIP);
    }
    // When no link holds the mapped address, a Link named after the address lets the send and the
    // flow still carry a name. chosenIsLink false makes registerFlow name the flow after the
    // current primary instead.
    if (!chosen) {
        const std::string ip = rw.entry->mappedIP.text();
        chosen = std::make_shared<const Link>(Link{.name = ip, .ip = ip});
        chosenIsLink = false;
    }
    const auto n = static_cast<int64_t>(rw.packet.size());
    if (deps_.registry) {
        // A flow is registered on the first translated packet of an entry that has none, then
        // charged n bytes upstream.
        if (!NatTable::flowIn(*rw.entry)) (void)registerFlow(rw.entry, chosen, chosenIsLink);
        charge(*rw.entry, chosen, n, 0, t);
    }
    // Best-effort counting follows the primary's flag even when another link was chosen.
    countForwardedOut(rw.packet.size(), t, primary->bestEffort);
    OutboundDecision d;
    d.link = std::move(chosen);
    d.packet = rw.packet;
    d.entry = std::move(rw.entry);
    return d;
}

// protocol maps to proto, and noFreePort or tableFull to nomapping; every other refusal counts as
// parse. rw.reason is moved out and empty afterwards.
std::string PassThrough::dropRefused(ConstBytes packet, Rewrite& rw) {
    MutexLock lock(mu_);
    countDropLocked(rw.refusal == Refusal::protocol ? DropClass::proto
                    : rw.refusal == Refusal::noFreePort || rw.refusal == Refusal::tableFull
                        ? DropClass::nomapping
                        : DropClass::parse);
    noteParseSampleLocked(packet, rw.reason);
    return std::move(rw.reason);
}

// Entries without a flow are not charged.
void PassThrough::charge(NatEntry& entry, const LinkRef& link, int64_t up, int64_t down, Time t) {
    Flow* flow = NatTable::flowIn(entry);
    if (!flow) return;
    // The flow's own link is the usual one: its counters are at hand.
    if (link && link->name == flow->link()) {
        deps_.registry->addFlowBytes(*flow, up, down, t);
    } else {
        // Otherwise the flow and the link that carried the bytes are charged separately, under an
        // empty name when no link is known.
        flow->addBytes(up, down, t);
        deps_.registry->addLinkBytes(link ? link->name : std::string(), up, down);
    }
}

// The flow is named after the chosen link when it is a real one, else after the current primary,
// else it gets an empty name. TCP starts as syn-sent until an inbound SYN-ACK marks it
// established; other protocols start active.
FlowPtr PassThrough::registerFlow(const NatEntryPtr& entry, const LinkRef& chosen,
                                  bool chosenIsLink) {
    std::string linkName;
    if (chosenIsLink) {
        linkName = chosen->name;
    } else if (LinkRef current = currentLink()) {
        linkName = current->name;
    }
    const NatKey& k = entry->key;
    FlowPtr flow = deps_.registry->registerFlow(
        protoName(k.proto), kFlowKindAdapter, endpoint(k.clientIP, k.clientPort),
        endpoint(k.remoteIP, k.remotePort), linkName, k.proto == protoTCP ? "syn-sent" : "active");
    // One task reads the adapter, so nobody else registers this entry; but
    // should that change, the first registration wins and a second is taken back.
    if (table_.attachFlow(entry, flow)) return flow;
    deps_.registry->remove(flow->id());
    // The entry's already-attached flow is returned instead.
    return table_.flowOf(entry);
}

// Same copy-then-parse handling as the outbound form.
InboundDecision PassThrough::handleInbound(ConstBytes packet) {
    auto dropped = dropWith<InboundDecision>;
    if (isIPv6(packet)) return dropped(dropIPv6(packet));
    Bytes copy(packet.begin(), packet.end());
    auto v = viewPacket(copy);
    if (!v) {
        std::string reason = "IP parse failed: " + v.error().message();
        MutexLock lock(mu_);
        countDropLocked(DropClass::parse);
        noteParseSampleLocked(packet, reason);
        return dropped(std::move(reason));
    }
    InboundDecision d = handleInbound(MutableBytes(copy), *v, linksNow(), now());
    return keepingCopy(std::move(d), std::move(copy));
}

InboundDecision PassThrough::handleInbound(MutableBytes packet, const PacketView& v,
                                           const LinksNow& links, Time t) {
    auto dropped = dropWith<InboundDecision>;
    // The rewrite finds the entry by the packet's mapped destination and rewrites the packet
    // toward the client.
    Rewrite rw = rewriteInbound(packet, v, table_, t);
    // What the relay does not translate is the host's own: ICMP errors and
    // echo requests for its sockets, other protocols, replies of no
    // conversation of ours.
    if (rw.refusal == Refusal::noNatEntry || rw.refusal == Refusal::icmpType ||
        rw.refusal == Refusal::protocol) {
        // Passed-through packets go back to the host untouched and are counted as PassedNoEntry.
        // pendingPiece is set only for a non-first fragment that found no entry.
        countPassthroughNoEntry(v);
        InboundDecision d;
        d.passthrough = true;
        d.pendingPiece = v.fragmentOffset() != 0 && rw.refusal == Refusal::noNatEntry;
        d.packet = packet;
        return d;
    }
    // Duplicate replies have their own counter and leave no sample.
    if (rw.refusal == Refusal::duplicateReply) {
        MutexLock lock(mu_);
        ++stats_.Dropped;
        ++stats_.DroppedDupReply;
        return dropped(std::move(rw.reason));
    }
    if (rw.refusal != Refusal::none) return dropped(dropRefused(packet, rw));
    const auto n = static_cast<int64_t>(rw.packet.size());
    if (deps_.registry) {
        if (Flow* flow = NatTable::flowIn(*rw.entry)) {
            if (v.proto == protoTCP && v.transport && isSynAck(v.tcpFlags))
                flow->setState("established");
            // The bytes are charged to the link owning the packet's destination address, or to the
            // current link when none does.
            LinkRef link = links.byIP(v.dst);
            if (!link) link = currentLink();
            charge(*rw.entry, link, 0, n, t);
        }
    }
    hot_.forwardedBack.fetch_add(1, std::memory_order_relaxed);
    hot_.bytesBack.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
    if (const auto p = primary(); p && p->bestEffort)
        hot_.bestEffortPackets.fetch_add(1, std::memory_order_relaxed);
    InboundDecision d;
    d.packet = rw.packet;
    // `written` is the view as translated: the destination address and port are now the client's,
    // and the rest is as received.
    d.written = v;
    d.written.dst = rw.entry->key.clientIP;
    d.written.dstPort = rw.entry->key.clientPort;
    return d;
}

void PassThrough::countPassthroughNoEntry(const PacketView& v) {
    NoEntrySample sample;
    sample.dstIP = v.dst.text();
    sample.remoteIP = v.src.text();
    // A later piece of a datagram carries no transport header: its first
    // bytes are payload, and may be fewer than a port's.
    const bool laterPiece = v.fragmentOffset() != 0;
    // Bytes after the IP header. For example, totalLen 22 with ihl 20 leaves 2, too few for ports,
    // so both stay 0.
    const size_t transport = static_cast<size_t>(v.totalLen - v.ihl);
    const bool ported = v.proto == protoTCP || v.proto == protoUDP;
    if (laterPiece) {
        // the ports stay 0
    } else if (ported && transport >= 4) {
        // The view holds the ports of a whole header only.
        sample.remotePort = v.srcPort;
        sample.dstPort = v.dstPort;
    } else if (!ported && transport >= 6) {
        sample.dstPort = v.dstPort;  // the echo identifier
    }
    const Time t = now();
    sample.at = t;
    MutexLock lock(mu_);
    ++stats_.PassedNoEntry;
    // A TCP reply with ports that the handshake tracker saw recently counts as lost; every other
    // reply counts as old.
    sample.lost =
        v.proto == protoTCP && !laterPiece && transport >= 4 &&
        handshakes_.hasSeenRecentLocked(sample.remoteIP, sample.remotePort, sample.dstPort, t);
    ++(sample.lost ? stats_.PassedNoEntryLost : stats_.PassedNoEntryOld);
    noEntrySamples_.add(std::move(sample));
}

// Entries without a flow are skipped; nothing is done without a registry.
void PassThrough::closeFlows(const std::vector<NatEntryPtr>& entries) {
    if (!deps_.registry) return;
    for (const NatEntryPtr& e : entries) {
        if (FlowPtr flow = table_.flowOf(e)) deps_.registry->remove(flow->id());
    }
}

// Only TCP entries whose connection has not ended are reported; UDP entries and ended TCP entries
// never are.
void PassThrough::notifyDroppedUnended(const std::vector<NatEntryPtr>& removed) {
    if (removed.empty() || !deps_.onMappingsDropped) return;
    std::vector<NatEntryPtr> live;
    for (const NatEntryPtr& e : removed) {
        if (e->key.proto == protoTCP && !table_.tcpEnded(e)) live.push_back(e);
    }
    if (!live.empty()) deps_.onMappingsDropped(live);
}

// Removes the entries idle as of t, closes their flows and returns how many were removed.
size_t PassThrough::sweep(Time t) {
    const auto removed = table_.sweep(t);
    closeFlows(removed);
    // An end that wakes up after its mapping idled out would wait for
    // answers that now go elsewhere.
    notifyDroppedUnended(removed);
    return removed.size();
}

size_t PassThrough::flushAll() {
    const auto removed = table_.flush();
    closeFlows(removed);
    notifyDroppedUnended(removed);
    return removed.size();
}

// Closes flows but reports nothing to onMappingsDropped.
size_t PassThrough::flushNotEstablished() {
    const auto removed = table_.flushNotEstablished();
    closeFlows(removed);
    return removed.size();
}

// Unlike sweep, every removed entry is reported, whether UDP or ended TCP.
size_t PassThrough::flushByIP(IPv4 address) {
    const auto removed = table_.flushByIP(address);
    closeFlows(removed);
    if (!removed.empty() && deps_.onMappingsDropped) deps_.onMappingsDropped(removed);
    return removed.size();
}

// A second copy sent out is counted as forwarded and charged to its link, never to a flow.
void PassThrough::noteDuplicatedOut(const LinkRef& link, size_t n) {
    hot_.dupOut.fetch_add(1, std::memory_order_relaxed);
    const auto p = primary();
    countForwardedOut(n, now(), p && p->bestEffort);
    if (deps_.registry && link)
        deps_.registry->addLinkBytes(link->name, static_cast<int64_t>(n), 0);
}

void PassThrough::noteParseDrop(ConstBytes packet, std::string reason) {
    MutexLock lock(mu_);
    countDropLocked(DropClass::parse);
    noteParseSampleLocked(packet, std::move(reason));
}

void PassThrough::noteProtoDrop(ConstBytes packet, std::string reason) {
    MutexLock lock(mu_);
    countDropLocked(DropClass::proto);
    noteParseSampleLocked(packet, std::move(reason));
}

void PassThrough::countNoLinkDrop() {
    MutexLock lock(mu_);
    countDropLocked(DropClass::nolink);
}

// Only the counter; noteSendError also records the last error and a sample.
void PassThrough::countSendError() {
    MutexLock lock(mu_);
    ++stats_.SendErrors;
}

void PassThrough::noteSendError(std::string op, const std::string& error) {
    const Time t = now();
    MutexLock lock(mu_);
    ++stats_.SendErrors;
    stats_.LastSendErrorOp = op;
    stats_.LastSendError = error;
    stats_.LastSendErrorAt = t;
    sendErrorSamples_.add(SendErrorSample{std::move(op), error, t});
}

// A packet that does not parse is ignored.
void PassThrough::noteHandshakePacket(ConstBytes packet, bool inbound, Time at) {
    if (auto v = viewPacket(packet)) noteHandshake(*v, inbound, at);
}

void PassThrough::noteHandshake(const PacketView& v, bool inbound, Time at) {
    if (v.proto != protoTCP || !v.transport) return;
    // An ACK matters only to a handshake that waits for one.
    const bool ackOnly = !inbound && (v.tcpFlags & (tcpSYN | tcpACK)) == tcpACK;
    // awaitingAck_ mirrors handshakes_.awaitsAck(), so outbound pure ACKs skip the lock while no
    // handshake waits for one.
    if (ackOnly && !awaitingAck_.load(std::memory_order_relaxed)) return;
    const auto obs = observeHandshake(v, inbound);
    if (!obs) return;
    uint16_t mapped = 0;
    // For a SYN, the table's translated port is recorded; it stays 0 if the addresses do not parse
    // or no entry exists.
    if (obs->kind == HSKind::syn) {
        const auto client = IPv4::parse(obs->clientIP);
        const auto remote = IPv4::parse(obs->remoteIP);
        if (client && remote) {
            if (NatEntryPtr e = table_.lookupOut(
                    {protoTCP, *client, obs->clientPort, *remote, obs->remotePort})) {
                mapped = e->mappedPort;
            }
        }
    }
    MutexLock lock(mu_);
    std::optional<HSLinkInfo> current;
    // An ACK records the current link's name and latency, read from link_ under mu_.
    if (obs->kind == HSKind::ack && link_) current = HSLinkInfo{link_->name, link_->latencyMs};
    handshakes_.noteLocked(*obs, at, mapped, current);
    awaitingAck_.store(handshakes_.awaitsAck(), std::memory_order_relaxed);
}

// The raw record is built before the lock; retainMu_ is separate from mu_, so retaining does not
// hold up the counters.
void PassThrough::retainPacket(ConstBytes packet, std::string_view dir, Time at, uint32_t ifIdx) {
    const RetainedRaw raw = retainRaw(packet, dir, at, ifIdx);
    MutexLock lock(retainMu_);
    retained_.retainLocked(raw);
}

void PassThrough::retain(const RetainedRaw& one) {
    MutexLock lock(retainMu_);
    retained_.retainLocked(one);
}

// Both go in under one lock, so no other retained packet can fall between them.
void PassThrough::retain(const RetainedRaw& first, const RetainedRaw& second) {
    MutexLock lock(retainMu_);
    retained_.retainLocked(first);
    retained_.retainLocked(second);
}

std::vector<ParseSample> PassThrough::parseSamplesSnapshot() const {
    MutexLock lock(mu_);
    return parseSamples_.newestFirst();
}

std::vector<SendErrorSample> PassThrough::sendErrorSamplesSnapshot() const {
    MutexLock lock(mu_);
    return sendErrorSamples_.newestFirst();
}

std::vector<NoEntrySample> PassThrough::noEntrySamplesSnapshot() const {
    MutexLock lock(mu_);
    return noEntrySamples_.newestFirst();
}

// Old records are pruned before reading, which is why this is not const.
std::vector<HandshakeTiming> PassThrough::handshakeTimingsSnapshot() {
    const Time t = now();
    MutexLock lock(mu_);
    handshakes_.pruneLocked(t);
    return handshakes_.timingsNewestFirst();
}

// Summarising runs after retainMu_ is released.
std::vector<RetainedPacket> PassThrough::retainedPacketsSnapshot() const {
    std::vector<RetainedRaw> raw;
    {
        MutexLock lock(retainMu_);
        raw = retained_.retainedNewestFirst();
    }
    std::vector<RetainedPacket> out;
    out.reserve(raw.size());
    for (const RetainedRaw& r : raw) out.push_back(summariseRetained(r));
    return out;
}

// Best-effort state and handshake totals are folded into stats_ under mu_. The hot counters are
// then read relaxed over the copy, so they may be a moment apart from the locked ones. The second
// value is the NAT table's entry count.
std::pair<PassThroughStats, size_t> PassThrough::snapshot() {
    const Time t = now();
    MutexLock lock(mu_);
    stats_.BestEffort = bestEffort_;
    handshakes_.pruneLocked(t);
    const HSTotals totals = handshakes_.totals();
    stats_.HSPrompt = totals.prompt;
    stats_.HSSlow = totals.slow;
    stats_.HSLate = totals.late;
    stats_.HSUnanswered = totals.unanswered;
    stats_.HSBuckets = handshakes_.buckets();
    PassThroughStats out = stats_;
    const auto relaxed = std::memory_order_relaxed;
    out.ForwardedOut = hot_.forwardedOut.load(relaxed);
    out.ForwardedBack = hot_.forwardedBack.load(relaxed);
    out.BytesOut = hot_.bytesOut.load(relaxed);
    out.BytesBack = hot_.bytesBack.load(relaxed);
    out.DupOut = hot_.dupOut.load(relaxed);
    out.PassedLocal = hot_.passedLocal.load(relaxed);
    out.PassedLinkIP = hot_.passedLinkIP.load(relaxed);
    out.BestEffortPackets = hot_.bestEffortPackets.load(relaxed);
    // A zero tick count gives a default Time: nothing has been forwarded yet.
    out.FirstForwardedAt = Time(Time::duration(hot_.firstForwardedAt.load(relaxed)));
    return {out, table_.size()};
}

}  // namespace veltrano
