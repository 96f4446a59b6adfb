// The web browsers installed on this machine, for the extension's install
// page and "/api/browsers".
//
// Both lookups (the Windows registry's and the Linux PATH's) are portable
// code over a small probe of the machine, so that either is tested with a
// fake one; detectBrowsers() runs this platform's lookup on the real machine.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"

namespace veltrano {

struct Browser {
    std::string name;  // "Brave", "Chrome", "Chromium", "Edge", "Firefox"
    std::string kind;  // "chromium" or "firefox": which extension form it loads
    std::string path;  // full path of its executable
};

[[nodiscard]] Json browserJson(const Browser& b);
// {"browsers": [...]}, an empty list when none was found.
[[nodiscard]] Json browsersAnswer(const std::vector<Browser>& browsers);

enum class RegistryRoot { localMachine, currentUser };

// What detection asks of the machine. Every member is called from the
// detecting thread only and must not fail: a missing answer is nullopt or
// false.
struct BrowserProbe {
    // Whether `path` names an existing file that is a program (on Linux a
    // regular file this process may run; on Windows any existing file).
    std::function<bool(const std::string& path)> isProgram;
    // The environment variable's value; nullopt when it is not set.
    std::function<std::optional<std::string>(const std::string& name)> getEnv;
    // The default (unnamed) text value of the key `subKey` under `root`;
    // nullopt when the key or the value is missing or is not text.
    std::function<std::optional<std::string>(RegistryRoot root, const std::string& subKey)>
        readDefaultValue;
};

// One browser the Windows lookup knows: its App Paths executable and the
// folders it installs into, with %NAME% environment references.
struct BrowserCandidate {
    std::string_view name;
    std::string_view kind;
    std::string_view exe;
    std::vector<std::string_view> fallbacks;
};

// The Windows candidates in the order they are listed.
[[nodiscard]] const std::vector<BrowserCandidate>& browserCandidates();

// `text` with each %NAME% replaced by that variable's value; a reference to
// a variable that is not set stays as written, as Windows leaves it.
[[nodiscard]] std::string expandEnvironment(std::string_view text, const BrowserProbe& probe);

// The path App Paths registers for `exe` (machine-wide first, then the
// user's) when that file exists, with surrounding quotes removed; "" when
// neither gives one.
[[nodiscard]] std::string appPathExe(const BrowserProbe& probe, std::string_view exe);

// The Windows lookup: App Paths, else the first fallback folder that has
// the executable; each browser once, in candidate order.
[[nodiscard]] std::vector<Browser> detectRegistryBrowsers(const BrowserProbe& probe);

// The Linux lookup: each browser's program names in the folders of PATH,
// then in the usual install folders; each browser once, sorted by name.
[[nodiscard]] std::vector<Browser> detectPathBrowsers(const BrowserProbe& probe);

// This machine's probe (the real file system, environment and, on Windows,
// registry).
[[nodiscard]] BrowserProbe systemBrowserProbe();

// The browsers of this machine, by this platform's lookup.
[[nodiscard]] std::vector<Browser> detectBrowsers();

}  // namespace veltrano
