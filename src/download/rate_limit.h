// A download's speed limit, shared by all of its transfers.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace veltrano {

// Keeps the bytes of all transfers of one download to a rate. Each transfer
// tells what it received and waits the time it is told before it reads on,
// so the server's connections slow down as the socket buffers fill. Time
// that passes unused earns nothing: a burst after a lull keeps to the rate
// too. Thread-safe.
class RateLimit {
public:
    using Clock = std::chrono::steady_clock;

    // The slowest limit taken: below it a transfer would wait so long
    // between reads (each connection's share of the limit, a piece of the
    // transfer's buffer at a time) that it would look stalled.
    static constexpr int64_t kSlowest = 64 * 1024;

    // Bytes per second, at least kSlowest.
    explicit RateLimit(int64_t bytesPerSecond) : rate_(std::max(bytesPerSecond, kSlowest)) {}

    [[nodiscard]] int64_t bytesPerSecond() const { return rate_; }

    // `n` bytes arrived at `now`: how long the caller waits before it reads
    // more (zero when the limit has room).
    [[nodiscard]] Clock::duration take(int64_t n, Clock::time_point now) {
        std::lock_guard g(mu_);
        paidUntil_ = std::max(paidUntil_, now) +
                     std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                         static_cast<double>(n) / static_cast<double>(rate_)));
        return paidUntil_ - now;
    }

private:
    const int64_t rate_;
    std::mutex mu_;  // guards paidUntil_
    // When the bytes taken so far are paid for at the rate.
    Clock::time_point paidUntil_{};
};

}  // namespace veltrano
