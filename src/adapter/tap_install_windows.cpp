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

Result<void> tapDriverInstall(CommandRunner&) { return tapInstallIfNeeded(); }

std::string tapDriverInstalledMessage(const std::string& version) {
    return "TAP driver installed" + (version.empty() ? "" : " (version " + version + ")") +
           ". The adapter device \"Veltrano\" is ready — turn the adapter ON to use it.";
}

std::string tapDriverRemovedMessage() {
    return "Driver removed. Windows is back on its normal networking.";
}

// This build carries no driver files.
bool tapDriverFilesEmbedded() { return false; }

}  // namespace veltrano
