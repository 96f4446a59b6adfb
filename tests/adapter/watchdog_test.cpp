// The watchdog's decision: when it re-initialises the relay, when it only
// warns, and the cool-down that keeps it from doing either too often.
#include "adapter/watchdog.h"

#include <gtest/gtest.h>

namespace veltrano {
namespace {

using namespace std::chrono_literals;
using A = WatchdogVerdict::Action;

TEST(Watchdog, DecisionTable) {
    const Time t0 = Clock::now();
    struct Case {
        const char* name;
        uint64_t answered, unanswered;  // handshakes within the window
        std::chrono::seconds span;
        uint64_t consecutive;
        std::chrono::seconds sinceReinit;  // 0: never re-initialised
        bool warned;
        A want;
        const char* reason;
    };
    // Read off the table: nine handshakes give no action even when all are unanswered, while ten
    // in a row re-initialise. A rate over half re-initialises only with a span of at least 120s,
    // and below that it only warns. Exactly half, or anything over a quarter, warns; exactly a
    // quarter does nothing but clear a standing warning. A standing warning is not written again,
    // and within 600s of a re-initialisation the verdict is cooldown, warnings included.
    const Case cases[] = {
        {"quiet", 0, 0, 300s, 0, 0s, false, A::none, ""},
        {"few handshakes, all unanswered", 0, 9, 300s, 9, 0s, false, A::none, ""},
        {"few handshakes but ten in a row", 0, 9, 300s, 10, 0s, false, A::reinit,
         "consecutive unanswered handshakes"},
        {"rate over half", 4, 6, 120s, 3, 0s, false, A::reinit,
         "unanswered handshake rate out of hand"},
        {"rate and ten in a row", 5, 15, 300s, 12, 0s, false, A::reinit,
         "unanswered handshakes out of hand"},
        {"exactly half", 5, 5, 300s, 3, 0s, false, A::warn, ""},
        {"span too short: warns only", 5, 15, 119s, 9, 0s, false, A::warn, ""},
        {"warned already", 5, 15, 119s, 9, 0s, true, A::none, ""},
        {"exactly a quarter", 15, 5, 300s, 0, 0s, false, A::none, ""},
        {"exactly a quarter clears a warning", 15, 5, 300s, 0, 0s, true, A::clearWarning, ""},
        {"just over a quarter", 14, 5, 300s, 0, 0s, false, A::warn, ""},
        {"within the cool-down", 0, 20, 300s, 20, 599s, false, A::cooldown, ""},
        {"cool-down over", 0, 20, 300s, 20, 600s, false, A::reinit,
         "unanswered handshakes out of hand"},
        {"warning within the cool-down is not written either", 5, 15, 119s, 10, 60s, false,
         A::cooldown, ""},
    };
    for (const Case& c : cases) {
        WatchdogInput in;
        in.oldest = {t0, 10, 3, 1, 7};
        // The window is the difference between two counter snapshots. The answered count is split
        // over the second and third counters (5 adds 2 and 3), unanswered adds to the fifth, and
        // the fourth stays put. The verdict's total and unanswered, checked below, must therefore
        // come from these differences.
        in.newest = {t0 + c.span, 10 + c.answered / 2, 3 + c.answered - c.answered / 2, 1,
                     7 + c.unanswered};
        in.consecutive = c.consecutive;
        in.now = in.newest.at;
        // A zero in the table means never, written as kZeroTime; otherwise the last
        // re-initialisation lies sinceReinit before now, so 599s is still cool-down and 600s is
        // not.
        in.lastReinit = c.sinceReinit == 0s ? kZeroTime : in.now - c.sinceReinit;
        in.warned = c.warned;
        const WatchdogVerdict v = watchdogDecide(in);
        EXPECT_EQ(v.action, c.want) << c.name;
        EXPECT_EQ(v.reason, c.reason) << c.name;
        EXPECT_EQ(v.total, c.answered + c.unanswered) << c.name;
        EXPECT_EQ(v.unanswered, c.unanswered) << c.name;
        EXPECT_EQ(v.span, c.span) << c.name;
    }
}

// Leading units that are zero are dropped, while lower ones are kept even at zero: 120s is 2m0s,
// 3600s is 1h0m0s, and 45s stays 45s.
TEST(Watchdog, SpanText) {
    EXPECT_EQ(formatWatchdogSpan(270s), "4m30s");
    EXPECT_EQ(formatWatchdogSpan(120s), "2m0s");
    EXPECT_EQ(formatWatchdogSpan(45s), "45s");
    EXPECT_EQ(formatWatchdogSpan(3600s), "1h0m0s");
}

}  // namespace
}  // namespace veltrano
