/*
 * Gives the Windows help texts for the platform options and says which one-shot actions this build
 * performs: the two driver actions are excluded and the rest are available.
 */
#include "app/cli.h"

namespace veltrano {

const PlatformOptionHelp& platformOptionHelp() {
    static const PlatformOptionHelp help{
        .adapterCleanup =
            "remove the adapter routes and the Wintun adapter, then exit (use after a "
            "crash left the routes behind)",
        .installDriver = "install the Wintun driver (admin rights required) and exit",
        .uninstallDriver = "remove the Wintun driver (admin rights required) and exit",
        .installService = "install Veltrano as a Windows Service (admin rights required) and exit",
        .uninstallService =
            "stop and remove the Veltrano Windows Service (admin rights required) and exit",
        .startService = "start the Veltrano Windows Service (admin rights required) and exit",
        .stopService = "stop the Veltrano Windows Service (admin rights required) and exit",
        .service = "run under the Windows Service Control Manager (used by the service itself)",
    };
    return help;
}

// sc.exe manages the service; the driver's management is not part of this
// build.
bool oneShotActionInThisBuild(std::string_view action) {
    // usageText prefixes the two driver options with "not in this build:" because this returns
    // false for them.
    return action != "install-driver" && action != "uninstall-driver";
}

}  // namespace veltrano
