// The adapter list of the machine the tests run on (wine's view of the
// host's interfaces under the cross build).
#include "links/interface_source.h"

#include <gtest/gtest.h>

#include "common/ipv4.h"
#include "links/links.h"

namespace veltrano {
namespace {

TEST(WindowsInterfaceSource, ListsTheMachinesAdaptersAsLinks) {
    auto source = makeSystemInterfaceSource();
    const auto list = source->interfaces();
    ASSERT_TRUE(list) << list.error().message();
    ASSERT_FALSE(list->empty());
    const auto descriptions = source->descriptions();
    bool usable = false;
    for (const OsInterface& os : *list) {
        EXPECT_FALSE(os.name.empty());
        EXPECT_NE(os.index, 0) << os.name;
        EXPECT_TRUE(descriptions.contains(os.index)) << os.name;
        for (const std::string& ip : os.ipv4) EXPECT_TRUE(IPv4::parse(ip)) << os.name << " " << ip;
        if (!os.loopback && os.up && !os.ipv4.empty()) usable = true;
        // The adapter's own facts are found by the same name.
        const auto facts = source->adapterFacts(os.name);
        ASSERT_TRUE(facts) << os.name;
        EXPECT_GE(facts->operStatus, 1) << os.name;
    }
    EXPECT_FALSE(source->adapterFacts("no such adapter here"));

    LinkDiscovery discovery(*source, [] { return false; });
    const auto links = discovery.enumerateLinks(Profile{});
    EXPECT_EQ(discovery.listError(), "");
    if (usable) {
        EXPECT_FALSE(links.empty());
    }
    for (const Link& l : links) {
        EXPECT_TRUE(IPv4::parse(l.ip)) << l.name;
        EXPECT_NE(l.ip.rfind("127.", 0), 0u) << l.name << ": a loopback adapter is no link";
        EXPECT_FALSE(l.kind.empty());
    }
}

}  // namespace
}  // namespace veltrano
