// The start-up wiring of the App with every system seam faked: which modes
// switch the adapter on, and the order of the steps a service logs.
#include "app/app.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "app/desktop_window.h"
#include "app/run_modes.h"
#include "app/version.h"
#include "common/files.h"
#include "common/http_server.h"
#include "support/fake_adapter.h"
#include "support/fake_interfaces.h"
#include "support/fake_secret_box.h"
#include "support/recording_command_runner.h"
#include "support/temp_dir.h"

namespace veltrano {
namespace {

// Runs the test in its own folder, which the App takes as its working folder
// and (for a service) as the folder of its executable.
class AppSetup : public ::testing::Test {
protected:
    // Moves into the fresh temporary folder, so adapter.json, profiles.json and the service log
    // all land there; TearDown moves back.
    void SetUp() override {
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
    }
    // The App is shut down and destroyed while the working folder is still the test's own, and
    // only then is the previous folder restored.
    void TearDown() override {
        if (app_) app_->shutdown();
        app_.reset();
        std::filesystem::current_path(previous_);
    }

    // The App's seams, all fakes; the browser only records what it is asked
    // to open.
    AppEnv fakeEnv() {
        // Built from fixture members; each factory assigned below replaces one system dependency
        // with a fake.
        AppEnv env{box_, interfaces_, log_, {}};
        env.commandRunner = [] { return std::make_unique<RecordingCommandRunner>(); };
        env.netConfig = [](CommandRunner&) -> std::unique_ptr<NetConfig> {
            return std::make_unique<testing::FakeNet>();
        };
        // Keeps the deps the App passes in but swaps the driver install and the TAP and divert
        // openers for fakes. openTap fails while tapFails_ is set; otherwise it hands out a tap
        // that counts its closes in tapCloses_.
        env.adapterPlatform = [this](AdapterDeps deps) {
            deps.tapInstall = [] { return Result<void>{}; };
            deps.openTap = [this](const std::string&) -> Result<std::unique_ptr<TapDevice>> {
                if (tapFails_) return fail("no TAP device here");
                return std::make_unique<testing::FakeTap>(tapCloses_);
            };
            deps.openDivert = [](const CaptureSpec&) -> Result<std::unique_ptr<DivertHandle>> {
                return std::make_unique<testing::FakeDivert>();
            };
            return deps;
        };
        // No device ever exists before the App makes one.
        env.adapterExists = [](const std::string&) { return false; };
        // Every link probe reports success.
        env.probe = [](std::string) -> ProbeFn {
            return [](const Link&) { return HealthResult{true, 5}; };
        };
        // Claims the executable sits in the test folder; the service-log test expects exactly this
        // path after "exe: ".
        env.executablePath = [this] { return Result<std::filesystem::path>(dir_ / "veltrano"); };
        // Each URL is recorded before the outcome is chosen, so tests count attempts even when
        // opening fails. noDisplay_ is checked first and yields the unavailable kind, which the
        // no-display test relies on.
        env.openBrowserFunc = [this](const std::string& url) -> Result<void> {
            opened_.push_back(url);
            if (noDisplay_) return fail(ErrorKind::unavailable, "no display here");
            if (browserFails_) return fail("no browser here");
            return {};
        };
        return env;
    }

    // The service log is started only for a service, and before the App is built, so setup's steps
    // are captured.
    App& start(bool serviceMode) {
        AppEnv env = fakeEnv();
        if (serviceMode) log_.start();
        app_ = std::make_unique<App>(std::move(env));
        // Service mode is set after construction but before setup, because the adapter cases show
        // setup's choice to start the adapter depends on it.
        app_->setServiceMode(serviceMode);
        auto r = app_->setup(0, "127.0.0.1");
        EXPECT_TRUE(r) << r.error().message();
        return *app_;
    }
    // The whole service log as one string, searched in order by the last test.
    std::string logText() const { return log_.read().content; }

