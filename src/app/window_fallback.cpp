/*
 * Opens the UI another way when the app window fails. The first choice is Edge in app mode, then
 * the default browser. The edgePath, start and openBrowser callables come from the caller, so a
 * test can replace each one. The returned console line carries the window's reason, Edge's outcome
 * and the URL.
 */
#include "app/window_fallback.h"

#include <cstdlib>
#include <fstream>

namespace veltrano {

Command edgeAppCommand(const std::string& edge, const std::string& url) {
    return Command{.program = edge, .args = {"--app=" + url}};
}

Result<std::string> openUiElsewhere(const std::string& url, const std::string& why,
                                    const WindowFallback& fallback) {
    const std::string head = "the app window could not open (" + why + "): ";
    std::string edgeWhy = "Edge was not found";
    // An unset edgePath function counts the same as Edge not being installed.
    if (const auto edge = fallback.edgePath ? fallback.edgePath() : std::nullopt) {
        const auto started = fallback.start(edgeAppCommand(*edge, url));
        if (started) return head + "the UI opens in Edge's app mode at " + url;
        edgeWhy = "Edge did not start: " + started.error().message();
    }
    // The browser is tried only when Edge was missing or failed to start. Example: why "no dll",
    // Edge absent, browser opens → "the app window could not open (no dll): Edge was not found, so
    // the UI opens in the default browser at <url>".
    if (const auto opened = fallback.openBrowser(url); !opened) {
        // The error keeps the browser's error as its cause, so its kind and errno stay reachable.
        return fail(Error::wrap(head + edgeWhy + ", and the default browser did not start: ",
                                opened.error()));
    }
    return head + edgeWhy + ", so the UI opens in the default browser at " + url;
}

std::function<Result<void>(const Command&)> systemProgramStarter() {
    const char* log = std::getenv(kBrowserLogVariable);
    if (log == nullptr || *log == '\0') return startDetached;
    // Each command is recorded as its Windows-style command line, one per line, in the same file
    // systemBrowserOpener uses.
    return [path = std::string(log)](const Command& c) -> Result<void> {
        std::ofstream out(path, std::ios::app);
        out << windowsCommandLine(c) << '\n';
        out.flush();
        if (!out) return fail("could not record the command in " + path);
        return {};
    };
}

}  // namespace veltrano
