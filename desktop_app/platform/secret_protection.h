// Protection of a secret for the current user account, so that a saved API key
// can be read back only by the user who saved it.
//
// Windows: the system's data protection (CryptProtectData), envelope "dpapi:".
// Elsewhere: libsodium's crypto_secretbox (XSalsa20-Poly1305) under a random key
// made once per user account and kept in the user's private data folder
// ($XDG_DATA_HOME/PavroAI, by default ~/.local/share/PavroAI), envelope "sodium:".
// Either way the envelope is the prefix followed by standard Base64 of the blob.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pavro {

inline constexpr std::string_view DPAPI_SECRET_PREFIX = "dpapi:";
inline constexpr std::string_view SODIUM_SECRET_PREFIX = "sodium:";

#ifdef _WIN32
inline constexpr std::string_view USER_SECRET_PREFIX = DPAPI_SECRET_PREFIX;
#else
inline constexpr std::string_view USER_SECRET_PREFIX = SODIUM_SECRET_PREFIX;
#endif

// The envelope of `plain` (any bytes) for the current user. Throws PlatformError
// with a message for the user when the protection cannot be used
// (UserKeyUnavailable when the per-user key cannot be used or made; a first
// key is made when there is none, an unusable one is never replaced).
std::string protect_user_secret(std::string_view plain);

// The bytes inside `envelope`, or std::nullopt when it is not this platform's
// envelope or the current user's protection cannot open it (damaged, another
// account's, another key). Throws UserKeyUnavailable when the user's own
// protection is unusable or gone (a key file that cannot be read, or none at
// all): such an envelope might well be ours, and passing it off as foreign
// would hide that. Never makes a key.
std::optional<std::string> unprotect_user_secret(std::string_view envelope);

}  // namespace pavro
