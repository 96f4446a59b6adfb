#include <cstdlib>

#include "app/open_browser.h"

namespace veltrano {

Result<void> openBrowser(const std::string& url) {
    // Without a desktop session xdg-open falls back to a text-mode browser
    // on a terminal nobody looks at (ours has no input at all).
    auto set = [](const char* name) {
        const char* v = std::getenv(name);
        return v != nullptr && *v != '\0';
    };
    if (!set("DISPLAY") && !set("WAYLAND_DISPLAY")) {
        return fail(ErrorKind::unavailable,
                    "there is no desktop session to open a browser in (neither DISPLAY nor "
                    "WAYLAND_DISPLAY is set)");
    }
    return startDetached(xdgOpenCommand(url));
}

}  // namespace veltrano
