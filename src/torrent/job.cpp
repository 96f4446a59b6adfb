/*
 * Translates TorrentStatus values to the texts kept in torrents.json and shown by the API, and
 * back, by scanning one six-entry table in either direction.
 */
#include "torrent/job.h"

#include <array>
#include <utility>

namespace veltrano {
namespace {

constexpr std::array<std::pair<TorrentStatus, std::string_view>, 6> kStatusNames{{
    {TorrentStatus::queued, "queued"},
    {TorrentStatus::metadata, "metadata"},
    {TorrentStatus::downloading, "downloading"},
    {TorrentStatus::paused, "paused"},
    {TorrentStatus::done, "done"},
    {TorrentStatus::error, "error"},
}};

}  // namespace

std::string_view torrentStatusName(TorrentStatus status) {
    for (const auto& [s, name] : kStatusNames)
        if (s == status) return name;
    // Only a value outside the table's six enumerators reaches here; it reads as error, as an
    // unknown text does.
    return "error";
}

TorrentStatus parseTorrentStatus(std::string_view text) {
    for (const auto& [s, name] : kStatusNames)
        if (name == text) return s;
    return TorrentStatus::error;
}

}  // namespace veltrano
