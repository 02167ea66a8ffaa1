// Line heights measured with the fonts actually used; see text_metrics.h.
#include "desktop_app/shell/text_metrics.h"

#include <QFont>
#include <QFontMetrics>
#include <QTextLayout>
#include <QtMath>

#include <algorithm>

namespace pavro {

int text_line_height(const QFont& font) {
    // Chinese, Latin capitals and descenders: the tallest parts of the lines
    // this program shows.
    QTextLayout layout(QStringLiteral("中文标题日志Ag|gy"), font);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    line.setLeadingIncluded(true);
    line.setLineWidth(100000);
    layout.endLayout();
    return std::max(QFontMetrics(font).lineSpacing(), qCeil(line.height()));
}

}  // namespace pavro
