// Format conversion: the input list, the per-file decode/convert/encode step
// and the counted loop that reports each file.
#include "desktop_app/tools/convert_images.h"

#include "backend/errors.h"
#include "backend/file_io.h"
#include "desktop_app/jobs/job_errors.h"
#include "desktop_app/jobs/worker_pool.h"
#include "desktop_app/tools/tool_support.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QImageWriter>
#include <QThread>

#include <algorithm>
#include <map>
#include <memory>

namespace pavro {
namespace {

// One converted image, encoded and already written and flushed to a
// temporary file beside its usual target, so that the job thread has only
// the rename left.
struct Converted {
    QByteArray bytes;
    std::shared_ptr<AtomicFile> file;
};

// More threads than this gain little on the image library's codecs and cost
// the memory of one decoded image each.
constexpr int MAX_CONVERT_THREADS = 4;

QString _result_line(int count, const QString& out) {
    return QStringLiteral("格式转换完成，共输出 %1 个文件到 %2")
        .arg(QString::number(count), QDir::toNativeSeparators(QDir::cleanPath(out)));
}

}  // namespace

QString conversion_format(const QString& text) {
    return text.toLower().replace(QStringLiteral("jpg"), QStringLiteral("jpeg"));
}

QString conversion_suffix(const QString& format) {
    return format == QStringLiteral("jpeg") ? QStringLiteral(".jpg") : u'.' + format;
}

QString convert_images(JobContext& job, const FieldValues& vals) {
    QString out = vals.value(QStringLiteral("output"));
    if (out.isEmpty()) {
        out = job.output_dir();
    }
    make_output_folder(out);

    const QString format = conversion_format(vals.contains(QStringLiteral("format"))
                                                 ? vals.value(QStringLiteral("format"))
                                                 : QStringLiteral("png"));
    const QString suffix = conversion_suffix(format);
    const QByteArray encoder = format.toUpper().toUtf8();
    // The format name becomes part of every target name; only a name the
    // image library can write is ever joined into a path.
    const bool writable =
        !format.isEmpty() && QImageWriter::supportedImageFormats().contains(format.toUtf8());
    const bool to_rgb = format == QStringLiteral("jpeg");

    const QStringList walked = walked_image_files(vals.value(QStringLiteral("input")));
    if (walked.isEmpty()) {
        return _result_line(0, out);
    }
    // A retry converts only the files that failed, but names their results
    // as the whole walk would, so that they land where the first run would
    // have put them.
    TargetPlan plan(walked, out, suffix);
    QStringList inputs = retried_items(walked, job.retry_items());
    const QStringList superseded = plan.superseded(walked, inputs);
    for (const QString& source : superseded) {
        job.log(QStringLiteral("不再转换 %1：后面同名图片的结果已占用它的目标文件")
                    .arg(QFileInfo(source).fileName()));
        inputs.removeOne(source);
    }
    const qsizetype n = inputs.size();
    job.plan_items(n);
    if (n == 0) {
        return items_result(job, {0, 0, superseded.size()}, _result_line(0, out), {});
    }

    // Decoding and encoding, the costly part, run on a small pool; the job
    // thread takes the results in walk order and alone decides each target,
    // writes it and logs, so that the log, the counts and which of two
    // results of one name survives are those of a conversion one by one.
    const std::size_t threads = static_cast<std::size_t>(
        std::clamp<qsizetype>(std::min(QThread::idealThreadCount(), MAX_CONVERT_THREADS), 1, n));
    // Encoded results wait in memory until their turn: a few beyond the
    // pool's own keep it busy without holding the whole folder.
    const qsizetype ahead = static_cast<qsizetype>(threads) + 2;
    WorkerPool<Converted> pool("pavro-convert", threads);
    qsizetype submitted = 0;
    const auto submit_until = [&](qsizetype limit) {
        for (; submitted < std::min(limit, n); ++submitted) {
            pool.submit(
                [&job, &inputs, &encoder, &out, &suffix, writable, to_rgb, &format, i = submitted] {
                    // Pause holds the pool here too; after a stop no further image is read.
                    job.checkpoint();
                    if (!writable) {
                        throw OperationFailed(QStringLiteral("不支持的目标格式：%1").arg(format));
                    }
                    QImage image = read_image(inputs.at(i));
                    // JPEG holds no alpha or palette: 8-bit RGB with the alpha
                    // dropped. An opaque 32-bit image (what a PNG without alpha
                    // decodes to) goes to the encoder as it is: it reads the
                    // same three bytes a pixel, line by line, with no second
                    // copy of the whole image.
                    if (to_rgb && image.format() != QImage::Format_RGB888 &&
                        image.format() != QImage::Format_RGB32) {
                        image = std::move(image).convertToFormat(QImage::Format_RGB888);
                    }
                    Converted converted{encode_image(image, encoder), nullptr};
                    // The flush to the disk is the slow part of a write: done
                    // here, side by side, the job thread only renames.
                    converted.file = std::make_shared<AtomicFile>(
                        QDir(out).filePath(file_stem(QFileInfo(inputs.at(i)).fileName()) + suffix));
                    converted.file->write(converted.bytes);
                    converted.file->flush();
                    return converted;
                });
        }
    };
    submit_until(ahead);

    std::map<std::size_t, WorkerPool<Converted>::Completed> finished;
    int count = 0;
    QStringList failed_names;
    for (qsizetype i = 1; i <= n; ++i) {
        job.checkpoint();
        const auto turn = static_cast<std::size_t>(i - 1);
        while (!finished.contains(turn)) {
            std::optional<WorkerPool<Converted>::Completed> completed = pool.next_completed();
            finished.emplace(completed->index, std::move(*completed));
        }
        WorkerPool<Converted>::Completed result = std::move(finished.at(turn));
        finished.erase(turn);
        submit_until(i + ahead);

        const QString& source = inputs.at(i - 1);
        const QString name = QFileInfo(source).fileName();
        const JobItem item = job.item_started(name);
        try {
            if (!result.value) {
                std::rethrow_exception(result.error);
            }
            TargetPlan::Target target = plan.target_for(source);
            // Through a temporary file that replaces the target in one step,
            // so that a failed save never leaves a half-written file, nor
            // destroys the source when the target is the source itself. A
            // renamed result is published under a name nobody holds: a file
            // that appeared there meanwhile is not replaced either.
            if (target.spared.isEmpty()) {
                result.value->file->commit();
            } else {
                int tries = 0;
                target.path = result.value->file->commit_new([&](int attempt) {
                    tries = attempt;
                    return plan.renamed(source, attempt);
                });
                plan.took(source, tries);
            }
            ++count;
            job.image_written(target.path);
            if (!target.spared.isEmpty()) {
                job.log(QStringLiteral("%1 的结果另存为 %2，以免覆盖原图 %3")
                            .arg(name, QFileInfo(target.path).fileName(),
                                 QFileInfo(target.spared).fileName()));
            }
        } catch (const JobInterrupted&) {
            throw;
        } catch (const std::exception& e) {
            job.log(QStringLiteral("转换跳过 %1：%2").arg(name, QString::fromUtf8(e.what())));
            job.item_failed(source);
            failed_names.append(name);
        }
        job.ui_status(QStringLiteral("转换 %1/%2").arg(i).arg(n),
                      static_cast<int>(static_cast<double>(i) / static_cast<double>(n) * 95.0));
    }
    return items_result(job, {count, failed_names.size(), superseded.size()},
                        _result_line(count, out), failed_names);
}

}  // namespace pavro
