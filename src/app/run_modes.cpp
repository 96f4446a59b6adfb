/*
 * Runs the process's long-running modes and its one-shot actions. Service mode sets the App up and
 * serves on the calling thread. Desktop mode reuses a back end that already answers on the UI
 * address, or starts one in the background and polls until it answers. It then shows the window, a
 * fallback, or a notice. A latch shared with the termination-signal handler lets a signal end
 * either the window or the wait.
 */
#include "app/run_modes.h"

#include <cstdio>
#include <latch>
#include <memory>
#include <optional>
#include <thread>

#include "app/cli.h"
#include "app/message_box.h"
#include "common/console.h"
#include "common/files.h"
#include "common/signals.h"
#include "system/elevate.h"
#include "system/service.h"

namespace veltrano {
namespace {

// 50 checks 200 ms apart give a back end started here about 10 seconds to answer.
constexpr int kBackendChecks = 50;
constexpr auto kBackendCheckPause = std::chrono::milliseconds(200);

}  // namespace

Result<void> runApp(App& app, int port, const std::string& addr) {
    ServiceLog& log = app.serviceLog();
    if (auto r = app.setup(port, addr); !r) {
        log.log("setupApp failed: " + r.error().message());
        return r;
    }
    std::printf("Veltrano full build — open http://%s in your browser\n", app.bind().c_str());
    std::printf("Downloads go to: %s\n", mustAbs("downloads").string().c_str());
    std::fflush(stdout);
    log.log("serving on " + app.bind());
    // The service manager is told READY only after setup has succeeded, and just before serve()
    // blocks.
    notifyServiceManager("READY=1\nSTATUS=serving the UI on " + app.bind());
    if (auto r = app.serve(); !r) {
        log.log("server exited with error: " + r.error().message());
        return r;
    }
    log.log("server stopped cleanly");
    return {};
}

Result<void> runDesktopApp(App& app, const std::shared_ptr<DesktopWindow>& window, int port,
                           const std::string& addr) {
    const std::string url = "http://" + bindAddress(port, addr);
    bool startedHere = false;
    // A back end that already answers is reused, and this process then neither sets up nor shuts
    // down the App.
    if (!backendUp(url)) {
        if (auto r = app.setup(port, addr); !r) return r;
        app.serveInBackground();
        startedHere = true;
        bool up = false;
        for (int i = 0; i < kBackendChecks && !up; ++i) {
            up = backendUp(url);
            if (!up) std::this_thread::sleep_for(kBackendCheckPause);
        }
        if (!up) return fail("the Veltrano backend did not start on " + url);
        consoleLine("Veltrano is serving the UI at " + url);
    } else {
        consoleLine("Veltrano already runs at " + url + " — using it");
    }

    // A termination request ends the window as its close button would, or,
    // without a window, the wait below. Both outlive this call: the signal
    // may come at any time.
    auto stopRequested = std::make_shared<std::latch>(1);
    // The handler holds its own shared_ptrs, so the latch and the window stay alive for a signal
    // that arrives after this function returns.
    onTerminationSignal([stopRequested, window] {
        window->close();
        stopRequested->count_down();
    });

    auto shown = window->run(url);
    if (shown) {
        if (startedHere) app.shutdown();
        return {};
    }
    // Never a dead end: the UI opens elsewhere where the platform can.
    std::optional<Result<std::string>> elsewhere;
    // Without a fallback, `elsewhere` stays empty and the message box is shown.
    if (const auto fallback = window->fallback())
        elsewhere = openUiElsewhere(url, shown.error().message(), *fallback);
    if (elsewhere && *elsewhere) {
        consoleLine(**elsewhere);
    } else {
        consoleLine("the app window could not open: " +
                    (elsewhere ? elsewhere->error().message() : shown.error().message()));
        const WindowNotice notice = window->missingNotice(url, shown.error());
        showMessageBox(notice.title, notice.text);
    }
    // A reused back end belongs to another process and is left running.
    if (!startedHere) return {};

    // The back end started here keeps serving until the user ends it.
    stopRequested->wait();
    app.shutdown();
    return {};
}

int oneShot(const std::string& action, const std::function<Result<std::string>()>& fn) {
    std::error_code ec;
    // The previous run's progress file is removed first; an error, such as no file being there, is
    // ignored.
    std::filesystem::remove(elevatedProgressPath(action), ec);
    writeProgress(action, "starting");
    auto result = fn();
    if (!result) {
        const std::string& why = result.error().message();
        writeProgress(action, "failed: " + why);
        (void)writeElevatedResult(action, false, why);
        std::fprintf(stderr, "%s: %s\n", action.c_str(), why.c_str());
        return 1;
    }
    writeProgress(action, "done");
    (void)writeElevatedResult(action, true, *result);
    std::printf("%s\n", result->c_str());
    return 0;
}

}  // namespace veltrano
