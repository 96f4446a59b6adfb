// The built veltrano.exe as a service of the service manager (wine's, in
// the build's own prefix): installed with sc.exe, started, serving, stopped.
#include <gtest/gtest.h>
#include <httplib.h>

#include "common/files.h"
#include "common/http_server.h"
#include "common/process.h"
#include "support/temp_dir.h"
#include "system/sc_control.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;

TEST(WindowsService, RunsUnderTheServiceManagerAndStopsOnRequest) {
    testing::TempDir dir;
    const auto exe = dir / "veltrano.exe";
    std::filesystem::copy_file(VELTRANO_BINARY, exe);
    int port = 0;
    {
        HttpServer probe{RouteTable{}};
        ASSERT_TRUE(probe.bind("127.0.0.1:0"));
        port = probe.port();
    }
    auto runner = makeSystemCommandRunner();
    auto sc = [&](std::vector<std::string> args) {
        auto r = runner->run(Command{"sc.exe", std::move(args), 30s});
        return r ? *r : CommandOutput{r.error().message(), -1};
    };
    (void)sc({"delete", "Veltrano"});  // a former run's
    const auto created = sc({"create", "Veltrano",
                             "binPath=", serviceCommandLine(exe) + " -port " + std::to_string(port),
                             "start=", "demand"});
    ASSERT_EQ(created.exitCode, 0) << created.output;
    struct Cleanup {
        std::function<void()> fn;
        ~Cleanup() { fn(); }
    } cleanup{[&] {
        (void)sc({"stop", "Veltrano"});
        (void)sc({"delete", "Veltrano"});
    }};

    const auto started = sc({"start", "Veltrano"});
    ASSERT_EQ(started.exitCode, 0) << started.output;
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(1);
    bool serving = false;
    for (int i = 0; i < 150 && !serving; ++i) {
        auto answer = client.Get("/api/version");
        serving = answer && answer->status == 200;
        if (!serving) std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(serving) << sc({"query", "Veltrano"}).output;
    ScControl control(*runner, {});
    EXPECT_EQ(control.status(), (ServiceStatus{true, true}));

    ASSERT_TRUE(control.stop());
    ASSERT_TRUE(control.waitServiceStopped(20s));
    EXPECT_EQ(control.status(), (ServiceStatus{true, false}));
    const auto log = readFile(dir / "service.log");
    ASSERT_TRUE(log);
    for (const char* step :
         {"service handler started — running the app", "UI bound on 127.0.0.1:",
          "service Stop/Shutdown received — stopping the app", "server stopped cleanly"}) {
        EXPECT_NE(log->find(step), std::string::npos) << step << "\n" << *log;
    }
}

}  // namespace
}  // namespace veltrano
