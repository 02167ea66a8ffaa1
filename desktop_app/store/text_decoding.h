// Text in a named character set. Qt's own decoder reads it when Qt has one
// for the name; a Qt built without ICU (the Windows build) has decoders only
// for the Unicode forms and Latin-1, and then the system's converters read
// the legacy sets (GBK, GB18030, Big5, EUC-KR, Shift_JIS, ...).
#pragma once

#include <QByteArrayView>
#include <QString>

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

}  // namespace pavro
