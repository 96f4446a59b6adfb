// The Windows service's sc.exe commands and the reading of their output,
// from outputs sc.exe really writes, against a recording runner.
#include <gtest/gtest.h>

#include "support/recording_command_runner.h"
#include "system/sc_control.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;

// Outputs as sc.exe writes them, with CRLF line ends and trailing spaces kept, so the parsers see
// the exact text.
const char* kRunning =
    "\r\nSERVICE_NAME: Veltrano \r\n        TYPE               : 10  WIN32_OWN_PROCESS  \r\n"
    "        STATE              : 4  RUNNING \r\n"
    "                                (STOPPABLE, NOT_PAUSABLE, ACCEPTS_SHUTDOWN)\r\n"
    "        WIN32_EXIT_CODE    : 0  (0x0)\r\n        SERVICE_EXIT_CODE  : 0  (0x0)\r\n"
    "        CHECKPOINT         : 0x0\r\n        WAIT_HINT          : 0x0\r\n";
const char* kStopped =
    "\r\nSERVICE_NAME: Veltrano \r\n        TYPE               : 10  WIN32_OWN_PROCESS  \r\n"
    "        STATE              : 1  STOPPED \r\n"
    "        WIN32_EXIT_CODE    : 0  (0x0)\r\n";
const char* kStopPending =
    "\r\nSERVICE_NAME: Veltrano \r\n        STATE              : 3  STOP_PENDING \r\n";
const char* kMissing =
    "[SC] EnumQueryServicesStatus:OpenService FAILED 1060:\r\n\r\nThe specified service does not "
    "exist as an installed service.\r\n\r\n";
const char* kExists =
    "[SC] CreateService FAILED 1073:\r\n\r\nThe specified service already exists.\r\n";
const char* kDenied = "[SC] OpenSCManager FAILED 5:\r\n\r\nAccess is denied.\r\n\r\n";

// A scripted reply; the exit code defaults to 0.
CommandOutput out(std::string text, int code = 0) { return CommandOutput{std::move(text), code}; }

// Checks that every recorded command went to sc.exe, so the tests compare only the argument lists.
std::vector<std::vector<std::string>> argLists(const RecordingCommandRunner& runner) {
    std::vector<std::vector<std::string>> lists;
    for (const Command& c : runner.commands()) {
        EXPECT_EQ(c.program, "sc.exe");
        lists.push_back(c.args);
    }
    return lists;
}

TEST(ScOutput, ParsersReadRealOutputs) {
    // The state line comes back without its indent, trailing space or CRLF. A bare STATE line
    // still counts as a state line but not as a driver query answer, and the short ALREADY EXISTS
    // wording counts as well as the full message.
    const struct {
        const char* output;
        bool exists, missing;
        std::optional<std::string> state;
        bool driver;
    } cases[] = {
        {kRunning, false, false, "STATE              : 4  RUNNING", true},
        {kStopped, false, false, "STATE              : 1  STOPPED", true},
        {kMissing, false, true, std::nullopt, false},
        {kExists, true, false, std::nullopt, false},
        {"[SC] CreateService FAILED: Service ALREADY EXISTS", true, false, std::nullopt, false},
        {kDenied, false, false, std::nullopt, false},
        {"  STATE\r\n", false, false, "STATE", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        EXPECT_EQ(serviceAlreadyExists(c.output), c.exists);
        EXPECT_EQ(serviceMissing(c.output), c.missing);
        EXPECT_EQ(scQueryStateLine(c.output), c.state);
        EXPECT_EQ(parseDriverServiceQuery(c.output), c.driver);
    }
    // The path is put in quotes with or without spaces, as the install test also shows, and
    // -service follows the closing quote.
    EXPECT_EQ(serviceCommandLine("C:\\Program Files\\Veltrano\\veltrano.exe"),
              "\"C:\\Program Files\\Veltrano\\veltrano.exe\" -service");
}

// With no replies scripted, every sc.exe call answers exit 0 and empty output, so install runs
// create, description and start; the callback sees two steps.
TEST(ScControl, InstallCreatesDescribesAndStarts) {
    RecordingCommandRunner runner;
    std::vector<std::string> steps;
    ScControl sc(runner, [&](std::string_view, std::string_view s) { steps.emplace_back(s); });
    auto r = sc.install("C:\\V\\veltrano.exe");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, "Veltrano service installed and started.");
    EXPECT_EQ(argLists(runner),
              (std::vector<std::vector<std::string>>{
                  {"create", "Veltrano", "binPath=", "\"C:\\V\\veltrano.exe\" -service",
                   "start=", "auto", "DisplayName=", "Veltrano"},
                  {"description", "Veltrano",
                   "Veltrano connection bonding: virtual adapter, link manager, split downloader "
                   "and torrents."},
                  {"start", "Veltrano"},
              }));
    EXPECT_EQ(steps, (std::vector<std::string>{"creating the service", "starting the service"}));
}

