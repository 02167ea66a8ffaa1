/*
 * Turns bytes into text, trying Qt's decoder for the named set first and the system's converter
 * only when Qt does not know the name. Both routes fill the same DecodedText, so callers need not
 * know which one ran. Hand-saved text is tried as UTF-8 before GB18030, because Chinese text in
 * GB18030 rarely passes as valid UTF-8.
 */
#include "desktop_app/store/text_decoding.h"

#include "desktop_app/platform/system_charsets.h"

#include <QStringDecoder>

#include <string_view>

namespace pavro {

DecodedText decode_text(QByteArrayView bytes, const QString& charset) {
    DecodedText decoded;
    const QByteArray name = charset.toLatin1();
    // Stateless makes a character cut off at the end of the bytes an error instead of holding it
    // for a next call.
    QStringDecoder decoder(name.constData(), QStringDecoder::Flag::Stateless);
    if (decoder.isValid()) {
        // decode() returns a lazy proxy; the assignment to a QString does the work, so hasError()
        // means something only after it.
        decoded.text = decoder.decode(bytes);
        decoded.known = true;
        decoded.had_errors = decoder.hasError();
        return decoded;
    }
    const std::optional<SystemDecodedText> system = decode_with_system_charset(
        std::string_view(name.constData(), static_cast<std::size_t>(name.size())),
        std::string_view(bytes.data(), static_cast<std::size_t>(bytes.size())));
    if (!system) {
        return decoded;
    }
    decoded.text =
        QString::fromUtf16(system->text.data(), static_cast<qsizetype>(system->text.size()));
    decoded.known = true;
    decoded.had_errors = system->had_errors;
    return decoded;
}

std::optional<QString> decode_user_text(QByteArrayView bytes) {
    // The UTF-8 decoder drops one leading byte-order mark by default.
    QStringDecoder utf8(QStringDecoder::Utf8);
    QString text = utf8.decode(bytes);
    if (!utf8.hasError()) {
        return text;
    }
    DecodedText gb = decode_text(bytes, QStringLiteral("GB18030"));
    if (!gb.known || gb.had_errors) {
        return std::nullopt;
    }
    return std::move(gb.text);
}

}  // namespace pavro
