// Serialisation of JSON values for the program's files and relay requests.
#include "backend/json_text.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace pavro {
namespace {

using Json = nlohmann::ordered_json;

// `indent` is the number of blanks per level. When it is negative, write_value's newline step does
// nothing, so `line_end` goes unused.
struct Layout {
    int indent;  // < 0: everything on one line
    std::string_view item_separator;
    std::string_view line_end;
};

void write_scalar(std::string& out, const Json& value) {
    switch (value.type()) {
        case Json::value_t::number_float:
            // Floats bypass the library's own dump so that files and requests share the notation
            // of float_text.
            out += float_text(value.get<double>());
            return;
        case Json::value_t::string:
            // Text that is not valid UTF-8 must not abort a save; the broken
            // bytes become U+FFFD instead.
            out += value.dump(-1, ' ', false, Json::error_handler_t::replace);
            return;
        default:
            out += value.dump();
            return;
    }
}

// Appends to `out` and calls itself for each element, so the stack grows with the nesting. `depth`
// is the level of the value itself; its elements stand one level deeper.
void write_value(std::string& out, const Json& value, const Layout& layout, int depth) {
    const bool is_object = value.is_object();
    if (!is_object && !value.is_array()) {
        write_scalar(out, value);
        return;
    }
    // Without this case an empty container in a file would be spread over two lines.
    if (value.empty()) {
        out += is_object ? "{}" : "[]";
        return;
    }
    const auto newline = [&](int level) {
        if (layout.indent < 0) {
            return;
        }
        out += layout.line_end;
        out.append(static_cast<std::size_t>(layout.indent * level), ' ');
    };
    out += is_object ? '{' : '[';
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) {
            out += layout.item_separator;
        }
        first = false;
        newline(depth + 1);
        if (is_object) {
            // The key is wrapped as a JSON string so that it gets the same quoting, escaping and
            // UTF-8 repair as a string value.
            write_scalar(out, Json(it.key()));
            out += ": ";
        }
        write_value(out, it.value(), layout, depth + 1);
    }
    // Back at the container's own level, so the closing bracket lines up with the line that opened
    // it.
    newline(depth);
    out += is_object ? '}' : ']';
}

}  // namespace

std::string dump_file_json(const nlohmann::ordered_json& value) {
    std::string out;
    write_value(out, value, Layout{2, ",", PLATFORM_LINE_END}, 0);
    return out;
}

std::string dump_request_json(const nlohmann::ordered_json& value) {
    std::string out;
    write_value(out, value, Layout{-1, ", ", ""}, 0);
    return out;
}

std::string float_text(double value) {
    // Must come first: infinity and NaN have no exponent part for the code below to split off.
    if (!std::isfinite(value)) {
        return "null";
    }
    // The shortest round-trip digits in scientific form, e.g. "-1.25e+15".
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    const std::string_view sci(buffer, static_cast<std::size_t>(result.ptr - buffer));
    const std::size_t e_pos = sci.find('e');
    std::string_view mantissa = sci.substr(0, e_pos);
    // The copy supplies the terminating NUL that atoi needs. It reads the sign too: "+15" gives 15
    // and "-05" gives -5.
    const int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());

    std::string sign;
    if (!mantissa.empty() && mantissa.front() == '-') {
        sign = "-";
        mantissa.remove_prefix(1);
    }
    // The significant digits without the point, so "1.25" becomes "125"; `exponent` says where the
    // point belongs.
    std::string digits;
    for (char c : mantissa) {
        if (c != '.') {
            digits += c;
        }
    }

    // Plain decimal notation for exponents -4 to 15; beyond that the exponent
    // form is shorter and easier to read.
    if (exponent < -4 || exponent >= 16) {
        std::string text = sign + digits.substr(0, 1);
        if (digits.size() > 1) {
            text += "." + digits.substr(1);
        }
        const int magnitude = std::abs(exponent);
        text += exponent < 0 ? "e-" : "e+";
        // Pads to two digits: 0.000015 has digits "15" and exponent -5, and becomes "1.5e-05".
        if (magnitude < 10) {
            text += '0';
        }
        text += std::to_string(magnitude);
        return text;
    }
    std::string text = sign;
    if (exponent < 0) {
        // 0.00125 has digits "125" and exponent -3, so two zeros follow the point.
        text += "0." + std::string(static_cast<std::size_t>(-exponent - 1), '0') + digits;
    } else {
        // Number of digits before the point. 150 has digits "15" and point 3, giving "150.0";
        // 1234.5 has digits "12345" and point 4, giving "1234.5". Zero comes out as "0.0".
        const auto point = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= point) {
            text += digits + std::string(point - digits.size(), '0') + ".0";
        } else {
            text += digits.substr(0, point) + "." + digits.substr(point);
        }
    }
    return text;
}

// Only counts brackets: it does not check that they pair up or that the text is valid JSON.
bool json_nesting_exceeds(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\') {
                // Skips the escaped character, so that \" does not end the string and a bracket
                // after it is not counted.
                ++i;
            } else if (c == '"') {
                in_string = false;
            }
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                // Stops at the first bracket past the limit: with a limit of 2, "[[" passes and
                // "[[[" returns true.
                if (++depth > limit) {
                    return true;
                }
                break;
            case ']':
            case '}':
                // A stray closing bracket must not take the unsigned count below zero, where it
                // would wrap to a huge depth.
                if (depth > 0) {
                    --depth;
                }
                break;
            default:
                break;
        }
    }
    return false;
}

}  // namespace pavro
