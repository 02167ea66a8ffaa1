// The preset table of the listing-image tool and the rules a form gives.
#include "desktop_app/tools/listing_presets.h"

#include "desktop_app/jobs/job_errors.h"
#include "desktop_app/tools/tool_support.h"

#include <QRegularExpression>

namespace pavro {
namespace {

// Functions rather than constants: the module table reads the presets while
// the program's statics are still being made.
QString _custom() {
    return QStringLiteral("自定义");
}
QString _white() {
    return QStringLiteral("白色");
}
QString _keep() {
    return QStringLiteral("保留");
}

// The marketplaces' rules for a main product image, as their seller guides
// gave them in 2026-12: Amazon Seller Central "Product image requirements",
// Walmart Marketplace "Product detail page image guidelines", eBay "Picture
// policy" and "Tips for taking photos", Etsy Help "Listing photo
// guidelines", Temu Seller Center "Product image specifications", TikTok
// Shop Seller University "Product image requirements", Shopee Seller
// Education Hub "Product image guidelines" and the SHEIN marketplace seller
// guide. The product share applies where the background must be white;
// eBay wants JPEG quality 90 at least, so its files are never given less.
std::vector<ListingPreset> _build_presets() {
    const auto square = [](int side) { return ListingCanvas{true, side, side}; };
    const auto long_side = [](int side) { return ListingCanvas{false, side, 0}; };
    const QString jpeg = QStringLiteral("JPEG");
    return {
        {QStringLiteral("Amazon 主图"), square(2000), true, jpeg, 10 * 1024, 85, 70},
        {QStringLiteral("Walmart"), square(2200), true, jpeg, 5 * 1024, 85, 70},
        {QStringLiteral("eBay"), long_side(1600), false, jpeg, 12 * 1024, 85, 90},
        {QStringLiteral("Etsy"), long_side(2000), false, jpeg, 10 * 1024, 85, 70},
        {QStringLiteral("Temu"), square(1600), false, jpeg, 2 * 1024, 85, 70},
        {QStringLiteral("TikTok Shop"), square(1000), true, jpeg, 5 * 1024, 85, 70},
        {QStringLiteral("Shopee"), square(1080), true, jpeg, 2 * 1024, 85, 70},
        {QStringLiteral("SHEIN"), ListingCanvas{true, 1340, 1785}, false, jpeg, 2 * 1024, 85, 70},
        {_custom(), std::nullopt, false, {}, 0, 0, 70},
    };
}

const ListingPreset* _preset(const QString& platform) {
    for (const ListingPreset& preset : listing_presets()) {
        if (preset.platform == platform) {
            return &preset;
        }
    }
    return nullptr;
}

constexpr int SMALLEST_SIDE = 16;
constexpr int LARGEST_SIDE = 20000;
constexpr int LARGEST_CAP_KB = 1024 * 1024;

int _whole_in(const FieldValues& vals, const QString& key, const QString& label, int low,
              int high) {
    const std::optional<long long> value = whole_number(vals.value(key).trimmed());
    if (!value || *value < low || *value > high) {
        throw ValidationError(
            QStringLiteral("%1必须是 %2 到 %3 之间的整数").arg(label).arg(low).arg(high));
    }
    return static_cast<int>(*value);
}

}  // namespace

const std::vector<ListingPreset>& listing_presets() {
    static const std::vector<ListingPreset> presets = _build_presets();
    return presets;
}

QStringList listing_platforms() {
    QStringList names;
    for (const ListingPreset& preset : listing_presets()) {
        names.append(preset.platform);
    }
    return names;
}

std::optional<ListingCanvas> parse_listing_canvas(const QString& text) {
    static const QRegularExpression FIXED(
        QStringLiteral(R"(\A\s*([0-9]{1,6})\s*[xX×*]\s*([0-9]{1,6})\s*\z)"));
    static const QRegularExpression LONG_SIDE(QStringLiteral(R"(\A\s*([0-9]{1,6})\s*\z)"));
    const auto in_range = [](int side) { return side >= SMALLEST_SIDE && side <= LARGEST_SIDE; };
    if (const QRegularExpressionMatch m = FIXED.match(text); m.hasMatch()) {
        const ListingCanvas canvas{true, m.captured(1).toInt(), m.captured(2).toInt()};
        return in_range(canvas.width) && in_range(canvas.height) ? std::optional(canvas)
                                                                 : std::nullopt;
    }
    if (const QRegularExpressionMatch m = LONG_SIDE.match(text); m.hasMatch()) {
        const ListingCanvas canvas{false, m.captured(1).toInt(), 0};
        return in_range(canvas.width) ? std::optional(canvas) : std::nullopt;
    }
    return std::nullopt;
}

QString listing_canvas_text(const ListingCanvas& canvas) {
    return canvas.fixed ? QStringLiteral("%1x%2").arg(canvas.width).arg(canvas.height)
                        : QString::number(canvas.width);
}

std::vector<std::pair<QString, QString>> listing_preset_fields(const QString& platform) {
    const ListingPreset* preset = _preset(platform);
    if (preset == nullptr || !preset->canvas) {
        return {};
    }
    return {
        {QStringLiteral("canvas"), listing_canvas_text(*preset->canvas)},
        {QStringLiteral("background"), preset->white_background ? _white() : _keep()},
        {QStringLiteral("format"), preset->format},
        {QStringLiteral("max_kb"), QString::number(preset->max_kb)},
        {QStringLiteral("subject_share"), QString::number(preset->subject_share)},
    };
}

ListingRules listing_rules(const FieldValues& vals) {
    ListingRules rules;
    rules.platform = vals.value(QStringLiteral("platform")).trimmed();
    const ListingPreset* preset = _preset(rules.platform);
    if (preset == nullptr) {
        throw ValidationError(QStringLiteral("未知的平台：%1").arg(rules.platform));
    }
    rules.lowest_quality = preset->lowest_quality;
    const std::optional<ListingCanvas> canvas =
        parse_listing_canvas(vals.value(QStringLiteral("canvas")));
    if (!canvas) {
        throw ValidationError(QStringLiteral("画布应写成 宽x高（如 2000x2000）或 最长边（如 "
                                             "1600），每边 %1 到 %2 像素")
                                  .arg(SMALLEST_SIDE)
                                  .arg(LARGEST_SIDE));
    }
    rules.canvas = *canvas;
    const QString background = vals.value(QStringLiteral("background")).trimmed();
    if (background != _white() && background != _keep()) {
        throw ValidationError(QStringLiteral("背景只能是“保留”或“白色”"));
    }
    rules.white_background = background == _white();
    rules.format = vals.value(QStringLiteral("format")).trimmed().toUpper();
    if (!QStringList{QStringLiteral("JPEG"), QStringLiteral("PNG"), QStringLiteral("WEBP")}
             .contains(rules.format)) {
        throw ValidationError(QStringLiteral("格式只能是 JPEG、PNG 或 WEBP"));
    }
    rules.max_kb = _whole_in(vals, QStringLiteral("max_kb"), QStringLiteral("大小上限（KB）"), 1,
                             LARGEST_CAP_KB);
    rules.subject_share =
        _whole_in(vals, QStringLiteral("subject_share"), QStringLiteral("主体占比（%）"), 1, 100);
    rules.check_only = vals.value(QStringLiteral("check_only")).trimmed() == QStringLiteral("是");
    return rules;
}

}  // namespace pavro
