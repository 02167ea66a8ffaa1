// The result table of the image-to-text job: one row per image name with
// its answer, read at the start of a run and written back whole, with a
// byte-order mark so that spreadsheet programs take it as UTF-8.
#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QStringList>

#include <mutex>
#include <optional>
#include <vector>

namespace pavro {

inline constexpr char16_t IMAGE_TO_TEXT_NAME_COLUMN[] = u"图片文件";
inline constexpr char16_t IMAGE_TO_TEXT_RESULT_COLUMN[] = u"识别结果";

// One line per answer: runs of white space become one blank, the ends are
// trimmed, and blanks between two CJK ideographs are dropped.
QString normalize_result(const QString& value);

// The records of `text`. Records end at CR LF, LF or CR outside quotes; line
// breaks inside quotes stay in the field; empty lines are skipped. Throws
// OperationFailed for a quoted field that is never closed or that is
// followed by anything but a separator or the end of the record.
std::vector<QStringList> parse_csv(const QString& text);

// The result table of one run: the rows read at the start and the rows
// recorded since, written back whole (the job gathers the rows of several
// images into one write).
class ImageToTextTable {
  public:
    struct Row {
        QString name;
        QString result;
        bool operator==(const Row&) const = default;
    };
    // What one recording changed, so that it can be taken back.
    struct Change {
        qsizetype position = 0;
        bool appended = false;
        QString previous;
    };

    explicit ImageToTextTable(QString target);

    const QString& target() const { return _target; }
    const std::vector<Row>& rows() const { return _rows; }

    // Reads the table file when it exists (UTF-8, optional byte-order mark,
    // header row first) and keeps the rows that name an image. Throws
    // OperationFailed when the file exists but cannot be read as such a
    // table, so that it is never replaced by one that lacks its rows.
    void load();
    // Records `result` for `name` unless a result is already there; returns
    // what changed, nothing when the table stays as it was.
    std::optional<Change> record_table_row(const QString& name, const QString& result);
    // Takes back `changes`, given in the order they were made: newest first,
    // so that the place of each older one still holds.
    void undo(const std::vector<Change>& changes);
    void undo(const Change& change) { undo(std::vector<Change>{change}); }
    // Writes the header and every row with a result to a temporary file
    // beside the target that then replaces it (AtomicFile). Throws
    // OperationFailed("无法写入文件 {target}：{reason}"); the target then
    // stays as it was.
    void write_table();

  private:
    static QString _key(const QString& name);
    void _rebuild_index();
    // The row at `position` changed or went: encoded bytes from there on no
    // longer stand.
    void _forget_encoded(qsizetype position);

    QString _target;
    std::vector<Row> _rows;
    QHash<QString, qsizetype> _index;  // _key(name) -> last row of that name
    QByteArray _encoded;               // the file's bytes for the first _encoded_rows rows
    qsizetype _encoded_rows = 0;
    std::mutex _write_lock;
};

}  // namespace pavro
