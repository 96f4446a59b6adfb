#include "relay/passthrough.h"

#include "links/adapter_select.h"

namespace veltrano {
namespace {

constexpr size_t kParseSampleHexBytes = 16;

std::string endpoint(IPv4 ip, uint16_t port) { return ip.text() + ":" + std::to_string(port); }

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

bool isIPv6(ConstBytes packet) { return !packet.empty() && (packet[0] >> 4) == 6; }

template <class Decision>
Decision dropWith(std::string reason) {
    Decision d;
    d.drop = std::move(reason);
    return d;
}

}  // namespace

Json parseSampleJson(const ParseSample& s) {
    return Json{{"reason", s.reason}, {"len", s.len}, {"proto", s.proto}, {"hex", s.hex}};
}

Json sendErrorSampleJson(const SendErrorSample& s) {
    return Json{{"op", s.op}, {"err", s.err}, {"at", formatRFC3339Nano(s.at)}};
}

Json noEntrySampleJson(const NoEntrySample& s) {
    return Json{{"at", formatRFC3339Nano(s.at)}, {"dstIP", s.dstIP},
                {"dstPort", s.dstPort},          {"remoteIP", s.remoteIP},
                {"remotePort", s.remotePort},    {"lost", s.lost}};
}

PassThrough::PassThrough(Deps deps) : deps_(std::move(deps)), table_(deps_.portReserver) {}

void PassThrough::attach() {
    const Time t = now();
    std::lock_guard lock(mu_);
    running_ = true;
    bestEffort_ = false;
    bestEffortAfter_ = t + kBestEffortTimeout;
}

void PassThrough::detach() {
    std::lock_guard lock(mu_);
    running_ = false;
    link_.reset();
    bestEffort_ = false;
}

LinkRef PassThrough::currentLink() const {
    std::lock_guard lock(mu_);
    return link_;
}

bool PassThrough::bestEffortAllowed() const {
    if (deps_.healthReady && deps_.healthReady()) return true;
    const Time t = now();
    std::lock_guard lock(mu_);
    return bestEffortAfter_ != Time{} && t > bestEffortAfter_;
}

bool PassThrough::checkLink() {
    if (!deps_.linkFn) return false;
    LinkRef next = deps_.linkFn();
    bool bestEffort = false;
    if (!next && deps_.bestEffortLinkFn && bestEffortAllowed()) {
        next = deps_.bestEffortLinkFn();
        bestEffort = next != nullptr;
    }
    const bool balancing = deps_.balancingEnabled && deps_.balancingEnabled();
    {
        std::lock_guard lock(mu_);
        if (!running_) return false;
        if (!next && !link_) return false;
        if (sameLink(next, link_)) {
            bestEffort_ = bestEffort;
            return false;
        }
        link_ = next;
        bestEffort_ = bestEffort;
    }
    // A new primary takes the new conversations only: those on a link that
    // still works, or that is only blinking, go on where they are, so that
    // a primary coming back, or the fastest link changing, resets nothing.
    // Under balancing the health task closes a failed link's conversations
    // itself.
    if (!balancing) {
        const std::vector<NatEntryPtr> lost = flushFailedLinks();
        closeFlows(lost);
        if (!lost.empty() && deps_.onMappingsDropped) deps_.onMappingsDropped(lost);
    }
    return true;
}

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

LinkRef PassThrough::endpointLinkOf(const NatKey& key) const {
    const auto ip = table_.endpointLink(key.proto, key.clientIP, key.clientPort);
    if (!ip) return nullptr;
    // A link that failed, or used up its cap, gives the socket's new
    // conversations to another.
    LinkRef link = linkForIP(*ip);
    return link && link->healthy && !overCap(*link) ? link : nullptr;
}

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

void PassThrough::countV6DropLocked(Time t) {
    ++stats_.Dropped;
    ++stats_.V6Dropped;
    if (stats_.V6FirstAt == Time{}) stats_.V6FirstAt = t;
    stats_.V6LastAt = t;
}

void PassThrough::countForwardedOutLocked(size_t n, Time t) {
    if (stats_.ForwardedOut == 0) stats_.FirstForwardedAt = t;
    ++stats_.ForwardedOut;
    stats_.BytesOut += n;
    if (bestEffort_) ++stats_.BestEffortPackets;
}

std::string PassThrough::dropIPv6(ConstBytes packet) {
    const Time t = now();
    std::lock_guard lock(mu_);
    countV6DropLocked(t);
    noteParseSampleLocked(packet, std::string(kIPv6Dropped));
    return std::string(kIPv6Dropped);
}

void PassThrough::noteParseSampleLocked(ConstBytes packet, std::string reason) {
    const int proto = packet.size() > 9 && (packet[0] >> 4) == 4 ? packet[9] : -1;
    parseSamples_.add(ParseSample{std::move(reason), static_cast<int>(packet.size()), proto,
                                  hexBytes(packet, kParseSampleHexBytes)});
}

OutboundDecision PassThrough::handleOutbound(ConstBytes packet) {
    auto dropped = dropWith<OutboundDecision>;
    if (isIPv6(packet)) return dropped(dropIPv6(packet));
    auto parsed = parseIPv4(packet);
    if (!parsed) {
        std::string reason = "IP parse failed: " + parsed.error().message();
        std::lock_guard lock(mu_);
        countDropLocked(DropClass::parse);
        noteParseSampleLocked(packet, reason);
        return dropped(std::move(reason));
    }
    const ipv4Header& h = parsed->header;

    // The program's own sockets bound to a link address: neither translated
    // nor charged to a flow here.
    if (LinkRef own = linkForIP(IPv4::fromBytes(h.Src))) {
        const Time t = now();
        {
            std::lock_guard lock(mu_);
            ++stats_.PassedLinkIP;
            countForwardedOutLocked(packet.size(), t);
        }
        return OutboundDecision{
            Bytes(packet.begin(), packet.end()), std::move(own), false, true, {}};
    }
    if (isLocalOnlyDst(h.Dst)) {
        {
            std::lock_guard lock(mu_);
            ++stats_.PassedLocal;
        }
        return OutboundDecision{Bytes(packet.begin(), packet.end()), nullptr, true, false, {}};
    }

    LinkRef chosen = currentLink();
    std::optional<IPv4> chosenIP = chosen ? IPv4::parse(chosen->ip) : std::nullopt;
    if (!chosenIP) {
        std::lock_guard lock(mu_);
        countDropLocked(DropClass::nolink);
        return dropped(std::string(kNoLink));
    }
    bool chosenIsLink = true;  // false: a stand-in for a link that went away
    if (const auto key = clientKeyFor(h, packet)) {
        if (NatEntryPtr existing = table_.lookupOut(*key)) {
            // A conversation keeps the address it started on until its entry goes.
            chosenIP = existing->mappedIP;
            chosen = linkForIP(existing->mappedIP);
            if (!chosen) {
                const std::string ip = existing->mappedIP.text();
                chosen = std::make_shared<const Link>(Link{.name = ip, .ip = ip});
                chosenIsLink = false;
            }
        } else if (LinkRef same = isPrivateDst(h.Dst) ? nullptr : endpointLinkOf(*key)) {
            // Every conversation of one socket shows its peers one address
            // and port, as calls and games need: balancing spreads sockets,
            // not their conversations.
            chosenIP = IPv4::parse(same->ip).value_or(*chosenIP);
            chosen = std::move(same);
        } else if (LinkRef kept = isPrivateDst(h.Dst) ? nullptr : destinationLinkOf(*key)) {
            chosenIP = IPv4::parse(kept->ip).value_or(*chosenIP);
            chosen = std::move(kept);
        } else if (deps_.balanceLinkFn && !isPrivateDst(h.Dst)) {
            // Not a private network behind a gateway: the PC alone reaches
            // it over the one link that leads there, so it is not spread.
            if (LinkRef balanced = deps_.balanceLinkFn()) {
                if (auto ip = IPv4::parse(balanced->ip)) {
                    chosen = std::move(balanced);
                    chosenIP = ip;
                }
            }
        }
    }

    const Time t = now();
    Rewrite rw = rewriteOutbound(packet, *chosenIP, table_, t);
    if (rw.refusal == Refusal::fragment) {
        OutboundDecision d = dropped(std::move(rw.reason));
        d.pendingPiece = true;
        return d;
    }
    if (rw.refusal != Refusal::none) {
        std::lock_guard lock(mu_);
        countDropLocked(rw.refusal == Refusal::protocol ? DropClass::proto
                        : rw.refusal == Refusal::noFreePort || rw.refusal == Refusal::tableFull
                            ? DropClass::nomapping
                            : DropClass::parse);
        noteParseSampleLocked(packet, rw.reason);
        return dropped(std::move(rw.reason));
    }
    if (rw.entry->mappedIP != *chosenIP) {
        // A later fragment or an ICMP error follows the conversation it
        // belongs to, wherever that was mapped.
        chosen = linkForIP(rw.entry->mappedIP);
        chosenIsLink = chosen != nullptr;
        if (!chosen) {
            const std::string ip = rw.entry->mappedIP.text();
            chosen = std::make_shared<const Link>(Link{.name = ip, .ip = ip});
        }
    }
    if (deps_.registry) {
        FlowPtr flow = table_.flowOf(rw.entry);
        if (!flow) flow = registerFlow(rw.entry, chosen, chosenIsLink);
        if (flow) {
            const auto n = static_cast<int64_t>(rw.packet.size());
            flow->addBytes(n, 0);
            deps_.registry->addLinkBytes(chosen->name, n, 0);
        }
    }
    {
        std::lock_guard lock(mu_);
        countForwardedOutLocked(rw.packet.size(), t);
    }
    return OutboundDecision{std::move(rw.packet), std::move(chosen), false, false, {}};
}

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
    return table_.flowOf(entry);
}

