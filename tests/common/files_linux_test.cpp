#include <sys/stat.h>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace veltrano
