// Format conversion: the input list, the per-file decode/convert/encode step
// and the counted loop that reports each file.
#include "desktop_app/tools/convert_images.h"

#include "backend/errors.h"
#include "backend/file_io.h"
#include "desktop_app/jobs/job_errors.h"
#include "desktop_app/jobs/worker_pool.h"
#include "desktop_app/tools/tool_support.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QSet>
#include <QThread>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>

namespace pavro {
namespace {

QStringList _image_inputs(const QString& input) {
    const QStringList entries = input_entries(input);
    QStringList images;
    for (const QString& entry : entries) {
        if (is_image_file_name(QFileInfo(entry).fileName())) {
            images.append(entry);
        }
    }
    return images;
}

// Qt refuses images above 128 MB of pixels by default, which rejects
// ordinary print-size artwork (6000 x 6000 at 32 bits is 144 MB).
constexpr int READ_LIMIT_MB = 1024;

void _allow_print_size_images() {
    static const bool raised = [] {
        if (QImageReader::allocationLimit() > 0 &&
            QImageReader::allocationLimit() < READ_LIMIT_MB) {
            QImageReader::setAllocationLimit(READ_LIMIT_MB);
        }
        return true;
    }();
    (void)raised;
}

std::uint32_t _le16(const QByteArray& b, qsizetype at) {
    return static_cast<std::uint8_t>(b[at]) |
           static_cast<std::uint32_t>(static_cast<std::uint8_t>(b[at + 1])) << 8;
}

std::uint32_t _le32(const QByteArray& b, qsizetype at) {
    return _le16(b, at) | _le16(b, at + 2) << 16;
}

// Whether a BMP file holds all the pixel data its header announces. Qt's
// reader stops quietly at the end of a short file and returns the image with
// the missing rows never written, so the length is checked here: for
// uncompressed data the rows the header promises, for RLE data the
// end-of-bitmap code that closes every complete stream. Headers it does not
// know are left to the reader.
bool _bmp_complete(const QByteArray& b) {
    const qsizetype n = b.size();
    if (n < 26) {
        return false;
    }
    const std::uint32_t offset = _le32(b, 10);
    const std::uint32_t header = _le32(b, 14);
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::uint32_t bits = 0;
    std::uint32_t compression = 0;
    if (header == 12) {  // OS/2 core header
        width = _le16(b, 18);
        height = _le16(b, 20);
        bits = _le16(b, 24);
    } else if (header >= 40 && n >= 34) {
        width = static_cast<std::int32_t>(_le32(b, 18));
        height = static_cast<std::int32_t>(_le32(b, 22));
        bits = _le16(b, 28);
        compression = _le32(b, 30);
    } else {
        return true;
    }
    if (offset > static_cast<std::uint64_t>(n)) {
        return false;
    }
    const std::int64_t rows = height < 0 ? -height : height;
    const std::int64_t available = n - static_cast<std::int64_t>(offset);
    switch (compression) {
        case 0:    // uncompressed
        case 3:    // bit fields
        case 6: {  // bit fields with alpha
            if (width <= 0 || bits == 0 || bits > 64) {
                return true;
            }
            const std::int64_t stride = (width * bits + 31) / 32 * 4;
            return rows <= available / stride;
        }
        case 1:    // RLE8
        case 2: {  // RLE4
            qsizetype at = static_cast<qsizetype>(offset);
            while (at + 1 < n) {
                const auto count = static_cast<std::uint8_t>(b[at]);
                const auto code = static_cast<std::uint8_t>(b[at + 1]);
                at += 2;
                if (count > 0 || code == 0) {
                    continue;  // a run, or the end of a line
                }
                if (code == 1) {
                    return true;  // the end of the bitmap
                }
                if (code == 2) {
                    at += 2;  // a move by the next two bytes
                    continue;
                }
                // `code` pixels given one by one, padded to whole 16-bit words.
                qsizetype bytes = compression == 1 ? code : (code + 1) / 2;
                at += bytes + (bytes & 1);
            }
            return false;
        }
        default:
            return true;
    }
}

// Whether a JPEG file reaches its end-of-image marker. libjpeg only warns
// when the data stops early and makes up the missing part (grey), so the
// markers are walked here: every segment must be whole and every scan's
// entropy-coded data must be followed by another marker, the last being the
// end of the image. Bytes after it (some cameras append their own) do not
// matter.
bool _jpeg_complete(const QByteArray& b) {
    const qsizetype n = b.size();
    qsizetype at = 2;  // after the start-of-image marker
    while (true) {
        while (at < n && static_cast<std::uint8_t>(b[at]) != 0xFF) {
            ++at;  // stray bytes between segments, which the decoder skips too
        }
        while (at < n && static_cast<std::uint8_t>(b[at]) == 0xFF) {
            ++at;  // fill bytes
        }
        if (at >= n) {
            return false;
        }
        const auto marker = static_cast<std::uint8_t>(b[at++]);
        if (marker == 0xD9) {
            return true;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            continue;  // markers without a length
        }
        if (at + 2 > n) {
            return false;
        }
        const qsizetype length = static_cast<qsizetype>(static_cast<std::uint8_t>(b[at])) << 8 |
                                 static_cast<std::uint8_t>(b[at + 1]);
        if (length < 2 || at + length > n) {
            return false;
        }
        at += length;
        if (marker != 0xDA) {
            continue;
        }
        // Entropy-coded data runs until a marker other than a stuffed zero
        // or a restart marker.
        while (true) {
            while (at < n && static_cast<std::uint8_t>(b[at]) != 0xFF) {
                ++at;
            }
            qsizetype next = at;
            while (next < n && static_cast<std::uint8_t>(b[next]) == 0xFF) {
                ++next;
            }
            if (next >= n) {
                return false;
            }
            const auto code = static_cast<std::uint8_t>(b[next]);
            if (code == 0x00 || (code >= 0xD0 && code <= 0xD7)) {
                at = next + 1;
                continue;
            }
            break;  // `at` is on the marker's first 0xFF
        }
    }
}

QString _reader_failure(QImageReader::ImageReaderError error) {
    switch (error) {
        case QImageReader::FileNotFoundError:
            return QStringLiteral("文件不存在");
        case QImageReader::DeviceError:
            return QStringLiteral("无法读取文件");
        case QImageReader::UnsupportedFormatError:
            return QStringLiteral("不是可识别的图片格式");
        case QImageReader::InvalidDataError:
            return QStringLiteral("图片数据已损坏");
        default:
            return QStringLiteral("无法读取图片");
    }
}

// Decodes `source` completely or not at all: an image is only returned when
// the reader reports no error and the file holds all of its data, so that no
// made-up or left-over pixels are ever written.
QImage _read(const QString& source) {
    _allow_print_size_images();
    QByteArray bytes;
    try {
        bytes = read_whole_file(source);
    } catch (const FileReadFailed& e) {
        // The skip line names the file already; a folder among the images
        // (one named "x.png") is simply that.
        throw OperationFailed(e.folder() ? e.reason()
                                         : QStringLiteral("无法读取文件：%1").arg(e.reason()));
    }

    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QByteArray format = reader.format();
    if ((format == "bmp" && !_bmp_complete(bytes)) ||
        (format == "jpeg" && !_jpeg_complete(bytes))) {
        throw OperationFailed(QStringLiteral("图片数据不完整，文件可能已被截断"));
    }
    QImage image = reader.read();
    if (image.isNull() || reader.error() != QImageReader::UnknownError) {
        throw OperationFailed(_reader_failure(reader.error()));
    }
    return image;
}

QString _writer_failure(QImageWriter::ImageWriterError error) {
    switch (error) {
        case QImageWriter::UnsupportedFormatError:
            return QStringLiteral("不支持的目标格式");
        case QImageWriter::InvalidImageError:
            return QStringLiteral("图片无效，无法编码");
        default:
            return QStringLiteral("图片编码失败");
    }
}

// The image as the bytes of a file in `encoder`'s format, made in memory so
// that the pool threads can encode while the job thread writes.
QByteArray _encode(const QImage& image, const QByteArray& encoder) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, encoder);
    if (!writer.write(image)) {
        throw OperationFailed(
            QStringLiteral("无法保存图片：%1").arg(_writer_failure(writer.error())));
    }
    buffer.close();
    return bytes;
}

