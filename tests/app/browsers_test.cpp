// Browser detection over a fake machine: the Windows registry lookup and the
// Linux PATH lookup.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "app/browsers.h"

namespace veltrano {
namespace {

// App Paths keys for two browsers, looked up under either registry root.
constexpr const char* kChromeKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\chrome.exe";
constexpr const char* kEdgeKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\msedge.exe";
// The usual install path under ProgramFiles, expected in several cases as the fallback.
constexpr const char* kChromeInstalled =
    "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe";

// A fake machine made of three parts: the files that count as programs, the environment, and
// default values of registry keys indexed by root and key. probe() turns these into the lookups
// the detectors call.
struct FakeMachine {
    std::set<std::string> programs{};
    std::map<std::string, std::string> env{};
    std::map<std::pair<RegistryRoot, std::string>, std::string> registry{};

    // The lambdas capture this, so the returned BrowserProbe must not outlive the FakeMachine it
    // came from.
    [[nodiscard]] BrowserProbe probe() const {
        return BrowserProbe{
            .isProgram = [this](const std::string& path) { return programs.contains(path); },
            .getEnv = [this](const std::string& name) -> std::optional<std::string> {
                auto it = env.find(name);
                if (it == env.end()) return std::nullopt;
                return it->second;
            },
            .readDefaultValue = [this](RegistryRoot root,
                                       const std::string& key) -> std::optional<std::string> {
                auto it = registry.find({root, key});
                if (it == registry.end()) return std::nullopt;
                return it->second;
            },
        };
    }
};

// The folders the fallback paths in these cases are built from.
const std::map<std::string, std::string> kWindowsEnv = {
    {"ProgramFiles", "C:\\Program Files"},
    {"ProgramFiles(x86)", "C:\\Program Files (x86)"},
    {"LocalAppData", "C:\\Users\\ann\\AppData\\Local"},
};

using Found = std::vector<std::pair<std::string, std::string>>;  // name, path

// Drops kind, so cases compare only name and path, in the order the detector returned them.
Found namesAndPaths(const std::vector<Browser>& browsers) {
    Found out;
    for (const Browser& b : browsers) out.emplace_back(b.name, b.path);
    return out;
}

struct RegistryCase {
    const char* what;
    std::map<std::pair<RegistryRoot, std::string>, std::string> registry{};
    std::set<std::string> programs{};
    Found want;
};

// A registered value counts only when, once unquoted, it names an existing program. It is read
// from the machine key, then the user key, and then the install folders are tried in order. Quotes
// are stripped, arguments after the closing quote are dropped, and an unclosed quote yields no
// path. For example, the user key's path wins when the machine key's value is empty. Each browser
// is listed at most once.
TEST(RegistryBrowsers, AppPathsThenFallbacks) {
    const auto hklm = RegistryRoot::localMachine;
    const auto hkcu = RegistryRoot::currentUser;
    const std::string chromeFallbackX86 =
        "C:\\Program Files (x86)\\Google\\Chrome\\Application\\chrome.exe";
    const std::string chromeUser =
        "C:\\Users\\ann\\AppData\\Local\\Google\\Chrome\\Application\\chrome.exe";
    const std::string chromeElsewhere = "D:\\Apps\\Chrome\\chrome.exe";
    const RegistryCase cases[] = {
        {"nothing registered, nothing installed", {}, {}, {}},
        {"the registered path when it exists",
         {{{hklm, kChromeKey}, chromeElsewhere}},
         {chromeElsewhere},
         {{"Chrome", chromeElsewhere}}},
        {"a quoted registered path without its quotes",
         {{{hklm, kChromeKey}, "\"" + chromeElsewhere + "\""}},
         {chromeElsewhere},
         {{"Chrome", chromeElsewhere}}},
        {"a quoted path followed by arguments",
         {{{hklm, kChromeKey}, "\"" + chromeElsewhere + "\" --profile-directory=Default"}},
         {chromeElsewhere},
         {{"Chrome", chromeElsewhere}}},
        {"the registry's path wins over an existing fallback, listed once",
         {{{hklm, kChromeKey}, chromeElsewhere}},
         {chromeElsewhere, kChromeInstalled},
         {{"Chrome", chromeElsewhere}}},
        {"the user's key when the machine's points to a missing file",
         {{{hklm, kChromeKey}, "D:\\gone\\chrome.exe"}, {{hkcu, kChromeKey}, chromeUser}},
         {chromeUser},
         {{"Chrome", chromeUser}}},
        {"the user's key when the machine's value is empty",
         {{{hklm, kChromeKey}, ""}, {{hkcu, kChromeKey}, chromeElsewhere}},
         {chromeElsewhere},
         {{"Chrome", chromeElsewhere}}},
        {"an unclosed quote is no path",
         {{{hklm, kChromeKey}, "\"" + chromeElsewhere}},
         {chromeElsewhere},
         {}},
        {"a registry path to a missing file falls back to the install folders",
         {{{hklm, kChromeKey}, "D:\\gone\\chrome.exe"}},
         {kChromeInstalled},
         {{"Chrome", kChromeInstalled}}},
        {"fallbacks in order: the first that exists",
         {},
         {chromeUser, chromeFallbackX86},
         {{"Chrome", chromeFallbackX86}}},
        {"registry missing and fallbacks missing: not listed",
         {{{hklm, kChromeKey}, "D:\\gone\\chrome.exe"}},
         {"C:\\Program Files\\Google\\Chrome\\chrome.exe"},
         {}},
        {"Edge looks in Program Files (x86) first",
         {},
         {"C:\\Program Files\\Microsoft\\Edge\\Application\\msedge.exe",
          "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe"},
         {{"Edge", "C:\\Program Files (x86)\\Microsoft\\Edge\\Application\\msedge.exe"}}},
        {"every browser, in table order",
         {{{hkcu, kEdgeKey}, "E:\\msedge.exe"}},
         {"C:\\Program Files\\Mozilla Firefox\\firefox.exe", "E:\\msedge.exe", kChromeInstalled,
          "C:\\Users\\ann\\AppData\\Local\\BraveSoftware\\Brave-Browser\\Application\\brave.exe"},
         {{"Brave",
           "C:\\Users\\ann\\AppData\\Local\\BraveSoftware\\Brave-Browser\\Application\\brave.exe"},
          {"Chrome", kChromeInstalled},
          {"Edge", "E:\\msedge.exe"},
          {"Firefox", "C:\\Program Files\\Mozilla Firefox\\firefox.exe"}}},
    };
    // Every case runs with the same Windows environment, so fallback paths land under those
    // folders.
    for (const RegistryCase& c : cases) {
        FakeMachine m{.programs = c.programs, .env = kWindowsEnv, .registry = c.registry};
        EXPECT_EQ(namesAndPaths(detectRegistryBrowsers(m.probe())), c.want) << c.what;
    }
}

// The kind goes with the browser, chromium or firefox here, and results come in table order.
TEST(RegistryBrowsers, KindsFollowTheBrowser) {
    FakeMachine m{.programs = {kChromeInstalled, "C:\\Program Files\\Mozilla Firefox\\firefox.exe"},
                  .env = kWindowsEnv};
    const auto found = detectRegistryBrowsers(m.probe());
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].kind, "chromium");
    EXPECT_EQ(found[1].kind, "firefox");
}

