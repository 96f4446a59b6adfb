#include <windows.h>

#include "system/service.h"

namespace veltrano {
namespace {

SERVICE_STATUS_HANDLE statusHandle = nullptr;

DWORD WINAPI onControl(DWORD, DWORD, void*, void*) { return NO_ERROR; }

// Reports the stop at once: the service's own run loop is not part of this
// build, and a service that never answers would hang the manager's start.
void WINAPI serviceMain(DWORD, wchar_t**) {
    statusHandle = ::RegisterServiceCtrlHandlerExW(L"Veltrano", onControl, nullptr);
    if (statusHandle == nullptr) return;
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = SERVICE_STOPPED;
    status.dwWin32ExitCode = ERROR_CALL_NOT_IMPLEMENTED;
    ::SetServiceStatus(statusHandle, &status);
}

}  // namespace

ServiceRun runAsService(const std::function<void()>& begin, const std::function<Result<void>()>&,
                        const std::function<void()>&) {
    wchar_t name[] = L"Veltrano";
    SERVICE_TABLE_ENTRYW table[] = {{name, serviceMain}, {nullptr, nullptr}};
    // From a console the dispatcher refuses at once: that is desktop mode.
    if (!::StartServiceCtrlDispatcherW(table)) return {false, {}};
    begin();
    return {true, fail("running under the Windows Service Control Manager is not part of this "
                       "build of Veltrano yet (the service run loop is missing)")};
}

// The service manager learns the state from the control handler's reports.
void notifyServiceManager(std::string_view) {}

std::filesystem::path serviceStateDirectory(const std::filesystem::path& exe) {
    return exe.parent_path();
}

}  // namespace veltrano
