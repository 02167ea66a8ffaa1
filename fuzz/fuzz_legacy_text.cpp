// The repair of log lines that an early version stored as GBK bytes read as
// Latin-1, run over every stored row when the database opens: any text must
// come back as itself or as its GBK reading with more ideographs, and a
// repaired row is never repaired again.
#include "desktop_app/store/repair_legacy_text.h"
#include "fuzz/fuzz_support.h"

namespace {

qsizetype ideographs(const QString& text) {
    qsizetype count = 0;
    for (const QChar c : text) {
        count += c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF;
    }
    return count;
}

void check(const QString& value) {
    const QString repaired = pavro::repair_legacy_text(value);
    if (repaired != value) {
        FUZZ_CHECK(ideographs(repaired) > ideographs(value),
                   value + QStringLiteral(" -> ") + repaired);
    }
    FUZZ_CHECK(pavro::repair_legacy_text(repaired) == repaired,
               value + QStringLiteral(" -> ") + repaired);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes = pavro::fuzz::bytes_of(data, size);
    check(QString::fromLatin1(bytes));  // the legacy form: each byte one character
    check(QString::fromUtf8(bytes));    // rows as they are stored now
    return 0;
}
