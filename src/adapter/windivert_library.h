// Loading WinDivert.dll (Windows only: windivert_windows.cpp). The library
// is looked for beside the executable alone, by its full path.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "adapter/windivert_handle.h"
#include "common/error.h"

namespace veltrano {

// The process's one load of the WinDivert.dll beside the executable: tried
// on the first call, and its outcome (the library, or the failure as
// winDivertLoadMessage words it) returned by every later call; a file
// placed there later is not noticed until the process restarts. A library
// that lacks one of the calls of kWinDivertExports fails like a missing one.
// Thread-safe.
[[nodiscard]] const Result<std::shared_ptr<const WinDivertLibrary>>& loadWinDivert();

// A load of its own of the library file at `dll`, for the tests' stand-in.
[[nodiscard]] Result<std::shared_ptr<const WinDivertLibrary>> loadWinDivertFrom(
    const std::filesystem::path& dll);

// The index of the network interface whose alias (connection name) is
// `name`; nullopt when none has it. Thread-safe.
[[nodiscard]] std::optional<uint32_t> interfaceIndexByName(const std::string& name);

}  // namespace veltrano
