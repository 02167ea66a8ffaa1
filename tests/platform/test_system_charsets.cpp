// The system's converters for legacy character sets (iconv here; the same
// table runs through MultiByteToWideChar in the Windows checks under Wine).
#include "desktop_app/platform/system_charsets.h"
#include "tests/platform/charset_cases.h"

#include <gtest/gtest.h>

#include <string>

namespace pavro {
namespace {

TEST(SystemCharsets, ReadsEachSetOfTheTable) {
    for (const charset_cases::Case& c : charset_cases::READABLE) {
        SCOPED_TRACE(std::string(c.charset));
        const std::optional<SystemDecodedText> decoded =
            decode_with_system_charset(c.charset, c.bytes);
        ASSERT_TRUE(decoded.has_value());
        EXPECT_EQ(decoded->text, c.text);
        EXPECT_FALSE(decoded->had_errors);
    }
}

TEST(SystemCharsets, ReadsTheFourByteSequencesOfGb18030) {
    const std::optional<SystemDecodedText> decoded =
        decode_with_system_charset("GB18030", "\x81\x30\x81\x30\x95\x32\x82\x36");
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->text, u"\u0080\U00020000");
    EXPECT_FALSE(decoded->had_errors);
}

TEST(SystemCharsets, ACutCharacterIsAnErrorAndTheRestIsKept) {
    const std::optional<SystemDecodedText> decoded =
        decode_with_system_charset(charset_cases::BROKEN.charset, charset_cases::BROKEN.bytes);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(decoded->had_errors);
    EXPECT_EQ(decoded->text, std::u16string(charset_cases::BROKEN.text) + u"\uFFFD");
}

TEST(SystemCharsets, ABadByteInTheMiddleDoesNotEndTheText) {
    const std::optional<SystemDecodedText> decoded =
        decode_with_system_charset("GBK", "\xD6 \xD6\xD0");
    ASSERT_TRUE(decoded.has_value());
    EXPECT_TRUE(decoded->had_errors);
    EXPECT_EQ(decoded->text, u"\uFFFD 中");
}

TEST(SystemCharsets, AnUnknownNameHasNoConverter) {
    EXPECT_FALSE(decode_with_system_charset(charset_cases::UNKNOWN_CHARSET, "abc").has_value());
}

}  // namespace
}  // namespace pavro
