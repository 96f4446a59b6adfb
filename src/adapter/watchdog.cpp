/*
 * Decides, from two samples of cumulative handshake counters and the current run of unanswered
 * ones, whether to re-initialise the relay, hold off during cooldown, or raise or clear a one-time
 * warning. The window's totals are differences between the newest and oldest samples. It also
 * formats spans for messages.
 */
#include "adapter/watchdog.h"

namespace veltrano {

WatchdogVerdict watchdogDecide(const WatchdogInput& in) {
    WatchdogVerdict v;
    v.span = std::chrono::duration_cast<std::chrono::seconds>(in.newest.at - in.oldest.at);
    v.unanswered = in.newest.unanswered - in.oldest.unanswered;
    v.total = (in.newest.prompt - in.oldest.prompt) + (in.newest.slow - in.oldest.slow) +
              (in.newest.late - in.oldest.late) + v.unanswered;
    v.consecutive = in.consecutive;
    // Ratios compared in whole numbers: exactly a half or a quarter does not count.
    const bool enough = v.total >= kWatchdogMinHandshakes;
    // E.g. 11 unanswered of 20 over at least 120 s triggers; 10 of 20 does not, nor does anything
    // under 10 handshakes.
    const bool rate = enough && v.span >= kWatchdogMinWindow && v.unanswered * 2 > v.total;
    const bool warning = enough && v.unanswered * 4 > v.total;
    const bool inARow = v.consecutive >= kWatchdogConsecutive;
    using A = WatchdogVerdict::Action;
    if (rate || inARow) {
        // A zero lastReinit means never, so the first reinit is not held back by cooldown.
        if (in.lastReinit != kZeroTime && in.now - in.lastReinit < kWatchdogCooldown) {
            v.action = A::cooldown;
            return v;
        }
        v.action = A::reinit;
        v.reason = !inARow ? "unanswered handshake rate out of hand"
                   : rate  ? "unanswered handshakes out of hand"
                           : "consecutive unanswered handshakes";
        return v;
    }
    if (!warning) {
        // Below the warning level, an earlier warning is cleared once; otherwise nothing is done.
        v.action = in.warned ? A::clearWarning : A::none;
    } else {
        v.action = in.warned ? A::none : A::warn;
    }
    return v;
}

std::string formatWatchdogSpan(std::chrono::seconds span) {
    int64_t s = span.count();
    const bool neg = s < 0;
    if (neg) s = -s;
    // E.g. 3725 s gives "1h2m5s"; minutes appear whenever hours do, so 3605 s gives "1h0m5s".
    const int64_t h = s / 3600, m = s / 60 % 60, sec = s % 60;
    std::string out;
    if (h > 0) out += std::to_string(h) + "h";
    if (h > 0 || m > 0) out += std::to_string(m) + "m";
    out += std::to_string(sec) + "s";
    return neg ? "-" + out : out;
}

}  // namespace veltrano
