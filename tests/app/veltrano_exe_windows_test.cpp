// The built veltrano.exe, started for real.
#include <gtest/gtest.h>
#include <httplib.h>

#include "common/http_server.h"
#include "common/json.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;

testing::ChildOptions run(std::vector<std::string> argv, const std::filesystem::path& cwd) {
    testing::ChildOptions o;
    o.argv = std::move(argv);
    o.cwd = cwd;
    return o;
}

TEST(VeltranoExe, HelpAndVersionFromTheRealProgram) {
    testing::TempDir dir;
    const auto exe = dir / "veltrano.exe";
    std::filesystem::copy_file(VELTRANO_BINARY, exe);

    std::string out, err;
    EXPECT_EQ(testing::runToEnd(run({exe.string(), "-h"}, dir.path()), 30s, &out, &err), 0);
    EXPECT_TRUE(out.starts_with("Usage of veltrano:")) << out << err;

    // A port nobody uses: ask the system for one, then let it go.
    int port = 0;
    {
        HttpServer probe{RouteTable{}};
        ASSERT_TRUE(probe.bind("127.0.0.1:0"));
        port = probe.port();
    }
    testing::Child app(run({exe.string(), "-port", std::to_string(port)}, dir.path()));
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(1);
    std::optional<std::string> body;
    for (int i = 0; i < 100 && !body; ++i) {
        if (auto answer = client.Get("/api/version"); answer && answer->status == 200) {
            body = answer->body;
        } else {
            ASSERT_FALSE(app.wait(100ms)) << app.err();
        }
    }
    ASSERT_TRUE(body) << app.err();
    const Json version = Json::parse(*body);
    EXPECT_EQ(version["version"], "v39");
    EXPECT_TRUE(std::filesystem::exists(dir / "profiles.json"));
}

}  // namespace
}  // namespace veltrano
