// Administrative actions run for a caller who may lack the rights: in this
// process when it has them, otherwise in an elevated copy of the program
// (pkexec on Linux). Both report through a progress file and a result file,
// which let the caller (or the UI later) see how far an action got.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/process.h"
#include "common/task_group.h"

namespace veltrano {

// How long an elevated copy and an in-process step are waited for.
inline constexpr std::chrono::seconds kElevateTimeout{120};
inline constexpr std::chrono::seconds kInProcessTimeout{120};

// <temp>/veltrano-<action>-progress.txt and <temp>/veltrano-<action>-result.json.
[[nodiscard]] std::filesystem::path elevatedProgressPath(std::string_view action);
[[nodiscard]] std::filesystem::path elevatedResultPath(std::string_view action);

// Appends "HH:MM:SS <step>" to the progress file; failures are ignored.
void writeProgress(std::string_view action, std::string_view step);
// The whole progress file, trimmed; empty when unreadable.
[[nodiscard]] std::string readProgress(std::string_view action);
// The last line of the trimmed progress file, trimmed; empty when none.
[[nodiscard]] std::string lastProgressLine(std::string_view action);

// Replaces the result file with {"ok": ..., "message": ...}.
[[nodiscard]] Result<void> writeElevatedResult(std::string_view action, bool ok,
                                               std::string_view message);

// What a finished elevated copy left in its result file: its message, or
// its failure as the error; a missing or unreadable file says so.
[[nodiscard]] Result<std::string> readElevatedResult(std::string_view action);

// Runs `step` on a task of `tasks` with the progress and result files of
// `action` ("starting (in this process — already admin)", then "done" or
// "failed: ..."), and waits for it up to `timeout`. A step still running
// then goes on (and fills its files later); the error says so, with the
// last step it reported.
[[nodiscard]] Result<std::string> runAdminStepInProcess(
    std::string_view action, std::function<Result<std::string>()> step, TaskGroup& tasks,
    std::chrono::milliseconds timeout = kInProcessTimeout);

// Runs the program `exe` elevated with `args` (on Linux through pkexec,
// whose approval the desktop asks the user for) and returns what its result
// file says, after removing the action's old files. Errors: the request was
// refused or pkexec is missing (with the reason), the copy outlived
// `timeout`, or it left no result. Blocks; thread-safe as far as `runner` is.
[[nodiscard]] Result<std::string> runElevatedSelf(
    std::string_view action, const std::vector<std::string>& args, CommandRunner& runner,
    const std::filesystem::path& exe, std::chrono::milliseconds timeout = kElevateTimeout);

// The text for an elevated copy still running after `timeout`.
[[nodiscard]] std::string elevatedStillRunning(std::string_view action,
                                               std::chrono::milliseconds timeout);

}  // namespace veltrano
