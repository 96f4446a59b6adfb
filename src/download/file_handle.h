// An open file of the downloader (a part file, a racer's temporary file, the
// destination), closed on every way out of the code that opened it.
#pragma once

#include <cstdio>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "common/caller.h"
#include "common/error.h"

namespace veltrano {

// Owns one C stream and knows its path, so that every failure names the file
// ("open <path>: ...", "write <path>: ...", "read <path>: ...") and carries the
// system's error number. Movable, not copyable; not thread-safe (one task
// uses it at a time).
class FileHandle {
public:
    FileHandle() = default;
    // Closes a handle still open; a failed final flush is lost here, so a
    // writer that cares calls close() itself.
    ~FileHandle() { reset(); }
    FileHandle(FileHandle&& other) noexcept;
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;

    // `mode` as for fopen ("wb", "ab", "rb", "wbx", ...). The file is opened
    // (and made) as `as`: with that user's permissions, and belonging to
    // that user when it is new. A failure to take on `as` fails the open.
    [[nodiscard]] static Result<FileHandle> open(const std::filesystem::path& path,
                                                 const char* mode, const ActingAs& as);

    [[nodiscard]] bool isOpen() const { return f_ != nullptr; }
    // Writes are handed to the system `bytes` at a time (a larger buffer
    // than the C library's own: fewer system calls for a stream of pieces).
    // Before the first read or write.
    void setBuffer(size_t bytes);

    // All of `data`, or the error of the write that fell short.
    [[nodiscard]] Result<void> write(std::string_view data);
    // Up to buf.size() bytes; 0 at the end of the file.
    [[nodiscard]] Result<size_t> read(std::span<char> buf);
    // Hands what is buffered to the system, so that another handle or
    // process reading the file sees it; a failure is a write error.
    [[nodiscard]] Result<void> flush();
    // Closes now, reporting a failed final flush as a write error; the
    // handle is empty afterwards either way. Closing an empty handle is a
    // success.
    [[nodiscard]] Result<void> close();

private:
    FileHandle(std::FILE* f, std::string path) : f_(f), path_(std::move(path)) {}
    void reset();

    std::FILE* f_ = nullptr;
    std::string path_;
};

}  // namespace veltrano
