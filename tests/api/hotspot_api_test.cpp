// The hotspot endpoints against the real HTTP server on a loopback port.
#include <gtest/gtest.h>
#include <httplib.h>

#include "app/api.h"
#include "support/fake_secret_box.h"
#include "support/loopback_api.h"
#include "support/temp_dir.h"

namespace veltrano {
namespace {

// Save checks the name, passphrase and flag types. Fields left empty, and an unknown return
// behaviour, keep what the store already holds. Start uses the saved pair, and without a manager
// the status route answers 503.
TEST(HotspotApi, SaveChecksAndKeepsWhatIsLeftEmpty) {
    testing::TempDir dir;
    testing::FakeSecretBox box;
    auto store = loadStore(dir / "profiles.json", box, StoreHooks{});
    ASSERT_TRUE(store) << store.error().message();
    std::vector<std::string> started;
    // The start op records "ssid/key" for each call, and stop always succeeds. The profile op
    // always fails, so no saved network is offered.
    HotspotManager mgr({true, ""}, {},
                       HotspotOps{.start =
                                      [&](const std::string& ssid, const std::string& key) {
                                          started.push_back(ssid + "/" + key);
                                          return Result<void>{};
                                      },
                                  .stop = [] { return Result<void>{}; },
                                  .profile = []() -> Result<SavedWifi> {
                                      return fail("not connected to a Wi-Fi network");
                                  }});
    RouteTable routes;
    // The routes read and write the same store the test inspects through (*store).
    addHotspotRoutes(routes, &mgr, **store);
    testing::LoopbackApi api(std::move(routes));
    ASSERT_TRUE(api.serving());
    auto* client = api.client();
    auto post = [&](const char* path, const std::string& body) {
        auto r = client->Post(path, body, "application/json");
        EXPECT_TRUE(r);
        // A failed request reads as status 0 with an empty body, so the comparisons below fail
        // instead of dereferencing nothing.
        return r ? std::pair{r->status, r->body} : std::pair{0, std::string()};
    };

    using Answer = std::pair<int, std::string>;
    // 33 characters is one over the 32 allowed.
    EXPECT_EQ(post("/api/hotspot/save", R"({"ssid":")" + std::string(33, 's') + R"("})"),
              (Answer{400, "SSID must be 1-32 characters\n"}));
    // "1234567" is one character short of the 8 required.
    EXPECT_EQ(post("/api/hotspot/save", R"({"key":"1234567"})"),
              (Answer{400, "password must be 8-63 characters\n"}));
    // "auto" must be a JSON boolean, so a string is refused.
    EXPECT_EQ(post("/api/hotspot/save", R"({"auto":"yes"})").first, 400);
    // Start without saved credentials answers 200 and reports the failure in the body, not as an
    // error status.
    EXPECT_EQ(
        post("/api/hotspot/start", ""),
        (Answer{200, "{\"ok\":false,\"error\":\"no SSID or password set for the hotspot\"}\n"}));

    EXPECT_EQ(post("/api/hotspot/save",
                   R"({"ssid":"Home","key":"secret-pass","auto":true,"returnBehaviour":"off"})"),
              (Answer{200, "{\"ok\":true}\n"}));
    // Empty name and passphrase and an unknown behaviour keep what is there.
    EXPECT_EQ(post("/api/hotspot/save", R"({"auto":false,"returnBehaviour":"sometimes"})").first,
              200);
    // The second save had no key and an unknown behaviour, so the first save's values remain. Only
    // autoStart changed.
    EXPECT_EQ((*store)->hotspot().key, "secret-pass");
    EXPECT_EQ((*store)->hotspot().returnBehaviour, "off");
    EXPECT_FALSE((*store)->hotspot().autoStart);

    EXPECT_EQ(post("/api/hotspot/start", ""), (Answer{200, "{\"ok\":true}\n"}));
    // Start passed the stored name and passphrase to the op exactly once.
    EXPECT_EQ(started, (std::vector<std::string>{"Home/secret-pass"}));
    auto status = client->Get("/api/hotspot");
    ASSERT_TRUE(status);
    // The status shows the SSID but leaves the key empty.
    EXPECT_EQ(status->body,
              R"({"supported":true,"running":true,"autoStarted":false,"ssid":"Home","key":"",)"
              R"("auto":false,"returnBehaviour":"off"})"
              "\n");

    RouteTable none;
    // With a null manager the routes are still added, and the status route answers 503 with a
    // plain-text reason.
    addHotspotRoutes(none, nullptr, **store);
    testing::LoopbackApi bare(std::move(none));
    ASSERT_TRUE(bare.serving());
    auto r = bare.client()->Get("/api/hotspot");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, "hotspot not initialised\n");
}

}  // namespace
}  // namespace veltrano
