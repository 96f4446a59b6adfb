// The running adapter's capture handle: opened for the links in use,
// swapped for a new one when they change, closed at the stop, and handed to
// the packet path, which sends, reinjects and releases through it.
//
// Thread-safety: every method may run concurrently with the others. Opening
// a handle is slow (it runs commands) and the packet path must never wait
// for it, so this is two objects with one lock each: the keeper's lock
// serialises opening, swapping and closing and is never taken on the packet
// path; the slot's lock guards what the handle captures and the swaps of
// the handle pointer, which the packet path reads without a lock. Lock order: the keeper's, then
// (while the wanted capture is worked out) the links view's or the NAT table's, then the slot's.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/thread_annotations.h"
#include "common/timefmt.h"
#include "relay/divert.h"
#include "traffic/packet.h"

namespace veltrano {

// What the capture handle is doing, for the status.
struct DivertState {
    CaptureSpec capturing;   // of the open handle; empty when none
    bool open = false;       // a handle is open
    std::string inboundErr;  // the last open failure; empty after a success
    uint64_t divertOpens = 0;
    Time lastDivertOpen{};
};

class CaptureKeeper {
public:
    struct Deps {
        std::function<Result<std::unique_ptr<DivertHandle>>(const CaptureSpec&)> open;  // required
        std::function<Time()> clock;                                                    // required
        std::function<void(const std::string&)> log;  // the process log; may be empty
    };

    explicit CaptureKeeper(Deps deps);

    // What the handle should capture, or nullopt for no handle. Asked under
    // the keeper's lock, so that a close() never overtakes the open it
    // leads to.
    using Want = std::function<std::optional<CaptureSpec>()>;
    // Opens, reopens or closes the handle as `want` says; true when it
    // closed, opened or tried to open one. When the open fails, the handle
    // there was stays, and the failure's message is kept in the state.
    bool sync(const Want& want);
    // Closes the handle, if any; a blocked recv() on it ends.
    void close();
    // The next sync() opens a new handle even for the same capture.
    void forgetFilter();

    // ---- the packet path: never waits for an open ----
    [[nodiscard]] std::shared_ptr<DivertHandle> current() const;
    [[nodiscard]] Result<void> sendOutbound(ConstBytes packet, const std::string& linkName,
                                            uint16_t segmentSize);
    // Packets of wire size out on one link, as a run where the handle can
    // send one; one error for every packet that did not go.
    [[nodiscard]] std::vector<Error> sendOutboundRun(std::span<const ConstBytes> packets,
                                                     const std::string& linkName);
    // Fails when no handle is open or the one that captured `packet` has
    // since closed (its verdict was given then).
    [[nodiscard]] Result<void> reinjectInbound(const CapturedPacket& packet);
    void releaseInbound(const CapturedPacket& packet);

    [[nodiscard]] DivertState state() const;
    // Waits until a handle is open, `d` passes or `stop` is asked.
    void waitOpen(std::stop_token stop, std::chrono::milliseconds d);

private:
    // The handle as the packet path sees it.
    class Slot {
    public:
        [[nodiscard]] std::shared_ptr<DivertHandle> current() const;
        [[nodiscard]] DivertState state() const;
        void waitOpen(std::stop_token stop, std::chrono::milliseconds d);
        // Whether a handle is open, captures `spec` and was not forgotten.
        [[nodiscard]] bool holds(const CaptureSpec& spec) const;
        // The handle taken out.
        [[nodiscard]] std::shared_ptr<DivertHandle> take();
        // Puts `handle` in, opened at `at` for `spec`; gives the one it
        // replaces, still open.
        [[nodiscard]] std::shared_ptr<DivertHandle> swapIn(std::shared_ptr<DivertHandle> handle,
                                                           CaptureSpec spec, Time at);
        void openFailed(std::string text);
        void forgetFilter();

    private:
        // Guards handle_'s changes, state_ and forgotten_. The packet path
        // reads handle_ without it.
        mutable Mutex mu_;
        std::condition_variable_any opened_;
        std::atomic<std::shared_ptr<DivertHandle>> handle_;
        DivertState state_ GUARDED_BY(mu_);
        bool forgotten_ GUARDED_BY(mu_) =
            false;  // the open handle is to be replaced even for the same capture
    };

    const Deps deps_;
    // Serialises sync(), close() and forgetFilter().
    Mutex mu_;
    Slot slot_;
};

}  // namespace veltrano