InboundDecision PassThrough::handleInbound(ConstBytes packet) {
    auto dropped = dropWith<InboundDecision>;
    if (isIPv6(packet)) return dropped(dropIPv6(packet));
    Rewrite rw = rewriteInbound(packet, table_, now());
    // What the relay does not translate is the host's own: ICMP errors and
    // echo requests for its sockets, other protocols, replies of no
    // conversation of ours.
    if (rw.refusal == Refusal::noNatEntry || rw.refusal == Refusal::icmpType ||
        rw.refusal == Refusal::protocol) {
        countPassthroughNoEntry(packet);
        const bool laterPiece = packet.size() >= 8 && (be16(packet, 6) & 0x1FFF) != 0;
        return InboundDecision{Bytes(packet.begin(), packet.end()),
                               true,
                               {},
                               laterPiece && rw.refusal == Refusal::noNatEntry};
    }
    if (rw.refusal == Refusal::duplicateReply) {
        std::lock_guard lock(mu_);
        ++stats_.Dropped;
        ++stats_.DroppedDupReply;
        return dropped(std::move(rw.reason));
    }
    if (rw.refusal != Refusal::none) {
        std::lock_guard lock(mu_);
        countDropLocked(DropClass::parse);
        noteParseSampleLocked(packet, rw.reason);
        return dropped(std::move(rw.reason));
    }
    if (deps_.registry) {
        if (FlowPtr flow = table_.flowOf(rw.entry)) {
            const ipv4Header h = parseIPv4(packet)->header;
            if (h.Protocol == protoTCP) {
                const uint8_t flags = packet[static_cast<size_t>(h.IHL) + 13];
                if (isSynAck(flags)) flow->setState("established");
            }
            const auto n = static_cast<int64_t>(rw.packet.size());
            flow->addBytes(0, n);
            LinkRef link = linkForIP(IPv4::fromBytes(h.Dst));
            if (!link) link = currentLink();
            deps_.registry->addLinkBytes(link ? link->name : std::string(), 0, n);
        }
    }
    {
        std::lock_guard lock(mu_);
        ++stats_.ForwardedBack;
        stats_.BytesBack += rw.packet.size();
        if (bestEffort_) ++stats_.BestEffortPackets;
    }
    return InboundDecision{std::move(rw.packet), false, {}};
}

