/*
 * Tests running external programs. The system runner starts a program directly from an argument
 * list, without a shell. It reads stdout and stderr together in written order, keeping at most 16
 * MiB, reports exit codes and signal deaths, and at the time limit stops the child and its
 * background descendants. Children get /dev/null as stdin, only the three standard descriptors,
 * their own process group and default signal state. startDetached returns at once and reaps later,
 * and RecordingCommandRunner is a scripted fake.
 */
#include "common/process.h"
#include "support/recording_command_runner.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace veltrano {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Wraps a script in /bin/sh -c with a 10 s default limit, so tests can use shell features that the
// runner itself never applies to arguments.
Command sh(std::string script, std::chrono::milliseconds timeout = 10s) {
    return Command{"/bin/sh", {"-c", std::move(script)}, timeout};
}

// Each call makes a new runner from the system factory.
Result<CommandOutput> runReal(const Command& command) {
    return makeSystemCommandRunner()->run(command);
}

// A process that was killed may linger as a zombie until its new parent
// reaps it; both count as gone.
bool processGone(pid_t pid) {
    // Polls /proc for up to 5 s. A missing or empty stat file means the process is gone; otherwise
    // the state letter sits two characters after the last ')', which ends the command name even if
    // the name holds parentheses.
    const auto until = Clock::now() + 5s;
    while (Clock::now() < until) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!stat || !std::getline(stat, line)) return true;
        const auto close = line.rfind(')');
        if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') {
            return true;
        }
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Gives an empty string when the file cannot be opened.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// --- Output ----------------------------------------------------------------

TEST(SystemCommandRunner, InterleavesStdoutAndStderrAsWritten) {
    std::string expected;
    // Each of the 200 pairs must arrive as out then err, which holds only if both streams share
    // one channel and are read in order.
    for (int i = 0; i < 200; ++i) {
        expected += "out" + std::to_string(i) + "\nerr" + std::to_string(i) + "\n";
    }
    struct Case {
        std::string script;
        std::string want;
    } cases[] = {
        {"echo a; echo b >&2; echo c", "a\nb\nc\n"},
        {"i=0; while [ $i -lt 200 ]; do echo out$i; echo err$i >&2; i=$((i+1)); done", expected},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        const auto r = runReal(sh(c.script));
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(r->output, c.want);
        EXPECT_EQ(r->exitCode, 0);
    }
}

TEST(SystemCommandRunner, PassesArgumentsLiterallyWithoutAShell) {
    // printf is found in PATH (no slash) and prints each argument bracketed.
    const std::vector<std::string> args = {
        "a b", "it's", "\"q\"", "$HOME", "a;b", "`id`", "$(id)",
        "*",   "",     "x\ny",  "\\n",   "-n",  "|",    ">out",
    };
    std::string want;
    for (const auto& a : args) want += "[" + a + "]";
    std::vector<std::string> all = {"[%s]"};
    all.insert(all.end(), args.begin(), args.end());

    const auto r = runReal(Command{"printf", all, 10s});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->output, want);
    EXPECT_EQ(r->exitCode, 0);
}

TEST(SystemCommandRunner, ReadsLargeOutputCompletelyAndInOrder) {
    // 700000 lines come to more than 4 MiB, as checked below, far more than a pipe buffer holds,
    // so the runner has to read while the child is still writing.
    const auto r = runReal(Command{"seq", {"1", "700000"}, 30s});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    std::string want;
    want.reserve(5'000'000);
    for (int i = 1; i <= 700000; ++i) want += std::to_string(i) + "\n";
    ASSERT_GT(want.size(), size_t{4} << 20);
    EXPECT_EQ(r->output.size(), want.size());
    EXPECT_TRUE(r->output == want);
    EXPECT_EQ(r->exitCode, 0);
}

TEST(SystemCommandRunner, KeepsTheFirst16MiBAndDrainsTheRest) {
    // If the runner stopped reading at the bound, the child would block on
    // the full pipe and never reach its exit.
    const auto r = runReal(sh("head -c 25165824 /dev/zero | tr '\\0' x; exit 7", 30s));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->output.size(), size_t{16} << 20);
    EXPECT_EQ(r->output.find_first_not_of('x'), std::string::npos);
    EXPECT_EQ(r->exitCode, 7);
}

// --- Exit status -----------------------------------------------------------

