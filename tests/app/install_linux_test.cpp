// `make install` staged into a folder (DESTDIR): the program, the unit the
// program itself would write for that place, and the desktop entry.
#include <gtest/gtest.h>

#include "common/files.h"
#include "support/child.h"
#include "support/temp_dir.h"
#include "system/systemd_control.h"

namespace veltrano {
namespace {

using namespace std::chrono_literals;

TEST(Install, StagedUnderDestdirWithTheUnitTheProgramWrites) {
    for (const std::string prefix : {"/usr/local", "/opt/veltrano"}) {
        SCOPED_TRACE(prefix);
        testing::TempDir dest;
        testing::ChildOptions o;
        o.argv = {"cmake", "--install", VELTRANO_BUILD_DIR, "--prefix", prefix};
        o.cwd = dest.path();
        o.env = {{"DESTDIR", dest.path().string()}};
        std::string output;
        ASSERT_EQ(testing::runToEnd(o, 120s, &output, &output), 0) << output;
        const std::filesystem::path root = dest.path().string() + prefix;
        EXPECT_TRUE(std::filesystem::exists(root / "bin/veltrano"));
        const auto unit = readFile(root / "lib/systemd/system/veltrano.service");
        ASSERT_TRUE(unit) << output;
        EXPECT_EQ(*unit, systemdUnitText(prefix + "/bin/veltrano"));
        const auto desktop = readFile(root / "share/applications/veltrano.desktop");
        ASSERT_TRUE(desktop);
        EXPECT_NE(desktop->find("\nExec=veltrano\n"), std::string::npos);
        // Nothing outside the prefix: a package enables nothing by itself.
        for (const auto& entry : std::filesystem::directory_iterator(dest.path())) {
            if (entry.path().filename() == "stdout.txt" || entry.path().filename() == "stderr.txt")
                continue;
            const std::filesystem::path top = *std::next(std::filesystem::path(prefix).begin());
            EXPECT_EQ(entry.path().filename(), top);
        }
    }
}

}  // namespace
}  // namespace veltrano
