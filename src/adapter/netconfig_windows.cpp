#include "adapter/netconfig.h"

namespace veltrano {
namespace {

// The netsh/PowerShell back end is still to be written; until then every
// operation says so instead of pretending the adapter is configured.
class UnbuiltNetConfig final : public NetConfig {
public:
    Result<void> configure(const std::string&, const std::vector<Link>&) override {
        return unbuilt();
    }
    void teardown() override {}
    Result<void> ensureRoutes(const std::string&) override { return unbuilt(); }
    void followLinks(const std::vector<Link>&) override {}
    Result<void> setPrivateProfile(const std::string&) override { return unbuilt(); }
    Result<std::string> ensureFirewallRule(const std::string&) override { return unbuilt(); }
    RoutesPresent routesPresent(const std::string&) override { return {}; }
    std::string netProfile(const std::string&) override { return "Unknown"; }
    bool firewallRulePresent(const std::string&) override { return false; }
    std::string firewallProfiles() override { return {}; }
    std::string adapters() override { return {}; }
    std::pair<std::string, int> specificRoutes(const std::string&) override { return {"", 0}; }
    int mtu(const std::string&) override { return 0; }
    Result<std::string> cleanup(const std::string&) override { return unbuilt(); }
    std::vector<std::string> notes() const override { return {}; }

private:
    static std::unexpected<Error> unbuilt() {
        return fail("the adapter's network configuration is not built on Windows yet");
    }
};

}  // namespace

std::unique_ptr<NetConfig> makeNetConfig(CommandRunner&, NetConfigEnv) {
    return std::make_unique<UnbuiltNetConfig>();
}

}  // namespace veltrano
