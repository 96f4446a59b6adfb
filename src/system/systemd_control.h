// The service as a systemd unit, driven with systemctl.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "system/service_control.h"

namespace veltrano {

inline constexpr std::string_view kUnitName = "veltrano.service";

// Where the unit file goes and how to tell that systemd runs this machine
// (the folder exists only while systemd is the init system). A test points
// both into a folder of its own.
struct SystemdLayout {
    std::filesystem::path unitDir = "/etc/systemd/system";
    std::filesystem::path runtimeDir = "/run/systemd/system";
};

// The unit file for the program `exe` (an absolute path). A program
// installed under /usr keeps its state in /var/lib/veltrano; any other works
// in its own folder.
[[nodiscard]] std::string systemdUnitText(const std::filesystem::path& exe);

// The fields of `systemctl show -p LoadState,ActiveState`; empty when
// missing.
struct UnitState {
    std::string loadState;
    std::string activeState;
    bool operator==(const UnitState&) const = default;
};
[[nodiscard]] UnitState parseSystemctlShow(std::string_view output);
// Installed: systemd knows a unit file; running: active, or on its way
// there or reloading.
[[nodiscard]] ServiceStatus serviceStateOf(const UnitState& unit);

class SystemdControl final : public ServiceControl {
public:
    SystemdControl(CommandRunner& runner, ProgressSink progress, SystemdLayout layout = {},
                   std::chrono::milliseconds stopWait = std::chrono::seconds(10),
                   std::chrono::milliseconds pollInterval = std::chrono::milliseconds(500));

    [[nodiscard]] Result<std::string> install(const std::filesystem::path& exe) override;
    [[nodiscard]] Result<void> uninstall() override;
    [[nodiscard]] Result<void> start() override;
    [[nodiscard]] Result<void> stop() override;
    [[nodiscard]] Result<ServiceStatus> status() override;

    // Polls the unit until it is inactive (or failed, or gone); fails with
    // "service did not stop within <timeout>".
    [[nodiscard]] Result<void> waitServiceStopped(std::chrono::milliseconds timeout);

    [[nodiscard]] std::filesystem::path unitPath() const { return layout_.unitDir / kUnitName; }

private:
    // Fails with kind unavailable when systemd does not run this machine.
    [[nodiscard]] Result<void> requireSystemd() const;
    // `systemctl <args>`; a non-zero exit is an error "<what>: <exit> (<output>)".
    [[nodiscard]] Result<std::string> systemctl(std::vector<std::string> args,
                                                std::string_view what,
                                                std::chrono::milliseconds timeout);
    [[nodiscard]] Result<UnitState> show();

    CommandRunner& runner_;
    ProgressSink progress_;
    SystemdLayout layout_;
    std::chrono::milliseconds stopWait_;
    std::chrono::milliseconds pollInterval_;
};

}  // namespace veltrano
