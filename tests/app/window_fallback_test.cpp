/*
 * Tests that openUiElsewhere, when the app window cannot open, tries Edge's app mode first and
 * then the default browser, and returns one line that says why. The three seams in WindowFallback
 * (edgePath, start and openBrowser) are lambdas that record their calls and succeed or fail
 * according to each case. Each case then checks the returned line or error, how many times the
 * browser was asked to open, and the exact command Edge was started with.
 */
#include "app/window_fallback.h"

#include <gtest/gtest.h>

namespace veltrano {
namespace {

TEST(WindowFallback, EdgeAppModeFirstThenTheDefaultBrowserWithOneLineSayingWhy) {
    const std::string url = "http://127.0.0.1:8765";
    const std::string why = "WebView2Loader.dll is not beside veltrano.exe";
    // One row per scenario: which seams succeed, the exact line expected back, and how many times
    // openBrowser must be called.
    struct Case {
        const char* name;
        bool edgeInstalled, edgeStarts, browserOpens;
        std::string line;  // empty: the fallback fails
        size_t browserOpened;
    };
    // Every success line starts with the reason the window failed, so the user reads the cause and
    // the outcome together.
    const std::string head = "the app window could not open (" + why + "): ";
    const Case cases[] = {
        {"edge", true, true, true, head + "the UI opens in Edge's app mode at " + url, 0},
        {"no edge", false, false, true,
         head + "Edge was not found, so the UI opens in the default browser at " + url, 1},
        {"edge fails", true, false, true,
         head + "Edge did not start: no such file, so the UI opens in the default browser at " +
             url,
         1},
        {"nothing", false, false, false, "", 1},
    };
    // The recorders are declared inside the loop, so call counts from one case never carry into
    // the next.
    for (const Case& c : cases) {
        std::vector<Command> started;
        std::vector<std::string> opened;
        const WindowFallback fb{
            .edgePath = [&]() -> std::optional<std::string> {
                // Returning nullopt means Edge is not installed, so start must not be called at
                // all, as checked at the end of the loop.
                if (!c.edgeInstalled) return std::nullopt;
                return std::string(
                    "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe");
            },
            .start = [&](const Command& cmd) -> Result<void> {
                started.push_back(cmd);
                // The message "no such file" must appear word for word after "Edge did not start:
                // " in the "edge fails" line.
                if (!c.edgeStarts) return fail(ErrorKind::notFound, "no such file");
                return {};
            },
            .openBrowser = [&](const std::string& u) -> Result<void> {
                opened.push_back(u);
                if (!c.browserOpens) return fail("rundll32 did not start");
                return {};
            },
        };
        const auto r = openUiElsewhere(url, why, fb);
        // An empty expected line marks the case where both Edge and the browser fail, so the error
        // must end with the browser's own failure text.
        if (c.line.empty()) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_TRUE(r.error().message().ends_with(
                "the default browser did not start: rundll32 did not start"))
                << r.error().message();
        } else {
            ASSERT_TRUE(r) << c.name;
            EXPECT_EQ(*r, c.line) << c.name;
        }
        EXPECT_EQ(opened.size(), c.browserOpened) << c.name;
        // A found Edge is started exactly once, whether or not it starts. Its path is quoted
        // because it contains spaces, and the URL follows "--app=".
        if (c.edgeInstalled) {
            ASSERT_EQ(started.size(), 1u);
            EXPECT_EQ(windowsCommandLine(started[0]),
                      "\"C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe\" "
                      "--app=http://127.0.0.1:8765");
        } else {
            EXPECT_TRUE(started.empty()) << c.name;
        }
    }
}

}  // namespace
}  // namespace veltrano
