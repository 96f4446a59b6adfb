#include "hotspot/netsh_wlan.h"

#include <fmt/format.h>

#include "common/format.h"
#include "common/utf8.h"

namespace veltrano {

namespace {

constexpr const char* kHostedLabel = "Hosted network supported";

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        out.push_back(trimSpace(text.substr(0, nl)));
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// "Label     : value" → the value, when the whole label (before the first
// colon) is `label`. Values keep their own colons ("Café: Gäste").
std::optional<std::string_view> valueOf(std::string_view line, std::string_view label) {
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || trimSpace(line.substr(0, colon)) != label) {
        return std::nullopt;
    }
    return trimSpace(line.substr(colon + 1));
}

bool validUtf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        char32_t rune = 0;
        const size_t n = decodeUtf8(s, i, rune);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

// What netsh said, for an error text: a passphrase line of a profile
// listing is left out whatever the command.
std::string shownOutput(std::string_view output) {
    std::string out;
    for (std::string_view line : lines(output)) {
        if (line.empty() || valueOf(line, "Key Content")) continue;
        if (!out.empty()) out += ' ';
        out += line;
    }
    return out;
}

// The command's output, or an error naming the command and what netsh said,
// with `secret` masked in both.
Result<std::string> netsh(CommandRunner& runner, std::vector<std::string> args,
                          std::string_view secret = {}) {
    const std::string shown = maskSecret(fmt::format("{}", fmt::join(args, " ")), secret);
    auto r = runner.run(Command{.program = "netsh", .args = std::move(args)});
    if (!r) {
        return fail(Error::ofKind(
            r.error().kind(),
            maskSecret("could not run netsh " + shown + ": " + r.error().message(), secret)));
    }
    if (r->exitCode != 0) {
        return fail(fmt::format("netsh {} failed (exit status {}): {}", shown, r->exitCode,
                                maskSecret(shownOutput(r->output), secret)));
    }
    return std::move(r->output);
}

Result<SavedWifi> savedProfile(CommandRunner& runner) {
    auto interfaces = netsh(runner, {"wlan", "show", "interfaces"});
    if (!interfaces) {
        return fail(Error::wrap("could not read the Wi-Fi interfaces: ", interfaces.error()));
    }
    auto wifi = parseConnectedWifi(*interfaces);
    if (!wifi) return fail(wifi.error());
    const std::string profile = wifi->profile.empty() ? wifi->ssid : wifi->profile;
    auto listing = netsh(runner, {"wlan", "show", "profile", "name=" + profile, "key=clear"});
    if (!listing) {
        return fail(Error::wrap("could not read the saved profile for " + quote(profile) + ": ",
                                listing.error()));
    }
    auto key = parseProfileKey(*listing, profile);
    if (!key) return fail(key.error());
    return SavedWifi{.ssid = wifi->ssid, .key = std::move(*key)};
}

Result<void> startHostedNetwork(CommandRunner& runner, const std::string& ssid,
                                const std::string& key) {
    if (ssid.empty() || ssid.size() > 32) {
        return fail(ErrorKind::invalid, "hotspot SSID must be 1-32 characters");
    }
    if (key.size() < 8 || key.size() > 63) {
        return fail(ErrorKind::invalid, "hotspot password must be 8-63 characters");
    }
    if (auto r = netsh(runner, netshSetHostedNetworkArgs(ssid, key), key); !r) {
        return fail(Error::wrap("could not set up the hosted network: ", r.error()));
    }
    if (auto r = netsh(runner, netshStartHostedNetworkArgs(), key); !r) {
        return fail(Error::wrap("could not start the hotspot: ", r.error()));
    }
    return {};
}

}  // namespace

HotspotSupport parseHostedNetworkSupport(std::string_view driversOutput) {
    for (std::string_view line : lines(driversOutput)) {
        const auto value = valueOf(line, kHostedLabel);
        if (!value) continue;
        if (*value == "Yes") return {true, ""};
        if (*value == "No") return {false, "the Wi-Fi driver does not offer a hosted network"};
        return {false, "netsh's answer on the hosted network could not be read: " + quote(*value)};
    }
    return {false, fmt::format("netsh lists no \"{}\" line (no Wi-Fi driver, or a display "
                               "language other than English)",
                               kHostedLabel)};
}

Result<ConnectedWifi> parseConnectedWifi(std::string_view interfacesOutput) {
    std::optional<ConnectedWifi> found;
    for (std::string_view line : lines(interfacesOutput)) {
        if (auto ssid = valueOf(line, "SSID"); ssid && !ssid->empty()) {
            found = ConnectedWifi{.ssid = std::string(*ssid), .profile = {}};
        } else if (auto profile = valueOf(line, "Profile"); profile && found) {
            found->profile = std::string(*profile);
        }
    }
    if (!found) return fail(ErrorKind::notFound, "not connected to a Wi-Fi network");
    if (!validUtf8(found->ssid) || !validUtf8(found->profile)) {
        return fail(ErrorKind::invalid,
                    "the connected Wi-Fi network's name is not readable in netsh's output (it "
                    "holds characters outside the console's code page)");
    }
    return *found;
}

Result<std::string> parseProfileKey(std::string_view profileOutput, const std::string& profile) {
    std::optional<std::string_view> key;
    bool english = false;
    for (std::string_view line : lines(profileOutput)) {
        if (auto v = valueOf(line, "Key Content")) key = v;
        if (valueOf(line, "Security key")) english = true;
    }
    if (key && !key->empty()) return std::string(*key);
    if (!english && !key) {
        return fail(ErrorKind::notFound, "the saved profile for " + quote(profile) +
                                             " is listed in a display language this program "
                                             "does not read");
    }
    return fail(ErrorKind::notFound, "the saved profile for " + quote(profile) +
                                         " has no stored password (open network, or the key is "
                                         "not saved)");
}

std::vector<std::string> netshSetHostedNetworkArgs(const std::string& ssid,
                                                   const std::string& key) {
    return {"wlan", "set", "hostednetwork", "mode=allow", "ssid=" + ssid, "key=" + key};
}
std::vector<std::string> netshStartHostedNetworkArgs() {
    return {"wlan", "start", "hostednetwork"};
}
std::vector<std::string> netshStopHostedNetworkArgs() { return {"wlan", "stop", "hostednetwork"}; }

std::string maskSecret(std::string text, std::string_view secret) {
    if (secret.empty()) return text;
    for (size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, at + std::string_view(kSecretMask).size())) {
        text.replace(at, secret.size(), kSecretMask);
    }
    return text;
}

HotspotSupport netshWlanSupport(CommandRunner& runner) {
    auto r = netsh(runner, {"wlan", "show", "drivers"});
    if (!r) return {false, r.error().message()};
    return parseHostedNetworkSupport(*r);
}

HotspotOps netshWlanOps(CommandRunner& runner) {
    return HotspotOps{
        .start = [&runner](
                     const std::string& ssid,
                     const std::string& key) { return startHostedNetwork(runner, ssid, key); },
        .stop = [&runner]() -> Result<void> {
            if (auto r = netsh(runner, netshStopHostedNetworkArgs()); !r) {
                return fail(Error::wrap("could not stop the hotspot: ", r.error()));
            }
            return {};
        },
        .profile = [&runner] { return savedProfile(runner); },
    };
}

}  // namespace veltrano
