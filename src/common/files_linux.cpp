/*
 * Implements the file helpers with POSIX calls. An atomic replace goes through replaceWithMode:
 * mkstemp creates the temporary from temporaryPrefix and kRandomPart, writeAll fills it, fchmod
 * sets the final mode, fsync and close commit it, and rename puts it over the target.
 * isAtomicTemporaryOf accepts exactly those names so that leftovers can be found. The ownership
 * helpers use lstat, so a link is judged by itself and not by its target.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>

#include "common/files.h"

namespace veltrano {
namespace {

// mkstemp replaces six X's with letters and digits.
constexpr std::string_view kRandomPart = "XXXXXX";

// For "profiles.json" the prefix is ".profiles.json.", so a temporary is hidden and named after
// its file.
std::string temporaryPrefix(const std::filesystem::path& path) {
    return "." + path.filename().string() + ".";
}

// write may accept fewer bytes than asked. The loop drops what went and sends the rest, and it
// repeats a call interrupted by a signal instead of failing.
Result<void> writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errnoError("write", errno));
        }
        data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

}  // namespace

bool isAtomicTemporaryOf(std::string_view name, const std::filesystem::path& path) {
    const std::string prefix = temporaryPrefix(path);
    // The length is checked first. With the prefix ".a." only names of exactly 9 characters pass,
    // before any character is examined.
    if (name.size() != prefix.size() + kRandomPart.size() || !name.starts_with(prefix))
        return false;
    return std::ranges::all_of(name.substr(prefix.size()), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

Result<std::string> readFile(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The errno goes into the error, so a missing file reports ENOENT through sysErrno().
    if (fd < 0) return fail(errnoError("could not read " + path.string(), errno));
    std::string content;
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A read of zero bytes is end of file. A read interrupted by a signal is retried.
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is saved first because close may overwrite it.
            const int err = errno;
            ::close(fd);
            return fail(errnoError("could not read " + path.string(), err));
        }
        content.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return content;
}

namespace {

Result<void> replaceWithMode(const std::filesystem::path& path, std::string_view data,
                             mode_t mode) {
    const std::filesystem::path dir = path.has_parent_path() ? path.parent_path() : ".";
    // The temporary lives in the target's folder so that rename stays on one file system and
    // replaces the target in a single step.
    std::string tmpl = (dir / (temporaryPrefix(path) + std::string(kRandomPart))).string();
    const int fd = ::mkstemp(tmpl.data());
    if (fd < 0) return fail(errnoError("could not write " + path.string(), errno));

    // Every failure after mkstemp closes and unlinks the temporary, so nothing stays under a
    // temporary name.
    auto cleanup = [&](const Error& cause) {
        ::close(fd);
        ::unlink(tmpl.c_str());
        return fail(Error::wrap("could not write " + path.string() + ": ", cause));
    };
    if (auto r = writeAll(fd, data); !r) return cleanup(r.error());
    // The final mode is set on the open descriptor once the data is in. Until then the file keeps
    // the mode mkstemp gave it.
    if (::fchmod(fd, mode) != 0) return cleanup(errnoError("chmod", errno));
    if (::fsync(fd) != 0) return cleanup(errnoError("fsync", errno));
    if (::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmpl.c_str());
        return fail(errnoError("could not write " + path.string(), err));
    }
    // rename swaps the name in one step: a reader opens either the old file or the new one.
    if (::rename(tmpl.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmpl.c_str());
        return fail(errnoError("could not replace " + path.string(), err));
    }
    // Make the rename itself durable; a failure here leaves a valid file.
    if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return {};
}

}  // namespace

Result<void> writeFileAtomic(const std::filesystem::path& path, std::string_view data) {
    return replaceWithMode(path, data, 0644);
}

// mkstemp makes the temporary with mode 0600: the secret is never readable
// by others on its way.
Result<void> writePrivateFileAtomic(const std::filesystem::path& path, std::string_view data) {
    return replaceWithMode(path, data, 0600);
}

Result<void> appendToFile(const std::filesystem::path& path, std::string_view data) {
    // O_NOFOLLOW makes open fail when the last part of the path is a symbolic link. O_APPEND puts
    // each write at the file's current end.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return fail(errnoError("could not open " + path.string(), errno));
    // The descriptor is closed whether or not the write worked, and the write's error is the one
    // reported.
    auto written = writeAll(fd, data);
    ::close(fd);
    if (!written)
        return fail(Error::wrap("could not write " + path.string() + ": ", written.error()));
    return {};
}

Result<void> createNewFile(const std::filesystem::path& path) {
    // O_EXCL with O_CREAT checks and creates in one step: open fails with EEXIST if anything is at
    // the path.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return fail(errnoError("create " + path.string(), errno));
    ::close(fd);
    return {};
}

Result<void> handFolderTo(const std::filesystem::path& path, std::uint32_t uid) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return fail(errnoError("could not look at " + path.string(), errno));
    }
    // Only a real folder (not a link) that root still owns is handed over, and never to uid 0. Any
    // other case returns success and changes nothing.
    if (!S_ISDIR(st.st_mode) || st.st_uid != 0 || uid == 0) return {};
    gid_t gid = 65534;  // no such user: a group that grants nothing
    passwd pw{};
    passwd* found = nullptr;
    std::string buf(16384, '\0');
    // The user's primary group comes from the password database. If the lookup fails or finds no
    // entry, the fallback group stays.
    if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found) == 0 && found)
        gid = pw.pw_gid;
    // lchown changes the entry itself and never follows a link.
    if (::lchown(path.c_str(), static_cast<uid_t>(uid), gid) != 0) {
        return fail(errnoError("could not give " + path.string() + " to uid " + std::to_string(uid),
                               errno));
    }
    return {};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> fileOwner(
    const std::filesystem::path& path) {
    struct stat st {};
    // A path that cannot be looked at yields no owner rather than an error.
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return std::pair<std::uint32_t, std::uint32_t>(st.st_uid, st.st_gid);
}

}  // namespace veltrano
