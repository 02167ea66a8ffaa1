// Finding the image addresses a web page exposes and rewriting them to the
// larger public variant each platform serves.
#pragma once

#include <QString>
#include <QStringList>

namespace pavro {

// The download list of `html`: image tags (lazy-loading attributes, src and
// srcset), Open Graph images, then image keys of scripts and data, each
// resolved against `base_url` (the address the page was requested from),
// passed through _upgrade_image_url for `platform`, and kept when it is a
// new http(s) address that looks like an image. In order of discovery.
QStringList _extract_image_urls(const QString& html, const QString& base_url,
                                const QString& platform);

// The cleaned, percent-decoded address with the rule of `platform` applied;
// empty text for a candidate to drop (empty, data:, javascript:, blob:).
QString _upgrade_image_url(const QString& url, const QString& platform);

}  // namespace pavro
