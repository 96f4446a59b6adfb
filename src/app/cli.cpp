/*
 * Parses the command line against one table of Options member pointers. The same table, with the
 * platform's help texts, produces the usage text. Flags take one or two dashes, with the value
 * after '=' or in the next argument, and parsing stops at the first non-option or at "--". A bad
 * flag gives exit code 2 and its message followed by the usage text; -h or -help gives exit code 0
 * and the usage text alone. The remaining functions pick the first requested one-shot action and
 * form or check the bind address.
 */
#include "app/cli.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <span>
#include <variant>

#include <fmt/format.h>

#include "common/format.h"
#include "common/http_server.h"
#include "system/peer_user.h"

namespace veltrano {
namespace {

// The member pointer's type decides both how a value is parsed and how its default is shown in the
// usage text.
struct Flag {
    const char* name;
    std::variant<bool Options::*, int Options::*, std::string Options::*> field;
    const char* help;
};

// Kept in name order: the option list is printed in this order.
std::span<const Flag> flags() {
    const PlatformOptionHelp& help = platformOptionHelp();
    // Built once on first use; it holds the platform help pointers, which live as long as the
    // process.
    static const Flag all[] = {
        {"adapter-cleanup", &Options::adapterCleanup, help.adapterCleanup},
        {"addr", &Options::addr,
         "bind address (default 127.0.0.1; use 0.0.0.0 to share on the LAN)"},
        {"install-driver", &Options::installDriver, help.installDriver},
        {"install-service", &Options::installService, help.installService},
        {"port", &Options::port, "port to serve the UI on"},
        {"secret-file", &Options::secretFile,
         "file holding the secret that every client must send when -addr shares the UI beyond "
         "this machine (readable by root alone; at least 16 characters)"},
        {"service", &Options::service, help.service},
        {"start-service", &Options::startService, help.startService},
        {"stop-service", &Options::stopService, help.stopService},
        {"uninstall-driver", &Options::uninstallDriver, help.uninstallDriver},
        {"uninstall-service", &Options::uninstallService, help.uninstallService},
    };
    return all;
}

// Only these spellings are accepted; anything else, such as "yes", is an error.
std::optional<bool> parseBool(std::string_view s) {
    static const std::string_view yes[] = {"1", "t", "T", "TRUE", "true", "True"};
    static const std::string_view no[] = {"0", "f", "F", "FALSE", "false", "False"};
    if (std::ranges::find(yes, s) != std::end(yes)) return true;
    if (std::ranges::find(no, s) != std::end(no)) return false;
    return std::nullopt;
}

// A whole number with an optional sign and a 0x, 0o, 0b or 0 (octal) prefix.
// Returns the reason on failure.
std::variant<int, const char*> parseInt(std::string_view s) {
    // Example: "-010" is octal, value 8, giving -8; "0x" alone leaves no digits and is a parse
    // error.
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    // A lone "0" needs size > 1 to take a prefix, so it stays decimal zero.
    if (s.size() > 1 && s[0] == '0') {
        // OR-ing 0x20 lowercases a letter, so "0X", "0O" and "0B" also work.
        const char p = static_cast<char>(s[1] | 0x20);
        if (p == 'x' || p == 'o' || p == 'b') {
            base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
            s.remove_prefix(2);
        } else {
            base = 8;
            s.remove_prefix(1);
        }
    }
    if (s.empty()) return "parse error";
    long long value = 0;
    for (char c : s) {
        int digit;
        if (c >= '0' && c <= '9') {
            digit = c - '0';
        } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
            digit = (c | 0x20) - 'a' + 10;
        } else {
            return "parse error";
        }
        if (digit >= base) return "parse error";
        value = value * base + digit;
        // Stopping one past INT_MAX keeps "-2147483648" valid and keeps long long from overflowing
        // on long input; "2147483648" passes here and is rejected below because it is not negated.
        if (value > static_cast<long long>(INT_MAX) + 1) return "value out of range";
    }
    if (negative) value = -value;
    if (value > INT_MAX || value < INT_MIN) return "value out of range";
    return static_cast<int>(value);
}

// In the order oneShotAction() picks them.
constexpr std::string_view kOneShotActions[] = {
    "install-service", "uninstall-service", "start-service",   "stop-service",
    "install-driver",  "uninstall-driver",  "adapter-cleanup",
};

bool isOneShotAction(std::string_view name) {
    return std::ranges::find(kOneShotActions, name) != std::end(kOneShotActions);
}

// Exit code 2, with the message printed before the full usage text.
ParsedCommandLine usageError(std::string message) {
    return {std::nullopt, 2, message + "\n" + usageText()};
}

}  // namespace

