// When the relay's handshakes stop being answered, the watchdog re-initialises
// it in place (a fresh capture handle, the flows and the NAT table cleared,
// held packets delivered afterwards); below that level it warns once. This
// is the decision alone, free of clocks and locks, so that every condition
// can be checked on its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/timefmt.h"

namespace veltrano {

inline constexpr std::chrono::seconds kWatchdogCheckEvery{30};
inline constexpr std::chrono::seconds kWatchdogWindow{300};
inline constexpr std::chrono::seconds kWatchdogMinWindow{120};
inline constexpr uint64_t kWatchdogMinHandshakes = 10;
inline constexpr uint64_t kWatchdogConsecutive = 10;
inline constexpr std::chrono::seconds kWatchdogCooldown{600};

// The engine's cumulative handshake counters at one check.
struct HSCounts {
    Time at{};
    uint64_t prompt = 0, slow = 0, late = 0, unanswered = 0;
};

struct WatchdogInput {
    HSCounts oldest, newest;   // of the samples kept for the window
    uint64_t consecutive = 0;  // the newest handshakes unanswered in a row
    Time lastReinit{};         // zero: never
    bool warned = false;
    Time now{};
};

struct WatchdogVerdict {
    enum class Action { none, clearWarning, warn, cooldown, reinit };
    Action action = Action::none;
    std::string reason;  // for reinit
    uint64_t total = 0, unanswered = 0, consecutive = 0;
    std::chrono::seconds span{0};
};

[[nodiscard]] WatchdogVerdict watchdogDecide(const WatchdogInput& in);

// A span as whole seconds, "4m30s", "2m0s", "45s".
[[nodiscard]] std::string formatWatchdogSpan(std::chrono::seconds span);

}  // namespace veltrano
