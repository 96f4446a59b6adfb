// The built veltrano.exe, started for real.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>

#include "common/http_server.h"
#include "common/ipv4.h"
#include "common/json.h"
#include "links/interface_source.h"
#include "support/child.h"
#include "support/temp_dir.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;

testing::ChildOptions run(std::vector<std::string> argv, const std::filesystem::path& cwd) {
    testing::ChildOptions o;
    o.argv = std::move(argv);
    o.cwd = cwd;
    // The links are the machine's own: their health probes stay on this one.
    o.env["VELTRANO_PROBE_URL"] = "https://127.0.0.1:9/";
    return o;
}

int freePort() {
    HttpServer probe{RouteTable{}};
    if (!probe.bind("127.0.0.1:0")) return 0;
    return probe.port();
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

TEST(VeltranoExe, AdapterCleanupRunsItsCommandsAndSaysWhyTheWintunAdapterStays) {
    testing::TempDir dir;
    const auto exe = dir / "veltrano.exe";
    std::filesystem::copy_file(VELTRANO_BINARY, exe);
    std::string out, err;
    EXPECT_EQ(
        testing::runToEnd(run({exe.string(), "-adapter-cleanup"}, dir.path()), 120s, &out, &err), 0)
        << out << err;
    EXPECT_TRUE(out.starts_with("Routes removed. Adapter removal: could not load wintun.dll ("))
        << out << err;
}

// No TAP driver, no WinDivert, no Wintun: the adapter says why it cannot
// run and refuses to start with its reason, and the API goes on serving the
// machine's links.
TEST(VeltranoExe, WithoutDriversTheAdapterSaysWhyAndTheLinksAreStillServed) {
    testing::TempDir dir;
    const auto exe = dir / "veltrano.exe";
    std::filesystem::copy_file(VELTRANO_BINARY, exe);
    const int port = freePort();
    ASSERT_NE(port, 0);
    testing::Child app(run({exe.string(), "-port", std::to_string(port)}, dir.path()));
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(1);
    client.set_read_timeout(10);
    std::optional<Json> links;
    std::string token;
    for (int i = 0; i < 100 && !links; ++i) {
        // The owner of a loopback connection is unknown under wine: the
        // start's token lets the test in.
        std::ifstream tokenFile(dir / "api-token.txt");
        std::getline(tokenFile, token);
        if (token.empty()) {
            ASSERT_FALSE(app.wait(100ms)) << app.err();
            continue;
        }
        if (auto answer = client.Get("/api/links?token=" + token);
            answer && answer->status == 200) {
            links = Json::parse(answer->body);
        } else {
            ASSERT_FALSE(app.wait(100ms)) << app.err();
        }
    }
    ASSERT_TRUE(links) << app.err();
    EXPECT_FALSE(links->contains("linksError")) << links->dump();

    // What the adapter list of this machine offers as links (test-beds of
    // other tests may add and remove interfaces meanwhile: only whether
    // there are any is compared).
    auto source = makeSystemInterfaceSource();
    const auto list = source->interfaces();
    ASSERT_TRUE(list);
    size_t usable = 0;
    for (const OsInterface& os : *list) usable += !os.loopback && os.up && !os.ipv4.empty();
    if (usable > 0) {
        ASSERT_TRUE((*links)["links"].is_array()) << links->dump();
        for (const Json& l : (*links)["links"]) {
            EXPECT_TRUE(IPv4::parse(l["ip"].get<std::string>())) << l.dump();
            EXPECT_FALSE(l["name"].get<std::string>().empty());
        }
    }

    const httplib::Headers auth{{"Authorization", "Bearer " + token}};
    client.set_read_timeout(60);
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
    EXPECT_EQ(client.Get("/api/version", auth)->status, 200);
    EXPECT_FALSE(app.wait(0ms)) << app.err();
}

}  // namespace
}  // namespace veltrano
