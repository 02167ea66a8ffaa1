// Legacy character sets through the system's code pages.
#ifdef _WIN32

#include "desktop_app/platform/system_charsets.h"

#include "desktop_app/platform/platform_error.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>
#include <initializer_list>

namespace pavro {

namespace {

struct CodePageName {
    std::string_view label;
    UINT code_page;
    // Read instead where the system lacks `code_page` (Wine has no 54936):
    // GBK is GB18030's one- and two-byte part, so only four-byte
    // sequences are then lost, and reported.
    UINT fallback = 0;
};

// The labels pages and files use for each set (lower case), after the WHATWG
// encoding list, and the Windows code page that reads it. GB2312 pages
// routinely carry GBK characters, and Windows reads GBK as 936; Big5 pages
// are read as 950, which lacks the HKSCS additions; EUC-KR is read as its
// superset 949, as browsers do.
constexpr std::array<CodePageName, 67> CODE_PAGES = {{
    {"gb18030", 54936, 936},
    {"gbk", 936},
    {"gb2312", 936},
    {"gb_2312", 936},
    {"gb_2312-80", 936},
    {"csgb2312", 936},
    {"csgb231280", 936},
    {"csiso58gb231280", 936},
    {"euc-cn", 936},
    {"x-gbk", 936},
    {"cp936", 936},
    {"windows-936", 936},
    {"chinese", 936},
    {"iso-ir-58", 936},
    {"big5", 950},
    {"big5-hkscs", 950},
    {"cn-big5", 950},
    {"csbig5", 950},
    {"x-x-big5", 950},
    {"cp950", 950},
    {"shift_jis", 932},
    {"shift-jis", 932},
    {"sjis", 932},
    {"ms_kanji", 932},
    {"csshiftjis", 932},
    {"windows-31j", 932},
    {"x-sjis", 932},
    {"cp932", 932},
    {"euc-jp", 20932},
    {"x-euc-jp", 20932},
    {"cseucpkdfmtjapanese", 20932},
    {"iso-2022-jp", 50220},
    {"csiso2022jp", 50220},
    {"euc-kr", 949},
    {"cseuckr", 949},
    {"csksc56011987", 949},
    {"iso-ir-149", 949},
    {"korean", 949},
    {"ks_c_5601-1987", 949},
    {"ks_c_5601-1989", 949},
    {"ksc5601", 949},
    {"ksc_5601", 949},
    {"windows-949", 949},
    {"cp949", 949},
    {"windows-874", 874},
    {"tis-620", 874},
    {"iso-8859-11", 874},
    {"windows-1250", 1250},
    {"windows-1251", 1251},
    {"windows-1252", 1252},
    {"windows-1253", 1253},
    {"windows-1254", 1254},
    {"windows-1255", 1255},
    {"windows-1256", 1256},
    {"windows-1257", 1257},
    {"windows-1258", 1258},
    {"iso-8859-2", 28592},
    {"iso-8859-5", 28595},
    {"iso-8859-7", 28597},
    {"iso-8859-9", 28599},
    {"iso-8859-15", 28605},
    {"koi8-r", 20866},
    {"koi8-u", 21866},
    {"ibm866", 866},
    {"macintosh", 10000},
    {"us-ascii", 20127},
    {"ascii", 20127},
}};

std::optional<UINT> code_page_of(std::string_view charset) {
    std::string label;
    for (const char c : charset) {
        label.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
    const auto found =
        std::find_if(CODE_PAGES.begin(), CODE_PAGES.end(),
                     [&](const CodePageName& entry) { return entry.label == label; });
    if (found == CODE_PAGES.end()) {
        return std::nullopt;
    }
    for (const UINT code_page : {found->code_page, found->fallback}) {
        if (code_page != 0 && IsValidCodePage(code_page)) {
            return code_page;
        }
    }
    return std::nullopt;
}

// The characters of `bytes` with `flags`, or an empty result with the
// system's error code.
std::u16string convert(UINT code_page, DWORD flags, std::string_view bytes, DWORD& error) {
    const int size = static_cast<int>(bytes.size());
    const int length = MultiByteToWideChar(code_page, flags, bytes.data(), size, nullptr, 0);
    if (length == 0) {
        error = GetLastError();
        return {};
    }
    std::u16string text(static_cast<std::size_t>(length), u'\0');
    MultiByteToWideChar(code_page, flags, bytes.data(), size, reinterpret_cast<LPWSTR>(text.data()),
                        length);
    error = ERROR_SUCCESS;
    return text;
}

// The characters of a text with bad bytes, each bad byte as U+FFFD, as iconv
// and Qt mark them: without the strict flag Windows puts the code page's
// default character there, often a "?" that cannot be told from a real one.
// A line feed ends a character in every code page of the table, so the lines
// are read whole and only a line with bad bytes a character at a time: the
// fewest bytes from here that read strictly make the next character, and a
// byte that starts none is a bad one.
std::u16string convert_marking_errors(UINT code_page, std::string_view bytes) {
    std::u16string text;
    text.reserve(bytes.size());
    std::size_t line = 0;
    while (line < bytes.size()) {
        const std::size_t feed = bytes.find('\n', line);
        const std::size_t end = feed == std::string_view::npos ? bytes.size() : feed + 1;
        const std::string_view part = bytes.substr(line, end - line);
        DWORD error = ERROR_SUCCESS;
        const std::u16string whole = convert(code_page, MB_ERR_INVALID_CHARS, part, error);
        if (error == ERROR_SUCCESS) {
            text += whole;
            line = end;
            continue;
        }
        for (std::size_t at = 0; at < part.size();) {
            char16_t units[4];
            int got = 0;
            std::size_t used = 0;
            for (std::size_t n = 1; n <= 4 && at + n <= part.size() && got == 0; ++n) {
                got = MultiByteToWideChar(code_page, MB_ERR_INVALID_CHARS, part.data() + at,
                                          static_cast<int>(n), reinterpret_cast<LPWSTR>(units), 4);
                used = n;
            }
            if (got > 0) {
                text.append(units, static_cast<std::size_t>(got));
                at += used;
            } else {
                text.push_back(u'\uFFFD');
                ++at;
            }
        }
        line = end;
    }
    return text;
}

}  // namespace

std::optional<SystemDecodedText> decode_with_system_charset(std::string_view charset,
                                                            std::string_view bytes) {
    const std::optional<UINT> code_page = code_page_of(charset);
    if (!code_page) {
        return std::nullopt;
    }
    SystemDecodedText decoded;
    if (bytes.empty()) {
        return decoded;
    }
    if (bytes.size() > static_cast<std::size_t>(INT_MAX)) {
        throw PlatformError("文本超过 2 GB，无法按 " + std::string(charset) + " 编码读取");
    }
    // A strict pass first, to learn whether every byte formed a character;
    // some code pages (ISO-2022-JP among them) take no flags at all, and
    // read as they read.
    DWORD error = ERROR_SUCCESS;
    decoded.text = convert(*code_page, MB_ERR_INVALID_CHARS, bytes, error);
    if (error == ERROR_SUCCESS) {
        return decoded;
    }
    if (error == ERROR_NO_UNICODE_TRANSLATION) {
        decoded.had_errors = true;
        decoded.text = convert_marking_errors(*code_page, bytes);
        return decoded;
    }
    decoded.text = convert(*code_page, 0, bytes, error);
    if (error != ERROR_SUCCESS) {
        throw PlatformError("系统无法按 " + std::string(charset) + " 编码读取文本（错误 " +
                            std::to_string(error) + "）");
    }
    return decoded;
}

}  // namespace pavro

#endif
