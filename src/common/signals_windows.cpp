/*
 * Maps console control events to the termination callback. One registered handler runs the stored
 * function once, on a thread of its own, for Ctrl+C, Ctrl+Break, close and shutdown.
 */
#include <windows.h>

#include <functional>
#include <mutex>
#include <thread>
#include <utility>

#include "common/signals.h"

namespace veltrano {
namespace {

std::mutex handlerMu;
std::function<void()>* handler = nullptr;  // set once, lives until exit

BOOL WINAPI onConsoleEvent(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT &&
        event != CTRL_SHUTDOWN_EVENT) {
        // FALSE passes other events on to the next handler.
        return FALSE;
    }
    std::lock_guard lock(handlerMu);
    if (handler != nullptr) {
        // Taking and clearing the pointer under the lock makes later events do nothing. The
        // detached thread lets the handler return TRUE at once.
        auto fn = std::exchange(handler, nullptr);
        std::thread([fn] { (*fn)(); }).detach();
    }
    return TRUE;
}

}  // namespace

// Console events need no blocking on Windows.
void blockTerminationSignals() {}

void onTerminationSignal(std::function<void()> fn) {
    std::lock_guard lock(handlerMu);
    handler = new std::function<void()>(std::move(fn));
    ::SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

}  // namespace veltrano
