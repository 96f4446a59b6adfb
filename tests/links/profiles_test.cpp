/*
 * Tests the profile store. loadStore reads a JSON file, writing the defaults when it is missing,
 * and checks every value's type. The Store it returns keeps profiles, link settings and usage,
 * modes, refresh rate, download folder and hotspot settings. Each change is made in memory, the
 * whole file is saved, and then the hooks are called outside the lock. The tests pin the exact
 * file text and the fallbacks for missing or unknown values. They also check usage counting from
 * many threads, passphrase sealing through a secret box, and the time windows that drive the
 * automatic profile switch. StoreTest gives each test a fresh folder, a fake box and recorders for
 * the hooks.
 */
#include "links/profiles.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <random>
#include <sstream>
#include <thread>

#include "common/json.h"
#include "support/fake_secret_box.h"
#include "support/temp_dir.h"

namespace veltrano {
namespace {

namespace fs = std::filesystem;

using testing::FakeSecretBox;
using testing::TempDir;

// Binary mode keeps the bytes exactly as written, so text comparisons see line endings unchanged.
std::string readText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeText(const fs::path& p, const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the next load reads it.
    std::ofstream(p, std::ios::binary) << text;
}

// A moment of the local day (a fixed date away from DST changes).
Time localTime(int hour, int minute, int second = 0) {
    // tm_mon counts from zero. tm_isdst of -1 makes mktime decide whether daylight saving applies,
    // so the hour and minute given are the local ones.
    std::tm tm{};
    tm.tm_year = 2026 - 1900;
    tm.tm_mon = 2;
    tm.tm_mday = 1;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return Clock::from_time_t(std::mktime(&tm));
}

class StoreTest : public ::testing::Test {
protected:
    // modeFlags points at the fixture's flags, so setModes publishes there. Each rate interval and
    // each warning is recorded in order for the test to check.
    StoreHooks hooks() {
        StoreHooks h;
        h.modeFlags = &flags;
        h.setRateInterval = [this](int ms) { rates.push_back(ms); };
        h.warn = [this](const std::string& line) { warnings.push_back(line); };
        return h;
    }

    // Null when the load failed (the failure is already reported).
    std::unique_ptr<Store> load() {
        // Every load gets fresh hooks that feed the same vectors, so warnings from several loads
        // in one test add up.
        auto r = loadStore(file, box, hooks());
        EXPECT_TRUE(r.has_value()) << r.error().message();
        return r ? std::move(*r) : nullptr;
    }

    std::string fileText() const { return readText(file); }
    Json fileJson() const { return Json::parse(fileText()); }

    TempDir dir;
    // Inside a fresh temporary folder, so the first load in a test finds no file unless the test
    // wrote one.
    fs::path file = dir.path() / "profiles.json";
    FakeSecretBox box;
    ModeFlags flags;
    std::vector<int> rates;
    std::vector<std::string> warnings;
};

// The exact bytes of the first-start file: two-space indentation, a fixed key order, profiles
// ordered by name, and no mode, refresh or folder keys.
constexpr const char* kDefaultFile = R"({
  "current": "Download",
  "profiles": {
    "Download": {
      "name": "Download",
      "windowFrom": "",
      "windowTo": "",
      "links": {}
    },
    "Roaming": {
      "name": "Roaming",
      "windowFrom": "",
      "windowTo": "",
      "links": {}
    }
  },
  "lastAutoSwitch": "",
  "autoSwitchAt": "",
  "hotspot": {}
})";

// Every optional key present; names whose byte order differs from a
// case-blind order ("Roaming" < "night", "Wi-Fi" < "eth0").
constexpr const char* kFullFile = R"({
  "current": "night",
  "profiles": {
    "Download": {
      "name": "Download",
      "windowFrom": "",
      "windowTo": "",
      "links": {
        "Wi-Fi": {
          "enabled": false,
          "priority": 3,
          "capMB": 0,
          "usedMB": 0,
          "weight": 0
        },
        "eth0": {
          "enabled": true,
          "priority": 2,
          "capMB": 0,
          "usedMB": 3,
          "weight": 0
        },
        "wlan0": {
          "enabled": true,
          "priority": 1,
          "capMB": 2048,
          "usedMB": 12.5,
          "weight": 70
        }
      }
    },
    "Roaming": {
      "name": "Roaming",
      "windowFrom": "",
      "windowTo": "",
      "links": {}
    },
    "night": {
      "name": "night",
      "windowFrom": "22:00",
      "windowTo": "06:00",
      "links": {
        "usb0": {
          "enabled": true,
          "priority": 3,
          "capMB": 0,
          "usedMB": 2.86102294921875,
          "weight": 0
        }
      }
    }
  },
  "lastAutoSwitch": "",
  "autoSwitchAt": "",
  "fastestLink": true,
  "balance": false,
  "hotspot": {
    "auto": true,
    "ssid": "Café \u0026 Co",
    "key": "fake:22retnuh",
    "returnBehaviour": "stop"
  },
  "refreshMs": 1000,
  "downloadDir": "/srv/downloads"
})";

// --- file form -------------------------------------------------------------

