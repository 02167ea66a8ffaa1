// The image-to-text job: input images, the result table (CSV read and write,
// rewritten through a temporary file), the vision pool and the completion
// loop that records, moves and reports each image as its answer arrives.
#include "desktop_app/tools/image_to_text.h"

#include "backend/errors.h"
#include "backend/relay_catalog.h"
#include "desktop_app/jobs/job_errors.h"
#include "desktop_app/jobs/worker_pool.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>

#include <algorithm>
#include <filesystem>
#include <system_error>

#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

namespace pavro {
namespace {

const QStringList IMAGE_SUFFIXES = {QStringLiteral(".png"), QStringLiteral(".jpg"),
                                    QStringLiteral(".jpeg"), QStringLiteral(".webp"),
                                    QStringLiteral(".bmp")};
const QString DONE_FOLDER = QStringLiteral("已读取");
const QString DEFAULT_TABLE = QStringLiteral("图生文结果.csv");
const QString DEMO_LABEL = QStringLiteral("图生文");
const QString FALLBACK_MODEL = QStringLiteral("gpt-4o-mini");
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

// The suffix of a file name: from its last dot, unless that dot opens or ends the name.
qsizetype suffix_dot(const QString& name) {
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot > 0 && dot < name.size() - 1 ? dot : -1;
}

QString stem_of(const QString& name) {
    const qsizetype dot = suffix_dot(name);
    return dot < 0 ? name : name.left(dot);
}

bool has_image_suffix(const QString& name) {
    const qsizetype dot = suffix_dot(name);
    return dot >= 0 && IMAGE_SUFFIXES.contains(name.mid(dot).toLower());
}

// File names compared lower-cased, code point by code point; names that
// differ only in case keep a fixed order.
bool name_less(const QString& a, const QString& b) {
    const QList<uint> la = a.toLower().toUcs4();
    const QList<uint> lb = b.toLower().toUcs4();
    if (la != lb)
        return std::lexicographical_compare(la.begin(), la.end(), lb.begin(), lb.end());
    return a < b;
}

// The image files named by `input`: the file itself, or the files directly
// inside the folder. Folders are left out even when their names look like
// images: sent as an image, a folder would be answered without any picture.
QStringList image_inputs(const QString& input) {
    const QFileInfo info(input);
    QStringList found;
    if (info.isFile()) {
        if (has_image_suffix(info.fileName()))
            found.append(info.filePath());
        return found;
    }
    if (!info.isDir())
        return found;
    QStringList names =
        QDir(input).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::NoSort);
    names.removeIf([](const QString& name) { return !has_image_suffix(name); });
    std::sort(names.begin(), names.end(), name_less);
    const QDir folder(input);
    for (const QString& name : names) found.append(folder.filePath(name));
    return found;
}

int thread_bound(const QString& text) {
    if (text.isEmpty())
        return IMAGE_TO_TEXT_DEFAULT_WORKERS;
    static const QRegularExpression FORM(QStringLiteral(R"(\A[+-]?[0-9]+\z)"));
    if (!FORM.match(text).hasMatch())
        throw OperationFailed(QStringLiteral("线程数必须是数字"));
    bool ok = false;
    const long long value = text.toLongLong(&ok);
    if (!ok)  // too many digits for 64 bits: only the sign matters for the clamp
        return text.startsWith(u'-') ? 1 : IMAGE_TO_TEXT_MAX_WORKERS;
    return static_cast<int>(std::clamp<long long>(value, 1, IMAGE_TO_TEXT_MAX_WORKERS));
}

QString relay_field(const RelayRecord& relay, const char* key) {
    if (!relay.is_object() || !relay.contains(key))
        return {};
    return QString::fromStdString(relay_text(relay.at(key))).trimmed();
}

QString model_for(const FieldValues& vals, const RelayRecord& relay) {
    const QString chosen = vals.value(QStringLiteral("chat_model")).trimmed();
    if (!chosen.isEmpty())
        return chosen;
    const QString vision = relay_field(relay, "vision_model");
    if (!vision.isEmpty())
        return vision;
    if (!relay.is_object() || !relay.contains("chat_model"))
        return FALLBACK_MODEL;
    return relay_field(relay, "chat_model");
}

std::filesystem::path fs_path(const QString& path) {
#ifdef Q_OS_WIN
    return std::filesystem::path(path.toStdWString());
#else
    return std::filesystem::path(QFile::encodeName(path).toStdString());
#endif
}

// Makes the written bytes durable before the rename makes them the table.
bool sync_to_disk(QFile& file) {
#ifdef Q_OS_WIN
    return ::_commit(file.handle()) == 0;
#else
    return ::fsync(file.handle()) == 0;
#endif
}

QString error_text(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("未知错误");
    }
}

