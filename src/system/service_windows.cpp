/*
 * Runs the program as a Windows service through the service control dispatcher. runAsService fills
 * a file-wide context with pointers to the caller's callbacks and two events, then blocks in
 * StartServiceCtrlDispatcherW. Inside that call, serviceMain registers the control handler,
 * reports start-pending, calls begin, runs `run` on its own thread and reports running. It then
 * waits for either a stop request from onControl or the end of the run. Status reports take a
 * mutex because the handler's thread and the service thread both send the shared SERVICE_STATUS.
 */
#include <windows.h>

#include <mutex>
#include <thread>

#include "system/service.h"

namespace veltrano {
namespace {

// What the dispatcher's callbacks work on: they take no argument of ours,
// and the dispatcher runs one service per process.
struct ServiceContext {
    const std::function<void()>* begin = nullptr;
    const std::function<Result<void>()>* run = nullptr;
    const std::function<void()>* stop = nullptr;
    const std::function<void(std::string_view)>* log = nullptr;
    SERVICE_STATUS_HANDLE handle = nullptr;
    HANDLE stopRequested = nullptr;  // set by the control handler
    HANDLE runEnded = nullptr;       // set when `run` returns
    std::mutex mu;                   // guards status
    SERVICE_STATUS status{};
    Result<void> result;
};
// Points at runAsService's stack-local context while the dispatcher runs and is reset to null once
// it returns; every callback here reads it without a null check.
ServiceContext* current = nullptr;

void note(std::string_view line) {
    if (current->log && *current->log) (*current->log)(line);
}

// A pending state carries a 30000 ms wait hint, the time the manager is told to allow before the
// next report; running and stopped carry 0.
void report(DWORD state, DWORD accepted) {
    std::lock_guard lock(current->mu);
    current->status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    current->status.dwCurrentState = state;
    current->status.dwControlsAccepted = accepted;
    current->status.dwWin32ExitCode = NO_ERROR;
    current->status.dwWaitHint = state == SERVICE_RUNNING || state == SERVICE_STOPPED ? 0 : 30000;
    ::SetServiceStatus(current->handle, &current->status);
}

// Runs on the dispatcher's thread. Interrogate re-sends the last status under the lock, stop and
// shutdown only set the event, and every other control is answered as not implemented.
DWORD WINAPI onControl(DWORD control, DWORD, void*, void*) {
    switch (control) {
        case SERVICE_CONTROL_INTERROGATE: {
            std::lock_guard lock(current->mu);
            ::SetServiceStatus(current->handle, &current->status);
            return NO_ERROR;
        }
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            // The stop itself runs on the service's own thread: the
            // dispatcher's must answer other requests meanwhile.
            ::SetEvent(current->stopRequested);
            return NO_ERROR;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI serviceMain(DWORD, wchar_t**) {
    current->handle = ::RegisterServiceCtrlHandlerExW(L"Veltrano", onControl, nullptr);
    if (current->handle == nullptr) return;
    // No controls are accepted while starting, so no stop request can arrive before begin has run.
    report(SERVICE_START_PENDING, 0);
    (*current->begin)();
    note("service handler started — running the app");
    // `run` gets its own thread so that this thread stays free to wait for a stop request
    // meanwhile.
    std::thread app([] {
        current->result = (*current->run)();
        ::SetEvent(current->runEnded);
    });
    report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN);
    const HANDLE waits[] = {current->stopRequested, current->runEnded};
    // When both events are set at once, the lowest index is reported, so a stop request takes
    // precedence over the end of the run.
    const DWORD which = ::WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    if (which == WAIT_OBJECT_0) {
        note("service Stop/Shutdown received — stopping the app");
        report(SERVICE_STOP_PENDING, 0);
        (*current->stop)();
    } else {
        note(current->result ? std::string("app run ended cleanly (server shut down)")
                             : "app run ended with error: " + current->result.error().message());
        report(SERVICE_STOP_PENDING, 0);
    }
    // After a stop request, it is the caller's `stop` that makes `run` return and lets this join
    // finish.
    app.join();
    // Reported only after the run thread has ended, so the manager sees the service stopped once
    // the app is really done.
    report(SERVICE_STOPPED, 0);
}

}  // namespace

ServiceRun runAsService(const std::function<void()>& begin,
                        const std::function<Result<void>()>& run, const std::function<void()>& stop,
                        const std::function<void(std::string_view)>& log) {
    // Lives on this frame: the dispatcher call below blocks until the service has stopped, so the
    // pointers to the caller's functions stay valid throughout.
    ServiceContext context;
    context.begin = &begin;
    context.run = &run;
    context.stop = &stop;
    context.log = &log;
    // Manual-reset and unsignalled: once set they stay set, so a stop requested before serviceMain
    // starts waiting is not lost.
    context.stopRequested = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    context.runEnded = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    current = &context;
    wchar_t name[] = L"Veltrano";
    SERVICE_TABLE_ENTRYW table[] = {{name, serviceMain}, {nullptr, nullptr}};
    // From a console the dispatcher refuses at once: that is desktop mode.
    const bool dispatched = ::StartServiceCtrlDispatcherW(table) != 0;
    const DWORD err = dispatched ? 0 : ::GetLastError();
    current = nullptr;
    ::CloseHandle(context.stopRequested);
    ::CloseHandle(context.runEnded);
    if (!dispatched) {
        // This error is the console case: handled = false lets the caller go on as a desktop
        // program; any other error is a real failure.
        if (err == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) return {false, {}};
        return {true, fail(Error::withErrno("service run failed: the service dispatcher could "
                                            "not start",
                                            static_cast<int>(err)))};
    }
    // A stop request is no failure of the run.
    return {true, {}};
}

// The service manager learns the state from the control handler's reports.
void notifyServiceManager(std::string_view) {}

// On Windows the service always keeps its state beside the program.
std::filesystem::path serviceStateDirectory(const std::filesystem::path& exe) {
    return exe.parent_path();
}

}  // namespace veltrano
