// The rules of the listing-image tool as checks of one image: its size,
// white background, product share, format, file size and colour space.
#include "desktop_app/tools/listing_checks.h"

#include <QColorSpace>

#include <algorithm>

namespace pavro {
namespace {

// A channel at least this bright counts as white: JPEG's rounding moves
// pure white by a level or two, which no marketplace's check minds.
constexpr int WHITE_LEVEL = 250;
// The share of the edge band that may be off-white before the background
// counts as not white (a few stray pixels of a cut-out's fringe).
constexpr double EDGE_TOLERANCE = 0.01;

QString _percent_text(double share) {
    const double percent = share * 100.0;
    return percent >= 10.0 || percent == 0.0 ? QString::number(qRound(percent))
                                             : QString::number(percent, 'f', 1);
}

bool _white(QRgb pixel) {
    return qAlpha(pixel) == 255 && qRed(pixel) >= WHITE_LEVEL && qGreen(pixel) >= WHITE_LEVEL &&
           qBlue(pixel) >= WHITE_LEVEL;
}

// The share of the band along the edges (1% of the shorter side, at least
// one pixel) that is not white. `image` is 32-bit.
double _off_white_edge(const QImage& image) {
    const int w = image.width();
    const int h = image.height();
    const int band = std::max(1, std::min(w, h) / 100);
    qint64 total = 0;
    qint64 off = 0;
    for (int y = 0; y < h; ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        const bool edge_row = y < band || y >= h - band;
        if (edge_row) {
            for (int x = 0; x < w; ++x) {
                off += _white(line[x]) ? 0 : 1;
            }
            total += w;
            continue;
        }
        for (int x = 0; x < std::min(band, w); ++x) {
            off += _white(line[x]) ? 0 : 1;
            off += _white(line[w - 1 - x]) ? 0 : 1;
        }
        total += 2 * std::min(band, w);
    }
    return total > 0 ? static_cast<double>(off) / static_cast<double>(total) : 0.0;
}

// How far the product (every pixel that is not white) reaches across the
// image: the larger of its bounding box's width and height shares; none
// when the image is white all over.
std::optional<double> _product_share(const QImage& image) {
    const int w = image.width();
    const int h = image.height();
    int top = -1;
    int bottom = -1;
    int left = w;
    int right = -1;
    for (int y = 0; y < h; ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        int first = 0;
        while (first < w && _white(line[first])) {
            ++first;
        }
        if (first == w) {
            continue;
        }
        int last = w - 1;
        while (last > first && _white(line[last])) {
            --last;
        }
        top = top < 0 ? y : top;
        bottom = y;
        left = std::min(left, first);
        right = std::max(right, last);
    }
    if (top < 0) {
        return std::nullopt;
    }
    return std::max(static_cast<double>(right - left + 1) / w,
                    static_cast<double>(bottom - top + 1) / h);
}

// The mean colour of the image's outermost pixels: what a kept background
// looks like where the canvas is wider than the picture.

}  // namespace

QString listing_size_text(QSize size) {
    return QStringLiteral("%1×%2").arg(size.width()).arg(size.height());
}

QString listing_bytes_text(qint64 bytes) {
    if (bytes < 1024 * 1024) {
        return QStringLiteral("%1 KB").arg(std::max<qint64>(1, (bytes + 1023) / 1024));
    }
    QString number = QString::number(static_cast<double>(bytes) / (1024.0 * 1024.0), 'f', 2);
    while (number.endsWith(u'0')) {
        number.chop(1);
    }
    if (number.endsWith(u'.')) {
        number.chop(1);
    }
    return number + QStringLiteral(" MB");
}

ListingColour listing_colour(const QImage& image, bool cmyk) {
    if (cmyk) {
        return {QStringLiteral("CMYK"), false};
    }
    const QColorSpace space = image.colorSpace();
    if (!space.isValid()) {
        return {QStringLiteral("未标注（按 sRGB）"), true};
    }
    if (space == QColorSpace(QColorSpace::SRgb)) {
        return {QStringLiteral("sRGB"), true};
    }
    switch (space.primaries()) {
        case QColorSpace::Primaries::DciP3D65:
            return {QStringLiteral("Display P3"), false};
        case QColorSpace::Primaries::AdobeRgb:
            return {QStringLiteral("Adobe RGB"), false};
        case QColorSpace::Primaries::ProPhotoRgb:
            return {QStringLiteral("ProPhoto RGB"), false};
        default:
            break;
    }
    const QString name = space.description();
    return {name.isEmpty() ? QStringLiteral("ICC 配置文件") : name, false};
}

std::vector<ListingVerdict> listing_verdicts(const ListingRules& rules, const QImage& pixels,
                                             QSize size, const QString& format, qint64 bytes,
                                             const ListingColour& colour) {
    std::vector<ListingVerdict> verdicts;
    const ListingCanvas& canvas = rules.canvas;
    if (canvas.fixed) {
        const QSize wanted(canvas.width, canvas.height);
        verdicts.push_back(
            {size == wanted, QStringLiteral("尺寸 %1 ≠ %2")
                                 .arg(listing_size_text(size), listing_size_text(wanted))});
    } else {
        const int longest = std::max(size.width(), size.height());
        verdicts.push_back({longest >= canvas.width,
                            QStringLiteral("最长边 %1 < %2").arg(longest).arg(canvas.width)});
    }
    if (rules.white_background) {
        const double off = _off_white_edge(pixels);
        verdicts.push_back(
            {off <= EDGE_TOLERANCE,
             QStringLiteral("背景不是纯白：边缘 %1% 像素非白色").arg(_percent_text(off))});
        const std::optional<double> share = _product_share(pixels);
        if (!share) {
            verdicts.push_back({false, QStringLiteral("画面中没有非白色的主体")});
        } else {
            verdicts.push_back(
                {*share * 100.0 + 1e-9 >= rules.subject_share, QStringLiteral("主体占比 %1% < %2%")
                                                                   .arg(_percent_text(*share))
                                                                   .arg(rules.subject_share)});
        }
    }
    verdicts.push_back(
        {format == rules.format, QStringLiteral("格式 %1 ≠ %2").arg(format, rules.format)});
    const qint64 cap = static_cast<qint64>(rules.max_kb) * 1024;
    verdicts.push_back(
        {bytes <= cap, QStringLiteral("文件大小 %1 > %2")
                           .arg(listing_bytes_text(bytes), listing_bytes_text(cap))});
    verdicts.push_back({colour.srgb, QStringLiteral("色彩空间 %1，不是 sRGB").arg(colour.text)});
    return verdicts;
}

QStringList listing_rule_names(const ListingRules& rules) {
    QStringList names = {QStringLiteral("尺寸")};
    if (rules.white_background) {
        names << QStringLiteral("白色背景") << QStringLiteral("主体占比");
    }
    names << QStringLiteral("格式") << QStringLiteral("大小上限") << QStringLiteral("色彩空间");
    return names;
}

}  // namespace pavro