void PassThrough::countPassthroughNoEntry(ConstBytes packet) {
    // The reply was parsed once already; only its addressing is needed.
    const ipv4Header h = parseIPv4(packet)->header;
    const auto ihl = static_cast<size_t>(h.IHL);
    const ConstBytes transport = packet.subspan(ihl, static_cast<size_t>(h.TotalLen) - ihl);
    NoEntrySample sample;
    sample.dstIP = IPv4::fromBytes(h.Dst).text();
    sample.remoteIP = IPv4::fromBytes(h.Src).text();
    // A later piece of a datagram carries no transport header: its first
    // bytes are payload, and may be fewer than a port's.
    const bool laterPiece = (be16(packet, 6) & 0x1FFF) != 0;
    const bool ported = h.Protocol == protoTCP || h.Protocol == protoUDP;
    if (laterPiece) {
        // the ports stay 0
    } else if (ported && transport.size() >= 4) {
        sample.remotePort = be16(transport, 0);
        sample.dstPort = be16(transport, 2);
    } else if (!ported && transport.size() >= 6) {
        sample.dstPort = be16(transport, 4);  // the echo identifier
    }
    const Time t = now();
    sample.at = t;
    std::lock_guard lock(mu_);
    ++stats_.PassedNoEntry;
    sample.lost =
        h.Protocol == protoTCP && !laterPiece && transport.size() >= 4 &&
        handshakes_.hasSeenRecentLocked(sample.remoteIP, sample.remotePort, sample.dstPort, t);
    ++(sample.lost ? stats_.PassedNoEntryLost : stats_.PassedNoEntryOld);
    noEntrySamples_.add(std::move(sample));
}

void PassThrough::closeFlows(const std::vector<NatEntryPtr>& entries) {
    if (!deps_.registry) return;
    for (const NatEntryPtr& e : entries) {
        if (FlowPtr flow = table_.flowOf(e)) deps_.registry->remove(flow->id());
    }
}

