// The hotspot as Windows' WLAN hosted network, driven through netsh. Every
// command goes through a CommandRunner with its arguments one by one (never
// a shell). netsh has no way to take the passphrase but on its command line
// ("key="), so the passphrase is masked in every text this code makes from
// a command: the command shown in an error and netsh's own output.
//
// netsh prints labels in the system's display language and text in the
// console's code page. The parsers read only the English labels and take a
// value only from a line whose whole label matches; what they cannot read
// gives an answer that says so, never a guess.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.h"
#include "hotspot/hotspot.h"

namespace veltrano {

inline constexpr const char* kSecretMask = "********";

// "wlan show drivers": whether the first driver listed offers a hosted
// network, and if not, why.
[[nodiscard]] HotspotSupport parseHostedNetworkSupport(std::string_view driversOutput);

// "wlan show interfaces": the connected network's SSID (the last interface
// listing one wins) and the name of the profile it was joined with (empty
// when not listed). Errors: not connected (notFound), or a name that is not
// valid UTF-8 — the console's code page garbled it (invalid).
struct ConnectedWifi {
    std::string ssid, profile;
};
[[nodiscard]] Result<ConnectedWifi> parseConnectedWifi(std::string_view interfacesOutput);

// "wlan show profile name=... key=clear": the saved passphrase. Errors
// (notFound): none stored, or a listing in a language this code cannot
// read; the texts name the profile and never hold a passphrase.
[[nodiscard]] Result<std::string> parseProfileKey(std::string_view profileOutput,
                                                  const std::string& profile);

// The argument lists, in the order they run.
[[nodiscard]] std::vector<std::string> netshSetHostedNetworkArgs(const std::string& ssid,
                                                                 const std::string& key);
[[nodiscard]] std::vector<std::string> netshStartHostedNetworkArgs();
[[nodiscard]] std::vector<std::string> netshStopHostedNetworkArgs();

// `text` with every occurrence of `secret` replaced by the mask.
[[nodiscard]] std::string maskSecret(std::string text, std::string_view secret);

[[nodiscard]] HotspotSupport netshWlanSupport(CommandRunner& runner);
// The operations; `runner` must outlive them.
[[nodiscard]] HotspotOps netshWlanOps(CommandRunner& runner);

}  // namespace veltrano