// The same file for every spelling of its path (links resolved; letter case
// ignored where the file system ignores it), also for a name that does not
// exist yet in an existing folder.
QString _file_key(const QString& path) {
    const QFileInfo info(path);
    QString key = info.exists()
                      ? info.canonicalFilePath()
                      : QDir(info.absolutePath()).canonicalPath() + u'/' + info.fileName();
#ifdef Q_OS_WIN
    key = key.toLower();
#endif
    return key;
}

// Which result goes under which name. Two inputs of one stem share their
// plain target "{stem}{suffix}" and the later result replaces the earlier,
// but a plain target that is itself one of the job's inputs is the user's
// image, not an earlier result: unless it is the source re-encoded in place,
// the result takes the first name "{stem}_{k}{suffix}" that is no input, no
// other input's plain target and no name already given this way, so that it
// never takes the place of an image or of another result of the job.
class TargetPlan {
  public:
    struct Target {
        QString path;
        QString spared;  // the input whose name the result would have taken, if any
    };

    TargetPlan(const QStringList& inputs, const QString& out, const QString& suffix)
        : _folder(out), _suffix(suffix) {
        for (const QString& input : inputs) {
            _inputs.insert(_file_key(input));
        }
        for (const QString& input : inputs) {
            _taken.insert(_file_key(_plain(input)));
        }
        _taken.unite(_inputs);
    }