TEST_F(StoreTest, FirstStartWritesTheDefaultFile) {
    // No file exists yet, so the load writes the defaults, and serialize produces the same text.
    auto store = load();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(fileText(), kDefaultFile);
    EXPECT_EQ(store->serialize().value_or(""), kDefaultFile);

    const ProfileList list = store->profileList();
    EXPECT_EQ(list.current, "Download");
    EXPECT_EQ(list.names, (std::vector<std::string>{"Download", "Roaming"}));
    // Modes are fastestLink, forceStable and balance in that order. Only balance defaults to true.
    EXPECT_EQ(store->modes(), (Modes{false, false, true}));
    // The defaults are refreshMs 500 and downloadDir "downloads", neither of them in the file.
    EXPECT_EQ(store->refreshMs(), 500);
    EXPECT_EQ(store->downloadDir(), "downloads");
    EXPECT_EQ(store->hotspot(), HotspotSettings{});
}

TEST_F(StoreTest, ChangesAreWrittenInTheFileForm) {
    auto store = load();
    ASSERT_NE(store, nullptr);
    // Each call below saves, and the final file must equal kFullFile byte for byte.
    store->setLink("wlan0",
                   {.enabled = true, .priority = 1, .capMB = 2048, .usedMB = 12.5, .weight = 70});
    store->setLink("Wi-Fi",
                   {.enabled = false, .priority = 3, .capMB = 0, .usedMB = 0, .weight = 0});
    // eth0 is new, so it gets the Ethernet priority 2 and 3 MiB becomes usedMB 3.
    store->addUsage("eth0", 3 * 1048576);
    // createProfile also switches to the new profile, so the next usage goes to "night". There,
    // 3000000 / 1048576 = 2.86102294921875 MB, written with every digit.
    ASSERT_TRUE(store->createProfile("night", "22:00", "06:00"));
    store->addUsage("usb0", 3000000);
    // fastestLink true and balance false are written, and forceStable stays unset, so it is absent
    // from the file.
    store->setModes(true, std::nullopt, false);
    store->setHotspot({false, true, "Caf\xC3\xA9 & Co", "hunter22", "stop"});
    store->setRefresh(1000);
    // Leading and trailing blanks, including the tab, are trimmed before storing.
    store->setDownloadDir("  /srv/downloads \t");
    EXPECT_EQ(fileText(), kFullFile);
}

TEST_F(StoreTest, LoadingTheFileFormGivesTheSameTextBack) {
    for (const char* text : {kDefaultFile, kFullFile}) {
        // Loading either file and serializing it must give the same text, with no reordering,
        // reformatting or added keys.
        writeText(file, text);
        auto store = load();
        ASSERT_NE(store, nullptr);
        EXPECT_EQ(store->serialize().value_or(""), text);
        EXPECT_EQ(fileText(), text) << "loading alone must not rewrite the file";
    }
    // The loop left kFullFile on disk, so this load reads it and the protected key comes back as
    // "hunter22".
    auto store = load();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->hotspot(),
              (HotspotSettings{false, true, "Caf\xC3\xA9 & Co", "hunter22", "stop"}));
    EXPECT_EQ(store->modes(), (Modes{true, false, false}));
    const Profile night = store->currentProfile();
    EXPECT_EQ(night.windowFrom, "22:00");
    ASSERT_TRUE(night.links.has_value());
    // usedMB comes back as the very double that was written, 3000000.0 / 1048576.0.
    EXPECT_EQ(night.links->at("usb0"), (LinkSettings{true, 3, 0, 3000000.0 / 1048576.0, 0}));
}

// --- loading ---------------------------------------------------------------

TEST_F(StoreTest, LoadIgnoresUnknownKeysAndReadsNullAsUnset) {
    // The profile's "name" field and unknown keys are ignored. A null value reads as unset, so its
    // default applies.
    writeText(file, R"({
      "current": "A",
      "profiles": {
        "A": {"name": "renamed", "windowFrom": null,
              "links": {"x": null, "y": {"weight": null, "extra": 1}}},
        "B": null
      },
      "lastAutoSwitch": null,
      "balance": null,
      "hotspot": null,
      "refreshMs": null,
      "future": {"nested": [1, 2, 3]}
    })");
    auto store = load();
    ASSERT_NE(store, nullptr);
    const Profile a = store->currentProfile();
    EXPECT_EQ(a.name, "A") << "the key names a profile, not its name field";
    EXPECT_EQ(a.windowFrom, "");
    ASSERT_TRUE(a.links.has_value());
    // A null link and a link whose fields are null or unknown both read as default LinkSettings.
    EXPECT_EQ(*a.links, (LinkTable{{"x", LinkSettings{}}, {"y", LinkSettings{}}}));
    EXPECT_EQ(store->profileList().names, (std::vector<std::string>{"A", "B"}));
    // A null balance reads as its default true, and a null refreshMs reads as 500.
    EXPECT_TRUE(store->modes().balance);
    EXPECT_EQ(store->refreshMs(), 500);

    // "links": null is a profile without a table; setLink creates one.
    ASSERT_TRUE(store->switchTo("B"));
    EXPECT_FALSE(store->currentProfile().links.has_value());
    EXPECT_TRUE(fileJson()["profiles"]["B"]["links"].is_null());
    store->setLink("eth0", {.enabled = true, .priority = 2, .capMB = 0, .usedMB = 0, .weight = 0});
    EXPECT_EQ(store->currentProfile().links, (LinkTable{{"eth0", LinkSettings{true, 2, 0, 0, 0}}}));
}

