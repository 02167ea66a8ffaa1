// Finding the image addresses a web page exposes and rewriting them to the
// larger public variant each platform serves.
#pragma once

#include <QList>
#include <QString>

namespace pavro {

// One entry of the download list in its two forms.
struct ImageAddress {
    // What is sent: the address as the page wrote it, resolved and rewritten,
    // its escapes untouched (encode_for_request).
    QString request;
    // The same with every escape decoded: what tells two entries apart, what
    // the image test reads, what names the file's suffix.
    QString decoded;

    bool operator==(const ImageAddress&) const = default;
};

// The download list of `html`: image tags (lazy-loading attributes, src and
// srcset), Open Graph images, then image keys of scripts and data (their JSON
// string escapes undone), each resolved against `base_url` (the address the
// page was requested from), passed through _upgrade_image_url for
// `platform`, and kept when it is an http(s) address whose decoded form is
// new and looks like an image. In order of discovery.
QList<ImageAddress> _extract_image_urls(const QString& html, const QString& base_url,
                                        const QString& platform);

// The cleaned address (white space and quotation marks gone from both ends)
// with the rule of `platform` applied, its escapes kept as written; empty
// text for a candidate to drop (empty, data:, javascript:, blob:).
QString _upgrade_image_url(const QString& url, const QString& platform);

}  // namespace pavro
