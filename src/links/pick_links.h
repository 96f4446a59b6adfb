// The links a bulk transfer (the downloader, the torrent client) may use.
#pragma once

#include <vector>

#include "links/health.h"
#include "links/links.h"
#include "links/profiles.h"

namespace veltrano {

// Keeps the links fit to carry a download: not the virtual adapter, enabled,
// healthy and under their cap (a cap of 1 MB or more that the usage has
// reached excludes a link); sorted by priority, equal priorities in the
// given order.
[[nodiscard]] std::vector<Link> eligibleLinks(std::vector<Link> links, bool wintunRunning);

// The links of the current profile, eligible as above. With `health`, a
// health pass is run first when none has completed yet, and the cached
// health is overlaid; without it the links' health is whatever discovery
// gives. Blocks while a health pass runs.
[[nodiscard]] std::vector<Link> pickLinks(const Store& store, LinkDiscovery& discovery,
                                          LinkHealth& linkHealth, bool health,
                                          bool wintunRunning = false);

}  // namespace veltrano
