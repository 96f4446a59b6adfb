/*
 * Starts the child on POSIX with fork and execvp, its output sent to files and its input to
 * /dev/null, and waits for it by polling waitpid. With a namespace set, the command runs through
 * `ip netns exec`. The destructor kills and reaps a child still running, so none outlives its
 * Child.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <thread>

#include "support/child.h"

namespace veltrano::testing {

Child::Child(ChildOptions options) : options_(std::move(options)) {
    if (options_.stdoutPath.empty()) options_.stdoutPath = options_.cwd / "stdout.txt";
    if (options_.stderrPath.empty()) options_.stderrPath = options_.cwd / "stderr.txt";
    std::vector<std::string> argv;
    // With netns "ns1" and argv {"prog", "-v"}, the command is {"ip", "netns", "exec", "ns1",
    // "prog", "-v"}.
    if (options_.netns) argv = {"ip", "netns", "exec", *options_.netns};
    argv.insert(argv.end(), options_.argv.begin(), options_.argv.end());

    pid_ = ::fork();
    if (pid_ == 0) {
        // Clears the signal mask the fork copied from the test's thread, so signals blocked there
        // still reach the child.
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        // Exit 126 marks a working folder that cannot be entered, apart from 127 when exec fails.
        if (::chdir(options_.cwd.c_str()) != 0) _exit(126);
        // Set after the fork, so only the child's environment changes.
        for (const auto& [k, v] : options_.env) ::setenv(k.c_str(), v.c_str(), 1);
        const int out = ::open(options_.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = ::open(options_.stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int in = ::open("/dev/null", O_RDONLY);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        _exit(127);
    }
}

Child::~Child() {
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        wait(std::chrono::seconds(10));
    }
}

void Child::signal(int sig) const {
    if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

std::optional<int> Child::wait(std::chrono::milliseconds timeout) {
    if (status_) return status_;
    const auto until = std::chrono::steady_clock::now() + timeout;
    do {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            // A child killed by SIGKILL (9) reports 128 + 9 = 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        // Polls every 10 ms; the do-while checks once even with a zero timeout.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
}

}  // namespace veltrano::testing
