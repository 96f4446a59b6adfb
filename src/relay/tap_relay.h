// The relay between the virtual Ethernet adapter and the pass-through
// engine. Outbound, it takes the frames the OS writes into the adapter,
// answers ARP itself (every address resolves to the adapter's own MAC, so the
// OS addresses all its frames there), hands IPv4 packets to the engine and
// sends what the engine rewrote out on the chosen link — in force-stable mode
// also a copy on every other eligible link. Inbound, it takes the packets
// captured on the links, lets the engine translate them back and writes them
// into the adapter as Ethernet frames, or puts them back into the OS
// unchanged when they are not ours.
//
// All output goes through one PacketIO, bound by the adapter when it
// starts; without one, what would have gone out is counted as a send error
// and goes nowhere. The per-packet path never fails upward: each call
// returns an empty text when the frame or packet was handled, else why it
// went nowhere (the engine has counted the cause).
//
// Thread-safety: outbound frames come from the device's reading task,
// inbound packets from the capture task, both with the hold queue drained
// by the watchdog; every method may run concurrently with the others.
// Counters are lock-free; the hold queue has its own lock, never held while
// a packet is delivered. Writes to the device are not serialised here: the
// PacketIO must do that.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/thread_annotations.h"
#include "common/timefmt.h"
#include "relay/divert.h"
#include "relay/packet_io.h"
#include "relay/passthrough.h"
#include "relay/tap_device.h"
#include "relay/tap_ethernet.h"
#include "traffic/packet.h"

namespace veltrano {

// The adapter's own network: the OS's address on the adapter and anything
// else it may legitimately send from.
inline constexpr IPv4 tapNetwork{0xC0A8C800};  // 192.168.200.0
inline constexpr int tapNetworkPrefix = 24;
// The next hop the OS routes into the adapter by: the router the relay
// plays, and so the sender of the errors it answers packets with.
inline constexpr IPv4 tapGatewayIP{0xC0A8C802};  // 192.168.200.2

// The reason of a frame or packet kept in the hold queue.
inline constexpr std::string_view kHeldForReinit = "held for reinitialize";
// The reason of the packet held while the capture opens for a new link.
inline constexpr std::string_view kHeldForLink = "held until the capture is ready";

struct TapRelayCounters {
    uint64_t framesRead = 0;     // frames taken from the device and examined
    uint64_t framesWritten = 0;  // ARP replies and inbound packets written
    uint64_t arpAnswered = 0;
    uint64_t arpRequests = 0;  // ARP frames seen, whatever their opcode
    uint64_t writeErrors = 0;  // failed or impossible device writes
    // Packets too big for their link: sent in pieces, or (Don't Fragment)
    // answered with "fragmentation needed".
    uint64_t fragmented = 0;
    uint64_t tooBigAnswered = 0;
};

// Timings of the device writes of inbound packets (ARP replies are not timed).
struct TapWriteStats {
    uint64_t writeCount = 0;
    uint64_t writeMaxMs = 0;
    uint64_t writeSlow100 = 0;  // longer than 100 ms
    uint64_t writeSlow1s = 0;   // longer than 1000 ms
    // 0 ms, 1-9, 10-49, 50-99, 100-499, 500 and more.
    std::array<uint64_t, 6> writeHist{};
};

struct HoldDrain {
    size_t outbound = 0;   // held frames delivered
    size_t inbound = 0;    // held captured packets delivered
    uint64_t dropped = 0;  // discarded because a queue was full, since the relay was built
};

class TapRelay {
public:
    struct Deps {
        // The OS side: the links, the device and the capture. Without it,
        // whatever would reach them is counted as a send error.
        std::shared_ptr<PacketIO> io;
        MacAddr tapMAC{};
        MacAddr gatewayMAC = tapGatewayMAC;
        // The time spent handling one frame or captured packet.
        std::function<void(std::chrono::nanoseconds)> onRead;
        // The engine, having had no link, has just taken one. True when the
        // OS side gets ready for it in the background (the capture opens)
        // and calls drainHold() once it is: until then the relay holds what
        // comes, the packet that found the link first. Called on the
        // packet path, so it must not wait.
        std::function<bool()> onLinkReady;
        // The links eligible for force-stable duplicates, primary included.
        std::function<std::vector<LinkRef>()> dupLinksFn;
        // The force-stable mode flag, read at every packet.
        std::function<bool()> forceStable;
        // The link's MTU as last reported, 0 when not known. Asked for every
        // packet sent, so it must answer without waiting.
        std::function<size_t(const Link&)> linkMTU;
        std::function<Time()> clock = [] { return Clock::now(); };
    };

