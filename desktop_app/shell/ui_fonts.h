// The font families the window names, chosen once per platform. The window
// is drawn in "Microsoft YaHei UI", "Segoe UI" and "Consolas" on Windows;
// elsewhere those names usually do not exist, and asking the font system for
// a missing family by name costs a fallback search at every use (it is the
// largest part of start-up there). So each role takes the first family of a
// preference list that the platform really has, else the default family.
#pragma once

#include <QString>
#include <QStringList>

namespace pavro {

struct UiFonts {
    QString text;   // buttons and titles: "Microsoft YaHei UI" on Windows
    QString title;  // the program's name in the header: "Segoe UI" on Windows
    QString mono;   // the log box: "Consolas" on Windows
};

// Resolved on the first call (the toolkit must exist), then kept.
const UiFonts& ui_fonts();

// The first of `preferred` that is in `available`; `fallback` when none is.
// Compared without regard to case, as font families are.
QString first_available_family(const QStringList& preferred, const QStringList& available,
                               const QString& fallback);

}  // namespace pavro