    Target target_for(const QString& source) const {
        const QString plain = _plain(source);
        const QString key = _file_key(plain);
        if (!_inputs.contains(key) || key == _file_key(source)) {
            return {plain, {}};
        }
        return {{}, plain};
    }

    // The name of the renamed result of `source` at its `attempt`-th try
    // (from 0): the attempt-th "{stem}_{k}{suffix}" that no input and no
    // other result holds; a try fails when an entry of that name exists.
    QString renamed(const QString& source, int attempt) const {
        const QString stem = file_stem(QFileInfo(source).fileName());
        return _name(stem, _free_k(stem, attempt));
    }

    // The renamed result of `source` was written at its `attempt`-th try.
    void took(const QString& source, int attempt) {
        const QString stem = file_stem(QFileInfo(source).fileName());
        const int k = _free_k(stem, attempt);
        _taken.insert(_file_key(_folder.filePath(_name(stem, k))));
        // Every k below is held now, by the job or by an entry of the folder.
        _next_k[stem] = k + 1;
    }

  private:
    QString _plain(const QString& source) const {
        return _folder.filePath(file_stem(QFileInfo(source).fileName()) + _suffix);
    }
    // "{stem}_{k}{suffix}", the stem cut short where the name would be too long.
    QString _name(const QString& stem, int k) const {
        return fitted_name(stem, QStringLiteral("_%1%2").arg(k).arg(_suffix));
    }
    int _free_k(const QString& stem, int attempt) const {
        for (int k = _next_k.value(stem, 1), free = 0;; ++k) {
            if (!_taken.contains(_file_key(_folder.filePath(_name(stem, k)))) &&
                free++ == attempt) {
                return k;
            }
        }
    }

    QDir _folder;
    QString _suffix;
    QSet<QString> _inputs;
    QSet<QString> _taken;         // inputs, plain targets and the renamed results written
    QHash<QString, int> _next_k;  // per stem: the first k that may be free
};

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

    const QStringList inputs = _image_inputs(vals.value(QStringLiteral("input")));
    const qsizetype n = inputs.size();
    if (n == 0) {
        return _result_line(0, out);
    }
    TargetPlan plan(inputs, out, suffix);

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
                    QImage image = _read(inputs.at(i));
                    // JPEG holds no alpha or palette: 8-bit RGB with the alpha
                    // dropped. An opaque 32-bit image (what a PNG without alpha
                    // decodes to) goes to the encoder as it is: it reads the
                    // same three bytes a pixel, line by line, with no second
                    // copy of the whole image.
                    if (to_rgb && image.format() != QImage::Format_RGB888 &&
                        image.format() != QImage::Format_RGB32) {
                        image = std::move(image).convertToFormat(QImage::Format_RGB888);
                    }
                    Converted converted{_encode(image, encoder), nullptr};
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
        }
        job.ui_status(QStringLiteral("转换 %1/%2").arg(i).arg(n),
                      static_cast<int>(static_cast<double>(i) / static_cast<double>(n) * 95.0));
    }
    return _result_line(count, out);
}

}  // namespace pavro
