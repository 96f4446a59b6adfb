// The adapter's OS side faked: a device and a capture whose reads block
// until closed, and a network configuration that keeps what it was asked.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "adapter/netconfig.h"
#include "relay/divert.h"
#include "relay/tap_device.h"

namespace veltrano::testing {

// Reads block until close(), as a real device's do.
class FakeTap final : public TapDevice {
public:
    // `written`, when given, collects every frame written while open.
    explicit FakeTap(std::atomic<int>& closes,
                     std::shared_ptr<std::vector<Bytes>> written = nullptr)
        : closes_(closes), written_(std::move(written)) {}
    Result<TapFrame> read(MutableBytes) override {
        std::unique_lock g(mu_);
        cv_.wait(g, [&] { return closed_; });
        return fail("closed");
    }
    Result<void> write(ConstBytes frame) override {
        std::lock_guard g(mu_);
        if (written_ && !closed_) written_->emplace_back(frame.begin(), frame.end());
        return {};
    }
    MacAddr mac() const override { return {0x02, 0, 0, 0, 0, 1}; }
    Result<void> setMediaStatus(bool) override { return {}; }
    void close() override {
        std::lock_guard g(mu_);
        if (!closed_) ++closes_;
        closed_ = true;
        cv_.notify_all();
    }

private:
    std::atomic<int>& closes_;
    std::shared_ptr<std::vector<Bytes>> written_;  // guarded by mu_
    std::mutex mu_;
    std::condition_variable cv_;
    bool closed_ = false;
};

class FakeDivert final : public DivertHandle {
public:
    Result<CapturedPacket> recv() override {
        std::unique_lock g(mu_);
        cv_.wait(g, [&] { return closed_; });
        return fail("closed");
    }
    Result<void> reinject(const CapturedPacket&) override { return {}; }
    void release(const CapturedPacket&) override {}
    Result<void> sendOutbound(ConstBytes, const std::string&, uint16_t) override { return {}; }
    void close() override {
        std::lock_guard g(mu_);
        closed_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool closed_ = false;
};

// Counts what the adapter asks of the OS; the route check can be made to fail.
// Like the OS, it has the rule and routes installed between a configure and
// a tear-down, and an ensure puts them back whenever it comes: the adapter
// must not ask for one after the tear-down.
class FakeNet final : public NetConfig {
public:
    Result<void> configure(const std::string&, const std::vector<Link>& links) override {
        std::lock_guard g(mu);
        ++configures;
        configuredLinks = links;
        if (!configureError.empty()) return fail(configureError);
        installed = true;
        return {};
    }
    void teardown() override {
        {
            std::lock_guard g(mu);
            ++teardowns;
            installed = false;
            events.emplace_back("teardown");
        }
        tornDown.notify_all();
    }
    void followLinks(const std::vector<Link>& links) override {
        std::lock_guard g(mu);
        followed.push_back(links);
        if (!installed) ++callsWhileDown;
    }
    Result<void> ensureRoutes(const std::string&) override {
        ensured("ensureRoutes");
        return {};
    }
    Result<void> setPrivateProfile(const std::string&) override { return {}; }
    Result<std::string> ensureFirewallRule(const std::string&) override {
        if (onEnsureFirewallRule) onEnsureFirewallRule();
        ensured("ensureFirewallRule");
        return std::string("exists");
    }
    RoutesPresent routesPresent(const std::string&) override {
        ++routeChecks;
        return {true, false, routeCheckWorks.load()};
    }
    std::string netProfile(const std::string&) override { return "Unknown"; }
    bool firewallRulePresent(const std::string&) override { return true; }
    std::string firewallProfiles() override { return "INPUT ACCEPT"; }
    std::string adapters() override { return "Veltrano"; }
    std::pair<std::string, int> specificRoutes(const std::string&) override { return {"", 3}; }
    int mtu(const std::string&) override { return 1400; }
    Result<std::string> cleanup(const std::string&) override { return cleanupSummary; }
    std::vector<std::string> notes() const override { return {}; }

    // Until the next tear-down, or `bound` when none comes.
    void waitForTeardown(std::chrono::milliseconds bound) {
        std::unique_lock g(mu);
        const int seen = teardowns;
        tornDown.wait_for(g, bound, [&] { return teardowns != seen; });
    }
    bool isInstalled() {
        std::lock_guard g(mu);
        return installed;
    }
    int ensuresWhileDown() {
        std::lock_guard g(mu);
        return callsWhileDown;
    }
    std::vector<std::string> eventLog() {
        std::lock_guard g(mu);
        return events;
    }

    std::function<void()> onEnsureFirewallRule;  // set before the adapter starts
    std::mutex mu;
    std::condition_variable tornDown;
    bool installed = false;
    int callsWhileDown = 0;
    std::vector<std::string> events;  // the ensures and tear-downs, in order
    int configures = 0;
    std::vector<Link> configuredLinks;
    std::vector<std::vector<Link>> followed;
    std::string configureError;
    std::string cleanupSummary;  // set before the clean-up runs
    std::atomic<int> teardowns{0};
    std::atomic<int> ensures{0};
    std::atomic<int> routeChecks{0};
    std::atomic<bool> routeCheckWorks{true};

private:
    void ensured(const char* what);
};

inline void FakeNet::ensured(const char* what) {
    std::lock_guard g(mu);
    ++ensures;
    events.emplace_back(what);
    if (!installed) {
        ++callsWhileDown;
        installed = true;
    }
}

}  // namespace veltrano::testing
