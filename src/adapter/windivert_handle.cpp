/*
 * Wraps an open WinDivert handle as a DivertHandle. recv copies a captured packet and its address
 * record out of a shared buffer, reinject sends a captured packet back inbound with its saved
 * record, and sendOutbound sends a new packet out through an interface found by name, in TCP
 * pieces when a segment size is given. Each call into the library registers with an in-flight
 * counter. close marks the handle closed, shuts it down to wake a blocked receive, waits up to two
 * seconds for the count to reach zero and then closes it. openWinDivert opens the filter and turns
 * a failed open into an error kind with advice.
 */
#include "adapter/windivert_handle.h"

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "common/format.h"
#include "common/thread_annotations.h"
#include "relay/tap_offload.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;

// One receive takes at most this many bytes: the largest IPv4 packet.
constexpr uint32_t kRecvBuffer = 65536;
// How long close() waits for calls to return after the shutdown before it
// closes the handle regardless: a library that never returns must not hang
// the adapter's stop.
constexpr auto kDrainWait = 2s;
// An interface index found by name is asked again after this long: a link
// unplugged and plugged in again comes back with a new index.
constexpr auto kIndexTTL = 5s;

class WinDivertHandle final : public DivertHandle {
public:
    // The library pointer is held for the handle's life because api_ refers into it.
    WinDivertHandle(std::shared_ptr<const WinDivertLibrary> library, InterfaceIndexFn index,
                    WinDivertApi::Handle handle)
        : library_(std::move(library)),
          api_(library_->api),
          interfaceIndex_(std::move(index)),
          handle_(handle),
          buffer_(kRecvBuffer) {}
    ~WinDivertHandle() override { close(); }

    Result<CapturedPacket> recv() override {
        // Registered before taking recvMu_, so a receive still waiting behind another receiver
        // also counts and close waits for it.
        InFlight call(*this);
        if (!call) return closedError();
        MutexLock receiving(recvMu_);
        WinDivertAddress addr{};
        uint32_t got = 0;
        if (api_.recv(handle_, buffer_.data(), kRecvBuffer, &got, &addr) == 0) {
            return fail(fmt::format("WinDivertRecv failed (Windows error {})", api_.lastError()));
        }
        // Guards the copy below against a reported count larger than the buffer.
        if (got > kRecvBuffer)
            return fail(fmt::format("WinDivertRecv reported {} bytes for a buffer of {}", got,
                                    kRecvBuffer));
        CapturedPacket p;
        p.data.assign(buffer_.begin(), buffer_.begin() + got);
        static_assert(kWinDivertRecordSize <= sizeof p.addr.record);
        // Skips the 8-byte timestamp: only the record after it travels with the packet and comes
        // back in reinject.
        std::memcpy(p.addr.record.data(), reinterpret_cast<const uint8_t*>(&addr) + sizeof(int64_t),
                    kWinDivertRecordSize);
        p.addr.ifIndex = addr.ifIdx();
        p.outbound = addr.outbound();
        p.impostor = addr.impostor();
        return p;
    }

    Result<void> reinject(const CapturedPacket& packet) override {
        WinDivertAddress addr{};
        // The timestamp stays zero and the rest of the record is restored from the packet; the
        // outbound bit is cleared so the packet is sent as inbound.
        std::memcpy(reinterpret_cast<uint8_t*>(&addr) + sizeof(int64_t), packet.addr.record.data(),
                    kWinDivertRecordSize);
        addr.setOutbound(false);
        return send(packet.data, addr);
    }

    // Nothing is held per packet here, so there is nothing to release.
    void release(const CapturedPacket&) override {}

    Result<void> sendOutbound(ConstBytes packet, const std::string& linkName,
                              uint16_t segmentSize) override {
        WinDivertAddress addr{};
        addr.setOutbound(true);
        // An unknown link, or no lookup function at all, gives index 0.
        addr.setIfIdx(indexOf(linkName));
        if (segmentSize == 0) return send(packet, addr);
        // The pieces are sent in order; the first failed send stops the rest and leaves earlier
        // pieces already sent.
        auto pieces = splitTcpSegment(packet, 0, segmentSize);
        if (!pieces) return fail(pieces.error());
        for (const Bytes& piece : *pieces) {
            if (auto r = send(piece, addr); !r) return r;
        }
        return {};
    }

