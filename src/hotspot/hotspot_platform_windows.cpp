#include "hotspot/hotspot_platform.h"
#include "hotspot/netsh_wlan.h"

namespace veltrano {

// netsh takes the passphrase on its command line, so no secret file is
// needed here.
PlatformHotspot makePlatformHotspot(CommandRunner& runner, std::filesystem::path) {
    return {netshWlanSupport(runner), netshWlanOps(runner)};
}

}  // namespace veltrano