// One image, on a pool thread.
QString one(JobContext& job, const APIClient& client, const QString& model, const QString& prompt,
            qsizetype index, const QString& path) {
    job.checkpoint();
    job.log(QStringLiteral("处理图片 #%1：%2").arg(index + 1).arg(QFileInfo(path).fileName()));
    QString answer = client.vision(model, prompt, path);
    if (answer.isEmpty())
        throw OperationFailed(QStringLiteral("接口未返回识别结果"));
    return answer;
}

int progress(int processed, int total) {
    return 25 + static_cast<int>(static_cast<double>(processed) / total * 70.0);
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
        if (blank_pending)
            collapsed.append(u' ');
        blank_pending = false;
        collapsed.append(c);
    }
    QString result;
    result.reserve(collapsed.size());
    for (qsizetype i = 0; i < collapsed.size(); ++i) {
        if (collapsed.at(i) == u' ' && i > 0 && i + 1 < collapsed.size() &&
            is_cjk(collapsed.at(i - 1)) && is_cjk(collapsed.at(i + 1)))
            continue;
        result.append(collapsed.at(i));
    }
    return result;
}

QString csv_record(const QStringList& fields) {
    QStringList written;
    written.reserve(fields.size());
    for (const QString& field : fields) {
        if (field.contains(u',') || field.contains(u'"') || field.contains(u'\r') ||
            field.contains(u'\n')) {
            QString quoted = field;
            quoted.replace(QStringLiteral("\""), QStringLiteral("\"\""));
            written.append(u'"' + quoted + u'"');
        } else {
            written.append(field);
        }
    }
    return written.join(u',') + QStringLiteral("\r\n");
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
    auto line_of = [&](qsizetype at) { return text.left(at).count(u'\n') + 1; };

    const qsizetype n = text.size();
    for (qsizetype i = 0; i < n; ++i) {
        const QChar c = text.at(i);
        const bool line_break = c == u'\r' || c == u'\n';
        if (line_break && c == u'\r' && i + 1 < n && text.at(i + 1) == u'\n' &&
            state != State::Quoted)
            ++i;  // CR LF ends a record once
        switch (state) {
            case State::FieldStart:
                if (c == u'"')
                    state = State::Quoted;
                else if (c == u',')
                    end_field();
                else if (line_break) {
                    if (!record.isEmpty())
                        end_record();  // otherwise an empty line, which holds no record
                } else {
                    field.append(c);
                    state = State::Unquoted;
                }
                break;
            case State::Unquoted:
                if (c == u',')
                    end_field();
                else if (line_break)
                    end_record();
                else
                    field.append(c);
                break;
            case State::Quoted:
                if (c == u'"')
                    state = State::QuoteInQuoted;
                else
                    field.append(c);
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
                        QStringLiteral("第 %1 行：引号结束后还有其他字符").arg(line_of(i)));
                }
                break;
        }
    }
    if (state == State::Quoted)
        throw OperationFailed(QStringLiteral("第 %1 行：引号没有闭合").arg(line_of(n)));
    if (state != State::FieldStart || !record.isEmpty())
        end_record();
    return records;
}

ImageToTextTable::ImageToTextTable(QString target) : _target(std::move(target)) {}

