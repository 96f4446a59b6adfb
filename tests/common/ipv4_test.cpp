/*
 * Tests IPv4 parsing, which accepts only canonical dotted text, and shows that text and four bytes
 * round-trip and that addresses order by value. IPv4Prefix needs an address, a slash and a length
 * from 0 to 32.
 */
#include "common/ipv4.h"

#include <gtest/gtest.h>

namespace veltrano {
namespace {

TEST(IPv4, ParsesOnlyCanonicalDottedTextAndRoundTripsBytes) {
    EXPECT_EQ(IPv4::parse("10.0.0.2")->text(), "10.0.0.2");
    EXPECT_EQ(IPv4::parse("255.255.255.255")->value, 0xFFFFFFFFu);
    for (const char* bad : {"", "10.0.0", "10.0.0.2.1", "256.0.0.1", "01.0.0.1", "10.0.0.2 ",
                            "-1.0.0.1", "a.b.c.d"}) {
        EXPECT_FALSE(IPv4::parse(bad)) << bad;
    }
    uint8_t four[4] = {};
    IPv4::parse("203.0.113.10")->writeTo(four);
    EXPECT_EQ(IPv4::fromBytes(four).text(), "203.0.113.10");
    EXPECT_LT(*IPv4::parse("9.255.255.255"), *IPv4::parse("10.0.0.0"));
}

TEST(IPv4Prefix, ReadsAnAddressAndALengthOf0To32) {
    const auto p = IPv4Prefix::parse("10.1.2.3/16");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->address.text(), "10.1.2.3");
    EXPECT_EQ(p->length, 16);
    EXPECT_EQ(IPv4Prefix::parse("0.0.0.0/0")->length, 0);
    for (const char* bad :
         {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/-1", "10.0.0.0/", "10.0.0/8", "10.0.0.0/8x", "/8"}) {
        EXPECT_FALSE(IPv4Prefix::parse(bad)) << bad;
    }
}

}  // namespace
}  // namespace veltrano
