// Legacy GBK-as-Latin-1 repair; see repair_legacy_text.h.
#include "desktop_app/store/repair_legacy_text.h"

#include <QByteArray>
#include <QStringDecoder>

namespace pavro {

namespace {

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
    QStringDecoder gbk("GBK", QStringDecoder::Flag::Stateless);
    if (!gbk.isValid()) {
        return value;  // no GBK codec in this Qt build: leave the text as it is
    }
    const QString decoded = gbk.decode(latin1);
    if (gbk.hasError()) {
        return value;
    }
    return count_cjk(decoded) > count_cjk(value) ? decoded : value;
}

}  // namespace pavro
