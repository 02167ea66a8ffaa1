// JSON written the way the program's files and relay requests need it.
//
// Both forms write non-ASCII characters as themselves, keep object members in
// their order and write floating-point numbers in their shortest round-trip
// form ("1.0", "0.1", "1e+16", "1.5e-05"), so that a value read and written
// back looks the same as the user typed it.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace pavro {

// How deeply arrays and objects may nest in JSON the program reads from
// outside (the catalog, relay answers). Deeper documents are refused before
// parsing: every reader and writer of a value recurses once per level, and
// a hundred thousand levels overflow the stack.
inline constexpr std::size_t MAX_JSON_DEPTH = 512;

// Whether `text` opens more than `limit` arrays or objects inside each other
// (brackets inside strings do not count). Linear, no allocation.
bool json_nesting_exceeds(std::string_view text, std::size_t limit = MAX_JSON_DEPTH);

// The line end that files written by the program use on this platform.
#ifdef _WIN32
inline constexpr std::string_view PLATFORM_LINE_END = "\r\n";
#else
inline constexpr std::string_view PLATFORM_LINE_END = "\n";
#endif

// The layout of the program's JSON files: two-space indentation, one member or
// element per line, ": " after a key, "{}" and "[]" for empty containers on
// their key's line, PLATFORM_LINE_END between lines and none after the last.
std::string dump_file_json(const nlohmann::ordered_json& value);

// One line with a blank after every separating comma and colon, as the relay
// requests are sent: {"model": "m", "n": 1, "tags": ["a", "b"]}.
std::string dump_request_json(const nlohmann::ordered_json& value);

// The shortest text that reads back as the same double, with a decimal point
// or an exponent always present ("3.0", "1e+16"); non-finite values, which
// JSON cannot carry, are written as "null".
std::string float_text(double value);

}  // namespace pavro
