// Reading a relay's JSON answer: long string values (images as Base64, data
// URLs in chat texts) are lifted out by a fast scan so that the JSON lexer
// never copies them a character at a time; bodies that are no JSON at all
// are named for what they are.
#include "backend/api_client_support.h"

#include "backend/errors.h"
#include "backend/json_text.h"

#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pavro {

namespace {

using Json = nlohmann::ordered_json;

// Image answers carry their pictures as Base64 strings of a megabyte or more.
// The JSON lexer copies a string character by character (twice, to keep its
// error context), which costs more than all the rest of an image call. So long
// string values are lifted out by a fast scan, the small rest is parsed,
// and the strings are put back in place.
constexpr std::size_t LONG_STRING = 64 * 1024;
constexpr std::string_view MARK_TEXT = "\\u0000pavro-lifted-";  // as written in JSON
constexpr char MARK_VALUE_TEXT[] = "\0pavro-lifted-";
constexpr std::string_view MARK_VALUE(MARK_VALUE_TEXT, sizeof MARK_VALUE_TEXT - 1);  // as parsed

struct Span {
    std::size_t begin, end;  // the string's characters, without the quotes
    // The JSON text has escapes or non-ASCII characters (chat answers: line
    // breaks and Chinese around a data URL): its value is written over it
    // once the rest has parsed. Otherwise the text is its own value.
    bool escaped = false;
};

// The length of the UTF-8 sequence that starts at `at` (at most `left`
// bytes), or 0 when it is not a valid one.
std::size_t utf8_sequence(const unsigned char* at, std::size_t left) {
    const unsigned char lead = at[0];
    std::size_t length = 0;
    std::uint32_t point = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        point = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        point = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        point = lead & 0x07u;
    } else {
        return 0;
    }
    if (left < length) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        if ((at[i] & 0xC0u) != 0x80u) {
            return 0;
        }
        point = (point << 6) | (at[i] & 0x3Fu);
    }
    const bool overlong = (length == 3 && point < 0x800) || (length == 4 && point < 0x10000);
    const bool surrogate = point >= 0xD800 && point <= 0xDFFF;
    return overlong || surrogate || point > 0x10FFFF ? 0 : length;
}

std::optional<std::uint32_t> hex4(const char* at, const char* end) {
    if (end - at < 4) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    const auto parsed = std::from_chars(at, at + 4, value, 16);
    return parsed.ec == std::errc() && parsed.ptr == at + 4 ? std::optional(value) : std::nullopt;
}

bool is_plain_text(const char* begin, const char* end) {
    // Printable ASCII without escapes: the text is its own JSON value. Eight
    // bytes at a time keeps this close to memory speed.
    constexpr std::uint64_t ONES = 0x0101010101010101ULL, HIGHS = 0x8080808080808080ULL;
    const auto has_zero = [](std::uint64_t x) { return (x - ONES) & ~x & HIGHS; };
    const auto has_below = [](std::uint64_t x, std::uint64_t n) {
        return (x - ONES * n) & ~x & HIGHS;
    };
    for (; end - begin >= 8; begin += 8) {
        std::uint64_t word;
        std::memcpy(&word, begin, 8);
        if ((word & HIGHS) || has_below(word, 0x20) || has_zero(word ^ (ONES * 0x7F)) ||
            has_zero(word ^ (ONES * '\\'))) {
            return false;
        }
    }
    for (; begin < end; ++begin) {
        const auto c = static_cast<unsigned char>(*begin);
        if (c < 0x20 || c > 0x7E || c == '\\') {
            return false;
        }
    }
    return true;
}