    void close() override {
        {
            MutexLock g(mu_);
            // A second close, such as the destructor's after an explicit one, returns here.
            if (closed_) return;
            closed_ = true;
        }
        // Ends a receive blocked in the library and refuses new ones; the
        // handle value stays valid until the calls still inside have left.
        (void)api_.shutdown(handle_, WinDivertApi::kShutdownBoth);
        {
            // Waits until every InFlight has left or kDrainWait passes; after a timeout the handle
            // is closed even with calls still inside.
            MutexLock g(mu_);
            (void)g.waitFor(drained_, kDrainWait, [&]() REQUIRES(mu_) { return inFlight_ == 0; });
        }
        (void)api_.close(handle_);
    }

private:
    // Counts a call into the library for as long as it runs; false once the
    // handle is closing.
    class InFlight {
    public:
        explicit InFlight(WinDivertHandle& h) : h_(h) {
            MutexLock g(h_.mu_);
            // Once closed_ is set no new call enters, so inFlight_ can only fall from then on.
            entered_ = !h_.closed_;
            if (entered_) ++h_.inFlight_;
        }
        ~InFlight() {
            if (!entered_) return;
            MutexLock g(h_.mu_);
            // The last call to leave wakes close.
            if (--h_.inFlight_ == 0) h_.drained_.notify_all();
        }
        InFlight(const InFlight&) = delete;
        InFlight& operator=(const InFlight&) = delete;
        explicit operator bool() const { return entered_; }

    private:
        WinDivertHandle& h_;
        bool entered_ = false;
    };

    static std::unexpected<Error> closedError() {
        return fail(ErrorKind::unavailable, "the WinDivert handle is closed");
    }

    Result<void> send(ConstBytes packet, const WinDivertAddress& addr) {
        // Checked before registering, so bad sizes fail the same way on a closed handle.
        if (packet.empty()) return fail(ErrorKind::invalid, "cannot send an empty packet");
        if (packet.size() > kRecvBuffer)
            return fail(ErrorKind::tooBig,
                        fmt::format("cannot send a packet of {} bytes", packet.size()));
        InFlight call(*this);
        if (!call) return closedError();
        const auto len = static_cast<uint32_t>(packet.size());
        uint32_t sent = 0;
        if (api_.send(handle_, packet.data(), len, &sent, &addr) == 0) {
            return fail(fmt::format("WinDivertSend failed (Windows error {})", api_.lastError()));
        }
        // A short send counts as failure even though the library reported success.
        if (sent != len) return fail(fmt::format("WinDivertSend sent {} of {} bytes", sent, len));
        return {};
    }

    uint32_t indexOf(const std::string& name) {
        const auto now = std::chrono::steady_clock::now();
        {
            MutexLock g(indexMu_);
            // A cached index is used only until its time runs out; e.g. one cached at t serves
            // until t+5 s and is then looked up again.
            if (auto it = indexes_.find(name); it != indexes_.end() && now < it->second.until)
                return it->second.index;
        }
        // Asked outside the lock: the other sender need not wait for it.
        const uint32_t index = interfaceIndex_ ? interfaceIndex_(name).value_or(0) : 0;
        MutexLock g(indexMu_);
        indexes_[name] = {index, now + kIndexTTL};
        return index;
    }

    const std::shared_ptr<const WinDivertLibrary> library_;
    // Initialised from library_, which is declared first so it is set before this reference is
    // taken.
    const WinDivertApi& api_;
    const InterfaceIndexFn interfaceIndex_;
    const WinDivertApi::Handle handle_;

    Mutex mu_;  // guards closed_ and inFlight_
    std::condition_variable drained_;
    bool closed_ GUARDED_BY(mu_) = false;
    int inFlight_ GUARDED_BY(mu_) = 0;

    Mutex recvMu_;  // one receiver at a time owns buffer_
    std::vector<uint8_t> buffer_ GUARDED_BY(recvMu_);

    struct Cached {
        uint32_t index = 0;
        std::chrono::steady_clock::time_point until;
    };
    Mutex indexMu_;  // guards indexes_
    std::map<std::string, Cached, std::less<>> indexes_ GUARDED_BY(indexMu_);
};

}  // namespace

Result<std::unique_ptr<DivertHandle>> openWinDivert(std::shared_ptr<const WinDivertLibrary> library,
                                                    InterfaceIndexFn interfaceIndex,
                                                    std::string_view filter) {
    // A NUL would end the text at c_str(), so the library would see a different filter than the
    // one asked for.
    if (filter.find('\0') != std::string_view::npos) {
        return fail(ErrorKind::invalid,
                    "bad filter " + quote(filter) + ": the filter text holds a NUL byte");
    }
    const std::string text = winDivertOpenFilter(filter);
    const WinDivertApi& api = library->api;
    const WinDivertApi::Handle h = api.open(text.c_str(), WinDivertApi::kLayerNetwork, 0, 0);
    // Both the all-bits-set value and null count as failure; null reports code 0 without asking
    // lastError.
    if (h == WinDivertApi::invalidHandle() || h == nullptr) {
        const uint32_t code = h == nullptr ? 0 : api.lastError();
        const std::string message = fmt::format("WinDivertOpen failed (Windows error {}). {}", code,
                                                winDivertOpenHint(code));
        // Codes 5 and 2 become denied and notFound, matching their hints; every other code is
        // other.
        const ErrorKind kind = code == 5   ? ErrorKind::denied
                               : code == 2 ? ErrorKind::notFound
                                           : ErrorKind::other;
        return fail(kind, message);
    }
    return std::make_unique<WinDivertHandle>(std::move(library), std::move(interfaceIndex), h);
}

}  // namespace veltrano