TEST_F(StoreTest, MissingOrUnknownCurrentFallsBackToDefaultsWithoutSaving) {
    // None of these files has a current name that is among its profiles, so each falls back to the
    // two default profiles.
    const char* files[] = {
        R"({"current": "Gone", "profiles": {"Work": {"name": "Work"}}, "refreshMs": 1000})",
        R"({"current": "Roaming", "refreshMs": 1000})",
        R"({"current": "Roaming", "profiles": null, "refreshMs": 1000})",
        R"({"profiles": {"Work": {"name": "Work"}}, "refreshMs": 1000})",
        R"({"current": "Work", "profiles": {}, "refreshMs": 1000})",
        R"(null)",
    };
    for (const char* text : files) {
        SCOPED_TRACE(text);
        writeText(file, text);
        auto store = load();
        ASSERT_NE(store, nullptr);
        EXPECT_EQ(store->profileList().current, "Download");
        EXPECT_EQ(store->profileList().names, (std::vector<std::string>{"Download", "Roaming"}));
        EXPECT_EQ(store->currentProfile().links, LinkTable{});
        // The fallback is not saved at load, so the file keeps its text until some change writes
        // it.
        EXPECT_EQ(fileText(), text);
        if (std::string_view(text) != "null") {
            EXPECT_EQ(store->refreshMs(), 1000) << "the rest of the file is kept";
        }
        // The first save writes the defaults in place of the file's profiles, dropping "Work".
        store->resetUsage();
        EXPECT_EQ(fileJson()["current"], "Download");
        EXPECT_FALSE(fileJson()["profiles"].contains("Work"));
    }
}

TEST_F(StoreTest, LoadFailsOnAValueOfTheWrongTypeAndLeavesTheFileAlone) {
    // Each pair is a file text and a fragment the error message must contain. The empty fragment,
    // for broken JSON, matches any message. Note that 2.0 is refused for an integer field, as are
    // 2^63 for capMB and 2^32 for refreshMs.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"current": "Download",)", ""},
        {R"([])", "JSON object"},
        {R"("Download")", "JSON object"},
        {R"({"current": 5})", "\"current\""},
        {R"({"profiles": []})", "\"profiles\""},
        {R"({"profiles": {"A": 5}})", "profile \"A\""},
        {R"({"profiles": {"A": {"name": 1}}})", "\"name\""},
        {R"({"profiles": {"A": {"windowTo": false}}})", "\"windowTo\""},
        {R"({"profiles": {"A": {"links": "none"}}})", "\"links\""},
        {R"({"profiles": {"A": {"links": {"wlan0": []}}}})", "link \"wlan0\""},
        {R"({"profiles": {"A": {"links": {"wlan0": {"enabled": "yes"}}}}})", "\"enabled\""},
        {R"({"profiles": {"A": {"links": {"wlan0": {"priority": 1.5}}}}})", "\"priority\""},
        {R"({"profiles": {"A": {"links": {"wlan0": {"priority": 2.0}}}}})", "\"priority\""},
        {R"({"profiles": {"A": {"links": {"wlan0": {"capMB": 9223372036854775808}}}}})",
         "\"capMB\""},
        {R"({"profiles": {"A": {"links": {"wlan0": {"usedMB": "1"}}}}})", "\"usedMB\""},
        {R"({"profiles": {"A": {"links": {"wlan0": {"weight": true}}}}})", "\"weight\""},
        {R"({"lastAutoSwitch": 0})", "\"lastAutoSwitch\""},
        {R"({"autoSwitchAt": []})", "\"autoSwitchAt\""},
        {R"({"fastestLink": 1})", "\"fastestLink\""},
        {R"({"forceStable": "false"})", "\"forceStable\""},
        {R"({"balance": "true"})", "\"balance\""},
        {R"({"hotspot": []})", "\"hotspot\""},
        {R"({"hotspot": {"auto": 1}})", "\"auto\""},
        {R"({"hotspot": {"key": 5}})", "\"key\""},
        {R"({"refreshMs": 1.5})", "\"refreshMs\""},
        {R"({"refreshMs": 4294967296})", "\"refreshMs\""},
        {R"({"downloadDir": {}})", "\"downloadDir\""},
    };
    for (const auto& [text, names] : cases) {
        SCOPED_TRACE(text);
        writeText(file, text);
        auto r = loadStore(file, box, hooks());
        ASSERT_FALSE(r.has_value());
        EXPECT_NE(r.error().message().find(names), std::string::npos) << r.error().message();
        // A failed load never rewrites or removes the file.
        EXPECT_EQ(fileText(), text);
    }
}

TEST_F(StoreTest, AFailedWriteOfTheDefaultsFailsTheLoad) {
    // The parent folder does not exist, so writing the defaults fails and the load reports it.
    auto r = loadStore(dir.path() / "no-such-folder" / "profiles.json", box, hooks());
    EXPECT_FALSE(r.has_value());
}

TEST_F(StoreTest, AFileThatExistsButCannotBeReadIsNeverReplaced) {
    // A folder in the file's place cannot be read, whoever we are.
    const fs::path path = dir.path() / "profiles.json";
    // A folder stands where the file should be, with something inside it.
    fs::create_directories(path / "keep");
    auto r = loadStore(path, box, hooks());
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("could not read"), std::string::npos) << r.error().message();
    // The load fails with "could not read", and the folder and its contents are not replaced by
    // defaults.
    EXPECT_TRUE(fs::is_directory(path / "keep"));
}

// --- settings --------------------------------------------------------------

