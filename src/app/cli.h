// The command line: single-dash options, "-name value" or "-name=value",
// booleans without a value; parsing stops at the first non-option.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace veltrano {

struct Options {
    int port = 8765;
    std::string addr;
    // A file holding the secret that clients beyond loopback must send.
    std::string secretFile;
    bool installService = false;
    bool uninstallService = false;
    bool startService = false;
    bool stopService = false;
    bool installDriver = false;
    bool uninstallDriver = false;
    bool service = false;
    bool adapterCleanup = false;
    bool operator==(const Options&) const = default;
};

struct ParsedCommandLine {
    std::optional<Options> options;  // nullopt: exit with exitCode
    int exitCode = 0;                // 0 after -h, 2 after a bad option
    std::string message;             // standard output after -h, else standard error
};

// `args` without the program name.
[[nodiscard]] ParsedCommandLine parseCommandLine(const std::vector<std::string>& args);

// The option list that -h and a bad option print.
[[nodiscard]] std::string usageText();

// The help texts of the options whose meaning is the platform's own: the
// service, the driver and the clean-up after a crash. One set per platform
// file (cli_linux.cpp, cli_windows.cpp); the texts live as long as the process.
struct PlatformOptionHelp {
    const char* adapterCleanup;
    const char* installDriver;
    const char* uninstallDriver;
    const char* installService;
    const char* uninstallService;
    const char* startService;
    const char* stopService;
    const char* service;
};
[[nodiscard]] const PlatformOptionHelp& platformOptionHelp();

// The one-shot action the options ask for, the first in the fixed order:
// "install-service", "uninstall-service", "start-service", "stop-service",
// "install-driver", "uninstall-driver", "adapter-cleanup"; nullopt for none.
[[nodiscard]] std::optional<std::string> oneShotAction(const Options& options);

// Whether this build carries a one-shot action out; the others fail plainly,
// and -h marks them "not in this build".
[[nodiscard]] bool oneShotActionInThisBuild(std::string_view action);

// "127.0.0.1:<port>" without -addr, "<addr>:<port>" for an address without a
// colon, and an address with a colon as it stands.
[[nodiscard]] std::string bindAddress(int port, std::string_view addr);

// Whether a bind address reaches beyond this machine.
[[nodiscard]] bool bindsBeyondLoopback(std::string_view bind);

}  // namespace veltrano
