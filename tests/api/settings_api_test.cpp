// The settings endpoints against the real HTTP server on a loopback port.
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "app/api.h"
#include "common/files.h"
#include "common/json.h"
#include "support/fake_interfaces.h"
#include "support/fake_secret_box.h"
#include "support/loopback_api.h"
#include "support/temp_dir.h"

namespace veltrano {
namespace {

// Fixture with a real store in a temporary directory and fake interfaces behind link discovery.
// Hooks and lambdas record what the routes publish, so tests can check side effects.
class SettingsApi : public ::testing::Test {
protected:
    void SetUp() override {
        StoreHooks hooks;
        // The routes publish mode changes into flags_ and refresh-interval changes into
        // rateInterval_.
        hooks.modeFlags = &flags_;
        hooks.setRateInterval = [this](int ms) { rateInterval_ = ms; };
        auto store = loadStore(dir_ / "profiles.json", box_, hooks);
        ASSERT_TRUE(store) << store.error().message();
        store_ = std::move(*store);
        RouteTable routes;
        // resetLinkBytes records each name it is given, so resets_ shows every reset the routes
        // asked for. The link lambdas go through discovery_, which reads the fake interfaces_.
        addSettingsRoutes(
            routes,
            ApiContext{
                .store = *store_,
                .exePath = "/opt/veltrano/veltrano",
                .isAdmin = [] { return true; },
                .resetLinkBytes = [this](const std::string& name) { resets_.push_back(name); },
                .listLinks = [this](const Profile& p) { return discovery_.enumerateLinks(p); },
                .linksError = [this] { return discovery_.listError(); },
                .refreshLinks =
                    [this] { return discovery_.enumerateLinks(store_->currentProfile()); },
            });
        // The page route is added after the API routes, because the page names only the optional
        // sections whose routes already exist.
        addPageRoute(routes);
        api_ = std::make_unique<testing::LoopbackApi>(std::move(routes));
        ASSERT_TRUE(api_->serving());
        client_ = api_->client();
    }
    // Stops the server before the fixture members its handlers call into are destroyed.
    void TearDown() override { api_.reset(); }

    httplib::Result post(const std::string& path, const std::string& body) {
        return client_->Post(path.c_str(), body, "application/json");
    }
    Json getJson(const std::string& path) {
        auto r = client_->Get(path.c_str());
        EXPECT_TRUE(r);
        EXPECT_EQ(r->status, 200) << path << ": " << r->body;
        return Json::parse(r->body);
    }

