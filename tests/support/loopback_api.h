// A route table served for real on a free loopback port, with a client for
// it: what every API test stands on.
#pragma once

#include <httplib.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "common/http_server.h"

namespace veltrano::testing {

class LoopbackApi {
public:
    explicit LoopbackApi(RouteTable routes) : server_(std::move(routes)) {
        if (!server_.bind("127.0.0.1:0")) return;
        serving_ = std::thread([this] { (void)server_.serve(); });
        client_ = std::make_unique<httplib::Client>("127.0.0.1", server_.port());
    }
    ~LoopbackApi() {
        (void)server_.shutdown(std::chrono::seconds(5));
        if (serving_.joinable()) serving_.join();
    }
    LoopbackApi(const LoopbackApi&) = delete;
    LoopbackApi& operator=(const LoopbackApi&) = delete;

    // False when no loopback port could be bound; then there is no client.
    [[nodiscard]] bool serving() const { return client_ != nullptr; }
    [[nodiscard]] httplib::Client* client() const { return client_.get(); }
    // A JSON POST: the status and the body; 0 and "" when it got no answer.
    [[nodiscard]] std::pair<int, std::string> post(const std::string& path,
                                                   const std::string& body) const {
        auto r = client_->Post(path.c_str(), body, "application/json");
        if (!r) return {0, ""};
        return {r->status, r->body};
    }

private:
    HttpServer server_;
    std::thread serving_;
    std::unique_ptr<httplib::Client> client_;
};

}  // namespace veltrano::testing
