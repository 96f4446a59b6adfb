// When the app window cannot open (on Windows: no WebView2Loader.dll beside
// the program), the UI still opens: in Edge's app mode, a window of its own
// without the browser's bars, and failing that in the default browser.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "app/open_browser.h"
#include "common/error.h"
#include "common/process.h"

namespace veltrano {

struct WindowFallback {
    // Edge's executable; nullopt when it is not installed.
    std::function<std::optional<std::string>()> edgePath;
    // Starts a program without waiting for it.
    std::function<Result<void>(const Command&)> start;
    OpenBrowserFn openBrowser;
};

// `edge --app=<url>`.
[[nodiscard]] Command edgeAppCommand(const std::string& edge, const std::string& url);

// Opens `url` another way after the window failed with `why`. Returns the
// one console line that says why and where the UI went; fails when neither
// Edge nor the default browser could be started.
[[nodiscard]] Result<std::string> openUiElsewhere(const std::string& url, const std::string& why,
                                                  const WindowFallback& fallback);

// startDetached, unless the environment names a browser log (see
// systemBrowserOpener): then the command line is appended to that file and
// nothing starts.
[[nodiscard]] std::function<Result<void>(const Command&)> systemProgramStarter();

}  // namespace veltrano
