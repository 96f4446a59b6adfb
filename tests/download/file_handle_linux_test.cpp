// The downloader's file handle against real files and the failures Linux can
// be made to produce on demand.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/files.h"
#include "download/file_handle.h"
#include "support/temp_dir.h"

namespace veltrano {
namespace {

TEST(FileHandle, FailuresNameTheFileAndCarryTheErrno) {
    testing::TempDir dir;
    const std::string missing = (dir / "no-such-folder" / "chunk-000.part").string();
    auto opened = FileHandle::open(missing, "wb", std::nullopt);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), "open " + missing + ": No such file or directory");
    EXPECT_EQ(opened.error().sysErrno(), ENOENT);

    // A full disk shows only when the buffer is flushed: the close reports it,
    // so a part file that did not reach the disk is never taken as whole.
    auto full = FileHandle::open("/dev/full", "wb", std::nullopt);
    ASSERT_TRUE(full) << full.error().message();
    EXPECT_TRUE(full->write("a few bytes that stay in the buffer"));
    auto closed = full->close();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message(), "write /dev/full: No space left on device");
    EXPECT_EQ(closed.error().sysErrno(), ENOSPC);
    EXPECT_FALSE(full->isOpen());
    EXPECT_TRUE(full->close());  // closing twice is no error

    // Linux opens a folder for reading; the read itself fails.
    auto folder = FileHandle::open(dir.path(), "rb", std::nullopt);
    ASSERT_TRUE(folder) << folder.error().message();
    std::vector<char> buf(16);
    auto n = folder->read(buf);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message(), "read " + dir.path().string() + ": Is a directory");
}

TEST(FileHandle, WritesReadsAndMovesOwnership) {
    testing::TempDir dir;
    const auto path = dir / "part";
    {
        auto f = FileHandle::open(path, "wb", std::nullopt);
        ASSERT_TRUE(f);
        FileHandle moved = std::move(*f);
        EXPECT_FALSE(f->isOpen());
        ASSERT_TRUE(moved.write("hello "));
        ASSERT_TRUE(moved.write(""));
        FileHandle target;
        target = std::move(moved);
        ASSERT_TRUE(target.write("world"));
        // Left open: the handle closes (and flushes) as it goes.
    }
    EXPECT_EQ(readFile(path).value_or(""), "hello world");
    {
        auto f = FileHandle::open(path, "ab", std::nullopt);
        ASSERT_TRUE(f);
        ASSERT_TRUE(f->write("!"));
        ASSERT_TRUE(f->close());
    }
    auto in = FileHandle::open(path, "rb", std::nullopt);
    ASSERT_TRUE(in);
    std::vector<char> buf(5);
    std::string got;
    while (true) {
        auto n = in->read(buf);
        ASSERT_TRUE(n) << n.error().message();
        if (*n == 0) break;
        got.append(buf.data(), *n);
    }
    EXPECT_EQ(got, "hello world!");
}

}  // namespace
}  // namespace veltrano
