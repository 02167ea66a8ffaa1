// The system's converters for legacy character sets: iconv on Linux,
// MultiByteToWideChar on Windows (where the table also runs in the platform
// layer's own Windows checks).
#include "desktop_app/platform/system_charsets.h"
#include "tests/platform/charset_cases.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include <string>

namespace pavro {
namespace {

// Gives bytes in legacy character sets to decode_with_system_charset and compares the UTF-16 text
// and the had_errors flag that come back. Unreadable bytes still give a result, with U+FFFD in
// their place, while an unknown set gives an empty optional.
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
#ifdef _WIN32
    if (!IsValidCodePage(54936)) {
        GTEST_SKIP() << "this system has no GB18030 code page (54936): Wine 8 lacks it, Windows "
                        "has it; GBK's code page reads the one- and two-byte part meanwhile";
    }
#endif
    // The first four bytes are U+0080 and the last four U+20000. The latter lies outside the basic
    // plane, so the expected text has three UTF-16 units, two of them a surrogate pair.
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
    // The cut character gives exactly one U+FFFD, after all the text before it.
    EXPECT_EQ(decoded->text, std::u16string(charset_cases::BROKEN.text) + u"\uFFFD");
}

TEST(SystemCharsets, ABadByteInTheMiddleDoesNotEndTheText) {
    // 0xD6 opens a two-byte character, but the space after it is no valid second byte. Only 0xD6
    // is replaced; the space survives, and D6 D0 then reads as one character.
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