    testing::TempDir dir_;
    testing::FakeSecretBox box_;
    testing::FakeInterfaceSource interfaces_;
    // Discovery reads interfaces_, which tests fill with set() or make fail with failNext().
    LinkDiscovery discovery_{interfaces_, [] { return false; }};
    ModeFlags flags_;
    int rateInterval_ = 0;
    std::vector<std::string> resets_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<testing::LoopbackApi> api_;
    httplib::Client* client_ = nullptr;
};

TEST_F(SettingsApi, ConventionsOfPathsErrorsAndJson) {
    // A trailing slash matches no route.
    auto slash = client_->Get("/api/version/");
    ASSERT_TRUE(slash);
    EXPECT_EQ(slash->status, 404);
    EXPECT_EQ(slash->body, "404 page not found\n");
    // Error answers are plain text with nosniff and carry no CORS header.
    EXPECT_EQ(slash->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(slash->get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_FALSE(slash->has_header("Access-Control-Allow-Origin"));

    auto version = client_->Get("/api/version");
    ASSERT_TRUE(version);
    EXPECT_EQ(version->get_header_value("Content-Type"), "application/json");
    // The JSON keys come out in sorted order.
    EXPECT_EQ(version->body, R"({"admin":true,"exe":"/opt/veltrano/veltrano","version":"v39"})"
                             "\n");

    auto page = client_->Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page->body.find("<title>Veltrano v39 — full build</title>"), std::string::npos);
    // Only "/" serves the page; "/index.html" is not an alias.
    EXPECT_EQ(client_->Get("/index.html")->status, 404);

    // The Host and Origin rule sits in front of every route.
    httplib::Headers rebound = {{"Host", "attacker.example:8765"}};
    // A Host naming another site is refused with 403 before any route runs.
    auto refused = client_->Get("/api/profiles", rebound);
    EXPECT_EQ(refused->status, 403);
    httplib::Headers foreign = {{"Origin", "https://attacker.example"}};
    // A cross-origin POST sent as text/plain is also refused, and the profile stays "Download".
    auto csrf =
        client_->Post("/api/profiles/switch", foreign, R"({"name":"Roaming"})", "text/plain");
    EXPECT_EQ(csrf->status, 403);
    EXPECT_EQ(store_->currentProfile().name, "Download");
}

TEST_F(SettingsApi, DecodeErrorsAnswer400AndChangeNothing) {
    // Snapshot of the stored file, compared again after every bad request.
    const std::string before = *readFile(dir_ / "profiles.json");
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"/api/mode", "", "bad request: empty body"},
        {"/api/mode", R"({"balance":"no"})", "bad request: \"balance\" must be a boolean"},
        {"/api/mode", R"({"refreshMs":1.5})", "bad request: \"refreshMs\" must be a whole number"},
        {"/api/links/reset-usage-one", "{", "bad request: "},
        {"/api/profiles/switch", R"({"name":7})", "bad request"},
        {"/api/profiles/create", "[]", "bad request"},
        // Nested deep enough to exhaust the stack of a recursive parser, within
        // the route's body limit.
        {"/api/links/save", nullptr, "bad request: the JSON nests deeper than 512 levels"},
    };
    // 60000 opening brackets, far past the 512-level limit, sent for the case whose body is
    // nullptr.
    const std::string deep = R"({"name":)" + std::string(60000, '[');
    for (const auto& [path, body, message] : cases) {
        auto r = post(path, body != nullptr ? body : deep);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << path << " " << body;
        // Only the prefix is fixed, since a parser message may follow it.
        EXPECT_TRUE(r->body.starts_with(message)) << path << " " << body << " -> " << r->body;
    }
    // No rejected request wrote anything.
    EXPECT_EQ(*readFile(dir_ / "profiles.json"), before);
}

TEST_F(SettingsApi, ModesAndRefreshInterval) {
    EXPECT_EQ(
        client_->Get("/api/mode")->body,
        R"({"balance":true,"balancePersistence":true,"fastestLink":false,"forceStable":false,"refreshMs":500})"
        "\n");

    // Only the refresh interval: modes stay; invalid intervals read as 500.
    auto r = post("/api/mode", R"({"refreshMs":1000})");
    // Changing only refreshMs leaves every mode as it was, and the answer adds "ok".
    EXPECT_EQ(
        r->body,
        R"({"balance":true,"balancePersistence":true,"fastestLink":false,"forceStable":false,"ok":true,"refreshMs":1000})"
        "\n");
    // The new interval reached the data path through the hook.
    EXPECT_EQ(rateInterval_, 1000);
    // 300 is refused as an interval, so the answer reads 500.
    EXPECT_EQ(Json::parse(post("/api/mode", R"({"refreshMs":300})")->body)["refreshMs"], 500);

    // A mode switched off is stored explicitly and published to the data path.
    r = post("/api/mode", R"({"balance":false,"fastestLink":null})");
    EXPECT_EQ(Json::parse(r->body)["balance"], false);
    // Switching balance off is published to the data path.
    EXPECT_FALSE(flags_.balancing);
    // So is persistence by destination.
    r = post("/api/mode", R"({"balancePersistence":false})");
    EXPECT_EQ(Json::parse(r->body)["balancePersistence"], false);
    EXPECT_FALSE(flags_.persistence);
    // Persistence is written to the file as an explicit false.
    EXPECT_EQ(Json::parse(*readFile(dir_ / "profiles.json"))["balancePersistence"], false);
    EXPECT_EQ(getJson("/api/mode")["balance"], false);
    // Balance is stored as an explicit "balance": false, not by dropping the key.
    EXPECT_NE(readFile(dir_ / "profiles.json")->find("\"balance\": false"), std::string::npos);

    // Any method but GET writes.
    r = client_->Put("/api/mode", R"({"forceStable":true})", "application/json");
    // A PUT writes just as a POST does, and fields it leaves out, such as balance, keep their
    // values.
    EXPECT_EQ(Json::parse(r->body)["forceStable"], true);
    EXPECT_TRUE(flags_.forceStable);
    EXPECT_EQ(getJson("/api/mode")["balance"], false);
}

TEST_F(SettingsApi, ProfilesCreateSwitchAndList) {
    auto list = getJson("/api/profiles");
    // A fresh store starts on "Download" with no automatic switch set.
    EXPECT_EQ(list["current"], "Download");
    EXPECT_EQ(list["autoSwitch"], "");
    EXPECT_EQ(list["autoSwitchAt"], "");
    std::vector<std::string> names = list["profiles"];
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"Download", "Roaming"}));

    auto created = post("/api/profiles/create",
                        R"({"name":"  Night ","windowFrom":" 22:00","windowTo":"06:00 "})");
    // The name and both window times are trimmed, so "  Night " becomes "Night" and " 22:00"
    // becomes "22:00". The new profile becomes the current one.
    EXPECT_EQ(created->status, 200);
    EXPECT_EQ(created->body, R"({"current":"Night","ok":true})"
                             "\n");
    const Profile night = store_->currentProfile();
    EXPECT_EQ(night.name, "Night");
    EXPECT_EQ(night.windowFrom, "22:00");
    EXPECT_EQ(night.windowTo, "06:00");

    // A duplicate name and one that trims to empty get the same 400.
    for (const char* body : {R"({"name":"Night"})", R"({"name":"   "})"}) {
        auto again = post("/api/profiles/create", body);
        EXPECT_EQ(again->status, 400) << body;
        EXPECT_EQ(again->body, "that profile name already exists or is empty\n");
    }

    // A window that cannot be read is refused, and nothing is created.
    for (const char* body : {R"({"name":"Odd","windowFrom":"25:99","windowTo":"x"})",
                             R"({"name":"Odd","windowFrom":"22:00","windowTo":"6"})",
                             R"({"name":"Odd","windowFrom":"22:00","windowTo":"24:00"})",
                             R"({"name":"Odd","windowFrom":"22:00"})"}) {
        // These four are refused: an hour and minute out of range, a time without minutes, 24:00,
        // and only one of the two times.
        auto odd = post("/api/profiles/create", body);
        EXPECT_EQ(odd->status, 400) << body;
        EXPECT_EQ(odd->body,
                  "a time window needs both times as HH:MM (00:00 to 23:59), or neither\n")
            << body;
    }
    // Still "Night", so none of the refused bodies created or switched to a profile.
    EXPECT_EQ(store_->currentProfile().name, "Night");
    // A single-digit hour such as "5:30" is accepted.
    EXPECT_EQ(
        post("/api/profiles/create", R"({"name":"Early","windowFrom":"5:30","windowTo":"07:05"})")
            ->status,
        200);

    auto unknown = post("/api/profiles/switch", R"({"name":"Nowhere"})");
    EXPECT_EQ(unknown->status, 404);
    EXPECT_EQ(unknown->body, "no such profile\n");
    auto switched = post("/api/profiles/switch", R"({"name":"Roaming"})");
    EXPECT_EQ(switched->body, R"({"current":"Roaming","ok":true})"
                              "\n");
    EXPECT_EQ(getJson("/api/profiles")["current"], "Roaming");
}

