// The image-to-text job: input images, model and thread bound, the vision
// pool and the completion loop that records, moves and reports each image as
// its answer arrives.
#include "desktop_app/tools/image_to_text.h"

#include "backend/errors.h"
#include "backend/relay_catalog.h"
#include "desktop_app/jobs/job_errors.h"
#include "desktop_app/jobs/worker_pool.h"
#include "desktop_app/tools/rewrite_pacer.h"
#include "desktop_app/tools/tool_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

namespace pavro {
namespace {

QString shown(const QString& path) {
    return QDir::toNativeSeparators(path);
}

const QString DONE_FOLDER = QStringLiteral("已读取");
const QString DEFAULT_TABLE = QStringLiteral("图生文结果.csv");
const QString DEMO_LABEL = QStringLiteral("图生文");
const QString FALLBACK_MODEL = QStringLiteral("gpt-4o-mini");

// File names compared lower-cased, code point by code point; names that
// differ only in case keep a fixed order.
bool name_less(const QString& a, const QString& b) {
    const QList<uint> la = a.toLower().toUcs4();
    const QList<uint> lb = b.toLower().toUcs4();
    if (la != lb) {
        return std::lexicographical_compare(la.begin(), la.end(), lb.begin(), lb.end());
    }
    return a < b;
}

// The image files named by `input`: the file itself, or the files directly
// inside the folder. Folders are left out even when their names look like
// images: sent as an image, a folder would be answered without any picture.
QStringList image_inputs(const QString& input) {
    const QFileInfo info(input);
    QStringList found;
    if (info.isFile()) {
        if (is_image_file_name(info.fileName())) {
            found.append(info.filePath());
        }
        return found;
    }
    if (!info.isDir()) {
        return found;
    }
    QStringList names =
        QDir(input).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::NoSort);
    names.removeIf([](const QString& name) { return !is_image_file_name(name); });
    std::sort(names.begin(), names.end(), name_less);
    const QDir folder(input);
    for (const QString& name : names) {
        found.append(folder.filePath(name));
    }
    return found;
}

int thread_bound(const QString& text) {
    if (text.isEmpty()) {
        return IMAGE_TO_TEXT_DEFAULT_WORKERS;
    }
    const std::optional<long long> value = whole_number(text);
    if (!value) {
        throw OperationFailed(QStringLiteral("线程数必须是数字"));
    }
    return static_cast<int>(std::clamp<long long>(*value, 1, IMAGE_TO_TEXT_MAX_WORKERS));
}

QString model_for(const FieldValues& vals, const RelayRecord& relay) {
    const QString chosen = vals.value(QStringLiteral("chat_model")).trimmed();
    if (!chosen.isEmpty()) {
        return chosen;
    }
    const QString vision = relay_field(relay, "vision_model").trimmed();
    if (!vision.isEmpty()) {
        return vision;
    }
    if (!relay.is_object() || !relay.contains("chat_model")) {
        return FALLBACK_MODEL;
    }
    return relay_field(relay, "chat_model").trimmed();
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
    const JobItem item = job.item_started(QFileInfo(path).fileName());
    job.log(QStringLiteral("处理图片 #%1：%2").arg(index + 1).arg(QFileInfo(path).fileName()));
    QString answer = client.vision(model, prompt, path);
    if (answer.isEmpty()) {
        throw OperationFailed(QStringLiteral("接口未返回识别结果"));
    }
    return answer;
}

int progress(int processed, int total) {
    return 25 + static_cast<int>(static_cast<double>(processed) / total * 70.0);
}

// The job thread's side of the images: rows, moves, log lines and progress.
// An answer's row is recorded at once but reaches the disk together with
// the rows of the other answers of a while (RewritePacer), so that a large
// table is not rewritten once per image; its image leaves the input folder
// only after that write, so that a table that cannot be written, or a kill
// in between, never costs an answer: the image is still there for the next
// run.
class Settlement {
  public:
    Settlement(JobContext& job, ImageToTextTable& table, const QStringList& images,
               const QString& done_folder, int workers)
        : _job(job),
          _table(table),
          _images(images),
          _done_folder(done_folder),
          _total(static_cast<int>(images.size())),
          _workers(workers) {}

    // The table as read at the start, written before any request.
    void write_start() {
        _pacer.wrote(RewritePacer::Clock::now());
        _table.write_table();
    }

    void take(CompletedBatch<QString>& batch, WorkerPool<QString>& pool) {
        for (WorkerPool<QString>::Completed& done : batch) {
            if (_job.stop_requested()) {
                _stop_seen = true;
                pool.cancel_pending();
            }
            if (!done.cancelled) {
                _take(done);
            }
        }
        if (!_waiting.empty() && !_pacer.pending()) {
            flush();  // nothing to write first: the images may leave at once
        } else if (_pacer.ready(RewritePacer::Clock::now())) {
            flush();
        }
    }

    // By when the answers taken so far must be on the disk.
    std::optional<RewritePacer::Clock::time_point> due() const {
        return _waiting.empty() ? std::nullopt : _pacer.due();
    }

