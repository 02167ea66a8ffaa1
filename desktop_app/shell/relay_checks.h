// Checks of a relay as the user has just typed it: whether its address can be
// used at all, a connection test that names the step that failed, and one
// trial image that shows what the relay really answers to an image call.
//
// check_connection and try_one_image block on the network: they run off the
// UI thread and touch no widget.
#pragma once

#include "backend/relay_catalog.h"

#include <QImage>
#include <QSize>
#include <QString>
#include <QStringList>

namespace pavro {

// The relay's name as lists show it: a relay still at its shipped placeholder
// address says so, since it only runs demonstrations.
QString relay_display_name(const RelayRecord& relay);
inline const QString PLACEHOLDER_MARK = QStringLiteral("（示例，需要填写真实地址）");

// Why `url` cannot be a relay's address (not an http or https URL with a
// host), in Chinese; empty text when it can.
QString relay_address_problem(const QString& url);

struct ConnectionVerdict {
    bool ok = false;
    QString text;  // "连接成功，发现 N 个模型", or the step that failed and why
};

// Asks the relay for its model list with `key`. The steps it names: the
// relay cannot be reached ("无法连接到中转：{host}"), the key is refused (401
// or 403), another error answer, an answer that is no model list, one of
// `models` missing from a non-empty list, or success with the number of
// models listed. `scratch_dir` is the client's output folder (nothing is
// written there).
ConnectionVerdict check_connection(const RelayRecord& relay, const QString& key,
                                   const QStringList& models, const QString& scratch_dir);

struct ImageTrial {
    bool ok = false;
    QString shape;  // where in the answer the image was found
    qint64 elapsed_ms = 0;
    QSize size;        // of the image the relay made
    QImage thumbnail;  // at most THUMBNAIL_EDGE on its longer side
    QString reason;    // why it failed, as the relay client words it
};

inline constexpr int THUMBNAIL_EDGE = 96;

// Asks the relay for one small image with `model` in the relay's
// `image_adapter` style, in a folder of its own that is removed afterwards.
ImageTrial try_one_image(const RelayRecord& relay, const QString& key, const QString& model);

// The sentence that reports a trial: what came back and how long it took, or
// why it failed.
QString describe_trial(const ImageTrial& trial);

}  // namespace pavro
