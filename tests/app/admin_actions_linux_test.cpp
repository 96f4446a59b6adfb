// The six administrative actions: the command line's one-shot run, the
// page's endpoints (in this process and through an elevated copy), and the
// elevated copy itself started through a fake pkexec.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdlib>
#include <future>
#include <optional>

#include "app/admin_actions.h"
#include "app/api.h"
#include "app/run_modes.h"
#include "common/files.h"
#include "common/json.h"
#include "support/loopback_api.h"
#include "support/recording_command_runner.h"
#include "support/temp_dir.h"
#include "system/elevate.h"
#include "system/systemd_control.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Builds a reply for the recording runner: the command's output text and its exit code, 0 unless
// given.
CommandOutput out(std::string text, int code = 0) { return CommandOutput{std::move(text), code}; }

// Points the temporary folder, where the progress and result files go, at a
// folder of the test's own.
class ScopedTmpDir {
public:
    // Remembers any existing TMPDIR so the destructor can restore it, or unset it if there was
    // none, instead of leaving the test's folder in place.
    explicit ScopedTmpDir(const std::filesystem::path& dir) {
        if (const char* old = std::getenv("TMPDIR")) old_ = old;
        ::setenv("TMPDIR", dir.c_str(), 1);
    }
    ~ScopedTmpDir() {
        if (old_) {
            ::setenv("TMPDIR", old_->c_str(), 1);
        } else {
            ::unsetenv("TMPDIR");
        }
    }

private:
    // Empty when TMPDIR was not set before the test.
    std::optional<std::string> old_;
};

class AdminActionsTest : public ::testing::Test {
protected:
    // The layout given to service_ needs etc and run under the test's folder;
    // StatusLogAndLastAttempt later removes run to act as a machine without systemd.
    AdminActionsTest() {
        std::filesystem::create_directories(dir_ / "etc");
        std::filesystem::create_directories(dir_ / "run");
    }

    // Built on first use. Its callbacks capture this and read the fixture's fields when called, so
    // a test can change driverInstall_, present_ and the others at any time, before or after the
    // first call.
    AdminActions& actions() {
        if (!actions_) {
            actions_ = std::make_unique<AdminActions>(AdminDeps{
                .service = service_,
                .driverState = driverState_,
                .executablePath = [] { return Result<std::filesystem::path>("/opt/v/veltrano"); },
                .installDriver = [this] { return driverInstall_; },
                .removeDevice = [this] { return deviceRemoval_; },
                .driverVersion = [this] { return version_; },
                .driverPresent = [this] { return present_; },
                .progress = writeProgress,
            });
        }
        return *actions_;
    }

    // "(none)" stands in for a missing progress file so a failed expectation shows why.
    std::string progress(const std::string& action) {
        auto text = readFile(elevatedProgressPath(action));
        return text ? *text : std::string("(none)");
    }
    // A missing result file gives a null Json, which never equals an expected result object.
    Json result(const std::string& action) {
        auto text = readFile(elevatedResultPath(action));
        return text ? Json::parse(*text) : Json();
    }

    TempDir dir_;
    // Declared after dir_, so TMPDIR points at a folder that already exists, and restored before
    // that folder is removed, because members are destroyed in reverse order.
    ScopedTmpDir tmp_{dir_.path()};
    RecordingCommandRunner runner_;
    // Runs systemctl through runner_, so tests queue replies with addReply and check what ran with
    // commands(); its etc and run folders are the test's.
    SystemdControl service_{runner_, writeProgress, SystemdLayout{dir_ / "etc", dir_ / "run"}, 50ms,
                            1ms};
    DriverStateFile driverState_{dir_ / "driver.json"};
    Result<void> driverInstall_;
    // A missing device is the default, and uninstall-driver still succeeds with it, as the
    // one-shot table shows.
    Result<void> deviceRemoval_ = fail(ErrorKind::notFound, "no adapter named Veltrano");
    std::string version_ = "tun (kernel 6.1.0)";
    bool present_ = true;
    std::unique_ptr<AdminActions> actions_;
};

