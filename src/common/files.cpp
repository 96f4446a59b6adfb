/*
 * Finds state files, sweeps leftover temporaries of an atomic save, and makes paths absolute, with
 * code shared by both platforms. removeStaleTemporaries leaves the name test to the platform's
 * isAtomicTemporaryOf, so it only considers names in the form that platform's writeFileAtomic
 * gives its temporaries.
 */
#include "common/files.h"

#include <system_error>

namespace veltrano {

std::filesystem::path locateStateFile(std::string_view name, const std::filesystem::path& exeDir) {
    std::error_code ec;
    const std::filesystem::path local(name);
    // The error code is ignored: a file that cannot be looked at counts as absent, and the
    // executable's folder is used.
    if (std::filesystem::is_regular_file(local, ec)) return local;
    return exeDir / local;
}

int removeStaleTemporaries(const std::filesystem::path& path, std::chrono::seconds minAge) {
    namespace fs = std::filesystem;
    const fs::path dir = path.has_parent_path() ? path.parent_path() : ".";
    const auto cutoff = fs::file_time_type::clock::now() - minAge;
    int removed = 0;
    std::error_code ec;
    // A folder that cannot be opened or read ends the loop quietly, and the count covers only what
    // was removed before that.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        if (!isAtomicTemporaryOf(entry.path().filename().string(), path)) continue;
        // The writer makes plain files only: a link or folder of that name
        // is someone else's.
        std::error_code statEc;
        if (entry.symlink_status(statEc).type() != fs::file_type::regular) continue;
        const auto written = entry.last_write_time(statEc);
        // Younger files stay. With the default minute, a temporary written 30 seconds ago may
        // belong to a save still under way.
        if (statEc || written > cutoff) continue;
        if (fs::remove(entry.path(), statEc)) ++removed;
    }
    return removed;
}

std::filesystem::path mustAbs(const std::filesystem::path& path) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(path, ec);
    return ec ? path : abs;
}

}  // namespace veltrano
