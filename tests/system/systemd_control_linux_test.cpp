// The service as a systemd unit: its file, the systemctl commands and their
// parsing, against a recording runner and a folder standing in for /etc and
// /run.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/files.h"
#include "support/child.h"
#include "support/recording_command_runner.h"
#include "support/temp_dir.h"
#include "system/systemd_control.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

using Steps = std::vector<std::pair<std::string, std::string>>;

// Builds a canned runner reply. The exit code defaults to 0, so a reply counts as success unless a
// test gives another status.
CommandOutput out(std::string text, int code = 0) { return CommandOutput{std::move(text), code}; }

// Gathers the argument list of every recorded command, failing the test if any of them ran a
// program other than systemctl. This lets a test compare the whole sequence of subcommands in one
// expectation.
std::vector<std::vector<std::string>> argLists(const RecordingCommandRunner& runner) {
    std::vector<std::vector<std::string>> lists;
    for (const Command& c : runner.commands()) {
        EXPECT_EQ(c.program, "systemctl");
        lists.push_back(c.args);
    }
    return lists;
}

// The argument list of every state query. Only LoadState and ActiveState are asked for, and they
// are all that parseSystemctlShow reads.
const std::vector<std::string> kShow = {"show", "-p", "LoadState,ActiveState", "veltrano.service"};

// A program in a folder of its own runs from that folder. One under /usr/local/bin instead gets
// StateDirectory=veltrano and runs from /var/lib/veltrano.
TEST(SystemdUnit, TextForAProgramInItsOwnFolderAndForAnInstalledOne) {
    // The space in the path stays inside the quotes on ExecStart, while WorkingDirectory takes the
    // folder unquoted.
    EXPECT_EQ(systemdUnitText("/opt/Vel trano/veltrano"),
              "[Unit]\n"
              "Description=Veltrano connection bonding: virtual adapter, link manager, split "
              "downloader and torrents.\n"
              "Wants=network-online.target\n"
              "After=network-online.target\n\n"
              "[Service]\n"
              "Type=notify\n"
              "NotifyAccess=main\n"
              "ExecStart=\"/opt/Vel trano/veltrano\" -service\n"
              "Restart=on-failure\n"
              "RestartSec=5\n"
              "TimeoutStopSec=30\n"
              "WorkingDirectory=/opt/Vel trano\n\n"
              "[Install]\n"
              "WantedBy=multi-user.target\n");
    const std::string installed = systemdUnitText("/usr/local/bin/veltrano");
    EXPECT_NE(installed.find("\nExecStart=\"/usr/local/bin/veltrano\" -service\n"),
              std::string::npos);
    EXPECT_NE(installed.find("\nStateDirectory=veltrano\nWorkingDirectory=/var/lib/veltrano\n"),
              std::string::npos)
        << installed;
    // systemd would expand these; the path must reach the program as it is.
    const std::string odd = systemdUnitText("/home/a%b/$x/\"q\"/veltrano");
    // In ExecStart the % is doubled, the $ is doubled, and each quote gets a backslash.
    EXPECT_NE(odd.find("ExecStart=\"/home/a%%b/$$x/\\\"q\\\"/veltrano\" -service\n"),
              std::string::npos)
        << odd;
    // WorkingDirectory doubles only the %, so $ and the quotes pass through unchanged.
    EXPECT_NE(odd.find("WorkingDirectory=/home/a%%b/$x/\"q\"\n"), std::string::npos) << odd;
}

// Runs the real systemd-analyze on the generated unit, and is skipped where the tool is not
// installed.
TEST(SystemdUnit, PassesSystemdAnalyzeVerify) {
    if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "systemd-analyze is not installed";
    TempDir dir;
    const auto exe = dir / "veltrano";
    // Copies the built program into the folder, so the ExecStart path names an existing
    // executable.
    std::filesystem::copy_file(VELTRANO_BINARY, exe);
    ASSERT_TRUE(writeFileAtomic(dir / "veltrano.service", systemdUnitText(exe)));
    std::string output;
    testing::ChildOptions o;
    o.argv = {"systemd-analyze", "verify", (dir / "veltrano.service").string()};
    o.cwd = dir.path();
    // stdout and stderr are collected into one string. The test asserts only that the run
    // completed; the filter below decides pass or fail.
    const auto status = testing::runToEnd(o, 60s, &output, &output);
    ASSERT_TRUE(status);
    // Without systemd running, verify still checks the file but may not load
    // the units it names; only complaints about our own file count.
    std::string ours;
    // Splits the output into lines. A last line with no newline is still taken whole, because
    // substr with npos runs to the end: "a\nb" gives "a" and then "b".
    for (size_t at = 0; at < output.size();) {
        const size_t nl = output.find('\n', at);
        const std::string line = output.substr(at, nl == std::string::npos ? nl : nl - at);
        if (line.find("veltrano.service:") != std::string::npos) ours += line + "\n";
        at = nl == std::string::npos ? output.size() : nl + 1;
    }
    EXPECT_EQ(ours, "") << output;
}

