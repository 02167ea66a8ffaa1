// Strict standard Base64; see base64.h.
#include "desktop_app/platform/base64.h"

#include <array>
#include <cstdint>

namespace pavro {

namespace {

// A character's position here is its 6-bit value, for encoding and for the decode table alike.
constexpr std::string_view ALPHABET =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_decode_table() {
    std::array<std::int8_t, 256> table{};
    for (auto& entry : table) {
        // Zero cannot mark a character as invalid, because it is the value of 'A'.
        entry = -1;
    }
    for (std::size_t i = 0; i < ALPHABET.size(); ++i) {
        // Plain char may be signed, so the cast keeps the index within 0 to 255.
        table[static_cast<unsigned char>(ALPHABET[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}

constexpr std::array<std::int8_t, 256> DECODE_TABLE = make_decode_table();

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // Four characters for each started group of three bytes: 4 bytes give (4 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    // Adding to i rather than subtracting from size() avoids unsigned wraparound for inputs under
    // three bytes.
    for (; i + 3 <= bytes.size(); i += 3) {
        // "Man" packs to 0x4D616E, whose 6-bit parts 19, 22, 5 and 46 give "TWFu".
        const std::uint32_t group =
            (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
            (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
            static_cast<unsigned char>(bytes[i + 2]);
        out += ALPHABET[(group >> 18) & 0x3F];
        out += ALPHABET[(group >> 12) & 0x3F];
        out += ALPHABET[(group >> 6) & 0x3F];
        out += ALPHABET[group & 0x3F];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // The absent bytes stay zero, which the decoder's leftover check relies on: "M" gives 19
        // and 16, so "TQ==".
        std::uint32_t group = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i]))
                              << 16;
        if (rest == 2) {
            group |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        }
        out += ALPHABET[(group >> 18) & 0x3F];
        out += ALPHABET[(group >> 12) & 0x3F];
        out += rest == 2 ? ALPHABET[(group >> 6) & 0x3F] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
    // Empty text passes this check and decodes to an empty string, not to nullopt.
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::size_t padding = 0;
    if (!text.empty() && text.back() == '=') {
        // A non-empty text has at least four characters here, so size() - 2 stays in range.
        padding = text[text.size() - 2] == '=' ? 2 : 1;
    }
    const std::size_t data_chars = text.size() - padding;
    std::string out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (std::size_t i = 0; i < data_chars; ++i) {
        const std::int8_t value = DECODE_TABLE[static_cast<unsigned char>(text[i])];
        if (value < 0) {
            return std::nullopt;  // outside the alphabet, or '=' before the end
        }
        // Old bits are never cleared; they shift out of the unsigned value, and only the lowest
        // `bits` bits still count.
        accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            // For "TQ==", 12 bits hold 1232; shifting by 4 gives 77, which is 'M'.
            out += static_cast<char>((accumulator >> bits) & 0xFF);
        }
    }
    // Leftover bits must be zero, or two different texts would decode alike.
    if (bits > 0 && (accumulator & ((1U << bits) - 1U)) != 0) {
        // "TR==" would also yield 'M' but leaves the bits 0001, so it is refused.
        return std::nullopt;
    }
    return out;
}

}  // namespace pavro
