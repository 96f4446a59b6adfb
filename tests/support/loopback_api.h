// A route table served for real on a free loopback port, with a client for
// it: what every API test stands on.
#pragma once

#include <httplib.h>

#include <chrono>
#include <memory>
#include <thread>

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

private:
    HttpServer server_;
    std::thread serving_;
    std::unique_ptr<httplib::Client> client_;
};

}  // namespace veltrano::testing