// %NAME% becomes the variable's value whenever it is set, an empty value included. An unknown name
// stays as written with its percent signs, and a lone or doubled percent is left alone. Trace:
// "%Missing%%A%" keeps the unknown reference, then still expands the %A% after it, giving
// "%Missing%x".
TEST(RegistryBrowsers, EnvironmentReferences) {
    FakeMachine m{.env = {{"A", "x"}, {"ProgramFiles(x86)", "C:\\P86"}, {"Empty", ""}}};
    const BrowserProbe probe = m.probe();
    const std::pair<const char*, const char*> cases[] = {
        {"%A%\\b", "x\\b"},
        {"%ProgramFiles(x86)%\\Edge", "C:\\P86\\Edge"},
        {"%Missing%\\b", "%Missing%\\b"},
        {"%Missing%%A%", "%Missing%x"},
        {"%Empty%\\b", "\\b"},
        {"100%", "100%"},
        {"%%", "%%"},
        {"no references", "no references"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(expandEnvironment(in, probe), want) << in;
}

struct PathCase {
    const char* what;
    // A colon-separated PATH value for this case.
    std::string path;  // PATH
    std::set<std::string> programs{};
    Found want;
};

// PATH folders are searched in their order, then usual folders such as /usr/local/bin, /snap/bin
// and vendor folders under /opt. A browser installed under two program names gets one entry. Empty
// PATH entries are skipped rather than taken as the working folder, and a trailing slash does not
// double the separator.
TEST(PathBrowsers, PathThenUsualFolders) {
    const PathCase cases[] = {
        {"nothing installed", "/usr/bin:/bin", {}, {}},
        {"chromium on PATH",
         "/usr/bin:/bin",
         {"/usr/bin/chromium"},
         {{"Chromium", "/usr/bin/chromium"}}},
        {"one entry for a browser installed under two names",
         "/usr/bin",
         {"/usr/bin/chromium", "/usr/bin/chromium-browser"},
         {{"Chromium", "/usr/bin/chromium"}}},
        {"PATH's order: the first folder that has it",
         "/home/ann/bin:/usr/bin",
         {"/usr/bin/firefox", "/home/ann/bin/firefox"},
         {{"Firefox", "/home/ann/bin/firefox"}}},
        {"the usual folders with a short PATH",
         "/bin",
         {"/snap/bin/firefox", "/usr/local/bin/google-chrome-stable"},
         {{"Chrome", "/usr/local/bin/google-chrome-stable"}, {"Firefox", "/snap/bin/firefox"}}},
        {"the vendors' own folders",
         "",
         {"/opt/google/chrome/chrome", "/opt/brave.com/brave/brave-browser",
          "/opt/microsoft/msedge/msedge"},
         {{"Brave", "/opt/brave.com/brave/brave-browser"},
          {"Chrome", "/opt/google/chrome/chrome"},
          {"Edge", "/opt/microsoft/msedge/msedge"}}},
        {"empty PATH entries are not the working folder",
         "::/usr/bin:",
         {"chromium", "/usr/bin/chromium"},
         {{"Chromium", "/usr/bin/chromium"}}},
        {"a folder with a trailing slash",
         "/opt/tools/",
         {"/opt/tools/microsoft-edge"},
         {{"Edge", "/opt/tools/microsoft-edge"}}},
    };
    // Only PATH is set here; no Windows variable exists on this machine.
    for (const PathCase& c : cases) {
        FakeMachine m{.programs = c.programs, .env = {{"PATH", c.path}}};
        EXPECT_EQ(namesAndPaths(detectPathBrowsers(m.probe())), c.want) << c.what;
    }
}

// Even without a PATH variable, the usual folders are still searched, and /usr/bin is among them.
TEST(PathBrowsers, NoPathAtAll) {
    FakeMachine m{.programs = {"/usr/bin/firefox"}};
    const auto found = detectPathBrowsers(m.probe());
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].name, "Firefox");
    EXPECT_EQ(found[0].kind, "firefox");
}

TEST(BrowsersJson, RecordsInFieldOrderAndAnEmptyList) {
    EXPECT_EQ(toJson(browsersAnswer({})), R"({"browsers":[]})");
    EXPECT_EQ(
        toJson(browsersAnswer({{"Edge", "chromium", "C:\\E <x>\\msedge.exe"}})),
        R"({"browsers":[{"name":"Edge","kind":"chromium","path":"C:\\E \u003cx\u003e\\msedge.exe"}]})");
}

}  // namespace
}  // namespace veltrano
