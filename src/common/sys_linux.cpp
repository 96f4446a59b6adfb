/*
 * Linux versions of the process and machine facts: paths through readlink, getcwd and chdir,
 * privilege from the effective uid, the open-file limit, glibc malloc tuning, and local time with
 * its UTC offset.
 */
#include <limits.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "common/sys.h"

namespace veltrano {

Result<std::filesystem::path> executablePath() {
    std::vector<char> buf(PATH_MAX);
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return fail(errnoError("readlink /proc/self/exe", errno));
    // readlink writes no NUL and truncates silently, so a result that fills the whole buffer is
    // refused as possibly cut short.
    if (static_cast<size_t>(n) >= buf.size()) return fail("the executable's path is too long");
    return std::filesystem::path(std::string(buf.data(), static_cast<size_t>(n)));
}

Result<std::filesystem::path> workingDirectory() {
    std::vector<char> buf(PATH_MAX);
    // getcwd fails when the path does not fit in PATH_MAX bytes.
    if (::getcwd(buf.data(), buf.size()) == nullptr) return fail(errnoError("getcwd", errno));
    return std::filesystem::path(buf.data());
}

Result<void> changeDirectory(const std::filesystem::path& dir) {
    if (::chdir(dir.c_str()) != 0) return fail(errnoError("chdir " + dir.string(), errno));
    return {};
}

std::filesystem::path tempDirectory() {
    // An empty TMPDIR counts as unset.
    if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') return tmp;
    return "/tmp";
}

bool isAdmin() { return ::geteuid() == 0; }

std::optional<std::uint32_t> processUserId() { return ::geteuid(); }

void raiseOpenFileLimit() {
    rlimit r{};
    // Lifts the soft limit to the hard one. Errors are ignored, and nothing changes when the two
    // are already equal.
    if (::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
        r.rlim_cur = r.rlim_max;
        (void)::setrlimit(RLIMIT_NOFILE, &r);
    }
}

// 64 << 20 is 64 MiB: free memory at the top of the heap, up to that size, is kept rather than
// returned.
void keepFreedMemory() {
    // A fixed trim threshold also fixes the mmap threshold at its 128 KiB
    // default, so packet buffers stay on the heap.
    (void)::mallopt(M_TRIM_THRESHOLD, 64 << 20);
}

// An argument of 0 keeps no padding, so as much memory as possible is returned.
void returnFreedMemory() { (void)::malloc_trim(0); }

void attachParentConsole() {}

std::vector<std::string> commandLineArguments(int argc, char** argv) {
    return std::vector<std::string>(argv + 1, argv + argc);
}

LocalTime toLocalTime(std::time_t t) {
    LocalTime lt;
    ::localtime_r(&t, &lt.tm);
    // tm_gmtoff counts seconds east of UTC, e.g. 3600 in a zone one hour ahead.
    lt.utcOffsetSeconds = lt.tm.tm_gmtoff;
    return lt;
}

}  // namespace veltrano
