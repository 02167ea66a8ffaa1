// Secret protection on Windows: the system's user-bound data protection (DPAPI).
#ifdef _WIN32

#include "desktop_app/platform/secret_protection.h"

#include "desktop_app/platform/base64.h"
#include "desktop_app/platform/platform_error.h"

// windows.h must come first: wincrypt.h builds on its types.
#include <windows.h>

#include <wincrypt.h>

#include <limits>

namespace pavro {

namespace {

// Copies the system's output blob and frees it with LocalFree, as the API asks.
std::string take_blob(DATA_BLOB& blob) {
    std::string bytes(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
    LocalFree(blob.pbData);
    blob.pbData = nullptr;
    return bytes;
}

}  // namespace

std::string protect_user_secret(std::string_view plain) {
    if (plain.size() > std::numeric_limits<DWORD>::max()) {
        throw PlatformError("无法保护密钥：内容过长");
    }
    DATA_BLOB input{static_cast<DWORD>(plain.size()),
                    reinterpret_cast<BYTE*>(const_cast<char*>(plain.data()))};
    DATA_BLOB output{};
    if (!CryptProtectData(&input, nullptr, nullptr, nullptr, nullptr, 0, &output)) {
        throw PlatformError("无法保护密钥：系统数据保护失败（错误码 " +
                            std::to_string(GetLastError()) + "）");
    }
    return std::string(USER_SECRET_PREFIX) + base64_encode(take_blob(output));
}

std::optional<std::string> unprotect_user_secret(std::string_view envelope) {
    if (envelope.substr(0, USER_SECRET_PREFIX.size()) != USER_SECRET_PREFIX) {
        return std::nullopt;
    }
    std::optional<std::string> blob = base64_decode(envelope.substr(USER_SECRET_PREFIX.size()));
    if (!blob || blob->size() > std::numeric_limits<DWORD>::max()) {
        return std::nullopt;
    }
    DATA_BLOB input{static_cast<DWORD>(blob->size()), reinterpret_cast<BYTE*>(blob->data())};
    DATA_BLOB output{};
    if (!CryptUnprotectData(&input, nullptr, nullptr, nullptr, nullptr, 0, &output)) {
        return std::nullopt;  // another account's blob, or a damaged one
    }
    return take_blob(output);
}

}  // namespace pavro

#endif