    // `engine` must outlive the relay.
    TapRelay(PassThrough& engine, Deps deps);

    // What the device's reading task calls for every frame, in the buffer it
    // read it into: the packet is translated there, in place, and sent from
    // there. Timed and reported to onRead. `segmentSize` as the device read
    // it (TapFrame).
    std::string readFrame(MutableBytes frame, uint16_t segmentSize = 0);
    // The same for a frame the caller keeps: it is copied first.
    std::string handleFrame(ConstBytes frame, uint16_t segmentSize = 0);
    // What the capture task calls for every captured packet that is not
    // outbound: inbound, timed and reported to onRead.
    std::string handleInbound(CapturedPacket packet);

    // On a copy of the frame or packet.
    std::string outboundFrame(ConstBytes frame, uint16_t segmentSize = 0);
    std::string handleARP(ConstBytes payload);
    std::string outboundIP(ConstBytes packet, uint16_t segmentSize = 0);
    // Copies of a sent packet on the other eligible links, each under the
    // address and port the NAT keeps for the conversation there. `asRead`
    // is the view of the packet as the OS sent it, `entry` its conversation.
    void duplicateOut(ConstBytes rewritten, const PacketView& asRead, const NatEntryPtr& entry,
                      const LinkRef& primary, uint16_t segmentSize = 0);
    std::string inbound(CapturedPacket packet);

    // From beginHold until drainHold, frames and captured packets are queued
    // (up to holdMax each, the newest discarded beyond) instead of handled;
    // drainHold then delivers them, outbound first, each in arrival order.
    // A discarded captured packet is released.
    // Resets both ends of every TCP conversation among `lost`, whose
    // mappings are gone: the local end through the device, as a reply, the
    // remote end on the conversation's link while that link is still known
    // (best effort: it has usually failed). The number of resets written
    // into the device.
    size_t resetConversations(const std::vector<NatEntryPtr>& lost);

    void beginHold();
    HoldDrain drainHold();

    // Later pieces of a datagram that come before its first piece wait for
    // it, this long and within these bounds; then they go where the
    // datagram's first piece went (translated, or to the host unchanged).
    static constexpr std::chrono::milliseconds kPieceHold{1000};
    static constexpr size_t kMaxHeldPieces = 64;
    static constexpr size_t kMaxHeldPieceBytes = 256 * 1024;

    void noteTapWrite(std::chrono::nanoseconds d);
    [[nodiscard]] TapRelayCounters snapshot() const;
    [[nodiscard]] TapWriteStats writeStats() const;

private:
    enum class Hold { no, held, discarded };

    struct HeldPiece {
        FragmentKey key;
        Time at{};
        Bytes packet;  // outbound
        uint16_t segmentSize = 0;
        CapturedPacket captured;  // inbound
    };
    // Keeps a piece (moved from) for its first one; false, leaving it as it
    // was, when the bounds are reached.
    bool holdPiece(HeldPiece& piece);
    // The held pieces of the datagram `key` in one direction, or, without a
    // key, those past their time; taken out, in arrival order.
    std::vector<HeldPiece> takePieces(const FragmentKey* key, bool outbound, Time now);
    // Pieces past their time: outbound ones dropped, inbound ones to the host.
    void expirePieces(Time now);
    // After a datagram's first piece went out (or in): its held pieces follow.
    void followFirstPiece(const FragmentKey& key, bool outbound, bool translated);