void ImageToTextTable::load() {
    _rows.clear();
    _index.clear();
    if (!QFileInfo::exists(_target))
        return;
    auto unreadable = [this](const QString& reason) {
        return OperationFailed(
            QStringLiteral("无法读取已有的结果表 %1：%2。为免覆盖其中的内容，任务未开始；"
                           "请将该文件另存为 UTF-8 编码的 CSV，或选择其他输出文件。")
                .arg(shown(_target), reason));
    };
    QFile file(_target);
    if (!file.open(QIODevice::ReadOnly))
        throw unreadable(file.errorString());
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw unreadable(file.errorString());
    QStringDecoder decoder(QStringDecoder::Utf8);  // drops a leading byte-order mark
    const QString text = decoder(bytes);
    if (decoder.hasError())
        throw unreadable(QStringLiteral("文件不是 UTF-8 编码"));
    std::vector<QStringList> records;
    try {
        records = parse_csv(text);
    } catch (const OperationFailed& e) {
        throw unreadable(e.message());
    }
    if (records.empty())
        return;
    // A file without both columns is someone else's table: rewriting it
    // would throw its rows away.
    const QStringList& header = records.front();
    const qsizetype name_at = header.lastIndexOf(name_column());
    const qsizetype result_at = header.lastIndexOf(result_column());
    if (name_at < 0 || result_at < 0)
        throw unreadable(
            QStringLiteral("表头缺少“%1”或“%2”列").arg(name_column(), result_column()));
    for (std::size_t r = 1; r < records.size(); ++r) {
        const QStringList& record = records[r];
        const QString name = record.value(name_at);
        if (name.trimmed().isEmpty())
            continue;
        _rows.push_back({name, normalize_result(record.value(result_at))});
    }
    _rebuild_index();
}

void ImageToTextTable::_rebuild_index() {
    _index.clear();
    for (qsizetype i = 0; i < static_cast<qsizetype>(_rows.size()); ++i)
        _index.insert(_rows[static_cast<std::size_t>(i)].name.trimmed(), i);
}

std::optional<ImageToTextTable::Change> ImageToTextTable::record_table_row(const QString& name,
                                                                           const QString& result) {
    const QString key = name.trimmed();
    const QString text = normalize_result(result);
    if (text.isEmpty())
        return std::nullopt;
    const auto known = _index.constFind(key);
    if (known != _index.constEnd()) {
        Row& row = _rows[static_cast<std::size_t>(*known)];
        if (!row.result.trimmed().isEmpty())
            return std::nullopt;  // the first result stays
        Change change{*known, false, row.result};
        row.result = text;
        return change;
    }
    const auto position = static_cast<qsizetype>(_rows.size());
    _rows.push_back({key, text});
    _index.insert(key, position);
    return Change{position, true, {}};
}

void ImageToTextTable::undo(const Change& change) {
    if (change.position < 0 || change.position >= static_cast<qsizetype>(_rows.size()))
        return;
    if (change.appended) {
        _rows.erase(_rows.begin() + change.position);
        _rebuild_index();
    } else {
        _rows[static_cast<std::size_t>(change.position)].result = change.previous;
    }
}

void ImageToTextTable::write_table() {
    std::lock_guard lock(_write_lock);
    QString content = csv_record({name_column(), result_column()});
    for (const Row& row : _rows)
        if (!row.result.trimmed().isEmpty())
            content += csv_record({row.name, row.result});
    const QByteArray bytes = UTF8_BOM + content.toUtf8();

    const QString temporary = temporary_path();
    QFile file(temporary);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw OperationFailed(QStringLiteral("无法写入结果表的临时文件 %1：%2")
                                  .arg(shown(temporary), file.errorString()));
    const bool written = file.write(bytes) == bytes.size() && file.flush() && sync_to_disk(file);
    const QString reason = file.errorString();
    file.close();
    if (!written || file.error() != QFileDevice::NoError) {
        QFile::remove(temporary);
        throw OperationFailed(
            QStringLiteral("无法写入结果表的临时文件 %1：%2").arg(shown(temporary), reason));
    }
    std::error_code error;
    std::filesystem::rename(fs_path(temporary), fs_path(_target), error);
    if (error) {
        QFile::remove(temporary);
        throw OperationFailed(
            QStringLiteral("无法替换结果表 %1：%2")
                .arg(shown(_target),
                     QString::fromLocal8Bit(QByteArray::fromStdString(error.message()))));
    }
}

