// The choice rules behind the model pickers and the parameter box: which
// models a drop-down offers, which value it shows, and how a saved quality is
// read back. Plain functions, so the rules are checked without a window.
#pragma once

#include "desktop_app/jobs/job.h"  // is_demo_relay

#include "backend/relay_catalog.h"

#include <QString>
#include <QStringList>

namespace pavro {

inline const QString MODEL_KIND_IMAGE = QStringLiteral("image");
inline const QString MODEL_KIND_CHAT = QStringLiteral("chat");

// Used when no relay is selected (or a record lacks the model).
inline const QString DEFAULT_IMAGE_MODEL = QStringLiteral("gpt-image-1");
inline const QString DEFAULT_CHAT_MODEL = QStringLiteral("gpt-4o-mini");

inline const QStringList SIZE_CHOICES = {QStringLiteral("1024x1024"), QStringLiteral("1536x1024"),
                                         QStringLiteral("1024x1536")};
inline const QStringList ASPECT_RATIO_CHOICES = {
    QStringLiteral("21:9"), QStringLiteral("16:9"), QStringLiteral("3:2"), QStringLiteral("4:3"),
    QStringLiteral("5:4"),  QStringLiteral("1:1"),  QStringLiteral("4:5"), QStringLiteral("3:4"),
    QStringLiteral("2:3"),  QStringLiteral("9:16")};
inline const QStringList QUALITY_CHOICES = {QStringLiteral("1K"), QStringLiteral("2K"),
                                            QStringLiteral("4K")};

// A null record (or anything that is not a JSON object) means that no relay
// is selected.
bool has_relay(const RelayRecord& relay);

// The relay's own model of `kind` ("image" -> image_model, "chat" ->
// chat_model); the program's default when there is no relay or the record
// has no such text.
QString configured_model(const QString& kind, const RelayRecord& relay);

// A saved quality as the quality drop-down shows it: "auto"/"low" -> "1K",
// "medium" -> "2K", "high" -> "4K" (any case); other text in upper case;
// anything that is then not one of QUALITY_CHOICES -> "1K".
QString map_quality(const QString& saved);

// Model ids as drop-down choices: blank ids dropped, each id once, at the
// place of its first occurrence.
QStringList distinct_model_ids(const QStringList& ids);

struct ModelChoices {
    QStringList choices;      // what the drop-down offers
    QString value;            // what the field shows
    bool from_relay = false;  // false: the relay listed nothing usable
};

// What a model drop-down offers after the relay answered with `fetched_ids`:
// the listed models (the field keeps `current` when listed, else takes the
// first), or, when nothing usable came back, the configured model alone.
ModelChoices model_choices(const QString& configured, const QStringList& fetched_ids,
                           const QString& current);

}  // namespace pavro
