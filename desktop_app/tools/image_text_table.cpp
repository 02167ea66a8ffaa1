// The result table of the image-to-text job: answers normalised to one
// line, CSV read and written as spreadsheet programs do, and the table file
// replaced through AtomicFile so that a failed write never leaves it half done.
#include "desktop_app/tools/image_text_table.h"

#include "backend/errors.h"
#include "backend/file_io.h"
#include "desktop_app/tools/tool_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

namespace pavro {
namespace {

const QByteArray UTF8_BOM("\xEF\xBB\xBF");

QString name_column() {
    return QString::fromUtf16(IMAGE_TO_TEXT_NAME_COLUMN);
}
QString result_column() {
    return QString::fromUtf16(IMAGE_TO_TEXT_RESULT_COLUMN);
}

QString shown(const QString& path) {
    return QDir::toNativeSeparators(path);
}

// Unicode white space, with the information separators U+001C..U+001F that
// QChar leaves out.
bool is_blank(QChar c) {
    const char16_t u = c.unicode();
    return c.isSpace() || (u >= 0x1C && u <= 0x1F);
}

bool is_cjk(QChar c) {
    const char16_t u = c.unicode();
    return (u >= 0x3400 && u <= 0x4DBF) || (u >= 0x4E00 && u <= 0x9FFF) ||
           (u >= 0xF900 && u <= 0xFAFF);
}

}  // namespace

QString normalize_result(const QString& value) {
    QString collapsed;
    collapsed.reserve(value.size());
    bool blank_pending = false;
    for (const QChar c : value) {
        if (is_blank(c)) {
            blank_pending = !collapsed.isEmpty();
            continue;
        }
        if (blank_pending) {
            collapsed.append(u' ');
        }
        blank_pending = false;
        collapsed.append(c);
    }
    QString result;
    result.reserve(collapsed.size());
    for (qsizetype i = 0; i < collapsed.size(); ++i) {
        if (collapsed.at(i) == u' ' && i > 0 && i + 1 < collapsed.size() &&
            is_cjk(collapsed.at(i - 1)) && is_cjk(collapsed.at(i + 1))) {
            continue;
        }
        result.append(collapsed.at(i));
    }
    return result;
}

std::vector<QStringList> parse_csv(const QString& text) {
    enum class State { FieldStart, Unquoted, Quoted, QuoteInQuoted };
    std::vector<QStringList> records;
    QStringList record;
    QString field;
    State state = State::FieldStart;
    auto end_field = [&] {
        record.append(field);
        field.clear();
        state = State::FieldStart;
    };
    auto end_record = [&] {
        end_field();
        records.push_back(record);
        record.clear();
    };
    // Lines as an editor numbers them (CR LF, LF and CR each end one), so
    // that a message can point at the line where a broken field begins.
    qsizetype line = 1;
    qsizetype quote_line = 1;

    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        const bool line_break = c == u'\r' || c == u'\n';
        const bool cr_lf = c == u'\r' && i + 1 < n && text.at(i + 1) == u'\n';
        const bool both_taken = cr_lf && state != State::Quoted;
        if (both_taken) {
            ++i;  // CR LF ends a record once
        }
        switch (state) {
            case State::FieldStart:
                if (c == u'"') {
                    state = State::Quoted;
                    quote_line = line;
                } else if (c == u',') {
                    end_field();
                } else if (line_break) {
                    if (!record.isEmpty()) {
                        end_record();  // otherwise an empty line, which holds no record
                    }
                } else {
                    field.append(c);
                    state = State::Unquoted;
                }
                break;
            case State::Unquoted:
                if (c == u',') {
                    end_field();
                } else if (line_break) {
                    end_record();
                } else {
                    field.append(c);
                }
                break;
            case State::Quoted:
                if (c == u'"') {
                    state = State::QuoteInQuoted;
                } else {
                    field.append(c);
                }
                break;
            case State::QuoteInQuoted:
                if (c == u'"') {
                    field.append(u'"');
                    state = State::Quoted;
                } else if (c == u',') {
                    end_field();
                } else if (line_break) {
                    end_record();
                } else {
                    throw OperationFailed(
                        QStringLiteral("第 %1 行：引号结束后还有其他字符").arg(line));
                }
                break;
        }
        // Inside quotes a CR LF is two characters, and its LF counts the line.
        if (c == u'\n' || (c == u'\r' && (both_taken || !cr_lf))) {
            ++line;
        }
    }
    if (state == State::Quoted) {
        throw OperationFailed(QStringLiteral("第 %1 行：引号没有闭合").arg(quote_line));
    }
    if (state != State::FieldStart || !record.isEmpty()) {
        end_record();
    }
    return records;
}

ImageToTextTable::ImageToTextTable(QString target) : _target(std::move(target)) {}

