// Repair of log lines that an early version stored as GBK bytes read as Latin-1
// ("ÈÕÖ¾" for 日志). Runs over the whole log each time the database opens.
#pragma once

#include <QString>

namespace pavro {

// The GBK reading of `value` when `value` is pure Latin-1 and that reading holds
// more CJK ideographs (U+4E00..U+9FFF) than `value`; otherwise `value` itself.
// Never fails: text that is not Latin-1 or not valid GBK comes back unchanged.
QString repair_legacy_text(const QString& value);

}  // namespace pavro