TEST_F(StoreTest, RefreshReadsAsFiveHundredUnlessValid) {
    // Only 250, 500, 1000 and 2000 are kept. Every other stored value, including 0, negative and
    // larger numbers, reads as 500.
    const std::pair<int, int> cases[] = {{250, 250},   {500, 500},  {1000, 1000},
                                         {2000, 2000}, {0, 500},    {300, 500},
                                         {50, 500},    {-250, 500}, {5000, 500}};
    for (const auto& [stored, read] : cases) {
        SCOPED_TRACE(stored);
        writeText(file, R"({"current": "Download", "profiles": {"Download": {}}, "refreshMs": )" +
                            std::to_string(stored) + "}");
        auto store = load();
        ASSERT_NE(store, nullptr);
        EXPECT_EQ(store->refreshMs(), read);
    }
}

TEST_F(StoreTest, SetRefreshStoresOnlyValidValuesAndTellsTheRateHook) {
    // setRefresh returns the value it actually applied, saves that value, and calls the rate hook
    // once with it. For example, asking 300 stores and reports 500.
    const std::pair<int, int> cases[] = {{250, 250}, {2000, 2000}, {300, 500}, {0, 500}, {50, 500}};
    auto store = load();
    ASSERT_NE(store, nullptr);
    for (const auto& [asked, effective] : cases) {
        SCOPED_TRACE(asked);
        rates.clear();
        EXPECT_EQ(store->setRefresh(asked), effective);
        EXPECT_EQ(store->refreshMs(), effective);
        EXPECT_EQ(fileJson()["refreshMs"], effective);
        EXPECT_EQ(rates, std::vector<int>{effective});
    }
}

TEST_F(StoreTest, HooksRunAfterTheLockIsReleased) {
    std::unique_ptr<Store> store;
    bool lockFree = false;
    StoreHooks h = hooks();
    // Runs inside setRefresh and starts a reader on another thread. If the store still held its
    // lock, the reader would block and the 2 s wait would time out.
    h.setRateInterval = [&](int) {
        // A hook under the lock would keep this reader waiting.
        auto reader = std::async(std::launch::async, [&] { return store->refreshMs(); });
        lockFree = reader.wait_for(std::chrono::seconds(2)) == std::future_status::ready;
    };
    auto r = loadStore(file, box, h);
    ASSERT_TRUE(r);
    store = std::move(*r);
    store->setRefresh(1000);
    EXPECT_TRUE(lockFree);
}

TEST_F(StoreTest, SetModesReplacesOnlyTheGivenModesAndPublishesThem) {
    auto store = load();
    ASSERT_NE(store, nullptr);

    // nullopt leaves a mode as it is. forceStable true is written, and fastestLink false and
    // balance, never given, are left out.
    store->setModes(std::nullopt, true, std::nullopt);
    EXPECT_EQ(store->modes(), (Modes{false, true, true}));
    EXPECT_EQ(fileJson().value("forceStable", false), true);
    EXPECT_FALSE(fileJson().contains("balance")) << "balance stays unset until given";
    EXPECT_FALSE(fileJson().contains("fastestLink"));
    EXPECT_FALSE(flags.fastestLink);
    EXPECT_TRUE(flags.forceStable);
    EXPECT_TRUE(flags.balancing);

    store->setModes(true, std::nullopt, false);
    EXPECT_EQ(store->modes(), (Modes{true, true, false}));
    EXPECT_TRUE(flags.fastestLink);
    EXPECT_TRUE(flags.forceStable);
    EXPECT_FALSE(flags.balancing);

    // fastestLink and forceStable at their false default are removed from the file, but a balance
    // that has been given stays written.
    store->setModes(false, false, true);
    EXPECT_EQ(store->modes(), (Modes{false, false, true}));
    EXPECT_FALSE(flags.fastestLink);
    EXPECT_FALSE(flags.forceStable);
    EXPECT_TRUE(flags.balancing);
    const Json j = fileJson();
    EXPECT_FALSE(j.contains("fastestLink"));
    EXPECT_FALSE(j.contains("forceStable"));
    ASSERT_TRUE(j.contains("balance")) << "a given balance is written even when it is the default";
    EXPECT_EQ(j["balance"], true);

    store->setModes(std::nullopt, std::nullopt, false);
    EXPECT_EQ(fileJson()["balance"], false);
}

TEST_F(StoreTest, DownloadDirIsTrimmedWhenSetAndBlankReadsAsDownloads) {
    auto store = load();
    ASSERT_NE(store, nullptr);
    // setDownloadDir returns the trimmed value it stored.
    EXPECT_EQ(store->setDownloadDir("  /srv/dl \t\n"), "/srv/dl");
    EXPECT_EQ(store->downloadDir(), "/srv/dl");
    // A blank value falls back to "downloads", and the key is removed from the file.
    EXPECT_EQ(store->setDownloadDir(" \t "), "downloads");
    EXPECT_FALSE(fileJson().contains("downloadDir"));

    // Stored values are not trimmed on load. Only an all-blank one reads as "downloads", and "
    // D:\dl " comes back with its spaces.
    const std::pair<const char*, const char*> stored[] = {{"\"  \"", "downloads"},
                                                          {"\" D:\\\\dl \"", " D:\\dl "}};
    for (const auto& [value, read] : stored) {
        writeText(file, std::string(R"({"current": "A", "profiles": {"A": {}}, "downloadDir": )") +
                            value + "}");
        auto again = load();
        ASSERT_NE(again, nullptr);
        EXPECT_EQ(again->downloadDir(), read);
    }
}

// --- links and usage ---------------------------------------------------------

