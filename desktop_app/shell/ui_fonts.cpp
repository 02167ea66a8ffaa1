// Font families per platform, resolved once against the font database.
#include "desktop_app/shell/ui_fonts.h"

#include <QFont>
#include <QFontDatabase>
#include <QGuiApplication>

namespace pavro {

QString first_available_family(const QStringList& preferred, const QStringList& available,
                               const QString& fallback) {
    for (const QString& family : preferred) {
        if (available.contains(family, Qt::CaseInsensitive)) {
            return family;
        }
    }
    return fallback;
}

namespace {

UiFonts resolve_fonts() {
#ifdef Q_OS_WIN
    return {QStringLiteral("Microsoft YaHei UI"), QStringLiteral("Segoe UI"),
            QStringLiteral("Consolas")};
#else
    // One look at the installed families; everything below is a list lookup.
    const QStringList available = QFontDatabase::families();
    const QString plain = QGuiApplication::font().family();
    const QString fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
    // Where the Windows families are missing, the platform's own default
    // family serves: the font system has it loaded already for any text,
    // Chinese comes from its usual fallback, and no other font file is
    // opened for the window's own text (a CJK family as the buttons' font
    // made start-up slower and heavier: a second large font opened early).
    return {
        first_available_family(
            {QStringLiteral("Microsoft YaHei UI"), QStringLiteral("Microsoft YaHei")}, available,
            plain),
        first_available_family({QStringLiteral("Segoe UI")}, available, plain),
        first_available_family({QStringLiteral("Consolas")}, available, fixed),
    };
#endif
}

}  // namespace

const UiFonts& ui_fonts() {
    static const UiFonts fonts = resolve_fonts();
    return fonts;
}

}  // namespace pavro
