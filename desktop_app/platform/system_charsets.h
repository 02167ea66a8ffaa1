// Legacy character sets (GBK, GB18030, Big5, Shift_JIS, EUC-KR, the Windows
// and ISO 8859 single-byte sets, ...) read with the operating system's own
// converters: MultiByteToWideChar with the set's code page on Windows, iconv
// elsewhere. Qt reads these sets only when it is built with ICU, which the
// Windows build is not, so the layers above turn here when Qt has no decoder
// for a name. Plain C++ on purpose, like the rest of this layer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pavro {

struct SystemDecodedText {
    std::u16string text;
    // Some bytes formed no character of the set. Each reads as U+FFFD.
    bool had_errors = false;
};

// `bytes` read in the character set named `charset` (an IANA or WHATWG label
// such as "GBK", "gb2312", "Big5", "windows-949", in any letter case), or
// std::nullopt when the system has no converter for that name.
std::optional<SystemDecodedText> decode_with_system_charset(std::string_view charset,
                                                            std::string_view bytes);

}  // namespace pavro