TEST_F(AdminActionsTest, OneShotReportsEachActionThroughItsFiles) {
    // For each action: the runner replies to queue, the expected exit status, the result message
    // and the last progress step.
    const struct {
        const char* action;
        std::vector<CommandOutput> replies;
        int status;
        const char* message;  // the result's message (the error text on failure)
        const char* lastStep;
    } cases[] = {
        {"install-service", {}, 0, "Veltrano service installed and started.", "done"},
        {"start-service",
         {out("Job failed\n", 1)},
         1,
         "could not start the service: systemctl start failed: exit status 1 (Job failed). If "
         "the service is not installed, install it first.",
         "failed: could not start the service: systemctl start failed: exit status 1 (Job "
         "failed). If the service is not installed, install it first."},
        {"stop-service",
         {out(""), out("LoadState=loaded\nActiveState=inactive\n")},
         0,
         "Veltrano service stopped.",
         "done"},
        {"uninstall-service", {}, 0, "Veltrano service removed.", "done"},
        {"install-driver",
         {},
         0,
         "The kernel's TUN/TAP driver is ready (tun (kernel 6.1.0)). The adapter device "
         "\"Veltrano\" is made when you turn the adapter ON.",
         "done"},
        {"uninstall-driver",
         {},
         0,
         "The Veltrano adapter device is removed. The kernel's TUN/TAP driver stays: it is part "
         "of the system, and Linux is back on its normal networking.",
         "done"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.action);
        // Replies are queued before the step runs, in the order its commands use them.
        for (const auto& reply : c.replies) runner_.addReply(reply);
        // What a former attempt left is replaced.
        ASSERT_TRUE(appendToFile(elevatedProgressPath(c.action), "00:00:00 old\n"));
        ::testing::internal::CaptureStdout();
        ::testing::internal::CaptureStderr();
        // oneShot runs the step as the command line does, returning an exit status; stdout and
        // stderr are captured to check what it printed.
        const int status = oneShot(c.action, *actions().oneShotStep(c.action));
        const std::string stdoutText = ::testing::internal::GetCapturedStdout();
        const std::string stderrText = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, c.status);
        const std::string p = progress(c.action);
        EXPECT_EQ(p.find("old"), std::string::npos) << p;
        // A progress line starts with an eight-character time such as "00:00:00", so characters 8
        // to 17 hold the first step's text " starting\n", ten characters in all.
        EXPECT_EQ(p.substr(8, 10), " starting\n") << p;
        // The last step is "done" on success, or "failed: " followed by the same message the
        // result file holds.
        EXPECT_NE(p.find(std::string(" ") + c.lastStep + "\n"), std::string::npos) << p;
        EXPECT_EQ(result(c.action), (Json{{"ok", c.status == 0}, {"message", c.message}}));
        // Success prints the message to stdout; failure prints "action: message" to stderr.
        if (c.status == 0) {
            EXPECT_EQ(stdoutText, std::string(c.message) + "\n");
        } else {
            EXPECT_EQ(stderrText, std::string(c.action) + ": " + c.message + "\n");
        }
    }
    // The driver's actions left their state behind.
    EXPECT_EQ(driverState_.load(), (DriverState{false, ""}));
}

TEST_F(AdminActionsTest, DriverStatusFallsBackToDriverJson) {
    // With no live presence and no live version, only driver.json can show the driver as
    // installed.
    present_ = false;
    version_ = "";
    EXPECT_FALSE(actions().driverStatus(false).installed);
    ASSERT_TRUE(driverState_.save({true, "tun 1.6"}));
    // The state file is written as indented JSON with two-space indents.
    EXPECT_EQ(*readFile(dir_ / "driver.json"),
              "{\n  \"installed\": true,\n  \"version\": \"tun 1.6\"\n}");
    const DriverStatus saved = actions().driverStatus(false);
    EXPECT_TRUE(saved.installed);
    EXPECT_EQ(saved.version, "tun 1.6");
    // A live version wins over the file's; a running adapter proves the driver.
    version_ = "tun (kernel 6.1.0)";
    EXPECT_EQ(actions().driverStatus(false).version, "tun (kernel 6.1.0)");
    ASSERT_TRUE(driverState_.save({false, ""}));
    EXPECT_TRUE(actions().driverStatus(true).installed);
}

