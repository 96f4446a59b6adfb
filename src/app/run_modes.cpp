#include "app/run_modes.h"

#include <cstdio>
#include <latch>
#include <thread>

#include <fmt/format.h>

#include "app/cli.h"
#include "common/console.h"
#include "common/files.h"
#include "common/signals.h"
#include "system/elevate.h"

namespace veltrano {
namespace {

constexpr int kBackendChecks = 50;
constexpr auto kBackendCheckPause = std::chrono::milliseconds(200);

// Without a desktop window the user is told where the UI is.
void noWindowNotice(const std::string& url) {
    const std::string text = fmt::format(
        "Veltrano — no app window\n"
        "Veltrano is running, but this build has no desktop window, so the app window could not "
        "open.\n"
        "\n"
        "Open the UI in a browser at {}\n",
        url);
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace

Result<void> runApp(App& app, int port, const std::string& addr) {
    ServiceLog& log = app.serviceLog();
    if (auto r = app.setup(port, addr); !r) {
        log.log("setupApp failed: " + r.error().message());
        return r;
    }
    std::printf("Veltrano full build — open http://%s in your browser\n", app.bind().c_str());
    std::printf("Downloads go to: %s\n", mustAbs("downloads").c_str());
    std::fflush(stdout);
    log.log("serving on " + app.bind());
    if (auto r = app.serve(); !r) {
        log.log("server exited with error: " + r.error().message());
        return r;
    }
    log.log("server stopped cleanly");
    return {};
}

Result<void> runDesktopApp(App& app, int port, const std::string& addr) {
    const std::string url = "http://" + bindAddress(port, addr);
    bool startedHere = false;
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
    noWindowNotice(url);
    if (!startedHere) return {};

    // The back end started here keeps serving until the user ends it.
    std::latch done(1);
    onTerminationSignal([&] {
        app.shutdown();
        done.count_down();
    });
    done.wait();
    return {};
}

int oneShot(const std::string& action, const std::function<Result<std::string>()>& fn) {
    std::error_code ec;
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
