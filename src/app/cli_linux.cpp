#include "app/cli.h"

namespace veltrano {

const PlatformOptionHelp& platformOptionHelp() {
    // The service is a systemd unit; the virtual adapter needs no driver of
    // its own, since the kernel's TUN/TAP driver makes the device.
    static const PlatformOptionHelp help{
        .adapterCleanup =
            "remove the adapter routes, policy rules, firewall and capture rules and the "
            "Veltrano device, then exit (use after a crash left them behind)",
        .installDriver =
            "install the adapter's driver: on Linux it needs none of its own, it uses the "
            "kernel's TUN/TAP driver (/dev/net/tun)",
        .uninstallDriver =
            "remove the adapter's driver: on Linux there is none of its own, the kernel's "
            "TUN/TAP driver is part of the system",
        .installService = "install Veltrano as a systemd service (root required) and exit",
        .uninstallService = "stop and remove the Veltrano systemd service (root required) and exit",
        .startService = "start the Veltrano systemd service (root required) and exit",
        .stopService = "stop the Veltrano systemd service (root required) and exit",
        .service =
            "run as the systemd service (used by its unit; from a console it starts like a "
            "normal run)",
    };
    return help;
}

}  // namespace veltrano