void PassThrough::notifyDroppedUnended(const std::vector<NatEntryPtr>& removed) {
    if (removed.empty() || !deps_.onMappingsDropped) return;
    std::vector<NatEntryPtr> live;
    for (const NatEntryPtr& e : removed) {
        if (e->key.proto == protoTCP && !table_.tcpEnded(e)) live.push_back(e);
    }
    if (!live.empty()) deps_.onMappingsDropped(live);
}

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

size_t PassThrough::flushNotEstablished() {
    const auto removed = table_.flushNotEstablished();
    closeFlows(removed);
    return removed.size();
}

size_t PassThrough::flushByIP(IPv4 address) {
    const auto removed = table_.flushByIP(address);
    closeFlows(removed);
    if (!removed.empty() && deps_.onMappingsDropped) deps_.onMappingsDropped(removed);
    return removed.size();
}

void PassThrough::noteDuplicatedOut(const LinkRef& link, size_t n) {
    {
        std::lock_guard lock(mu_);
        ++stats_.DupOut;
        ++stats_.ForwardedOut;
        stats_.BytesOut += n;
        if (bestEffort_) ++stats_.BestEffortPackets;
    }
    if (deps_.registry && link)
        deps_.registry->addLinkBytes(link->name, static_cast<int64_t>(n), 0);
}

void PassThrough::noteParseDrop(ConstBytes packet, std::string reason) {
    std::lock_guard lock(mu_);
    countDropLocked(DropClass::parse);
    noteParseSampleLocked(packet, std::move(reason));
}

void PassThrough::noteProtoDrop(ConstBytes packet, std::string reason) {
    std::lock_guard lock(mu_);
    countDropLocked(DropClass::proto);
    noteParseSampleLocked(packet, std::move(reason));
}

void PassThrough::countNoLinkDrop() {
    std::lock_guard lock(mu_);
    countDropLocked(DropClass::nolink);
}

void PassThrough::countSendError() {
    std::lock_guard lock(mu_);
    ++stats_.SendErrors;
}

void PassThrough::noteSendError(std::string op, const std::string& error) {
    const Time t = now();
    std::lock_guard lock(mu_);
    ++stats_.SendErrors;
    stats_.LastSendErrorOp = op;
    stats_.LastSendError = error;
    stats_.LastSendErrorAt = t;
    sendErrorSamples_.add(SendErrorSample{std::move(op), error, t});
}

void PassThrough::noteHandshakePacket(ConstBytes packet, bool inbound, Time at) {
    const auto obs = observeHandshake(packet, inbound);
    if (!obs) return;
    uint16_t mapped = 0;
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
    std::lock_guard lock(mu_);
    std::optional<HSLinkInfo> current;
    if (obs->kind == HSKind::ack && link_) current = HSLinkInfo{link_->name, link_->latencyMs};
    handshakes_.noteLocked(*obs, at, mapped, current);
}

void PassThrough::retainPacket(ConstBytes packet, std::string_view dir, Time at, uint32_t ifIdx) {
    const RetainedRaw raw = retainRaw(packet, dir, at, ifIdx);
    std::lock_guard lock(mu_);
    handshakes_.retainLocked(raw);
}

std::vector<ParseSample> PassThrough::parseSamplesSnapshot() const {
    std::lock_guard lock(mu_);
    return parseSamples_.newestFirst();
}

std::vector<SendErrorSample> PassThrough::sendErrorSamplesSnapshot() const {
    std::lock_guard lock(mu_);
    return sendErrorSamples_.newestFirst();
}

std::vector<NoEntrySample> PassThrough::noEntrySamplesSnapshot() const {
    std::lock_guard lock(mu_);
    return noEntrySamples_.newestFirst();
}

std::vector<HandshakeTiming> PassThrough::handshakeTimingsSnapshot() {
    const Time t = now();
    std::lock_guard lock(mu_);
    handshakes_.pruneLocked(t);
    return handshakes_.timingsNewestFirst();
}

std::vector<RetainedPacket> PassThrough::retainedPacketsSnapshot() const {
    std::vector<RetainedRaw> raw;
    {
        std::lock_guard lock(mu_);
        raw = handshakes_.retainedNewestFirst();
    }
    std::vector<RetainedPacket> out;
    out.reserve(raw.size());
    for (const RetainedRaw& r : raw) out.push_back(summariseRetained(r));
    return out;
}

std::pair<PassThroughStats, size_t> PassThrough::snapshot() {
    const Time t = now();
    std::lock_guard lock(mu_);
    stats_.BestEffort = bestEffort_;
    handshakes_.pruneLocked(t);
    const HSTotals totals = handshakes_.totals();
    stats_.HSPrompt = totals.prompt;
    stats_.HSSlow = totals.slow;
    stats_.HSLate = totals.late;
    stats_.HSUnanswered = totals.unanswered;
    stats_.HSBuckets = handshakes_.buckets();
    return {stats_, table_.size()};
}

}  // namespace veltrano
