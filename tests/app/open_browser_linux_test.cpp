// The browser opener's stand-in for test runs, and the opener itself where
// no desktop session exists.
#include "app/open_browser.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

#include "support/temp_dir.h"

namespace veltrano {
namespace {

// Sets a variable for one scope and restores what was there.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* v = std::getenv(name)) saved_ = v;
        set(value);
    }
    ~ScopedEnv() { set(saved_); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    const char* name_;
    std::optional<std::string> saved_;
};

TEST(OpenBrowser, UnderTestTheOpenerOnlyRecordsTheAddresses) {
    testing::TempDir dir;
    const auto log = dir / "opened.txt";
    OpenBrowserFn open;
    OpenBrowserFn broken;
    {
        ScopedEnv env(kBrowserLogVariable, log.string());
        open = systemBrowserOpener();
    }
    {
        ScopedEnv env(kBrowserLogVariable, (dir / "missing" / "opened.txt").string());
        broken = systemBrowserOpener();
    }
    ASSERT_TRUE(open("https://one.test/"));
    ASSERT_TRUE(open("https://two.test/"));
    std::ifstream in(log);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "https://one.test/\nhttps://two.test/\n");
    EXPECT_FALSE(broken("https://three.test/"));
}

TEST(OpenBrowser, WithoutADesktopSessionNothingIsStarted) {
    ScopedEnv display("DISPLAY", std::nullopt);
    ScopedEnv wayland("WAYLAND_DISPLAY", "");
    const auto r = openBrowser("https://example.test/");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("no desktop session"), std::string::npos)
        << r.error().message();
}

}  // namespace
}  // namespace veltrano
