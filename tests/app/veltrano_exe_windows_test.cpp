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

// No driver and no WinDivert beside the program: the adapter says why it
// cannot run, refuses to start with its reason, and the API goes on serving.
TEST(VeltranoExe, WithoutDriversTheAdapterSaysWhyAndTheAPIKeepsServing) {
    testing::TempDir dir;
    const auto exe = dir / "veltrano.exe";
    std::filesystem::copy_file(VELTRANO_BINARY, exe);
    int port = 0;
    {
        HttpServer probe{RouteTable{}};
        ASSERT_TRUE(probe.bind("127.0.0.1:0"));
        port = probe.port();
    }
    testing::Child app(run({exe.string(), "-port", std::to_string(port)}, dir.path()));
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(1);
    client.set_read_timeout(60);
    // The start-up token from the console, for a caller the system cannot name.
    std::string token;
    for (int i = 0; i < 300 && token.empty(); ++i) {
        const std::string err = app.err();
        if (const size_t at = err.find("/?token="); at != std::string::npos) {
            const size_t from = at + 8;
            const size_t end = err.find_first_of(" \r\n", from);
            if (end != std::string::npos) token = err.substr(from, end - from);
        }
        if (token.empty()) {
            ASSERT_FALSE(app.wait(100ms)) << app.err();
        }
    }
    ASSERT_FALSE(token.empty()) << app.err();
    const httplib::Headers auth{{"Authorization", "Bearer " + token}};

    auto status = client.Get("/api/adapter", auth);
    ASSERT_TRUE(status) << app.err();
    ASSERT_EQ(status->status, 200) << status->body;
    const Json s = Json::parse(status->body);
    EXPECT_EQ(s["available"], false);
    EXPECT_EQ(s["availableWhy"], "TAP driver files are not embedded in this build");

    auto start = client.Post("/api/adapter/start", auth, "", "application/json");
    ASSERT_TRUE(start) << app.err();
    EXPECT_EQ(start->status, 409);
    EXPECT_NE(start->body.find("could not extract the TAP driver files: tap0901.sys is not beside "
                               "the Veltrano exe, and this build carries no copy of it"),
              std::string::npos)
        << start->body;

    auto version = client.Get("/api/version", auth);
    ASSERT_TRUE(version) << app.err();
    EXPECT_EQ(version->status, 200);
    EXPECT_FALSE(app.wait(0ms)) << "still running: " << app.err();
}

}  // namespace
}  // namespace veltrano
