// Capture on Windows: WinDivert, loaded from beside the executable.
#include <filesystem>

#include "adapter/capture_open.h"
#include "adapter/windivert_api.h"
#include "adapter/windivert_library.h"
#include "common/dynamic_library.h"

namespace veltrano {

std::pair<bool, std::string> divertAvailable() {
    const auto& lib = loadWinDivert();
    if (!lib) return {false, lib.error().message()};
    // The library installs its driver from its own folder at the first
    // open; without the file there every open fails with error 2.
    if (auto sys = besideExecutable("WinDivert64.sys"); sys) {
        std::error_code ec;
        if (!std::filesystem::exists(*sys, ec)) return {false, winDivertOpenHint(2)};
    }
    return {true, ""};
}

std::string_view captureName() { return "WinDivert"; }

Result<std::unique_ptr<DivertHandle>> divertOpen(const CaptureSpec& capture) {
    const auto& lib = loadWinDivert();
    if (!lib) return fail(lib.error());
    return openWinDivert(*lib, &interfaceIndexByName, winDivertFilter(capture.addresses));
}

}  // namespace veltrano
