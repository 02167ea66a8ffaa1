// The checks of one image against the rules of a listing preset, with
// the reason of every rule it does not pass.
#pragma once

#include "desktop_app/tools/listing_presets.h"

#include <QImage>
#include <QSize>
#include <QString>
#include <QStringList>

#include <vector>

namespace pavro {

struct ListingVerdict {
    bool passed = true;
    QString reason;  // why not, e.g. "最长边 640 < 1000"
};

// An image's colour space as the report names it, and whether it is sRGB
// (an image without a profile counts as sRGB, as browsers show it).
struct ListingColour {
    QString text;
    bool srgb = true;
};

// "2000×1500"; a file size as "850 KB" or "1.25 MB".
QString listing_size_text(QSize size);
QString listing_bytes_text(qint64 bytes);

// The colour space of a decoded image; "CMYK" for a CMYK JPEG, whose
// profile Qt cannot read.
ListingColour listing_colour(const QImage& image, bool cmyk);

// The names of the rules of `rules`, in report order: 尺寸, with a white
// background 白色背景 and 主体占比, then 格式, 大小上限, 色彩空间.
QStringList listing_rule_names(const ListingRules& rules);

// The verdict of each rule of `rules` for an image of `size` whose pixels
// (32-bit; possibly a smaller copy) are `pixels`, stored as `format`
// ("JPEG", "PNG", ...) in `bytes` bytes, in the colour space `colour`.
std::vector<ListingVerdict> listing_verdicts(const ListingRules& rules, const QImage& pixels,
                                             QSize size, const QString& format, qint64 bytes,
                                             const ListingColour& colour);

}  // namespace pavro
