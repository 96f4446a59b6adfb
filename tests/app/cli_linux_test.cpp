/*
 * Checks the -h text of a Linux build. The usage is split into one help line per option, and there
 * must be eleven options. Each service and driver action must describe its Linux meaning, and no
 * Windows-only term may appear anywhere in the text.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "app/cli.h"

namespace veltrano {
namespace {

// Option name → its help line, as -h prints them.
std::map<std::string, std::string> helpByOption() {
    // Each option entry starts with "\n  -". The name runs from four characters on up to the next
    // space or newline. The help is the line after the six-character "\n    \t" prefix. Trace: "\n
    // -port int\n    \tport to serve..." gives the name "port" and the help "port to serve...".
    std::map<std::string, std::string> out;
    const std::string usage = usageText();
    for (size_t at = usage.find("\n  -"); at != std::string::npos;
         at = usage.find("\n  -", at + 1)) {
        const size_t nameEnd = usage.find_first_of(" \n", at + 4);
        const size_t help = usage.find("\n    \t", at + 1);
        const size_t end = usage.find('\n', help + 1);
        out[usage.substr(at + 4, nameEnd - at - 4)] = usage.substr(help + 6, end - help - 6);
    }
    return out;
}

TEST(CommandLineLinux, HelpGivesTheLinuxMeaningsOfTheServiceAndDriverOptions) {
    const auto help = helpByOption();
    // Exactly eleven entries means nothing is missing and no extra option appears.
    ASSERT_EQ(help.size(), 11u) << usageText();  // the ten of every build and -secret-file
    const std::pair<const char*, const char*> cases[] = {
        {"service", "systemd service"},
        {"install-service", "systemd service (root required)"},
        {"uninstall-service", "systemd service (root required)"},
        {"start-service", "systemd service (root required)"},
        {"stop-service", "systemd service (root required)"},
        {"install-driver", "kernel's TUN/TAP driver"},
        {"uninstall-driver", "kernel's TUN/TAP driver"},
        {"adapter-cleanup", "Veltrano device"},
    };
    for (const auto& [option, meaning] : cases) {
        ASSERT_TRUE(help.contains(option)) << option;
        EXPECT_NE(help.at(option).find(meaning), std::string::npos)
            << option << ": " << help.at(option);
    }
    const std::string usage = usageText();
    for (const char* windowsTerm :
         {"Windows", "Wintun", "Service Control Manager", "admin rights", "TAP-Windows"}) {
        EXPECT_EQ(usage.find(windowsTerm), std::string::npos) << windowsTerm << " in\n" << usage;
    }
}

}  // namespace
}  // namespace veltrano