    // Writes the rows recorded since the last write, then moves their
    // images. A failed write ends the job: its images stay where they are.
    void flush() {
        if (_pacer.pending()) {
            _pacer.wrote(RewritePacer::Clock::now());
            _table.write_table();
        }
        std::vector<ImageToTextTable::Change> taken_back;
        for (const Waiting& waiting : _waiting) {
            const QString path = _images.at(waiting.index);
            const QString name = QFileInfo(path).fileName();
            try {
                const QString moved = _job._move_completed_input(path, _done_folder);
                _job.log(QStringLiteral("图片 #%1 处理成功：%2，已移动到：%3")
                             .arg(waiting.index + 1)
                             .arg(name, shown(moved)));
            } catch (...) {
                if (waiting.change) {
                    taken_back.push_back(*waiting.change);  // the image stays, so it is sent again
                }
                _fail(waiting.index, error_text(std::current_exception()));
            }
            _count();
        }
        _waiting.clear();
        if (!taken_back.empty()) {
            _table.undo(taken_back);
            _pacer.changed();
        }
    }

    // The last flush, and the write of the rows its failed moves took back.
    void finish() {
        flush();
        if (_pacer.pending()) {
            flush();
        }
    }

    int processed() const { return _processed; }
    int recorded() const { return _processed - static_cast<int>(_failures.size()); }
    bool stop_seen() const { return _stop_seen; }
    const QStringList& failures() const { return _failures; }
    const QStringList& failed_names() const { return _failed_names; }

  private:
    struct Waiting {
        qsizetype index = 0;
        std::optional<ImageToTextTable::Change> change;
    };

    void _take(WorkerPool<QString>::Completed& done) {
        const auto index = static_cast<qsizetype>(done.index);
        if (done.value) {
            const QString name = QFileInfo(_images.at(index)).fileName();
            Waiting waiting{index, _table.record_table_row(file_stem(name), *done.value)};
            if (waiting.change) {
                _pacer.changed();
            }
            _waiting.push_back(std::move(waiting));
            return;
        }
        try {
            std::rethrow_exception(done.error);
        } catch (const JobInterrupted&) {
            _stop_seen = true;
            return;
        } catch (...) {
            _fail(index, error_text(std::current_exception()));
        }
        _count();
    }

    void _fail(qsizetype index, const QString& reason) {
        const QString name = QFileInfo(_images.at(index)).fileName();
        _job.item_failed(_images.at(index));
        _failed_names.append(name);
        _failures.append(QStringLiteral("%1: %2").arg(name, reason));
        _job.log(
            QStringLiteral("图片 #%1 处理失败：%2，原因：%3").arg(index + 1).arg(name, reason));
    }

    void _count() {
        ++_processed;
        _job.ui_status(
            QStringLiteral("图生文 %1/%2，并发 %3").arg(_processed).arg(_total).arg(_workers),
            progress(_processed, _total));
    }

    JobContext& _job;
    ImageToTextTable& _table;
    const QStringList& _images;
    const QString& _done_folder;
    int _total;
    int _workers;
    RewritePacer _pacer;
    std::vector<Waiting> _waiting;  // answered, recorded, not yet moved
    int _processed = 0;
    bool _stop_seen = false;
    QStringList _failures;
    QStringList _failed_names;
};

}  // namespace

QString image_to_text(JobContext& job, const FieldValues& vals) {
    JobApi api = job.api();
    if (!api.client) {
        return job.demo(DEMO_LABEL);
    }

    const QString input = vals.value(QStringLiteral("input"));
    const QStringList found = image_inputs(input);
    if (found.isEmpty()) {
        throw OperationFailed(
            QStringLiteral("未找到可处理的图片，请选择 PNG、JPG、JPEG、WEBP 或 BMP 文件。"));
    }
    // A retry sends the images that failed and are still in the input; their
    // answers join the same table.
    const QStringList images = retried_items(found, job.retry_items());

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
    make_output_folder(target_folder);

    const int total = static_cast<int>(images.size());
    job.plan_items(total);
    job.log(QStringLiteral("开始图生文：共 %1 张图片，模型：%2，并发：%3，输出：%4")
                .arg(QString::number(total), model, QString::number(workers), shown(target)));

    ImageToTextTable table(target);
    table.load();
    Settlement settlement(job, table, images, done_folder, workers);
    settlement.write_start();

    const APIClient& client = *api.client;
    run_paced_completion_loop<QString>(
        "pavro-vision", static_cast<std::size_t>(workers), static_cast<std::size_t>(images.size()),
        [&job, &client, &model, &prompt, &images](std::size_t i) {
            const auto at = static_cast<qsizetype>(i);
            return one(job, client, model, prompt, at, images.at(at));
        },
        [&settlement](CompletedBatch<QString>& batch, WorkerPool<QString>& pool) {
            settlement.take(batch, pool);
        },
        [&settlement] { return settlement.due(); });
    settlement.finish();
    const int processed = settlement.processed();
    const QStringList& failures = settlement.failures();

    if (settlement.stop_seen()) {
        const QString message = QStringLiteral("图生文已停止，已处理 %1 张，未执行 %2 张")
                                    .arg(processed)
                                    .arg(total - processed);
        job.ui_status(message, progress(processed, total));
        throw JobInterrupted(message);
    }
    job.count_items({processed - failures.size(), failures.size(), 0});
    if (!failures.isEmpty()) {
        // The table holds the answers only: the failed images are named here
        // and wait in the input folder for the next run or a retry.
        throw ItemsFailed(
            QStringLiteral(
                "图生文完成 %1/%2，结果已写入：%3；失败 %4 张，图片留在原处，可再次运行重试：")
                    .arg(QString::number(settlement.recorded()), QString::number(total),
                         shown(target), QString::number(failures.size())) +
                failures.mid(0, 5).join(QStringLiteral("；")),
            settlement.failed_names());
    }
    return QStringLiteral("图生文完成，结果已保存：%1").arg(shown(target));
}

}  // namespace pavro
