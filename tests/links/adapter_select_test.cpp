#include "links/adapter_select.h"

#include <gtest/gtest.h>

namespace veltrano {
namespace {

Link link(std::string name, int64_t priority, bool healthy = true, int64_t latency = -1,
          int64_t weight = 0) {
    Link l;
    l.name = std::move(name);
    l.ip = "10.0.0." + std::to_string(priority);
    l.priority = priority;
    l.healthy = healthy;
    l.latencyMs = latency;
    l.weight = weight;
    return l;
}

std::string nameOf(const std::optional<Link>& l) { return l ? l->name : "none"; }

TEST(LinkSelection, PrimaryLinkByPriorityOrLatency) {
    std::vector<Link> links = {link("A", 1, false), link("B", 2, true, 80), link("C", 3, true, 20)};
    EXPECT_EQ(nameOf(pickPassThroughLink(links, false)), "B");
    EXPECT_EQ(nameOf(pickPassThroughLink(links, true)), "C");

    // Known latency beats unknown; then priority; then the first name.
    EXPECT_EQ(nameOf(pickPassThroughLink({link("B", 2, true, -1), link("C", 3, true, 500)}, true)),
              "C");
    EXPECT_EQ(nameOf(pickPassThroughLink({link("C", 3), link("B", 2)}, true)), "B");
    EXPECT_EQ(nameOf(pickPassThroughLink({link("Y", 2, true, 10), link("X", 2, true, 10)}, true)),
              "X");

    // Over the cap (used equal to cap) is never chosen; cap 0 means none.
    Link capped = link("A", 1);
    capped.capMB = 100;
    capped.usedMB = 100.0;
    Link uncapped = link("B", 2);
    uncapped.usedMB = 1e9;
    EXPECT_EQ(nameOf(pickPassThroughLink({capped, uncapped}, false)), "B");
    Link disabled = link("A", 1);
    disabled.enabled = false;
    EXPECT_EQ(nameOf(pickPassThroughLink({disabled, link("B", 2)}, false)), "B");
}

TEST(LinkSelection, BestEffortIgnoresHealthButNotCapsOrSwitches) {
    Link capped = link("A", 1, false);
    capped.capMB = 10;
    capped.usedMB = 20;
    const std::vector<Link> links = {link("C", 3, false), capped, link("B", 2, false)};
    EXPECT_EQ(nameOf(pickPassThroughLink(links, false)), "none");
    EXPECT_EQ(nameOf(pickBestEffortLink(links, false)), "B");
    EXPECT_EQ(nameOf(pickBestEffortLink({link("C", 3, false, 5), link("B", 2, false, 50)}, true)),
              "C");
    EXPECT_EQ(nameOf(pickBestEffortLink({}, false)), "none");
}

TEST(LinkSelection, BalancingFollowsTheShares) {
    const auto sequence = [](const std::vector<Link>& links, int n) {
        FlowSelector sel;
        std::string out;
        for (int i = 0; i < n; ++i) out += nameOf(sel.pickBalanced(links));
        return out;
    };
    EXPECT_EQ(sequence({link("A", 1, true, -1, 50), link("B", 2, true, -1, 25),
                        link("C", 3, true, -1, 25)},
                       8),
              "ABCAABCA");
    // No weights, or all clamped to the same 100: plain rotation by priority.
    EXPECT_EQ(sequence({link("B", 2), link("A", 1), link("C", 3)}, 6), "ABCABC");
    EXPECT_EQ(sequence({link("A", 1, true, -1, 150), link("B", 2, true, -1, 300)}, 4), "ABAB");
    // Unhealthy links get nothing.
    EXPECT_EQ(sequence({link("A", 1, false, -1, 50), link("B", 2, true, -1, 25),
                        link("C", 3, true, -1, 25)},
                       4),
              "BCBC");

    const auto shares = normaliseWeights({link("A", 1, true, -1, 150), link("B", 2, true, -1, 50)});
    EXPECT_NEAR(shares.at("A"), 66.67, 0.01);
    EXPECT_NEAR(shares.at("B"), 33.33, 0.01);
    const auto equal = normaliseWeights({link("A", 1), link("B", 2), link("C", 3), link("D", 4)});
    EXPECT_EQ(equal.at("C"), 25);
}

TEST(LinkSelection, OneEligibleLinkLeavesTheScoresAloneAndDropoutsStartOver) {
    FlowSelector sel;
    std::vector<Link> both = {link("A", 1, true, -1, 50), link("B", 2, true, -1, 50)};
    EXPECT_EQ(nameOf(sel.pickBalanced(both)), "A");
    const auto before = sel.scores();
    EXPECT_EQ(nameOf(sel.pickBalanced({link("B", 2, true, -1, 50)})), "B");
    EXPECT_EQ(sel.scores(), before);

    // B drops out of a round: its score goes, A's stays.
    EXPECT_EQ(nameOf(sel.pickBalanced({link("A", 1, true, -1, 50), link("C", 3, true, -1, 50)})),
              "C");
    EXPECT_FALSE(sel.scores().contains("B"));
    EXPECT_EQ(nameOf(sel.pickBalanced({})), "none");
}

TEST(LinkSelection, FastestLinkModeHoldsItsPrimaryThroughNoise) {
    using namespace std::chrono_literals;
    // Each step: the time, A's and B's latency (-2: A unhealthy), the primary.
    struct Step {
        std::chrono::seconds at;
        int64_t a, b;
        const char* primary;
    };
    const Step steps[] = {
        {0s, 50, 60, "A"},                       // the first pick takes the fastest
        {1s, 60, 50, "A"},                       // 10 ms of 60 is under the 20 % margin
        {2s, 50, 41, "A"},                       // 9 ms of 50 too
        {3s, 50, 40, "A"},                       // clearly faster: the hold begins
        {12s, 50, 40, "A"},                      // not yet the whole hold
        {13s, 50, 40, "B"},                      // ten seconds clearly faster
        {14s, 30, 40, "B"},                      // A is faster again, the hold starts over
        {20s, 30, 45, "B"}, {21s, 40, 40, "B"},  // noise breaks the hold
        {25s, 30, 40, "B"}, {34s, 30, 40, "B"},  // counted from 25 s, not from 14 s
        {35s, 30, 40, "A"}, {36s, -2, 90, "B"},  // the primary fails: no hold
        {37s, 3, 6, "B"},                        // small latencies: the margin is at least 5 ms
        {38s, 1, 6, "B"},                        // hold begins
        {48s, 1, 6, "A"},
    };
    FastestHold hold;
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << "at " << s.at.count() << " s");
        const std::vector<Link> links = {link("A", 1, s.a != -2, s.a), link("B", 2, true, s.b)};
        EXPECT_EQ(nameOf(pickFastestHeld(links, hold, Time{} + s.at)), s.primary);
    }
    // No candidate at all forgets the primary; the next pick starts afresh.
    EXPECT_EQ(nameOf(pickFastestHeld({link("A", 1, false)}, hold, Time{} + 50s)), "none");
    EXPECT_EQ(
        nameOf(pickFastestHeld({link("A", 1, true, 9), link("B", 2, true, 8)}, hold, Time{} + 51s)),
        "B");
}

}  // namespace
}  // namespace veltrano
