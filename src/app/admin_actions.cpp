/*
 * Carries out service and driver administration through the injected AdminDeps callbacks. The
 * driver steps report progress, run their callback, then record the outcome in the driver state
 * file; driverStatus falls back on that file when the live probes find nothing. oneShotStep and
 * inProcessStep map an action name to a deferred step that returns the text shown to the user.
 * inProcessStep rewords only two actions and hands every other name to oneShotStep.
 */
#include "app/admin_actions.h"

#include "adapter/tap_install.h"
#include "common/files.h"

namespace veltrano {

Result<std::string> AdminActions::installService() {
    auto exe = d_.executablePath();
    // The service is registered with an absolute path, so the program's own path must be found
    // first; a failed lookup is wrapped with its cause.
    if (!exe) return fail(Error::wrap("could not find this program's own path: ", exe.error()));
    return d_.service.install(mustAbs(*exe));
}

Result<void> AdminActions::uninstallService() { return d_.service.uninstall(); }
Result<void> AdminActions::startService() { return d_.service.start(); }
Result<void> AdminActions::stopService() { return d_.service.stop(); }

Result<std::string> AdminActions::installDriver() {
    progress("install-driver", "making the kernel's TUN/TAP driver usable (modprobe tun)");
    if (auto r = d_.installDriver(); !r)
        return fail(Error::wrap("could not install the driver: ", r.error()));
    const std::string version = d_.driverVersion();
    // Runs only after a successful install, so driver.json is never marked installed for a failed
    // one; a failed save is still reported even though the driver is ready.
    if (auto r = d_.driverState.save({true, version}); !r)
        return fail(Error::wrap("the driver is ready, but its state was not saved: ", r.error()));
    return tapDriverInstalledMessage(version);
}

Result<void> AdminActions::uninstallDriver() {
    progress("uninstall-driver", "removing the adapter device");
    // An empty removeDevice callback counts as success, and a notFound error is accepted too; only
    // other errors stop the step before the state is cleared.
    if (auto r = d_.removeDevice ? d_.removeDevice() : Result<void>{}; !r) {
        if (r.error().kind() != ErrorKind::notFound) {
            return fail(Error::wrap("could not remove the driver: ", r.error(),
                                    " (if the adapter was already gone, there is nothing left "
                                    "to remove)"));
        }
    }
    if (auto r = d_.driverState.save({false, {}}); !r)
        return fail(Error::wrap("the device is removed, but its state was not saved: ", r.error()));
    return {};
}

DriverStatus AdminActions::driverStatus(bool adapterRunning) {
    DriverStatus s;
    s.present = d_.driverPresent();
    // A running adapter counts as an installed driver even when the probe reports it absent.
    s.installed = s.present || adapterRunning;
    s.version = d_.driverVersion();
    // driver.json decides only when neither live check finds the driver, and its version is used
    // only if the live one is empty. For example, with present false, the adapter stopped and
    // saved {true, "1.2"}, the result is installed true, version "1.2".
    if (!s.installed) {
        const DriverState saved = d_.driverState.load();
        s.installed = saved.installed;
        if (saved.installed && s.version.empty()) s.version = saved.version;
    }
    return s;
}

namespace {

template <class F>
std::function<Result<std::string>()> withMessage(F op, std::string message) {
    // Turns a Result<void> step into one that yields a fixed message: an error is forwarded
    // unchanged, success returns the message, and both are moved into the closure.
    return [op = std::move(op), message = std::move(message)]() -> Result<std::string> {
        if (auto r = op(); !r) return fail(r.error());
        return message;
    };
}

}  // namespace

std::optional<std::function<Result<std::string>()>> AdminActions::oneShotStep(
    std::string_view action) {
    // The steps capture this, so they must not outlive this object; install-service and
    // install-driver already return their own message and are not wrapped.
    if (action == "install-service") return [this] { return installService(); };
    if (action == "uninstall-service")
        return withMessage([this] { return uninstallService(); }, "Veltrano service removed.");
    if (action == "start-service")
        return withMessage([this] { return startService(); }, "Veltrano service started.");
    if (action == "stop-service")
        return withMessage([this] { return stopService(); }, "Veltrano service stopped.");
    if (action == "install-driver") return [this] { return installDriver(); };
    if (action == "uninstall-driver")
        return withMessage([this] { return uninstallDriver(); }, tapDriverRemovedMessage());
    // An unknown name yields nullopt so the caller can reject it.
    return std::nullopt;
}

std::optional<std::function<Result<std::string>()>> AdminActions::inProcessStep(
    std::string_view action) {
    if (action == "install-service") {
        return [this]() -> Result<std::string> {
            auto r = installService();
            if (!r) return r;
            // Appends the page's note to the install message; a failure passes through unchanged.
            return *r + " Closing this window no longer stops the adapter.";
        };
    }
    if (action == "stop-service") {
        return withMessage([this] { return stopService(); },
                           "Veltrano service stopped. This PC is back on its normal connection.");
    }
    return oneShotStep(action);
}

}  // namespace veltrano
