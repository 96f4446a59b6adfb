#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <thread>

#include "common/format.h"
#include "common/process.h"

extern char** environ;

namespace veltrano {
namespace {

using Clock = std::chrono::steady_clock;

// Far more than any tool we drive prints. Past it the rest is read and
// dropped, so that a runaway child neither exhausts memory nor blocks on a
// full pipe.
constexpr size_t kMaxOutput = size_t{16} << 20;

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    [[nodiscard]] int get() const { return fd_; }
    void reset() {
        // Never retried on EINTR: on Linux the descriptor is gone either way.
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// A started child that has not been reaped yet. As long as it is not reaped
// its pid, and with it the id of the process group it leads, cannot be
// reused, so a kill of the group never reaches a stranger. If the run ends
// early (an error, an exception) the destructor kills and reaps it rather
// than leaving a zombie and a stray process behind.
class Child {
public:
    // Through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++,
    // and older C libraries have no wrapper at all.
    explicit Child(pid_t pid)
        : pid_(pid), pidfd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (!reaped_) {
            killAll();
            (void)reap();
        }
    }

    // A descriptor that becomes readable when the child exits, or -1 where
    // the kernel has no pidfd (the caller then polls exited()).
    [[nodiscard]] int exitFd() const { return pidfd_.get(); }

    // Whether the child has exited, without reaping it.
    [[nodiscard]] bool exited() const {
        siginfo_t info{};
        int r;
        do {
            r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
        } while (r != 0 && errno == EINTR);
        // On an error (someone else reaped it) there is nothing left to wait
        // for; reap() reports it.
        return r != 0 || info.si_pid != 0;
    }

    void killAll() const {
        ::kill(-pid_, SIGKILL);
        // The child may have left our group (setsid); it is still ours to stop.
        ::kill(pid_, SIGKILL);
    }

    // Waits for the child and returns its raw wait status, or the errno.
    [[nodiscard]] std::expected<int, int> reap() {
        int status = 0;
        pid_t r;
        do {
            r = ::waitpid(pid_, &status, 0);
        } while (r < 0 && errno == EINTR);
        reaped_ = true;
        if (r < 0) return std::unexpected(errno);
        return status;
    }

private:
    pid_t pid_;
    Fd pidfd_;
    bool reaped_ = false;
};

// Starts the program with both output streams on `out`, stdin from
// /dev/null and nothing else inherited. Returns 0 or an error number.
int spawnChild(const std::string& program, char* const argv[], int out, pid_t& pid) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (const int e = ::posix_spawn_file_actions_init(&actions); e != 0) return e;
    if (const int e = ::posix_spawnattr_init(&attr); e != 0) {
        ::posix_spawn_file_actions_destroy(&actions);
        return e;
    }

    sigset_t none;
    sigset_t all;
    ::sigemptyset(&none);
    ::sigfillset(&all);

    int e = 0;
    // One pipe behind both streams keeps their interleaving. The dup2s come
    // before stdin is opened in case the pipe itself landed on descriptor 0.
    if (e == 0) e = ::posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    if (e == 0) e = ::posix_spawn_file_actions_adddup2(&actions, out, STDERR_FILENO);
    if (e == 0) {
        e = ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
#if defined(__GLIBC__) && __GLIBC_PREREQ(2, 34)
    // Our own descriptors are O_CLOEXEC, but a library's (or a listening
    // socket's) may not be; the child must hold none of them.
    if (e == 0) e = ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
    // Its own process group, so that the kill at the time limit reaches the
    // child's children too. The signal mask and ignored signals of the
    // calling thread are not the child's business: a service thread that
    // blocks SIGTERM, or a process that ignores SIGPIPE, would otherwise pass
    // that on and break ordinary pipelines in scripts.
    if (e == 0) {
        e = ::posix_spawnattr_setflags(
            &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    if (e == 0) e = ::posix_spawnattr_setpgroup(&attr, 0);
    if (e == 0) e = ::posix_spawnattr_setsigmask(&attr, &none);
    if (e == 0) e = ::posix_spawnattr_setsigdefault(&attr, &all);
    if (e == 0) {
        e = program.find('/') == std::string::npos
                ? ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv, environ)
                : ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv, environ);
    }

    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&actions);
    return e;
}

// Milliseconds for poll(), rounded up so that we never wake just before the
// deadline and spin.
int pollTimeout(Clock::duration remaining) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
    return static_cast<int>(std::clamp<decltype(ms)>(ms, 1, INT_MAX));
}

