// driver.json: whether the adapter's driver was installed by this program,
// and its version then, for the driver status when no live probe sees it.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>

#include "common/error.h"

namespace veltrano {

struct DriverState {
    bool installed = false;
    std::string version;  // empty: not known (left out of the file)
    bool operator==(const DriverState&) const = default;
};

// Thread-safe: one lock around every read and write of the file.
class DriverStateFile {
public:
    // "driver.json" beside the executable; but where "adapter.json" is in
    // the working directory (the state files live there), or the
    // executable's path is unknown, "driver.json" in the working directory.
    [[nodiscard]] static std::filesystem::path locate(
        const Result<std::filesystem::path>& executable);

    explicit DriverStateFile(std::filesystem::path path) : path_(std::move(path)) {}

    // What the file says; not installed when it is missing or unreadable.
    [[nodiscard]] DriverState load() const;
    // Replaces the file (two-space JSON, atomically).
    [[nodiscard]] Result<void> save(const DriverState& state);
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    mutable std::mutex mu_;  // guards the file
};

}  // namespace veltrano
