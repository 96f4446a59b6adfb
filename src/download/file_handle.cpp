/*
 * Wraps one C stdio stream together with its path, so every failed open, read, write, flush or
 * close becomes an error naming the file and carrying errno. open() holds the scope from
 * IdentityScope::enter for the rest of the call, makes exclusive-mode files with createNewFile
 * before fopen, and returns a handle owning the stream. Moves hand the stream over and null the
 * source, and reset() closes whatever is held.
 */
#include "download/file_handle.h"

#include <cerrno>
#include <string>
#include <utility>

#include "common/files.h"
#include "common/identity_scope.h"

namespace veltrano {

FileHandle::FileHandle(FileHandle&& other) noexcept
    : f_(std::exchange(other.f_, nullptr)), path_(std::move(other.path_)) {}

FileHandle& FileHandle::operator=(FileHandle&& other) noexcept {
    if (this != &other) {
        // Closes this handle's own stream first, so it is not leaked when overwritten.
        reset();
        f_ = std::exchange(other.f_, nullptr);
        path_ = std::move(other.path_);
    }
    return *this;
}

void FileHandle::reset() {
    if (f_) std::fclose(f_);
    f_ = nullptr;
}

Result<FileHandle> FileHandle::open(const std::filesystem::path& path, const char* mode,
                                    const ActingAs& as) {
    std::string name = path.string();
    auto scope = IdentityScope::enter(as);
    if (!scope) return fail(Error::wrap("open " + name + ": ", scope.error()));
    // An exclusive mode ("wbx") is made by the platform's own exclusive
    // create, which every C library's fopen does not know, then opened.
    std::string plain = mode;
    if (const auto x = plain.find('x'); x != std::string::npos) {
        // For example, "wbx" becomes "wb" for fopen, and a failure from createNewFile ends the
        // open before fopen runs.
        plain.erase(x, 1);
        if (auto made = createNewFile(path); !made)
            return fail(Error::wrap("open " + name + ": ", made.error()));
    }
    std::FILE* f = std::fopen(name.c_str(), plain.c_str());
    if (!f) return fail(errnoError("open " + name, errno));
    return FileHandle(f, std::move(name));
}

Result<void> FileHandle::write(std::string_view data) {
    if (data.empty()) return {};
    if (std::fwrite(data.data(), 1, data.size(), f_) != data.size()) {
        return fail(errnoError("write " + path_, errno));
    }
    return {};
}

Result<size_t> FileHandle::read(std::span<char> buf) {
    const size_t n = std::fread(buf.data(), 1, buf.size(), f_);
    // A zero count with no error flag means end of file.
    if (n == 0 && std::ferror(f_)) return fail(errnoError("read " + path_, errno));
    return n;
}

void FileHandle::setBuffer(size_t bytes) {
    if (f_) std::setvbuf(f_, nullptr, _IOFBF, bytes);
}

Result<void> FileHandle::flush() {
    if (f_ && std::fflush(f_) != 0) return fail(errnoError("write " + path_, errno));
    return {};
}

Result<void> FileHandle::close() {
    if (!f_) return {};
    // Cleared before fclose, so the handle is empty even when fclose fails.
    std::FILE* f = std::exchange(f_, nullptr);
    if (std::fclose(f) != 0) return fail(errnoError("write " + path_, errno));
    return {};
}

}  // namespace veltrano
