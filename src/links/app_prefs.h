// The link a user prefers for each application, kept in "app_prefs.json".
// Recorded and shown; the data path does not consult it yet.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/thread_annotations.h"

namespace veltrano {

struct AppPref {
    std::string preferredLink;  // empty: automatic
    bool operator==(const AppPref&) const = default;
};

// An application's key: surrounding white space gone, backslashes as
// slashes, only what follows the last slash, lower-cased; so a full path
// and its bare file name share one key.
[[nodiscard]] std::string normAppKey(std::string_view app);

inline constexpr const char* kErrEmptyApp = "an application name is required";

// Thread-safe: one lock, held for a whole operation, the file's write
// included.
class AppPrefs {
public:
    // Never fails: a file that cannot be read or parsed gives an empty table.
    [[nodiscard]] static std::unique_ptr<AppPrefs> load(std::filesystem::path path);

    // Writes the table (replacing the file atomically).
    [[nodiscard]] Result<void> save();
    // Stores `link` trimmed (empty means automatic) under app's key and saves.
    // An empty key fails with kind invalid and kErrEmptyApp.
    [[nodiscard]] Result<void> setPref(std::string_view app, std::string_view link);
    [[nodiscard]] std::string preferredLink(std::string_view app) const;
    [[nodiscard]] std::map<std::string, AppPref> list() const;

    // The file's text for a table: two-space indentation, keys in ascending
    // byte order, no newline at the end.
    [[nodiscard]] static std::string fileText(const std::map<std::string, AppPref>& prefs);

private:
    explicit AppPrefs(std::filesystem::path path) : path_(std::move(path)) {}
    [[nodiscard]] Result<void> saveLocked() REQUIRES(mu_);

    const std::filesystem::path path_;
    mutable Mutex mu_;  // guards prefs_ and the file
    std::map<std::string, AppPref> prefs_ GUARDED_BY(mu_);
};

}  // namespace veltrano
