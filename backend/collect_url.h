// The search address that the image collection tool fetches for a keyword on
// one of the named marketplaces and image sites.
#pragma once

#include <QMap>
#include <QString>

namespace pavro {

// Search address of each platform, keyed by module name; "{q}" stands for the
// form-encoded keyword. "通用采集" has no entry: it needs a web address.
extern const QMap<QString, QString> COLLECT_URLS;

// The address to fetch for `source` on `platform`: a web address (written
// "http://" or "https://" in lower case) as given, otherwise the platform's
// search address for the trimmed keyword; the trimmed source itself when no
// address can be made (unknown platform, empty keyword).
QString build_collect_url(const QString& platform, const QString& source);

}  // namespace pavro
