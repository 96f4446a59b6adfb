// How a download is cut into sections and how the sections are spread over
// the links: pure functions of sizes, caps and measured rates.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <vector>

#include "links/links.h"

namespace veltrano {

// One byte range of a download ("section" in messages).
struct ChunkState {
    int Index = 0;
    int64_t Start = 0;
    int64_t End = 0;  // inclusive
    std::string Link{};
    int64_t Bytes = 0;
    bool Done = false;
    std::string Error{};
    bool Retried = false;
    bool Busy = false;

    [[nodiscard]] int64_t length() const { return End - Start + 1; }
    bool operator==(const ChunkState&) const = default;
};

// Sections a plan holds at most.
inline constexpr int kMaxChunks = 256;

// The plan: max(requested, ceil(size / 4 MiB)) chunks, at most 256, of
// floor(size / N) bytes, the last one to the end; one chunk when the file
// has fewer bytes than chunks. A requested count below 1 means 8.
[[nodiscard]] std::vector<ChunkState> planChunks(int64_t size, int requested);

// Places every chunk on a link with room under its cap. Spread mode keeps a
// chunk on the link it names while that link has room, else walks the list
// round-robin; stable mode takes the first link with room. Returns the link
// position of each chunk, or the index of the first chunk that fits nowhere.
[[nodiscard]] std::expected<std::vector<size_t>, int> assignChunks(
    const std::vector<ChunkState>& chunks, const std::vector<Link>& links, bool stable);

// A section that is being fetched, as the take-over sees it.
struct RunningSection {
    int index = 0;
    std::string link;
    int64_t remaining = 0;  // bytes still to come
    // Nothing arrived for a while: its link may have lost its path, so no
    // head of it is asked of that link again; it may only move whole.
    bool silent = false;
};

// The tail of a running section handed to an idle link: `share` of what
// the section has left, from its end; 1: the whole section moves.
struct TakeOver {
    int index = 0;
    std::string link;
    double share = 0;
    bool operator==(const TakeOver&) const = default;
};

// Which running sections an idle link should take the tails of: those that,
// at their link's measured rate shared by that link's sections, would end
// far later than if the idle link fetched their tails at the same time. The
// idle link's rate is shared by the tails it takes, and each tail is cut so
// that both parts end together, the head's link counted at a little less
// than its share; a split that saves less than a second, or a tail below
// `minTail` bytes, is not worth a new request. A head its link would fetch
// within a couple of seconds, or any head of a silent section, is not worth
// restarting: the idle link then takes the whole section (share 1) where
// that alone pays. Rates are bytes per second; a link without a rate is
// never split from or to. For the fastest idle link that can take any, the
// most sections for which every take-over pays, those that would end last
// first; empty when nothing pays.
[[nodiscard]] std::vector<TakeOver> planTakeOver(const std::map<std::string, double>& rates,
                                                 const std::vector<RunningSection>& running,
                                                 const std::vector<std::string>& idle,
                                                 int64_t minTail);

}  // namespace veltrano
