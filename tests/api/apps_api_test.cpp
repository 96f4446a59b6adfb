// The application view against the real HTTP server on a loopback port.
#include <gtest/gtest.h>
#include <httplib.h>

#include "app/api.h"
#include "common/files.h"
#include "common/json.h"
#include "links/procmap.h"
#include "support/loopback_api.h"
#include "support/temp_dir.h"

namespace veltrano {
namespace {

class ScriptedOwners : public ProcResolver {
public:
    Owner resolve(const std::string&, const std::string& clientAddr, const std::string&) override {
        if (clientAddr == "192.168.200.2:1000" || clientAddr == "192.168.200.2:1001") {
            return {"curl", "/usr/bin/curl"};
        }
        return {};
    }
};

class AppsApi : public ::testing::Test {
protected:
    void SetUp() override {
        reg_.setResolver(std::make_shared<ScriptedOwners>());
        prefs_ = AppPrefs::load(dir_ / "app_prefs.json");
        RouteTable routes;
        // The listing's links come from this lambda, not from the flows. The answer's top-level
        // list is these three in byte order (Veltrano, Wi-Fi, eth0), and a preference naming any
        // other link is refused.
        addAppRoutes(routes, AppsContext{.flows = reg_, .prefs = *prefs_, .currentLinks = [] {
                                             return std::vector<Link>{{.name = "Wi-Fi"},
                                                                      {.name = "Veltrano"},
                                                                      {.name = "eth0"}};
                                         }});
        api_ = std::make_unique<testing::LoopbackApi>(std::move(routes));
        ASSERT_TRUE(api_->serving());
        client_ = api_->client();
    }
    // client_ points into api_. Resetting api_ here stops the loopback server while reg_ and
    // prefs_, which the routes were given, still exist.
    void TearDown() override { api_.reset(); }

    httplib::Result pref(const std::string& body) {
        return client_->Post("/api/apps/pref", body, "application/json");
    }

    testing::TempDir dir_;
    FlowRegistry reg_{{.startRateTask = false, .resolveOnWorker = false}};
    std::unique_ptr<AppPrefs> prefs_;
    std::unique_ptr<testing::LoopbackApi> api_;
    httplib::Client* client_ = nullptr;
};

// Worked numbers: curl's two flows sum to 100+10=110 up and 2000+20=2020 down, and its links are
// those two flows' links in sorted order. tool.exe appears only through its preference, with 0
// flows and null links. The unresolved UDP flow becomes the unknown app, listed last.
TEST_F(AppsApi, GroupsFlowsByApplicationWithTheirPreferences) {
    reg_.registerFlow("TCP", kFlowKindAdapter, "192.168.200.2:1000", "203.0.113.9:80", "eth0",
                      "established")
        ->addBytes(100, 2000);
    reg_.registerFlow("TCP", kFlowKindAdapter, "192.168.200.2:1001", "203.0.113.9:80", "Wi-Fi",
                      "established")
        ->addBytes(10, 20);
    reg_.registerFlow("UDP", kFlowKindAdapter, "192.168.200.2:2000", "203.0.113.9:53", "",
                      "active");
    // The stored key is the lowercased last path part, so this preference is listed as tool.exe.
    ASSERT_TRUE(prefs_->setPref("C:\\Apps\\Tool.EXE", "eth0"));

    auto r = client_->Get("/api/apps");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    // Under the exeSuffix name rule, a name without .exe such as curl cannot take a preference.
    // tool.exe can on either rule, and the unknown app never can.
    const std::string canPrefer =
        platformAppNameRule() == AppNameRule::exeSuffix ? "false" : "true";
    EXPECT_EQ(r->body,
              std::string(R"j({"apps":[)j") +
                  R"j({"name":"curl","flows":2,"bytesUp":110,"bytesDown":2020,"rateUp":0,)j"
                  R"j("rateDown":0,"links":["Wi-Fi","eth0"],"preferredLink":"","canPrefer":)j" +
                  canPrefer + "}," +
                  R"j({"name":"tool.exe","flows":0,"bytesUp":0,"bytesDown":0,"rateUp":0,)j"
                  R"j("rateDown":0,"links":null,"preferredLink":"eth0","canPrefer":true},)j"
                  R"j({"name":"— (unknown app)","flows":1,"bytesUp":0,"bytesDown":0,"rateUp":0,)j"
                  R"j("rateDown":0,"links":null,"preferredLink":"","canPrefer":false}],)j"
                  R"j("links":["Veltrano","Wi-Fi","eth0"]})j"
                  "\n");
}

TEST_F(AppsApi, PreferenceErrorsAndStoredForms) {
    struct Case {
        std::string method, body;
        int status;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"GET", "", 405, "POST only\n"},
        {"POST", "[1]", 400, ""},  // the decoder's own message follows "bad request: "
        {"POST", R"({"app":"  ","preferredLink":"eth0"})", 400,
         "an application name is required\n"},
        {"POST", R"({"app":"C:\\Apps\\","preferredLink":""})", 400,
         "an application name is required\n"},
        {"POST", R"({"app":"curl","preferredLink":"LTE \"5G\""})", 400,
         "no link named \"LTE \\\"5G\\\"\" — pick one from the list\n"},
        {"POST", R"({"app":" /usr/bin/Curl ","preferredLink":" wi-fi "})", 200, "{\"ok\":true}\n"},
        {"POST", R"({"app":"Tool.exe","preferredLink":""})", 200, "{\"ok\":true}\n"},
    };
    // The cases run in order against one store, so the two accepted posts are what the checks
    // below see.
    for (const Case& c : cases) {
        auto r = c.method == "GET" ? client_->Get("/api/apps/pref") : pref(c.body);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << c.body;
        // An empty expected answer means the body comes from the JSON decoder, so only its prefix
        // is fixed.
        if (c.answer.empty()) {
            EXPECT_TRUE(r->body.starts_with("bad request: ")) << r->body;
        } else {
            EXPECT_EQ(r->body, c.answer) << c.body;
        }
    }
    // As the user spelled the link; an empty one (automatic) is kept too.
    EXPECT_EQ(prefs_->preferredLink("curl"), "wi-fi");
    // The file holds one object per app keyed by the lowercased name, with keys in order,
    // two-space indents and no final newline.
    auto text = readFile(dir_ / "app_prefs.json");
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "{\n  \"curl\": {\n    \"preferredLink\": \"wi-fi\"\n  },\n"
              "  \"tool.exe\": {\n    \"preferredLink\": \"\"\n  }\n}");
}

}  // namespace
}  // namespace veltrano
