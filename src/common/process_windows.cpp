/*
 * Runs programs on Windows: run() starts the command suspended, with input from NUL and both
 * output streams on one pipe, puts it in a job, resumes it, and lets a helper thread drain the
 * pipe while the calling thread waits against the deadline. At the time limit the whole job is
 * terminated; closing the job and cancelling the pending read then let the reader end before the
 * output and exit code are returned. startDetached() starts a program without inherited handles or
 * a job and returns at once.
 */
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "common/format.h"
#include "common/process.h"
#include "common/wintext.h"

namespace veltrano {
namespace {

// Far more than any tool we drive prints; the rest is read and dropped.
constexpr size_t kMaxOutput = size_t{16} << 20;

// Owns one handle and closes it when destroyed; both null and INVALID_HANDLE_VALUE count as empty.
class Handle {
public:
    Handle() = default;
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    [[nodiscard]] HANDLE get() const { return h_; }
    // For APIs that fill the slot; whatever it held is not closed first, so use it only on an
    // empty Handle.
    [[nodiscard]] HANDLE* out() { return &h_; }
    [[nodiscard]] bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
    void reset() {
        if (valid()) ::CloseHandle(h_);
        h_ = nullptr;
    }

private:
    HANDLE h_ = nullptr;
};

class WindowsCommandRunner final : public CommandRunner {
public:
    Result<CommandOutput> run(const Command& command) override {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        Handle readEnd, writeEnd;
        if (!::CreatePipe(readEnd.out(), writeEnd.out(), &inherit, 0)) {
            return fail(windowsError("could not start " + command.program, ::GetLastError()));
        }
        ::SetHandleInformation(readEnd.get(), HANDLE_FLAG_INHERIT, 0);
        Handle nul(::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                 OPEN_EXISTING, 0, nullptr));

        // Only the three standard handles are inherited, whatever else this
        // process holds open (a listening socket, say).
        HANDLE inherited[] = {nul.get(), writeEnd.get()};
        // This first call only reports the size a one-entry list needs; it fails by design, so its
        // result is not checked.
        SIZE_T attrSize = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
        std::vector<char> attrBuf(attrSize);
        auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
        if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize) ||
            !::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                         sizeof inherited, nullptr, nullptr)) {
            return fail(windowsError("could not start " + command.program, ::GetLastError()));
        }

        STARTUPINFOEXW si{};
        si.StartupInfo.cb = sizeof si;
        // SW_HIDE keeps the window of a program that opens one hidden.
        si.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
        si.StartupInfo.wShowWindow = SW_HIDE;
        si.StartupInfo.hStdInput = nul.get();
        si.StartupInfo.hStdOutput = writeEnd.get();
        si.StartupInfo.hStdError = writeEnd.get();

        // A job holds the program and everything it starts, so the kill at
        // the time limit reaches its children too.
        Handle job(::CreateJobObjectW(nullptr, nullptr));
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        // With kill-on-close, closing the last job handle kills every process still in the job.
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                  sizeof limits);

        std::wstring line = widen(windowsCommandLine(command));
        PROCESS_INFORMATION pi{};
        // Suspended, so that it is in the job before it can start children of its own; handle
        // inheritance is on, but the handle list limits it to NUL and the write end.
        const BOOL started =
            ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                             CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT |
                                 CREATE_UNICODE_ENVIRONMENT,
                             nullptr, nullptr, &si.StartupInfo, &pi);
        // Read at once, before the calls below can overwrite the last error.
        const DWORD startError = ::GetLastError();
        ::DeleteProcThreadAttributeList(attrs);
        writeEnd.reset();  // ours must go, or the pipe never ends
        if (!started) return fail(windowsError("could not start " + command.program, startError));
        Handle process(pi.hProcess), thread(pi.hThread);
        ::AssignProcessToJobObject(job.get(), process.get());
        ::ResumeThread(thread.get());

        std::string output;
        // Anonymous pipe reads block and take no timeout, hence a thread; it ends when every write
        // end is closed or CancelIoEx aborts the read. Past kMaxOutput it keeps reading and drops
        // the bytes, so the child never stalls on a full pipe.
        std::thread reader([&] {
            char buf[65536];
            DWORD n = 0;
            while (::ReadFile(readEnd.get(), buf, sizeof buf, &n, nullptr) && n > 0) {
                if (output.size() < kMaxOutput)
                    output.append(buf, std::min<size_t>(n, kMaxOutput - output.size()));
            }
        });

        const auto deadline = std::chrono::steady_clock::now() + command.timeout;
        const auto remaining = [&] {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            // Clamped so that a long limit never becomes INFINITE or wraps in the DWORD: 1500 ms
            // left gives 1500, a passed deadline gives 0.
            return static_cast<DWORD>(std::clamp<int64_t>(left.count(), 0, INFINITE - 1));
        };
        bool timedOut = ::WaitForSingleObject(process.get(), remaining()) == WAIT_TIMEOUT;
        if (!timedOut) {
            // Children that still hold the pipe get what is left of the time.
            while (!timedOut) {
                DWORD avail = 0;
                // The loop ends once PeekNamedPipe fails, which is taken as no writer being left.
                if (!::PeekNamedPipe(readEnd.get(), nullptr, 0, nullptr, &avail, nullptr)) break;
                // Polls every 10 ms; reaching the deadline counts as a timeout.
                if (remaining() == 0)
                    timedOut = true;
                else
                    ::Sleep(10);
            }
        }
        if (timedOut) ::TerminateJobObject(job.get(), 1);
        // Also kills descendants that outlived the program, so their copies of the write end
        // close.
        job.reset();
        ::CancelIoEx(readEnd.get(), nullptr);
        // Only after the join may output be touched here; until then the reader thread writes it.
        reader.join();

        if (timedOut) {
            return fail(ErrorKind::timedOut, command.program + " did not finish within " +
                                                 formatDuration(command.timeout) +
                                                 " and was stopped");
        }
        // Stays 0 if GetExitCodeProcess fails; codes of 2^31 and above come out negative after the
        // cast.
        DWORD code = 0;
        ::GetExitCodeProcess(process.get(), &code);
        return CommandOutput{std::move(output), static_cast<int>(code)};
    }
};

}  // namespace

std::unique_ptr<CommandRunner> makeSystemCommandRunner() {
    return std::make_unique<WindowsCommandRunner>();
}

Result<void> startDetached(const Command& command) {
    std::wstring line = widen(windowsCommandLine(command));
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // No handle of ours is inherited, and the program is not put in a job:
    // it lives on after this process ends.
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE,
                          CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr, &si,
                          &pi)) {
        return fail(windowsError("could not start " + command.program, ::GetLastError()));
    }
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    // Closing both handles neither waits for nor stops the program.
    return {};
}

}  // namespace veltrano
