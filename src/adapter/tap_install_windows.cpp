#include "adapter/tap_install.h"

namespace veltrano {

// The TAP-Windows driver install is still to be written.

std::pair<bool, std::string> tapAvailable() {
    return {false, "TAP driver installation is not built on Windows yet"};
}

Result<void> tapInstallIfNeeded() {
    return fail("TAP driver installation is not built on Windows yet");
}

Result<TapAdapter> findTapAdapter(const std::string&) {
    return fail("TAP adapter lookup is not built on Windows yet");
}

std::optional<int> tapOwner(const std::string&) { return std::nullopt; }

std::string tapInstallNoteText() { return {}; }

std::string tunDriverVersion() { return {}; }

}  // namespace veltrano
