/*
 * Tests bdecode, which parses one bencoded value from the front of its input and reports how many
 * bytes it used, along with bdecodeDict, which requires a dictionary at the top, and bencode,
 * which writes a value back out. Decoding is checked for the values it accepts and for the exact
 * error text of each malformed input. Nesting is bounded by kMaxBencodeDepth. Encoding is checked
 * for byte-exact round trips and for dictionary keys sorted by byte value.
 */
#include "torrent/bencode.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace veltrano {
namespace {

// One accepted input: the value it must decode to, and how many leading bytes the decoder must
// report using.
struct Good {
    std::string input;
    BValue want;
    size_t consumed;
};

// The decoder stops after one complete value, so "4:spamtrailing" reports 6 bytes used and leaves
// the rest. Integers accept leading zeros, "-0" and a leading "+", and reach both int64 bounds.
// Strings may hold NUL bytes. Dictionaries neither check key order nor reject duplicate keys.
TEST(Bencode, DecodesEachKindAndStopsAtTheValuesEnd) {
    const std::vector<Good> cases = {
        {"i42e", BValue(42), 4},
        {"i-3e", BValue(-3), 4},
        {"i007e", BValue(7), 5},  // leading zeros pass
        {"i-0e", BValue(0), 4},
        {"i+5e", BValue(5), 4},
        {"i9223372036854775807e", BValue(int64_t{9223372036854775807}), 21},
        {"i-9223372036854775808e", BValue(std::numeric_limits<int64_t>::min()), 22},
        {"4:spam", BValue("spam"), 6},
        {"0:", BValue(""), 2},
        {"4:spamtrailing", BValue("spam"), 6},
        {std::string("3:a\0b", 5), BValue(std::string("a\0b", 3)), 5},
        {"le", BValue(BList{}), 2},
        {"l4:spami1ee", BValue(BList{BValue("spam"), BValue(1)}), 11},
        {"d3:cow3:moo4:spam4:eggse", BValue(BDict{{"cow", "moo"}, {"spam", "eggs"}}), 24},
        {"d1:ai1e1:ai2ee", BValue(BDict{{"a", 2}}), 14},            // a later duplicate wins
        {"d1:bi1e1:ai2ee", BValue(BDict{{"a", 2}, {"b", 1}}), 14},  // order not checked
    };
    // SCOPED_TRACE tags each failure with its input, so one failing case in the table can be found
    // among the rest.
    for (const Good& c : cases) {
        SCOPED_TRACE(c.input);
        auto got = bdecode(c.input);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(got->value, c.want);
        EXPECT_EQ(got->consumed, c.consumed);
    }
}

// Each bad input must fail with exactly this text, and the kind of fault decides which text. A
// length too big to parse, like 18446744073709551615, is a bad length. One that parses but runs
// past the input, like 9223372036854775807, overruns instead. A run of 100000 'l' or 'd' must end
// with the depth error.
TEST(Bencode, RefusesMalformedInputWithOneText) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "bencode: empty input"},
        {"ie", "bencode: bad integer: \"\" is not a decimal number"},
        {"i-e", "bencode: bad integer: \"-\" is not a decimal number"},
        {"i1x2e", "bencode: bad integer: \"1x2\" is not a decimal number"},
        {"i9223372036854775808e", "bencode: bad integer: \"9223372036854775808\" is out of range"},
        {"i99999999999999999999999e",
         "bencode: bad integer: \"99999999999999999999999\" is out of range"},
        {"i42", "bencode: unterminated integer"},
        {"5:spam", "bencode: string overruns input"},
        {"18446744073709551615:x", "bencode: bad string length"},
        {"9223372036854775807:x", "bencode: string overruns input"},
        {"-1:", "bencode: bad string length"},
        {"x:", "bencode: bad string length"},
        {"4spam", "bencode: bad string (no colon)"},
        {"di1e3:fooe", "bencode: dict key is not a string"},
        {"d3:foo", "bencode: unterminated dict"},
        {"d3:fooi1e", "bencode: unterminated dict"},
        {"d", "bencode: unterminated dict"},
        {"d3:fooi1", "bencode: unterminated integer"},
        {"l4:spam", "bencode: unterminated list"},
        {"l", "bencode: unterminated list"},
        {"l4:spam9:xe", "bencode: string overruns input"},
        {std::string(100000, 'l'), "bencode: nested too deep"},
        {std::string(100000, 'd'), "bencode: nested too deep"},
    };
    for (const auto& [input, want] : cases) {
        SCOPED_TRACE(input.substr(0, 40));
        auto got = bdecode(input);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().message(), want);
    }
}

// Exactly kMaxBencodeDepth nested lists decode. Wrapping them in one more "l" and "e" goes past
// the bound and fails.
TEST(Bencode, NestingUpToTheBoundDecodes) {
    std::string deep = std::string(kMaxBencodeDepth, 'l') + std::string(kMaxBencodeDepth, 'e');
    EXPECT_TRUE(bdecode(deep));
    deep = "l" + deep + "e";
    EXPECT_FALSE(bdecode(deep));
}

// Anything other than a dictionary at the top is refused. Bytes after the dictionary's closing "e"
// are ignored, as with bdecode. An error inside the dictionary comes back with the decoder's own
// text.
TEST(Bencode, TopLevelDictionary) {
    auto list = bdecodeDict("le");
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message(), "bencode: top level is not a dict");
    auto trailing = bdecodeDict("de raw bytes after");
    ASSERT_TRUE(trailing);
    EXPECT_TRUE(trailing->empty());
    auto bad = bdecodeDict("d1:a");
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "bencode: unterminated dict");
}

// Whatever the decoder accepted in canonical form encodes back byte for byte
// (the info-hash of a re-encoded dictionary depends on it), and keys come out
// sorted by bytes however the dictionary was built.
TEST(Bencode, EncodesCanonically) {
    for (const std::string canonical :
         {"d3:cow3:moo4:spam4:eggse", "li-3ei0e0:l1:aed1:xleee", "d4:infod6:lengthi5eee"}) {
        auto v = bdecode(canonical);
        ASSERT_TRUE(v);
        EXPECT_EQ(bencode(v->value), canonical);
    }
    // Keys are inserted out of order and must come out in byte order: "B" (0x42), then "a" (0x61),
    // then "zz", then the 0xFF byte, which sorts last.
    BDict d;
    d["zz"] = BValue(1);
    d["a"] = BValue("x");
    d[std::string("\xff", 1)] = BValue(BList{});
    d["B"] = BValue(-7);
    EXPECT_EQ(bencode(BValue(d)),
              "d1:Bi-7e1:a1:x2:zzi1e1:\xff"
              "lee");
}

}  // namespace
}  // namespace veltrano
