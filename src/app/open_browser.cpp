/*
 * Builds each platform's open command and chooses the opener: the real openBrowser, or a recorder
 * that appends each URL to the file named by the browser-log variable.
 */
#include "app/open_browser.h"

#include <cstdlib>
#include <fstream>

namespace veltrano {

Command xdgOpenCommand(const std::string& url) { return Command{"xdg-open", {url}}; }

Command rundll32OpenCommand(const std::string& rundll32, const std::string& url) {
    return Command{rundll32, {"url.dll,FileProtocolHandler", url}};
}

OpenBrowserFn systemBrowserOpener() {
    const char* log = std::getenv(kBrowserLogVariable);
    // A variable set to an empty string counts as unset.
    if (log == nullptr || *log == '\0') return openBrowser;
    return [path = std::string(log)](const std::string& url) -> Result<void> {
        std::ofstream out(path, std::ios::app);
        out << url << '\n';
        out.flush();
        // The stream state is checked after flush, so a file that would not open and a failed
        // write both fail.
        if (!out) return fail("could not record the address in " + path);
        return {};
    };
}

}  // namespace veltrano
