// The start-up wiring of the App with every system seam faked: which modes
// switch the adapter on, and the order of the steps a service logs.
#include "app/app.h"

#include <gtest/gtest.h>

#include "common/files.h"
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
    void SetUp() override {
        previous_ = std::filesystem::current_path();
        std::filesystem::current_path(dir_.path());
    }
    void TearDown() override {
        if (app_) app_->shutdown();
        app_.reset();
        std::filesystem::current_path(previous_);
    }

    App& start(bool serviceMode) {
        AppEnv env{box_, interfaces_, log_, {}};
        env.commandRunner = [] { return std::make_unique<RecordingCommandRunner>(); };
        env.netConfig = [](CommandRunner&) -> std::unique_ptr<NetConfig> {
            return std::make_unique<testing::FakeNet>();
        };
        env.adapterPlatform = [this](AdapterDeps deps) {
            deps.tapInstall = [] { return Result<void>{}; };
            deps.openTap = [this](const std::string&) -> Result<std::unique_ptr<TapDevice>> {
                return std::make_unique<testing::FakeTap>(tapCloses_);
            };
            deps.openDivert = [](std::string_view) -> Result<std::unique_ptr<DivertHandle>> {
                return std::make_unique<testing::FakeDivert>();
            };
            return deps;
        };
        env.adapterExists = [](const std::string&) { return false; };
        env.probe = [](std::string) -> ProbeFn {
            return [](const Link&) { return HealthResult{true, 5}; };
        };
        env.executablePath = [this] { return Result<std::filesystem::path>(dir_ / "veltrano"); };
        if (serviceMode) log_.start();
        app_ = std::make_unique<App>(std::move(env));
        app_->setServiceMode(serviceMode);
        auto r = app_->setup(0, "127.0.0.1");
        EXPECT_TRUE(r) << r.error().message();
        return *app_;
    }
    std::string logText() const { return log_.read().content; }

    testing::TempDir dir_;
    std::filesystem::path previous_;
    testing::FakeSecretBox box_;
    testing::FakeInterfaceSource interfaces_;
    ServiceLog log_{dir_ / "service.log"};
    std::atomic<int> tapCloses_{0};
    std::unique_ptr<App> app_;
};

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
        std::filesystem::remove(dir_ / "adapter.json");
        if (c.leftOn) {
            ASSERT_TRUE(writeFileAtomic(dir_ / "adapter.json", *c.leftOn
                                                                   ? "{\"enabled\": true}\n"
                                                                   : "{\"enabled\": false}\n"));
        }
        App& app = start(c.serviceMode);
        ASSERT_NE(app.adapter(), nullptr) << c.what;
        EXPECT_EQ(app.adapter()->isRunning(), c.running) << c.what;
        app_->shutdown();
        app_.reset();
    }
}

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
        const size_t found = log.find(" " + step, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << step << "\n" << log;
        at = found + step.size();
    }
}

}  // namespace
}  // namespace veltrano
