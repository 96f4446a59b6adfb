#include "hotspot/nmcli.h"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "common/files.h"
#include "common/format.h"
#include "common/random_bytes.h"

namespace veltrano {

namespace {

constexpr const char* kWifiType = "802-11-wireless";

std::string trimmedOutput(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

// The command's output, or an error naming the command and what it said.
Result<std::string> nmcli(CommandRunner& runner, std::vector<std::string> args) {
    const std::string shown = fmt::format("{}", fmt::join(args, " "));
    auto r = runner.run(Command{.program = "nmcli", .args = std::move(args)});
    if (!r) return fail(Error::wrap("could not run nmcli " + shown + ": ", r.error()));
    if (r->exitCode != 0) {
        return fail(fmt::format("nmcli {} failed (exit status {}): {}", shown, r->exitCode,
                                trimmedOutput(r->output)));
    }
    return r->output;
}

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const size_t nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.empty()) out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// A value printed by -g with escaping off: the text less its newline.
std::string value(const std::string& output) {
    std::string v = output;
    if (v.ends_with('\n')) v.pop_back();
    return v;
}

Result<SavedWifi> savedProfile(CommandRunner& runner) {
    auto active = nmcli(runner, {"-t", "-f", "NAME,TYPE", "connection", "show", "--active"});
    if (!active) return fail(Error::wrap("could not read the Wi-Fi connections: ", active.error()));
    std::string name;
    for (std::string_view line : lines(*active)) {
        const auto f = splitTerse(line);
        if (f.size() == 2 && f[1] == kWifiType && f[0] != kHotspotConnection) {
            name = f[0];
            break;
        }
    }
    if (name.empty()) return fail(ErrorKind::notFound, "not connected to a Wi-Fi network");
    const auto field = [&](const char* key) {
        return nmcli(runner, {"--escape", "no", "--show-secrets", "-g", key, "connection", "show",
                              "id", name});
    };
    auto ssid = field("802-11-wireless.ssid");
    if (!ssid) {
        return fail(Error::wrap("could not read the saved profile for " + quote(name) + ": ",
                                ssid.error()));
    }
    auto key = field("802-11-wireless-security.psk");
    if (!key) {
        return fail(
            Error::wrap("could not read the saved profile for " + quote(name) + ": ", key.error()));
    }
    SavedWifi saved{.ssid = value(*ssid), .key = value(*key)};
    if (saved.ssid.empty()) saved.ssid = name;
    if (saved.key.empty()) {
        return fail(ErrorKind::notFound, "the saved profile for " + quote(name) +
                                             " has no stored password (open network, or the "
                                             "key is not saved)");
    }
    return saved;
}

Result<void> startHotspot(CommandRunner& runner, const std::string& device,
                          const std::filesystem::path& secretDir, const std::string& ssid,
                          const std::string& key) {
    if (ssid.empty() || ssid.size() > 32)
        return fail(ErrorKind::invalid, "hotspot SSID must be 1-32 characters");
    if (key.size() < 8 || key.size() > 63) {
        return fail(ErrorKind::invalid, "hotspot password must be 8-63 characters");
    }
    // A former start's connection would carry a former name.
    (void)nmcli(runner, {"connection", "delete", "id", kHotspotConnection});
    if (auto r = nmcli(
            runner, {"connection", "add", "type", "wifi", "ifname", device, "con-name",
                     kHotspotConnection, "autoconnect", "no", "ssid", ssid, "802-11-wireless.mode",
                     "ap", "ipv4.method", "shared", "wifi-sec.key-mgmt", "wpa-psk"});
        !r) {
        return fail(Error::wrap("could not set up the hotspot: ", r.error()));
    }
    auto suffix = randomHex(8);
    if (!suffix) return fail(Error::wrap("could not start the hotspot: ", suffix.error()));
    const auto secretFile = secretDir / ("hotspot-" + *suffix + ".secret");
    if (auto w = writePrivateFileAtomic(secretFile, "802-11-wireless-security.psk:" + key + "\n");
        !w) {
        return fail(Error::wrap("could not start the hotspot: ", w.error()));
    }
    auto up = nmcli(runner, {"--wait", "30", "connection", "up", "id", kHotspotConnection,
                             "passwd-file", secretFile.string()});
    std::error_code ec;
    std::filesystem::remove(secretFile, ec);
    if (!up) return fail(Error::wrap("could not start the hotspot: ", up.error()));
    return {};
}

}  // namespace

std::vector<std::string> splitTerse(std::string_view line) {
    std::vector<std::string> fields(1);
    for (size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '\\' && i + 1 < line.size()) {
            fields.back() += line[++i];
        } else if (line[i] == ':') {
            fields.emplace_back();
        } else {
            fields.back() += line[i];
        }
    }
    return fields;
}

NmcliSupport nmcliSupport(CommandRunner& runner) {
    auto r = runner.run(
        Command{.program = "nmcli", .args = {"-t", "-f", "DEVICE,TYPE", "device", "status"}});
    if (!r) {
        if (r.error().sysErrno() == ENOENT) {
            return {{false, "NetworkManager is not installed (no nmcli command)"}, {}};
        }
        return {{false, "could not run nmcli: " + r.error().message()}, {}};
    }
    if (r->exitCode != 0) {
        return {{false, "NetworkManager does not answer: " + trimmedOutput(r->output)}, {}};
    }
    std::string device;
    for (std::string_view line : lines(r->output)) {
        const auto f = splitTerse(line);
        if (f.size() == 2 && f[1] == "wifi") {
            device = f[0];
            break;
        }
    }
    if (device.empty()) return {{false, "this PC has no Wi-Fi device"}, {}};
    auto ap = nmcli(runner, {"-t", "-f", "WIFI-PROPERTIES.AP", "device", "show", device});
    bool apMode = false;
    if (ap) {
        for (std::string_view line : lines(*ap)) {
            const auto f = splitTerse(line);
            if (f.size() == 2 && f[0] == "WIFI-PROPERTIES.AP") apMode = f[1] == "yes";
        }
    }
    if (!apMode) {
        return {{false, "the Wi-Fi device " + device + " cannot act as an access point"}, device};
    }
    return {{true, ""}, device};
}

HotspotOps nmcliOps(CommandRunner& runner, std::string device, std::filesystem::path secretDir) {
    return HotspotOps{
        .start =
            [&runner, device, secretDir](const std::string& ssid, const std::string& key) {
                return startHotspot(runner, device, secretDir, ssid, key);
            },
        .stop = [&runner]() -> Result<void> {
            if (auto r = nmcli(runner, {"connection", "down", "id", kHotspotConnection}); !r) {
                return fail(Error::wrap("could not stop the hotspot: ", r.error()));
            }
            return {};
        },
        .profile = [&runner] { return savedProfile(runner); },
    };
}

}  // namespace veltrano