TEST(SystemCommandRunner, ReportsExitStatusAndSignals) {
    struct Case {
        const char* script;
        int want;
    } cases[] = {
        {"exit 0", 0},
        {"exit 3", 3},
        {"exit 255", 255},
        {"echo partial; kill -KILL $$", 128 + SIGKILL},
        {"kill -TERM $$", 128 + SIGTERM},
        {"kill -SEGV $$", 128 + SIGSEGV},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        const auto r = runReal(sh(c.script));
        ASSERT_TRUE(r.has_value()) << r.error().message();
        EXPECT_EQ(r->exitCode, c.want);
    }
}

// --- Failure to start ------------------------------------------------------

TEST(SystemCommandRunner, ReportsAProgramThatCannotStart) {
    // Failing to start is an error result, not an exit code. The message uses strerror of the exec
    // errno, and sysErrno carries the same number.
    struct Case {
        const char* program;
        int err;
    } cases[] = {
        {"veltrano-no-such-program", ENOENT},  // searched in PATH
        {"/nonexistent/veltrano", ENOENT},
        {"/etc/passwd", EACCES},  // not executable
        {"/", EACCES},            // a directory
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.program);
        const auto r = runReal(Command{c.program, {"x"}, 10s});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(),
                  std::string("could not start ") + c.program + ": " + std::strerror(c.err));
        EXPECT_EQ(r.error().sysErrno(), c.err);
    }
}

TEST(SystemCommandRunner, RefusesAnArgumentWithANulByte) {
    // exec takes C strings, so an embedded NUL would cut the argument short; the runner refuses it
    // instead.
    const auto r = runReal(Command{"printf", {"%s", std::string("a\0b", 3)}, 10s});
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("NUL"), std::string::npos) << r.error().message();
}

// --- Time limit ------------------------------------------------------------

TEST(SystemCommandRunner, StopsEverythingThatOutlivesTheTimeLimit) {
    // The pid file name includes this process's pid, so separate test processes do not share one
    // file.
    const std::string pidFile =
        ::testing::TempDir() + "veltrano_process_test_" + std::to_string(::getpid()) + ".pid";
    struct Case {
        const char* name;
        Command command;
        bool grandchild;  // the script leaves a background sleep's pid in pidFile
    } cases[] = {
        {"direct child", Command{"sleep", {"30"}, 300ms}, false},
        {"grandchild beside a sleeping child",
         sh("sleep 30 & echo $! >" + pidFile + "; sleep 30", 300ms), true},
        {"grandchild holds the pipe after the child exited",
         sh("sleep 30 & echo $! >" + pidFile, 300ms), true},
        {"child closed its output and runs on", sh("exec >/dev/null 2>&1; sleep 30", 300ms), false},
    };
    // The pid file is removed before each case, so a pid left by an earlier case cannot be read.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink(pidFile.c_str());
        const auto start = Clock::now();
        const auto r = runReal(c.command);
        const auto elapsed = Clock::now() - start;

        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().message(),
                  c.command.program + " did not finish within 300ms and was stopped");
        // The run takes at least the 300 ms limit and less than 3 s, so the runner neither stops
        // early nor waits out the 30 s sleeps.
        EXPECT_GE(elapsed, 300ms);
        EXPECT_LT(elapsed, 3s);
        if (c.grandchild) {
            const std::string text = readFile(pidFile);
            ASSERT_FALSE(text.empty());
            // The grandchild was started by the shell, not by the runner, so finding it gone shows
            // the stop reaches beyond the direct child.
            EXPECT_TRUE(processGone(static_cast<pid_t>(std::stol(text)))) << "pid " << text;
        }
    }
    ::unlink(pidFile.c_str());
}

TEST(SystemCommandRunner, AnUnboundedTimeLimitDoesNotOverflow) {
    // Adding milliseconds::max() to a clock reading would overflow, yet this run must still finish
    // normally.
    const auto r = runReal(Command{"true", {}, std::chrono::milliseconds::max()});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->exitCode, 0);
}

// --- What the child inherits -----------------------------------------------