TEST_F(AdminActionsTest, DriverFailuresAreWrappedAndAMissingDeviceIsNone) {
    // A failed install is prefixed with "could not install the driver: " and writes no state file.
    driverInstall_ = fail("cannot open /dev/net/tun: No such device");
    auto installed = actions().installDriver();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message(),
              "could not install the driver: cannot open /dev/net/tun: No such device");
    EXPECT_FALSE(std::filesystem::exists(dir_ / "driver.json"));

    ASSERT_TRUE(driverState_.save({true, "x"}));
    // The default notFound removal still counts as success and clears the saved state, while an
    // inUse failure is wrapped with a prefix and a hint.
    EXPECT_TRUE(actions().uninstallDriver());
    EXPECT_EQ(driverState_.load(), (DriverState{false, ""}));
    deviceRemoval_ = fail(ErrorKind::inUse, "the adapter Veltrano belongs to process 7");
    auto removed = actions().uninstallDriver();
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message(),
              "could not remove the driver: the adapter Veltrano belongs to process 7 (if the "
              "adapter was already gone, there is nothing left to remove)");
}

// The endpoints against the real server: methods, the in-process and the
// elevated paths, and the read-only answers.
class SystemApiTest : public AdminActionsTest {
protected:
    // Registers the system routes with fake callbacks. isAdmin reads admin_ on each request,
    // stopAdapter counts its calls, runElevated records the action name and returns
    // elevatedResult_, and the log is fixed text.
    void serve() {
        RouteTable routes;
        addSystemRoutes(routes, SystemApiContext{
                                    .actions = actions(),
                                    .isAdmin = [this] { return admin_; },
                                    .stopAdapter = [this] { ++adapterStops_; },
                                    .adapterRunning = [] { return false; },
                                    .runElevated =
                                        [this](const std::string& action) {
                                            elevated_.push_back(action);
                                            return elevatedResult_;
                                        },
                                    .readServiceLog =
                                        [] {
                                            return ServiceLogContent{"=== log ===\n", true, ""};
                                        },
                                    .tasks = tasks_,
                                    .inProcessTimeout = 5s,
                                });
        api_ = std::make_unique<testing::LoopbackApi>(std::move(routes));
        ASSERT_TRUE(api_->serving());
    }
    // Gives (0, "") when no response came, so a server that did not answer shows up as status 0.
    std::pair<int, std::string> get(const std::string& path) {
        auto r = api_->client()->Get(path.c_str());
        return r ? std::pair(r->status, r->body) : std::pair(0, std::string());
    }

    bool admin_ = true;
    int adapterStops_ = 0;
    std::vector<std::string> elevated_;
    Result<std::string> elevatedResult_ = std::string("done elsewhere");
    TaskGroup tasks_;
    std::unique_ptr<testing::LoopbackApi> api_;
};

TEST_F(SystemApiTest, ActionsAnswerByPathAndMethod) {
    serve();
    // A GET on each of the six action paths gets 405 without running any command.
    for (const char* path : {"/api/driver/install", "/api/driver/uninstall", "/api/service/install",
                             "/api/service/uninstall", "/api/service/start", "/api/service/stop"}) {
        EXPECT_EQ(get(path), (std::pair<int, std::string>(405, "POST only\n"))) << path;
    }
    EXPECT_TRUE(runner_.commands().empty());

    // In this process: success, then a failure as 409.
    auto ok = api_->post("/api/service/install", "");
    EXPECT_EQ(ok.first, 200);
    EXPECT_EQ(Json::parse(ok.second),
              (Json{{"ok", true},
                    {"message",
                     "Veltrano service installed and started. Closing this window no longer "
                     "stops the adapter."}}));
    EXPECT_NE(progress("install-service").find(" starting (in this process — already admin)\n"),
              std::string::npos);
    // The queued failing reply makes systemctl start fail, which the in-process path answers with
    // 409 and the error text.
    runner_.addReply(out("Job failed\n", 1));
    auto failed = api_->post("/api/service/start", "");
    EXPECT_EQ(failed.first, 409);
    EXPECT_TRUE(failed.second.starts_with("could not start the service: ")) << failed.second;

    auto driver = api_->post("/api/driver/install", "");
    EXPECT_EQ(driver.first, 200);
    EXPECT_EQ(Json::parse(driver.second)["version"], "tun (kernel 6.1.0)");
    EXPECT_EQ(api_->post("/api/driver/uninstall", "").first, 200);
    EXPECT_EQ(adapterStops_, 1);  // the adapter stops before its device goes

    // Without the rights: through the elevated copy, its refusal as 403.
    admin_ = false;
    auto elevated = api_->post("/api/service/stop", "");
    EXPECT_EQ(elevated.first, 200);
    EXPECT_EQ(Json::parse(elevated.second), (Json{{"ok", true}, {"message", "done elsewhere"}}));
    elevatedResult_ = fail(ErrorKind::denied, "the approval request (pkexec) was declined");
    EXPECT_EQ(api_->post("/api/service/uninstall", ""),
              (std::pair<int, std::string>(403, "the approval request (pkexec) was declined\n")));
    // runElevated receives the action names, not the command-line flags.
    EXPECT_EQ(elevated_, (std::vector<std::string>{"stop-service", "uninstall-service"}));
}

