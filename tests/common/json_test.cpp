/*
 * Tests the JSON writer and the request-body reader. toJson writes compact text with fields in
 * insertion order and escapes markup, control characters, U+2028/U+2029 and invalid UTF-8. table()
 * sorts its keys, and toIndentedJson indents by two spaces. BodyReader parses a body, then chained
 * get calls fill typed targets, leaving missing or null fields alone; documents nested past 512
 * levels are refused before parsing.
 */
#include "common/json.h"

#include <gtest/gtest.h>

namespace veltrano {
namespace {

TEST(Json, CompactWriterEscapesMarkupAndKeepsFieldOrder) {
    Json record;
    record["z"] = "<b>&</b>";
    record["a"] = 1;
    record["list"] = Json::array({true, nullptr, "x"});
    EXPECT_EQ(toJson(record),
              R"({"z":"\u003cb\u003e\u0026\u003c/b\u003e","a":1,"list":[true,null,"x"]})");
}

TEST(Json, TablesAreSortedWhateverTheGivenOrder) {
    EXPECT_EQ(toJson(table({{"ok", true}, {"current", "Night"}, {"balance", false}})),
              R"({"balance":false,"current":"Night","ok":true})");
}

TEST(Json, StringsEscapeControlsLineSeparatorsAndBadUTF8) {
    const std::pair<std::string, std::string> cases[] = {
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\n\r\t", R"("\n\r\t")"},
        {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
        {"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
        {"ok\xff", R"("ok\ufffd")"},
        {"\xc3\xa9", "\"\xc3\xa9\""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(toJson(Json(in)), want);
}

TEST(Json, FloatsInShortestFormWithoutATrailingFraction) {
    const std::pair<double, std::string> cases[] = {
        {0.0, "0"},
        {3.0, "3"},
        {0.1, "0.1"},
        {1.0 / 3.0, "0.3333333333333333"},
        {9.5367431640625e-07, "9.5367431640625e-7"},
        {1e21, "1e+21"},
        {123456789012.5, "123456789012.5"},
        {-2.5, "-2.5"},
    };
    for (const auto& [f, want] : cases) EXPECT_EQ(toJson(Json(f)), want) << f;
}

TEST(Json, IndentedFormUsesTwoSpaces) {
    Json doc;
    doc["name"] = "x";
    doc["links"] = Json::object();
    doc["list"] = Json::array({1});
    // An empty object stays on one line as {}, while a non-empty array is spread over lines at the
    // next indent.
    EXPECT_EQ(toIndentedJson(doc),
              "{\n  \"name\": \"x\",\n  \"links\": {},\n  \"list\": [\n    1\n  ]\n}");
}

TEST(Json, BodyReaderTakesTheFirstValueAndChecksTypes) {
    struct Case {
        std::string body;
        std::optional<std::string> error;  // a part of the expected message
    };
    // The outer object counts as one level: 511 arrays inside it make 512 levels and pass, while
    // 512 make 513 and fail. Brackets after the first value are ignored, like any other trailing
    // text.
    const Case cases[] = {
        {R"({"name":"a","enabled":true,"priority":3})", std::nullopt},
        {R"({"name":"a"} trailing garbage)", std::nullopt},
        {R"({"name":null,"other":[1,2]})", std::nullopt},
        {"", "empty body"},
        {"  \n", "empty body"},
        {"{", "parse error"},
        {"nope", "parse error"},
        {"[1]", "expected a JSON object"},
        {R"({"name":5})", "\"name\" must be a string"},
        {R"({"enabled":"yes"})", "\"enabled\" must be a boolean"},
        {R"({"priority":1.5})", "\"priority\" must be a whole number"},
        {R"({"priority":"1"})", "\"priority\" must be a whole number"},
        {R"({"priority":99999999999})", "out of range"},
        // Deep nesting is refused before the parser recurses into it; the
        // limit itself and brackets inside strings still pass.
        {R"({"name":)" + std::string(100000, '[') + "}", "nests deeper than 512 levels"},
        {"{\"x\":" + std::string(511, '[') + std::string(511, ']') + "}", std::nullopt},
        {"{\"x\":" + std::string(512, '[') + std::string(512, ']') + "}", "nests deeper"},
        {R"({"name":")" + std::string(100000, '[') + R"("})", std::nullopt},
        {R"({"name":"a\"[[[["})", std::nullopt},
        {"{\"a\":1} " + std::string(100000, '['), std::nullopt},
    };
    for (const Case& c : cases) {
        // Every case starts from fresh targets. name starts as unchanged, so the null and missing
        // cases can leave it as it is.
        std::string name = "unchanged";
        bool enabled = false;
        int priority = 0;
        BodyReader r(c.body);
        r.get("name", name).get("enabled", enabled).get("priority", priority);
        if (c.error) {
            ASSERT_FALSE(r.ok()) << c.body;
            EXPECT_NE(r.error()->find(*c.error), std::string::npos)
                << c.body << " -> " << *r.error();
        } else {
            // The message after << is evaluated only when the expectation fails, so *r.error() is
            // read only when an error exists.
            EXPECT_TRUE(r.ok()) << c.body << " -> " << *r.error();
        }
    }
}

TEST(Json, DocumentsNestedTooDeepAreRefusedBeforeParsing) {
    // A 200000-deep array is refused with the depth message instead of being recursed into, while
    // three levels parse.
    const auto deep = parseJson(std::string(200000, '[') + std::string(200000, ']'));
    ASSERT_FALSE(deep);
    EXPECT_NE(deep.error().message().find("deeper than 512"), std::string::npos);
    EXPECT_TRUE(parseJson("[[[1]]]"));
}

TEST(Json, BodyReaderReadsListsOfTexts) {
    // links starts non-empty, so the test shows that a successful get replaces the whole list.
    std::vector<std::string> links = {"kept"};
    BodyReader ok(R"({"links":["wlan0","eth0"]})");
    ok.get("links", links);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(links, (std::vector<std::string>{"wlan0", "eth0"}));
    for (const char* bad : {R"({"links":"wlan0"})", R"({"links":["a",1]})"}) {
        BodyReader r(bad);
        r.get("links", links);
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_NE(r.error()->find("\"links\" must be a list of texts"), std::string::npos)
            << *r.error();
    }
}

TEST(Json, BodyReaderLeavesMissingAndNullFieldsAlone) {
    std::optional<bool> balance;
    std::optional<bool> stable;
    std::optional<int64_t> refresh;
    BodyReader r(R"({"balance":false,"forceStable":null})");
    // refreshMs is missing and forceStable is null, so both optionals stay nullopt, while false is
    // read as a present value.
    r.get("balance", balance).get("forceStable", stable).get("refreshMs", refresh);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(balance, false);
    EXPECT_EQ(stable, std::nullopt);
    EXPECT_EQ(refresh, std::nullopt);
}

}  // namespace
}  // namespace veltrano