TEST_F(SettingsApi, ResetUsageOfOneLinkOrAll) {
    // 3 << 20 bytes is 3 MiB, which reads back as usedMB 3.
    store_->addUsage("wlan0", 3 << 20);
    store_->addUsage("eth0", 5 << 20);

    EXPECT_EQ(post("/api/links/reset-usage-one", R"({"name":"wlan0"})")->status, 200);
    auto links = *store_->currentProfile().links;
    EXPECT_EQ(links["wlan0"].usedMB, 0);
    EXPECT_EQ(links["eth0"].usedMB, 5);

    // "all" wins over a name.
    store_->addUsage("wlan0", 1 << 20);
    // With "all" set, every link is reset and the name is ignored.
    EXPECT_EQ(post("/api/links/reset-usage-one", R"({"name":"wlan0","all":true})")->status, 200);
    links = *store_->currentProfile().links;
    EXPECT_EQ(links["wlan0"].usedMB, 0);
    EXPECT_EQ(links["eth0"].usedMB, 0);

    store_->addUsage("eth0", 1 << 20);
    auto all = client_->Get("/api/links/reset-usage");
    EXPECT_EQ(all->body, "{\"ok\":true}\n");
    EXPECT_EQ((*store_->currentProfile().links)["eth0"].usedMB, 0);
    // A single reset passes its name. Each reset of all links, by the "all" POST or the GET,
    // passes an empty string.
    EXPECT_EQ(resets_, (std::vector<std::string>{"wlan0", "", ""}));
}

