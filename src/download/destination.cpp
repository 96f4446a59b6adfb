#include <cerrno>
#include <cstdlib>
#include <system_error>

#include <fmt/format.h>

#include "common/files.h"
#include "common/format.h"
#include "common/identity_scope.h"
#include "download/file_handle.h"
#include "download/internals.h"

namespace veltrano {

bool validURL(const std::string& url, std::string& why) {
    const std::string l = lowerAscii(url.substr(0, 8));
    const size_t scheme = url.find("://");
    if (scheme == std::string::npos) {
        why = fmt::format("{} has no scheme (http:// or https://)", quote(url));
        return false;
    }
    if (!(l.starts_with("http://") || l.starts_with("https://"))) {
        why = fmt::format("unsupported protocol scheme {}", quote(url.substr(0, scheme)));
        return false;
    }
    const std::string rest = url.substr(scheme + 3);
    if (rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#') {
        why = fmt::format("{} has no host", quote(url));
        return false;
    }
    return true;
}

Error sysError(int errnum) {
    return Error::withErrno(std::error_code(errnum, std::generic_category()).message(), errnum);
}
Error sysError(const Error& fileError) { return sysError(fileError.sysErrno().value_or(EIO)); }

// Asked before anything is fetched: a folder that cannot be made or written
// to, or a folder standing where the file goes, would otherwise show only at
// the join, once every byte has arrived. An existing file is no obstacle, the
// join replaces it. Everything is asked and made as `as`: a folder the caller
// may not write to is refused before anything is made in it or above it.
namespace {
Result<void> checkDestinationAs(const std::filesystem::path& destDir,
                                const std::filesystem::path& dest, const ActingAs& as);
}  // namespace

Result<void> checkDestination(const std::filesystem::path& destDir,
                              const std::filesystem::path& dest, const ActingAs& as) {
    return asCaller(as, [&] { return checkDestinationAs(destDir, dest, as); });
}

namespace {

Result<void> checkDestinationAs(const std::filesystem::path& destDir,
                                const std::filesystem::path& dest, const ActingAs& as) {
    const std::string dir = destDir.string();
    if (dir.find('\0') != std::string::npos) {
        return fail(fmt::format(
            "The download folder {} contains a NUL character, which no folder name can hold. "
            "Choose another download folder.",
            quote(dir)));
    }
    // A caller's refusal is told before anything is made, in the words of
    // the folder check; the other faults of a folder show in the attempts
    // below, in their own words.
    if (as) {
        if (auto ok = checkWritableFolder(destDir); !ok && ok.error().kind() == ErrorKind::denied)
            return fail(ok.error());
    }
    std::error_code ec;
    std::filesystem::create_directories(destDir, ec);
    if (ec) {
        return fail(Error::wrap("Could not create the download folder " + dir + ": ",
                                sysError(ec.value()), ". Choose another download folder."));
    }
    const auto st = std::filesystem::status(dest, ec);
    if (std::filesystem::is_directory(st)) {
        return fail(dest.string() +
                    " is a folder, so the download cannot be saved under that name. Choose another "
                    "file name, or move that folder away.");
    }
    if (std::filesystem::is_regular_file(st)) {
        // Appending leaves the old content alone until the join replaces it.
        if (auto f = FileHandle::open(dest, "ab", as); !f) {
            return fail(Error::wrap("Cannot replace " + dest.string() + ": ", sysError(f.error()),
                                    ". Choose another file name, or allow writing to that file."));
        }
        return {};
    }
    if (std::filesystem::exists(st)) return {};  // a device or pipe the user chose
    // The file itself, made and removed again: this also proves the name
    // (its length, its characters) to the file system, not only the folder.
    if (auto f = FileHandle::open(dest, "wbx", as); !f) {
        // Made meanwhile by another check of the same name: the name holds.
        if (f.error().kind() == ErrorKind::exists) return {};
        return fail(Error::wrap("Cannot write " + dest.string() + ": ", sysError(f.error()),
                                ". Choose another download folder, or allow writing to this one."));
    }
    std::filesystem::remove(dest, ec);
    return {};
}

}  // namespace

int64_t contentLength(const std::string& text) {
    if (text.empty()) return -1;
    char* end = nullptr;
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || !end || *end != '\0' || v < 1) return -1;
    return v;
}

}  // namespace veltrano
