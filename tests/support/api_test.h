// What the API tests' fixtures share: a folder of their own, the routes
// served on a loopback port, and JSON posts that must be answered.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>
#include <utility>

#include "common/json.h"
#include "links/profiles.h"
#include "support/fake_secret_box.h"
#include "support/loopback_api.h"
#include "support/temp_dir.h"

namespace veltrano::testing {

class ApiTest : public ::testing::Test {
protected:
    // The server stops here, before the owners its routes refer to (members
    // of the fixture that derives from this one) are destroyed.
    void TearDown() override { api_.reset(); }

    // A store in the test's folder, made from nothing.
    void loadEmptyStore() {
        auto store = loadStore(dir_ / "profiles.json", box_, StoreHooks{});
        ASSERT_TRUE(store) << store.error().message();
        store_ = std::move(*store);
    }
    void serve(RouteTable routes) {
        api_ = std::make_unique<LoopbackApi>(std::move(routes));
        ASSERT_TRUE(api_->serving());
        client_ = api_->client();
    }
    // The status and the body; a request that got no answer fails the test.
    std::pair<int, std::string> post(const std::string& path, const std::string& body) {
        auto answer = api_->post(path, body);
        EXPECT_NE(answer.first, 0) << path << ": no answer";
        return answer;
    }
    std::pair<int, std::string> post(const std::string& path, const char* body) {
        return post(path, std::string(body));
    }
    std::pair<int, std::string> post(const std::string& path, const Json& body) {
        return post(path, body.dump());
    }

    TempDir dir_;
    FakeSecretBox box_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<LoopbackApi> api_;
    httplib::Client* client_ = nullptr;
};

}  // namespace veltrano::testing
