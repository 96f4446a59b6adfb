/*
 * Checks command-line parsing into Options: which spellings of an option and its value are
 * accepted, and the error text and exit code 2 for bad input. Also checks help with exit code 0
 * and its wording, which one-shot action wins when several are set, and how a bind address is
 * formed and judged as loopback or beyond.
 */
#include "app/cli.h"

#include <gtest/gtest.h>

#include <cstring>

namespace veltrano {
namespace {

// Starts from default Options and applies one edit, so each case names only the fields it changes.
Options with(auto change) {
    Options o;
    change(o);
    return o;
}

// One or two dashes are accepted, and a value may come as the next argument or after =. Hex works,
// so 0x10 gives 16, and -service=false gives the defaults. Parsing ends at the first non-option,
// after "--", or at a lone "-".
TEST(CommandLine, ParsesOptionsInEveryAcceptedForm) {
    struct Case {
        std::vector<std::string> args;
        Options want;
    };
    const Case cases[] = {
        {{}, Options{}},
        {{"-port", "9000"}, with([](Options& o) { o.port = 9000; })},
        {{"-port=9001"}, with([](Options& o) { o.port = 9001; })},
        {{"--port", "0x10"}, with([](Options& o) { o.port = 16; })},
        {{"-addr", "0.0.0.0", "-service"}, with([](Options& o) {
             o.addr = "0.0.0.0";
             o.service = true;
         })},
        {{"-service=false"}, Options{}},
        {{"-addr=0.0.0.0", "-secret-file", "/etc/veltrano.secret"}, with([](Options& o) {
             o.addr = "0.0.0.0";
             o.secretFile = "/etc/veltrano.secret";
         })},
        {{"-install-driver=1"}, with([](Options& o) { o.installDriver = true; })},
        // Parsing stops at the first argument that is not an option.
        {{"-service", "extra", "-port", "1"}, with([](Options& o) { o.service = true; })},
        {{"--", "-port", "1"}, Options{}},
        {{"-", "-service"}, Options{}},
        // A boolean takes no separate value: "true" here ends the options.
        {{"-service", "true", "-port", "1"}, with([](Options& o) { o.service = true; })},
    };
    for (const Case& c : cases) {
        const auto parsed = parseCommandLine(c.args);
        // An empty options means parsing failed, and message says why.
        ASSERT_TRUE(parsed.options) << testing::PrintToString(c.args) << parsed.message;
        EXPECT_EQ(*parsed.options, c.want) << testing::PrintToString(c.args);
    }
}

// Each error message must open the text on a line of its own, with the full usage following it,
// and the exit code must be 2.
TEST(CommandLine, BadOptionsExitWithTwoAndTheOptionList) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"-nope"}, "flag provided but not defined: -nope"},
        {{"-port"}, "flag needs an argument: -port"},
        {{"-port", "abc"}, "invalid value \"abc\" for flag -port: parse error"},
        {{"-port", "99999999999"},
         "invalid value \"99999999999\" for flag -port: value out of range"},
        {{"-service=maybe"}, "invalid boolean value \"maybe\" for -service: parse error"},
        {{"---port"}, "bad flag syntax: ---port"},
    };
    for (const auto& [args, message] : cases) {
        const auto parsed = parseCommandLine(args);
        EXPECT_FALSE(parsed.options);
        EXPECT_EQ(parsed.exitCode, 2);
        EXPECT_TRUE(parsed.message.starts_with(message + "\n")) << parsed.message;
        EXPECT_NE(parsed.message.find(usageText()), std::string::npos);
    }
}

// All three help spellings give no options, exit code 0, and exactly the usage text as the
// message.
TEST(CommandLine, HelpPrintsTheOptionListAndExitsZero) {
    for (const char* h : {"-h", "-help", "--h"}) {
        const auto parsed = parseCommandLine({h});
        EXPECT_FALSE(parsed.options);
        EXPECT_EQ(parsed.exitCode, 0);
        EXPECT_EQ(parsed.message, usageText());
    }
    const std::string usage = usageText();
    EXPECT_TRUE(usage.starts_with(
        "Usage of veltrano:\n  -adapter-cleanup\n    \tremove the adapter routes"));
    EXPECT_NE(usage.find("  -addr string\n    \tbind address (default 127.0.0.1; use 0.0.0.0 to "
                         "share on the LAN)\n"),
              std::string::npos);
    EXPECT_NE(usage.find("  -port int\n    \tport to serve the UI on (default 8765)\n"),
              std::string::npos);
}

TEST(CommandLine, HelpMarksTheActionsThisBuildCannotDo) {
    const std::string usage = usageText();
    for (const char* action :
         {"install-service", "uninstall-service", "start-service", "stop-service", "install-driver",
          "uninstall-driver", "adapter-cleanup"}) {
        // Finds the option's own entry, whose help line follows the name directly.
        const size_t at = usage.find(std::string("  -") + action + "\n    \t");
        ASSERT_NE(at, std::string::npos) << action;
        // The help starts strlen(action)+9 characters after at: three for "  -" plus six for the
        // newline, four spaces and tab. The marker "not in this build: " is 19 characters long.
        const bool marked =
            usage.compare(at + std::strlen(action) + 9, 19, "not in this build: ") == 0;
        // The marker must appear exactly for the actions oneShotActionInThisBuild rejects.
        EXPECT_EQ(marked, !oneShotActionInThisBuild(action)) << action << "\n" << usage;
    }
}

// When several actions are set, only one is chosen: stop-service beats adapter-cleanup and
// uninstall-driver, and install-driver beats uninstall-driver. adapter-cleanup is chosen when it
// is the only one set.
TEST(CommandLine, OnlyTheFirstOneShotActionInOrderRuns) {
    EXPECT_EQ(oneShotAction(Options{}), std::nullopt);
    EXPECT_EQ(oneShotAction(with([](Options& o) {
                  o.adapterCleanup = true;
                  o.stopService = true;
                  o.uninstallDriver = true;
              })),
              "stop-service");
    EXPECT_EQ(oneShotAction(with([](Options& o) {
                  o.uninstallDriver = true;
                  o.installDriver = true;
              })),
              "install-driver");
    EXPECT_EQ(oneShotAction(with([](Options& o) { o.adapterCleanup = true; })), "adapter-cleanup");
}

TEST(CommandLine, BindAddressRule) {
    EXPECT_EQ(bindAddress(8765, ""), "127.0.0.1:8765");
    EXPECT_EQ(bindAddress(8765, "0.0.0.0"), "0.0.0.0:8765");
    EXPECT_EQ(bindAddress(1234, "10.0.0.5:9000"), "10.0.0.5:9000");
    EXPECT_FALSE(bindsBeyondLoopback("127.0.0.1:8765"));
    EXPECT_FALSE(bindsBeyondLoopback("localhost:8765"));
    EXPECT_TRUE(bindsBeyondLoopback("0.0.0.0:8765"));
    EXPECT_TRUE(bindsBeyondLoopback(":8765"));
    EXPECT_FALSE(bindsBeyondLoopback("[::1]:8765"));
    EXPECT_FALSE(bindsBeyondLoopback("127.0.0.2:8765"));
    EXPECT_TRUE(bindsBeyondLoopback("127.0.0.1.example.net:8765"));  // a name, resolved
    EXPECT_TRUE(bindsBeyondLoopback("10.0.0.5:9000"));
    EXPECT_TRUE(bindsBeyondLoopback("[::]:8765"));
}

}  // namespace
}  // namespace veltrano
