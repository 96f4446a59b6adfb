// The six administrative actions (the service's install, removal, start and
// stop; the adapter driver's install and removal), shared by the command
// line's one-shot run and the page's endpoints.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "system/driver_state.h"
#include "system/service_control.h"

namespace veltrano {

// In the order the page's last-attempt list shows them.
inline constexpr std::string_view kAdminActions[] = {
    "install-driver",    "uninstall-driver", "install-service",
    "uninstall-service", "start-service",    "stop-service",
};

struct AdminDeps {
    ServiceControl& service;
    DriverStateFile& driverState;
    std::function<Result<std::filesystem::path>()> executablePath;
    // Makes the adapter's driver usable (tapDriverInstall).
    std::function<Result<void>()> installDriver;
    // Removes a lasting Veltrano adapter device; kind notFound when none is there.
    std::function<Result<void>()> removeDevice;
    std::function<std::string()> driverVersion;
    // Whether the driver can make the adapter's device now.
    std::function<bool()> driverPresent;
    ProgressSink progress;
};

struct DriverStatus {
    bool present = false;
    bool installed = false;
    std::string version;
};

// Thread-safe as far as its dependencies are.
class AdminActions {
public:
    explicit AdminActions(AdminDeps deps) : d_(std::move(deps)) {}

    [[nodiscard]] Result<std::string> installService();
    [[nodiscard]] Result<void> uninstallService();
    [[nodiscard]] Result<void> startService();
    [[nodiscard]] Result<void> stopService();
    [[nodiscard]] Result<ServiceStatus> serviceStatus() { return d_.service.status(); }
    // Returns the message for the user; saves driver.json.
    [[nodiscard]] Result<std::string> installDriver();
    // A missing device is no failure; saves driver.json.
    [[nodiscard]] Result<void> uninstallDriver();
    // Live probes first, driver.json when they see nothing.
    [[nodiscard]] DriverStatus driverStatus(bool adapterRunning);
    [[nodiscard]] std::string driverVersion() { return d_.driverVersion(); }

    // The step of `action` as the command line runs it, with the message it
    // prints; nullopt for a name that is no administrative action.
    [[nodiscard]] std::optional<std::function<Result<std::string>()>> oneShotStep(
        std::string_view action);
    // The same step as the page's endpoints run it in this process, with
    // the page's messages.
    [[nodiscard]] std::optional<std::function<Result<std::string>()>> inProcessStep(
        std::string_view action);

private:
    void progress(std::string_view action, std::string_view step) {
        if (d_.progress) d_.progress(action, step);
    }

    AdminDeps d_;
};

}  // namespace veltrano
