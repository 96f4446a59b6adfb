#include "system/service_control.h"

namespace veltrano {
namespace {

// The Windows service's management through sc.exe is not part of this
// build: every operation says so plainly.
class UnavailableServiceControl final : public ServiceControl {
public:
    Result<std::string> install(const std::filesystem::path&) override { return notHere(); }
    Result<void> uninstall() override { return notHere(); }
    Result<void> start() override { return notHere(); }
    Result<void> stop() override { return notHere(); }
    Result<ServiceStatus> status() override { return notHere(); }

private:
    static std::unexpected<Error> notHere() {
        return fail(ErrorKind::unavailable,
                    "managing the Veltrano Windows service is not available in this build of "
                    "Veltrano");
    }
};

}  // namespace

std::unique_ptr<ServiceControl> makeServiceControl(CommandRunner&, ProgressSink) {
    return std::make_unique<UnavailableServiceControl>();
}

}  // namespace veltrano
