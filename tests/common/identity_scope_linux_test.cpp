// Acting as a request's caller on one thread: what the kernel then allows,
// who owns what is made, and that the rest of the process is left alone.
// The callers are uids and gids without a passwd entry, so the machine's
// users are never touched; taking them on needs root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <latch>
#include <string>
#include <thread>

#include "common/identity_scope.h"
#include "support/temp_dir.h"

namespace veltrano {
namespace {

namespace fs = std::filesystem;

// kOtherGroup is a group that kCaller holds only when it is listed in Caller::groups, which is
// what the group-permission test turns on and off.
constexpr std::uint32_t kUser = 4321;
constexpr std::uint32_t kGroup = 4321;
constexpr std::uint32_t kOtherGroup = 4400;

// The default caller has no supplementary groups, so only the owner bits for kUser and the group
// bits for kGroup can grant it access.
const Caller kCaller{.uid = kUser, .gid = kGroup, .groups = {}};

// Used as the first statement of a test: GTEST_SKIP returns from the test body, so nothing after
// it runs when the effective uid is not 0.
#define SKIP_UNLESS_ROOT()                                               \
    if (::geteuid() != 0)                                                \
    GTEST_SKIP() << "taking on another user's identity needs root (run " \
                    "the tests as root)"

// Holds the uid and gid pair that the ownership expectations compare; the defaulted equality
// compares both fields.
struct Owner {
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    bool operator==(const Owner&) const = default;
};

// Uses lstat, so a symbolic link reports its own owner rather than its target's. A missing path
// gives {~0u, ~0u}, which never equals an expected owner, so a file that was never made fails the
// check instead of matching root's {0, 0}.
Owner ownerOf(const fs::path& p) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return {~0u, ~0u};
    return {st.st_uid, st.st_gid};
}

// A plain create, as the thread's identity allows it: 0 or the errno.
int create(const fs::path& p) {
    // errno is cleared first so that a stale value from an earlier call is not reported; a stream
    // that fails without setting errno falls back to EIO, so a failure can never read as 0.
    errno = 0;
    std::ofstream f(p);
    if (!f) return errno ? errno : EIO;
    f << "x";
    return 0;
}

// A folder with the given owner and mode, made by root.
fs::path folder(const fs::path& p, Owner owner, fs::perms mode) {
    // This runs under the test's own root identity before any scope is entered. A failing chown is
    // recorded as a test failure, but the path is still returned.
    fs::create_directories(p);
    EXPECT_EQ(::chown(p.c_str(), owner.uid, owner.gid), 0);
    // replace sets the mode exactly, so the umask cannot strip bits such as group write from a
    // 0770 folder.
    fs::permissions(p, mode, fs::perm_options::replace);
    return p;
}

// Creates, mkdirs and renames inside the scope all happen as the caller. When the block ends, the
// thread acts as root again.
TEST(IdentityScope, FilesMadeInsideBelongToTheCallerAndTheThreadGetsItsOwnBack) {
    SKIP_UNLESS_ROOT();
    testing::TempDir dir;
    // mine is 0755 and owned by the caller, so apart from root only the caller may create entries
    // in it.
    const fs::path mine = folder(dir / "mine", {kUser, kGroup}, fs::perms(0755));
    {
        // enter yields an error when the identity cannot be taken on; otherwise it holds the
        // IdentityScope, and destroying that scope gives the thread its identity back.
        auto scope = IdentityScope::enter(kCaller);
        ASSERT_TRUE(scope) << scope.error().message();
        ASSERT_EQ(create(mine / "file"), 0);
        fs::create_directory(mine / "sub");
        // A rename keeps the file's owner, so sub/moved is still the caller's afterwards.
        fs::rename(mine / "file", mine / "sub" / "moved");
        // Moved scopes hand over the duty to give the identity back once.
        IdentityScope moved = std::move(*scope);
        // This create runs right after the move and still succeeds as the caller, which shows that
        // moving a scope does not hand the identity back early.
        ASSERT_EQ(create(mine / "second"), 0);
    }
    EXPECT_EQ(ownerOf(mine / "sub"), (Owner{kUser, kGroup}));
    EXPECT_EQ(ownerOf(mine / "sub" / "moved"), (Owner{kUser, kGroup}));
    EXPECT_EQ(ownerOf(mine / "second"), (Owner{kUser, kGroup}));
    // The file is made after both scopes have ended, so a root owner shows the thread's identity
    // was restored exactly once and not left as the caller's.
    ASSERT_EQ(create(mine / "after"), 0);
    EXPECT_EQ(ownerOf(mine / "after"), (Owner{0, 0}));
}

// Inside a scope, access checks use the caller's uid, gid and supplementary groups instead of
// root's. Attempts that fail leave the root-owned folders unchanged.
TEST(IdentityScope, PermissionChecksAreTheCallers) {
    SKIP_UNLESS_ROOT();
    testing::TempDir dir;
    // root-only is root:root with mode 0700, so the caller can neither write nor search in it;
    // secret is made by root before any scope exists, so there is something to try deleting.
    const fs::path rootOnly = folder(dir / "root-only", {0, 0}, fs::perms(0700));
    ASSERT_EQ(create(rootOnly / "secret"), 0);
    // shared grants write only to root and to members of kOtherGroup, and kCaller is not one of
    // them.
    const fs::path shared = folder(dir / "group", {0, kOtherGroup}, fs::perms(0770));

    {
        auto scope = IdentityScope::enter(kCaller);
        ASSERT_TRUE(scope) << scope.error().message();
        EXPECT_EQ(create(rootOnly / "planted"), EACCES);
        std::error_code ec;
        // The error_code overload of remove does not throw. Deleting needs write access to the
        // folder, so it returns false and sets EACCES.
        EXPECT_FALSE(fs::remove(rootOnly / "secret", ec));
        EXPECT_EQ(ec.value(), EACCES);
        // The 0770 group bits do not apply, because kCaller's groups list is empty.
        EXPECT_EQ(create(shared / "no-group"), EACCES);

        // The supplementary groups count as the kernel's checks have them,
        // in a scope of their own within the first one too.
        auto member =
            IdentityScope::enter(Caller{.uid = kUser, .gid = kGroup, .groups = {kOtherGroup}});
        ASSERT_TRUE(member) << member.error().message();
        // With kOtherGroup among its groups, the caller passes the group check. The new file still
        // gets kUser:kGroup, because new files take the primary gid, not a supplementary one.
        EXPECT_EQ(create(shared / "member"), 0);
    }
    // Both scopes have ended at the closing brace, member first since it was declared later, so
    // these checks run as root.
    EXPECT_EQ(ownerOf(shared / "member"), (Owner{kUser, kGroup}));
    EXPECT_FALSE(fs::exists(shared / "no-group"));
    EXPECT_TRUE(fs::exists(rootOnly / "secret"));
    EXPECT_FALSE(fs::exists(rootOnly / "planted"));
}

// Identity is per thread: while one thread holds a scope, the main thread and a newly started
// thread keep root's rights.
TEST(IdentityScope, OtherThreadsKeepTheProgramsIdentityMeanwhile) {
    SKIP_UNLESS_ROOT();
    testing::TempDir dir;
    const fs::path open = folder(dir / "open", {0, 0}, fs::perms(0777));
    // entered makes the main thread wait until the caller's thread has tried to enter its scope.
    // othersDone holds that thread inside the scope until the main thread's checks are done, so
    // the two overlap.
    std::latch entered(1), othersDone(1);
    int callerErr = -1;
    std::thread caller([&] {
        auto scope = IdentityScope::enter(kCaller);
        entered.count_down();
        // The latch has already been counted down, so a failed enter cannot leave the main thread
        // waiting; callerErr then stays -1 and the expectation below fails.
        if (!scope) return;
        othersDone.wait();
        callerErr = create(open / "callers");
    });
    entered.wait();
    // While the caller's thread holds its scope: this thread, and a fresh
    // one, still act as root and may still write where only root may.
    const fs::path rootOnly = folder(dir / "root-only", {0, 0}, fs::perms(0700));
    EXPECT_EQ(create(open / "mains"), 0);
    EXPECT_EQ(create(rootOnly / "mains"), 0);
    int freshErr = -1;
    // A thread started while the scope is held acts with the process's identity, not the caller's.
    std::thread([&] { freshErr = create(open / "fresh"); }).join();
    othersDone.count_down();
    // Joining first guarantees that callerErr has been written and that the caller's scope has
    // ended before the checks.
    caller.join();
    EXPECT_EQ(callerErr, 0);
    EXPECT_EQ(freshErr, 0);
    EXPECT_EQ(ownerOf(open / "callers"), (Owner{kUser, kGroup}));
    EXPECT_EQ(ownerOf(open / "mains"), (Owner{0, 0}));
    EXPECT_EQ(ownerOf(open / "fresh"), (Owner{0, 0}));
    EXPECT_EQ(ownerOf(rootOnly / "mains"), (Owner{0, 0}));
}

// An inner scope replaces the outer identity and returns to the outer one when it ends, not to
// root. Entering with nullopt keeps whatever identity the thread has, and a root caller changes
// nothing.
TEST(IdentityScope, ScopesNestAndTheProgramsOwnIdentityChangesNothing) {
    SKIP_UNLESS_ROOT();
    testing::TempDir dir;
    const fs::path open = folder(dir / "open", {0, 0}, fs::perms(0777));
    {
        auto outer = IdentityScope::enter(kCaller);
        ASSERT_TRUE(outer);
        {
            auto inner = IdentityScope::enter(Caller{.uid = 4322, .gid = 4322, .groups = {}});
            ASSERT_TRUE(inner);
            ASSERT_EQ(create(open / "inner"), 0);
            // Entered while inner is active, so files made under it are owned by 4322:4322, as the
            // check further down confirms.
            auto program = IdentityScope::enter(std::nullopt);
            ASSERT_TRUE(program);
            ASSERT_EQ(create(open / "as-program"), 0);
        }
        // inner and program have both ended, so the thread is back to kCaller, not to root.
        ASSERT_EQ(create(open / "outer"), 0);
    }
    EXPECT_EQ(ownerOf(open / "inner"), (Owner{4322, 4322}));
    EXPECT_EQ(ownerOf(open / "as-program"), (Owner{4322, 4322}));  // nullopt: as the thread is
    EXPECT_EQ(ownerOf(open / "outer"), (Owner{kUser, kGroup}));
    ASSERT_EQ(create(open / "root"), 0);
    EXPECT_EQ(ownerOf(open / "root"), (Owner{0, 0}));
    // Root asking as root: nothing to take on.
    {
        auto asRoot = IdentityScope::enter(Caller{.uid = 0, .gid = 0, .groups = {kOtherGroup}});
        ASSERT_TRUE(asRoot);
        ASSERT_EQ(create(open / "root-caller"), 0);
    }
    // The supplementary group passed with the root caller does not alter the owner: the file is
    // still 0:0.
    EXPECT_EQ(ownerOf(open / "root-caller"), (Owner{0, 0}));
}

// asCaller runs the function inside a scope and hands back its outcome: a plain value is wrapped,
// a Result keeps its own error, and a void function gives an empty success.
TEST(IdentityScope, AsCallerPassesTheAnswerThrough) {
    SKIP_UNLESS_ROOT();
    testing::TempDir dir;
    const fs::path open = folder(dir / "open", {0, 0}, fs::perms(0777));
    // -1 is not a valid uid, so setfsuid changes nothing and returns the current filesystem uid.
    // That reads the identity the scope set while inside it.
    Result<int> fsuid =
        asCaller(kCaller, [] { return static_cast<int>(::syscall(SYS_setfsuid, -1)); });
    ASSERT_TRUE(fsuid);
    EXPECT_EQ(*fsuid, static_cast<int>(kUser));
    Result<void> failed =
        asCaller(kCaller, []() -> Result<void> { return fail("its own failure"); });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message(), "its own failure");
    Result<void> done = asCaller(kCaller, [&] { (void)create(open / "void"); });
    EXPECT_TRUE(done);
    EXPECT_EQ(ownerOf(open / "void"), (Owner{kUser, kGroup}));
    // After asCaller returns, the thread's filesystem uid is root's 0 again.
    EXPECT_EQ(::syscall(SYS_setfsuid, -1), 0);
}