TEST_F(StoreTest, AddUsageCreatesANewLinkWithItsKindsPriority) {
    // Each new link gets its kind's priority, as kindPriority gives it: Wi-Fi 1, Ethernet 2, USB
    // tether 3, Cellular/WWAN 4, other 5.
    const std::pair<const char*, int64_t> cases[] = {
        {"wlan0", 1}, {"eth0", 2}, {"usb0", 3}, {"wwan0", 4}, {"tun0", 5}};
    auto store = load();
    ASSERT_NE(store, nullptr);
    for (const auto& [name, priority] : cases) {
        SCOPED_TRACE(name);
        store->addUsage(name, 3000000);
        // usedMB is bytes divided by 1048576, so 3000000 bytes is about 2.861 MB.
        const LinkSettings want{true, priority, 0, 3000000.0 / 1048576.0, 0};
        EXPECT_EQ(store->currentProfile().links->at(name), want);
    }
    // The file holds the same numbers, exactly.
    auto reloaded = load();
    ASSERT_NE(reloaded, nullptr);
    EXPECT_EQ(reloaded->currentProfile().links, store->currentProfile().links);
    EXPECT_EQ(reloaded->profileList().current, "Download");
}

TEST_F(StoreTest, AddUsageOnAKnownLinkOnlyAddsToItsUsage) {
    auto store = load();
    ASSERT_NE(store, nullptr);
    store->setLink("wlan0",
                   {.enabled = false, .priority = 9, .capMB = 100, .usedMB = 1.25, .weight = 40});
    // 1.25 + 1 + 0.5 = 2.75. Usage changes nothing but usedMB on a known link.
    store->addUsage("wlan0", 1048576);
    store->addUsage("wlan0", 524288);
    EXPECT_EQ(store->currentProfile().links->at("wlan0"), (LinkSettings{false, 9, 100, 2.75, 40}));
    // Only the current profile counts.
    ASSERT_TRUE(store->switchTo("Roaming"));
    EXPECT_EQ(store->currentProfile().links, LinkTable{});
}

// Relayed bytes come for several links at once, every second: one save for
// them all, none when nothing moved, and a link's new settings keep what it
// counted meanwhile.
TEST_F(StoreTest, UsageOfSeveralLinksAtOnceAndSettingsThatKeepIt) {
    auto store = load();
    ASSERT_NE(store, nullptr);
    store->setLink("wlan0",
                   {.enabled = true, .priority = 1, .capMB = 100, .usedMB = 1, .weight = 40});
    // One call counts several links. wlan0 goes from 1 to 2 MB, and eth0 is created with 0.5.
    store->addUsage(std::map<std::string, uint64_t>{{"wlan0", 1048576}, {"eth0", 524288}});
    EXPECT_EQ(*store->currentProfile().links,
              (LinkTable{{"wlan0", {true, 1, 100, 2, 40}}, {"eth0", {true, 2, 0, 0.5, 0}}}));
    EXPECT_EQ(fileJson()["profiles"]["Download"]["links"]["eth0"]["usedMB"], 0.5);

    // With the file removed, any save would create it again.
    fs::remove(file);
    // All counts are zero, so nothing is saved and no entry is made for the unknown usb0.
    store->addUsage(std::map<std::string, uint64_t>{{"wlan0", 0}, {"usb0", 0}});
    EXPECT_FALSE(fs::exists(file)) << "nothing moved, nothing written";
    EXPECT_FALSE(store->currentProfile().links->contains("usb0"));

    // All fields are taken except usedMB, which keeps the 2 counted so far. A link that did not
    // exist starts at 0 instead of the 99 passed.
    store->setLinkKeepingUsage(
        "wlan0", {.enabled = false, .priority = 3, .capMB = 5, .usedMB = 99, .weight = 10});
    store->setLinkKeepingUsage(
        "new0", {.enabled = true, .priority = 4, .capMB = 0, .usedMB = 99, .weight = 0});
    EXPECT_EQ(store->currentProfile().links->at("wlan0"), (LinkSettings{false, 3, 5, 2, 10}));
    EXPECT_EQ(store->currentProfile().links->at("new0"), (LinkSettings{true, 4, 0, 0, 0}));
    // These two calls saved, so the file exists again.
    EXPECT_TRUE(fs::exists(file));
}

TEST_F(StoreTest, ResetLinkUsageClearsOneLinkOrAll) {
    auto store = load();
    ASSERT_NE(store, nullptr);
    store->setLink("a", {.enabled = true, .priority = 1, .capMB = 10, .usedMB = 3.5, .weight = 5});
    store->setLink("b", {.enabled = false, .priority = 2, .capMB = 20, .usedMB = 7, .weight = 6});

    // Only a's usedMB is zeroed, and its other fields and link b stay as they were.
    store->resetLinkUsage("a");
    EXPECT_EQ(*store->currentProfile().links,
              (LinkTable{{"a", {true, 1, 10, 0, 5}}, {"b", {false, 2, 20, 7, 6}}}));

    // Nothing is created for an unknown link, but the file is still written.
    fs::remove(file);
    // An unknown name creates no entry, but the store still saves.
    store->resetLinkUsage("nope");
    EXPECT_EQ(store->currentProfile().links->size(), 2u);
    EXPECT_TRUE(fs::exists(file));

    store->setLink("a", {.enabled = true, .priority = 1, .capMB = 10, .usedMB = 3.5, .weight = 5});
    // An empty name zeroes usedMB on every link of the current profile.
    store->resetLinkUsage("");
    EXPECT_EQ(*store->currentProfile().links,
              (LinkTable{{"a", {true, 1, 10, 0, 5}}, {"b", {false, 2, 20, 0, 6}}}));
    EXPECT_EQ(fileJson()["profiles"]["Download"]["links"]["b"]["usedMB"], 0);
}

