// Diagnostic histories: the newest few samples of something, handed to
// readers newest first.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>
#include <vector>

namespace veltrano {

// A fixed ring of the newest samples; recording never allocates beyond the
// sample's own texts.
template <class T, size_t N>
class SampleRing {
public:
    void add(T sample) {
        slots_[next_] = std::move(sample);
        next_ = (next_ + 1) % N;
        count_ = std::min(count_ + 1, N);
    }
    [[nodiscard]] std::vector<T> newestFirst() const {
        std::vector<T> out;
        out.reserve(count_);
        for (size_t i = 0; i < count_; ++i) out.push_back(slots_[(next_ + N - 1 - i) % N]);
        return out;
    }

private:
    std::array<T, N> slots_{};
    size_t next_ = 0;
    size_t count_ = 0;
};

}  // namespace veltrano
