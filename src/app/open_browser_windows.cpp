#include <windows.h>

#include "app/open_browser.h"
#include "common/wintext.h"

namespace veltrano {

Result<void> openBrowser(const std::string& url) {
    // By its full path: a bare name would also be looked for in the current
    // folder first.
    wchar_t dir[MAX_PATH];
    const UINT n = ::GetSystemDirectoryW(dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
        return fail(windowsError("could not find the system folder", ::GetLastError()));
    }
    return startDetached(rundll32OpenCommand(narrow(dir) + "\\rundll32.exe", url));
}

}  // namespace veltrano
