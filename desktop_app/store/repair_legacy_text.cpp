// Legacy GBK-as-Latin-1 repair; see repair_legacy_text.h.
#include "desktop_app/store/repair_legacy_text.h"

#include "desktop_app/store/text_decoding.h"

#include <QByteArray>

namespace pavro {

namespace {

// Rebuilds the bytes behind a string whose characters all fit in one byte, decodes them as GBK and
// keeps that reading only if it gains ideographs, which count_cjk() counts in both texts.
qsizetype count_cjk(const QString& text) {
    qsizetype count = 0;
    for (const QChar c : text) {
        if (c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF) {
            ++count;
        }
    }
    return count;
}

}  // namespace

QString repair_legacy_text(const QString& value) {
    if (value.isEmpty()) {
        return value;
    }
    QByteArray latin1;
    latin1.reserve(value.size());
    bool high_byte = false;
    for (const QChar c : value) {
        if (c.unicode() > 0xFF) {
            return value;
        }
        high_byte = high_byte || c.unicode() >= 0x80;
        latin1.append(static_cast<char>(c.unicode()));
    }
    if (!high_byte) {
        return value;  // ASCII reads the same in GBK: nothing to repair
    }
    const DecodedText gbk = decode_text(latin1, QStringLiteral("GBK"));
    if (!gbk.known || gbk.had_errors) {
        return value;
    }
    // Every character of the input is at most 0xFF here, so its own count is 0 and one ideograph
    // is enough. “ÈÕÖ¾” gives the bytes C8 D5 D6 BE, which read as 日志 and win by 2 to 0.
    return count_cjk(gbk.text) > count_cjk(value) ? gbk.text : value;
}

}  // namespace pavro