TEST(SystemdUnit, ParsesShowOutput) {
    // Each case pairs raw show output with the parsed state and the status derived from it. Keys
    // may come in either order, and whitespace and "\r" are trimmed. Lines without "=" are
    // ignored, and a missing key leaves its field empty. The first status flag is false only for
    // not-found or an empty LoadState. The second flag is true only for active and activating.
    const struct {
        const char* output;
        UnitState unit;
        ServiceStatus status;
    } cases[] = {
        {"LoadState=loaded\nActiveState=active\n", {"loaded", "active"}, {true, true}},
        {"LoadState=loaded\nActiveState=inactive\n", {"loaded", "inactive"}, {true, false}},
        {"ActiveState=activating\nLoadState=loaded", {"loaded", "activating"}, {true, true}},
        {"LoadState=loaded\nActiveState=failed\n", {"loaded", "failed"}, {true, false}},
        {"LoadState=not-found\nActiveState=inactive\n", {"not-found", "inactive"}, {false, false}},
        {"  LoadState=masked \r\nnoise\n", {"masked", ""}, {true, false}},
        {"", {"", ""}, {false, false}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parseSystemctlShow(c.output), c.unit) << c.output;
        EXPECT_EQ(serviceStateOf(c.unit), c.status) << c.output;
    }
}

// Creates etc and run under the temporary folder. The run folder's existence is what makes the
// control treat systemd as present (see the last test).
class SystemdControlTest : public ::testing::Test {
protected:
    SystemdControlTest() {
        std::filesystem::create_directories(dir_ / "etc");
        std::filesystem::create_directories(dir_ / "run");
    }
    // Records each reported step as an (action, text) pair in steps_. The 50 ms argument is the
    // stop deadline, which a timeout message repeats. The run parameter lets a test point at a
    // folder that does not exist.
    SystemdControl control(std::string run = "run") {
        return SystemdControl(
            runner_, [this](std::string_view a, std::string_view s) { steps_.emplace_back(a, s); },
            SystemdLayout{dir_ / "etc", dir_ / run}, 50ms, 1ms);
    }
    TempDir dir_;
    RecordingCommandRunner runner_;
    Steps steps_;
};

TEST_F(SystemdControlTest, InstallWritesTheUnitThenReloadsEnablesAndStarts) {
    auto c = control();
    // No replies are queued, so every command gets the runner's default reply, which this test
    // relies on being a success.
    auto message = c.install("/opt/veltrano/veltrano");
    ASSERT_TRUE(message) << message.error().message();
    EXPECT_EQ(*message, "Veltrano service installed and started.");
    EXPECT_EQ(*readFile(dir_ / "etc/veltrano.service"), systemdUnitText("/opt/veltrano/veltrano"));
    EXPECT_EQ(argLists(runner_), (std::vector<std::vector<std::string>>{
                                     {"daemon-reload"},
                                     {"enable", "veltrano.service"},
                                     {"restart", "veltrano.service"},
                                 }));
    // Install reports four steps. The first names the action and the last describes starting the
    // service.
    ASSERT_EQ(steps_.size(), 4u);
    EXPECT_EQ(steps_[0].first, "install-service");
    EXPECT_EQ(steps_[3].second, "starting the service");

    // Again over the unit now there: an update to this version.
    steps_.clear();
    // The unit file written above is now present, so the same call is reported as an update rather
    // than a fresh install.
    auto again = c.install("/opt/veltrano/veltrano");
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, "Veltrano service updated to v39 and started.");
    EXPECT_EQ(steps_[0].second, "service already exists — updating it to this version");
}

TEST_F(SystemdControlTest, FailuresNameTheStepTheExitAndTheOutput) {
    // The replies are consumed in order: daemon-reload succeeds, then enable exits with status 1.
    // The message joins the subcommand, a root hint, the exit status and the output with its
    // trailing newline dropped.
    runner_.addReply(out(""));
    runner_.addReply(out("Failed to enable unit: Access denied\n", 1));
    auto c = control();
    auto r = c.install("/opt/veltrano/veltrano");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              "systemctl enable failed (run as root): exit status 1 (Failed to enable unit: "
              "Access denied)");
    EXPECT_EQ(runner_.commands().size(), 2u);  // nothing started after it

    RecordingCommandRunner startRunner;
    startRunner.addReply(out("Job for veltrano.service failed.\n", 1));
    // A control with an empty step callback and the default timings.
    SystemdControl s(startRunner, {}, SystemdLayout{dir_ / "etc", dir_ / "run"});
    auto started = s.start();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().message(),
              "could not start the service: systemctl start failed: exit status 1 (Job for "
              "veltrano.service failed.). If the service is not installed, install it first.");
    // Start is given 100 seconds.
    EXPECT_EQ(startRunner.commands()[0].timeout, std::chrono::seconds(100));
}

