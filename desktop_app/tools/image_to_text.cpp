// The image-to-text job: input images, model and thread bound, the vision
// pool and the completion loop that records, moves and reports each image as
// its answer arrives.
#include "desktop_app/tools/image_to_text.h"

#include "backend/errors.h"
#include "backend/relay_catalog.h"
#include "desktop_app/jobs/job_errors.h"
#include "desktop_app/jobs/worker_pool.h"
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

// The job thread's side of one image: its row, its move, its log line and
// the progress.
struct Settlement {
    JobContext& job;
    ImageToTextTable& table;
    const QStringList& images;
    const QString& done_folder;
    int total;
    int workers;
    int processed = 0;
    bool stop_seen = false;
    QStringList failures;

    void settle(WorkerPool<QString>::Completed& done) {
        const QString path = images.at(static_cast<qsizetype>(done.index));
        const QString name = QFileInfo(path).fileName();
        const auto number = static_cast<qsizetype>(done.index) + 1;
        auto fail = [&](const QString& reason) {
            failures.append(QStringLiteral("%1: %2").arg(name, reason));
            job.log(
                QStringLiteral("图片 #%1 处理失败：%2，原因：%3").arg(number).arg(name, reason));
        };

        if (done.value) {
            const std::optional<ImageToTextTable::Change> change =
                table.record_table_row(file_stem(name), *done.value);
            // The row reaches the disk before the image leaves its folder, so
            // a table that cannot be written never costs an answer.
            if (change) {
                table.write_table();
            }
            try {
                const QString moved = job._move_completed_input(path, done_folder);
                job.log(QStringLiteral("图片 #%1 处理成功：%2，已移动到：%3")
                            .arg(number)
                            .arg(name, shown(moved)));
            } catch (...) {
                if (change) {
                    table.undo(*change);  // the image stays, so it is sent again next time
                }
                fail(error_text(std::current_exception()));
            }
        } else {
            try {
                std::rethrow_exception(done.error);
            } catch (const JobInterrupted&) {
                stop_seen = true;
                return;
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
};

}  // namespace

QString image_to_text(JobContext& job, const FieldValues& vals) {
    JobApi api = job.api();
    if (!api.client) {
        return job.demo(DEMO_LABEL);
    }

    const QString input = vals.value(QStringLiteral("input"));
    const QStringList images = image_inputs(input);
    if (images.isEmpty()) {
        throw OperationFailed(
            QStringLiteral("未找到可处理的图片，请选择 PNG、JPG、JPEG、WEBP 或 BMP 文件。"));
    }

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
    job.log(QStringLiteral("开始图生文：共 %1 张图片，模型：%2，并发：%3，输出：%4")
                .arg(QString::number(total), model, QString::number(workers), shown(target)));

    ImageToTextTable table(target);
    table.load();
    table.write_table();

    const APIClient& client = *api.client;
    Settlement settlement{job, table, images, done_folder, total, workers, 0, false, {}};
    run_completion_loop<QString>(
        "pavro-vision", static_cast<std::size_t>(workers), static_cast<std::size_t>(images.size()),
        [&job, &client, &model, &prompt, &images](std::size_t i) {
            const auto at = static_cast<qsizetype>(i);
            return one(job, client, model, prompt, at, images.at(at));
        },
        [&job, &settlement](CompletedBatch<QString>& batch, WorkerPool<QString>& pool) {
            for (WorkerPool<QString>::Completed& done : batch) {
                if (job.stop_requested()) {
                    settlement.stop_seen = true;
                    pool.cancel_pending();
                }
                if (!done.cancelled) {
                    settlement.settle(done);
                }
            }
        });
    const int processed = settlement.processed;
    const bool stop_seen = settlement.stop_seen;
    const QStringList& failures = settlement.failures;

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
