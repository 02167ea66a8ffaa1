// Bytes in legacy character sets and the text they hold, shared by the
// POSIX test and the Windows checks that run under Wine, so that both
// converters answer the same table.
#pragma once

#include <string_view>

namespace pavro::charset_cases {

struct Case {
    std::string_view charset;
    std::string_view bytes;
    std::u16string_view text;
};

inline constexpr Case READABLE[] = {
    {"GBK", "\xD6\xD0\xCE\xC4 ok", u"中文 ok"},
    {"gb2312", "\xC9\xCF\xBC\xDC\xCD\xBC", u"上架图"},
    {"GB18030", "\xD6\xD0\xCE\xC4", u"中文"},
    {"Big5", "\xA4\xA4\xA4\xE5", u"中文"},
    {"EUC-KR", "\xC7\xD1\xB1\xDB", u"한글"},
    {"Shift_JIS", "\x82\xA0\x83\x41", u"あア"},
    {"windows-1251", "\xCF\xF0\xE8\xE2\xE5\xF2", u"Привет"},
    {"windows-1252", "caf\xE9 \x80", u"café €"},
};

// Text that breaks off inside a two-byte character.
inline constexpr Case BROKEN = {"GBK", "ab\xD6", u"ab"};

inline constexpr std::string_view UNKNOWN_CHARSET = "x-no-such-charset";

}  // namespace pavro::charset_cases