TEST_F(SystemApiTest, AnInProcessStepThatOutlivesTheWaitIsReportedNotCancelled) {
    // The step blocks on a shared future, so it is still running when the 20 ms wait ends.
    std::promise<void> release;
    auto released = release.get_future().share();
    TaskGroup tasks;
    auto r = runAdminStepInProcess(
        "install-driver",
        [&]() -> Result<std::string> {
            writeProgress("install-driver", "loading the module");
            released.wait();
            return std::string("late");
        },
        tasks, 20ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::timedOut);
    // The wait of 20 ms is reported in whole seconds, so the message says 0 seconds.
    EXPECT_NE(r.error().message().find("still running after 0 seconds"), std::string::npos);
    EXPECT_NE(r.error().message().find("Last step it reported: \"" +
                                       lastProgressLine("install-driver") + "\""),
              std::string::npos)
        << r.error().message();
    // Releasing the step and joining tasks lets it finish in the background; it then writes its
    // own result, so it was not cancelled.
    release.set_value();
    tasks.join();
    EXPECT_EQ(result("install-driver"), (Json{{"ok", true}, {"message", "late"}}));
}

TEST_F(SystemApiTest, StatusLogAndLastAttempt) {
    serve();
    // The queued show reply, loaded and active, makes installed and running both true.
    runner_.addReply(out("LoadState=loaded\nActiveState=active\n"));
    EXPECT_EQ(Json::parse(get("/api/service/status").second),
              (Json{{"installed", true}, {"running", true}, {"admin", true}}));
    // Without the run folder, status answers 503 instead of a result.
    std::filesystem::remove(dir_ / "run");
    const auto noSystemd = get("/api/service/status");
    EXPECT_EQ(noSystemd.first, 503);
    EXPECT_TRUE(noSystemd.second.starts_with("systemd does not run this machine"))
        << noSystemd.second;

    EXPECT_EQ(Json::parse(get("/api/service/log").second),
              (Json{{"exists", true}, {"log", "=== log ===\n"}, {"error", ""}}));
    EXPECT_EQ(Json::parse(get("/api/driver/status").second),
              (Json{{"present", true},
                    {"installed", true},
                    {"version", "tun (kernel 6.1.0)"},
                    {"admin", true},
                    {"embedded", true}}));

    // A result and a progress line are written for start-service; last-attempt then lists all six
    // actions in a fixed order, each with found flags and the raw file texts.
    ASSERT_TRUE(writeElevatedResult("start-service", true, "started"));
    writeProgress("start-service", "starting");
    const Json attempts = Json::parse(get("/api/driver/last-attempt").second)["attempts"];
    ASSERT_EQ(attempts.size(), 6u);
    const char* order[] = {"install-driver",    "uninstall-driver", "install-service",
                           "uninstall-service", "start-service",    "stop-service"};
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(attempts[i]["action"], order[i]);
    // Nothing was written for install-driver, so both flags are false and both texts are empty.
    EXPECT_EQ(attempts[0], (Json{{"action", "install-driver"},
                                 {"progressFound", false},
                                 {"progress", ""},
                                 {"resultFound", false},
                                 {"result", ""}}));
    // The result is given as the file's compact JSON text, not as an object.
    EXPECT_EQ(attempts[4]["result"], R"({"ok":true,"message":"started"})");
    EXPECT_TRUE(attempts[4]["progress"].get<std::string>().ends_with(" starting\n"));
}

// The elevated copy for real: the built program started through a fake
// pkexec on the way, which either runs it or refuses.
class ElevatedCopy : public AdminActionsTest {
protected:
    // A runner that sends "pkexec" to a script of the test's own.
    class FakePkexecRunner final : public CommandRunner {
    public:
        explicit FakePkexecRunner(std::filesystem::path script) : script_(std::move(script)) {}
        // Only a program named "pkexec" is replaced; its arguments are passed unchanged, so the
        // script receives the elevated command line as "$@".
        Result<CommandOutput> run(const Command& command) override {
            Command c = command;
            if (c.program == "pkexec") c.program = script_.string();
            return real_->run(c);
        }

