// A downloader and a torrent manager with nothing to reach: no link, no
// tracker, no peer. The API tests drive their routes with these.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "common/http_client.h"
#include "download/download.h"
#include "torrent/manager.h"

namespace veltrano::testing {

// Saves into `dir` unless a request names a folder.
inline DownloadDeps offlineDownloadDeps(std::filesystem::path dir) {
    return DownloadDeps{
        .eligibleLinks = [] { return std::vector<Link>{}; },
        .clientFor = [](const Link&) { return std::make_unique<HttpClient>(); },
        .addUsage = [](const std::string&, uint64_t) {},
        .downloadDir = [dir] { return dir.string(); },
    };
}

inline TorrentDeps offlineTorrentDeps() {
    TorrentDeps deps;
    deps.eligibleLinks = [] { return std::vector<Link>{}; };
    deps.addUsage = [](const std::string&, uint64_t) {};
    deps.announce = [](auto&&...) -> Result<TrackerAnswer> { return fail("no tracker here"); };
    deps.fetchMetadata = [](auto&&...) -> Result<TorrentMeta> { return fail("no peer"); };
    deps.peerWorker = [](PeerWorkerTask) {};
    return deps;
}

}  // namespace veltrano::testing
