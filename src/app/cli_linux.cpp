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
            "make the kernel's TUN/TAP driver usable for the adapter (modprobe tun and "
            "/dev/net/tun; root required) and exit",
        .uninstallDriver =
            "remove a lasting Veltrano device if one is left (the kernel's TUN/TAP driver "
            "stays: it is part of the system; root required) and exit",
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

// systemctl manages the service and the kernel has the driver.
bool oneShotActionInThisBuild(std::string_view) { return true; }

}  // namespace veltrano
