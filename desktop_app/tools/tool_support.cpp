// Routines shared by the tools; see tool_support.h.
#include "desktop_app/tools/tool_support.h"

#include "backend/errors.h"
#include "desktop_app/jobs/job_errors.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QImageWriter>
#include <QRegularExpression>

#include <cstdint>
#include <limits>

namespace pavro {

namespace {

void walk_into(const QString& folder, QStringList& entries) {
    const QFileInfoList listed = QDir(folder).entryInfoList(
        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Unsorted);
    QStringList subfolders;
    for (const QFileInfo& info : listed) {
        entries.append(info.filePath());
        if (info.isDir() && !info.isSymLink() && !info.isJunction()) {
            subfolders.append(info.filePath());
        }
    }
    for (const QString& subfolder : subfolders) {
        walk_into(subfolder, entries);
    }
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

}  // namespace

bool is_image_file_name(const QString& name) {
    return IMAGE_SUFFIXES.contains(file_suffix(name).toLower());
}

std::optional<long long> whole_number(const QString& text) {
    static const QRegularExpression FORM(QStringLiteral(R"(\A[+-]?[0-9]+\z)"));
    if (!FORM.match(text).hasMatch()) {
        return std::nullopt;
    }
    bool ok = false;
    const long long value = text.toLongLong(&ok);
    if (ok) {
        return value;
    }
    return text.startsWith(u'-') ? std::numeric_limits<long long>::min()
                                 : std::numeric_limits<long long>::max();
}

void make_output_folder(const QString& folder) {
    if (!QDir().mkpath(folder)) {
        throw OperationFailed(
            QStringLiteral("无法创建输出文件夹：%1").arg(QDir::toNativeSeparators(folder)));
    }
}

QStringList walk_entries(const QString& folder) {
    QStringList entries;
    walk_into(folder, entries);
    return entries;
}

QStringList input_entries(const QString& input) {
    const QFileInfo info(input);
    if (info.isDir()) {
        return walk_entries(input);
    }
    return info.isFile() ? QStringList{input} : QStringList{};
}

QString error_message(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const JobInterrupted& e) {
        return e.message();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("未知错误");
    }
}

QStringList retried_items(const QStringList& all, const QStringList& retry) {
    const std::vector<QString> items(all.begin(), all.end());
    const std::vector<QString> kept =
        retried_items(items, retry, [](const QString& item) { return item; });
    return QStringList(kept.begin(), kept.end());
}

void throw_nothing_left_to_retry() {
    throw OperationFailed(NOTHING_LEFT_TO_RETRY);
}

QString items_result(JobContext& job, const ItemCounts& counts, const QString& result,
                     const QStringList& failed_names) {
    job.count_items(counts);
    if (counts.failed == 0) {
        return result;
    }
    throw ItemsFailed(QStringLiteral("%1；失败 %2 项，可重试失败项").arg(result).arg(counts.failed),
                      failed_names);
}

QString relay_chat_model(const RelayRecord& relay) {
    static const QString fallback = QStringLiteral("gpt-4o-mini");
    if (!relay.is_object()) {
        return fallback;
    }
    const auto found = relay.find("chat_model");
    if (found == relay.end() || found->is_null()) {
        return fallback;
    }
    return QString::fromStdString(relay_text(*found));
}

QString spreadsheet_text(const QString& cell) {
    if (cell.isEmpty()) {
        return cell;
    }
    switch (cell.front().unicode()) {
        case u'=':
        case u'+':
        case u'-':
        case u'@':
        case u'\t':
        case u'\r':
            return u'\'' + cell;
        default:
            return cell;
    }
}

QByteArray csv_row(const QStringList& fields) {
    QByteArray row;
    for (qsizetype i = 0; i < fields.size(); ++i) {
        if (i > 0) {
            row += ',';
        }
        const QString field = spreadsheet_text(fields.at(i));
        // A field that begins with U+FEFF is quoted too: unquoted at the start
        // of a file its bytes would be taken for the byte-order mark and dropped.
        if (field.contains(u',') || field.contains(u'"') || field.contains(u'\n') ||
            field.contains(u'\r') || field.startsWith(QChar(0xFEFF))) {
            QString quoted = field;
            quoted.replace(QStringLiteral("\""), QStringLiteral("\"\""));
            row += '"' + quoted.toUtf8() + '"';
        } else {
            row += field.toUtf8();
        }
    }
    return row + "\r\n";
}

QStringList walked_image_files(const QString& input) {
    QStringList images;
    for (const QString& entry : input_entries(input)) {
        if (is_image_file_name(QFileInfo(entry).fileName())) {
            images.append(entry);
        }
    }
    return images;
}

QByteArray read_image_bytes(const QString& source) {
    try {
        return read_whole_file(source);
    } catch (const FileReadFailed& e) {
        // The skip line names the file already; a folder among the images
        // (one named "x.png") is simply that.
        throw OperationFailed(e.folder() ? e.reason()
                                         : QStringLiteral("无法读取文件：%1").arg(e.reason()));
    }
}

QImage decode_image(const QByteArray& bytes, const std::function<void(QImageReader&)>& prepare) {
    _allow_print_size_images();
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    const QByteArray format = reader.format();
    if ((format == "bmp" && !_bmp_complete(bytes)) ||
        (format == "jpeg" && !_jpeg_complete(bytes))) {
        throw OperationFailed(QStringLiteral("图片数据不完整，文件可能已被截断"));
    }
    if (prepare) {
        prepare(reader);
    }
    QImage image = reader.read();
    if (image.isNull() || reader.error() != QImageReader::UnknownError) {
        throw OperationFailed(_reader_failure(reader.error()));
    }
    return image;
}

QImage read_image(const QString& source) {
    return decode_image(read_image_bytes(source));
}

QByteArray encode_image(const QImage& image, const QByteArray& encoder, int quality) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, encoder);
    writer.setQuality(quality);
    if (!writer.write(image)) {
        throw OperationFailed(
            QStringLiteral("无法保存图片：%1").arg(_writer_failure(writer.error())));
    }
    buffer.close();
    return bytes;
}

