/*
 * Tests per-application link preferences: how an application name is reduced to a key, and that
 * preferences saved to a JSON file load back. A malformed file loads as no preferences at all.
 */
#include "links/app_prefs.h"

#include <gtest/gtest.h>

#include "common/files.h"
#include "support/temp_dir.h"

namespace veltrano {
namespace {

// The key is the last path component, trimmed and lowercased; both slash and backslash separate
// components, so a trailing separator or blank input gives an empty key.
TEST(AppPrefs, Keys) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  C:\\Apps\\Tool.EXE \t", "tool.exe"},
        {"tool.exe", "tool.exe"},
        {"/usr/bin/Curl", "curl"},
        {"C:\\Apps\\", ""},
        {"   ", ""},
    };
    for (const auto& [app, key] : cases) EXPECT_EQ(normAppKey(app), key) << app;
}

TEST(AppPrefs, SurviveAReloadAndIgnoreABrokenFile) {
    testing::TempDir dir;
    const auto path = dir / "app_prefs.json";
    {
        auto prefs = AppPrefs::load(path);
        EXPECT_TRUE(prefs->list().empty());
        // The link name is trimmed as well, as the saved "eth0" shows.
        ASSERT_TRUE(prefs->setPref("/usr/bin/curl", " eth0 "));
        ASSERT_TRUE(prefs->setPref("A<b>.exe", "wlan0"));
        auto empty = prefs->setPref("C:\\Apps\\", "eth0");
        ASSERT_FALSE(empty);
        EXPECT_EQ(empty.error().kind(), ErrorKind::invalid);
        EXPECT_EQ(empty.error().message(), "an application name is required");
    }
    auto text = readFile(path);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text,
              "{\n  \"a\\u003cb\\u003e.exe\": {\n    \"preferredLink\": \"wlan0\"\n  },\n"
              "  \"curl\": {\n    \"preferredLink\": \"eth0\"\n  }\n}");
    auto again = AppPrefs::load(path);
    // Lookups normalise the name the same way, so "CURL" finds curl, and an unknown name gives an
    // empty string.
    EXPECT_EQ(again->preferredLink("CURL"), "eth0");
    EXPECT_EQ(again->preferredLink("a<b>.exe"), "wlan0");
    EXPECT_EQ(again->preferredLink("other"), "");

    // Truncated JSON, a top-level array and an empty file each load as an empty list instead of
    // failing.
    for (const char* broken : {"{\"curl\": {\"preferredLink\": ", "[1,2]", ""}) {
        ASSERT_TRUE(writeFileAtomic(path, broken));
        EXPECT_TRUE(AppPrefs::load(path)->list().empty()) << broken;
    }
}

}  // namespace
}  // namespace veltrano
