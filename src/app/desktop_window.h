// The app window: the web UI in a top-level window of the platform's browser
// engine (WebKitGTK on Linux, WebView2 on Windows).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "app/window_fallback.h"
#include "common/error.h"

namespace veltrano {

// The client area the window opens with, centred on the screen.
inline constexpr int kWindowWidth = 1120;
inline constexpr int kWindowHeight = 780;

// "Veltrano v39".
[[nodiscard]] std::string windowTitle();

// Where WebView2 comes from, for the message of a machine without it.
inline constexpr const char* kWebView2DownloadUrl =
    "https://developer.microsoft.com/microsoft-edge/webview2/";

struct WindowNotice {
    std::string title;
    std::string text;
    bool operator==(const WindowNotice&) const = default;
};

// What a Windows user is told when the window could not open: WebView2 is
// missing, where to get it, and the address of the UI.
[[nodiscard]] WindowNotice webView2MissingNotice(const std::string& url);
// The Linux form: why there is no window (`why`, an error's message), and
// the address of the UI.
[[nodiscard]] WindowNotice noWindowNotice(const std::string& url, const std::string& why);

class DesktopWindow {
public:
    virtual ~DesktopWindow() = default;

    // Creates the window (title, size and position as above, no developer
    // tools, the web view focused), loads `url` and runs the window until it
    // is closed, by the user or by close(). Errors: the window could not be
    // created (no display, no browser engine); nothing was shown then, and
    // the message says why. Call on the main thread, at most once.
    [[nodiscard]] virtual Result<void> run(const std::string& url) = 0;

    // Ends a running window as if the user had closed it; before run(), makes
    // run() return at once without a window. Thread-safe, never blocks.
    virtual void close() = 0;

    // What the user is told after run() failed with `why`.
    [[nodiscard]] virtual WindowNotice missingNotice(const std::string& url,
                                                     const Error& why) const = 0;

    // Another way to show the UI after run() failed (on Windows Edge's app
    // mode, then the default browser); nullopt where there is none, and the
    // user gets missingNotice() instead.
    [[nodiscard]] virtual std::optional<WindowFallback> fallback() const { return std::nullopt; }
};

// This platform's window. Shared, since a close request from another task
// (a termination signal) may come at any time, even after the window is gone.
[[nodiscard]] std::shared_ptr<DesktopWindow> makeDesktopWindow();

}  // namespace veltrano
