// Reading and writing the secret envelope; see secret_envelope.h.
#include "desktop_app/store/secret_envelope.h"

#include "backend/file_io.h"
#include "desktop_app/platform/base64.h"
#include "desktop_app/platform/platform_error.h"
#include "desktop_app/platform/secret_protection.h"
#include "desktop_app/store/store_error.h"

#include <optional>
#include <string>

namespace pavro {

namespace {

// Turns a key into this platform's protected text and back. unprotect_secret() chooses a reader by
// prefix, then tries bare Base64, and last returns the text as it stands; decoded bytes must pass
// strict_utf8() before they become a QString. The key-file and platform exceptions caught here are
// rethrown as StoreError when saving and as SavedKeyUnreadable when reading, each with a Chinese
// message.
const QString LEGACY_BASE64_PREFIX = QStringLiteral("b64:");

QString prefix_text(std::string_view prefix) {
    return QString::fromLatin1(prefix.data(), static_cast<qsizetype>(prefix.size()));
}

// "{path}（{what is wrong}）", the system's reason in the user's language.
QString key_file_reason(const UserKeyUnavailable& e) {
    QString reason = QString::fromStdString(e.problem());
    if (e.system_error() != 0) {
        const QString system = system_error_reason(e.system_error());
        reason = reason.isEmpty() ? system : reason + QStringLiteral("：") + system;
    }
    const QString path = QString::fromStdString(e.path());
    return path.isEmpty() ? reason : QStringLiteral("%1（%2）").arg(path, reason);
}

bool is_continuation(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// Well-formed UTF-8 only (RFC 3629): no overlong forms, no surrogates, nothing
// past U+10FFFF, no truncated sequence. A leading byte-order mark is kept as
// U+FEFF, like any other character.
std::optional<QString> strict_utf8(const std::string& bytes) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t size = bytes.size();
    for (std::size_t i = 0; i < size;) {
        const unsigned char lead = p[i];
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;  // range of the first continuation byte
        if (lead < 0x80) {
            length = 1;
        } else if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            // E0 80 80 would be an overlong form, so after E0 the second byte starts at A0. ED A0
            // 80 would encode the surrogate U+D800, so after ED it ends at 9F.
            low = lead == 0xE0 ? 0xA0 : 0x80;
            high = lead == 0xED ? 0x9F : 0xBF;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            // The same narrowing for four bytes: F0 80 80 80 would be overlong, and F4 90 80 80
            // would be U+110000, just past the last code point.
            low = lead == 0xF0 ? 0x90 : 0x80;
            high = lead == 0xF4 ? 0x8F : 0xBF;
        } else {
            // 80 to BF cannot lead a sequence, C0 and C1 could only begin overlong forms, and F5
            // upwards would exceed U+10FFFF.
            return std::nullopt;
        }
        // Must come before p[i + 1] is read. The loop keeps i below size, so the subtraction
        // cannot wrap; a text ending in E4 B8 gives 3 > 2 and is rejected.
        if (length > size - i) {
            return std::nullopt;
        }
        if (length > 1 && (p[i + 1] < low || p[i + 1] > high)) {
            return std::nullopt;
        }
        for (std::size_t k = 2; k < length; ++k) {
            if (!is_continuation(p[i + k])) {
                return std::nullopt;
            }
        }
        i += length;
    }
    // fromUtf8() substitutes replacement characters for malformed input instead of failing, so the
    // loop above has to reject such bytes first.
    return QString::fromUtf8(bytes.data(), static_cast<qsizetype>(size));
}

std::optional<QString> text_from_base64(const QString& text) {
    const std::optional<std::string> bytes = base64_decode(text.toStdString());
    if (!bytes) {
        return std::nullopt;
    }
    return strict_utf8(*bytes);
}

}  // namespace

QString protect_secret(const QString& value) {
    const QByteArray utf8 = value.toUtf8();
    try {
        return QString::fromStdString(protect_user_secret(
            std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size()))));
    } catch (const UserKeyUnavailable& e) {
        // The user's key file is left as it is: replacing it would lose every
        // key saved under it for good.
        throw StoreError(
            QStringLiteral("本机密钥文件不可用：%1；无法保存新的 Key").arg(key_file_reason(e)));
    } catch (const PlatformError& e) {
        throw StoreError(QString::fromUtf8(e.what()));
    }
}

QString unprotect_secret(const QString& value) {
    // The prefix settles the encoding, so a failure in this branch throws. Falling through would
    // hand the whole "b64:" text back as if it were a key.
    if (value.startsWith(LEGACY_BASE64_PREFIX)) {
        const std::optional<std::string> bytes =
            base64_decode(value.mid(LEGACY_BASE64_PREFIX.size()).toStdString());
        if (!bytes) {
            throw StoreError(
                QStringLiteral("无法读取已保存的密钥：“b64:”之后不是有效的 Base64 文本"));
        }
        std::optional<QString> text = strict_utf8(*bytes);
        if (!text) {
            throw StoreError(
                QStringLiteral("无法读取已保存的密钥：“b64:”中的内容不是有效的 UTF-8 文本"));
        }
        return *text;
    }
    if (value.startsWith(prefix_text(USER_SECRET_PREFIX))) {
        std::optional<std::string> bytes;
        try {
            bytes = unprotect_user_secret(value.toStdString());
        } catch (const UserKeyUnavailable& e) {
            throw SavedKeyUnreadable(
                QStringLiteral("本机密钥文件不可用：%1；已保存的 Key 暂时无法使用")
                    .arg(key_file_reason(e)));
        } catch (const PlatformError& e) {
            throw SavedKeyUnreadable(
                QStringLiteral("已保存的 Key 暂时无法使用：%1").arg(QString::fromUtf8(e.what())));
        }
        // An empty result without an exception means this envelope did not open, so the user is
        // asked to enter the key again. The exceptions above are reported as a key that cannot be
        // used for now.
        if (!bytes) {
            throw SavedKeyUnreadable(QStringLiteral(
                "已保存的 Key 无法解密：它已损坏，或不是用本机当前的密钥保存的；请重新输入并保存该 "
                "Key"));
        }
        std::optional<QString> text = strict_utf8(*bytes);
        if (!text) {
            throw SavedKeyUnreadable(
                QStringLiteral("已保存的 Key 无法解密：其中的内容不是有效的 UTF-8 文本"));
        }
        return *text;
    }
    // The other platform's envelope: nothing here can open it, and the
    // envelope itself is no key.
    for (const std::string_view foreign : {DPAPI_SECRET_PREFIX, SODIUM_SECRET_PREFIX}) {
        // This platform's own prefix has already returned or thrown above, so only the other one
        // can still match.
        if (value.startsWith(prefix_text(foreign))) {
            throw SavedKeyUnreadable(QStringLiteral(
                "已保存的 Key 是在其他系统上保存的，无法在本机解密；请重新输入并保存该 Key"));
        }
    }
    // Failure is no error here, as the text carries no mark of its encoding. "YWJj" returns "abc",
    // while "/w==" decodes to the single byte FF, which is not UTF-8, and so comes back unchanged
    // from the last line.
    if (std::optional<QString> text = text_from_base64(value)) {
        return *text;
    }
    return value;
}

}  // namespace pavro