int exitCode(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

class SystemCommandRunner final : public CommandRunner {
public:
    [[nodiscard]] Result<CommandOutput> run(const Command& command) override;
};

// The argv of `command`, pointing into it.
Result<std::vector<char*>> argvOf(const Command& command) {
    const std::string& program = command.program;
    // The kernel would cut such an argument short without a word.
    auto hasNul = [](const std::string& s) { return s.find('\0') != std::string::npos; };
    if (hasNul(program) || std::any_of(command.args.begin(), command.args.end(), hasNul)) {
        return fail("could not start " + program + ": an argument contains a NUL byte");
    }
    std::vector<char*> argv;
    argv.reserve(command.args.size() + 2);
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    return argv;
}

Result<CommandOutput> SystemCommandRunner::run(const Command& command) {
    const std::string& program = command.program;
    // A "practically forever" limit such as milliseconds::max() must not
    // overflow the clock's nanoseconds.
    const auto deadline = Clock::now() + std::min<std::chrono::milliseconds>(
                                             command.timeout, std::chrono::years(100));

    auto argvOr = argvOf(command);
    if (!argvOr) return fail(argvOr.error());
    std::vector<char*> argv = std::move(*argvOr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(errnoError("could not start " + program, errno));
    Fd readEnd(fds[0]);
    Fd writeEnd(fds[1]);

    pid_t pid = -1;
    if (const int e = spawnChild(program, argv.data(), writeEnd.get(), pid); e != 0) {
        return fail(errnoError("could not start " + program, e));
    }
    // From here on only the child and its descendants hold the write end,
    // so end of file means all of them have closed it. We only ever read the
    // pipe, so no SIGPIPE can come our way.
    writeEnd.reset();
    Child child(pid);

    auto stopped = [&]() -> Result<CommandOutput> {
        child.killAll();
        readEnd.reset();
        (void)child.reap();
        return fail(ErrorKind::timedOut, program + " did not finish within " +
                                             formatDuration(command.timeout) + " and was stopped");
    };
    auto broken = [&](std::string_view what, int err) -> Result<CommandOutput> {
        child.killAll();
        readEnd.reset();
        (void)child.reap();
        return fail(errnoError(std::string(what) + program, err));
    };

    CommandOutput result;
    char buf[64 * 1024];
    while (readEnd.get() >= 0) {
        const auto remaining = deadline - Clock::now();
        if (remaining <= Clock::duration::zero()) return stopped();
        pollfd pfd{readEnd.get(), POLLIN, 0};
        const int r = ::poll(&pfd, 1, pollTimeout(remaining));
        if (r < 0 && errno != EINTR) return broken("could not read the output of ", errno);
        if (r <= 0) continue;

        const ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return broken("could not read the output of ", errno);
        }
        if (n == 0) {
            readEnd.reset();
            break;
        }
        const size_t room = kMaxOutput - result.output.size();
        result.output.append(buf, std::min(static_cast<size_t>(n), room));
    }

    // The output is complete, but the child may have closed it and carried
    // on; the time limit still holds.
    while (!child.exited()) {
        const auto remaining = deadline - Clock::now();
        if (remaining <= Clock::duration::zero()) return stopped();
        if (child.exitFd() >= 0) {
            pollfd pfd{child.exitFd(), POLLIN, 0};
            const int r = ::poll(&pfd, 1, pollTimeout(remaining));
            if (r < 0 && errno != EINTR) return broken("could not wait for ", errno);
        } else {
            ::poll(nullptr, 0, std::min(pollTimeout(remaining), 10));
        }
    }

    const auto status = child.reap();
    if (!status) return fail(errnoError("could not wait for " + program, status.error()));
    result.exitCode = exitCode(*status);
    return result;
}

}  // namespace

std::unique_ptr<CommandRunner> makeSystemCommandRunner() {
    return std::make_unique<SystemCommandRunner>();
}

Result<void> startDetached(const Command& command) {
    const std::string& program = command.program;
    auto argvOr = argvOf(command);
    if (!argvOr) return fail(argvOr.error());
    std::vector<char*> argv = std::move(*argvOr);

    Fd devNull(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (devNull.get() < 0) return fail(errnoError("could not start " + program, errno));
    pid_t pid = -1;
    if (const int e = spawnChild(program, argv.data(), devNull.get(), pid); e != 0) {
        return fail(errnoError("could not start " + program, e));
    }
    // Reaped whenever it ends; the thread holds nothing of ours.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

}  // namespace veltrano