// Defaults come from a default-built Options: an int shows its default only when nonzero and a
// string only when nonempty, e.g. "-port int ... (default 8765)"; booleans show no type.
std::string usageText() {
    std::string out = "Usage of veltrano:\n";
    const Options defaults;
    for (const Flag& flag : flags()) {
        out += "  -";
        out += flag.name;
        std::string suffix;
        if (auto* p = std::get_if<int Options::*>(&flag.field)) {
            out += " int";
            if (defaults.*(*p) != 0) suffix = fmt::format(" (default {})", defaults.*(*p));
        } else if (auto* s = std::get_if<std::string Options::*>(&flag.field)) {
            out += " string";
            if (!(defaults.*(*s)).empty()) suffix = " (default " + quote(defaults.*(*s)) + ")";
        }
        out += "\n    \t";
        if (isOneShotAction(flag.name) && !oneShotActionInThisBuild(flag.name))
            out += "not in this build: ";
        out += flag.help;
        out += suffix + "\n";
    }
    return out;
}

ParsedCommandLine parseCommandLine(const std::vector<std::string>& args) {
    Options options;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A plain "-" or any word without a leading dash ends parsing, and the rest of args is
        // ignored.
        if (arg.size() < 2 || arg[0] != '-') break;
        size_t dashes = 1;
        if (arg[1] == '-') {
            if (arg.size() == 2) break;  // "--" ends the options
            dashes = 2;
        }
        std::string name = arg.substr(dashes);
        // Catches forms such as "---x" or "-=v".
        if (name.empty() || name[0] == '-' || name[0] == '=') {
            return usageError("bad flag syntax: " + arg);
        }
        std::optional<std::string> value;
        // "-port=80" splits into name "port" and value "80"; "-addr=" sets an empty value.
        if (auto eq = name.find('='); eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        const auto all = flags();
        const auto flag = std::ranges::find_if(all, [&](const Flag& f) { return name == f.name; });
        if (flag == all.end()) {
            // -h and -help are handled only after the table lookup fails, so they print usage and
            // exit 0.
            if (name == "h" || name == "help") return {std::nullopt, 0, usageText()};
            return usageError("flag provided but not defined: -" + name);
        }
        if (auto* b = std::get_if<bool Options::*>(&flag->field)) {
            // A boolean never consumes the next argument: "-service false" sets service to true,
            // and "false" then ends parsing.
            const auto parsed = value ? parseBool(*value) : std::optional<bool>(true);
            if (!parsed) {
                return usageError(fmt::format("invalid boolean value {} for -{}: parse error",
                                              quote(*value), name));
            }
            options.*(*b) = *parsed;
            continue;
        }
        if (!value) {
            if (i + 1 >= args.size()) return usageError("flag needs an argument: -" + name);
            // The next argument is taken even if it starts with a dash, so "-addr -port" sets addr
            // to "-port".
            value = args[++i];
        }
        if (auto* p = std::get_if<int Options::*>(&flag->field)) {
            const auto parsed = parseInt(*value);
            if (auto* reason = std::get_if<const char*>(&parsed)) {
                return usageError(
                    fmt::format("invalid value {} for flag -{}: {}", quote(*value), name, *reason));
            }
            options.*(*p) = std::get<int>(parsed);
        } else {
            options.*std::get<std::string Options::*>(flag->field) = *value;
        }
    }
    return {options, 0, {}};
}

// When several actions are set, only the first in this order is returned.
std::optional<std::string> oneShotAction(const Options& o) {
    const std::pair<bool, const char*> order[] = {
        {o.installService, "install-service"}, {o.uninstallService, "uninstall-service"},
        {o.startService, "start-service"},     {o.stopService, "stop-service"},
        {o.installDriver, "install-driver"},   {o.uninstallDriver, "uninstall-driver"},
        {o.adapterCleanup, "adapter-cleanup"},
    };
    for (const auto& [set, action] : order) {
        if (set) return action;
    }
    return std::nullopt;
}

std::string bindAddress(int port, std::string_view addr) {
    if (addr.empty()) return fmt::format("127.0.0.1:{}", port);
    if (addr.find(':') == std::string_view::npos) return fmt::format("{}:{}", addr, port);
    return std::string(addr);
}

// An address that splitHostPort cannot split is reported as not beyond loopback.
bool bindsBeyondLoopback(std::string_view bind) {
    auto hp = splitHostPort(bind);
    if (!hp) return false;
    // A name other than localhost is resolved when the address is bound and
    // may well lead beyond this machine.
    const std::string& host = hp->first;
    return !(host == "localhost" || isLoopbackAddress(host));
}

}  // namespace veltrano