TEST_F(StoreTest, ConcurrentUsageIsNeverLost) {
    auto store = load();
    ASSERT_NE(store, nullptr);
    // Chunk workers count on their own links and on a shared one at once.
    std::vector<std::thread> workers;
    // 8 threads each add 8 distinct eth links and wlan0 eight times. That gives 64 + 1 = 65 links,
    // and wlan0 ends at 64 MiB. A lost update would show as a smaller count.
    for (int t = 0; t < 8; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < 8; ++i) {
                store->addUsage("eth" + std::to_string(t * 8 + i), 1048576);
                store->addUsage("wlan0", 1048576);
            }
        });
    }
    for (auto& w : workers) w.join();
    const LinkTable links = *store->currentProfile().links;
    ASSERT_EQ(links.size(), 65u);
    EXPECT_EQ(links.at("wlan0").usedMB, 64);
    // The last save holds every link and the full wlan0 total.
    const Json j = fileJson()["profiles"]["Download"]["links"];
    EXPECT_EQ(j.size(), 65u);
    EXPECT_EQ(j["wlan0"]["usedMB"], 64);
}

// --- profiles ----------------------------------------------------------------

TEST_F(StoreTest, CreateProfileRefusesEmptyOrTakenNamesAndChangesNothing) {
    auto store = load();
    ASSERT_NE(store, nullptr);
    // The profile now has a link, which a replaced profile would lose.
    store->addUsage("wlan0", 1);
    const std::string before = fileText();
    // Empty names and existing names are refused without saving.
    for (const char* name : {"", "Roaming", "Download"}) {
        EXPECT_FALSE(store->createProfile(name, "22:00", "06:00")) << '"' << name << '"';
    }
    EXPECT_EQ(fileText(), before);
    EXPECT_EQ(store->profileList().current, "Download");
    EXPECT_EQ(store->currentProfile().links->size(), 1u) << "the taken profile was not replaced";

    // Window times are stored as given, with no check on their form.
    ASSERT_TRUE(store->createProfile("Night", "late", "25:99"));
    const Profile night = store->currentProfile();
    EXPECT_EQ(night.name, "Night");
    EXPECT_EQ(night.windowFrom, "late") << "the window is stored as given";
    EXPECT_EQ(night.windowTo, "25:99");
    EXPECT_EQ(night.links, LinkTable{});
    const ProfileList list = store->profileList();
    EXPECT_EQ(list.current, "Night");
    // Names are listed in byte order, and the new profile becomes current and is saved.
    EXPECT_EQ(list.names, (std::vector<std::string>{"Download", "Night", "Roaming"}));
    EXPECT_EQ(fileJson()["current"], "Night");
    EXPECT_TRUE(fileJson()["profiles"]["Night"]["links"].is_object());
}

TEST_F(StoreTest, SwitchToAnUnknownProfileIsRefused) {
    auto store = load();
    ASSERT_NE(store, nullptr);
    EXPECT_FALSE(store->switchTo("Nowhere"));
    EXPECT_FALSE(store->switchTo(""));
    // Names match exactly, case included, so "roaming" is refused.
    EXPECT_FALSE(store->switchTo("roaming"));
    EXPECT_EQ(store->profileList().current, "Download");
    EXPECT_TRUE(store->switchTo("Roaming"));
    EXPECT_EQ(store->currentProfile().name, "Roaming");
    EXPECT_EQ(fileJson()["current"], "Roaming");
}

TEST_F(StoreTest, SwitchAndCreateReportAFailedSave) {
    auto store = load();
    ASSERT_NE(store, nullptr);
    fs::remove_all(dir.path());  // nowhere to write any more

    // false reports only that the save failed, and the switch stays in memory.
    EXPECT_FALSE(store->switchTo("Roaming"));
    EXPECT_EQ(store->profileList().current, "Roaming") << "the change stays in memory";
    EXPECT_FALSE(store->createProfile("Late", "", ""));
    EXPECT_EQ(store->profileList().current, "Late");

    // Plain setters keep their change too.
    EXPECT_EQ(store->setRefresh(250), 250);
    EXPECT_EQ(store->refreshMs(), 250);
}

// --- hotspot passphrase ------------------------------------------------------

TEST_F(StoreTest, APlainPassphraseFromAnOlderFileIsRewrittenProtected) {
    // Written as older files held it, with the passphrase in plain text.
    const std::string old = R"({"current": "Download", "profiles": {"Download": {}},)"
                            R"( "hotspot": {"ssid": "Cafe", "key": "hunter22"}})";
    writeText(file, old);
    auto store = load();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->hotspot().key, "hunter22");
    // Loading keeps a plain passphrase and does not rewrite the file.
    EXPECT_EQ(fileText(), old);

    // The next save, here from an unrelated setter, stores the passphrase sealed, and the plain
    // text disappears from the file.
    store->setRefresh(1000);
    EXPECT_EQ(fileJson()["hotspot"]["key"], "fake:22retnuh");
    EXPECT_EQ(fileText().find("hunter22"), std::string::npos);
    EXPECT_TRUE(warnings.empty());
}

