// One payload file of a torrent, open for positional writes and reads by
// any number of peer workers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <span>
#include <string_view>

#include "common/error.h"
#include "common/thread_annotations.h"

namespace veltrano {

// The stream's position is shared, so `mu` guards the stream: a write or
// read seeks and transfers under it. Pieces of different workers go to
// disjoint ranges; the lock only keeps their seeks apart. Thread-safe.
class PieceFile {
public:
    // How open treats a file of that name that is already there.
    enum class Existing {
        refuse,  // someone else's: fail (kind exists) and leave it as it is
        reuse,   // the job's own from before: open it, sized to `length`
    };

    // Opens `path` for reading and writing, creating it (0644) and its
    // parent folders (0755) when missing, and sets its size to `length`.
    // A new file is made exclusively, so a file that appears meanwhile is
    // never taken over. Failures name the file.
    [[nodiscard]] static Result<std::shared_ptr<PieceFile>> open(const std::filesystem::path& path,
                                                                 int64_t length, Existing existing);

    [[nodiscard]] Result<void> writeAt(int64_t offset, std::string_view data);
    [[nodiscard]] Result<void> readAt(int64_t offset, std::span<char> out);
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    explicit PieceFile(std::filesystem::path path) : path_(std::move(path)) {}

    Mutex mu_;  // guards f_: one seek-and-write or seek-and-read at a time
    std::fstream f_ GUARDED_BY(mu_);
    std::filesystem::path path_;
};

}  // namespace veltrano