TEST(ScControl, AnExistingServiceIsUpdatedOrSaysWhyNot) {
    RecordingCommandRunner runner;
    // Exit 1073 with the already-exists text turns install into an update: stop, then queries
    // until STOPPED, then config and start.
    runner.addReply(out(kExists, 1073));
    runner.addReply(out(""));            // stop
    runner.addReply(out(kStopPending));  // query
    runner.addReply(out(kStopped));      // query
    // The third argument bounds the wait for the stop, as the 20ms in the refusal message below
    // shows.
    ScControl sc(runner, {}, 1s, 1ms);
    auto r = sc.install("C:\\V\\veltrano.exe");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "Veltrano service updated to v39 and started.");
    const auto lists = argLists(runner);
    // Seven commands: create, stop, two queries, config at index 4 and start last; index 5 is not
    // checked here.
    ASSERT_EQ(lists.size(), 7u);
    EXPECT_EQ(lists[4], (std::vector<std::string>{"config", "Veltrano",
                                                  "binPath=", "\"C:\\V\\veltrano.exe\" -service",
                                                  "start=", "auto"}));
    EXPECT_EQ(lists[6], (std::vector<std::string>{"start", "Veltrano"}));

    RecordingCommandRunner stuck;
    stuck.addReply(out(kExists, 1073));
    stuck.addReply(out(""));
    // Every query within the 20ms wait sees RUNNING, so the stop times out and install returns an
    // error.
    for (int i = 0; i < 1000; ++i) stuck.addReply(out(kRunning));
    ScControl old(stuck, {}, 20ms, 1ms);
    auto refused = old.install("C:\\V\\veltrano.exe");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(),
              "service is still running the old version and would not stop: service did not stop "
              "within 20ms. Stop it from the Services panel, then hit Install service again.");
    for (const auto& args : argLists(stuck)) EXPECT_NE(args[0], "config");  // left as it was

    RecordingCommandRunner denied;
    // A refused create comes back with the exit status and sc.exe's full output.
    denied.addReply(out(kDenied, 5));
    ScControl d(denied, {});
    EXPECT_EQ(d.install("C:\\V\\veltrano.exe").error().message(),
              std::string("sc.exe create failed (run as administrator): exit status 5 (") +
                  kDenied + ")");
}

TEST(ScControl, StatusStartStopAndDelete) {
    RecordingCommandRunner runner;
    // Four queries in turn, answered running, stopped, missing and denied: the first flag is false
    // only for the missing service, the second true only for the running one.
    runner.addReply(out(kRunning));
    runner.addReply(out(kStopped));
    runner.addReply(out(kMissing, 1060));
    runner.addReply(out(kDenied, 5));
    ScControl sc(runner, {});
    EXPECT_EQ(sc.status(), (ServiceStatus{true, true}));
    EXPECT_EQ(sc.status(), (ServiceStatus{true, false}));
    EXPECT_EQ(sc.status(), (ServiceStatus{false, false}));
    // The error quotes sc.exe's output with its trailing blank lines trimmed.
    EXPECT_EQ(sc.status().error().message(),
              "could not check the service (sc.exe query failed: exit status 5 — [SC] "
              "OpenSCManager FAILED 5:\r\n\r\nAccess is denied.)");

    RecordingCommandRunner ops;
    // start on a missing service adds a hint to install first; stop with exit 0 succeeds;
    // uninstall runs stop then delete, and deleting a missing service fails.
    ops.addReply(out(kMissing, 1060));  // start
    ops.addReply(out(""));              // stop
    ops.addReply(out(""));              // uninstall: stop
    ops.addReply(out(kMissing, 1060));  // uninstall: delete
    ScControl o(ops, {});
    EXPECT_EQ(o.start().error().message(),
              "could not start the service: exit status 1060 ([SC] "
              "EnumQueryServicesStatus:OpenService FAILED 1060:\r\n\r\nThe specified service does "
              "not exist as an installed service.). If the service is not installed, install it "
              "first.");
    EXPECT_TRUE(o.stop());
    EXPECT_TRUE(o.uninstall().error().message().starts_with(
        "sc.exe delete failed (run as administrator): exit status 1060 ("));
    EXPECT_EQ(argLists(ops), (std::vector<std::vector<std::string>>{{"start", "Veltrano"},
                                                                    {"stop", "Veltrano"},
                                                                    {"stop", "Veltrano"},
                                                                    {"delete", "Veltrano"}}));
}

// The query after RUNNING finds the service missing, which counts as stopped, so the wait ends
// after exactly two queries.
TEST(ScControl, WaitCountsAGoneServiceAsStopped) {
    RecordingCommandRunner runner;
    runner.addReply(out(kRunning));
    runner.addReply(out(kMissing, 1060));
    ScControl sc(runner, {}, 1s, 1ms);
    EXPECT_TRUE(sc.waitServiceStopped(1s));
    EXPECT_EQ(runner.commands().size(), 2u);
}

}  // namespace
}  // namespace veltrano
