// Loading a library by its full path, and the path beside the executable.
#include "common/dynamic_library.h"

#include <gtest/gtest.h>

#include "common/sys.h"
#include "support/temp_dir.h"

namespace veltrano {
namespace {

TEST(DynamicLibrary, AMissingFileIsAnErrorNamingIt) {
    testing::TempDir dir;
    const auto path = dir / "missing-library.dll";
    auto lib = DynamicLibrary::open(path);
    ASSERT_FALSE(lib);
    EXPECT_NE(lib.error().message().find("missing-library.dll"), std::string::npos)
        << lib.error().message();
}

TEST(DynamicLibrary, BesideTheExecutableIsItsFolder) {
    auto exe = executablePath();
    ASSERT_TRUE(exe);
    auto beside = besideExecutable("WinDivert.dll");
    ASSERT_TRUE(beside);
    EXPECT_EQ(beside->parent_path(), exe->parent_path());
    EXPECT_EQ(beside->filename(), "WinDivert.dll");
}

}  // namespace
}  // namespace veltrano