TargetPlan::TargetPlan(const QStringList& inputs, const QString& out, const QString& suffix,
                       bool in_place)
    : _folder(out), _suffix(suffix), _in_place(in_place) {
    for (const QString& input : inputs) {
        _inputs.insert(_file_key(input));
    }
    for (const QString& input : inputs) {
        _taken.insert(_file_key(_plain(input)));
    }
    _taken.unite(_inputs);
}

TargetPlan::Target TargetPlan::target_for(const QString& source) const {
    const QString plain = _plain(source);
    const QString key = _file_key(plain);
    if (!_inputs.contains(key) || (_in_place && key == _file_key(source))) {
        return {plain, {}};
    }
    return {{}, plain};
}

QString TargetPlan::renamed(const QString& source, int attempt) const {
    const QString stem = file_stem(QFileInfo(source).fileName());
    return _name(stem, _free_k(stem, attempt));
}

void TargetPlan::took(const QString& source, int attempt) {
    const QString stem = file_stem(QFileInfo(source).fileName());
    const int k = _free_k(stem, attempt);
    _taken.insert(_file_key(_folder.filePath(_name(stem, k))));
    // Every k below is held now, by the job or by an entry of the folder.
    _next_k[stem] = k + 1;
}

QStringList TargetPlan::superseded(const QStringList& inputs, const QStringList& retried) const {
    const QSet<QString> again(retried.begin(), retried.end());
    QSet<QString> written_later;  // plain targets of the later inputs that keep their results
    QStringList found;
    for (auto it = inputs.crbegin(); it != inputs.crend(); ++it) {
        if (!target_for(*it).spared.isEmpty()) {
            continue;
        }
        const QString key = _file_key(_plain(*it));
        if (!again.contains(*it)) {
            written_later.insert(key);
        } else if (written_later.contains(key)) {
            found.prepend(*it);
        }
    }
    return found;
}

QString TargetPlan::_plain(const QString& source) const {
    return _folder.filePath(file_stem(QFileInfo(source).fileName()) + _suffix);
}

QString TargetPlan::_name(const QString& stem, int k) const {
    return fitted_name(stem, QStringLiteral("_%1%2").arg(k).arg(_suffix));
}

int TargetPlan::_free_k(const QString& stem, int attempt) const {
    for (int k = _next_k.value(stem, 1), free = 0;; ++k) {
        if (!_taken.contains(_file_key(_folder.filePath(_name(stem, k)))) && free++ == attempt) {
            return k;
        }
    }
}

}  // namespace pavro
