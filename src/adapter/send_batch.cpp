/*
 * Keeps copies of outgoing packets in one reusable 256 KiB buffer, grouped into per-link runs, and
 * hands each run to deliver_ on flush(). add() flushes early when the buffer or all eight run
 * slots would overflow. Scope makes a batch the thread's current one and, on exit, flushes it and
 * restores whatever batch was open before.
 */
#include "adapter/send_batch.h"

#include <algorithm>
#include <cstring>

namespace veltrano {
namespace {

thread_local SendBatch* openBatch = nullptr;

}  // namespace

SendBatch::SendBatch(Deliver deliver, Failed failed)
    : deliver_(std::move(deliver)),
      failed_(std::move(failed)),
      kept_(std::make_unique_for_overwrite<uint8_t[]>(kKept)) {}

bool SendBatch::add(ConstBytes packet, const std::string& link) {
    if (packet.size() > kKept) return false;
    auto run = std::find_if(runs_.begin(), runs_.begin() + static_cast<ptrdiff_t>(runsUsed_),
                            [&](const Run& r) { return r.link == link; });
    const bool newRun = run == runs_.begin() + static_cast<ptrdiff_t>(runsUsed_);
    // With 255,000 bytes kept, a 10,000-byte packet would pass 262,144, so every run goes out
    // first; runsUsed_ is then 0, so the test below starts a fresh run even for a link that
    // already had one.
    if (used_ + packet.size() > kKept || (newRun && runsUsed_ == kLinks)) {
        flush();
        run = runs_.begin();
    }
    if (newRun || runsUsed_ == 0) {
        if (runsUsed_ == runs_.size()) runs_.emplace_back();
        run = runs_.begin() + static_cast<ptrdiff_t>(runsUsed_++);
        run->link = link;
    }
    std::memcpy(kept_.get() + used_, packet.data(), packet.size());
    run->packets.emplace_back(used_, packet.size());
    used_ += packet.size();
    return true;
}

void SendBatch::flush() {
    for (size_t i = 0; i < runsUsed_; ++i) {
        Run& run = runs_[i];
        views_.clear();
        for (const auto& [at, size] : run.packets) views_.emplace_back(kept_.get() + at, size);
        for (const Error& e : deliver_(views_, run.link)) {
            if (failed_) failed_(e);
        }
        run.packets.clear();
    }
    runsUsed_ = 0;
    used_ = 0;
}

SendBatch* SendBatch::current() { return openBatch; }

SendBatch::Scope::Scope(SendBatch& batch) : batch_(batch), outer_(openBatch) { openBatch = &batch; }

SendBatch::Scope::~Scope() {
    batch_.flush();
    openBatch = outer_;
}

}  // namespace veltrano
