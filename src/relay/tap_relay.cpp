#include "relay/tap_relay.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "relay/nat.h"
#include "relay/tcp_reset.h"
#include "relay/too_big.h"

namespace veltrano {
namespace {

constexpr std::string_view kNotForUs = "ethernet frame not addressed to the TAP adapter";
constexpr std::string_view kNoTapWrite = "no TAP write function (not a TAP run)";

using SteadyClock = std::chrono::steady_clock;

// Where a piece of a datagram belongs, read from its header (parsed before).
FragmentKey pieceKey(const PacketView& v, bool outbound) {
    return FragmentKey{v.proto, v.src, v.dst, v.id, outbound};
}

// A datagram's first piece of several: offset 0, more to come.
bool isFirstPiece(const PacketView& v) { return (v.fragment & 0x3FFF) == 0x2000; }

// An offloaded TCP segment leaves as segments that each fit `mtu` bytes.
uint16_t segmentWithin(ConstBytes packet, uint16_t segmentSize, size_t mtu) {
    if (segmentSize == 0 || mtu == 0 || packet.size() < 20) return segmentSize;
    const size_t ihl = static_cast<size_t>(packet[0] & 0x0F) * 4;
    if (packet.size() < ihl + 20) return segmentSize;
    const size_t headers = ihl + static_cast<size_t>(packet[ihl + 12] >> 4) * 4;
    if (mtu <= headers + 8) return segmentSize;
    return static_cast<uint16_t>(std::min<size_t>(segmentSize, mtu - headers));
}

// A copy the caller may change, of what the caller keeps.
Bytes own(ConstBytes bytes) { return Bytes(bytes.begin(), bytes.end()); }

size_t writeBucket(uint64_t ms) {
    if (ms == 0) return 0;
    if (ms < 10) return 1;
    if (ms < 50) return 2;
    if (ms < 100) return 3;
    if (ms < 500) return 4;
    return 5;
}

}  // namespace

TapRelay::TapRelay(PassThrough& engine, Deps deps)
    : engine_(engine),
      deps_(std::move(deps)),
      toDevice_(ethernetHeader(deps_.tapMAC, deps_.gatewayMAC, ethTypeIPv4)) {}

std::string TapRelay::readFrame(MutableBytes frame, uint16_t segmentSize) {
    if (!deps_.onRead) return frameInPlace(frame, segmentSize);  // nobody asks how long
    const auto start = SteadyClock::now();
    std::string reason = frameInPlace(frame, segmentSize);
    deps_.onRead(SteadyClock::now() - start);
    return reason;
}

std::string TapRelay::handleFrame(ConstBytes frame, uint16_t segmentSize) {
    Bytes copy = own(frame);
    return readFrame(copy, segmentSize);
}

std::string TapRelay::handleInbound(CapturedPacket packet) {
    if (!deps_.onRead) return inbound(std::move(packet));  // nobody asks how long
    const auto start = SteadyClock::now();
    std::string reason = inbound(std::move(packet));
    deps_.onRead(SteadyClock::now() - start);
    return reason;
}

std::string TapRelay::outboundFrame(ConstBytes frame, uint16_t segmentSize) {
    Bytes copy = own(frame);
    return frameInPlace(copy, segmentSize);
}

std::string TapRelay::outboundIP(ConstBytes packet, uint16_t segmentSize) {
    Bytes copy = own(packet);
    return ipInPlace(copy, segmentSize);
}

std::string TapRelay::frameInPlace(MutableBytes frame, uint16_t segmentSize) {
    if (holdOutbound(frame, segmentSize)) return std::string(kHeldForReinit);
    framesRead_.fetch_add(1, std::memory_order_relaxed);
    auto eth = parseEthernetFrame(frame);
    if (!eth) {
        std::string reason = "ethernet frame: " + eth.error().message();
        engine_.noteParseDrop(frame, reason);
        return reason;
    }
    if (eth->dst != deps_.tapMAC && eth->dst != ethBroadcastMAC) {
        engine_.noteParseDrop(frame, std::string(kNotForUs));
        return std::string(kNotForUs);
    }
    switch (eth->etherType) {
        case ethTypeIPv4:
            // The payload's bytes are the frame's own, which are ours to change.
            return ipInPlace(frame.subspan(frame.size() - eth->payload.size()), segmentSize);
        case ethTypeARP:
            return handleARP(eth->payload);
        default:
            engine_.noteProtoDrop(frame, "unsupported EtherType");
            return "unsupported EtherType";
    }
}

std::string TapRelay::handleARP(ConstBytes payload) {
    arpRequests_.fetch_add(1, std::memory_order_relaxed);
    auto arp = parseARP(payload);
    if (!arp) {
        std::string reason = "ARP: " + arp.error().message();
        engine_.noteParseDrop(payload, reason);
        return reason;
    }
    if (arp->opcode != arpOpcodeRequest) return {};
    // Whatever address is asked for, the gateway, another host or the
    // adapter's own, we are it: the OS then sends everything to tapMAC.
    const Bytes reply = buildARPReply(deps_.tapMAC, arp->targetIP, arp->senderMAC, arp->senderIP);
    const Bytes frame = ethernetFrame(arp->senderMAC, deps_.tapMAC, ethTypeARP, reply);
    if (!deps_.io) {
        writeErrors_.fetch_add(1, std::memory_order_relaxed);
        engine_.countSendError();
        return std::string(kNoTapWrite);
    }
    if (auto written = deps_.io->writeFrame(frame); !written) {
        writeErrors_.fetch_add(1, std::memory_order_relaxed);
        engine_.noteSendError("tapWrite", written.error().message());
        return "TAP write failed: " + written.error().message();
    }
    framesWritten_.fetch_add(1, std::memory_order_relaxed);
    arpAnswered_.fetch_add(1, std::memory_order_relaxed);
    return {};
}

bool TapRelay::acceptableSource(IPv4 src, const LinksNow& links) const {
    constexpr uint32_t mask = ~uint32_t{0} << (32 - tapNetworkPrefix);
    if ((src.value & mask) == tapNetwork.value) return true;
    return links.byIP(src) != nullptr;
}

std::string TapRelay::ipInPlace(MutableBytes packet, uint16_t segmentSize) {
    // Parsed once: the view goes with the packet through every stage.
    const auto view = viewPacket(packet);
    const LinksNow links = engine_.linksNow();
    if (view) {
        // Ethernet pads short packets; what is sent unchanged must end where
        // the IP header says, or a raw send would carry the padding along.
        packet = packet.first(view->totalLen);
        // Only the OS's own traffic is ours to translate, and only a link's
        // own address may pass untranslated. Anything else routed into the
        // adapter (another interface's address, a forwarded packet) would,
        // untranslated, leave under an address whose replies nobody
        // captures, and, translated, have its replies written into the
        // adapter for an address that does not live there.
        if (!acceptableSource(view->src, links)) {
            std::string reason =
                fmt::format("source {} is neither on the adapter's network nor a link's address",
                            view->src.text());
            engine_.noteParseDrop(packet, reason);
            return reason;
        }
    }

    if (!engine_.hasLink() && engine_.checkLink() && engine_.hasLink() && deps_.onLinkReady) {
        // Holding before the OS side is told: should it be ready before
        // this packet is held, its drain has ended the hold and the packet
        // simply goes on.
        beginHold();
        if (!deps_.onLinkReady()) {
            (void)drainHold();
        } else if (holdPacket(packet, segmentSize)) {
            return std::string(kHeldForLink);
        }
    }
    const Time t = now();
    if (anyPieces_.load(std::memory_order_relaxed)) expirePieces(t);
    // What the engine refuses to parse it counts and explains.
    if (!view) return engine_.handleOutbound(ConstBytes(packet)).drop;
    const PacketView& v = *view;
    // Kept before the rewrite changes it.
    const RetainedRaw asRead = retainRaw(packet, "captured-from-TAP", t, 0);
    OutboundDecision d = engine_.handleOutbound(packet, v, links, engine_.clockNow());
    if (d.pendingPiece) {
        HeldPiece piece{pieceKey(v, true), t, own(packet), segmentSize, {}};
        if (holdPiece(piece)) return "held until its datagram's first piece comes";
        engine_.noteParseDrop(packet, d.drop);
    }
    if (!d.drop.empty()) return std::move(d.drop);

    if (d.local) {
        if (!deps_.io) {
            engine_.countSendError();
            return "no re-inject function (not a TAP run)";
        }
        const LinkRef current = engine_.currentLink();
        if (!current) {
            engine_.countNoLinkDrop();
            return "no healthy link to re-inject on";
        }
        if (auto sent = deps_.io->sendLocal(d.packet, *current, segmentSize); !sent) {
            engine_.retain(asRead);
            engine_.noteSendError("reinject", sent.error().message());
            return "re-inject failed: " + sent.error().message();
        }
        engine_.retain(asRead, retainRaw(d.packet, "reinjected-local", t, 0));
        return {};
    }

    if (!deps_.io) {
        engine_.retain(asRead);
        engine_.countSendError();
        return "no send function (not a TAP run)";
    }
    if (auto refused = sendWithin(v, !d.linkIP, d.packet, *d.link, segmentSize)) {
        engine_.retain(asRead);
        return std::move(*refused);
    }
    if (!d.linkIP && deps_.forceStable && deps_.forceStable())
        duplicateOut(d.packet, v, d.entry, d.link, segmentSize);
    engine_.retain(asRead, retainRaw(d.packet, "out-to-WiFi", t, 0));
    if (!d.linkIP) engine_.noteHandshake(v, false, t);
    if (isFirstPiece(v)) followFirstPiece(pieceKey(v, true), true, true);
    return {};
}

std::optional<std::string> TapRelay::sendWithin(const PacketView& asRead, bool translated,
                                                ConstBytes out, const Link& link,
                                                uint16_t segmentSize) {
    const size_t mtu = linkMTU(link);
    if (segmentSize == 0 && mtu > 0 && out.size() > mtu)
        return tooBig(asRead, translated, out, link, mtu);
    auto sent = deps_.io->send(out, link, segmentWithin(out, segmentSize, mtu));
    if (sent) return std::nullopt;
    if (segmentSize == 0 && sent.error().kind() == ErrorKind::tooBig) {
        // The link's MTU fell after it was last read.
        if (const size_t now = linkMTU(link); now > 0 && out.size() > now)
            return tooBig(asRead, translated, out, link, now);
    }
    engine_.noteSendError("sendOut", sent.error().message());
    return "send failed: " + sent.error().message();
}

bool TapRelay::sendCopyWithin(ConstBytes copy, const Link& link, uint16_t segmentSize) {
    const size_t mtu = linkMTU(link);
    std::vector<Bytes> pieces;
    if (segmentSize == 0 && mtu > 0 && copy.size() > mtu) {
        // The other link is narrower than the one the sender measured: the
        // copy is cut as a router would cut it. One with Don't Fragment is
        // left to the primary, whose own size answer reaches the sender.
        auto cut = fragmentIPv4(copy, mtu);
        if (!cut) return false;
        pieces = std::move(*cut);
    }
    const auto send = [&](ConstBytes p, uint16_t seg) {
        auto sent = deps_.io->send(p, link, seg);
        if (!sent) engine_.noteSendError("sendOut-dup", sent.error().message());
        return bool(sent);
    };
    if (pieces.empty()) return send(copy, segmentWithin(copy, segmentSize, mtu));
    for (const Bytes& piece : pieces) {
        if (!send(piece, 0)) return false;
    }
    return true;
}

std::optional<std::string> TapRelay::tooBig(const PacketView& asReadView, bool translated,
                                            ConstBytes out, const Link& link, size_t mtu) {
    if (auto pieces = fragmentIPv4(out, mtu)) {
        for (const Bytes& piece : *pieces) {
            if (auto sent = deps_.io->send(piece, link, 0); !sent) {
                engine_.noteSendError("sendOut", sent.error().message());
                return "send failed: " + sent.error().message();
            }
        }
        fragmented_.fetch_add(1, std::memory_order_relaxed);
        return std::nullopt;
    }
    const std::string reason = fmt::format("{} bytes with Don't Fragment do not fit {} (MTU {})",
                                           out.size(), link.name, mtu);
    // The error quotes the packet as its sender sent it.
    const Bytes asRead = translated ? untranslatedOutbound(out, asReadView) : own(out);
    const auto error = fragmentationNeeded(asRead, tapGatewayIP,
                                           static_cast<uint16_t>(std::min<size_t>(mtu, 65535)));
    if (!error) {
        engine_.noteParseDrop(asRead, reason);
        return reason;
    }
    if (auto written = writeToDevice(*error); !written) {
        writeErrors_.fetch_add(1, std::memory_order_relaxed);
        engine_.noteSendError("tapWrite", written.error().message());
        return "TAP write failed: " + written.error().message();
    }
    framesWritten_.fetch_add(1, std::memory_order_relaxed);
    tooBigAnswered_.fetch_add(1, std::memory_order_relaxed);
    return reason + ": the sender was told";
}

void TapRelay::duplicateOut(ConstBytes rewritten, const PacketView& asRead,
                            const NatEntryPtr& entry, const LinkRef& primary,
                            uint16_t segmentSize) {
    if (!deps_.dupLinksFn || !deps_.io || !primary || !entry) return;
    // A piece of a datagram is no datagram the other link could deliver.
    if (asRead.isFragment()) return;
    const auto key = clientKeyFor(asRead);
    if (!key) return;
    const std::vector<LinkRef> links = deps_.dupLinksFn();
    if (links.empty()) return;
    NatTable& table = engine_.table();
    // Once a TCP conversation's link is known, a copy on another reaches
    // the server as a connection it never opened, which it answers with a
    // reset: from then on only that link carries it.
    std::optional<IPv4> only;
    if (key->proto == protoTCP) {
        only = table.answeredOn(entry);
        if (only && *only == entry->mappedIP) return;
    }
    if (rewritten.size() < static_cast<size_t>(asRead.ihl) + 8) return;

    for (const LinkRef& link : links) {
        if (!link || link->name == primary->name) continue;
        const auto ip = IPv4::parse(link->ip);
        if (!ip || (only && *ip != *only)) continue;
        const auto dup = table.dupKeyFor(entry, *ip);
        if (!dup) continue;
        // The copy goes out while the original may still be in flight.
        Bytes copy = own(rewritten);
        readdressInPlace(copy, *ip, dup->clientPort, true);
        if (sendCopyWithin(copy, *link, segmentSize)) engine_.noteDuplicatedOut(link, copy.size());
    }
}

void TapRelay::release(const CapturedPacket& packet) const {
    if (deps_.io) deps_.io->release(packet);
}

std::string TapRelay::inbound(CapturedPacket packet) {
    switch (holdInbound(packet)) {
        case Hold::held:
            return std::string(kHeldForReinit);
        case Hold::discarded:
            release(packet);
            return std::string(kHeldForReinit);
        case Hold::no:
            break;
    }
    const Time t = now();
    if (anyPieces_.load(std::memory_order_relaxed)) expirePieces(t);
    // Parsed once; the capture's copy is ours, so it is translated in place.
    const auto view = viewPacket(packet.data);
    if (!view) {
        // What the engine refuses to parse it counts and explains.
        const InboundDecision d = engine_.handleInbound(ConstBytes(packet.data));
        release(packet);
        return d.drop;
    }
    const PacketView& v = *view;
    // Kept before the rewrite changes it.
    const RetainedRaw asCaptured = retainRaw(packet.data, "in-from-WiFi", t, 0);
    InboundDecision d =
        engine_.handleInbound(packet.data, v, engine_.linksNow(), engine_.clockNow());
    if (!d.drop.empty()) {
        release(packet);
        return d.drop;
    }
    if (d.pendingPiece) {
        // A vector's move keeps its buffer: d.packet stays good.
        HeldPiece piece{pieceKey(v, false), t, {}, 0, std::move(packet)};
        if (holdPiece(piece)) return "held until its datagram's first piece comes";
        packet = std::move(piece.captured);
    }
    std::string reason = deliverInbound(packet, d, &asCaptured, t);
    if (isFirstPiece(v)) followFirstPiece(pieceKey(v, false), false, !d.passthrough);
    return reason;
}

bool TapRelay::holdPiece(HeldPiece& piece) {
    const size_t n = piece.packet.size() + piece.captured.data.size();
    MutexLock lock(piecesMu_);
    if (pieces_.size() >= kMaxHeldPieces || piecesBytes_ + n > kMaxHeldPieceBytes) return false;
    piecesBytes_ += n;
    pieces_.push_back(std::move(piece));
    anyPieces_.store(true, std::memory_order_relaxed);
    return true;
}

std::vector<TapRelay::HeldPiece> TapRelay::takePieces(const FragmentKey* key, bool outbound,
                                                      Time t) {
    std::vector<HeldPiece> taken;
    MutexLock lock(piecesMu_);
    std::erase_if(pieces_, [&](HeldPiece& p) REQUIRES(piecesMu_) {
        if (p.key.outbound != outbound) return false;
        if (key ? !(p.key == *key) : t - p.at <= kPieceHold) return false;
        piecesBytes_ -= p.packet.size() + p.captured.data.size();
        taken.push_back(std::move(p));
        return true;
    });
    anyPieces_.store(!pieces_.empty(), std::memory_order_relaxed);
    return taken;
}

void TapRelay::expirePieces(Time t) {
    for (HeldPiece& p : takePieces(nullptr, true, t)) {
        engine_.noteParseDrop(p.packet,
                              "IP fragment whose datagram's first piece did not come "
                              "in time — not relayed");
    }
    for (HeldPiece& p : takePieces(nullptr, false, t)) {
        // Nothing of ours: the host's, as if the relay had not been there.
        InboundDecision asIs;
        asIs.passthrough = true;
        asIs.packet = p.captured.data;
        (void)deliverInbound(p.captured, asIs, nullptr, now());
    }
}

void TapRelay::followFirstPiece(const FragmentKey& key, bool outbound, bool translated) {
    for (HeldPiece& p : takePieces(&key, outbound, now())) {
        if (outbound) {
            (void)ipInPlace(p.packet, p.segmentSize);
        } else if (translated) {
            (void)inbound(std::move(p.captured));
        } else {
            InboundDecision asIs;
            asIs.passthrough = true;
            asIs.packet = p.captured.data;
            (void)deliverInbound(p.captured, asIs, nullptr, now());
        }
    }
}

Result<void> TapRelay::writeToDevice(ConstBytes packet) {
    const auto start = SteadyClock::now();
    auto written = deps_.io->writePacket(toDevice_, packet);
    noteTapWrite(SteadyClock::now() - start);
    return written;
}

size_t TapRelay::resetConversations(const std::vector<NatEntryPtr>& lost) {
    size_t written = 0;
    for (const NatEntryPtr& entry : lost) {
        const ConversationResets resets = resetsFor(*entry);
        if (!deps_.io) continue;
        if (!resets.toServer.empty()) {
            if (const LinkRef link = engine_.linkForIP(entry->mappedIP)) {
                (void)deps_.io->send(resets.toServer, *link, 0);  // an unreachable end is fine
            }
        }
        if (resets.toClient.empty()) continue;
        if (auto r = writeToDevice(resets.toClient); !r) {
            writeErrors_.fetch_add(1, std::memory_order_relaxed);
            engine_.noteSendError("tapWrite", r.error().message());
            continue;
        }
        framesWritten_.fetch_add(1, std::memory_order_relaxed);
        ++written;
    }
    return written;
}

std::string TapRelay::deliverInbound(const CapturedPacket& packet, const InboundDecision& d,
                                     const RetainedRaw* asCaptured, Time t) {
    const RetainedRaw captured =
        asCaptured ? *asCaptured : retainRaw(packet.data, "in-from-WiFi", t, 0);

    if (d.passthrough) {
        engine_.retain(captured);
        if (!deps_.io) {
            engine_.countSendError();
            return "no inbound re-inject function (not a TAP run)";
        }
        if (auto put = deps_.io->reinject(packet); !put) {
            engine_.noteSendError("reinjectInbound", put.error().message());
            // A capture that keeps packets until told must not keep this one.
            release(packet);
            return "inbound re-inject failed: " + put.error().message();
        }
        return {};
    }

    // Translated: the original goes no further, whatever the write does.
    release(packet);
    if (!deps_.io) {
        engine_.retain(captured);
        engine_.countSendError();
        return std::string(kNoTapWrite);
    }
    auto written = writeToDevice(d.packet);
    if (!written) {
        engine_.retain(captured);
        writeErrors_.fetch_add(1, std::memory_order_relaxed);
        engine_.noteSendError("tapWrite", written.error().message());
        return "TAP write failed: " + written.error().message();
    }
    framesWritten_.fetch_add(1, std::memory_order_relaxed);
    engine_.retain(captured, retainRaw(d.packet, "written-to-TAP", t, 0));
    engine_.noteHandshake(d.written, true, t);
    return {};
}

bool TapRelay::holdOutbound(ConstBytes frame, uint16_t segmentSize) {
    if (!holdingNow_.load(std::memory_order_acquire)) return false;
    MutexLock lock(holdMu_);
    if (!holding_) return false;
    if (heldOut_.size() >= holdMax) {
        heldDropped_.fetch_add(1, std::memory_order_relaxed);
    } else {
        heldOut_.push_back(HeldFrame{Bytes(frame.begin(), frame.end()), segmentSize, false});
    }
    return true;
}

bool TapRelay::holdPacket(ConstBytes packet, uint16_t segmentSize) {
    if (!holdingNow_.load(std::memory_order_acquire)) return false;
    MutexLock lock(holdMu_);
    if (!holding_) return false;
    if (heldOut_.size() >= holdMax) {
        heldDropped_.fetch_add(1, std::memory_order_relaxed);
    } else {
        heldOut_.push_back(HeldFrame{Bytes(packet.begin(), packet.end()), segmentSize, true});
    }
    return true;
}

TapRelay::Hold TapRelay::holdInbound(CapturedPacket& packet) {
    if (!holdingNow_.load(std::memory_order_acquire)) return Hold::no;
    MutexLock lock(holdMu_);
    if (!holding_) return Hold::no;
    if (heldIn_.size() >= holdMax) {
        heldDropped_.fetch_add(1, std::memory_order_relaxed);
        return Hold::discarded;
    }
    heldIn_.push_back(std::move(packet));
    return Hold::held;
}

void TapRelay::beginHold() {
    MutexLock lock(holdMu_);
    holding_ = true;
    holdingNow_.store(true, std::memory_order_release);
}

HoldDrain TapRelay::drainHold() {
    std::vector<HeldFrame> out;
    std::vector<CapturedPacket> in;
    uint64_t dropped = 0;
    {
        MutexLock lock(holdMu_);
        holding_ = false;
        holdingNow_.store(false, std::memory_order_release);
        out.swap(heldOut_);
        in.swap(heldIn_);
        dropped = heldDropped_.load(std::memory_order_relaxed);
    }
    // Delivered without the lock: what arrives meanwhile is handled directly.
    for (HeldFrame& held : out) {
        (void)(held.ip ? ipInPlace(held.frame, held.segmentSize)
                       : frameInPlace(held.frame, held.segmentSize));
    }
    for (CapturedPacket& packet : in) (void)inbound(std::move(packet));
    return HoldDrain{out.size(), in.size(), dropped};
}

void TapRelay::noteTapWrite(std::chrono::nanoseconds d) {
    const auto count = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    const uint64_t ms = count > 0 ? static_cast<uint64_t>(count) : 0;
    writeCount_.fetch_add(1, std::memory_order_relaxed);
    uint64_t seen = writeMaxMs_.load(std::memory_order_relaxed);
    while (ms > seen && !writeMaxMs_.compare_exchange_weak(seen, ms, std::memory_order_relaxed)) {
    }
    if (ms > 100) writeSlow100_.fetch_add(1, std::memory_order_relaxed);
    if (ms > 1000) writeSlow1s_.fetch_add(1, std::memory_order_relaxed);
    writeHist_[writeBucket(ms)].fetch_add(1, std::memory_order_relaxed);
}

TapRelayCounters TapRelay::snapshot() const {
    return TapRelayCounters{framesRead_.load(),    framesWritten_.load(), arpAnswered_.load(),
                            arpRequests_.load(),   writeErrors_.load(),   fragmented_.load(),
                            tooBigAnswered_.load()};
}

TapWriteStats TapRelay::writeStats() const {
    TapWriteStats s;
    s.writeCount = writeCount_.load();
    s.writeMaxMs = writeMaxMs_.load();
    s.writeSlow100 = writeSlow100_.load();
    s.writeSlow1s = writeSlow1s_.load();
    for (size_t i = 0; i < s.writeHist.size(); ++i) s.writeHist[i] = writeHist_[i].load();
    return s;
}

}  // namespace veltrano
