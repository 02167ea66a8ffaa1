// Format conversion: the input list, the per-file decode/convert/encode step
// and the counted loop that reports each file.
#include "desktop_app/tools/convert_images.h"

#include "backend/errors.h"
#include "desktop_app/tools/tool_support.h"

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QSaveFile>

namespace pavro {
namespace {

const QStringList IMAGE_SUFFIXES = {QStringLiteral(".png"), QStringLiteral(".jpg"),
                                    QStringLiteral(".jpeg"), QStringLiteral(".webp"),
                                    QStringLiteral(".bmp")};

// The part of a name from its last full stop on; none when that full stop is
// the first or the last character (".png" and "name." have no suffix).
QString _suffix(const QString& name) {
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot <= 0 || dot == name.size() - 1)
        return {};
    return name.mid(dot);
}

QString _stem(const QString& name) {
    const QString suffix = _suffix(name);
    return name.left(name.size() - suffix.size());
}

QStringList _image_inputs(const QString& input) {
    const QStringList entries = input_entries(input);
    QStringList images;
    for (const QString& entry : entries)
        if (IMAGE_SUFFIXES.contains(_suffix(QFileInfo(entry).fileName()).toLower()))
            images.append(entry);
    return images;
}

// Qt refuses images above 128 MB of pixels by default, which rejects
// ordinary print-size artwork (6000 x 6000 at 32 bits is 144 MB).
constexpr int READ_LIMIT_MB = 1024;

void _allow_print_size_images() {
    static const bool raised = [] {
        if (QImageReader::allocationLimit() > 0 && QImageReader::allocationLimit() < READ_LIMIT_MB)
            QImageReader::setAllocationLimit(READ_LIMIT_MB);
        return true;
    }();
    (void)raised;
}

// The reader keeps its file open while it lives; it must be gone before the
// target (possibly the same file) is replaced.
QImage _read(const QString& source) {
    _allow_print_size_images();
    QImageReader reader(source);
    QImage image = reader.read();
    if (image.isNull())
        throw OperationFailed(QStringLiteral("无法读取图片：%1").arg(reader.errorString()));
    return image;
}

// Written beside the target and moved over it in one step, so that a failed
// save never leaves a half-written file, nor destroys the source when the
// target is the source itself.
void _write(const QImage& image, const QString& target, const QByteArray& encoder) {
    QSaveFile file(target);
    if (!file.open(QIODevice::WriteOnly))
        throw OperationFailed(QStringLiteral("无法写入文件 %1：%2")
                                  .arg(QDir::toNativeSeparators(target), file.errorString()));
    QImageWriter writer(&file, encoder);
    if (!writer.write(image)) {
        file.cancelWriting();
        throw OperationFailed(QStringLiteral("无法保存图片：%1").arg(writer.errorString()));
    }
    if (!file.commit())
        throw OperationFailed(QStringLiteral("无法写入文件 %1：%2")
                                  .arg(QDir::toNativeSeparators(target), file.errorString()));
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
    if (out.isEmpty())
        out = job.output_dir();
    if (!QDir().mkpath(out))
        throw OperationFailed(
            QStringLiteral("无法创建输出文件夹：%1").arg(QDir::toNativeSeparators(out)));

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
    int count = 0;
    for (qsizetype i = 1; i <= n; ++i) {
        job.checkpoint();
        const QString& source = inputs.at(i - 1);
        const QString name = QFileInfo(source).fileName();
        try {
            if (!writable)
                throw OperationFailed(QStringLiteral("不支持的目标格式：%1").arg(format));
            QImage image = _read(source);
            // JPEG holds no alpha or palette: 8-bit RGB with the alpha dropped.
            if (to_rgb)
                image = image.convertToFormat(QImage::Format_RGB888);
            _write(image, QDir(out).filePath(_stem(name) + suffix), encoder);
            ++count;
        } catch (const std::exception& e) {
            job.log(QStringLiteral("转换跳过 %1：%2").arg(name, QString::fromUtf8(e.what())));
        }
        job.ui_status(QStringLiteral("转换 %1/%2").arg(i).arg(n),
                      static_cast<int>(static_cast<double>(i) / static_cast<double>(n) * 95.0));
    }
    return QStringLiteral("格式转换完成，共输出 %1 个文件到 %2")
        .arg(QString::number(count), QDir::toNativeSeparators(QDir::cleanPath(out)));
}

}  // namespace pavro
