// The hotspot of this platform: whether it can run here and its OS
// operations.
#pragma once

#include <filesystem>

#include "common/process.h"
#include "hotspot/hotspot.h"

namespace veltrano {

struct PlatformHotspot {
    HotspotSupport support;
    HotspotOps ops;
};

// Asks the OS once (it runs commands through `runner`, which must outlive
// the operations). `secretDir` is a folder only root may write, where the
// passphrase may be handed to the OS's tool in a file.
[[nodiscard]] PlatformHotspot makePlatformHotspot(CommandRunner& runner,
                                                  std::filesystem::path secretDir);

}  // namespace veltrano
