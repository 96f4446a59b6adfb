// The state file (adapter.json): whether the user left the adapter on. The
// start endpoint writes true, stop and remove write false, and set-up reads
// it to decide whether to switch the adapter on.
//
// Thread-safety: one lock guards the reading and writing of the file, so a
// read never meets a write half done and two writes land one after the other.
#pragma once

#include <filesystem>
#include <mutex>

#include "common/error.h"
#include "common/thread_annotations.h"

namespace veltrano {

class AdapterStateFile {
public:
    explicit AdapterStateFile(std::filesystem::path path);

    // False for a missing or unreadable file, text that is not JSON, or no
    // boolean "enabled" in it.
    [[nodiscard]] bool load() const;
    // Replaces the file atomically; fails when it cannot be written.
    [[nodiscard]] Result<void> save(bool enabled) const;
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    const std::filesystem::path path_;
    // Guards the file at path_.
    mutable Mutex mu_;
};

}  // namespace veltrano