TEST(SystemCommandRunner, ChildGetsOnlyDevNullAndThePipe) {
    // Deliberately without O_CLOEXEC, as a library or a listening socket
    // might be opened.
    const int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(leaky, 0);
    // ls lists the shell's own descriptors, so only 0, 1 and 2 may appear and leaky must not have
    // been inherited. Descriptor 0 must be /dev/null, and 1 and 2 must point to the same pipe.
    const auto r = runReal(
        sh("ls /proc/$$/fd; readlink /proc/$$/fd/0; "
           "[ \"$(readlink /proc/$$/fd/1)\" = \"$(readlink /proc/$$/fd/2)\" ] && echo one-pipe; "
           "cat"));  // returns at once only if stdin is at end of file
    ::close(leaky);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->output, "0\n1\n2\n/dev/null\none-pipe\n");
}

TEST(SystemCommandRunner, ChildLeadsItsOwnProcessGroup) {
    // set -- splits the stat line into $1 onward; field 5 is the process group id, which must
    // equal the shell's own pid.
    const auto r = runReal(sh("set -- $(cat /proc/$$/stat); [ \"$5\" = \"$$\" ] && echo leader"));
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->output, "leader\n");
}

TEST(SystemCommandRunner, ChildDoesNotInheritBlockedOrIgnoredSignals) {
    // A service thread may block SIGTERM and a process may ignore SIGPIPE;
    // neither may leak into the programs we start.
    sigset_t term;
    sigset_t oldMask;
    ::sigemptyset(&term);
    ::sigaddset(&term, SIGTERM);
    // SIGTERM is blocked only on this thread, the one that calls run, while SIGPIPE is ignored
    // process-wide. Both are restored straight after the two runs, before any assertion could
    // return early.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &term, &oldMask), 0);
    struct sigaction ignore {};
    struct sigaction oldPipe {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &oldPipe), 0);

    // If the child had inherited the blocked SIGTERM, the shell would survive and print survived.
    const auto terminated = runReal(sh("kill -TERM $$; echo survived"));
    // With SIGPIPE ignored, yes would fail with EPIPE and say so on stderr.
    const auto pipeline = runReal(sh("yes | head -n 1"));

    ::sigaction(SIGPIPE, &oldPipe, nullptr);
    ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);

    ASSERT_TRUE(terminated.has_value()) << terminated.error().message();
    EXPECT_EQ(terminated->output, "");
    EXPECT_EQ(terminated->exitCode, 128 + SIGTERM);
    ASSERT_TRUE(pipeline.has_value()) << pipeline.error().message();
    // Any message yes wrote to stderr would land in the output too, so a bare y\n shows it ended
    // quietly.
    EXPECT_EQ(pipeline->output, "y\n");
    EXPECT_EQ(pipeline->exitCode, 0);
}

// --- Concurrency -----------------------------------------------------------

TEST(SystemCommandRunner, RunsFromManyThreadsAtOnce) {
    // One runner is shared by 8 threads of 10 runs each. Each thread writes only its own entry of
    // got, so the results need no locking.
    const auto runner = makeSystemCommandRunner();
    constexpr int kThreads = 8;
    constexpr int kRuns = 10;
    std::vector<std::vector<std::string>> got(kThreads);
    {
        // The jthreads join when the vector is destroyed at the end of this block, before any
        // results are read.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                for (int i = 0; i < kRuns; ++i) {
                    const std::string id = std::to_string(t) + "-" + std::to_string(i);
                    const auto r = runner->run(
                        sh("echo " + id + "; echo " + id + " >&2; exit " + std::to_string(t)));
                    got[t].push_back(r ? r->output + "/" + std::to_string(r->exitCode)
                                       : r.error().message());
                }
            });
        }
    }
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(got[t].size(), size_t{kRuns});
        for (int i = 0; i < kRuns; ++i) {
            const std::string id = std::to_string(t) + "-" + std::to_string(i);
            // Each entry must hold the thread's own output and exit code, which shows no run's
            // output or status reached another run.
            EXPECT_EQ(got[t][i], id + "\n" + id + "\n/" + std::to_string(t));
        }
    }
}

// --- Started without waiting ----------------------------------------------

// Waits (a bounded while) until `path` holds a whole line.
std::string waitForLine(const std::filesystem::path& path) {
    // A line counts as whole only once the file ends in a newline, so a half-written line is never
    // returned. After 10 s the result is empty.
    const auto until = Clock::now() + 10s;
    while (Clock::now() < until) {
        const std::string text = readFile(path.string());
        if (!text.empty() && text.back() == '\n') return text;
        std::this_thread::sleep_for(10ms);
    }
    return {};
}

