/*
 * Runs cmd.exe through the system command runner and checks what comes back on Windows. It checks
 * that stdout and stderr are both captured in one output along with the exit code, and that
 * arguments reach the child in the form quoteWindowsArgument gives. It also checks that a program
 * that cannot start is an error, and that a child running past its timeout is stopped.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "common/process.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;

// /d keeps cmd from running its AutoRun commands, and /c runs the script and then exits.
Result<CommandOutput> cmd(const std::string& script, std::chrono::milliseconds timeout = 30s) {
    auto runner = makeSystemCommandRunner();
    return runner->run({"cmd.exe", {"/d", "/c", script}, timeout});
}

TEST(WindowsProcess, CapturesBothStreamsAndTheExitCode) {
    // Writing & with no space before it keeps a trailing space out of each echo. 1>&2 sends the
    // second echo to stderr, and exit 3 sets the code checked below.
    auto r = cmd("echo out& echo err 1>&2& exit 3");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_NE(r->output.find("out"), std::string::npos) << r->output;
    EXPECT_NE(r->output.find("err"), std::string::npos) << r->output;
    EXPECT_EQ(r->exitCode, 3);
}

TEST(WindowsProcess, ArgumentsArriveAsGiven) {
    auto runner = makeSystemCommandRunner();
    // cmd's own echo shows its argument text as the runtime parsed it back.
    for (const std::string arg : {"two words", "say \"hi\"", "back\\slash\\"}) {
        auto r = runner->run({"cmd.exe", {"/d", "/c", "echo", arg}, 30s});
        ASSERT_TRUE(r) << r.error().message();
        EXPECT_NE(r->output.find(quoteWindowsArgument(arg)), std::string::npos) << r->output;
    }
}

TEST(WindowsProcess, MissingProgramIsAnErrorAndATimeOutKills) {
    auto runner = makeSystemCommandRunner();
    auto missing = runner->run({"no-such-program-veltrano.exe", {}, 5s});
    ASSERT_FALSE(missing);
    EXPECT_TRUE(
        missing.error().message().starts_with("could not start no-such-program-veltrano.exe: "));

    const auto start = std::chrono::steady_clock::now();
    // With -n 30, ping waits about a second between its echoes, so it runs far past the 500ms
    // limit.
    auto slow = cmd("ping -n 30 127.0.0.1 >nul", 500ms);
    ASSERT_FALSE(slow);
    EXPECT_NE(slow.error().message().find("did not finish within 500ms and was stopped"),
              std::string::npos)
        << slow.error().message();
    // A bound well under ping's own run time shows the child was killed, not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace veltrano
