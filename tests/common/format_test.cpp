/*
 * Tests the text formatters: quote's escaping, bracketed lists, Go-like durations, binary byte
 * sizes and whitespace trimming.
 */
#include "common/format.h"

#include <gtest/gtest.h>

namespace veltrano {
namespace {

using namespace std::chrono_literals;

TEST(Format, QuoteEscapesWhatWouldHideTheText) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
        {"a\nb\tc\r", "\"a\\nb\\tc\\r\""},
        {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
        {"caf\xc3\xa9 \xe2\x86\x92", "\"caf\xc3\xa9 \xe2\x86\x92\""},  // printable UTF-8 stays
        {"bad\xff", "\"bad\\xff\""},                                   // invalid UTF-8 byte
        {"soft\xc2\xad", "\"soft\\u00ad\""},                           // invisible rune
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(quote(in), want) << in;
}

TEST(Format, ListsInSquareBrackets) {
    EXPECT_EQ(formatList({}), "[]");
    EXPECT_EQ(formatList({"a"}), "[a]");
    EXPECT_EQ(formatList({"a", "b", "c"}), "[a b c]");
}

TEST(Format, DurationsReadLikeTheirUnits) {
    // At a minute or more, the zero fields are still written (3600s gives "1h0m0s"). Below a
    // second, the largest unit that is at least 1 is used with its fraction trimmed, so 1500us
    // gives "1.5ms". A negative duration gets a leading minus.
    const std::pair<std::chrono::nanoseconds, std::string> cases[] = {
        {0s, "0s"},        {10s, "10s"},       {90s, "1m30s"},   {270s, "4m30s"},
        {350ms, "350ms"},  {1500us, "1.5ms"},  {1ns, "1ns"},     {1500ns, "1.5µs"},
        {3600s, "1h0m0s"}, {3605s, "1h0m5s"},  {2500ms, "2.5s"}, {-90s, "-1m30s"},
        {60s, "1m0s"},     {1001ms, "1.001s"},
    };
    for (const auto& [d, want] : cases) EXPECT_EQ(formatDuration(d), want) << d.count();
}

TEST(Format, BytesInBinaryUnits) {
    // KB and MB show one decimal and GB two. GB is the largest unit, so 5<<40 bytes reads 5120.00
    // GB. 1048575 stays in KB and rounds to 1024.0 because it is below 1048576.
    const std::pair<uint64_t, std::string> cases[] = {
        {0, "0 B"},
        {1023, "1023 B"},
        {1024, "1.0 KB"},
        {1536, "1.5 KB"},
        {1048575, "1024.0 KB"},
        {1048576, "1.0 MB"},
        {1073741824, "1.00 GB"},
        {5ull << 40, "5120.00 GB"},
    };
    for (const auto& [n, want] : cases) EXPECT_EQ(formatBytes(n), want) << n;
}

TEST(Format, TrimSpace) {
    EXPECT_EQ(trimSpace("  Night \t\n"), "Night");
    EXPECT_EQ(trimSpace(" \t "), "");
    EXPECT_EQ(trimSpace("a b"), "a b");
}

}  // namespace
}  // namespace veltrano