TEST(StartDetached, ReturnsWhileTheProgramRunsAndReapsItWhenItEnds) {
    veltrano::testing::TempDir dir;
    const auto started = dir / "started";
    const auto go = dir / "go";
    const auto finished = dir / "finished";
    // The program cannot end before the test lets it: had the call waited
    // for it, the call would never have returned.
    const std::string script = "printf '%s|%s|%s\\n' \"$$\" \"$1\" \"$2\" > " + started.string() +
                               "; while [ ! -e " + go.string() +
                               " ]; do sleep 0.01; done; echo done > " + finished.string();
    // Arguments after "sh", which becomes $0, fill $1 and $2, so "an arg" and x'y check that they
    // arrive literally.
    ASSERT_TRUE(startDetached(Command{"/bin/sh", {"-c", script, "sh", "an arg", "x'y"}}));

    const std::string line = waitForLine(started);
    ASSERT_FALSE(line.empty()) << "the program did not start";
    // finished cannot exist yet, because the script loops until go appears.
    EXPECT_FALSE(std::filesystem::exists(finished));
    const auto bar = line.find('|');
    EXPECT_EQ(line.substr(bar), "|an arg|x'y\n");
    // $$ is the pid of the shell that startDetached started, since sh -c runs the script in that
    // shell.
    const pid_t pid = std::stoi(line.substr(0, bar));

    { std::ofstream(go.string()) << "go"; }
    EXPECT_EQ(waitForLine(finished), "done\n");
    // Reaped, not left as a zombie: the process entry goes away entirely.
    bool gone = false;
    // Polls for up to 500 × 10 ms = 5 s. A zombie keeps its /proc entry, so the entry vanishing
    // shows the process was waited for.
    for (int i = 0; i < 500 && !gone; ++i) {
        gone = !std::filesystem::exists("/proc/" + std::to_string(pid));
        if (!gone) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(gone) << "process " << pid << " was not reaped";
}

TEST(StartDetached, ReportsAProgramThatCannotStart) {
    // A missing program gives ENOENT, and an argument containing a NUL byte is refused as well.
    const auto r = startDetached(Command{"/nonexistent/veltrano-no-such-program", {"x"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().sysErrno(), ENOENT);
    EXPECT_FALSE(startDetached(Command{"/bin/sh", {std::string("a\0b", 3)}}));
}

// --- Recording fake --------------------------------------------------------

TEST(RecordingCommandRunner, RecordsCommandsAndAnswersFromItsScriptThenSucceeds) {
    // Replies are used in order, one per run. Once they run out, every run succeeds with empty
    // output and exit 0.
    RecordingCommandRunner runner;
    runner.addReply(CommandOutput{"first\n", 2});
    runner.addReply(
        fail(Error::withErrno("could not start ip: No such file or directory", ENOENT)));

    const Command a{"ip", {"link", "set", "dev", "Veltrano", "up"}, 5s};
    const Command b{"iptables", {"-t", "mangle", "-L"}, 30s};
    const Command c{"nmcli", {}, 1s};

    const auto ra = runner.run(a);
    const auto rb = runner.run(b);
    const auto rc = runner.run(c);
    const auto rd = runner.run(a);

    ASSERT_TRUE(ra.has_value());
    EXPECT_EQ(ra->output, "first\n");
    EXPECT_EQ(ra->exitCode, 2);
    ASSERT_FALSE(rb.has_value());
    EXPECT_EQ(rb.error().sysErrno(), ENOENT);
    for (const auto* r : {&rc, &rd}) {
        ASSERT_TRUE(r->has_value());
        EXPECT_EQ((*r)->output, "");
        EXPECT_EQ((*r)->exitCode, 0);
    }
    // commands() keeps every call in order, including runs that got the default reply and the
    // repeated a.
    EXPECT_EQ(runner.commands(), (std::vector<Command>{a, b, c, a}));
}

TEST(RecordingCommandRunner, RepliesAddedLaterAreUsedInTurn) {
    RecordingCommandRunner runner;
    // With no reply queued, the run gets the default. A reply added later is used by the next run
    // only.
    EXPECT_EQ(runner.run(Command{"a", {}}).value().output, "");
    runner.addReply(CommandOutput{"late", 0});
    EXPECT_EQ(runner.run(Command{"b", {}}).value().output, "late");
    EXPECT_EQ(runner.run(Command{"c", {}}).value().output, "");
    EXPECT_EQ(runner.commands().size(), 3u);
}

}  // namespace
}  // namespace veltrano
