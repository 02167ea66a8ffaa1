// Listing images: the per-image decode / colour / scale / canvas / encode
// step, and the counted loop that writes the results and the report.
#include "desktop_app/tools/listing_images.h"

#include "backend/errors.h"
#include "backend/file_io.h"
#include "desktop_app/jobs/job_errors.h"
#include "desktop_app/jobs/worker_pool.h"
#include "desktop_app/tools/jpeg_layout.h"
#include "desktop_app/tools/listing_checks.h"
#include "desktop_app/tools/tool_support.h"

#include <QColorSpace>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QPainter>
#include <QThread>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

namespace pavro {
namespace {

// When fitting the size cap would take either side below this, _prepare gives the image up with an
// error.
constexpr int SMALLEST_SIDE = 16;
// The first quality tried for a lossy format, unless the preset's floor is higher.
constexpr int START_QUALITY = 90;
constexpr int QUALITY_STEP = 5;
// Applied to both sides, so each pass keeps about 81% of the pixels.
constexpr double SHRINK_STEP = 0.9;
// "仅检查" looks at the pixels of an image decoded at most this long: the
// edge and product shares hardly change, and large JPEGs decode at 1/8.
constexpr int CHECK_SIDE = 1024;
// Two workers, as format conversion: each holds one decoded image.
constexpr int LISTING_THREADS = 2;

// Averages the outermost ring: a 4×3 image gives 4 + 2 + 4 = 10 pixels. The image must be 32-bit,
// since lines are read as QRgb, and not empty, or `count` would be zero in the division. Alpha is
// ignored, so _prepare asks only for opaque pictures.
QColor _edge_colour(const QImage& image) {
    const int w = image.width();
    const int h = image.height();
    qint64 r = 0;
    qint64 g = 0;
    qint64 b = 0;
    qint64 count = 0;
    const auto add = [&](QRgb pixel) {
        r += qRed(pixel);
        g += qGreen(pixel);
        b += qBlue(pixel);
        ++count;
    };
    for (int y = 0; y < h; ++y) {
        const auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
        if (y == 0 || y == h - 1) {
            for (int x = 0; x < w; ++x) {
                add(line[x]);
            }
        } else {
            add(line[0]);
            add(line[w - 1]);
        }
    }
    return QColor(static_cast<int>(r / count), static_cast<int>(g / count),
                  static_cast<int>(b / count));
}

// The edge colour and the listing checks read scan lines as QRgb, so every image passes through
// here first. The three accepted formats come back as they are; a greyscale image, for example,
// becomes RGB32, and other formats with alpha become premultiplied.
QImage _as_32_bit(QImage image) {
    switch (image.format()) {
        case QImage::Format_RGB32:
        case QImage::Format_ARGB32:
        case QImage::Format_ARGB32_Premultiplied:
            return image;
        default: {
            const QImage::Format wide = image.hasAlphaChannel()
                                            ? QImage::Format_ARGB32_Premultiplied
                                            : QImage::Format_RGB32;
            return std::move(image).convertToFormat(wide);
        }
    }
}

// ---- One image ----

struct Outcome {
    // The size as shown, after any rotation, even when the pixels were decoded smaller.
    QSize original_size;
    QString original_format;
    ListingColour colour;
    QSize result_size;
    qint64 result_bytes = -1;  // -1 when nothing was written ("仅检查")
    std::vector<ListingVerdict> verdicts;
    QStringList notes;  // what the file was given or had to give up
    // Unset after a check. Otherwise it holds the encoded bytes, flushed by the worker, until the
    // job thread commits them under their final name.
    std::shared_ptr<AtomicFile> file;
};

// The size the picture takes on the canvas: as large as the canvas allows,
// but above the source's own size only for a fixed canvas, which the
// marketplace asks for as a minimum.
QSize _content_size(QSize source, const ListingCanvas& canvas) {
    const double w = source.width();
    const double h = source.height();
    // The tighter side decides. A 1000×500 source on a fixed 800×800 canvas gets min(0.8, 1.6) and
    // becomes 800×400. With a free canvas of width 1600, 3000×2000 becomes 1600×1067, and 800×600
    // stays as it is.
    const double scale = canvas.fixed ? std::min(canvas.width / w, canvas.height / h)
                                      : std::min(1.0, canvas.width / std::max(w, h));
    // The lower bound of 1 keeps very thin pictures alive: 10000×3 at a tenth would otherwise
    // round to a height of 0.
    QSize size(std::max(1, static_cast<int>(std::lround(w * scale))),
               std::max(1, static_cast<int>(std::lround(h * scale))));
    if (canvas.fixed) {
        size = size.boundedTo(QSize(canvas.width, canvas.height));
    }
    return size;
}

// Borrows the free-canvas rule of _content_size, where only the width counts, as the limit of the
// longest side: 2048×1000 within 1024 becomes 1024×500.
QSize _fit_within(QSize source, int side) {
    if (source.width() <= side && source.height() <= side) {
        return source;
    }
    return _content_size(source, ListingCanvas{false, side, 0});
}

// `image` may be a reduced copy, so code that needs the source's dimensions must take `oriented`,
// not image.size().
struct Decoded {
    QImage image;
    QByteArray format;  // the reader's name: "jpeg", "png", ...
    QSize oriented;     // the source's size as it is shown
    // Noted from the file's segments, because the decoded image is already RGB and no longer shows
    // it.
    bool cmyk = false;
};

// Decodes `bytes` upright, a JPEG at the smallest of 1/8, 1/4 and 1/2 of its
// size that still holds `wanted(oriented size)`: libjpeg then skips most of
// the work, and the rest of the reduction is left to a better filter.
Decoded _decode(const QByteArray& bytes, const std::function<QSize(QSize)>& wanted) {
    Decoded decoded;
    decoded.image = decode_image(bytes, [&](QImageReader& reader) {
        decoded.format = reader.format();
        if (decoded.format == "jpeg") {
            const JpegLayout layout = jpeg_layout(bytes);
            decoded.cmyk = layout.components == 4;
            // Qt turns a CMYK JPEG into RGB by the plain formula for inverted
            // data; data stored the other way round would come out in
            // false colours, so such a file is refused rather than written.
            if (decoded.cmyk && !layout.adobe) {
                throw OperationFailed(QStringLiteral("CMYK 图片缺少 Adobe 标记，颜色无法可靠换算"));
            }
        }
        reader.setAutoTransform(true);
        // This is the size before the orientation is applied. A format that cannot tell it without
        // decoding leaves `oriented` unset here, and it is filled from the decoded image below.
        const QSize stored = reader.size();
        if (!stored.isValid()) {
            return;
        }
        // Qt sets the Rotate90 bit in each transformation with a quarter turn, Rotate270 and the
        // mirrored ones included, and those are the ones that swap width and height.
        const bool turned = reader.transformation() & QImageIOHandler::TransformationRotate90;
        decoded.oriented = turned ? stored.transposed() : stored;
        if (decoded.format != "jpeg") {
            return;
        }
        // `wanted` thinks in the upright picture, but the scaled size is applied before the
        // rotation, so the answer is turned back to the stored axes.
        const QSize target =
            turned ? wanted(decoded.oriented).transposed() : wanted(decoded.oriented);
        // Tries the strongest reduction first, with sides rounded up as libjpeg does. For a stored
        // 4000×3000 and a target of 1000×750, 1/8 gives 500×375, too small, and 1/4 gives
        // 1000×750, which is taken. When none is large enough the file decodes at full size.
        for (int denominator : {8, 4, 2}) {
            const QSize reduced((stored.width() + denominator - 1) / denominator,
                                (stored.height() + denominator - 1) / denominator);
            if (reduced.width() >= target.width() && reduced.height() >= target.height()) {
                reader.setScaledSize(reduced);
                return;
            }
        }
    });
    if (!decoded.oriented.isValid()) {
        decoded.oriented = decoded.image.size();
    }
    return decoded;
}

// Turns "jpeg" into "JPEG", the spelling the rules use, so the format check can compare the two
// texts directly.
QString _format_name(const QByteArray& reader_format) {
    return QString::fromLatin1(reader_format).toUpper();
}

// Judges the file as it is: the verdicts get the source's size and byte count, while only the
// white background and product share are measured on the reduced pixels.
Outcome _check(const QByteArray& bytes, const ListingRules& rules) {
    Decoded decoded =
        _decode(bytes, [](QSize oriented) { return _fit_within(oriented, CHECK_SIDE); });
    Outcome outcome;
    outcome.original_size = decoded.oriented;
    outcome.original_format = _format_name(decoded.format);
    // Must come before the image is moved away below, as the colour space is read from it.
    outcome.colour = listing_colour(decoded.image, decoded.cmyk);
    outcome.verdicts =
        listing_verdicts(rules, _as_32_bit(std::move(decoded.image)), decoded.oriented,
                         outcome.original_format, bytes.size(), outcome.colour);
    return outcome;
}

// Runs on a worker and touches neither the job nor the target plan. Colour is converted first,
// then the picture is scaled, centred on a fresh canvas, encoded under the cap and judged. The
// result is written but not yet committed, and what had to be changed goes into the notes for the
// job thread to log.
Outcome _prepare(const QByteArray& bytes, const QString& name, const QString& target,
                 const ListingRules& rules) {
    const ListingCanvas& canvas = rules.canvas;
    Decoded decoded =
        _decode(bytes, [&canvas](QSize oriented) { return _content_size(oriented, canvas); });
    Outcome outcome;
    outcome.original_size = decoded.oriented;
    outcome.original_format = _format_name(decoded.format);
    outcome.colour = listing_colour(decoded.image, decoded.cmyk);

    QImage image = _as_32_bit(std::move(decoded.image));
    // An image without a valid colour space is taken as sRGB already, in line with listing_colour,
    // and its values stay untouched.
    if (image.colorSpace().isValid() && image.colorSpace() != QColorSpace(QColorSpace::SRgb)) {
        image.convertToColorSpace(QColorSpace(QColorSpace::SRgb));
    }
    if (image.hasAlphaChannel() && image.format() != QImage::Format_ARGB32_Premultiplied) {
        // Scaling straight alpha would bleed the colour of clear pixels into the edges.
        image = std::move(image).convertToFormat(QImage::Format_ARGB32_Premultiplied);
    }
    // Computed from the source's upright size, not from the decoded image, so a reduced decode
    // does not change the size of the result.
    const QSize content = _content_size(decoded.oriented, canvas);
    if (content.width() > decoded.oriented.width() ||
        content.height() > decoded.oriented.height()) {
        outcome.notes.append(QStringLiteral("%1：原图 %2 小于平台要求的画布 %3，已放大到 %4")
                                 .arg(name, listing_size_text(decoded.oriented),
                                      listing_size_text(QSize(canvas.width, canvas.height)),
                                      listing_size_text(content)));
    }
    // `content` already holds the proportions up to rounding, so the exact size is forced; keeping
    // the ratio here could come out a pixel short of the layout below.
    if (image.size() != content) {
        image = image.scaled(content, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    }

    // The canvas is always a new image: nothing of the source's metadata
    // (EXIF, comments, other profiles) reaches the file, only sRGB.
    const QSize canvas_size = canvas.fixed ? QSize(canvas.width, canvas.height) : content;
    // Transparency survives only if the preset does not ask for white, the picture has an alpha
    // channel and the format can store one. JPEG cannot, so there the picture is flattened.
    const bool transparent = !rules.white_background && image.hasAlphaChannel() &&
                             rules.format != QStringLiteral("JPEG");
    QColor background = Qt::white;
    // Margins exist only when the canvas and the picture differ in size. An opaque picture then
    // gets its own mean edge colour around it; one with alpha that must be flattened lies on
    // white.
    if (!rules.white_background && !image.hasAlphaChannel() && canvas_size != content) {
        background = _edge_colour(image);
    }
    QImage sheet(canvas_size,
                 transparent ? QImage::Format_ARGB32_Premultiplied : QImage::Format_RGB32);
    sheet.fill(transparent ? QColor(Qt::transparent) : background);
    {
        // The enclosing block ends the painter before the sheet is tagged, copied and encoded.
        QPainter painter(&sheet);
        // Halving drops the odd pixel: 800×533 on 800×800 starts at y = 133, leaving 134 rows
        // below.
        painter.drawImage(QPoint((canvas_size.width() - content.width()) / 2,
                                 (canvas_size.height() - content.height()) / 2),
                          image);
    }
    sheet.setColorSpace(QColorSpace(QColorSpace::SRgb));
    // Frees the picture before the loops below, which may hold the sheet and a scaled copy at
    // once.
    image = QImage();

    // Over the cap: less quality first (never below the marketplace's
    // floor), then smaller steps of the whole sheet until the file fits.
    const QByteArray encoder = rules.format.toLatin1();
    // PNG has no quality to give up, so it skips the first loop and goes straight to smaller
    // sizes.
    const bool lossy = rules.format != QStringLiteral("PNG");
    const qint64 cap = static_cast<qint64>(rules.max_kb) * 1024;
    // A floor above START_QUALITY wins: with a floor of 95 the first try is 95 and there is
    // nothing to lower. For PNG, -1 is Qt's value for the default setting.
    int quality = lossy ? std::max(START_QUALITY, rules.lowest_quality) : -1;
    const int first_quality = quality;
    QImage result = sheet;
    QByteArray encoded = encode_image(result, encoder, quality);
    // With a floor of 82 the tries are 90, 85 and 82; the max() stops the last step from passing
    // the floor. Each try encodes the same untouched pixels, so losses do not add up.
    while (encoded.size() > cap && lossy && quality > rules.lowest_quality) {
        quality = std::max(rules.lowest_quality, quality - QUALITY_STEP);
        encoded = encode_image(result, encoder, quality);
    }
    while (encoded.size() > cap) {
        // Each size is derived from the one before, 1000 then 900 then 810, and truncation makes
        // it strictly smaller, so the loop either fits or reaches the limit below.
        const QSize smaller(static_cast<int>(result.width() * SHRINK_STEP),
                            static_cast<int>(result.height() * SHRINK_STEP));
        if (smaller.width() < SMALLEST_SIDE || smaller.height() < SMALLEST_SIDE) {
            throw OperationFailed(
                QStringLiteral("无法压缩到大小上限 %1 以内").arg(listing_bytes_text(cap)));
        }
        // Scaled from the full sheet, not from the previous result, so repeated passes do not blur
        // the picture further.
        result = sheet.scaled(smaller, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        result.setColorSpace(QColorSpace(QColorSpace::SRgb));
        encoded = encode_image(result, encoder, quality);
    }
    // Both changes can apply to one file, as a lossy sheet shrinks only after its quality has
    // reached the floor; they then share one note.
    if (quality != first_quality || result.size() != sheet.size()) {
        QStringList given_up;
        if (quality != first_quality) {
            given_up.append(QStringLiteral("质量从 %1 降到 %2").arg(first_quality).arg(quality));
        }
        if (result.size() != sheet.size()) {
            given_up.append(
                QStringLiteral("尺寸从 %1 缩小到 %2")
                    .arg(listing_size_text(sheet.size()), listing_size_text(result.size())));
        }
        outcome.notes.append(
            QStringLiteral("%1：为不超过大小上限 %2，%3")
                .arg(name, listing_bytes_text(cap), given_up.join(QStringLiteral("，"))));
    }

    outcome.result_size = result.size();
    outcome.result_bytes = encoded.size();
    // Judged on the final size and byte count, so a fixed canvas that had to shrink fails its size
    // rule in the report even though the file is written.
    outcome.verdicts = listing_verdicts(rules, result, result.size(), rules.format, encoded.size(),
                                        ListingColour{QStringLiteral("sRGB"), true});
    // The flush to the disk is the slow part of a write: done here, side by
    // side, the job thread only renames.
    outcome.file = std::make_shared<AtomicFile>(target);
    outcome.file->write(encoded);
    outcome.file->flush();
    return outcome;
}

// JPEG gets the usual short suffix; the others take their own name, so "PNG" gives ".png".
QString _suffix_of(const QString& format) {
    return format == QStringLiteral("JPEG") ? QStringLiteral(".jpg") : u'.' + format.toLower();
}

}  // namespace

// Workers read, decode and encode; this thread takes their outcomes in input order, commits the
// files, logs and collects the report rows. A file that fails gets a row of its own and the loop
// goes on, while an interruption ends the job after the report is written.
QString listing_images(JobContext& job, const FieldValues& vals) {
    const ListingRules rules = listing_rules(vals);
    QString out = vals.value(QStringLiteral("output"));
    if (out.isEmpty()) {
        out = job.output_dir();
    }
    make_output_folder(out);

    const QString input = vals.value(QStringLiteral("input"));
    const QStringList walked = walked_image_files(input);
    const QString suffix = _suffix_of(rules.format);
    const QFileInfo input_info(input);
    // For a folder the path relative to it is shown, so equal names in different subfolders stay
    // apart. Workers call this through a reference, so it must outlive the pool.
    const auto shown_name = [&](const QString& source) {
        return input_info.isDir() ? QDir::toNativeSeparators(QDir(input).relativeFilePath(source))
                                  : QFileInfo(source).fileName();
    };

    const QStringList rule_names = listing_rule_names(rules);
    // The leading bytes are the UTF-8 byte order mark, by which spreadsheet programs recognise the
    // encoding of the Chinese text. Rows are collected in memory, and the file is created only by
    // write_report.
    QByteArray report =
        QByteArray("\xEF\xBB\xBF") +
        csv_row(QStringList{QStringLiteral("文件"), QStringLiteral("原始尺寸"),
                            QStringLiteral("原始格式"), QStringLiteral("色彩空间"),
                            QStringLiteral("结果尺寸"), QStringLiteral("结果文件大小")} +
                rule_names);
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss"));
    QString report_path;
    // The first attempt uses the plain name and later ones add _1, _2 and so on. The stamp is
    // taken once, so all attempts share it.
    const auto write_report = [&] {
        report_path = publish_new_file(
            out,
            [&stamp](int attempt) {
                return attempt == 0 ? QStringLiteral("上架检查_%1.csv").arg(stamp)
                                    : QStringLiteral("上架检查_%1_%2.csv").arg(stamp).arg(attempt);
            },
            report);
    };

    // Unlike a conversion, a listing image is a new version of the
    // photograph, never a replacement: the source keeps its name.
    TargetPlan plan(walked, out, suffix, false);
    // A retry runs only the files that failed, named as the whole walk would
    // name them; its report holds their rows.
    QStringList inputs = retried_items(walked, job.retry_items());
    // A check writes no result, so none can take another's place.
    const QStringList superseded =
        rules.check_only ? QStringList() : plan.superseded(walked, inputs);
    // Two sources such as a.png and a.webp would both end as a.jpg. The losers leave the list
    // before `n` is taken, so the progress and totals leave them out.
    for (const QString& source : superseded) {
        job.log(QStringLiteral("不再处理 %1：后面同名图片的结果已占用它的目标文件")
                    .arg(shown_name(source)));
        inputs.removeOne(source);
    }
    // From here on `inputs` must not change: the tasks read it by index from other threads.
    const qsizetype n = inputs.size();
    job.plan_items(n);
    // One or two workers, but not more than there are files. The inner max keeps the upper bound
    // at 1 for an empty list, since clamp needs bounds in order.
    const std::size_t threads = static_cast<std::size_t>(std::clamp<qsizetype>(
        std::min(QThread::idealThreadCount(), LISTING_THREADS), 1, std::max<qsizetype>(n, 1)));
    const qsizetype ahead = static_cast<qsizetype>(threads) + 2;
    // Declared after the list, rules and names its tasks hold by reference, so it is destroyed
    // before them; keep this order.
    WorkerPool<Outcome> pool("pavro-listing", threads);
    qsizetype submitted = 0;
    const auto submit_until = [&](qsizetype limit) {
        for (; submitted < std::min(limit, n); ++submitted) {
            // `i` is copied because `submitted` moves on before the task runs. What a task throws
            // reaches the job thread as the result's error.
            pool.submit([&job, &inputs, &out, &suffix, &rules, &shown_name, i = submitted] {
                job.checkpoint();
                const QString& source = inputs.at(i);
                const QByteArray bytes = read_image_bytes(source);
                if (rules.check_only) {
                    return _check(bytes, rules);
                }
                return _prepare(
                    bytes, shown_name(source),
                    QDir(out).filePath(file_stem(QFileInfo(source).fileName()) + suffix), rules);
            });
        }
    };

    const QString verb = rules.check_only ? QStringLiteral("上架检查") : QStringLiteral("上架处理");
    int written = 0;
    int checked = 0;
    int refused = 0;
    QStringList failed_names;
    try {
        submit_until(ahead);
        std::map<std::size_t, WorkerPool<Outcome>::Completed> finished;
        for (qsizetype i = 1; i <= n; ++i) {
            job.checkpoint();
            const auto turn = static_cast<std::size_t>(i - 1);
            // Results arrive in the order they finish. One that is early waits in `finished`: if
            // the second file is done first, it is kept until the first has been handled. The
            // awaited file is always submitted by now, because `ahead` is at least 3.
            while (!finished.contains(turn)) {
                std::optional<WorkerPool<Outcome>::Completed> completed = pool.next_completed();
                finished.emplace(completed->index, std::move(*completed));
            }
            WorkerPool<Outcome>::Completed result = std::move(finished.at(turn));
            finished.erase(turn);
            // A new task is added only once a result is taken, so with two workers at most four
            // outcomes are under way or waiting besides the current one, which bounds the memory
            // used.
            submit_until(i + ahead);

            const QString& source = inputs.at(i - 1);
            const QString name = shown_name(source);
            const JobItem item = job.item_started(name);
            try {
                if (!result.value) {
                    // Rethrown here so that a worker's error and a failed commit end in the same
                    // handlers.
                    std::rethrow_exception(result.error);
                }
                Outcome& outcome = *result.value;
                if (outcome.file) {
                    // A non-empty `spared` names an original that the planned path would
                    // overwrite. The result is then committed under a new name.
                    TargetPlan::Target target = plan.target_for(source);
                    if (target.spared.isEmpty()) {
                        outcome.file->commit();
                    } else {
                        // Keeps the last attempt number, so the plan is told which name was really
                        // used.
                        int tries = 0;
                        target.path = outcome.file->commit_new([&](int attempt) {
                            tries = attempt;
                            return plan.renamed(source, attempt);
                        });
                        plan.took(source, tries);
                        job.log(QStringLiteral("%1 的结果另存为 %2，以免覆盖原图 %3")
                                    .arg(name, QFileInfo(target.path).fileName(),
                                         QFileInfo(target.spared).fileName()));
                    }
                    // Counted after the commit, so a file that could not be put in place is not
                    // reported as written.
                    ++written;
                    job.image_written(target.path);
                }
                ++checked;
                for (const QString& note : outcome.notes) {
                    job.log(note);
                }
                // Six fixed cells in the order of the heading row, then one per verdict. The
                // verdicts come in the order of listing_rule_names, and a change to one needs the
                // other. A check leaves both result cells blank.
                QStringList cells = {
                    name,
                    listing_size_text(outcome.original_size),
                    outcome.original_format,
                    outcome.colour.text,
                    outcome.file ? listing_size_text(outcome.result_size) : QString(),
                    outcome.file ? listing_bytes_text(outcome.result_bytes) : QString()};
                QStringList reasons;
                for (const ListingVerdict& verdict : outcome.verdicts) {
                    cells.append(verdict.passed ? QStringLiteral("通过")
                                                : QStringLiteral("不通过：") + verdict.reason);
                    if (!verdict.passed) {
                        reasons.append(verdict.reason);
                    }
                }
                // Counts images, not rules: three failed rules add one. In processing mode such an
                // image has still been written.
                if (!reasons.isEmpty()) {
                    ++refused;
                    job.log(QStringLiteral("%1 不符合 %2 要求：%3")
                                .arg(name, rules.platform, reasons.join(QStringLiteral("；"))));
                }
                report += csv_row(cells);
            } catch (const JobInterrupted&) {
                // Handled apart from other errors, so that a stop leaves the loop instead of being
                // booked as a failed file.
                throw;
            } catch (const std::exception& e) {
                const QString reason = QString::fromUtf8(e.what());
                job.log(QStringLiteral("%1跳过 %2：%3").arg(verb, name, reason));
                job.item_failed(source);
                failed_names.append(name);
                QStringList cells = {name, QString(), QString(), QString(), QString(), QString()};
                // Repeats the reason under each rule so the row keeps the width of the heading: 12
                // cells with a white background, 10 without.
                for (qsizetype k = 0; k < rule_names.size(); ++k) {
                    cells.append(QStringLiteral("不通过：") + reason);
                }
                report += csv_row(cells);
            }
            // The loop takes the bar to 95 at most, leaving the rest for the report; 5 of 10 files
            // show 47.
            job.ui_status(QStringLiteral("%1 %2/%3").arg(verb).arg(i).arg(n),
                          static_cast<int>(static_cast<double>(i) / static_cast<double>(n) * 95.0));
        }
    } catch (const JobInterrupted&) {
        // The rows done so far are the user's too: the report is still written.
        try {
            // An error in writing is only logged here, so that the interruption stays the
            // exception that leaves this function.
            write_report();
        } catch (const std::exception& e) {
            job.log(QString::fromUtf8(e.what()));
        }
        throw;
    }
    // On the normal path a failure to write the report is not caught and fails the job. If no file
    // was left to process, the report holds just its heading.
    write_report();
    const QString shown_report =
        QDir::toNativeSeparators(QFileInfo(report_path).absoluteFilePath());
    const QString result =
        rules.check_only
            ? QStringLiteral("上架检查完成，共检查 %1 个文件，%2 个不符合 %3 要求，报告：%4")
                  .arg(QString::number(checked), QString::number(refused), rules.platform,
                       shown_report)
            : QStringLiteral(
                  "上架图处理完成，共输出 %1 个文件到 %2，%3 个仍不符合 %4 要求，报告：%5")
                  .arg(QString::number(written), QDir::toNativeSeparators(QDir::cleanPath(out)),
                       QString::number(refused), rules.platform, shown_report);
    // Failed files are passed apart from `refused`: they could not be judged or written at all,
    // whereas refused ones were judged and broke a rule.
    return items_result(job, {checked, failed_names.size(), superseded.size()}, result,
                        failed_names);
}

}  // namespace pavro
