// Text in a named character set. Qt's own decoder reads it when Qt has one
// for the name; a Qt built without ICU (the Windows build) has decoders only
// for the Unicode forms and Latin-1, and then the system's converters read
// the legacy sets (GBK, GB18030, Big5, EUC-KR, Shift_JIS, ...).
#pragma once

#include <QByteArrayView>
#include <QString>

#include <optional>

namespace pavro {

struct DecodedText {
    QString text;
    // Neither Qt nor the system knows the character set: `text` is empty.
    bool known = false;
    // Some bytes formed no character of the set (each became a replacement
    // character).
    bool had_errors = false;
};

// `bytes` read whole in `charset` (a label such as "GBK" or "big5").
DecodedText decode_text(QByteArrayView bytes, const QString& charset);

// Text that users save by hand (prompt documents, listing tables): UTF-8,
// a leading byte-order mark dropped, or else GB18030, as programs on Chinese
// Windows save it. std::nullopt when the bytes are neither.
std::optional<QString> decode_user_text(QByteArrayView bytes);

}  // namespace pavro
