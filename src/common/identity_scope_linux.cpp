#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include "common/identity_scope.h"

namespace veltrano {
namespace {

// The raw system calls, never glibc's setgroups or setfsuid wrappers' kin:
// glibc changes the credentials of every thread of the process for
// setgroups (and setuid and its family), while the kernel keeps them per
// thread. Only the calling thread may change here.

// An invalid id changes nothing and gives the current one back.
constexpr long kQuery = -1;

std::uint32_t threadFsuid() { return static_cast<std::uint32_t>(::syscall(SYS_setfsuid, kQuery)); }
std::uint32_t threadFsgid() { return static_cast<std::uint32_t>(::syscall(SYS_setfsgid, kQuery)); }

// setfsuid reports no failure of its own: the id asked for is there or not.
bool setFsuid(std::uint32_t uid) {
    ::syscall(SYS_setfsuid, static_cast<long>(uid));
    return threadFsuid() == uid;
}
bool setFsgid(std::uint32_t gid) {
    ::syscall(SYS_setfsgid, static_cast<long>(gid));
    return threadFsgid() == gid;
}

Result<std::vector<std::uint32_t>> threadGroups() {
    const long n = ::syscall(SYS_getgroups, 0, nullptr);
    if (n < 0) return fail(errnoError("could not read the thread's groups", errno));
    std::vector<gid_t> raw(static_cast<size_t>(n));
    const long got = ::syscall(SYS_getgroups, n, raw.data());
    if (got < 0) return fail(errnoError("could not read the thread's groups", errno));
    raw.resize(static_cast<size_t>(got));
    return std::vector<std::uint32_t>(raw.begin(), raw.end());
}

int setGroups(const std::vector<std::uint32_t>& groups) {
    const std::vector<gid_t> raw(groups.begin(), groups.end());
    if (::syscall(SYS_setgroups, raw.size(), raw.data()) != 0) return errno;
    return 0;
}

Error unusable(const std::filesystem::path& dir, int err) {
    return Error::withErrno("Cannot use the folder " + dir.string() + ": " +
                                std::error_code(err, std::generic_category()).message() +
                                ". Choose another folder.",
                            err);
}

}  // namespace

Result<IdentityScope> IdentityScope::enter(const ActingAs& who) {
    IdentityScope scope;
    if (!who) return scope;
    const std::uint32_t uid = threadFsuid();
    const std::uint32_t gid = threadFsgid();
    auto groups = threadGroups();
    if (!groups) return fail(groups.error());
    // The thread is that user already. Its groups matter only to a thread
    // that is not root and may change them, i.e. in a scope within a scope.
    if (who->uid == uid && who->gid == gid &&
        (uid == 0 || ::geteuid() != 0 || *groups == who->groups))
        return scope;
    const std::string what = "could not act as user " + std::to_string(who->uid) + " (group " +
                             std::to_string(who->gid) + ")";
    if (const int err = setGroups(who->groups); err != 0) return fail(errnoError(what, err));
    if (!setFsgid(who->gid)) {
        (void)setGroups(*groups);
        return fail(Error::withErrno(what, EPERM));
    }
    if (!setFsuid(who->uid)) {
        setFsgid(gid);
        (void)setGroups(*groups);
        return fail(Error::withErrno(what, EPERM));
    }
    scope.active_ = true;
    scope.uid_ = uid;
    scope.gid_ = gid;
    scope.groups_ = std::move(*groups);
    return scope;
}

IdentityScope::IdentityScope(IdentityScope&& other) noexcept
    : active_(std::exchange(other.active_, false)),
      uid_(other.uid_),
      gid_(other.gid_),
      groups_(std::move(other.groups_)) {}

IdentityScope::~IdentityScope() {
    if (!active_) return;
    // The file-system user first: going back to root restores the file
    // capabilities the caller's user took away. The rights to change the
    // ids and the groups are not among them, so each step can be undone.
    // A thread that kept a caller's identity would write the program's own
    // files as that caller, or the caller's as root; neither may go on.
    if (!setFsuid(uid_) || !setFsgid(gid_) || setGroups(groups_) != 0) std::abort();
}

Result<void> checkWritableFolder(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    fs::path target = dir.empty() ? fs::path(".") : dir.lexically_normal();
    if (target.has_relative_path() && !target.has_filename()) target = target.parent_path();
    // The nearest folder that exists: where the first missing one would be
    // made.
    fs::path at = target;
    while (true) {
        struct stat st {};
        if (::stat(at.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                return fail(Error::ofKind(
                    ErrorKind::exists, at.string() +
                                           " is a file, not a folder, so nothing can be saved in " +
                                           target.string() + ". Choose another folder."));
            }
            break;
        }
        const int err = errno;
        if (err == EACCES || err == EPERM) {
            return fail(Error::withErrno("You may not open the folder " + target.string() +
                                             " (or one of the folders above it). Choose a folder "
                                             "of your own, or ask the PC's owner to let you in.",
                                         err));
        }
        // ENOTDIR: a file stands somewhere above; found on the way up.
        if (err != ENOENT && err != ENOTDIR) {
            return fail(unusable(target, err));
        }
        fs::path up = at.parent_path();
        if (up.empty()) up = ".";
        if (up == at) break;  // nothing above: the stat of the root answers below
        at = up;
    }
    // AT_EACCESS: the thread's own file-system ids decide, not the process's
    // real ones (plain access() would ask as the user who started it).
    int err = 0;
    if (::syscall(SYS_faccessat2, AT_FDCWD, at.c_str(), W_OK | X_OK, AT_EACCESS) != 0) err = errno;
    if (err == ENOSYS) {
        // A kernel before faccessat2: a folder made and removed again as
        // the thread answers the same question.
        std::string probe = (at / ".veltrano-probe-XXXXXX").string();
        err = 0;
        if (::mkdtemp(probe.data()) == nullptr)
            err = errno;
        else
            (void)::rmdir(probe.c_str());
    }
    if (err == 0) return {};
    if (err == EACCES || err == EPERM) {
        if (at == target) {
            return fail(Error::withErrno("You may not write to the folder " + target.string() +
                                             ". Choose a folder of your own, or ask the PC's "
                                             "owner to let you write to it.",
                                         err));
        }
        return fail(Error::withErrno("The folder " + target.string() +
                                         " does not exist and you may not create it in " +
                                         at.string() +
                                         ". Choose a folder of your own, or ask the PC's owner "
                                         "to create it for you.",
                                     err));
    }
    if (err == EROFS) {
        return fail(Error::withErrno(
            "The folder " + target.string() + " is on a read-only disk. Choose another folder.",
            err));
    }
    return fail(unusable(target, err));
}

}  // namespace veltrano
