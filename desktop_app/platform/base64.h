// Standard Base64 (RFC 4648 alphabet, with padding), shared by the secret
// envelope on every platform. Decoding is strict: anything a standard encoder
// would not have written is refused rather than guessed at.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pavro {

std::string base64_encode(std::string_view bytes);

// The decoded bytes, or std::nullopt when `text` is not canonical standard
// Base64: wrong length, a character outside the alphabet (whitespace included),
// misplaced or missing padding, or non-zero bits after the last byte.
std::optional<std::string> base64_decode(std::string_view text);

}  // namespace pavro
