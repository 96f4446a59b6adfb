// A download's speed limit, shared by all of its transfers.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>

#include "common/thread_annotations.h"

namespace veltrano {

// Keeps the bytes of all transfers of one download to a rate. Each transfer
// tells what it received and waits the time it is told before it reads on,
// so the server's connections slow down as the socket buffers fill. Time
// that passes unused earns nothing: a burst after a lull keeps to the rate
// too. The rate can be changed while transfers run; at 0 there is no
// limit, and a take costs no lock. Thread-safe.
class RateLimit {
public:
    using Clock = std::chrono::steady_clock;

    // The slowest limit taken: below it a transfer would wait so long
    // between reads (each connection's share of the limit, a piece of the
    // transfer's buffer at a time) that it would look stalled.
    static constexpr int64_t kSlowest = 64 * 1024;

    // A positive rate below kSlowest is kSlowest; 0 or less is none.
    [[nodiscard]] static int64_t effective(int64_t bytesPerSecond) {
        return bytesPerSecond <= 0 ? 0 : std::max(bytesPerSecond, kSlowest);
    }

    // Bytes per second (see effective).
    explicit RateLimit(int64_t bytesPerSecond) : rate_(effective(bytesPerSecond)) {}

    // 0: none.
    [[nodiscard]] int64_t bytesPerSecond() const { return rate_.load(std::memory_order_relaxed); }

    // The new rate holds from the next take on; what was taken at the old
    // one stays paid at it. The rate now in force.
    int64_t set(int64_t bytesPerSecond) {
        const int64_t rate = effective(bytesPerSecond);
        rate_.store(rate, std::memory_order_relaxed);
        return rate;
    }

    // `n` bytes arrived at `now`: how long the caller waits before it reads
    // more (zero when the limit has room or there is none).
    [[nodiscard]] Clock::duration take(int64_t n, Clock::time_point now) {
        const int64_t rate = bytesPerSecond();
        if (rate <= 0) return Clock::duration::zero();
        MutexLock g(mu_);
        paidUntil_ = std::max(paidUntil_, now) +
                     std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                         static_cast<double>(n) / static_cast<double>(rate)));
        return paidUntil_ - now;
    }

private:
    std::atomic<int64_t> rate_;
    Mutex mu_;  // guards paidUntil_
    // When the bytes taken so far are paid for at the rate.
    Clock::time_point paidUntil_ GUARDED_BY(mu_){};
};

}  // namespace veltrano
