/*
 * Picks the process's mode from its command line: a help or usage message, a one-shot
 * administrative action, service mode, or desktop mode. One-shot actions exit before any secret is
 * read or any App is built. Every other run builds one App from the machine secret box, the
 * interface source, the service log and the optional secret file. Service mode hands control to
 * runAsService. When the service manager does not take the run, the same App goes to desktop mode.
 */
#include <cstdio>
#include <string>
#include <vector>

#include "adapter/netconfig.h"
#include "adapter/tap_install.h"
#include "app/access.h"
#include "app/admin_actions.h"
#include "app/app.h"
#include "app/cli.h"
#include "app/desktop_window.h"
#include "app/run_modes.h"
#include "app/service_log.h"
#include "common/process.h"
#include "common/secret_box.h"
#include "common/signals.h"
#include "common/sys.h"
#include "links/interface_source.h"
#include "system/driver_state.h"
#include "system/elevate.h"
#include "system/service.h"
#include "system/service_control.h"

using namespace veltrano;

namespace {

// Actions whose platform work is not part of this build fail plainly instead
// of pretending to succeed.
Result<std::string> notAvailable(const std::string& action) {
    // The error kind is `unavailable`, so callers can tell a missing platform action from one that
    // ran and failed.
    return fail(ErrorKind::unavailable,
                "the " + action + " action is not available in this build of Veltrano");
}

// One of the six administrative actions, through the same code as the
// page's endpoints, reporting through its progress and result files.
int adminOneShot(const std::string& action) {
    // The runner is shared by service control, driver install and adapter removal, and must
    // outlive the AdminActions built from it.
    auto runner = makeSystemCommandRunner();
    auto service = makeServiceControl(*runner, writeProgress);
    DriverStateFile driverState(DriverStateFile::locate(executablePath()));
    AdminActions actions(AdminDeps{
        .service = *service,
        .driverState = driverState,
        .executablePath = [] { return executablePath(); },
        .installDriver = [&] { return tapDriverInstall(*runner); },
        .removeDevice = [&]() -> Result<void> {
            // Removal refuses in two cases: when no adapter of that name exists (notFound), and
            // when tapOwner names a process that holds it (inUse). Only then does it clean up the
            // configuration.
            const std::string name(kAdapterName);
            if (!findTapAdapter(name)) return fail(ErrorKind::notFound, "no adapter named " + name);
            if (const auto owner = tapOwner(name)) {
                return fail(ErrorKind::inUse,
                            "the adapter " + name + " belongs to a running Veltrano (process " +
                                std::to_string(*owner) + "): stop it there first");
            }
            // cleanup's success text is dropped here; only its error travels on as the action's
            // Result<void>.
            auto done = makeNetConfig(*runner)->cleanup(name);
            if (!done) return fail(done.error());
            return {};
        },
        .driverVersion = tunDriverVersion,
        .driverPresent = [] { return tapAvailable().first; },
        .progress = writeProgress,
    });
    // The step AdminActions picks for `action` runs inside oneShot, which writes the progress and
    // result files and turns the outcome into the exit status.
    return oneShot(action, *actions.oneShotStep(action));
}

// Removes what a crashed run left of the adapter's configuration.
int adapterCleanup() {
    auto runner = makeSystemCommandRunner();
    // Unlike the other actions, this one skips the progress and result files: it prints cleanup's
    // text to stdout, or its error to stderr with status 1.
    const auto done = makeNetConfig(*runner)->cleanup(std::string(kAdapterName));
    if (!done) {
        std::fprintf(stderr, "adapter-cleanup: %s\n", done.error().message().c_str());
        return 1;
    }
    std::printf("%s\n", done->c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    attachParentConsole();
    blockTerminationSignals();

    const auto parsed = parseCommandLine(commandLineArguments(argc, argv));
    if (!parsed.options) {
        // The help asked for is the output; the option list after a mistake is the complaint.
        std::fputs(parsed.message.c_str(), parsed.exitCode == 0 ? stdout : stderr);
        return parsed.exitCode;
    }
    const Options& options = *parsed.options;

    if (const auto action = oneShotAction(options)) {
        // An action this build cannot do still goes through oneShot, so its result file records
        // the failure as for any other action.
        if (!oneShotActionInThisBuild(*action))
            return oneShot(*action, [&] { return notAvailable(*action); });
        if (*action == "adapter-cleanup") return adapterCleanup();
        return adminOneShot(*action);
    }

    // Without a secret file, the App's secret stays an empty string.
    std::string secret;
    if (!options.secretFile.empty()) {
        auto read = readSecretFile(options.secretFile);
        if (!read) {
            std::fprintf(stderr, "%s\n", read.error().message().c_str());
            return 1;
        }
        secret = std::move(*read);
    }

    ServiceLog serviceLog;
    auto secrets = makeMachineSecretBox();
    auto interfaces = makeSystemInterfaceSource();
    AppEnv env{*secrets, *interfaces, serviceLog, {}};
    env.secret = std::move(secret);
    App app(std::move(env));

    // When runAsService reports the run as not handled, control falls through to desktop mode with
    // the same App.
    if (options.service) {
        const ServiceRun run = runAsService(
            [&] {
                // Service mode is set on the App before the log starts, and both happen before
                // runApp, which logs each start-up step.
                app.setServiceMode(true);
                serviceLog.start();
            },
            [&] { return runApp(app, options.port, options.addr); }, [&] { app.shutdown(); },
            [&](std::string_view line) { serviceLog.log(line); });
        if (run.handled) {
            if (!run.result) {
                serviceLog.log("service run failed: " + run.result.error().message());
                std::fprintf(stderr, "service: %s\n", run.result.error().message().c_str());
                return 1;
            }
            return 0;
        }
    }

    // Desktop mode is the default for any run that is not a one-shot action or a handled service
    // run.
    if (auto r = runDesktopApp(app, makeDesktopWindow(), options.port, options.addr); !r) {
        std::fprintf(stderr, "%s\n", r.error().message().c_str());
        return 1;
    }
    return 0;
}
