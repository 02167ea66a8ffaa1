// Secret protection without DPAPI: crypto_secretbox under the per-user key.
#ifndef _WIN32

#include "desktop_app/platform/base64.h"
#include "desktop_app/platform/platform_error.h"
#include "desktop_app/platform/secret_protection.h"
#include "desktop_app/platform/user_key_file.h"

#include <sodium.h>

#include <cerrno>

namespace pavro {

std::string protect_user_secret(std::string_view plain) {
    const UserKey key = load_or_create_user_key();
    // nonce || MAC || ciphertext; a fresh random nonce per secret.
    std::string blob(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(blob.data());
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    if (crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                              reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                              nonce, key.data()) != 0) {
        throw PlatformError("无法保护密钥：加密失败");
    }
    return std::string(USER_SECRET_PREFIX) + base64_encode(blob);
}

std::optional<std::string> unprotect_user_secret(std::string_view envelope) {
    if (envelope.substr(0, USER_SECRET_PREFIX.size()) != USER_SECRET_PREFIX) {
        return std::nullopt;
    }
    const std::optional<std::string> blob =
        base64_decode(envelope.substr(USER_SECRET_PREFIX.size()));
    if (!blob || blob->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
        return std::nullopt;
    }
    const std::optional<UserKey> key = load_user_key();
    if (!key) {
        // The key that sealed this envelope may well have been this user's own,
        // deleted since: say so rather than pass the envelope off as foreign.
        throw UserKeyUnavailable(user_key_path(), std::string(), ENOENT);
    }
    const auto* nonce = reinterpret_cast<const unsigned char*>(blob->data());
    const unsigned char* boxed = nonce + crypto_secretbox_NONCEBYTES;
    const std::size_t boxed_size = blob->size() - crypto_secretbox_NONCEBYTES;
    std::string plain(boxed_size - crypto_secretbox_MACBYTES, '\0');
    if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()), boxed,
                                   boxed_size, nonce, key->data()) != 0) {
        return std::nullopt;  // another key's blob, or a damaged one
    }
    return plain;
}

}  // namespace pavro

#endif