// Writes the value of a JSON string's text (without its quotes) over the
// text itself, which is never shorter, and returns the value's length; with
// `write` false only checks. Runs without escapes move whole, where the lexer
// copies one character at a time. Nothing for a text the parser would refuse
// (a control character, a bad escape, broken UTF-8, a lone surrogate), so
// that its error message counts.
std::optional<std::size_t> unescape_in_place(char* begin, char* end, bool write) {
    char* out = begin;
    const char* at = begin;
    const auto put = [&](const char* from, std::size_t count) {
        if (write && out != from) {
            std::memmove(out, from, count);
        }
        out += count;
    };
    char encoded[4];
    const auto put_point = [&](std::uint32_t point) {
        std::size_t count = 0;
        if (point < 0x80) {
            encoded[count++] = static_cast<char>(point);
        } else if (point < 0x800) {
            encoded[count++] = static_cast<char>(0xC0 | (point >> 6));
            encoded[count++] = static_cast<char>(0x80 | (point & 0x3F));
        } else if (point < 0x10000) {
            encoded[count++] = static_cast<char>(0xE0 | (point >> 12));
            encoded[count++] = static_cast<char>(0x80 | ((point >> 6) & 0x3F));
            encoded[count++] = static_cast<char>(0x80 | (point & 0x3F));
        } else {
            encoded[count++] = static_cast<char>(0xF0 | (point >> 18));
            encoded[count++] = static_cast<char>(0x80 | ((point >> 12) & 0x3F));
            encoded[count++] = static_cast<char>(0x80 | ((point >> 6) & 0x3F));
            encoded[count++] = static_cast<char>(0x80 | (point & 0x3F));
        }
        put(encoded, count);
    };
    while (at < end) {
        const char* run = at;
        while (at < end) {
            if (end - at >= 8 && is_plain_text(at, at + 8)) {
                at += 8;
                continue;
            }
            const auto c = static_cast<unsigned char>(*at);
            if (c == '\\' || c < 0x20) {
                break;
            }
            if (c < 0x80) {
                ++at;
                continue;
            }
            const std::size_t length = utf8_sequence(reinterpret_cast<const unsigned char*>(at),
                                                     static_cast<std::size_t>(end - at));
            if (length == 0) {
                return std::nullopt;
            }
            at += length;
        }
        put(run, static_cast<std::size_t>(at - run));
        if (at == end) {
            break;
        }
        if (static_cast<unsigned char>(*at) < 0x20 || end - at < 2) {
            return std::nullopt;
        }
        const char escape = at[1];
        at += 2;
        char single = 0;
        switch (escape) {
            case '"':
            case '\\':
            case '/':
                single = escape;
                break;
            case 'b':
                single = '\b';
                break;
            case 'f':
                single = '\f';
                break;
            case 'n':
                single = '\n';
                break;
            case 'r':
                single = '\r';
                break;
            case 't':
                single = '\t';
                break;
            case 'u': {
                std::optional<std::uint32_t> point = hex4(at, end);
                if (!point) {
                    return std::nullopt;
                }
                at += 4;
                if (*point >= 0xDC00 && *point <= 0xDFFF) {
                    return std::nullopt;
                }
                if (*point >= 0xD800 && *point <= 0xDBFF) {
                    if (end - at < 6 || at[0] != '\\' || at[1] != 'u') {
                        return std::nullopt;
                    }
                    const std::optional<std::uint32_t> low = hex4(at + 2, end);
                    if (!low || *low < 0xDC00 || *low > 0xDFFF) {
                        return std::nullopt;
                    }
                    at += 6;
                    point = 0x10000 + ((*point - 0xD800) << 10) + (*low - 0xDC00);
                }
                put_point(*point);
                continue;
            }
            default:
                return std::nullopt;
        }
        put(&single, 1);
    }
    return static_cast<std::size_t>(out - begin);
}

// The long plain string values of `body`; none when the text looks odd in any
// way, so that the ordinary parse (and its error message) takes over.
std::vector<Span> long_strings(std::string& body) {
    std::vector<Span> spans;
    char* data = body.data();
    const std::size_t size = body.size();
    std::size_t at = 0;
    while (at < size) {
        const auto* quote = static_cast<const char*>(std::memchr(data + at, '"', size - at));
        if (!quote) {
            break;
        }
        const std::size_t begin = static_cast<std::size_t>(quote - data) + 1;
        std::size_t end = begin;
        for (;;) {
            const auto* close = static_cast<const char*>(std::memchr(data + end, '"', size - end));
            if (!close) {
                return {};
            }
            end = static_cast<std::size_t>(close - data);
            std::size_t backslashes = 0;
            while (end - backslashes > begin && data[end - backslashes - 1] == '\\') {
                ++backslashes;
            }
            if (backslashes % 2 == 0) {
                break;
            }
            ++end;
        }
        at = end + 1;
        if (end - begin < LONG_STRING) {
            continue;
        }
        std::size_t next = at;
        while (next < size && (data[next] == ' ' || data[next] == '\t' || data[next] == '\r' ||
                               data[next] == '\n')) {
            ++next;
        }
        if (next < size && data[next] == ':') {
            continue;  // a key, not a value
        }
        if (is_plain_text(data + begin, data + end)) {
            spans.push_back({begin, end, false});
        } else if (unescape_in_place(data + begin, data + end, false)) {
            spans.push_back({begin, end, true});
        }
    }
    return spans;
}

// Finds the value that holds each marker; false when a marker is malformed,
// repeated or one the scan did not place.
bool find_markers(Json& value, std::vector<Json*>& holders) {
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        if (text.size() <= MARK_VALUE.size() ||
            text.compare(0, MARK_VALUE.size(), MARK_VALUE) != 0) {
            return true;
        }
        std::size_t index = 0;
        const char* digits = text.data() + MARK_VALUE.size();
        const char* digits_end = text.data() + text.size();
        const auto parsed = std::from_chars(digits, digits_end, index);
        if (parsed.ec != std::errc() || parsed.ptr != digits_end || index >= holders.size() ||
            holders[index]) {
            return false;
        }
        holders[index] = &value;
        return true;
    }
    if (value.is_structured()) {
        for (Json& child : value) {
            if (!find_markers(child, holders)) {
                return false;
            }
        }
    }
    return true;
}

