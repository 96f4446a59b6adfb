/*
 * Opens one payload file on disk and serves positional writes and reads through a single shared
 * fstream. open builds any missing parent folders from the top down. It then refuses, reuses or
 * exclusively creates the file, forces its size to the given length, and only then opens the
 * stream. writeAt and readAt each clear the stream state, seek and transfer while holding mu_, so
 * one caller's seek never meets another caller's transfer.
 */
#include "torrent/piece_file.h"

#include <cerrno>
#include <system_error>
#include <vector>

#include "common/files.h"

namespace veltrano {
namespace {

// Passes the filesystem error code on as the errno value, with the action and the path in the
// message.
Error fsError(const char* what, const std::filesystem::path& path, const std::error_code& ec) {
    return Error::withErrno(std::string(what) + " " + path.string() + ": " + ec.message(),
                            ec.value());
}

Error alreadyThere(const std::filesystem::path& path) {
    return Error::ofKind(ErrorKind::exists,
                         path.string() +
                             " already exists and this torrent did not create it, so it is left "
                             "as it is. Move it away, then resume the torrent.");
}

}  // namespace

Result<std::shared_ptr<PieceFile>> PieceFile::open(const std::filesystem::path& path,
                                                   int64_t length, Existing existing) {
    namespace fs = std::filesystem;
    std::error_code ec;
    // Made from the top down, so that each new folder gets 0755.
    std::vector<fs::path> missing;
    // Collects the missing folders from the bottom up. For example, with a/b/c wanted and only a
    // present, it gathers c then b, and the reverse loop below makes b before c.
    for (fs::path dir = path.parent_path(); !dir.empty() && !fs::exists(dir, ec);
         dir = dir.parent_path())
        missing.push_back(dir);
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // A false return with no error means the folder already exists, for instance because
        // another caller made it meanwhile, and that is accepted.
        if (!fs::create_directory(*it, ec) && ec) return fail(fsError("create folder", *it, ec));
        fs::permissions(*it, fs::perms(0755), fs::perm_options::replace, ec);
    }
    // symlink_status is used so that a link at the path, even a dangling one, counts as present
    // and is never followed.
    const bool there = fs::exists(fs::symlink_status(path, ec));
    if (there && existing == Existing::refuse) return fail(alreadyThere(path));
    if (!there) {
        if (auto made = createNewFile(path); !made) {
            // The exclusive create failed because something now sits at the path, so it is treated
            // as someone else's file.
            if (fs::exists(fs::symlink_status(path, ec))) return fail(alreadyThere(path));
            return fail(made.error());
        }
        fs::permissions(path, fs::perms(0644), fs::perm_options::replace, ec);
    }
    // An error from file_size also triggers the resize, and the resize's own error is what gets
    // reported.
    if (fs::file_size(path, ec) != static_cast<uintmax_t>(length) || ec) {
        fs::resize_file(path, static_cast<uintmax_t>(length), ec);
        if (ec) return fail(fsError("set the size of", path, ec));
    }
    std::shared_ptr<PieceFile> file(new PieceFile(path));
    {
        MutexLock lock(file->mu_);
        file->f_.open(path, std::ios::in | std::ios::out | std::ios::binary);
        // Returning here drops the only reference, so a stream that failed to open is never handed
        // out.
        if (!file->f_) return fail(Error::withErrno("open " + path.string(), errno));
    }
    return file;
}

Result<void> PieceFile::writeAt(int64_t offset, std::string_view data) {
    MutexLock lock(mu_);
    f_.clear();
    f_.seekp(offset);
    f_.write(data.data(), static_cast<std::streamsize>(data.size()));
    f_.flush();
    if (!f_) return fail(Error::withErrno("write " + path_.string(), errno));
    return {};
}

Result<void> PieceFile::readAt(int64_t offset, std::span<char> out) {
    MutexLock lock(mu_);
    f_.clear();
    f_.seekg(offset);
    f_.read(out.data(), static_cast<std::streamsize>(out.size()));
    if (!f_) return fail(Error::withErrno("read " + path_.string(), errno));
    return {};
}

}  // namespace veltrano
