#include "links/app_prefs.h"

#include <algorithm>
#include <cctype>

#include "common/files.h"
#include "common/json.h"

namespace veltrano {

namespace {

std::string_view trimmed(std::string_view s) {
    auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!s.empty() && space(s.front())) s.remove_prefix(1);
    while (!s.empty() && space(s.back())) s.remove_suffix(1);
    return s;
}

}  // namespace

std::string normAppKey(std::string_view app) {
    std::string s(trimmed(app));
    std::ranges::replace(s, '\\', '/');
    if (const size_t slash = s.rfind('/'); slash != std::string::npos) s.erase(0, slash + 1);
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::unique_ptr<AppPrefs> AppPrefs::load(std::filesystem::path path) {
    std::unique_ptr<AppPrefs> prefs(new AppPrefs(std::move(path)));
    auto text = readFile(prefs->path_);
    if (!text) return prefs;
    auto doc = parseJson(*text);
    if (!doc || !doc->is_object()) return prefs;
    MutexLock lock(prefs->mu_);
    for (const auto& [key, value] : doc->items()) {
        if (!value.is_object()) continue;
        AppPref pref;
        if (auto it = value.find("preferredLink"); it != value.end() && it->is_string()) {
            pref.preferredLink = it->get<std::string>();
        }
        prefs->prefs_[key] = std::move(pref);
    }
    return prefs;
}

std::string AppPrefs::fileText(const std::map<std::string, AppPref>& prefs) {
    Json doc = Json::object();
    for (const auto& [key, pref] : prefs) {
        Json entry = Json::object();
        entry["preferredLink"] = pref.preferredLink;
        doc[key] = std::move(entry);
    }
    return toIndentedJson(doc);
}

Result<void> AppPrefs::saveLocked() { return writeFileAtomic(path_, fileText(prefs_)); }

Result<void> AppPrefs::save() {
    MutexLock lock(mu_);
    return saveLocked();
}

Result<void> AppPrefs::setPref(std::string_view app, std::string_view link) {
    const std::string key = normAppKey(app);
    if (key.empty()) return fail(ErrorKind::invalid, kErrEmptyApp);
    // Stored and written under one hold, so two saves never land out of
    // order.
    MutexLock lock(mu_);
    prefs_[key] = AppPref{std::string(trimmed(link))};
    return saveLocked();
}

std::string AppPrefs::preferredLink(std::string_view app) const {
    const std::string key = normAppKey(app);
    if (key.empty()) return {};
    MutexLock lock(mu_);
    auto it = prefs_.find(key);
    return it == prefs_.end() ? std::string() : it->second.preferredLink;
}

std::map<std::string, AppPref> AppPrefs::list() const {
    MutexLock lock(mu_);
    return prefs_;
}

}  // namespace veltrano
