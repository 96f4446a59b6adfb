/*
 * Implements the same file helpers over the Win32 file API. Handle owns one HANDLE and closes it
 * when it goes or on close(), so each function can return early without closing by hand.
 * writeFileAtomic writes a temporary named from temporaryPrefix, a random number and
 * kTemporarySuffix, flushes it and moves it over the target. isAtomicTemporaryOf accepts only
 * names of that form. Error numbers come from GetLastError and are turned into errors by
 * windowsError.
 */
#include <windows.h>

#include <algorithm>
#include <random>
#include <string>

#include "common/files.h"
#include "common/wintext.h"

namespace veltrano {
namespace {

// INVALID_HANDLE_VALUE marks an empty holder. That is also what a failed CreateFileW returns, so a
// failed open needs no special case. Copying is deleted, so a handle is closed by one owner only.
class Handle {
public:
    explicit Handle(HANDLE h) : h_(h) {}
    ~Handle() {
        if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    [[nodiscard]] HANDLE get() const { return h_; }
    [[nodiscard]] bool valid() const { return h_ != INVALID_HANDLE_VALUE; }
    // Closes early and marks the holder empty, so that the destructor does not close the handle a
    // second time.
    void close() {
        if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
        h_ = INVALID_HANDLE_VALUE;
    }

private:
    HANDLE h_;
};

Result<void> writeAll(HANDLE h, std::string_view data) {
    while (!data.empty()) {
        DWORD written = 0;
        // WriteFile takes a 32-bit count. Pieces of at most 1 GiB keep it in range: 3 GiB of data
        // goes out in three calls.
        const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
        if (!::WriteFile(h, data.data(), chunk, &written, nullptr)) {
            return fail(windowsError("write", ::GetLastError()));
        }
        // WriteFile may take fewer bytes than asked, and the loop goes on with what is left.
        data.remove_prefix(written);
    }
    return {};
}

// A temporary is ".<name>.<random number>.tmp" beside the file.
std::string temporaryPrefix(const std::filesystem::path& path) {
    return "." + path.filename().string() + ".";
}
constexpr std::string_view kTemporarySuffix = ".tmp";

}  // namespace

bool isAtomicTemporaryOf(std::string_view name, const std::filesystem::path& path) {
    const std::string prefix = temporaryPrefix(path);
    if (!name.starts_with(prefix) || !name.ends_with(kTemporarySuffix)) return false;
    // For the prefix ".a." and the name ".a.123.tmp" the middle is "123". A name like ".a..tmp"
    // leaves an empty number and is refused.
    const std::string_view number =
        name.substr(prefix.size(), name.size() - prefix.size() - kTemporarySuffix.size());
    // std::random_device gives an unsigned 32-bit number: up to ten digits.
    return !number.empty() && number.size() <= 10 &&
           std::ranges::all_of(number, [](char c) { return c >= '0' && c <= '9'; });
}

Result<std::string> readFile(const std::filesystem::path& path) {
    // Read, write and delete sharing let other openers change or rename the file while this read
    // holds it open.
    Handle h(::CreateFileW(path.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return fail(windowsError("could not read " + path.string(), ::GetLastError()));
    std::string content;
    char buf[65536];
    while (true) {
        DWORD n = 0;
        if (!::ReadFile(h.get(), buf, sizeof buf, &n, nullptr)) {
            return fail(windowsError("could not read " + path.string(), ::GetLastError()));
        }
        // ReadFile reports end of file as success with zero bytes read.
        if (n == 0) break;
        content.append(buf, n);
    }
    return content;
}

Result<void> writeFileAtomic(const std::filesystem::path& path, std::string_view data) {
    const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
    // CREATE_NEW fails if the random name is already taken, so two saves never write into the same
    // temporary.
    std::random_device random;
    const std::filesystem::path tmp =
        dir / (temporaryPrefix(path) + std::to_string(random()) + std::string(kTemporarySuffix));
    // Share mode 0 keeps everyone else from opening the temporary while it is written.
    Handle h(::CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) return fail(windowsError("could not write " + path.string(), ::GetLastError()));
    auto written = writeAll(h.get(), data);
    // The flush runs only after a complete write, so the data reaches the disk before the move. A
    // failed flush is reported like a failed write.
    if (written && !::FlushFileBuffers(h.get()))
        written = fail(windowsError("flush", ::GetLastError()));
    // The handle is closed before the temporary is deleted or moved, so the file is no longer held
    // open by this process.
    h.close();
    if (!written) {
        ::DeleteFileW(tmp.c_str());
        return fail(Error::wrap("could not write " + path.string() + ": ", written.error()));
    }
    // MOVEFILE_REPLACE_EXISTING lets the move take the old file's place. MOVEFILE_WRITE_THROUGH
    // returns only once the move has been flushed to disk.
    if (!::MoveFileExW(tmp.c_str(), path.c_str(),
                       MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        // The error is read before DeleteFileW, which may set a new one.
        const DWORD err = ::GetLastError();
        ::DeleteFileW(tmp.c_str());
        return fail(windowsError("could not replace " + path.string(), err));
    }
    return {};
}

// The state files' folder is the program's own (beside it, or the
// service's), writable by administrators only.
Result<void> writePrivateFileAtomic(const std::filesystem::path& path, std::string_view data) {
    return writeFileAtomic(path, data);
}

Result<void> appendToFile(const std::filesystem::path& path, std::string_view data) {
    // Opening the reparse point itself keeps a planted link from redirecting
    // the write.
    Handle h(::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                           nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return fail(windowsError("could not open " + path.string(), ::GetLastError()));
    // Handle closes the file on every return, after a failed write too.
    if (auto r = writeAll(h.get(), data); !r) {
        return fail(Error::wrap("could not write " + path.string() + ": ", r.error()));
    }
    return {};
}

Result<void> createNewFile(const std::filesystem::path& path) {
    Handle h(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h.valid()) {
        const DWORD err = ::GetLastError();
        // Both existence codes map to the exists kind, so callers can tell a name already taken
        // from any other failure.
        if (err == ERROR_FILE_EXISTS || err == ERROR_ALREADY_EXISTS)
            return fail(Error::ofKind(ErrorKind::exists, path.string() + " already exists"));
        return fail(windowsError("create " + path.string(), err));
    }
    return {};
}

// Files carry no numeric owner here; a folder made by the program is the
// Administrators' and readable by its users.
Result<void> handFolderTo(const std::filesystem::path&, std::uint32_t) { return {}; }

// Files have no numeric owner here, so the answer is none for every path.
std::optional<std::pair<std::uint32_t, std::uint32_t>> fileOwner(const std::filesystem::path&) {
    return std::nullopt;
}

}  // namespace veltrano
