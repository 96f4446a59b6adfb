// Giving a capture queue's verdicts in runs. A batch verdict ends every
// packet still queued up to the number it names, so a run of one verdict
// may go as one call only when no packet before its end is still waiting
// for a decision (held for later); the others go one by one. Packet
// numbers wrap around, so "before" is the queue's own, modulo 2^32.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

namespace veltrano {

// Whether the queue numbered `a` before `b`.
[[nodiscard]] constexpr bool queuedBefore(uint32_t a, uint32_t b) {
    return static_cast<int32_t>(a - b) < 0;
}

struct DecidedVerdict {
    uint32_t id = 0;
    uint32_t verdict = 0;
    bool operator==(const DecidedVerdict&) const = default;
};

// One call to the queue: a batch verdict for every packet up to `id`, or a
// verdict for `id` alone.
struct VerdictCall {
    uint32_t id = 0;
    uint32_t verdict = 0;
    bool batch = false;
    bool operator==(const VerdictCall&) const = default;
};

// The oldest of the numbers kept in `open` (a map ordered by plain number),
// whose span is less than half the number space.
template <class T>
[[nodiscard]] std::optional<uint32_t> oldestQueued(const std::map<uint32_t, T>& open) {
    if (open.empty()) return std::nullopt;
    const uint32_t low = open.begin()->first, high = open.rbegin()->first;
    // Wrapped: the oldest are the high numbers.
    if (queuedBefore(high, low)) return open.lower_bound(0x80000000u)->first;
    return low;
}

// The calls that give `decided` (put in queue order here), the oldest
// packet still undecided being `oldestOpen`; in the order to make them.
void planVerdicts(std::span<DecidedVerdict> decided, std::optional<uint32_t> oldestOpen,
                  std::vector<VerdictCall>& calls);

}  // namespace veltrano
