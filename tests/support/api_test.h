// What the API tests' fixtures share: a folder of their own, the routes
// served on a loopback port, and JSON posts that must be answered, each
// request made as the caller its post names.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "common/caller.h"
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
    // The routes behind a gate that gives each request the caller of the
    // post() that sent it, as the server's access check gives the one it
    // found behind the socket.
    void serve(RouteTable routes) {
        routes.setGate([this](HttpRequest& head) -> std::optional<HttpResponse> {
            std::lock_guard lock(callerMu_);
            head.caller = caller_;
            return std::nullopt;
        });
        api_ = std::make_unique<LoopbackApi>(std::move(routes));
        ASSERT_TRUE(api_->serving());
        client_ = api_->client();
    }
    // The status and the body; a request that got no answer fails the test.
    // `as`: whose request it is (nullopt: the program's own).
    std::pair<int, std::string> post(const std::string& path, const std::string& body,
                                     ActingAs as = std::nullopt) {
        {
            std::lock_guard lock(callerMu_);
            caller_ = std::move(as);
        }
        auto answer = api_->post(path, body);
        EXPECT_NE(answer.first, 0) << path << ": no answer";
        return answer;
    }
    std::pair<int, std::string> post(const std::string& path, const char* body,
                                     ActingAs as = std::nullopt) {
        return post(path, std::string(body), std::move(as));
    }
    std::pair<int, std::string> post(const std::string& path, const Json& body,
                                     ActingAs as = std::nullopt) {
        return post(path, body.dump(), std::move(as));
    }

    // A post and the answer it must get.
    struct Exchange {
        const char* path;
        const char* body;
        int status;
        const char* answer;
    };
    void expectAnswers(std::span<const Exchange> exchanges) {
        for (const Exchange& e : exchanges) {
            EXPECT_EQ(post(e.path, e.body), (std::pair<int, std::string>{e.status, e.answer}))
                << e.path << " " << e.body;
        }
    }

    TempDir dir_;
    FakeSecretBox box_;
    std::unique_ptr<Store> store_;
    std::unique_ptr<LoopbackApi> api_;
    httplib::Client* client_ = nullptr;

private:
    std::mutex callerMu_;  // guards caller_, set by post() and read by the server's gate
    ActingAs caller_;
};

}  // namespace veltrano::testing
