// Running as the system's service (a systemd unit on Linux).
#pragma once

#include <functional>

#include "common/error.h"

namespace veltrano {

struct ServiceRun {
    bool handled = false;  // false: not started by the service manager
    Result<void> result;
};

// When the service manager started this process, calls `begin` (the process
// now knows it is a service), runs `run` until it returns, and has `stop`
// called from another thread when the manager asks the service to stop.
// Otherwise returns handled = false at once and runs nothing.
[[nodiscard]] ServiceRun runAsService(const std::function<void()>& begin,
                                      const std::function<Result<void>()>& run,
                                      const std::function<void()>& stop);

}  // namespace veltrano
