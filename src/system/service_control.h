// Managing the program's own service: install or update, remove, start,
// stop and ask about it (systemd's systemctl on Linux).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/process.h"

namespace veltrano {

inline constexpr std::string_view kServiceName = "Veltrano";
inline constexpr std::string_view kServiceDescription =
    "Veltrano connection bonding: virtual adapter, link manager, split downloader and torrents.";

struct ServiceStatus {
    bool installed = false;
    bool running = false;
    bool operator==(const ServiceStatus&) const = default;
};

// Receives each step an operation reaches, under the operation's action
// name ("install-service", ...), for a caller that waits on it.
using ProgressSink = std::function<void(std::string_view action, std::string_view step)>;

// Every operation blocks until it is done or its tool's time limit passed;
// errors carry one sentence naming the step, the tool's exit and its output.
// Thread-safe as far as the runner is; two operations at once are the
// service manager's to order.
class ServiceControl {
public:
    virtual ~ServiceControl() = default;

    // Installs the service for the program `exe` (or updates an installed
    // one to it) and starts it; returns the message for the user.
    [[nodiscard]] virtual Result<std::string> install(const std::filesystem::path& exe) = 0;
    // Stops and removes it.
    [[nodiscard]] virtual Result<void> uninstall() = 0;
    [[nodiscard]] virtual Result<void> start() = 0;
    // Returns once it has stopped.
    [[nodiscard]] virtual Result<void> stop() = 0;
    // Errors of kind unavailable when there is no service manager to ask.
    [[nodiscard]] virtual Result<ServiceStatus> status() = 0;
};

// The system's own, driving its tool through `runner` (which outlives it).
[[nodiscard]] std::unique_ptr<ServiceControl> makeServiceControl(CommandRunner& runner,
                                                                 ProgressSink progress);

}  // namespace veltrano