void ImageToTextTable::load() {
    _rows.clear();
    _index.clear();
    _forget_encoded(0);
    if (!QFileInfo::exists(_target)) {
        return;
    }
    auto unreadable = [this](const QString& reason) {
        return OperationFailed(
            QStringLiteral("无法读取已有的结果表 %1：%2。为免覆盖其中的内容，任务未开始；"
                           "请将该文件另存为 UTF-8 编码的 CSV，或选择其他输出文件。")
                .arg(shown(_target), reason));
    };
    // Opening a folder fails with a reason left over from an earlier call,
    // and opening a pipe would wait for a writer: name what the entry is.
    const QFileInfo entry(_target);
    if (entry.isDir()) {
        throw unreadable(QStringLiteral("这是一个文件夹"));
    }
    if (!entry.isFile()) {
        throw unreadable(QStringLiteral("不是普通文件"));
    }
    QFile file(_target);
    if (!file.open(QIODevice::ReadOnly)) {
        throw unreadable(last_system_error_reason());
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        throw unreadable(last_system_error_reason());
    }
    QStringDecoder decoder(QStringDecoder::Utf8);  // drops a leading byte-order mark
    const QString text = decoder(bytes);
    if (decoder.hasError()) {
        throw unreadable(QStringLiteral("文件不是 UTF-8 编码"));
    }
    std::vector<QStringList> records;
    try {
        records = parse_csv(text);
    } catch (const OperationFailed& e) {
        throw unreadable(e.message());
    }
    if (records.empty()) {
        return;
    }
    // A file without both columns is someone else's table: rewriting it
    // would throw its rows away.
    const QStringList& header = records.front();
    const qsizetype name_at = header.lastIndexOf(name_column());
    const qsizetype result_at = header.lastIndexOf(result_column());
    if (name_at < 0 || result_at < 0) {
        throw unreadable(
            QStringLiteral("表头缺少“%1”或“%2”列").arg(name_column(), result_column()));
    }
    for (std::size_t r = 1; r < records.size(); ++r) {
        const QStringList& record = records[r];
        const QString name = record.value(name_at);
        if (name.trimmed().isEmpty()) {
            continue;
        }
        _rows.push_back({name, normalize_result(record.value(result_at))});
    }
    _rebuild_index();
}

// Names are matched as they stand in the file: "=x" is written "'=x", so a
// row read back as "'=x" is the row of the image "=x".
QString ImageToTextTable::_key(const QString& name) {
    return spreadsheet_text(name.trimmed());
}

void ImageToTextTable::_rebuild_index() {
    _index.clear();
    for (qsizetype i = 0; i < static_cast<qsizetype>(_rows.size()); ++i) {
        _index.insert(_key(_rows[static_cast<std::size_t>(i)].name), i);
    }
}

std::optional<ImageToTextTable::Change> ImageToTextTable::record_table_row(const QString& name,
                                                                           const QString& result) {
    const QString key = name.trimmed();
    const QString text = normalize_result(result);
    if (text.isEmpty()) {
        return std::nullopt;
    }
    const auto known = _index.constFind(_key(key));
    if (known != _index.constEnd()) {
        Row& row = _rows[static_cast<std::size_t>(*known)];
        if (!row.result.trimmed().isEmpty()) {
            return std::nullopt;  // the first result stays
        }
        Change change{*known, false, row.result};
        row.result = text;
        _forget_encoded(*known);
        return change;
    }
    const auto position = static_cast<qsizetype>(_rows.size());
    _rows.push_back({key, text});
    _index.insert(_key(key), position);
    return Change{position, true, {}};
}

void ImageToTextTable::undo(const std::vector<Change>& changes) {
    bool moved_rows = false;
    for (auto change = changes.rbegin(); change != changes.rend(); ++change) {
        if (change->position < 0 || change->position >= static_cast<qsizetype>(_rows.size())) {
            continue;
        }
        _forget_encoded(change->position);
        if (change->appended) {
            _rows.erase(_rows.begin() + change->position);
            moved_rows = true;
        } else {
            _rows[static_cast<std::size_t>(change->position)].result = change->previous;
        }
    }
    if (moved_rows) {
        _rebuild_index();
    }
}

void ImageToTextTable::_forget_encoded(qsizetype position) {
    if (position < _encoded_rows) {
        _encoded.clear();
        _encoded_rows = 0;
    }
}

void ImageToTextTable::write_table() {
    std::lock_guard lock(_write_lock);
    // Rows only ever join at the end, so the bytes of those already encoded
    // stand; a large table costs its new rows and the disk, not a new
    // encoding of every row at every write.
    if (_encoded_rows == 0) {
        _encoded = UTF8_BOM + csv_row({name_column(), result_column()});
    }
    for (; _encoded_rows < static_cast<qsizetype>(_rows.size()); ++_encoded_rows) {
        const Row& row = _rows[static_cast<std::size_t>(_encoded_rows)];
        if (!row.result.trimmed().isEmpty()) {
            _encoded += csv_row({row.name, row.result});
        }
    }
    replace_file(_target, _encoded);
}

}  // namespace pavro