TEST_F(StoreTest, AnUnreadableStoredPassphraseIsDroppedWithAWarning) {
    writeText(file, R"({"current": "Download", "profiles": {"Download": {}},)"
                    R"( "hotspot": {"ssid": "Cafe", "key": "fake:22retnuh"}})");
    // The box fails to open the stored key, so the load goes on without a passphrase.
    box.failUnprotect = true;
    auto store = load();
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->hotspot().key, "");
    EXPECT_EQ(store->hotspot().ssid, "Cafe");
    ASSERT_EQ(warnings.size(), 1u);
    // The warning names the passphrase but contains neither its sealed nor its plain text.
    EXPECT_NE(warnings[0].find("passphrase"), std::string::npos) << warnings[0];
    EXPECT_EQ(warnings[0].find("22retnuh"), std::string::npos) << warnings[0];
    EXPECT_EQ(warnings[0].find("hunter22"), std::string::npos) << warnings[0];
}

TEST_F(StoreTest, APassphraseThatCannotBeProtectedIsLeftOutOfTheFile) {
    auto store = load();
    ASSERT_NE(store, nullptr);
    // The next save cannot seal the passphrase, so its key is left out of the file.
    box.failProtect = true;
    store->setHotspot({false, false, "Cafe", "hunter22", ""});
    store->addUsage("wlan0", 1);  // a second save must not repeat the warning

    EXPECT_EQ(fileText().find("hunter22"), std::string::npos);
    // With the two flags false and an empty returnBehaviour, only ssid is written.
    EXPECT_EQ(fileJson()["hotspot"], (Json{{"ssid", "Cafe"}}));
    // The warning is given once, even though two saves failed to seal.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].find("hunter22"), std::string::npos) << warnings[0];
    EXPECT_EQ(store->hotspot().key, "hunter22") << "memory keeps the passphrase";

    // Once sealing works again, the next save writes the sealed key.
    box.failProtect = false;
    store->addUsage("wlan0", 1);
    EXPECT_EQ(fileJson()["hotspot"]["key"], "fake:22retnuh");
}