TEST_F(SettingsApi, SavingALinkClampsItsSettingsAndKeepsItsUsage) {
    store_->addUsage("eth0", 3 << 20);
    // Expected clamping: priority 0 rises to 1, capMB -5 rises to 0 and weight 250 falls to 100.
    // The 3 MB already used is kept, giving {true, 1, 0, 3, 100}.
    auto r = post("/api/links/save",
                  R"({"name":"eth0","enabled":true,"priority":0,"capMB":-5,"weight":250})");
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{\"ok\":true}\n");
    EXPECT_EQ((*store_->currentProfile().links)["eth0"], (LinkSettings{true, 1, 0, 3, 100}));

    // Missing keys read as empty, false or 0 (then clamped); usage starts at 0.
    ASSERT_EQ(post("/api/links/save", R"({"name":"wlan0"})")->status, 200);
    // With only a name, enabled reads false and priority 0 is clamped to 1. No usage was recorded,
    // so usedMB is 0.
    EXPECT_EQ((*store_->currentProfile().links)["wlan0"], (LinkSettings{false, 1, 0, 0, 0}));

    // An empty body fails decoding, as in DecodeErrorsAnswer400AndChangeNothing.
    r = post("/api/links/save", "");
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(r->body.starts_with("bad request: ")) << r->body;
}

TEST_F(SettingsApi, LinksThatCannotBeReadSayWhy) {
    // Only the next enumeration fails. The answer then holds null links and the reason in
    // linksError.
    interfaces_.failNext();
    const Json answer = getJson("/api/links");
    EXPECT_TRUE(answer["links"].is_null());
    EXPECT_EQ(answer["linksError"], "the fake list is unreadable");
    interfaces_.set({{"eth0", 2, true, false, true, {"10.2.0.2"}}});
    // Once the list reads again, linksError is left out entirely.
    EXPECT_FALSE(getJson("/api/links").contains("linksError"));
}

TEST_F(SettingsApi, RefreshAnswersTheLinksWithoutTheTetherLine) {
    interfaces_.set({{"eth0", 2, true, false, true, {"10.2.0.2"}}});
    // Refresh enumerates again for the current profile and answers without the tether line.
    const Json answer = Json::parse(post("/api/links/refresh", "")->body);
    ASSERT_EQ(answer["links"].size(), 1u);
    EXPECT_EQ(answer["links"][0]["name"], "eth0");
    EXPECT_FALSE(answer.contains("tether"));
    EXPECT_EQ(answer["profile"], "Download");
}

