// The hotspot through NetworkManager's command-line client. Every command
// goes through a CommandRunner with its arguments one by one; the
// passphrase never appears among them (it reaches nmcli in a file only root
// can read), so no process listing, error text or log line carries it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.h"
#include "hotspot/hotspot.h"

namespace veltrano {

// The connection the program creates for its hotspot.
inline constexpr const char* kHotspotConnection = "Veltrano hotspot";

// One line of nmcli's terse output split at its unescaped colons, with
// "\:" and "\\" turned back into ":" and "\".
[[nodiscard]] std::vector<std::string> splitTerse(std::string_view line);

struct NmcliSupport {
    HotspotSupport support;
    std::string device;  // the Wi-Fi device that can be an access point
};
[[nodiscard]] NmcliSupport nmcliSupport(CommandRunner& runner);

// The operations on `device`; the passphrase file is made in `secretDir`
// (a folder only root may write) for the moment of the start.
[[nodiscard]] HotspotOps nmcliOps(CommandRunner& runner, std::string device,
                                  std::filesystem::path secretDir);

}  // namespace veltrano
