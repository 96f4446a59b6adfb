// Opening an address in the user's default browser.
#pragma once

#include <functional>
#include <string>

#include "common/error.h"
#include "common/process.h"

namespace veltrano {

using OpenBrowserFn = std::function<Result<void>(const std::string& url)>;

// Starts the default browser on `url` and returns without waiting for it.
// Errors: the opener could not be started; on Linux also `unavailable`:
// there is no desktop session to show a browser in. Thread-safe.
[[nodiscard]] Result<void> openBrowser(const std::string& url);

// The command each platform's openBrowser starts: xdg-open on Linux, the URL
// protocol handler of url.dll through `rundll32` on Windows.
[[nodiscard]] Command xdgOpenCommand(const std::string& url);
[[nodiscard]] Command rundll32OpenCommand(const std::string& rundll32, const std::string& url);

// Names the file where a test run of the program keeps the addresses it
// would have opened in a browser.
inline constexpr const char* kBrowserLogVariable = "VELTRANO_BROWSER_LOG";

// openBrowser, unless the environment names a file in kBrowserLogVariable:
// then a stand-in that appends each address to that file, one a line, and
// starts nothing. This is how every run of the program under test stays
// away from the user's browser and from pages outside the machine.
[[nodiscard]] OpenBrowserFn systemBrowserOpener();

}  // namespace veltrano
