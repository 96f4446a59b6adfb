// The Windows configuration with its real Wintun binding: this build carries
// no wintun.dll, so its load fails, is said plainly and is kept.
#include <gtest/gtest.h>

#include "adapter/netconfig.h"
#include "adapter/wintun.h"
#include "support/recording_command_runner.h"

namespace veltrano {
namespace {

TEST(WindowsNetConfig, CleanupTakesTheRoutesDownAndSaysWhyTheAdapterStays) {
    RecordingCommandRunner runner;
    auto net = makeNetConfig(runner);
    const auto done = net->cleanup("Veltrano");
    ASSERT_TRUE(done) << done.error().message();
    EXPECT_TRUE(done->starts_with("Routes removed. Adapter removal: could not load wintun.dll ("))
        << *done;
    EXPECT_NE(done->find("Download wintun.dll from https://www.wintun.net/ if it is missing: "),
              std::string::npos)
        << *done;
    const auto commands = runner.commands();
    ASSERT_EQ(commands.size(), 4u);
    EXPECT_EQ(commands[0].program, "netsh");
    EXPECT_EQ(commands[0].args,
              (std::vector<std::string>{"interface", "ipv4", "delete", "route", "prefix=0.0.0.0/1",
                                        "interface=Veltrano"}));
    EXPECT_EQ(commands[3].program, "powershell.exe");

    // The failed load is kept: the same error, no second try.
    const auto first = loadWintun();
    const auto again = loadWintun();
    ASSERT_FALSE(first);
    ASSERT_FALSE(again);
    EXPECT_EQ(first.error().message(), again.error().message());
    EXPECT_EQ(wintunDriverVersion(), "");
}

}  // namespace
}  // namespace veltrano
