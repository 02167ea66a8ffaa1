// The keyword library of the TRO scan: a plain UTF-8 file in the config
// folder that users edit by hand, one term a line with its other names after
// "|", "#" comments and "[分类]" headings; the words under the heading
// "[不算命中]" are ordinary words that the disguise check never takes for a
// term. The program lays a starter list
// there at its first start and the scan reads the file afresh each time, so
// an edit counts from the next scan on.
#pragma once

#include "desktop_app/tools/tro_match.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <vector>

namespace pavro {

inline const QString TRO_KEYWORD_FILE_NAME = QStringLiteral("tro_keywords.txt");
inline const QString TRO_ORDINARY_HEADING = QStringLiteral("不算命中");

// The library file in `config_dir`.
QString tro_keyword_library_path(const QString& config_dir);

struct TroLibrary {
    std::vector<TroTerm> terms;  // in file order; each term lower-cased, aliases as written
    QStringList ordinary_words;  // as written
    // One message per line that could not be read, naming its line:
    // "词库第{n}行无法读取：{reason}".
    QStringList problems;
};

// The library in `bytes`. A line that cannot be read is left out and named
// in `problems`; every other line still counts.
TroLibrary parse_tro_library(const QByteArray& bytes);

// The library file at `path`. Throws OperationFailed naming the file and
// the reason when it cannot be read at all.
TroLibrary read_tro_library(const QString& path);

// The starter list the program writes at its first start.
QByteArray tro_starter_library();

// Writes the starter list to the library file of `config_dir` unless a file
// of that name is there already (the user's edits are never replaced).
// Returns whether it wrote one; throws OperationFailed when it cannot.
bool create_tro_keyword_library(const QString& config_dir);

}  // namespace pavro
