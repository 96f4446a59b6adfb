/*
 * Checks how planVerdicts turns decided (number, verdict) pairs into verdict calls, and how
 * oldestQueued finds the oldest undecided packet number. Each table case gives the decided pairs
 * and the oldest packet still open, and planVerdicts must produce exactly the listed VerdictCall
 * entries. Where a call's third field is true in the table, it stands for the whole run ending at
 * that number; where it is false, it stands for that one packet. oldestQueued is checked on maps
 * keyed by packet number, including numbers on both sides of the 32-bit wrap.
 */
#include "adapter/verdict_runs.h"

#include <gtest/gtest.h>

#include <string>

namespace veltrano {
namespace {

// These values are passed through unchanged into each VerdictCall; a change of verdict between
// neighbours is what splits one run into two.
constexpr uint32_t kAccept = 1;
constexpr uint32_t kDrop = 0;

// Every decided packet ends in exactly one call, a batch never reaches a
// packet still undecided, and numbers that wrap around stay in queue order.
TEST(VerdictRuns, RunsGoAsOneCallOnlyWhereNothingUndecidedIsCovered) {
    struct Case {
        std::string name;
        std::vector<DecidedVerdict> decided;
        // Empty means nothing is undecided. A value limits batching: in the held-in-between case 3
        // is open, so 1 and 2 go as one call ending at 2, while 4 and 5, lying past 3, go one by
        // one. An open number past them all, as 9, limits nothing.
        std::optional<uint32_t> oldestOpen;
        std::vector<VerdictCall> want;
    };
    const std::vector<Case> cases = {
        {"one accept alone", {{7, kAccept}}, std::nullopt, {{7, kAccept, false}}},
        {"a run of accepts",
         {{1, kAccept}, {2, kAccept}, {3, kAccept}},
         std::nullopt,
         {{3, kAccept, true}}},
        {"accepts then drops, two runs",
         {{1, kAccept}, {2, kAccept}, {3, kDrop}, {4, kDrop}},
         std::nullopt,
         {{2, kAccept, true}, {4, kDrop, true}}},
        {"a held packet in between: the run behind it goes one by one",
         {{1, kAccept}, {2, kAccept}, {4, kAccept}, {5, kAccept}},
         3,
         {{2, kAccept, true}, {4, kAccept, false}, {5, kAccept, false}}},
        {"a held packet before all of them",
         {{5, kDrop}, {6, kDrop}},
         2,
         {{5, kDrop, false}, {6, kDrop, false}}},
        {"a gap already given is no undecided packet",
         {{1, kAccept}, {2, kAccept}, {4, kAccept}, {5, kAccept}},
         9,
         {{2, kAccept, true}, {5, kAccept, true}}},
        {"given out of order, made in queue order",
         {{3, kAccept}, {1, kAccept}, {2, kAccept}},
         std::nullopt,
         {{3, kAccept, true}}},
        {"across the wrap of the numbers",
         {{0xFFFFFFFEu, kAccept}, {0xFFFFFFFFu, kAccept}, {0, kAccept}, {1, kAccept}},
         2,
         {{1, kAccept, true}}},
        {"across the wrap, the held one just after it",
         {{0xFFFFFFFFu, kDrop}, {0, kDrop}, {2, kDrop}, {3, kDrop}},
         1,
         {{0, kDrop, true}, {2, kDrop, false}, {3, kDrop, false}}},
    };
    // One vector serves every case, so each case passing shows that planVerdicts replaces what the
    // vector held rather than appending to it.
    std::vector<VerdictCall> calls;
    for (Case c : cases) {
        planVerdicts(c.decided, c.oldestOpen, calls);
        EXPECT_EQ(calls, c.want) << c.name;
    }
}

TEST(VerdictRuns, TheOldestUndecidedFollowsTheWrap) {
    EXPECT_EQ(oldestQueued(std::map<uint32_t, int>{}), std::nullopt);
    EXPECT_EQ(oldestQueued(std::map<uint32_t, int>{{5, 0}, {9, 0}}), 5u);
    // Numbers wrap at 2^32: 3 lies after 0xFFFFFFF0 and 0xFFFFFFFA in queue order, so the oldest
    // is 0xFFFFFFF0, though plain ordering would put 3 first. An empty map gives no number at all.
    EXPECT_EQ(oldestQueued(std::map<uint32_t, int>{{3, 0}, {0xFFFFFFF0u, 0}, {0xFFFFFFFAu, 0}}),
              0xFFFFFFF0u);
}

}  // namespace
}  // namespace veltrano
