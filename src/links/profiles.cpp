/*
 * Keeps the persisted configuration in a Store: named profiles with optional daily windows and
 * per-link settings and usage, relay modes, hotspot settings, refresh interval and download
 * folder. Every method that changes content writes the whole file, except addUsage with all-zero
 * counts and an autoSwitch that does not switch. loadStore fills a fresh Store from the file
 * through parseLocked, or writes defaults when the file is missing; serializeLocked and saveLocked
 * turn the members back into indented JSON written atomically. Methods named Locked expect mu_ to
 * be held; public methods take it themselves. The hotspot passphrase passes through SecretBox in
 * both directions, with a cache that spares an unchanged passphrase from being sealed again on
 * every save.
 */
#include "links/profiles.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <limits>

#include "common/files.h"
#include "common/format.h"
#include "common/json.h"
#include "links/links.h"

namespace veltrano {
namespace {

// The profile setDefaultsLocked makes current; with kSecondProfile, one of the two profiles the
// defaults hold.
constexpr const char* kDefaultProfile = "Download";
constexpr const char* kSecondProfile = "Roaming";
// 2^20 bytes count as one MB, so 3145728 charged bytes add 3.0 to usedMB.
constexpr double kBytesPerMB = 1048576.0;
constexpr int kDefaultRefreshMs = 500;

// Only these four intervals are accepted; anything else, including the 0 of a file without
// "refreshMs", becomes kDefaultRefreshMs in refreshMs() and setRefresh().
bool validRefresh(int ms) { return ms == 250 || ms == 500 || ms == 1000 || ms == 2000; }

// A null link yields default settings (disabled, all numbers zero); a non-object is an error that
// names both the link and the profile.
Result<LinkSettings> parseLink(const Json& v, const std::string& link, const std::string& profile) {
    LinkSettings s;
    if (v.is_null()) return s;
    const std::string where = " of link " + quote(link) + " in profile " + quote(profile);
    if (!v.is_object()) {
        return fail("link " + quote(link) + " in profile " + quote(profile) +
                    " must be an object, not " + jsonTypeName(v));
    }
    FieldReader f(v, where);
    f.get("enabled", s.enabled)
        .get("priority", s.priority)
        .get("capMB", s.capMB)
        .get("usedMB", s.usedMB)
        .get("weight", s.weight);
    // The reads are chained unchecked, so any error from the five fields surfaces only here.
    if (!f.ok()) return fail(*f.error());
    return s;
}

// A null profile gives an empty profile whose links stay nullopt. Otherwise name and window ends
// are read, then each entry of "links" goes through parseLink.
Result<Profile> parseProfile(const Json& v, const std::string& key) {
    Profile p;
    if (!v.is_null()) {
        if (!v.is_object()) {
            return fail("profile " + quote(key) + " must be an object, not " + jsonTypeName(v));
        }
        FieldReader f(v, " of profile " + quote(key));
        f.get("name", p.name).get("windowFrom", p.windowFrom).get("windowTo", p.windowTo);
        const Json* links = f.object("links");
        if (!f.ok()) return fail(*f.error());
        if (links != nullptr) {
            LinkTable table;
            // The first link that fails aborts this profile, and through parseLocked the whole
            // load.
            for (const auto& [name, item] : links->items()) {
                auto s = parseLink(item, name, key);
                if (!s) return fail(s.error());
                table[name] = *s;
            }
            // The table is attached only after every link has parsed, so a failure never leaves a
            // half-filled table.
            p.links = std::move(table);
        }
    }
    // Lookups go by the key; a name field that says otherwise would make the
    // current profile report a name nothing can switch to.
    p.name = key;
    return p;
}

// Writes all five fields under the same names parseLink reads, zero values included.
Json settingsJson(const LinkSettings& s) {
    Json j = Json::object();
    j["enabled"] = s.enabled;
    j["priority"] = s.priority;
    j["capMB"] = s.capMB;
    j["usedMB"] = s.usedMB;
    j["weight"] = s.weight;
    return j;
}

// A profile without a table is written as "links": null, not as an empty object, keeping nullopt
// distinct from an empty table.
Json profileJson(const Profile& p) {
    Json j = Json::object();
    j["name"] = p.name;
    j["windowFrom"] = p.windowFrom;
    j["windowTo"] = p.windowTo;
    if (p.links) {
        Json links = Json::object();
        for (const auto& [name, s] : *p.links) links[name] = settingsJson(s);
        j["links"] = std::move(links);
    } else {
        j["links"] = nullptr;
    }
    return j;
}

// Both ends must be non-empty. One empty end means no window at all, so inWindow answers true and
// autoSwitch treats the profile as a fallback.
bool hasWindow(const Profile& p) { return !p.windowFrom.empty() && !p.windowTo.empty(); }

}  // namespace

// Worked cases: "7:05" has its colon at 1 and size 4, so hour 7 and minute 5 give 425. "07:5"
// fails the size check, "24:00" fails the range check, and a string without a colon fails because
// find returns npos. Signs and spaces are refused because every character must be a digit.
std::optional<int> parseClock(std::string_view s) {
    const auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const size_t colon = s.find(':');
    // The colon position fixes the hour width at one or two digits.
    if (colon != 1 && colon != 2) return std::nullopt;
    // Exactly two minute digits must follow the colon.
    if (s.size() != colon + 3) return std::nullopt;
    int hour = 0;
    for (size_t i = 0; i < colon; ++i) {
        if (!digit(s[i])) return std::nullopt;
        hour = hour * 10 + (s[i] - '0');
    }
    if (!digit(s[colon + 1]) || !digit(s[colon + 2])) return std::nullopt;
    const int minute = (s[colon + 1] - '0') * 10 + (s[colon + 2] - '0');
    if (hour > 23 || minute > 59) return std::nullopt;
    return hour * 60 + minute;
}

// Both ends are inclusive. With from 22:00 (1320) and to 06:00 (360), to < from, so the window
// wraps midnight: 23:30 (1410) is inside and 12:00 (720) is outside. Equal ends cover that one
// minute only.
bool Profile::inWindow(Time now) const {
    if (!hasWindow(*this)) return true;
    const auto from = parseClock(windowFrom);
    const auto to = parseClock(windowTo);
    // An unparsable end counts as being in the window, so autoSwitch never moves away from a
    // current profile whose time does not parse.
    if (!from || !to) return true;
    const int m = localMinuteOfDay(now);
    if (*to >= *from) return *from <= m && m <= *to;
    return m >= *from || m <= *to;
}

Store::Store(std::filesystem::path path, SecretBox& secrets, StoreHooks hooks)
    : path_(std::move(path)), secrets_(secrets), hooks_(std::move(hooks)) {}

// Returns nullptr when current_ names no profile, and callers then change nothing. The pointer is
// valid only while mu_ is held and profiles_ is unchanged.
Profile* Store::currentLocked() {
    auto it = profiles_.find(current_);
    return it == profiles_.end() ? nullptr : &it->second;
}

// Replaces every profile with the two defaults, each with an empty table, and makes the first
// current. Modes, hotspot, refresh and download folder are left as they were.
void Store::setDefaultsLocked() {
    profiles_.clear();
    for (const char* name : {kDefaultProfile, kSecondProfile}) {
        Profile p;
        p.name = name;
        p.links = LinkTable{};
        profiles_[name] = std::move(p);
    }
    current_ = kDefaultProfile;
}

// Reuses the cached sealed form when the plaintext equals the one last sealed or unsealed; an
// empty cache never counts as a hit. On failure it warns once until a later success and returns an
// empty string, which serializeLocked takes as "leave the key out".
std::string Store::protectKeyLocked() const {
    const std::string& plain = hotspot_.key;
    if (!keyProtectedCache_.empty() && keyPlainCache_ == plain) return keyProtectedCache_;
    auto sealed = secrets_.protect(plain);
    if (!sealed) {
        if (!protectWarned_ && hooks_.warn) {
            hooks_.warn("the hotspot passphrase could not be protected, so it is left out of " +
                        path_.filename().string() + ": " + sealed.error().message());
        }
        // The flag is mutable because saving runs in const serializeLocked.
        protectWarned_ = true;
        return {};
    }
    protectWarned_ = false;
    keyPlainCache_ = plain;
    keyProtectedCache_ = *sealed;
    return *sealed;
}

// Settings at their defaults are left out: false flags, unset optionals, empty hotspot fields,
// refresh 0 and an empty download folder. Current, profiles, both auto-switch texts and the
// hotspot object are always written. Exceptions raised while building become a failed Result, so a
// locked setter does not throw.
Result<std::string> Store::serializeLocked() const {
    try {
        Json root = Json::object();
        root["current"] = current_;
        Json profiles = Json::object();
        for (const auto& [name, p] : profiles_) profiles[name] = profileJson(p);
        root["profiles"] = std::move(profiles);
        root["lastAutoSwitch"] = lastAutoSwitch_;
        root["autoSwitchAt"] = autoSwitchAt_;
        if (fastestLink_) root["fastestLink"] = true;
        if (forceStable_) root["forceStable"] = true;
        // Unset balance and persistence stay absent, so they still read as on through modes()
        // after a reload.
        if (balance_) root["balance"] = *balance_;
        if (persistence_) root["balancePersistence"] = *persistence_;

        Json hs = Json::object();
        if (hotspot_.enabled) hs["enabled"] = true;
        if (hotspot_.autoStart) hs["auto"] = true;
        if (!hotspot_.ssid.empty()) hs["ssid"] = hotspot_.ssid;
        if (!hotspot_.key.empty()) {
            // Never in the clear: without a protected form the key stays out.
            if (std::string sealed = protectKeyLocked(); !sealed.empty()) {
                hs["key"] = std::move(sealed);
            }
        }
        if (!hotspot_.returnBehaviour.empty()) hs["returnBehaviour"] = hotspot_.returnBehaviour;
        root["hotspot"] = std::move(hs);

        // The stored value is written, not the effective one from refreshMs(), so "never set"
        // stays absent.
        if (refreshMs_ != 0) root["refreshMs"] = refreshMs_;
        if (!downloadDir_.empty()) root["downloadDir"] = downloadDir_;
        return toIndentedJson(root);
    } catch (const std::exception& e) {
        return fail(std::string("could not encode the profiles: ") + e.what());
    }
}

// Public form of serializeLocked, taking the lock for the caller.
Result<std::string> Store::serialize() const {
    std::lock_guard lock(mu_);
    return serializeLocked();
}

// Fails on a serialization or write error; the plain setters drop that result.
Result<void> Store::saveLocked() {
    auto text = serializeLocked();
    if (!text) return fail(text.error());
    return writeFileAtomic(path_, *text);
}

// Everything is read into locals and the members are assigned only at the end, so an error
// anywhere leaves the store untouched. A root of null succeeds without changing anything.
Result<void> Store::parseLocked(const std::string& text) {
    auto parsed = parseJson(text);
    if (!parsed) return fail(parsed.error());
    const Json& root = *parsed;
    if (root.is_null()) return {};
    if (!root.is_object()) {
        return fail(std::string("the file must hold a JSON object, not ") + jsonTypeName(root));
    }

    std::string current;
    std::string lastAutoSwitch;
    std::string autoSwitchAt;
    bool fastestLink = false;
    bool forceStable = false;
    std::optional<bool> balance;
    std::optional<bool> persistence;
    int refreshMs = 0;
    std::string downloadDir;
    // Top-level fields take no location suffix in their messages.
    FieldReader f(root, "");
    f.get("current", current)
        .get("lastAutoSwitch", lastAutoSwitch)
        .get("autoSwitchAt", autoSwitchAt)
        .get("fastestLink", fastestLink)
        .get("forceStable", forceStable)
        .get("balance", balance)
        .get("balancePersistence", persistence)
        .get("refreshMs", refreshMs)
        .get("downloadDir", downloadDir);
    const Json* profilesJson = f.object("profiles");
    const Json* hotspotJson = f.object("hotspot");
    if (!f.ok()) return fail(*f.error());

    // Profiles are keyed by their JSON key, and parseProfile sets each name to that key.
    std::map<std::string, Profile> profiles;
    if (profilesJson != nullptr) {
        for (const auto& [name, item] : profilesJson->items()) {
            auto p = parseProfile(item, name);
            if (!p) return fail(p.error());
            profiles[name] = std::move(*p);
        }
    }

    HotspotSettings hotspot;
    std::string storedKey;
    if (hotspotJson != nullptr) {
        FieldReader h(*hotspotJson, " of \"hotspot\"");
        h.get("enabled", hotspot.enabled)
            .get("auto", hotspot.autoStart)
            .get("ssid", hotspot.ssid)
            .get("key", storedKey)
            .get("returnBehaviour", hotspot.returnBehaviour);
        if (!h.ok()) return fail(*h.error());
    }
    // A sealed key is unsealed and seeds the cache with the pair, so the next save reuses
    // storedKey unchanged. If unsealing fails the key stays empty, and the next save then leaves
    // "key" out of the file.
    if (secrets_.isProtected(storedKey)) {
        if (auto plain = secrets_.unprotect(storedKey)) {
            hotspot.key = std::move(*plain);
            keyPlainCache_ = hotspot.key;
            keyProtectedCache_ = storedKey;
        } else if (hooks_.warn) {
            hooks_.warn(
                "the stored hotspot passphrase could not be read and must be entered again: " +
                plain.error().message());
        }
    } else {
        // A passphrase from a file written before it was protected; the next
        // save writes it protected.
        hotspot.key = std::move(storedKey);
    }

    // All members are committed together, only after every part has parsed.
    current_ = std::move(current);
    profiles_ = std::move(profiles);
    // True even for "profiles": {}; that case then fails the current-profile check in loadStore.
    hasProfiles_ = profilesJson != nullptr;
    lastAutoSwitch_ = std::move(lastAutoSwitch);
    autoSwitchAt_ = std::move(autoSwitchAt);
    fastestLink_ = fastestLink;
    forceStable_ = forceStable;
    balance_ = balance;
    persistence_ = persistence;
    hotspot_ = std::move(hotspot);
    refreshMs_ = refreshMs;
    downloadDir_ = std::move(downloadDir);
    return {};
}

// The lock is taken on the new store to satisfy the Locked methods. A missing file gets defaults
// that are written at once, and a failed write is the error; any other read error is returned
// without writing.
Result<std::unique_ptr<Store>> loadStore(const std::filesystem::path& path, SecretBox& secrets,
                                         StoreHooks hooks) {
    auto store = std::make_unique<Store>(path, secrets, std::move(hooks));
    std::lock_guard lock(store->mu_);
    auto text = readFile(path);
    if (!text) {
        // Only a missing file is a first start. One that exists but cannot
        // be read holds the user's profiles: overwriting it would lose them.
        if (text.error().sysErrno() != ENOENT) return fail(text.error());
        store->setDefaultsLocked();
        if (auto saved = store->saveLocked(); !saved) return fail(saved.error());
        return store;
    }
    // A parse error is returned and the store is discarded, so the file stays as it was.
    if (auto parsed = store->parseLocked(*text); !parsed) return fail(parsed.error());
    // Both repairs stay in memory until the next change is saved, so a file
    // that only looks wrong to this version is not rewritten by a start.
    if (!store->hasProfiles_) {
        store->setDefaultsLocked();
    } else if (store->profiles_.find(store->current_) == store->profiles_.end()) {
        store->setDefaultsLocked();
    }
    return store;
}

// Returns a copy, or a default Profile with an empty name when current_ names no profile.
Profile Store::currentProfile() const {
    std::lock_guard lock(mu_);
    auto it = profiles_.find(current_);
    return it == profiles_.end() ? Profile{} : it->second;
}

// Names come in map order, that is byte order of the names.
ProfileList Store::profileList() const {
    std::lock_guard lock(mu_);
    ProfileList list;
    list.current = current_;
    list.names.reserve(profiles_.size());
    for (const auto& [name, p] : profiles_) list.names.push_back(name);
    list.lastAutoSwitch = lastAutoSwitch_;
    list.autoSwitchAt = autoSwitchAt_;
    return list;
}

// Write failures of the plain setters are dropped on purpose: the change is
// kept in memory and the next successful save carries it to disk.

void Store::setLink(const std::string& name, const LinkSettings& settings) {
    std::lock_guard lock(mu_);
    // Nothing happens when there is no current profile. Otherwise the table is created if missing
    // and the entry is replaced whole, usedMB included.
    Profile* p = currentLocked();
    if (p == nullptr) return;
    if (!p->links) p->links = LinkTable{};
    (*p->links)[name] = settings;
    (void)saveLocked();
}

void Store::setLinkKeepingUsage(const std::string& name, LinkSettings settings) {
    std::lock_guard lock(mu_);
    Profile* p = currentLocked();
    if (p == nullptr) return;
    if (!p->links) p->links = LinkTable{};
    auto it = p->links->find(name);
    // A new link starts at 0 MB; an existing one with 12.5 MB keeps 12.5 MB, whatever the caller
    // passed.
    settings.usedMB = it == p->links->end() ? 0 : it->second.usedMB;
    (*p->links)[name] = settings;
    (void)saveLocked();
}

namespace {

// A link not seen before is added enabled, with the priority kindPriority gives for
// guessKind(name, ""). Bytes become fractional MB: 524288 bytes add 0.5.
void chargeUsage(Profile& p, const std::string& name, uint64_t bytes) {
    if (!p.links) p.links = LinkTable{};
    auto [it, added] = p.links->try_emplace(name);
    if (added) {
        it->second.enabled = true;
        it->second.priority = kindPriority(guessKind(name, ""));
    }
    it->second.usedMB += static_cast<double>(bytes) / kBytesPerMB;
}

}  // namespace

// Saves even for 0 bytes, and adds the link entry if it is new.
void Store::addUsage(const std::string& name, uint64_t bytes) {
    std::lock_guard lock(mu_);
    Profile* p = currentLocked();
    if (p == nullptr) return;
    chargeUsage(*p, name, bytes);
    (void)saveLocked();
}

void Store::addUsage(const std::map<std::string, uint64_t>& bytesByLink) {
    std::lock_guard lock(mu_);
    Profile* p = currentLocked();
    if (p == nullptr) return;
    bool changed = false;
    for (const auto& [name, bytes] : bytesByLink) {
        // Zero counts are skipped, so they neither create a link entry nor cause a save.
        if (bytes == 0) continue;
        chargeUsage(*p, name, bytes);
        changed = true;
    }
    if (changed) (void)saveLocked();
}

// Saves even when there is no current profile or no table to reset.
void Store::resetUsage() {
    std::lock_guard lock(mu_);
    if (Profile* p = currentLocked(); p != nullptr && p->links) {
        for (auto& [name, s] : *p->links) s.usedMB = 0;
    }
    (void)saveLocked();
}

// An empty name means every link. resetUsage is called before the lock is taken because it locks
// mu_ itself, and std::mutex is not recursive. An unknown name changes nothing but still saves.
void Store::resetLinkUsage(const std::string& name) {
    if (name.empty()) {
        resetUsage();
        return;
    }
    std::lock_guard lock(mu_);
    if (Profile* p = currentLocked(); p != nullptr && p->links) {
        if (auto it = p->links->find(name); it != p->links->end()) it->second.usedMB = 0;
    }
    (void)saveLocked();
}

void Store::setModes(std::optional<bool> fastest, std::optional<bool> forceStable,
                     std::optional<bool> balance, std::optional<bool> persistence) {
    {
        std::lock_guard lock(mu_);
        if (fastest) fastestLink_ = *fastest;
        if (forceStable) forceStable_ = *forceStable;
        if (balance) balance_ = *balance;
        if (persistence) persistence_ = *persistence;
        (void)saveLocked();
    }
    publishModes();
}

// Copies the effective modes into the shared atomics, with unset balance and persistence published
// as true.
void Store::publishModes() {
    if (hooks_.modeFlags == nullptr) return;
    const Modes m = modes();
    hooks_.modeFlags->fastestLink.store(m.fastestLink);
    hooks_.modeFlags->forceStable.store(m.forceStable);
    hooks_.modeFlags->balancing.store(m.balance);
    hooks_.modeFlags->persistence.store(m.balancePersistence);
}

Modes Store::modes() const {
    std::lock_guard lock(mu_);
    return Modes{fastestLink_, forceStable_, balance_.value_or(true), persistence_.value_or(true)};
}

// Replaces every hotspot field. A new passphrase misses the cache and is sealed during this save.
void Store::setHotspot(const HotspotSettings& settings) {
    std::lock_guard lock(mu_);
    hotspot_ = settings;
    (void)saveLocked();
}

HotspotSettings Store::hotspot() const {
    std::lock_guard lock(mu_);
    return hotspot_;
}

// An invalid or never-set stored value reads as 500.
int Store::refreshMs() const {
    std::lock_guard lock(mu_);
    return validRefresh(refreshMs_) ? refreshMs_ : kDefaultRefreshMs;
}

// An invalid request is stored and returned as the default, so 750 becomes 500. The rate hook runs
// after the lock is released.
int Store::setRefresh(int ms) {
    const int effective = validRefresh(ms) ? ms : kDefaultRefreshMs;
    {
        std::lock_guard lock(mu_);
        refreshMs_ = effective;
        (void)saveLocked();
    }
    if (hooks_.setRateInterval) hooks_.setRateInterval(std::clamp(effective, 100, 5000));
    return effective;
}

// A blank stored value reads as "downloads". A value from the file is otherwise returned as
// stored, surrounding spaces included.
std::string Store::downloadDir() const {
    std::lock_guard lock(mu_);
    return trimSpace(downloadDir_).empty() ? "downloads" : downloadDir_;
}

// Stores the trimmed text; an all-space argument stores an empty string and reports "downloads".
std::string Store::setDownloadDir(const std::string& dir) {
    std::lock_guard lock(mu_);
    downloadDir_ = std::string(trimSpace(dir));
    (void)saveLocked();
    return downloadDir_.empty() ? "downloads" : downloadDir_;
}

// Returns false for an unknown name, with nothing changed. It also returns false when the save
// fails, but current_ then stays switched in memory.
bool Store::switchTo(const std::string& name) {
    std::lock_guard lock(mu_);
    if (profiles_.find(name) == profiles_.end()) return false;
    current_ = name;
    return saveLocked().has_value();
}

// Refuses empty or existing names. The window ends are not checked, so an unparsable time makes
// the profile always in window. The new profile becomes current, with the same save-failure rule
// as switchTo.
bool Store::createProfile(const std::string& name, const std::string& from, const std::string& to) {
    std::lock_guard lock(mu_);
    if (name.empty() || profiles_.contains(name)) return false;
    Profile p;
    p.name = name;
    p.windowFrom = from;
    p.windowTo = to;
    p.links = LinkTable{};
    profiles_[name] = std::move(p);
    current_ = name;
    return saveLocked().has_value();
}

// Acts only when the current profile is outside its window. It prefers another profile whose
// window holds now, then one without a window. For example, current Night 22:00–06:00 at 12:00,
// with Day 08:00–18:00 and Download (no window), picks Day; at 19:00 it picks Download. A profile
// with an unparsable time counts as windowed and in window. Returns switched false, without
// saving, when nothing qualifies.
AutoSwitch Store::autoSwitch(Time now) {
    std::lock_guard lock(mu_);
    const Profile* current = currentLocked();
    if (current == nullptr || current->inWindow(now)) return {};

    // profiles_ is ordered by name, so the first match of a kind is the
    // lowest name in byte order.
    const std::string* windowed = nullptr;
    const std::string* fallback = nullptr;
    for (const auto& [name, p] : profiles_) {
        if (name == current_) continue;
        if (!hasWindow(p)) {
            if (fallback == nullptr) fallback = &name;
        } else if (windowed == nullptr && p.inWindow(now)) {
            windowed = &name;
        }
    }
    const std::string* next = windowed != nullptr ? windowed : fallback;
    if (next == nullptr) return {};

    // Records the move as "old -> new" with the local minute it happened.
    AutoSwitch result{true, current_, *next};
    current_ = *next;
    lastAutoSwitch_ = result.oldName + " -> " + result.newName;
    autoSwitchAt_ = formatLocal(now, "%Y-%m-%d %H:%M");
    (void)saveLocked();
    return result;
}

}  // namespace veltrano
