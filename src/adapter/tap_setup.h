// Installing the TAP-Windows driver and naming its connection "Veltrano",
// as steps over seams (the registry, the command runner, the executable's
// folder), so that the whole sequence is portable and runs over fakes in
// tests; tap_install_windows.cpp runs it over the real ones.
#pragma once

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "adapter/tap_driver.h"
#include "common/error.h"
#include "common/process.h"

namespace veltrano {

// The driver's files and the install tool, written beside the executable
// from what the program carries, in this order.
inline constexpr std::array<std::string_view, 4> kTapDriverFileNames{"tap0901.sys", "OemVista.inf",
                                                                     "tap0901.cat", "devcon.exe"};

// What a build carries of the four files (this one: nothing).
struct TapDriverFiles {
    std::array<std::string_view, 4> contents{};  // in the order of kTapDriverFileNames
    [[nodiscard]] bool complete() const;
};

// Writes each file that is missing or empty in `dir` from `carried`; a file
// there with content is left as it is. A file needed that the build does
// not carry is an error naming it, as is the first write that fails.
[[nodiscard]] Result<void> ensureTapDriverFiles(const std::filesystem::path& dir,
                                                const TapDriverFiles& carried);
// Whether all four files are in `dir` with content.
[[nodiscard]] bool tapDriverFilesPresent(const std::filesystem::path& dir);

// devcon.exe of `dir` installing the driver from the INF beside it; 120 s.
[[nodiscard]] Command tapDevconInstallCommand(const std::filesystem::path& dir);
// netsh renaming the connection `current` to "Veltrano"; 30 s.
[[nodiscard]] Command tapRenameCommand(const std::string& current);

// 0 when the tool ran and succeeded, its exit code when it ran, -1 when it
// could not be started (or outlived its time limit).
[[nodiscard]] int tapExitCode(const Result<CommandOutput>& ran);
// The output's words joined by single spaces, cut after 300 bytes with "…".
[[nodiscard]] std::string tapOneLineOutput(std::string_view output);
// The three lines of the install note.
[[nodiscard]] std::string tapFormatInstallNote(std::string_view command, int exitCode,
                                               std::string_view output,
                                               const std::vector<std::string>& ids);

// Calls `find` until it succeeds or `timeout` has passed (the first try at
// once, then every `interval`); its last failure otherwise.
[[nodiscard]] Result<FoundTap> waitForTapAdapter(const std::function<Result<FoundTap>()>& find,
                                                 std::chrono::milliseconds timeout,
                                                 std::chrono::milliseconds interval);

struct TapInstallEnv {
    const Registry& registry;
    CommandRunner& runner;
    std::function<Result<std::filesystem::path>()> exeDir;
    TapDriverFiles carried;
    std::function<void(std::string)> setNote;  // the status's install note
    std::chrono::milliseconds waitTimeout{std::chrono::seconds(30)};
    std::chrono::milliseconds waitInterval{500};
};

// Finds the adapter, or installs the driver (devcon) and waits for it; then
// renames its connection to "Veltrano" when it has another name.
[[nodiscard]] Result<void> tapInstallIfNeededWith(const TapInstallEnv& env);

}  // namespace veltrano
