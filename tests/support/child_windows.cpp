/*
 * Starts the child on Windows with CreateProcessW, its output sent to inheritable file handles,
 * and waits on its process handle. Signals are replaced by termination with code 137, the 128 + 9
 * that a POSIX child killed by SIGKILL reports. A failed start leaves no handle, and wait then
 * reports 127, as for a program not found.
 */
#include <windows.h>

#include <thread>

#include "common/process.h"
#include "common/wintext.h"
#include "support/child.h"

namespace veltrano::testing {
namespace {

// The handle is inheritable and CreateProcessW is told to inherit, so the child gets it;
// CREATE_ALWAYS truncates an old file, and shared reading lets the test read while the child
// writes.
HANDLE openForChild(const std::filesystem::path& p) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return ::CreateFileW(p.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

Child::Child(ChildOptions options) : options_(std::move(options)) {
    if (options_.stdoutPath.empty()) options_.stdoutPath = options_.cwd / "stdout.txt";
    if (options_.stderrPath.empty()) options_.stderrPath = options_.cwd / "stderr.txt";
    // Set in the test's own process: the child inherits them through the null environment passed
    // below, and they stay set after it.
    for (const auto& [k, v] : options_.env)
        ::SetEnvironmentVariableW(widen(k).c_str(), widen(v).c_str());
    HANDLE out = openForChild(options_.stdoutPath);
    HANDLE err = openForChild(options_.stderrPath);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out;
    si.hStdError = err;
    // argv must hold at least the program.
    Command command{options_.argv.front(), {options_.argv.begin() + 1, options_.argv.end()}, {}};
    std::wstring line = widen(windowsCommandLine(command));
    PROCESS_INFORMATION pi{};
    const std::wstring cwd = options_.cwd.wstring();
    if (::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                         cwd.c_str(), &si, &pi)) {
        ::CloseHandle(pi.hThread);
        process_ = pi.hProcess;
    }
    ::CloseHandle(out);
    ::CloseHandle(err);
}

Child::~Child() {
    if (process_ != nullptr && !status_) {
        ::TerminateProcess(static_cast<HANDLE>(process_), 137);
        wait(std::chrono::seconds(10));
    }
    if (process_ != nullptr) ::CloseHandle(static_cast<HANDLE>(process_));
}

void Child::signal(int) const {
    // Windows has no signals to send another console program; stopping it
    // is a termination.
    if (process_ != nullptr && !status_) ::TerminateProcess(static_cast<HANDLE>(process_), 137);
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    if (process_ == nullptr) return 127;
    if (::WaitForSingleObject(static_cast<HANDLE>(process_), static_cast<DWORD>(timeout.count())) !=
        WAIT_OBJECT_0) {
        return std::nullopt;
    }
    DWORD code = 0;
    ::GetExitCodeProcess(static_cast<HANDLE>(process_), &code);
    // The exit code is kept as the program gave it, with no 128 + N mapping.
    status_ = static_cast<int>(code);
    return status_;
}

}  // namespace veltrano::testing