    private:
        std::filesystem::path script_;
        std::unique_ptr<CommandRunner> real_ = makeSystemCommandRunner();
    };

    // Writes a shell script and makes it executable with mode 0755.
    std::filesystem::path script(const std::string& name, const std::string& body) {
        const auto path = dir_ / name;
        EXPECT_TRUE(writeFileAtomic(path, "#!/bin/sh\n" + body));
        std::filesystem::permissions(path, std::filesystem::perms(0755));
        return path;
    }
};

TEST_F(ElevatedCopy, RunsTheCopyWithTheActionsFlagAndReadsItsResult) {
    std::filesystem::create_directories(dir_ / "bin");
    // The copy's systemctl is a fake that records what it was asked; its
    // systemd runs in a folder of the test's.
    script("bin/systemctl",
           "echo \"$*\" >> " + (dir_ / "systemctl.log").string() +
               "\n[ \"$1\" = show ] && printf 'LoadState=not-found\\nActiveState=inactive\\n'\n"
               "exit 0\n");
    // exec replaces the shell with the command, so the copy's output and exit status are the
    // script's own.
    const auto runs = script("pkexec-runs", "export VELTRANO_SYSTEMD_ROOT=" + dir_.path().string() +
                                                "/root\nexport PATH=" + (dir_ / "bin").string() +
                                                ":$PATH\nexec \"$@\"\n");
    // Both systemd folders exist under root but no unit file does, so the later uninstall finds
    // nothing to remove.
    std::filesystem::create_directories(dir_ / "root/run/systemd/system");
    std::filesystem::create_directories(dir_ / "root/etc/systemd/system");

    FakePkexecRunner runner(runs);
    // VELTRANO_BINARY is the built program, run through the script with the -stop-service flag and
    // a 60-second limit.
    auto r = runElevatedSelf("stop-service", {"-stop-service"}, runner, VELTRANO_BINARY, 60s);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r, "Veltrano service stopped.");
    // The log shows the stop followed by a show that checks the resulting state.
    EXPECT_EQ(*readFile(dir_ / "systemctl.log"),
              "stop veltrano.service\nshow -p LoadState,ActiveState veltrano.service\n");
    EXPECT_NE(progress("stop-service").find(" stopping the service\n"), std::string::npos);

    // The copy's own failure comes back as the error, its text exactly.
    auto failed =
        runElevatedSelf("uninstall-service", {"-uninstall-service"}, runner, VELTRANO_BINARY, 60s);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "the Veltrano service is not installed (there is no " +
                                            dir_.path().string() +
                                            "/root/etc/systemd/system/veltrano.service)");
}

TEST_F(ElevatedCopy, ARefusalOrAMissingPkexecSaysWhy) {
    // The script writes "Not authorized" and exits 126, which comes back as a denied error telling
    // the user what to do next.
    FakePkexecRunner refusing(script("pkexec-refuses", "echo 'Not authorized' >&2\nexit 126\n"));
    auto refused =
        runElevatedSelf("install-service", {"-install-service"}, refusing, VELTRANO_BINARY, 60s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::denied);
    EXPECT_EQ(refused.error().message(),
              "the approval request (pkexec) was declined, so the install-service step did not "
              "run. Use the button again and approve it, or run Veltrano as root (sudo veltrano) "
              "and try again");

    // The path does not exist, so starting it fails, and the message says pkexec is not installed.
    FakePkexecRunner missing(dir_ / "no-such-pkexec");
    auto none = runElevatedSelf("start-service", {"-start-service"}, missing, VELTRANO_BINARY, 60s);
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().message().starts_with(
        "could not start the elevated step (pkexec is not installed: "))
        << none.error().message();

    // A copy that ends without writing its result.
    FakePkexecRunner silent(script("pkexec-silent", "exit 0\n"));
    auto left = runElevatedSelf("stop-service", {"-stop-service"}, silent, VELTRANO_BINARY, 60s);
    ASSERT_FALSE(left);
    EXPECT_TRUE(
        left.error().message().starts_with("the elevated step finished but left no result"));
}

}  // namespace
}  // namespace veltrano
