// The progress and result files of administrative actions, which let a
// caller (or the UI later) see how far an action got.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace veltrano {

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

}  // namespace veltrano
