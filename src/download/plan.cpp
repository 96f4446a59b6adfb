#include "download/plan.h"

#include <algorithm>
#include <optional>

namespace veltrano {

namespace {

// A section is at most this long, unless that asks for more than kMaxChunks.
constexpr int64_t kMaxChunkBytes = 4 * 1024 * 1024;

}  // namespace

std::vector<ChunkState> planChunks(int64_t size, int requested) {
    if (requested < 1) requested = 8;
    int64_t n = std::max<int64_t>(requested, (size + kMaxChunkBytes - 1) / kMaxChunkBytes);
    n = std::min<int64_t>(n, kMaxChunks);
    std::vector<ChunkState> out;
    const int64_t each = size / n;
    if (each < 1) {
        out.push_back(ChunkState{.Index = 0, .Start = 0, .End = size - 1});
        return out;
    }
    for (int64_t j = 0; j < n; ++j) {
        const int64_t end = j == n - 1 ? size - 1 : (j + 1) * each - 1;
        out.push_back(ChunkState{.Index = static_cast<int>(j), .Start = j * each, .End = end});
    }
    return out;
}

std::expected<std::vector<size_t>, int> assignChunks(const std::vector<ChunkState>& chunks,
                                                     const std::vector<Link>& links, bool stable) {
    std::map<std::string, double> planned;
    auto hasRoom = [&](const Link& l, int64_t len) {
        if (l.capMB <= 0) return true;
        return l.usedMB + (static_cast<double>(len) + planned[l.name]) / 1048576.0 <=
               static_cast<double>(l.capMB);
    };
    std::vector<size_t> out;
    size_t cursor = 0;
    for (const ChunkState& c : chunks) {
        const int64_t len = c.length();
        std::optional<size_t> pick;
        if (stable) {
            for (size_t i = 0; i < links.size() && !pick; ++i) {
                if (hasRoom(links[i], len)) pick = i;
            }
        } else {
            for (size_t i = 0; i < links.size(); ++i) {
                if (links[i].name == c.Link && hasRoom(links[i], len)) pick = i;
            }
            for (size_t looked = 0; !pick && looked < links.size() && !links.empty(); ++looked) {
                const size_t i = cursor % links.size();
                ++cursor;
                if (hasRoom(links[i], len)) pick = i;
            }
        }
        if (!pick) return std::unexpected(c.Index);
        planned[links[*pick].name] += static_cast<double>(len);
        out.push_back(*pick);
    }
    return out;
}

std::vector<TakeOver> planTakeOver(const std::map<std::string, double>& rates,
                                   const std::vector<RunningSection>& running,
                                   const std::vector<std::string>& idle, int64_t minTail) {
    // Splitting pays when a section alone would take this much longer than
    // its two parts side by side.
    constexpr double kFarMore = 1.25;
    // What a split costs: the section stops and both parts start anew.
    constexpr double kMinGainSeconds = 1.0;
    // A head that its link would fetch in less than this is not restarted
    // there: a new request on a loaded link waits behind its queue and
    // starts slowly, and a slow link's last head is what the whole download
    // then waits for. The idle link takes the whole section instead.
    constexpr double kRestartSeconds = 2.0;
    std::map<std::string, int> sections;
    for (const RunningSection& s : running) ++sections[s.link];
    auto rateOf = [&](const std::string& link) {
        auto it = rates.find(link);
        return it == rates.end() ? 0.0 : it->second;
    };
    // A head restarts on a link that its other sections keep busy and gets
    // less than its share at first; it is cut for a little less, since a
    // slow link that ends early costs far less than a fast one left waiting.
    constexpr double kHeadRate = 0.8;
    auto ownRate = [&](const RunningSection& s) {
        return kHeadRate * rateOf(s.link) / sections[s.link];
    };
    std::vector<std::string> byRate = idle;
    std::stable_sort(byRate.begin(), byRate.end(), [&](const std::string& a, const std::string& b) {
        return rateOf(a) > rateOf(b);
    });
    for (const std::string& to : byRate) {
        const double fast = rateOf(to);
        if (fast <= 0 || sections.contains(to)) continue;
        std::vector<const RunningSection*> lagging;
        for (const RunningSection& s : running) {
            if (ownRate(s) > 0 && s.remaining > 0) lagging.push_back(&s);
        }
        // Those that would end last first.
        std::stable_sort(lagging.begin(), lagging.end(), [&](auto* a, auto* b) {
            return static_cast<double>(a->remaining) / ownRate(*a) >
                   static_cast<double>(b->remaining) / ownRate(*b);
        });
        // The idle link shares its rate among the tails it takes: the most
        // sections for which every split still pays at that share.
        for (size_t m = lagging.size(); m >= 1; --m) {
            const double each = fast / static_cast<double>(m);
            std::vector<TakeOver> out;
            for (size_t i = 0; i < m; ++i) {
                const RunningSection& s = *lagging[i];
                const double own = ownRate(s);
                const auto left = static_cast<double>(s.remaining);
                // The tail share at which both parts end at the same time.
                const double share = each / (each + own);
                if (s.silent || left * (1 - share) / own < kRestartSeconds) {
                    // The idle link takes it all, when that alone pays.
                    const bool pays = left / own > kFarMore * left / each &&
                                      left / own - left / each >= kMinGainSeconds;
                    if (!pays || left < static_cast<double>(minTail)) break;
                    out.push_back(TakeOver{s.index, to, 1.0});
                    continue;
                }
                const bool pays = left / own > kFarMore * left * (1 - share) / own &&
                                  left * share / own >= kMinGainSeconds;
                if (!pays || left * share < static_cast<double>(minTail) || left * (1 - share) < 1)
                    break;
                out.push_back(TakeOver{s.index, to, share});
            }
            if (out.size() == m) return out;
        }
    }
    return {};
}

}  // namespace veltrano