// Without the right to change identity, asCaller fails with ErrorKind::denied and never calls the
// function, and the thread's filesystem uid still equals its effective uid.
TEST(IdentityScope, WithoutTheRightToChangeItNothingRunsAndTheThreadIsUnchanged) {
    if (::geteuid() == 0) GTEST_SKIP() << "a program without root may not take on another user";
    bool ran = false;
    Result<void> r = asCaller(Caller{.uid = ::geteuid() + 1, .gid = ::getegid() + 1, .groups = {}},
                              [&] { ran = true; });
    ASSERT_FALSE(r);
    EXPECT_FALSE(ran);
    EXPECT_EQ(r.error().kind(), ErrorKind::denied);
    // -1 queries the filesystem uid without changing it.
    EXPECT_EQ(::syscall(SYS_setfsuid, -1), static_cast<long>(::geteuid()));
}

// checkWritableFolder answers for whatever identity is in force and creates nothing while
// checking. Under kCaller, each case is either accepted or refused with its own kind and message;
// as root, folders that were refused pass.
TEST(CheckWritableFolder, AnswersForTheThreadsIdentityAndTouchesNothing) {
    SKIP_UNLESS_ROOT();
    testing::TempDir dir;
    const fs::path mine = folder(dir / "mine", {kUser, kGroup}, fs::perms(0755));
    const fs::path rootOnly = folder(dir / "root-only", {0, 0}, fs::perms(0700));
    const fs::path readOnly = folder(dir / "read-only", {0, 0}, fs::perms(0755));
    // inner is made first and closed drops to mode 0 afterwards, so closed/inner exists but cannot
    // be reached, even by its owner.
    const fs::path closed = folder(dir / "closed", {kUser, kGroup}, fs::perms(0755));
    folder(closed / "inner", {kUser, kGroup}, fs::perms(0755));
    fs::permissions(closed, fs::perms(0), fs::perm_options::replace);
    ASSERT_EQ(create(mine / "a-file"), 0);

    struct Case {
        fs::path path;
        bool ok;
        ErrorKind kind;
        std::string message;
    };
    // mine/new/deeper is accepted although neither level exists yet. readOnly/new is refused
    // because the caller may search readOnly but not write to it. rootOnly/new and closed/inner
    // fail at the search step instead, and a regular file in the path gives ErrorKind::exists.
    const Case cases[] = {
        {mine, true, {}, ""},
        {mine / "new" / "deeper", true, {}, ""},
        {rootOnly, false, ErrorKind::denied,
         "You may not write to the folder " + rootOnly.string() +
             ". Choose a folder of your own, or ask the PC's owner to let you write to it."},
        {readOnly / "new", false, ErrorKind::denied,
         "The folder " + (readOnly / "new").string() +
             " does not exist and you may not create it in " + readOnly.string() +
             ". Choose a folder of your own, or ask the PC's owner to create it for you."},
        {rootOnly / "new", false, ErrorKind::denied,
         "You may not open the folder " + (rootOnly / "new").string() +
             " (or one of the folders above it). Choose a folder of your own, or ask the PC's "
             "owner to let you in."},
        {closed / "inner", false, ErrorKind::denied,
         "You may not open the folder " + (closed / "inner").string() +
             " (or one of the folders above it). Choose a folder of your own, or ask the PC's "
             "owner to let you in."},
        {mine / "a-file" / "sub", false, ErrorKind::exists,
         (mine / "a-file").string() + " is a file, not a folder, so nothing can be saved in " +
             (mine / "a-file" / "sub").string() + ". Choose another folder."},
    };
    // A single scope covers the whole loop, so every check below runs as kCaller.
    auto scope = IdentityScope::enter(kCaller);
    ASSERT_TRUE(scope);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        auto r = checkWritableFolder(c.path);
        // ASSERT stops at the first case whose outcome differs and prints the refusal message to
        // show why.
        ASSERT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().message());
        if (c.ok) continue;
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_EQ(r.error().message(), c.message);
    }
    // Accepting mine/new/deeper did not create any of its folders.
    EXPECT_FALSE(fs::exists(mine / "new"));
    // Root may write anywhere: the same folders pass without the scope.
    IdentityScope back = std::move(*scope);
    { IdentityScope gone = std::move(back); }
    // gone was destroyed inside the braces, which ended the scope, so these calls run as root.
    EXPECT_TRUE(checkWritableFolder(rootOnly));
    EXPECT_TRUE(checkWritableFolder(readOnly / "new"));
    fs::permissions(closed, fs::perms(0755), fs::perm_options::replace);
}

}  // namespace
}  // namespace veltrano
