// Running as the system's service (a systemd unit on Linux).
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "common/error.h"

namespace veltrano {

struct ServiceRun {
    bool handled = false;  // false: not started by the service manager
    Result<void> result;
};

// When the service manager started this process, calls `begin` (the process
// now knows it is a service), runs `run` until it returns, and has `stop`
// called from another thread when the manager asks the service to stop.
// Otherwise returns handled = false at once and runs nothing. `log` hears
// the service's own steps (the stop request, the end of the run).
[[nodiscard]] ServiceRun runAsService(const std::function<void()>& begin,
                                      const std::function<Result<void>()>& run,
                                      const std::function<void()>& stop,
                                      const std::function<void(std::string_view)>& log = {});

// Tells the service manager how the service is doing ("READY=1",
// "STATUS=...", "STOPPING=1" in systemd's notification protocol). Does
// nothing when the manager listens for no such notes (a console start, or a
// platform whose manager learns the state otherwise). Failures are dropped:
// the notes are a courtesy. Thread-safe.
void notifyServiceManager(std::string_view state);

// The folder an installed service keeps its state and its log in: on Linux
// /var/lib/veltrano for a program installed under /usr (whose own folder is
// not for writing), otherwise the program's own folder.
[[nodiscard]] std::filesystem::path serviceStateDirectory(const std::filesystem::path& exe);

}  // namespace veltrano