TEST_F(SettingsApi, LinksAnswerDescribesTheCurrentProfile) {
    // A window from 0:00 to 23:59 covers the whole day, so inWindow is true at any hour.
    ASSERT_EQ(
        post("/api/profiles/create", R"({"name":"Day","windowFrom":"0:00","windowTo":"23:59"})")
            ->status,
        200);
    // The times are shown as given, so "0:00" is not padded to "00:00".
    Json links = getJson("/api/links");
    // With no interfaces at all, links is null, which is not reported as an error.
    EXPECT_TRUE(links["links"].is_null());
    EXPECT_FALSE(links.contains("linksError"));  // none found is not a failure
    EXPECT_EQ(links["profile"], "Day");
    EXPECT_EQ(links["inWindow"], true);
    EXPECT_EQ(links["windowFrom"], "0:00");
    EXPECT_EQ(links["windowTo"], "23:59");
    EXPECT_EQ(links["tether"], "Tether: none found (no interfaces seen)");

    // Stored settings for eth0 are merged into its entry in the answer.
    store_->setLink("eth0",
                    {.enabled = false, .priority = 7, .capMB = 100, .usedMB = 1.5, .weight = 50});
    // The second argument maps interface index 3 to its description, from which usb0 is classed as
    // a USB tether.
    interfaces_.set({{"eth0", 2, true, false, true, {"10.2.0.2"}},
                     {"usb0", 3, true, false, true, {"192.168.42.5"}}},
                    {{3, "rndis_host USB"}});
    links = getJson("/api/links");
    ASSERT_EQ(links["links"].size(), 2u);
    // usb0 has no stored settings, so it is enabled with priority 3 and zero cap, usage and
    // weight. No latency has been measured, which gives -1 and healthy false. It is listed before
    // eth0 (priority 7).
    EXPECT_EQ(
        links["links"][0].dump(),
        R"({"name":"usb0","description":"rndis_host USB","kind":"USB tether","ip":"192.168.42.5","up":true,)"
        R"("healthy":false,"latencyMs":-1,"enabled":true,"priority":3,"capMB":0,"usedMB":0,"weight":0})");
    EXPECT_EQ(links["links"][1]["name"], "eth0");
    EXPECT_EQ(links["links"][1]["priority"], 7);
    EXPECT_EQ(links["links"][1]["enabled"], false);
    EXPECT_EQ(links["links"][1]["usedMB"], 1.5);
    // The tether line names usb0 with its address and priority, and reports it as down because it
    // is not healthy.
    EXPECT_EQ(links["tether"], "Tether: usb0 192.168.42.5 down — usable link, priority 3");
}

// The page leaves out what this build has no back end for: it names the
// optional sections whose routes exist when the page route is added.
TEST(PageRoute, NamesTheOptionalSectionsThatHaveARoute) {
    // Serves the given paths with no-op handlers plus the page, then returns the data-sections
    // attribute's value. When a step fails it returns a label for that step instead.
    const auto sectionsServed = [](std::initializer_list<const char*> paths) {
        RouteTable routes;
        for (const char* path : paths)
            routes.add({.path = path, .handler = [](const HttpRequest&, HttpResponse&) {}});
        addPageRoute(routes);
        testing::LoopbackApi api(std::move(routes));
        if (!api.serving()) return std::string("no loopback");
        auto page = api.client()->Get("/");
        if (!page || page->status != 200) return std::string("no page");
        const size_t at = page->body.find("data-sections=\"");
        if (at == std::string::npos) return std::string("no marker");
        const size_t from = at + std::string_view("data-sections=\"").size();
        return page->body.substr(from, page->body.find('"', from) - from);
    };
    EXPECT_EQ(sectionsServed({}), "");
    EXPECT_EQ(sectionsServed({"/api/torrents"}), "torrents");
    // The sections come out in a fixed order, whatever order the routes were added in.
    EXPECT_EQ(sectionsServed({"/extension", "/api/torrents"}), "torrents extension");
    // "/api/apps" is what makes "monitor" appear.
    EXPECT_EQ(sectionsServed({"/extension", "/api/hotspot", "/api/apps"}),
              "monitor hotspot extension");
}

}  // namespace
}  // namespace veltrano