    testing::TempDir dir_;
    std::filesystem::path previous_;
    testing::FakeSecretBox box_;
    testing::FakeInterfaceSource interfaces_;
    ServiceLog log_{dir_ / "service.log"};
    std::atomic<int> tapCloses_{0};
    bool tapFails_ = false;
    bool browserFails_ = false;
    bool noDisplay_ = false;
    std::vector<std::string> opened_;
    std::unique_ptr<App> app_;
};

// A desktop start always runs the adapter, whatever adapter.json says. A service runs it only when
// the file says enabled is true, and treats a missing file like one saying false.
TEST_F(AppSetup, TheAdapterIsOnAtADesktopStartAndInAServiceOnlyWhenItWasLeftOn) {
    struct Case {
        const char* what;
        bool serviceMode;
        std::optional<bool> leftOn;  // adapter.json's "enabled"; none: no file
        bool running;
    };
    const Case cases[] = {
        {"desktop, first start", false, std::nullopt, true},
        {"desktop, left off", false, false, true},
        {"service, first start", true, std::nullopt, false},
        {"service, left off", true, false, false},
        {"service, left on", true, true, true},
    };
    for (const Case& c : cases) {
        // Every case begins without the file, so no case inherits the previous case's setting.
        std::filesystem::remove(dir_ / "adapter.json");
        if (c.leftOn) {
            ASSERT_TRUE(writeFileAtomic(dir_ / "adapter.json", *c.leftOn
                                                                   ? "{\"enabled\": true}\n"
                                                                   : "{\"enabled\": false}\n"));
        }
        App& app = start(c.serviceMode);
        ASSERT_NE(app.adapter(), nullptr) << c.what;
        EXPECT_EQ(app.adapter()->isRunning(), c.running) << c.what;
        // Shut down and reset inside the loop so the next case builds a fresh App in the same
        // folder.
        app_->shutdown();
        app_.reset();
    }
}

// The test page is opened exactly once when a desktop start got the adapter running. A failing TAP
// open prevents it, and a service never opens it, even with the adapter left on.
TEST_F(AppSetup, TheTestPageOpensOnlyWhenADesktopStartSwitchedTheAdapterOn) {
    struct Case {
        const char* what;
        bool serviceMode;
        std::optional<bool> leftOn;
        bool tapFails;
        size_t opened;
    };
    const Case cases[] = {
        {"desktop, first start", false, std::nullopt, false, 1},
        {"desktop, left on", false, true, false, 1},
        {"desktop, the adapter does not start", false, std::nullopt, true, 0},
        {"service, left on", true, true, false, 0},
        {"service, first start", true, std::nullopt, false, 0},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(dir_ / "adapter.json");
        if (c.leftOn) {
            // Only an enabled file is ever written here; no case has leftOn set to false.
            ASSERT_TRUE(writeFileAtomic(dir_ / "adapter.json", "{\"enabled\": true}\n"));
        }
        tapFails_ = c.tapFails;
        opened_.clear();
        start(c.serviceMode);
        EXPECT_EQ(opened_.size(), c.opened) << c.what;
        for (const auto& url : opened_) EXPECT_EQ(url, kTestPageUrl) << c.what;
        app_->shutdown();
        app_.reset();
    }
}

// The page is asked for twice, but the browser is called once, and the outcome line appears once
// on stderr: either success or the browser's own error message.
TEST_F(AppSetup, TheTestPageIsTriedOnceAndItsOutcomeGoesToTheConsole) {
    struct Case {
        const char* what;
        bool browserFails;
        std::string line;
    };
    const Case cases[] = {
        {"opened", false, std::string("test page opened: ") + kTestPageUrl},
        {"no browser", true, "could not open the test page: no browser here"},
    };
    for (const Case& c : cases) {
        browserFails_ = c.browserFails;
        opened_.clear();
        App app(fakeEnv());
        ::testing::internal::CaptureStderr();
        app.maybeOpenTestPage();
        app.maybeOpenTestPage();
        const std::string err = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(opened_, std::vector<std::string>{kTestPageUrl}) << c.what;
        // Matched together with its newline so the line stands on its own.
        EXPECT_NE(err.find(c.line + "\n"), std::string::npos) << c.what << ": " << err;
        // The second call writes nothing either.
        EXPECT_EQ(err.find(c.line), err.rfind(c.line)) << c.what << ": " << err;
    }
}

// An unavailable error still counts as one attempt, but unlike a plain failure it writes nothing
// that mentions the test page.
TEST_F(AppSetup, WithoutADisplayTheConsoleSaysNothingAboutTheTestPage) {
    noDisplay_ = true;
    App app(fakeEnv());
    ::testing::internal::CaptureStderr();
    app.maybeOpenTestPage();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(opened_, std::vector<std::string>{kTestPageUrl});
    EXPECT_EQ(err.find("test page"), std::string::npos) << err;
}

TEST_F(AppSetup, TheConsoleNamesTheVersionAtAutoOnAndWhatWasRemovedAtShutdown) {
    struct Case {
        const char* what;
        bool serviceMode;  // a service's first start leaves the adapter off
        const char* atStart;
        const char* atShutdown;
    };
    // The expectation is built from kVersion at run time so it follows whatever version the build
    // carries.
    const std::string autoOn = "adapter auto-on (" + std::string(kVersion) + ")";
    const Case cases[] = {
        {"adapter on", false, autoOn.c_str(),
         "the adapter is off: its routes, its policy, firewall and capture rules and its "
         "address are removed, and its device is closed"},
        {"adapter off", true, nullptr, "the adapter was off: nothing of it to remove"},
    };
    // A desktop start logs the auto-on line with the version. Shutdown, called twice, prints one
    // stopped line that lists what was removed, or says there was nothing when the adapter never
    // ran.
    for (const Case& c : cases) {
        ::testing::internal::CaptureStderr();
        App& app = start(c.serviceMode);
        const std::string started = ::testing::internal::GetCapturedStderr();
        if (c.atStart) {
            EXPECT_NE(started.find(std::string(c.atStart) + "\n"), std::string::npos)
                << c.what << ": " << started;
        }
        ::testing::internal::CaptureStderr();
        app.shutdown();
        app.shutdown();
        const std::string stopped = ::testing::internal::GetCapturedStderr();
        // The stopped line also names the address the UI was bound to, taken from app.bind().
        const std::string line = std::string("Veltrano stopped — ") + c.atShutdown +
                                 "; the UI at http://" + app.bind() + " is closed\n";
        EXPECT_NE(stopped.find(line), std::string::npos) << c.what << ": " << stopped;
        EXPECT_EQ(stopped.find("Veltrano stopped"), stopped.rfind("Veltrano stopped"))
            << c.what << ": once only";
        app_.reset();
    }
}

// A window that is "closed" as soon as it ran `whileOpen`.
class FakeWindow final : public DesktopWindow {
public:
    // run calls whileOpen with the URL and returns at once, as if the window were closed straight
    // away; close and missingNotice do nothing.
    explicit FakeWindow(std::function<void(const std::string&)> whileOpen)
        : whileOpen_(std::move(whileOpen)) {}
    Result<void> run(const std::string& url) override {
        whileOpen_(url);
        return {};
    }
    void close() override {}
    WindowNotice missingNotice(const std::string&, const Error&) const override { return {}; }

private:
    std::function<void(const std::string&)> whileOpen_;
};

// Binds a throwaway server to port 0, which lets the system choose, and reports the port it got,
// for tests that need a known port before the App binds.
int freePort() {
    HttpServer probe{RouteTable{}};
    EXPECT_TRUE(probe.bind("127.0.0.1:0"));
    return probe.port();
}

// While the window runs, the back end must answer at its URL. After runDesktopApp returns, it must
// not answer, and the adapter must be stopped.
TEST_F(AppSetup, ClosingTheWindowStopsTheBackEndStartedForIt) {
    const int port = freePort();
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    App app(fakeEnv());
    std::optional<bool> upWhileOpen;
    auto window = std::make_shared<FakeWindow>([&](const std::string& shown) {
        EXPECT_EQ(shown, url);
        // The probe happens while the window is open; its result is checked after runDesktopApp
        // returns.
        upWhileOpen = backendUp(shown);
    });
    ASSERT_TRUE(runDesktopApp(app, window, port, "127.0.0.1"));
    EXPECT_EQ(upWhileOpen, true);
    EXPECT_FALSE(backendUp(url)) << "the back end still serves after the window closed";
    ASSERT_NE(app.adapter(), nullptr);
    EXPECT_FALSE(app.adapter()->isRunning());
}

// A first App already serves on the agreed port. A second runDesktopApp on that port must only
// show the window at that URL, without building a back end, and must leave the first App's server
// and adapter running.
TEST_F(AppSetup, ASecondWindowLeavesTheFirstInstancesBackEndRunning) {
    const int port = freePort();
    // The first instance, serving on the agreed port.
    app_ = std::make_unique<App>(fakeEnv());
    ASSERT_TRUE(app_->setup(port, "127.0.0.1"));
    app_->serveInBackground();
    const std::string url = "http://127.0.0.1:" + std::to_string(port);
    bool up = false;
    // Polls up to 100 times at 50 ms intervals, about five seconds in all, for the background
    // server to answer.
    for (int i = 0; i < 100 && !up; ++i) {
        up = backendUp(url);
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(up);

    App second(fakeEnv());
    std::vector<std::string> shown;
    auto window = std::make_shared<FakeWindow>([&](const std::string& u) { shown.push_back(u); });
    ASSERT_TRUE(runDesktopApp(second, window, port, "127.0.0.1"));
    EXPECT_EQ(shown, std::vector<std::string>{url});
    // A null adapter shows the second instance never set up a back end.
    EXPECT_EQ(second.adapter(), nullptr) << "the second instance set up a back end of its own";
    EXPECT_TRUE(backendUp(url));
    EXPECT_TRUE(app_->adapter()->isRunning());
}

// The clean-up answers with a summary even when the device would not go: the
// device still being there after it is what fails the removal.
TEST_F(AppSetup, RemovingTheAdapterFailsWithTheSummaryWhileItsDeviceIsStillThere) {
    // exists is consumed front to back, one entry for each time the App checks whether the device
    // is there.
    struct Case {
        const char* what;
        std::vector<bool> exists;  // what each look for the device finds, in turn
        int status;
        std::string body;
    };
    // The fake clean-up reports this summary in every case. Only a device still found after the
    // clean-up turns the answer into a 409 whose body is the summary. For example, {true, true}
    // finds the device before and after, giving 409; {true, false} gives a plain ok; {false} gives
    // the already-gone note and no second look.
    const std::string summary = "Routes removed. Adapter removal: ip: Operation not permitted";
    const Case cases[] = {
        {"gone before",
         {false},
         200,
         "{\"note\":\"The adapter was already gone — nothing to remove.\",\"ok\":true}\n"},
        {"deleted", {true, false}, 200, "{\"ok\":true}\n"},
        {"left behind", {true, true}, 409, summary + "\n"},
    };
    for (const Case& c : cases) {
        auto looks = std::make_shared<std::vector<bool>>(c.exists);
        AppEnv env = fakeEnv();
        env.netConfig = [&](CommandRunner&) -> std::unique_ptr<NetConfig> {
            auto net = std::make_unique<testing::FakeNet>();
            net->cleanupSummary = summary;
            return net;
        };
        // Pops one answer per call, and reports the device as present once the list runs out. The
        // final emptiness check catches any planned look that was never made.
        env.adapterExists = [looks](const std::string& name) {
            EXPECT_EQ(name, "Veltrano");
            if (looks->empty()) return true;  // looked once more than the case says
            const bool found = looks->front();
            looks->erase(looks->begin());
            return found;
        };
        // The device never reports an owner.
        env.adapterOwner = [](const std::string&) { return std::optional<int>(); };
        const int port = freePort();
        app_ = std::make_unique<App>(std::move(env));
        ASSERT_TRUE(app_->setup(port, "127.0.0.1"));
        app_->serveInBackground();
        httplib::Client client("127.0.0.1", port);
        // The App's own access token goes out as a bearer header, which gets this plain client
        // through the gate.
        client.set_bearer_token_auth(app_->accessToken());
        auto answer = client.Post("/api/adapter/remove", "", "application/json");
        ASSERT_TRUE(answer) << c.what;
        EXPECT_EQ(answer->status, c.status) << c.what;
        EXPECT_EQ(answer->body, c.body) << c.what;
        EXPECT_TRUE(looks->empty())
            << c.what << ": the device was not looked for after the clean-up";
        app_->shutdown();
        app_.reset();
    }
}

// With adapter.json enabled, a service start must log each of these steps in this order.
TEST_F(AppSetup, AServiceLogsItsStepsInOrder) {
    ASSERT_TRUE(writeFileAtomic(dir_ / "adapter.json", "{\"enabled\": true}\n"));
    start(true);
    const std::string log = logText();
    size_t at = 0;
    for (const std::string& step : std::vector<std::string>{
             "flow registry ready", "exe: " + (dir_ / "veltrano").string(),
             "profiles loaded from " + (dir_ / "profiles.json").string(),
             std::string("downloads dir ready"), std::string("adapter created"),
             std::string("adapter was left ON — starting it"),
             std::string("adapter restored (was left on)")}) {
        // The leading space stops a step from matching inside a longer word. Each search starts
        // where the previous match ended, so a step logged earlier than its turn counts as
        // missing.
        const size_t found = log.find(" " + step, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << step << "\n" << log;
        at = found + step.size();
    }
}

}  // namespace
}  // namespace veltrano
