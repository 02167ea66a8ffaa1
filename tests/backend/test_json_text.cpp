// Tests of the JSON text written to the program's files and relay requests.
#include "backend/json_text.h"

#include <gtest/gtest.h>

#include <string>

namespace pavro {
namespace {

using Json = nlohmann::ordered_json;

// Turns an expectation written with '\n' into the bytes a file holds: each '\n' becomes
// PLATFORM_LINE_END and other characters are copied, so a raw string can be compared exactly on
// any platform.
std::string with_platform_line_ends(std::string text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += PLATFORM_LINE_END;
        } else {
            out += c;
        }
    }
    return out;
}

// Fixed notation gives way to an exponent between 1e15 and 1e16, and again below 0.0001; a whole
// number in fixed form gains ".0", and the exponent has at least two digits. 1.2345678901234567e17
// ends in 66 because the nearest double is exactly 123456789012345664, which is closer to the form
// ending in 66 than to the one ending in 67.
TEST(FloatText, WritesShortestRoundTripFormWithPointOrExponent) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {1.0, "1.0"},
        {0.1, "0.1"},
        {-0.0, "-0.0"},
        {123456789.0, "123456789.0"},
        {1e15, "1000000000000000.0"},
        {2.5e15, "2500000000000000.0"},
        {1e16, "1e+16"},
        {1.2345678901234567e17, "1.2345678901234566e+17"},
        {1e22, "1e+22"},
        {1e100, "1e+100"},
        {0.0001, "0.0001"},
        {0.00012, "0.00012"},
        {1.5e-5, "1.5e-05"},
        {1e-7, "1e-07"},
        {-2.75, "-2.75"},
        {-3e-300, "-3e-300"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(float_text(c.value), c.text) << c.text;
    }
}

// JSON has no notation for infinity or NaN, so null keeps the text parseable.
TEST(FloatText, NonFiniteValuesBecomeNull) {
    EXPECT_EQ(float_text(std::numeric_limits<double>::infinity()), "null");
    EXPECT_EQ(float_text(std::numeric_limits<double>::quiet_NaN()), "null");
}

// The escapes sit in raw strings, so the parser decodes them and the writer has to escape them
// again. Line breaks between the input's members are dropped: the output is one line.
TEST(DumpRequestJson, PutsABlankAfterEverySeparatorAndKeepsNonAscii) {
    const Json payload = Json::parse(R"({"model": "gpt", "n": 2, "prompt": "红色 T 恤\n\"引号\"",
        "config": {"imageSize": "1K", "aspectRatio": "1:1"}, "list": [1, 2.5, true, null],
        "empty_map": {}, "empty_list": [], "control": "\u0001\t"})");
    EXPECT_EQ(
        dump_request_json(payload),
        R"({"model": "gpt", "n": 2, "prompt": "红色 T 恤\n\"引号\"", )"
        R"("config": {"imageSize": "1K", "aspectRatio": "1:1"}, "list": [1, 2.5, true, null], )"
        R"("empty_map": {}, "empty_list": [], "control": "\u0001\t"})");
}

TEST(DumpRequestJson, WritesScalarsAndEmptyContainersAlone) {
    EXPECT_EQ(dump_request_json(Json::object()), "{}");
    EXPECT_EQ(dump_request_json(Json::array()), "[]");
    EXPECT_EQ(dump_request_json(Json("é")), "\"é\"");
    EXPECT_EQ(dump_request_json(Json(-7)), "-7");
    // 2^64 - 1 fits only an unsigned 64-bit integer; passing it through a signed one would print
    // -1.
    EXPECT_EQ(dump_request_json(Json(18446744073709551615ULL)), "18446744073709551615");
}

// 0xFF can't occur in UTF-8, so it becomes U+FFFD, the bytes EF BF BD. The literals are split
// before "b" because a hex escape would otherwise take that letter as another digit.
TEST(DumpRequestJson, ReplacesBrokenUtf8InsteadOfFailing) {
    const Json payload = {{"prompt", std::string("a\xFF"
                                                 "b")}};
    EXPECT_EQ(dump_request_json(payload),
              "{\"prompt\": \"a\xEF\xBF\xBD"
              "b\"}");
}

// A filled container puts each element on its own line, even a lone number in an array, while an
// empty one stays as {} or [] beside its key.
TEST(DumpFileJson, UsesTwoSpaceIndentAndEmptyContainersOnTheirKeysLine) {
    const Json document = Json::parse(R"({"version": 1, "relays": [{"id": 1, "name": "测试",
        "headers": {}, "tags": [], "nested": {"a": [1, {"b": 0.5}]}}], "after": null})");
    const std::string expected = with_platform_line_ends(R"({
  "version": 1,
  "relays": [
    {
      "id": 1,
      "name": "测试",
      "headers": {},
      "tags": [],
      "nested": {
        "a": [
          1,
          {
            "b": 0.5
          }
        ]
      }
    }
  ],
  "after": null
})");
    EXPECT_EQ(dump_file_json(document), expected);
}

TEST(DumpFileJson, EndsWithoutLineEndAfterTheLastBrace) {
    const std::string text = dump_file_json(Json{{"a", 1}});
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(dump_file_json(Json::object()), "{}");
}

// The limit itself is allowed: the first text opens {, [, { and [, a depth of 4, which passes with
// limit 4 and exceeds 3. Closing brackets lower the count, so "[[]] [[]]" peaks at 2. The text
// needn't be valid JSON, as the unclosed rows show.
TEST(JsonNesting, CountsOpenedContainersOutsideStrings) {
    const struct {
        std::string text;
        std::size_t limit;
        bool exceeds;
    } cases[] = {
        {R"({"a": [1, {"b": []}]})", 4, false},
        {R"({"a": [1, {"b": []}]})", 3, true},
        {R"(["[[[[", "{{{{"])", 1, false},
        {R"(["\"[[[[", 1])", 1, false},
        {R"([[]] [[]])", 2, false},
        {std::string(513, '[') + std::string(513, ']'), MAX_JSON_DEPTH, true},
        {std::string(100000, '['), MAX_JSON_DEPTH, true},
        {std::string(512, '{'), MAX_JSON_DEPTH, false},
    };
    for (const auto& c : cases) {
        // Cut to 40 characters, since one text is 100000 brackets long.
        SCOPED_TRACE(c.text.substr(0, 40));
        EXPECT_EQ(json_nesting_exceeds(c.text, c.limit), c.exceeds);
    }
}

}  // namespace
}  // namespace pavro
