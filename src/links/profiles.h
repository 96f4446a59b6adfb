// The persisted configuration and per-link usage: "profiles.json".
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/secret_box.h"
#include "common/timefmt.h"

namespace veltrano {

struct LinkSettings {
    bool enabled = false;
    int64_t priority = 0;
    int64_t capMB = 0;
    double usedMB = 0;
    int64_t weight = 0;
    bool operator==(const LinkSettings&) const = default;
};

using LinkTable = std::map<std::string, LinkSettings>;

// "H:MM" or "HH:MM" of a 24-hour day as minutes since midnight.
[[nodiscard]] std::optional<int> parseClock(std::string_view s);

struct Profile {
    std::string name;
    std::string windowFrom;
    std::string windowTo;
    // nullopt is a profile without a table ("links": null in the file).
    std::optional<LinkTable> links;

    // Whether `now` (local time) falls in the daily window. A profile without
    // a window, or with a time that does not parse, is always in it.
    [[nodiscard]] bool inWindow(Time now) const;
};

struct HotspotSettings {
    bool enabled = false;
    bool autoStart = false;  // "auto"
    std::string ssid;
    std::string key;  // the passphrase, plain in memory only
    std::string returnBehaviour;
    bool operator==(const HotspotSettings&) const = default;
};

// The process-wide relay modes, read by the data path at every decision.
struct ModeFlags {
    std::atomic<bool> fastestLink{false};
    std::atomic<bool> forceStable{false};
    std::atomic<bool> balancing{true};
    // Under balancing: a destination's new conversations keep to the link
    // of its live or recent ones.
    std::atomic<bool> persistence{true};
};

struct Modes {
    bool fastestLink = false;
    bool forceStable = false;
    bool balance = true;
    bool balancePersistence = true;
    bool operator==(const Modes&) const = default;
};

struct AutoSwitch {
    bool switched = false;
    std::string oldName;
    std::string newName;
};

// What "/api/profiles" answers, read under one lock.
struct ProfileList {
    std::string current;
    std::vector<std::string> names;
    std::string lastAutoSwitch;
    std::string autoSwitchAt;
};

// What the store tells the rest of the process. Every hook is optional.
struct StoreHooks {
    ModeFlags* modeFlags = nullptr;            // published by setModes
    std::function<void(int)> setRateInterval;  // clamped ms, by setRefresh
    // A console line; called with the store's lock held, so it must not call
    // back into the store. Never carries the passphrase.
    std::function<void(const std::string&)> warn;
};

// One lock guards every field; every change rewrites the file before it
// returns. All methods are thread-safe; snapshots are copies.
class Store {
public:
    Store(std::filesystem::path path, SecretBox& secrets, StoreHooks hooks);
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

    [[nodiscard]] Profile currentProfile() const;
    [[nodiscard]] ProfileList profileList() const;

    void setLink(const std::string& name, const LinkSettings& settings);
    // The same with the usage the link has counted so far kept: usage counted
    // while the caller made up its settings is not lost.
    void setLinkKeepingUsage(const std::string& name, LinkSettings settings);
    void addUsage(const std::string& name, uint64_t bytes);
    // Bytes for several links at once, written in one save (nothing is
    // written when every count is 0).
    void addUsage(const std::map<std::string, uint64_t>& bytesByLink);
    void resetUsage();
    void resetLinkUsage(const std::string& name);

    void setModes(std::optional<bool> fastest, std::optional<bool> forceStable,
                  std::optional<bool> balance, std::optional<bool> persistence = std::nullopt);
    [[nodiscard]] Modes modes() const;

    void setHotspot(const HotspotSettings& settings);
    [[nodiscard]] HotspotSettings hotspot() const;

    [[nodiscard]] int refreshMs() const;
    int setRefresh(int ms);

    [[nodiscard]] std::string downloadDir() const;
    std::string setDownloadDir(const std::string& dir);

    [[nodiscard]] bool switchTo(const std::string& name);
    [[nodiscard]] bool createProfile(const std::string& name, const std::string& from,
                                     const std::string& to);

    AutoSwitch autoSwitch(Time now);

    // The file form of the present content (what saveLocked writes).
    [[nodiscard]] Result<std::string> serialize() const;

private:
    friend Result<std::unique_ptr<Store>> loadStore(const std::filesystem::path&, SecretBox&,
                                                    StoreHooks);
    Result<void> saveLocked();
    Result<std::string> serializeLocked() const;
    Result<void> parseLocked(const std::string& text);
    void setDefaultsLocked();
    void publishModes();
    Profile* currentLocked();
    std::string protectKeyLocked() const;

    std::filesystem::path path_;
    SecretBox& secrets_;
    StoreHooks hooks_;

    mutable std::mutex mu_;
    std::string current_;
    std::map<std::string, Profile> profiles_;
    bool hasProfiles_ = false;  // the file had a "profiles" key that was not null
    std::string lastAutoSwitch_;
    std::string autoSwitchAt_;
    bool fastestLink_ = false;
    bool forceStable_ = false;
    std::optional<bool> balance_;
    std::optional<bool> persistence_;  // "balancePersistence"; absent: on
    HotspotSettings hotspot_;
    int refreshMs_ = 0;
    std::string downloadDir_;

    // The protected form of the passphrase last read or written, reused while
    // the passphrase is unchanged so that a save does not re-encrypt it.
    mutable std::string keyPlainCache_;
    mutable std::string keyProtectedCache_;
    // Set after a failed protect has been reported, so that a save per
    // counted chunk does not repeat the warning.
    mutable bool protectWarned_ = false;
};

// Loads "profiles.json": a file that cannot be read is replaced by the
// defaults (a failure to write them is the error); invalid JSON or a value
// of the wrong type is the error.
[[nodiscard]] Result<std::unique_ptr<Store>> loadStore(const std::filesystem::path& path,
                                                       SecretBox& secrets, StoreHooks hooks);

}  // namespace veltrano
