/*
 * Runs this program's own executable again through the shell's "runas" verb, so Windows asks the
 * user for approval (UAC). It then waits for that process up to a timeout and returns what that
 * process recorded for `action`. Stale result and progress files for the same action are removed
 * first, so readElevatedResult sees only what the new run writes.
 */
#include <windows.h>

#include <shellapi.h>

#include <system_error>

#include <fmt/format.h>

#include "common/wintext.h"
#include "system/elevate.h"

namespace veltrano {

Result<std::string> runElevatedSelf(std::string_view action, const std::vector<std::string>& args,
                                    CommandRunner&, const std::filesystem::path& exe,
                                    std::chrono::milliseconds timeout) {
    std::error_code ec;
    // Errors go into ec and are ignored: a file that does not exist yet is the usual case, and the
    // run goes on either way.
    std::filesystem::remove(elevatedResultPath(action), ec);
    std::filesystem::remove(elevatedProgressPath(action), ec);

    // Arguments are joined with single spaces and no quoting, so {"a", "b"} becomes "a b".
    std::string params;
    for (const std::string& arg : args) {
        if (!params.empty()) params += ' ';
        params += arg;
    }
    const std::wstring file = exe.wstring();
    const std::wstring parameters = widen(params);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // Keep the process handle, and show no error dialog of the shell's.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"runas";
    info.lpFile = file.c_str();
    info.lpParameters = parameters.c_str();
    info.nShow = SW_HIDE;
    if (!::ShellExecuteExW(&info)) {
        const DWORD err = ::GetLastError();
        // ShellExecuteExW reports ERROR_CANCELLED when the user declines the prompt, so that case
        // gets its own message.
        if (err == ERROR_CANCELLED) {
            return fail(ErrorKind::denied,
                        "the approval prompt (UAC) was declined, so the driver was not "
                        "installed. Click Install driver again and approve it, or right-click the "
                        ".exe > Run as administrator and try again");
        }
        return fail(ErrorKind::denied,
                    fmt::format("could not start the elevated step ({}). If the approval prompt "
                                "(UAC) was declined, run the app as administrator instead "
                                "(right-click the .exe > Run as administrator)",
                                windowsError("ShellExecuteExW", err).message()));
    }
    if (info.hProcess == nullptr) {
        return fail(
            "the elevated step started but Windows gave no process to wait on — try "
            "running the app as administrator (right-click the .exe > Run as "
            "administrator) and use the button again");
    }
    // The wait is a single bounded call, and the handle is closed before the outcome is examined.
    // On timeout the elevated process is left running and only reported.
    const DWORD waited = ::WaitForSingleObject(info.hProcess, static_cast<DWORD>(timeout.count()));
    ::CloseHandle(info.hProcess);
    if (waited == WAIT_TIMEOUT)
        return fail(ErrorKind::timedOut, elevatedStillRunning(action, timeout));
    return readElevatedResult(action);
}

}  // namespace veltrano
