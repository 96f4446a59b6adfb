// Reading and replacing files, and finding the program's state files.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace veltrano {

// The whole file. A missing file is an error whose sysErrno() is ENOENT.
[[nodiscard]] Result<std::string> readFile(const std::filesystem::path& path);

// Replaces `path` with `data` so that a reader (or a crash at any moment)
// sees either the old content or the new, never a mix: the data goes to a
// temporary file in the same folder, is flushed to disk and renamed over the
// old file. The file ends with mode 0644. Thread-safe for distinct paths.
[[nodiscard]] Result<void> writeFileAtomic(const std::filesystem::path& path,
                                           std::string_view data);

// Like writeFileAtomic, for a secret: the file ends readable and writable by
// its owner alone (mode 0600; it is never group- or world-readable, not even
// for a moment). On Windows the folder's permissions decide who reads it.
[[nodiscard]] Result<void> writePrivateFileAtomic(const std::filesystem::path& path,
                                                  std::string_view data);

// Whether `name` is a name writeFileAtomic gives its temporary files for
// `path` (the folder aside): their exact form on this platform, nothing
// merely alike.
[[nodiscard]] bool isAtomicTemporaryOf(std::string_view name, const std::filesystem::path& path);

// Removes what writeFileAtomic leaves of `path` when its process dies in the
// middle of a save: the files in its folder that isAtomicTemporaryOf names
// and that were last written at least `minAge` ago, since a younger one may
// belong to a save of another Veltrano still under way. Anything else stays,
// and so does a temporary that cannot be removed. Returns how many went.
// Thread-safe.
[[nodiscard]] int removeStaleTemporaries(const std::filesystem::path& path,
                                         std::chrono::seconds minAge = std::chrono::minutes(1));

// Appends `data` to `path` (created with mode 0644), never through a
// symbolic link planted under that name: log files live in folders that
// other users may write to, such as the temporary folder.
[[nodiscard]] Result<void> appendToFile(const std::filesystem::path& path, std::string_view data);

// Where a state file such as "profiles.json" lives: `name` in the working
// directory when a file of that name exists there, otherwise beside the
// executable (in `exeDir`).
[[nodiscard]] std::filesystem::path locateStateFile(std::string_view name,
                                                    const std::filesystem::path& exeDir);

// Creates `path` as a new empty file (0644 before the umask), failing with
// an error of kind exists when anything is there already: a file that
// appears meanwhile is never taken over. Thread-safe.
[[nodiscard]] Result<void> createNewFile(const std::filesystem::path& path);

// Gives a folder that the program made as root to the user `uid` (and that
// user's primary group), so that the user who started the program through
// sudo can save into it as themselves. A folder someone else already owns is
// left as it is. Does nothing where files have no numeric owners (Windows).
[[nodiscard]] Result<void> handFolderTo(const std::filesystem::path& path, std::uint32_t uid);

// The user and group a file belongs to (the link itself, never its
// target); none when it cannot be looked at, or where files have no
// numeric owners (Windows).
[[nodiscard]] std::optional<std::pair<std::uint32_t, std::uint32_t>> fileOwner(
    const std::filesystem::path& path);

// `path` made absolute, or `path` as given when that fails.
[[nodiscard]] std::filesystem::path mustAbs(const std::filesystem::path& path);

}  // namespace veltrano