TEST_F(StoreTest, ThePassphraseIsBoundToThisMachine) {
#ifdef _WIN32
    GTEST_SKIP() << "the Windows box is bound by the system, not by a machine id file we can swap";
#endif
    writeText(dir.path() / "machine-a", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\n");
    writeText(dir.path() / "machine-b", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb\n");
    // Two boxes bound to two different machine id files.
    auto here = makeMachineSecretBox(dir.path() / "machine-a");
    auto elsewhere = makeMachineSecretBox(dir.path() / "machine-b");

    auto r = loadStore(file, *here, hooks());
    ASSERT_TRUE(r);
    auto& store = *r;
    store->setHotspot({false, true, "Cafe", "correct horse", "keep"});
    // The stored key must be the box's protected form, never the passphrase itself.
    const std::string sealed = fileJson()["hotspot"]["key"];
    EXPECT_EQ(fileText().find("correct horse"), std::string::npos);
    EXPECT_TRUE(here->isProtected(sealed));
    store->addUsage("wlan0", 1);
    // A save with the passphrase unchanged writes the same sealed text, without sealing it again.
    EXPECT_EQ(fileJson()["hotspot"]["key"], sealed) << "an unchanged passphrase is not re-sealed";

    auto same = loadStore(file, *here, hooks());
    ASSERT_TRUE(same);
    EXPECT_EQ((*same)->hotspot().key, "correct horse");
    (*same)->addUsage("wlan0", 1);
    // A store loaded from the file keeps the sealed text it read and writes it back unchanged.
    EXPECT_EQ(fileJson()["hotspot"]["key"], sealed) << "a loaded passphrase keeps its sealed text";

    // The other machine's box cannot open the key. The load still succeeds without the passphrase
    // and keeps the rest of the hotspot settings.
    auto other = loadStore(file, *elsewhere, hooks());
    ASSERT_TRUE(other) << "a foreign passphrase does not stop the start";
    EXPECT_EQ((*other)->hotspot().key, "");
    EXPECT_EQ((*other)->hotspot().ssid, "Cafe");
    // warnings collects across all loads in this test, and only the foreign load added one.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].find(sealed), std::string::npos) << warnings[0];
    EXPECT_EQ(warnings[0].find("correct horse"), std::string::npos) << warnings[0];
}

// --- time windows and the automatic switch -----------------------------------

TEST(ProfileWindow, EdgesAndUnparseableTimes) {
    // One case: the window ends, a local time of day, and whether that time is inside the window.
    struct Case {
        const char* from;
        const char* to;
        int hour, minute, second;
        bool in;
    };
    const Case cases[] = {
        // A window past midnight, both ends inclusive.
        {"22:00", "06:00", 23, 30, 0, true},
        {"22:00", "06:00", 5, 59, 0, true},
        {"22:00", "06:00", 6, 0, 0, true},
        {"22:00", "06:00", 6, 0, 59, true},  // seconds do not count
        {"22:00", "06:00", 6, 1, 0, false},
        {"22:00", "06:00", 21, 59, 59, false},
        {"22:00", "06:00", 22, 0, 0, true},
        {"22:00", "06:00", 0, 0, 0, true},
        // The same day; a one-digit hour parses.
        {"9:00", "17:30", 8, 59, 0, false},
        {"9:00", "17:30", 9, 0, 0, true},
        {"09:00", "17:30", 17, 30, 0, true},
        {"9:00", "17:30", 17, 31, 0, false},
        {"0:00", "23:59", 23, 59, 0, true},
        // Start equal to end holds for that one minute.
        {"12:00", "12:00", 12, 0, 30, true},
        {"12:00", "12:00", 12, 1, 0, false},
        {"12:00", "12:00", 11, 59, 0, false},
        // No window, or a time that does not parse: always in.
        {"", "", 3, 0, 0, true},
        {"22:00", "", 12, 0, 0, true},
        {"", "06:00", 12, 0, 0, true},
        {"09:5", "10:00", 3, 0, 0, true},
        {"24:00", "06:00", 12, 0, 0, true},
        {"9:60", "10:00", 3, 0, 0, true},
        {"9:00x", "10:00", 3, 0, 0, true},
        {"9:00", "10:00 ", 3, 0, 0, true},
        {" 9:00", "10:00", 3, 0, 0, true},
        {"+9:00", "10:00", 3, 0, 0, true},
        {"009:00", "10:00", 3, 0, 0, true},
        {"9.00", "10:00", 3, 0, 0, true},
        {"9:000", "10:00", 3, 0, 0, true},
        {"9:-1", "10:00", 3, 0, 0, true},
        {":00", "10:00", 3, 0, 0, true},
        {"9", "10:00", 3, 0, 0, true},
    };
    // Only windowFrom and windowTo are set. Both ends are inclusive to the minute, seconds are
    // ignored, and a window with a missing or malformed end contains every time.
    for (const Case& c : cases) {
        Profile p;
        p.windowFrom = c.from;
        p.windowTo = c.to;
        EXPECT_EQ(p.inWindow(localTime(c.hour, c.minute, c.second)), c.in)
            << '"' << c.from << "\"-\"" << c.to << "\" at " << c.hour << ':' << c.minute << ':'
            << c.second;
    }
}

class StoreAutoSwitchTest : public StoreTest {
protected:
    // A store with the given profiles ({name, from, to}), the first current.
    std::unique_ptr<Store> storeWith(
        std::initializer_list<std::tuple<const char*, const char*, const char*>> profiles) {
        // The first profile in the list becomes current, and every profile gets an empty links
        // object.
        Json j = Json::object();
        j["current"] = std::get<0>(*profiles.begin());
        j["profiles"] = Json::object();
        for (const auto& [name, from, to] : profiles) {
            j["profiles"][name] = {
                {"name", name}, {"windowFrom", from}, {"windowTo", to}, {"links", Json::object()}};
        }
        // The text written here is compact, not the saved form, and load reads it without
        // rewriting.
        writeText(file, j.dump());
        return load();
    }
};

TEST_F(StoreAutoSwitchTest, LeavesAClosedWindowForTheLowestWindowlessName) {
    auto store = storeWith({{"Night", "22:00", "06:00"}, {"B", "", ""}, {"A", "", ""}});
    ASSERT_NE(store, nullptr);
    // Night is closed at 12:34 and no other profile has an open window. The windowless profiles
    // are the fallback, and the lowest name, "A", is chosen over "B".
    const AutoSwitch s = store->autoSwitch(localTime(12, 34, 56));
    EXPECT_TRUE(s.switched);
    EXPECT_EQ(s.oldName, "Night");
    EXPECT_EQ(s.newName, "A");
    const ProfileList list = store->profileList();
    EXPECT_EQ(list.current, "A");
    // The switch is recorded as "old -> new" with the local date and minute, and saved.
    EXPECT_EQ(list.lastAutoSwitch, "Night -> A");
    EXPECT_EQ(list.autoSwitchAt, "2026-03-01 12:34");
    const Json j = fileJson();
    EXPECT_EQ(j["current"], "A");
    EXPECT_EQ(j["lastAutoSwitch"], "Night -> A");
    EXPECT_EQ(j["autoSwitchAt"], "2026-03-01 12:34");

    // A profile without a window is never left.
    EXPECT_FALSE(store->autoSwitch(localTime(23, 0)).switched);
}

TEST_F(StoreAutoSwitchTest, PrefersAProfileWhoseWindowIsOpen) {
    auto store = storeWith({{"Night", "22:00", "06:00"},
                            {"A", "", ""},
                            {"Work", "09:00", "17:00"},
                            {"Lunch", "12:00", "13:00"},
                            {"Early", "05:00", "08:00"}});
    ASSERT_NE(store, nullptr);
    // At 12:30 Night and Early are closed while Work and Lunch are open. An open window beats the
    // windowless A, and "Lunch" sorts before "Work".
    const AutoSwitch s = store->autoSwitch(localTime(12, 30));
    EXPECT_TRUE(s.switched);
    EXPECT_EQ(s.newName, "Lunch") << "the lowest name among the open windows";
}

TEST_F(StoreAutoSwitchTest, StaysWithoutACandidateOrInsideTheWindow) {
    auto store = storeWith({{"Night", "22:00", "06:00"}, {"Early", "05:00", "08:00"}});
    ASSERT_NE(store, nullptr);
    const std::string before = fileText();
    // At 23:00 and at 6:00, Night's window is open (both ends inclusive), so it stays. At 12:00 no
    // window is open and no profile lacks one, so it also stays, and nothing is saved.
    for (Time now : {localTime(23, 0), localTime(6, 0), localTime(12, 0)}) {
        const AutoSwitch s = store->autoSwitch(now);
        EXPECT_FALSE(s.switched);
        EXPECT_EQ(s.oldName, "");
        EXPECT_EQ(s.newName, "");
    }
    EXPECT_EQ(store->profileList().current, "Night");
    EXPECT_EQ(store->profileList().lastAutoSwitch, "");
    EXPECT_EQ(fileText(), before);

    // Once the window has closed and another one is open, it moves.
    const AutoSwitch s = store->autoSwitch(localTime(7, 0));
    // At 7:00 Night has closed and Early is open, so the store moves to Early.
    EXPECT_TRUE(s.switched);
    EXPECT_EQ(s.newName, "Early");
}

}  // namespace
}  // namespace veltrano
