// A pause that a stop request ends at once, for background tasks that work
// in rounds ("every 5 s until stopped").
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace veltrano {

// Waits `d` unless `stop` is requested first; false when stopped.
inline bool sleepUnlessStopped(std::stop_token stop, std::chrono::milliseconds d) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace veltrano
