// What the desktop mode tells the user and starts, without a window or a
// browser of its own.
#include "app/desktop_window.h"

#include <gtest/gtest.h>

#include "app/message_box.h"
#include "app/open_browser.h"

namespace veltrano {
namespace {

TEST(DesktopWindow, TitleCarriesTheVersion) { EXPECT_EQ(windowTitle(), "Veltrano v39"); }

TEST(DesktopWindow, TheWebView2NoticeNamesTheDownloadAndTheUIAddress) {
    const WindowNotice n = webView2MissingNotice("http://127.0.0.1:8765");
    EXPECT_EQ(n.title, "Veltrano — WebView2 is missing");
    EXPECT_EQ(n.text, std::string("Veltrano is running, but this machine has no WebView2 runtime, "
                                  "so the app window could not open.\n\nInstall it from ") +
                          kWebView2DownloadUrl +
                          " and restart Veltrano,\nor open the UI in a browser at "
                          "http://127.0.0.1:8765");
    EXPECT_TRUE(std::string(kWebView2DownloadUrl).starts_with("https://"));
}

TEST(DesktopWindow, TheLinuxNoticeSaysWhyAndWhereTheUIIs) {
    const WindowNotice n = noWindowNotice("http://10.0.0.5:9000", "there is no display");
    EXPECT_EQ(n.title, "Veltrano — no app window");
    EXPECT_NE(n.text.find("could not open: there is no display."), std::string::npos) << n.text;
    EXPECT_TRUE(n.text.ends_with("Open the UI in a browser at http://10.0.0.5:9000")) << n.text;
}

TEST(MessageBox, TextTheSystemCannotTakeIsShownAsNone) {
    struct Case {
        std::string in;
        std::string shown;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {"Veltrano — ✓ 日本", "Veltrano — ✓ 日本"},
        {"", ""},
        {"bad \xff byte", ""},
        {"cut \xe2\x80", ""},
        {std::string("a\0b", 3), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(messageBoxText(c.in), c.shown) << c.in;
}

TEST(OpenBrowser, EachPlatformsOpenerGetsTheAddressAsOneArgument) {
    const std::string url = "https://example.test/a b?x=1&y=\"2\"";
    EXPECT_EQ(xdgOpenCommand(url), (Command{"xdg-open", {url}}));
    EXPECT_EQ(
        rundll32OpenCommand("C:\\Windows\\system32\\rundll32.exe", url),
        (Command{"C:\\Windows\\system32\\rundll32.exe", {"url.dll,FileProtocolHandler", url}}));
}

}  // namespace
}  // namespace veltrano
