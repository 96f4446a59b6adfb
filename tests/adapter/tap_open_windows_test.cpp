// The TAP-Windows side on a machine without the driver (wine): every step
// fails with its reason, none crashes.
#include <gtest/gtest.h>

#include "adapter/tap_driver.h"
#include "adapter/tap_install.h"
#include "adapter/tap_open.h"

namespace veltrano {
namespace {

TEST(TapWindowsMissing, EveryStepSaysWhy) {
    const auto [ok, why] = tapAvailable();
    EXPECT_FALSE(ok);
    EXPECT_EQ(why, "TAP driver files are not embedded in this build");
    EXPECT_FALSE(tapDriverFilesEmbedded());

    auto found = findTapAdapterIn(systemRegistry());
    ASSERT_FALSE(found);
    EXPECT_EQ(found.error().kind(), ErrorKind::notFound) << found.error().message();
    EXPECT_FALSE(findTapAdapter("Veltrano"));
    EXPECT_EQ(tunDriverVersion(), "");

    auto opened = openTap("Veltrano");
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().message().starts_with("no TAP adapter to open: "))
        << opened.error().message();

    auto installed = tapInstallIfNeeded();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().message(),
              "could not extract the TAP driver files: tap0901.sys is not beside the Veltrano exe, "
              "and this build carries no copy of it");
    EXPECT_EQ(tapInstallNoteText(), "") << "no tool ran";
}

// The registry itself is read: the adapter class of any Windows has keys,
// with ComponentIds; wine's own may have none, which is no failure either.
TEST(TapWindowsMissing, TheSystemRegistryIsWalkedWithoutFailing) {
    auto cls = systemRegistry().openLocalMachine(kNetAdapterClassKey);
    if (!cls) GTEST_SKIP() << "no network-adapter class key here: " << cls.error().message();
    auto subs = (*cls)->subkeys();
    ASSERT_TRUE(subs) << subs.error().message();
    for (const std::string& id : tapEnumerateComponentIDs(systemRegistry())) {
        EXPECT_FALSE(id.empty());
        EXPECT_FALSE(isTapComponentID(id)) << id;
    }
}

}  // namespace
}  // namespace veltrano