// Every reader and writer of a JSON value recurses once per level: an answer
// nested deeper than any real one would overflow the stack, so it fails the
// call before it is parsed.
void refuse_deep_nesting(std::string_view text, const QString& url) {
    if (json_nesting_exceeds(text)) {
        throw OperationFailed(QStringLiteral("中转返回的 JSON 嵌套过深（超过 %1 层）：%2")
                                  .arg(MAX_JSON_DEPTH)
                                  .arg(url));
    }
}

// `url` names the answer in a refusal of its nesting.
std::optional<Json> parse_lifting_long_strings(std::string& body, const QString& url) {
    if (body.size() < LONG_STRING || body.find(MARK_TEXT) != std::string::npos) {
        return std::nullopt;
    }
    std::vector<Span> spans = long_strings(body);
    if (spans.empty()) {
        return std::nullopt;
    }
    std::string rest;
    rest.reserve(4096);
    std::size_t from = 0;
    for (std::size_t i = 0; i < spans.size(); ++i) {
        rest.append(body, from, spans[i].begin - from);
        rest += MARK_TEXT;
        rest += std::to_string(i);
        from = spans[i].end;
    }
    rest.append(body, from, std::string::npos);
    // The lifted strings held no structure, so the rest nests as deep as the
    // body and is much quicker to scan.
    refuse_deep_nesting(rest, url);
    Json value;
    try {
        value = Json::parse(rest);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    std::vector<Json*> holders(spans.size(), nullptr);
    if (!find_markers(value, holders) ||
        std::find(holders.begin(), holders.end(), nullptr) != holders.end()) {
        return std::nullopt;
    }
    // Only now, with the rest parsed, is the body changed: escaped texts
    // become their values where they stand.
    for (Span& span : spans) {
        if (span.escaped) {
            span.end = span.begin +
                       *unescape_in_place(body.data() + span.begin, body.data() + span.end, true);
        }
    }
    // The longest string takes over the body's own buffer, so the usual single
    // image of an answer costs no second allocation of its size.
    std::size_t longest = 0;
    for (std::size_t i = 1; i < spans.size(); ++i) {
        if (spans[i].end - spans[i].begin > spans[longest].end - spans[longest].begin) {
            longest = i;
        }
    }
    for (std::size_t i = 0; i < spans.size(); ++i) {
        if (i != longest) {
            *holders[i] = body.substr(spans[i].begin, spans[i].end - spans[i].begin);
        }
    }
    std::string text = std::move(body);
    text.resize(spans[longest].end);
    text.erase(0, spans[longest].begin);
    *holders[longest] = std::move(text);
    return value;
}

// What a body is when it cannot even begin a JSON text: compressed or other
// binary bytes, which the nesting scan and the parser would only misread.
// Nothing for a body that may be JSON (the parser judges it).
std::optional<QString> binary_body(std::string_view body) {
    if (body.size() >= 2 && static_cast<unsigned char>(body[0]) == 0x1f &&
        static_cast<unsigned char>(body[1]) == 0x8b) {
        return QStringLiteral("gzip 压缩数据");
    }
    std::size_t at = body.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
    while (at < body.size() &&
           (body[at] == ' ' || body[at] == '\t' || body[at] == '\r' || body[at] == '\n')) {
        ++at;
    }
    if (at == body.size()) {
        return std::nullopt;
    }
    const auto first = static_cast<unsigned char>(body[at]);
    // Control bytes, and bytes that cannot begin a UTF-8 character.
    if (first < 0x20 || first == 0x7f || (first >= 0x80 && first < 0xc2) || first >= 0xf5) {
        return QStringLiteral("二进制数据");
    }
    return std::nullopt;
}

}  // namespace

nlohmann::ordered_json parse_answer(std::string body, const QString& url) {
    if (body.empty()) {
        return nlohmann::ordered_json::object();
    }
    if (const std::optional<QString> kind = binary_body(body)) {
        throw OperationFailed(QStringLiteral("中转返回的不是 JSON，而是%1（%2 字节）：%3")
                                  .arg(*kind)
                                  .arg(body.size())
                                  .arg(url));
    }
    if (auto lifted = parse_lifting_long_strings(body, url)) {
        return std::move(*lifted);
    }
    refuse_deep_nesting(body, url);
    // The parser checks UTF-8 itself, so a clean body is parsed as it came;
    // only a body with broken bytes pays for the replacing decode.
    try {
        return nlohmann::ordered_json::parse(body);
    } catch (const nlohmann::json::exception&) {
    }
    try {
        return nlohmann::ordered_json::parse(QString::fromUtf8(body).toStdString());
    } catch (const nlohmann::json::exception& error) {
        throw OperationFailed(QStringLiteral("中转返回的不是有效的 JSON（%1）：%2")
                                  .arg(url, QString::fromUtf8(error.what())));
    }
}

}  // namespace pavro