    struct HeldFrame {
        Bytes frame;  // an IP packet when `ip`, else a whole frame
        uint16_t segmentSize = 0;
        bool ip = false;
    };

    // In place: the frame or packet is the caller's to change.
    std::string frameInPlace(MutableBytes frame, uint16_t segmentSize);
    std::string ipInPlace(MutableBytes packet, uint16_t segmentSize);

    bool holdOutbound(ConstBytes frame, uint16_t segmentSize);
    // Holds an IP packet read already; false, leaving it, when not holding.
    bool holdPacket(ConstBytes packet, uint16_t segmentSize);
    Hold holdInbound(CapturedPacket& packet);
    void release(const CapturedPacket& packet) const;
    // `asCaptured`: the packet as captured, kept before it was translated;
    // null when it was not (it is made here then).
    std::string deliverInbound(const CapturedPacket& packet, const InboundDecision& d,
                               const RetainedRaw* asCaptured, Time t);
    // Sends a translated packet (`asRead` as the OS sent it) on its link,
    // cut to the link's MTU as a router would; nullopt when it went out,
    // else why not (counted).
    // `asRead` is the view of the packet as read, `translated` whether
    // `out` is it translated (else it went on as it came).
    std::optional<std::string> sendWithin(const PacketView& asRead, bool translated, ConstBytes out,
                                          const Link& link, uint16_t segmentSize);
    std::optional<std::string> tooBig(const PacketView& asRead, bool translated, ConstBytes out,
                                      const Link& link, size_t mtu);
    // A force-stable copy on another link, cut to that link's MTU; whether
    // it went out (a failed send is counted).
    bool sendCopyWithin(ConstBytes copy, const Link& link, uint16_t segmentSize);
    [[nodiscard]] size_t linkMTU(const Link& link) const {
        return deps_.linkMTU ? deps_.linkMTU(link) : 0;
    }
    // Writes a packet made here into the device, as a translated reply is.
    Result<void> writeToDevice(ConstBytes packet);
    // The packet's source is the adapter's network or a link's own address.
    [[nodiscard]] bool acceptableSource(IPv4 src, const LinksNow& links) const;
    [[nodiscard]] Time now() const { return deps_.clock(); }

    PassThrough& engine_;
    Deps deps_;
    // What every packet written into the device goes behind.
    const EthernetHeader toDevice_;

    std::atomic<uint64_t> framesRead_{0};
    std::atomic<uint64_t> framesWritten_{0};
    std::atomic<uint64_t> arpAnswered_{0};
    std::atomic<uint64_t> arpRequests_{0};
    std::atomic<uint64_t> writeErrors_{0};
    std::atomic<uint64_t> fragmented_{0};
    std::atomic<uint64_t> tooBigAnswered_{0};
    std::atomic<uint64_t> writeCount_{0};
    std::atomic<uint64_t> writeMaxMs_{0};
    std::atomic<uint64_t> writeSlow100_{0};
    std::atomic<uint64_t> writeSlow1s_{0};
    std::array<std::atomic<uint64_t>, 6> writeHist_{};

    // Guards pieces_ and piecesBytes_; never held while a packet is handled.
    Mutex piecesMu_;
    std::vector<HeldPiece> pieces_ GUARDED_BY(piecesMu_);
    size_t piecesBytes_ GUARDED_BY(piecesMu_) = 0;
    std::atomic<bool> anyPieces_{false};  // a cheap look on the packet path

    // Guards the hold queue and whether it is on; never held while a packet
    // is delivered.
    Mutex holdMu_;
    bool holding_ GUARDED_BY(holdMu_) = false;
    std::vector<HeldFrame> heldOut_ GUARDED_BY(holdMu_);
    std::vector<CapturedPacket> heldIn_ GUARDED_BY(holdMu_);
    std::atomic<uint64_t> heldDropped_{0};
    // Whether holding_ is on, for the packet path's look without the lock.
    std::atomic<bool> holdingNow_{false};
};

}  // namespace veltrano
