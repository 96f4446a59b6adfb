// The Windows service managed with sc.exe: the argument lists and the
// reading of its output are plain code, the same on every platform.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "system/service_control.h"

namespace veltrano {

// Whether sc.exe's output says the service exists already (its error 1073).
[[nodiscard]] bool serviceAlreadyExists(std::string_view output);
// Whether sc.exe's output says there is no such service (its error 1060).
[[nodiscard]] bool serviceMissing(std::string_view output);
// The first STATE line of `sc.exe query`'s output, trimmed; nullopt without one.
[[nodiscard]] std::optional<std::string> scQueryStateLine(std::string_view output);
// Whether `sc.exe query wintun` says the driver's service exists.
[[nodiscard]] bool parseDriverServiceQuery(std::string_view output);
// The service's command line: the program quoted, then " -service".
[[nodiscard]] std::string serviceCommandLine(const std::filesystem::path& exe);

class ScControl final : public ServiceControl {
public:
    ScControl(CommandRunner& runner, ProgressSink progress,
              std::chrono::milliseconds stopWait = std::chrono::seconds(10),
              std::chrono::milliseconds pollInterval = std::chrono::milliseconds(500));

    [[nodiscard]] Result<std::string> install(const std::filesystem::path& exe) override;
    [[nodiscard]] Result<void> uninstall() override;
    [[nodiscard]] Result<void> start() override;
    [[nodiscard]] Result<void> stop() override;
    [[nodiscard]] Result<ServiceStatus> status() override;

    // Polls `sc.exe query` until the service is STOPPED or gone.
    [[nodiscard]] Result<void> waitServiceStopped(std::chrono::milliseconds timeout);

private:
    struct Ran {
        bool ok = false;
        std::string exit;    // "exit status N", or why it did not run
        std::string output;  // as written
    };
    [[nodiscard]] Ran sc(std::vector<std::string> args);
    [[nodiscard]] Result<std::string> update(const std::string& commandLine);

    CommandRunner& runner_;
    ProgressSink progress_;
    std::chrono::milliseconds stopWait_;
    std::chrono::milliseconds pollInterval_;
};

}  // namespace veltrano