TEST_F(SystemdControlTest, StopWaitsUntilTheUnitIsInactive) {
    // Stop runs first, then show is polled. "deactivating" keeps it polling, and "inactive" ends
    // the wait.
    runner_.addReply(out(""));  // stop
    runner_.addReply(out("LoadState=loaded\nActiveState=deactivating\n"));
    runner_.addReply(out("LoadState=loaded\nActiveState=inactive\n"));
    auto c = control();
    ASSERT_TRUE(c.stop());
    EXPECT_EQ(argLists(runner_),
              (std::vector<std::vector<std::string>>{{"stop", "veltrano.service"}, kShow, kShow}));

    RecordingCommandRunner stuck;
    stuck.addReply(out(""));
    // 1000 "active" replies outlast the 20 ms deadline, so stop fails with timedOut and names the
    // deadline.
    for (int i = 0; i < 1000; ++i) stuck.addReply(out("LoadState=loaded\nActiveState=active\n"));
    SystemdControl s(stuck, {}, SystemdLayout{dir_ / "etc", dir_ / "run"}, 20ms, 1ms);
    auto r = s.stop();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::timedOut);
    EXPECT_EQ(r.error().message(), "service did not stop within 20ms");
}

TEST_F(SystemdControlTest, UninstallStopsDisablesRemovesAndReloads) {
    auto c = control();
    // not-found on the first query yields notFound, and nothing else is run.
    runner_.addReply(out("LoadState=not-found\nActiveState=inactive\n"));
    auto missing = c.uninstall();
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), ErrorKind::notFound);
    EXPECT_EQ(argLists(runner_), (std::vector<std::vector<std::string>>{kShow}));

    // A packaged unit (under /usr) is stopped and disabled, and stays.
    RecordingCommandRunner packaged;
    // With no unit file under etc, the unit is queried, then stopped, disabled and reloaded. No
    // file is deleted.
    packaged.addReply(out("LoadState=loaded\nActiveState=active\n"));
    SystemdControl p(packaged, {}, SystemdLayout{dir_ / "etc", dir_ / "run"});
    ASSERT_TRUE(p.uninstall());
    EXPECT_EQ(argLists(packaged), (std::vector<std::vector<std::string>>{
                                      kShow,
                                      {"stop", "veltrano.service"},
                                      {"disable", "veltrano.service"},
                                      {"daemon-reload"},
                                  }));

    // The unit file now exists under etc, so no query runs. The unit is stopped and disabled, its
    // file removed, and systemd reloaded.
    ASSERT_TRUE(writeFileAtomic(dir_ / "etc/veltrano.service", "[Unit]\n"));
    RecordingCommandRunner own;
    // Exit status 5 from stop is taken as "already stopped", not as a failure.
    own.addReply(out("Unit not running\n", 5));  // a stopped service: no failure
    SystemdControl o(own, {}, SystemdLayout{dir_ / "etc", dir_ / "run"});
    ASSERT_TRUE(o.uninstall());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "etc/veltrano.service"));
    EXPECT_EQ(argLists(own), (std::vector<std::vector<std::string>>{
                                 {"stop", "veltrano.service"},
                                 {"disable", "veltrano.service"},
                                 {"daemon-reload"},
                             }));
}

TEST_F(SystemdControlTest, StatusFromShow) {
    runner_.addReply(out("LoadState=loaded\nActiveState=active\n"));
    runner_.addReply(out("LoadState=not-found\nActiveState=inactive\n"));
    // A nonzero exit from show becomes an error carrying the exit status and the trimmed output.
    runner_.addReply(out("Failed to connect to bus\n", 1));
    auto c = control();
    EXPECT_EQ(c.status(), (ServiceStatus{true, true}));
    EXPECT_EQ(c.status(), (ServiceStatus{false, false}));
    auto broken = c.status();
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().message(),
              "could not check the service (systemctl show failed: exit status 1 (Failed to "
              "connect to bus))");
    EXPECT_EQ(argLists(runner_), (std::vector<std::vector<std::string>>{kShow, kShow, kShow}));
}

// With the run folder missing, every operation fails as unavailable before running any command or
// writing the unit file.
TEST_F(SystemdControlTest, WithoutSystemdEveryOperationFailsAtOnceAndRunsNothing) {
    auto c = control("no-such-run");
    auto status = c.status();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind(), ErrorKind::unavailable);
    EXPECT_NE(status.error().message().find("systemd does not run this machine"),
              std::string::npos);
    EXPECT_FALSE(c.install("/opt/veltrano/veltrano"));
    EXPECT_FALSE(c.uninstall());
    EXPECT_FALSE(c.start());
    EXPECT_FALSE(c.stop());
    EXPECT_TRUE(runner_.commands().empty());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "etc/veltrano.service"));
}

}  // namespace
}  // namespace veltrano
