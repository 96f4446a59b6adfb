// One payload file of a torrent, open for positional writes and reads by
// any number of peer workers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>

#include "common/error.h"

namespace veltrano {

// The stream's position is shared, so `mu` guards the stream: a write or
// read seeks and transfers under it. Pieces of different workers go to
// disjoint ranges; the lock only keeps their seeks apart. Thread-safe.
class PieceFile {
public:
    // Opens `path` for reading and writing, creating it (0644) and its
    // parent folders (0755) when missing, and sets its size to `length`.
    // Failures name the file.
    [[nodiscard]] static Result<std::shared_ptr<PieceFile>> open(const std::filesystem::path& path,
                                                                 int64_t length);

    [[nodiscard]] Result<void> writeAt(int64_t offset, std::string_view data);
    [[nodiscard]] Result<void> readAt(int64_t offset, std::span<char> out);
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }

private:
    explicit PieceFile(std::filesystem::path path) : path_(std::move(path)) {}

    std::mutex mu_;
    std::fstream f_;
    std::filesystem::path path_;
};

}  // namespace veltrano
