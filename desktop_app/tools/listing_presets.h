// The presets of the listing-image tool ("上架图处理"), one row per
// marketplace, and the rules that a form of the tool gives.
#pragma once

#include "desktop_app/jobs/field_values.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <utility>
#include <vector>

namespace pavro {

// A fixed canvas of width x height, or a long side that the result takes
// when the source is at least that long.
struct ListingCanvas {
    bool fixed = true;
    int width = 0;  // the long side when not fixed
    int height = 0;
    bool operator==(const ListingCanvas&) const = default;
};

// One row of the preset table.
struct ListingPreset {
    QString platform;
    std::optional<ListingCanvas> canvas;  // none for "自定义": the form's fields as set
    bool white_background = false;
    QString format;  // "JPEG", "PNG" or "WEBP"
    int max_kb = 0;
    int subject_share =
        0;  // percent of the canvas the product fills, for the white-background rule
    int lowest_quality = 70;  // the lowest JPEG/WEBP quality a file may be given to fit its cap
};

// The rules one job works to: the form's fields, read and checked.
struct ListingRules {
    QString platform;
    ListingCanvas canvas;
    bool white_background = false;
    QString format;
    int max_kb = 0;
    int subject_share = 0;
    int lowest_quality = 70;
    bool check_only = false;
};

// Every preset, in the order of the "平台" drop-down; the last is "自定义".
const std::vector<ListingPreset>& listing_presets();
QStringList listing_platforms();

// "2000x2000" (also with "X", "×" or "*") for a fixed canvas, "1600" for a
// long side; none for any other text or a side outside 16..20000.
std::optional<ListingCanvas> parse_listing_canvas(const QString& text);
QString listing_canvas_text(const ListingCanvas& canvas);

// The form fields (key, text) that choosing `platform` fills in; nothing for
// "自定义" or an unknown name.
std::vector<std::pair<QString, QString>> listing_preset_fields(const QString& platform);

// The rules of the form; throws ValidationError naming the first field that
// cannot be used.
ListingRules listing_rules(const FieldValues& vals);

}  // namespace pavro
