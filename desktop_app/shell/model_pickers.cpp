// Choice rules of the model pickers and the parameter box.
#include "desktop_app/shell/model_pickers.h"

#include <QSet>

namespace pavro {

// Decides what a model drop-down offers and how a saved quality reads, from arguments and fixed
// defaults alone, with no state kept between calls. configured_model yields the model to fall back
// on; model_choices uses such a value only when distinct_model_ids leaves nothing of the fetched
// list.
bool has_relay(const RelayRecord& relay) {
    return relay.is_object();
}

QString configured_model(const QString& kind, const RelayRecord& relay) {
    const bool image = kind == MODEL_KIND_IMAGE;
    const QString fallback = image ? DEFAULT_IMAGE_MODEL : DEFAULT_CHAT_MODEL;
    if (!has_relay(relay)) {
        return fallback;
    }
    const auto it = relay.find(image ? "image_model" : "chat_model");
    if (it == relay.end() || it->is_null()) {
        return fallback;
    }
    return QString::fromStdString(relay_text(*it));
}

QString map_quality(const QString& saved) {
    const QString lowered = saved.toLower();
    QString mapped;
    // These words are translated before the membership test: "high" merely put in upper case is no
    // quality choice and would end as "1K" instead of "4K".
    if (lowered == QStringLiteral("auto") || lowered == QStringLiteral("low")) {
        mapped = QStringLiteral("1K");
    } else if (lowered == QStringLiteral("medium")) {
        mapped = QStringLiteral("2K");
    } else if (lowered == QStringLiteral("high")) {
        mapped = QStringLiteral("4K");
    } else {
        mapped = saved.toUpper();
    }
    return QUALITY_CHOICES.contains(mapped) ? mapped : QStringLiteral("1K");
}

QStringList distinct_model_ids(const QStringList& ids) {
    QStringList result;
    QSet<QString> seen;
    for (const QString& id : ids) {
        // Trimming serves the blank test only; ids are compared and kept as given, so {"b", " ",
        // "a", "b"} gives {"b", "a"}.
        if (id.trimmed().isEmpty() || seen.contains(id)) {
            continue;
        }
        seen.insert(id);
        result.append(id);
    }
    return result;
}

ModelChoices model_choices(const QString& configured, const QStringList& fetched_ids,
                           const QString& current) {
    ModelChoices result;
    result.choices = distinct_model_ids(fetched_ids);
    if (result.choices.isEmpty()) {
        result.choices = {configured};
        result.value = configured;
        return result;
    }
    result.from_relay = true;
    result.value = result.choices.contains(current) ? current : result.choices.first();
    return result;
}

}  // namespace pavro
