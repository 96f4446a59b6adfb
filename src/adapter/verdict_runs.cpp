#include "adapter/verdict_runs.h"

#include <algorithm>

namespace veltrano {

void planVerdicts(std::span<DecidedVerdict> decided, std::optional<uint32_t> oldestOpen,
                  std::vector<VerdictCall>& calls) {
    calls.clear();
    const auto byAge = [](const DecidedVerdict& a, const DecidedVerdict& b) {
        return queuedBefore(a.id, b.id);
    };
    if (!std::ranges::is_sorted(decided, byAge)) std::ranges::sort(decided, byAge);
    for (size_t i = 0; i < decided.size();) {
        // A run: consecutive numbers, one verdict. Runs go oldest first, so
        // every decided packet before one has had its call already.
        size_t end = i + 1;
        while (end < decided.size() && decided[end].id == decided[end - 1].id + 1 &&
               decided[end].verdict == decided[i].verdict) {
            ++end;
        }
        const uint32_t last = decided[end - 1].id;
        if (end - i > 1 && (!oldestOpen || queuedBefore(last, *oldestOpen))) {
            calls.push_back({last, decided[i].verdict, true});
        } else {
            for (size_t k = i; k < end; ++k) calls.push_back({decided[k].id, decided[k].verdict});
        }
        i = end;
    }
}

}  // namespace veltrano
