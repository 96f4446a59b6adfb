/*
 * Owns the capture handle across link changes. sync() decides under the keeper's lock whether to
 * close, keep or replace the handle. Slot publishes the handle through an atomic shared pointer,
 * so the packet calls read it without a lock. Each packet call holds its own reference, so a
 * handle swapped out mid-call stays alive until the call returns, and captured packets are matched
 * to their handle by capture id. Slot's mutex guards the status and the forgotten flag, and its
 * condition variable wakes waitOpen() after each swap.
 */
#include "adapter/capture_keeper.h"

#include "adapter/capture_open.h"

#include <fmt/format.h>

#include <utility>

namespace veltrano {

CaptureKeeper::CaptureKeeper(Deps deps) : deps_(std::move(deps)) {}

bool CaptureKeeper::sync(const Want& want) {
    MutexLock g(mu_);
    // want runs under mu_, so a concurrent close() or sync() cannot slip in between choosing the
    // spec and acting on it.
    const std::optional<CaptureSpec> spec = want();
    if (!spec) {
        const std::shared_ptr<DivertHandle> old = slot_.take();
        // No handle and none wanted is no change.
        if (!old) return false;
        old->close();
        return true;
    }
    // The same spec, open and not forgotten, needs nothing.
    if (slot_.holds(*spec)) return false;
    auto opened = deps_.open(*spec);
    if (!opened) {
        const std::string text = fmt::format("could not open the {} handle: {}", captureName(),
                                             opened.error().message());
        // On failure the old handle keeps capturing; only the message is stored, and true reports
        // that an open was tried.
        slot_.openFailed(text);
        if (deps_.log) deps_.log("adapter: " + text);
        return true;
    }
    // The new handle captures before the old one lets go, so no reply meets
    // the host's stack (which would answer it with a reset) in between.
    const auto old = slot_.swapIn(std::move(*opened), *spec, deps_.clock());
    // The old handle is closed only after the new one is visible to the packet path.
    if (old) old->close();
    return true;
}

void CaptureKeeper::close() {
    MutexLock g(mu_);
    if (const auto old = slot_.take()) old->close();
}

void CaptureKeeper::forgetFilter() {
    MutexLock g(mu_);
    slot_.forgetFilter();
}

std::shared_ptr<DivertHandle> CaptureKeeper::current() const { return slot_.current(); }

Result<void> CaptureKeeper::sendOutbound(ConstBytes packet, const std::string& linkName,
                                         uint16_t segmentSize) {
    auto h = current();
    if (!h) return fail(fmt::format("no {} handle open (no healthy link)", captureName()));
    return h->sendOutbound(packet, linkName, segmentSize);
}

std::vector<Error> CaptureKeeper::sendOutboundRun(std::span<const ConstBytes> packets,
                                                  const std::string& linkName) {
    auto h = current();
    if (!h) {
        return std::vector<Error>(
            packets.size(),
            Error(fmt::format("no {} handle open (no healthy link)", captureName())));
    }
    // A handle that also implements DivertBatchIO sends the whole run in one call; others send
    // packet by packet with no segment size, collecting one error per failure.
    if (auto* runs = dynamic_cast<DivertBatchIO*>(h.get())) return runs->sendRun(packets, linkName);
    std::vector<Error> failed;
    for (const ConstBytes packet : packets) {
        if (auto sent = h->sendOutbound(packet, linkName, 0); !sent) failed.push_back(sent.error());
    }
    return failed;
}

Result<void> CaptureKeeper::reinjectInbound(const CapturedPacket& packet) {
    auto h = current();
    if (!h) return fail(fmt::format("no {} handle open (no healthy link)", captureName()));
    // A packet of a handle since replaced had its verdict given at the close.
    if (h->captureId() != packet.addr.captureId)
        return fail("the capture that held this packet has closed");
    return h->reinject(packet);
}

void CaptureKeeper::releaseInbound(const CapturedPacket& packet) {
    auto h = current();
    // A packet of a handle since replaced had its verdict given at the close.
    if (h && h->captureId() == packet.addr.captureId) h->release(packet);
}

DivertState CaptureKeeper::state() const { return slot_.state(); }

void CaptureKeeper::waitOpen(std::stop_token stop, std::chrono::milliseconds d) {
    slot_.waitOpen(std::move(stop), d);
}

// ---- the slot ----

std::shared_ptr<DivertHandle> CaptureKeeper::Slot::current() const {
    return handle_.load(std::memory_order_acquire);
}

DivertState CaptureKeeper::Slot::state() const {
    MutexLock g(mu_);
    return state_;
}

void CaptureKeeper::Slot::waitOpen(std::stop_token stop, std::chrono::milliseconds d) {
    MutexLock g(mu_);
    (void)g.waitFor(opened_, std::move(stop), d, [this] { return handle_.load() != nullptr; });
}

bool CaptureKeeper::Slot::holds(const CaptureSpec& spec) const {
    MutexLock g(mu_);
    // A set forgotten_ makes this false, so the next sync() reopens even for the same spec.
    return handle_.load() && !forgotten_ && state_.capturing == spec;
}

std::shared_ptr<DivertHandle> CaptureKeeper::Slot::take() {
    MutexLock g(mu_);
    state_.capturing = {};
    state_.open = false;
    // The exchange empties the slot for the packet path before the caller closes the old handle.
    return handle_.exchange(nullptr);
}

std::shared_ptr<DivertHandle> CaptureKeeper::Slot::swapIn(std::shared_ptr<DivertHandle> handle,
                                                          CaptureSpec spec, Time at) {
    std::shared_ptr<DivertHandle> old;
    {
        MutexLock g(mu_);
        old = handle_.exchange(std::move(handle));
        state_.capturing = std::move(spec);
        state_.open = true;
        forgotten_ = false;
        // A success clears the last open error; divertOpens counts each successful swap.
        state_.inboundErr.clear();
        ++state_.divertOpens;
        state_.lastDivertOpen = at;
    }
    // The notify comes after the slot's lock is released, so woken waiters can take it at once.
    opened_.notify_all();
    return old;
}

void CaptureKeeper::Slot::openFailed(std::string text) {
    MutexLock g(mu_);
    state_.inboundErr = std::move(text);
}

void CaptureKeeper::Slot::forgetFilter() {
    MutexLock g(mu_);
    forgotten_ = true;
}

}  // namespace veltrano
