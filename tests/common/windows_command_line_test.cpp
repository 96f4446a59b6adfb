#include <gtest/gtest.h>

#include "common/process.h"

namespace veltrano {
namespace {

// What the C runtime's parser gives back must be the argument itself; each
// expected text below was worked out by its rules.
TEST(WindowsCommandLine, QuotesArgumentsByTheRuntimesRules) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"", "\"\""},
        {"two words", "\"two words\""},
        {"tab\there", "\"tab\there\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\Program Files\\",
         "\"C:\\Program Files\\\\\""},       // trailing backslash doubled before the quote
        {"C:\\dir\\file", "C:\\dir\\file"},  // backslashes alone stay
        {"a\\\"b", "\"a\\\\\\\"b\""},        // backslash before a quote: doubled, then \"
        {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
        {"end\\\\", "end\\\\"},  // unquoted: nothing to double
        {"name=\"Veltrano\"", "\"name=\\\"Veltrano\\\"\""},
        {"ünï côdé", "\"ünï côdé\""},
    };
    for (const auto& [arg, want] : cases) EXPECT_EQ(quoteWindowsArgument(arg), want) << arg;
}

TEST(WindowsCommandLine, JoinsProgramAndArguments) {
    EXPECT_EQ(
        windowsCommandLine({"netsh", {"interface", "ip", "set", "address", "name=Veltrano"}, {}}),
        "netsh interface ip set address name=Veltrano");
    EXPECT_EQ(windowsCommandLine({"C:\\Program Files\\tool.exe", {"a b", ""}, {}}),
              "\"C:\\Program Files\\tool.exe\" \"a b\" \"\"");
}

}  // namespace
}  // namespace veltrano