QString image_to_text(JobContext& job, const FieldValues& vals) {
    JobApi api = job.api();
    if (!api.client)
        return job.demo(DEMO_LABEL);

    const QString input = vals.value(QStringLiteral("input"));
    const QStringList images = image_inputs(input);
    if (images.isEmpty())
        throw OperationFailed(
            QStringLiteral("未找到可处理的图片，请选择 PNG、JPG、JPEG、WEBP 或 BMP 文件。"));

    const QString model = model_for(vals, api.relay);
    const int workers = thread_bound(vals.value(QStringLiteral("threads")));
    const QString prompt = vals.value(QStringLiteral("prompt"));
    const QString output = vals.value(QStringLiteral("output"));
    const QString target =
        output.isEmpty() ? QDir(job.output_dir()).filePath(DEFAULT_TABLE) : output;
    const QFileInfo input_info(input);
    const QString done_folder = input_info.isDir() ? QDir(input).filePath(DONE_FOLDER)
                                                   : input_info.dir().filePath(DONE_FOLDER);
    const QString target_folder = QFileInfo(target).absolutePath();
    if (!QDir().mkpath(target_folder))
        throw OperationFailed(QStringLiteral("无法创建输出文件夹：%1").arg(shown(target_folder)));

    const int total = static_cast<int>(images.size());
    job.log(QStringLiteral("开始图生文：共 %1 张图片，模型：%2，并发：%3，输出：%4")
                .arg(QString::number(total), model, QString::number(workers), shown(target)));

    ImageToTextTable table(target);
    table.load();
    table.write_table();

    const APIClient& client = *api.client;
    // Declared after everything its tasks use, so that it is closed first.
    WorkerPool<QString> pool("pavro-vision", static_cast<std::size_t>(std::min(workers, total)));
    for (qsizetype i = 0; i < images.size(); ++i) {
        pool.submit([&job, &client, &model, &prompt, i, path = images.at(i)] {
            return one(job, client, model, prompt, i, path);
        });
    }

    int processed = 0;
    bool stop_seen = false;
    QStringList failures;
    while (std::optional<WorkerPool<QString>::Completed> done = pool.next_completed()) {
        if (job.stop_requested()) {
            stop_seen = true;
            pool.cancel_pending();
        }
        if (done->cancelled)
            continue;
        const QString path = images.at(static_cast<qsizetype>(done->index));
        const QString name = QFileInfo(path).fileName();
        const auto number = static_cast<qsizetype>(done->index) + 1;
        auto fail = [&](const QString& reason) {
            failures.append(QStringLiteral("%1: %2").arg(name, reason));
            job.log(
                QStringLiteral("图片 #%1 处理失败：%2，原因：%3").arg(number).arg(name, reason));
        };

        if (done->value) {
            const std::optional<ImageToTextTable::Change> change =
                table.record_table_row(stem_of(name), *done->value);
            // The row reaches the disk before the image leaves its folder, so
            // a table that cannot be written never costs an answer.
            if (change)
                table.write_table();
            try {
                const QString moved = job._move_completed_input(path, done_folder);
                job.log(QStringLiteral("图片 #%1 处理成功：%2，已移动到：%3")
                            .arg(number)
                            .arg(name, shown(moved)));
            } catch (...) {
                if (change)
                    table.undo(*change);  // the image stays, so it is sent again next time
                fail(error_text(std::current_exception()));
            }
        } else {
            try {
                std::rethrow_exception(done->error);
            } catch (const JobInterrupted&) {
                stop_seen = true;
                continue;
            } catch (...) {
                fail(error_text(std::current_exception()));
            }
        }

        ++processed;
        table.write_table();
        job.ui_status(
            QStringLiteral("图生文 %1/%2，并发 %3").arg(processed).arg(total).arg(workers),
            progress(processed, total));
    }

    if (stop_seen) {
        const QString message = QStringLiteral("图生文已停止，已处理 %1 张，未执行 %2 张")
                                    .arg(processed)
                                    .arg(total - processed);
        job.ui_status(message, progress(processed, total));
        throw JobInterrupted(message);
    }
    if (!failures.isEmpty()) {
        throw OperationFailed(QStringLiteral("图生文完成 %1/%2，失败内容已写入：%3；")
                                  .arg(QString::number(total - failures.size()),
                                       QString::number(total), shown(target)) +
                              failures.mid(0, 5).join(QStringLiteral("；")));
    }
    return QStringLiteral("图生文完成，结果已保存：%1").arg(shown(target));
}

}  // namespace pavro
