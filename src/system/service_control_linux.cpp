#include <cstdlib>

#include "system/systemd_control.h"

namespace veltrano {

std::unique_ptr<ServiceControl> makeServiceControl(CommandRunner& runner, ProgressSink progress) {
    SystemdLayout layout;
    // A test (or a packaging check) stands a folder in for the machine's
    // root, so that nothing of the real system is touched.
    if (const char* root = std::getenv("VELTRANO_SYSTEMD_ROOT"); root && *root) {
        layout.unitDir = std::filesystem::path(root) / "etc/systemd/system";
        layout.runtimeDir = std::filesystem::path(root) / "run/systemd/system";
    }
    return std::make_unique<SystemdControl>(runner, std::move(progress), std::move(layout));
}

}  // namespace veltrano
