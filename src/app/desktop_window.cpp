/*
 * Builds the text the app window shows: its title, and the title and message a user gets when the
 * window cannot open, each naming the URL of the UI.
 */
#include "app/desktop_window.h"

#include <fmt/format.h>

#include "app/version.h"

namespace veltrano {

std::string windowTitle() { return fmt::format("Veltrano {}", kVersion); }

// Only the Windows window uses this form; it names the download page for the runtime, then the
// UI's address.
WindowNotice webView2MissingNotice(const std::string& url) {
    return WindowNotice{
        .title = "Veltrano — WebView2 is missing",
        .text = fmt::format(
            "Veltrano is running, but this machine has no WebView2 runtime, so the app window "
            "could not open.\n\nInstall it from {} and restart Veltrano,\nor open the UI in a "
            "browser at {}",
            kWebView2DownloadUrl, url),
    };
}

// `why` goes in mid-sentence, ahead of the full stop the format adds.
WindowNotice noWindowNotice(const std::string& url, const std::string& why) {
    return WindowNotice{
        .title = "Veltrano — no app window",
        .text = fmt::format("Veltrano is running, but the app window could not open: {}.\n\nOpen "
                            "the UI in a browser at {}",
                            why, url),
    };
}

}  // namespace veltrano
