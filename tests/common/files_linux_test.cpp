#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "common/files.h"
#include "support/temp_dir.h"

namespace veltrano {
namespace {

TEST(Files, ReplacedFilesAreReadableByEveryoneAndWritableByTheOwner) {
    testing::TempDir dir;
    const auto path = dir / "profiles.json";
    const mode_t old = ::umask(077);  // a strict umask must not narrow the mode
    ASSERT_TRUE(writeFileAtomic(path, "{}"));
    ASSERT_TRUE(writeFileAtomic(path, "{\"a\":1}"));
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(*readFile(path), "{\"a\":1}");
    ASSERT_TRUE(appendToFile(dir / "log", "a\n"));
    ASSERT_TRUE(appendToFile(dir / "log", "b\n"));
    EXPECT_EQ(*readFile(dir / "log"), "a\nb\n");
    EXPECT_EQ(readFile(dir / "missing").error().sysErrno(), ENOENT);
}

TEST(Files, AFolderMadeAsRootIsHandedToTheUserWhoStartedTheProgramAndNoOtherIs) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root";
    testing::TempDir dir;
    const auto ours = dir / "downloads";
    const auto theirs = dir / "theirs";
    std::filesystem::create_directory(ours);
    std::filesystem::create_directory(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), 5555, 5555), 0);
    // 4321 has no passwd entry: its folder gets the group that grants nothing.
    ASSERT_TRUE(handFolderTo(ours, 4321));
    ASSERT_TRUE(handFolderTo(theirs, 4321));
    struct stat st {};
    ASSERT_EQ(::stat(ours.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 65534u);
    ASSERT_EQ(::stat(theirs.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 5555u);
    EXPECT_FALSE(handFolderTo(dir / "missing", 4321));
}

// Leaves a file as a save killed `age` ago would have left it.
void plant(const std::filesystem::path& path, std::chrono::seconds age) {
    std::ofstream(path) << "{\"current\": \"Down";
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - age);
}

TEST(Files, StaleTemporariesOfAStateFileGoAndEverythingElseStays) {
    using std::chrono::hours;
    testing::TempDir dir;
    const auto profiles = dir / "profiles.json";
    ASSERT_TRUE(writeFileAtomic(profiles, "{}"));
    const std::vector<std::string> stale = {".profiles.json.Ab3dE9", ".profiles.json.zzzzzz",
                                            ".profiles.json.000000"};
    for (const auto& name : stale) plant(dir / name, hours(1));
    const std::vector<std::string> kept = {
        ".profiles.json.Ab3dE",    // too short for mkstemp's six
        ".profiles.json.Ab3dE9x",  // too long
        ".profiles.json.Ab-dE9",   // not mkstemp's alphabet
        ".profiles.json.bak",
        "profiles.json.Ab3dE9",   // no leading dot
        ".adapter.json.Ab3dE9",   // another file's
        ".profiles.jsonxAb3dE9",  // the dot between is part of the form
    };
    for (const auto& name : kept) plant(dir / name, hours(1));
    // A save of another instance that is under way right now.
    ASSERT_TRUE(writeFileAtomic(dir / ".profiles.json.Fresh1", "{"));
    // Of the right name but not a file the writer makes.
    std::filesystem::create_directory(dir / ".profiles.json.Dir123");
    std::filesystem::create_symlink(profiles, dir / ".profiles.json.Link12");
    std::filesystem::last_write_time(dir / ".profiles.json.Dir123",
                                     std::filesystem::file_time_type::clock::now() - hours(1));

    EXPECT_EQ(removeStaleTemporaries(profiles), static_cast<int>(stale.size()));
    for (const auto& name : stale) EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
    for (const char* name :
         {".profiles.json.Fresh1", ".profiles.json.Dir123", ".profiles.json.Link12"}) {
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(dir / name))) << name;
    }
    EXPECT_EQ(*readFile(profiles), "{}");
    EXPECT_EQ(removeStaleTemporaries(profiles), 0);
    EXPECT_EQ(removeStaleTemporaries(dir / "missing-folder" / "profiles.json"), 0);
}

TEST(Files, TheSweepKnowsTheWritersOwnTemporaries) {
    // A writer whose temporaries the sweep did not recognise would bring the
    // litter back: the names a real save creates must match.
    testing::TempDir dir;
    const auto path = dir / "adapter.json";
    const int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_GE(::inotify_add_watch(fd, dir.path().c_str(), IN_CREATE), 0);
    ASSERT_TRUE(writeFileAtomic(path, "{}"));
    ASSERT_TRUE(writeFileAtomic(path, "{}"));
    std::vector<std::string> created;
    alignas(inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
        for (char* p = buf; p < buf + n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(p);
            if (event->len > 0) created.emplace_back(event->name);
            p += sizeof(inotify_event) + event->len;
        }
    }
    ::close(fd);
    ASSERT_EQ(created.size(), 2u);  // the renames that follow are no creations
    for (const auto& name : created) {
        EXPECT_TRUE(isAtomicTemporaryOf(name, path)) << name;
        EXPECT_FALSE(isAtomicTemporaryOf(name, dir / "profiles.json")) << name;
    }
}

}  // namespace
}  // namespace veltrano
