/*
 * Builds this platform's hotspot from nmcli: one support probe through the runner, whose device
 * and the secret folder then go to the operations.
 */
#include "hotspot/hotspot_platform.h"
#include "hotspot/nmcli.h"

namespace veltrano {

PlatformHotspot makePlatformHotspot(CommandRunner& runner, std::filesystem::path secretDir) {
    NmcliSupport s = nmcliSupport(runner);
    return {std::move(s.support), nmcliOps(runner, std::move(s.device), std::move(secretDir))};
}

}  // namespace veltrano
