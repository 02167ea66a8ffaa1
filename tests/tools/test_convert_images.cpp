// The format conversion job on images made here: target formats and names,
// the JPEG colour rules, the folder walk, name collisions, skipped files,
// progress, stop, and format names that cannot be written.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include "backend/errors.h"
#include "desktop_app/jobs/job_errors.h"
#include "desktop_app/tools/convert_images.h"
#include "desktop_app/tools/tool_support.h"
#include "tests/support/gtest_qt.h"
#include "tests/tools/file_fault_cases.h"
#include "tests/tools/test_collect_images_fixture.h"

using namespace pavro;
using namespace pavro::test_support;

namespace {

const QString MODULE = QStringLiteral("格式转换");

QString result_line(int count, const QString& out) {
    return QStringLiteral("格式转换完成，共输出 %1 个文件到 %2")
        .arg(count)
        .arg(QDir::toNativeSeparators(QDir::cleanPath(out)));
}

// The message of a run with `failed` files that could not be converted.
QString partial_line(int count, int failed, const QString& out) {
    return result_line(count, out) + QStringLiteral("；失败 %1 项，可重试失败项").arg(failed);
}

// A 4x4 image of one colour, with alpha when `alpha` < 255.
QImage plain(QColor colour, int alpha = 255) {
    QImage image(4, 4, alpha < 255 ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    colour.setAlpha(alpha);
    image.fill(colour);
    return image;
}

// A busy pattern, so that most of an encoded file is image data.
QImage gradient(int size = 96) {
    QImage image(size, size, QImage::Format_RGB32);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            image.setPixel(x, y, qRgb((x * 7 + y * 13) % 256, (x * x + y) % 256, (x ^ y) & 255));
        }
    }
    return image;
}

QByteArray encoded(const QImage& image, const char* format, bool progressive = false) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setProgressiveScanWrite(progressive);
    EXPECT_TRUE(writer.write(image)) << format;
    return bytes;
}

const QString TRUNCATED = QStringLiteral("图片数据不完整，文件可能已被截断");

class ConvertImages : public ::testing::Test {
  protected:
    QTemporaryDir home;
    QString in = QDir(home.path()).filePath(QStringLiteral("in"));
    QString out = QDir(home.path()).filePath(QStringLiteral("out"));
    RecordingJob job{MODULE, QDir(home.path()).filePath(QStringLiteral("default_out"))};

    void SetUp() override { ASSERT_TRUE(QDir().mkpath(in)); }

    QString save(const QString& relative, const QImage& image, const char* format = nullptr) {
        const QString path = QDir(in).filePath(relative);
        EXPECT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        EXPECT_TRUE(image.save(path, format)) << relative.toStdString();
        return path;
    }
    QString write(const QString& relative, const QByteArray& bytes) {
        const QString path = QDir(in).filePath(relative);
        EXPECT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }
    QString run(const QString& format, const QString& input = {}) {
        return convert_images(job,
                              FieldValues{{QStringLiteral("input"), input.isEmpty() ? in : input},
                                          {QStringLiteral("output"), out},
                                          {QStringLiteral("format"), format}});
    }
    QString out_file(const QString& name) const { return QDir(out).filePath(name); }
};

struct FormatCase {
    const char* form_text;
    const char* file_name;
    const char* decoded_as;  // what a reader finds in the written file
};

TEST_F(ConvertImages, WritesEachTargetFormatUnderItsSuffix) {
    const FormatCase cases[] = {
        {"png", "pic.png", "png"},    {"PNG", "pic.png", "png"},   {"JPG", "pic.jpg", "jpeg"},
        {"jpg", "pic.jpg", "jpeg"},   {"jpeg", "pic.jpg", "jpeg"}, {"webp", "pic.webp", "webp"},
        {"WebP", "pic.webp", "webp"},
    };
    save(QStringLiteral("pic.bmp"), plain(Qt::red), "BMP");
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(c.form_text);
        QDir(out).removeRecursively();
        EXPECT_EQ(run(QString::fromUtf8(c.form_text)), result_line(1, out));
        EXPECT_EQ(file_names(out), QStringList{QString::fromUtf8(c.file_name)});
        QImageReader reader(out_file(QString::fromUtf8(c.file_name)));
        EXPECT_EQ(reader.format(), QByteArray(c.decoded_as));
        EXPECT_FALSE(reader.read().isNull());
    }
}

TEST_F(ConvertImages, FormatNameRules) {
    EXPECT_EQ(conversion_format(QStringLiteral("JPG")), QStringLiteral("jpeg"));
    EXPECT_EQ(conversion_format(QStringLiteral("Jpeg")), QStringLiteral("jpeg"));
    EXPECT_EQ(conversion_format(QStringLiteral("WEBP")), QStringLiteral("webp"));
    EXPECT_EQ(conversion_suffix(QStringLiteral("jpeg")), QStringLiteral(".jpg"));
    EXPECT_EQ(conversion_suffix(QStringLiteral("webp")), QStringLiteral(".webp"));
}

// JPEG has no alpha and no palette: the colour of a pixel stays as it is
// stored, however transparent it was, and palette images are expanded.
TEST_F(ConvertImages, JpegTakesTheStoredColourAndDropsAlpha) {
    save(QStringLiteral("clear.png"), plain(QColor(200, 100, 50), 0));
    save(QStringLiteral("half.png"), plain(QColor(30, 160, 220), 128));
    QImage palette = plain(QColor(20, 200, 90)).convertToFormat(QImage::Format_Indexed8);
    ASSERT_EQ(palette.format(), QImage::Format_Indexed8);
    save(QStringLiteral("palette.png"), palette);

    EXPECT_EQ(run(QStringLiteral("jpg")), result_line(3, out));
    const struct {
        const char* name;
        QColor expected;
    } cases[] = {{"clear.jpg", QColor(200, 100, 50)},
                 {"half.jpg", QColor(30, 160, 220)},
                 {"palette.jpg", QColor(20, 200, 90)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QImage written(out_file(QString::fromUtf8(c.name)));
        ASSERT_FALSE(written.isNull());
        EXPECT_FALSE(written.hasAlphaChannel());
        EXPECT_TRUE(written.isGrayscale() == false);
        const QColor pixel = written.pixelColor(1, 1);
        EXPECT_NEAR(pixel.red(), c.expected.red(), 6);
        EXPECT_NEAR(pixel.green(), c.expected.green(), 6);
        EXPECT_NEAR(pixel.blue(), c.expected.blue(), 6);
    }
}

TEST_F(ConvertImages, OtherFormatsKeepTheImageAsDecoded) {
    save(QStringLiteral("half.png"), plain(QColor(30, 160, 220), 128));
    EXPECT_EQ(run(QStringLiteral("webp")), result_line(1, out));
    const QImage written(out_file(QStringLiteral("half.webp")));
    ASSERT_TRUE(written.hasAlphaChannel());
    EXPECT_NEAR(written.pixelColor(1, 1).alpha(), 128, 2);
}

TEST_F(ConvertImages, ImagesOfEveryLevelLandInTheOneOutputFolder) {
    save(QStringLiteral("top.png"), plain(Qt::red));
    save(QStringLiteral("a/mid.JPG"), plain(Qt::green), "JPEG");
    save(QStringLiteral("a/b/deep.webp"), plain(Qt::blue), "WEBP");
    save(QStringLiteral("a/b/c/deeper.bmp"), plain(Qt::yellow), "BMP");
    save(QStringLiteral("a/.hidden.jpeg"), plain(Qt::cyan), "JPEG");
    write(QStringLiteral("a/notes.txt"), "not an image");
    save(QStringLiteral("a/anim.gif"), plain(Qt::black), "PNG");  // suffix not taken
    write(QStringLiteral("a/b/.png"), "a hidden name without suffix");

    EXPECT_EQ(run(QStringLiteral("png")), result_line(5, out));
    EXPECT_EQ(QDir(out).entryList(QDir::Files | QDir::Hidden, QDir::Name),
              (QStringList{".hidden.png", "deep.png", "deeper.png", "mid.png", "top.png"}));
    EXPECT_TRUE(job.logs_starting(QStringLiteral("转换跳过")).isEmpty());
    const std::vector<StatusUpdate> expected = {
        {"转换 1/5", 19}, {"转换 2/5", 38}, {"转换 3/5", 57}, {"转换 4/5", 76}, {"转换 5/5", 95}};
    EXPECT_EQ(job.statuses(), expected);
}

// Print artwork is large: 6000 x 6000 pixels is more than the image
// library accepts by default.
TEST_F(ConvertImages, APrintSizeImageIsConverted) {
    QImage big(6000, 6000, QImage::Format_RGB32);
    big.fill(QColor(10, 20, 30));
    save(QStringLiteral("print.png"), big);
    EXPECT_EQ(run(QStringLiteral("jpg")), result_line(1, out));
    EXPECT_TRUE(job.logs_starting(QStringLiteral("转换跳过")).isEmpty());
    EXPECT_EQ(QImageReader(out_file(QStringLiteral("print.jpg"))).size(), QSize(6000, 6000));
}

TEST_F(ConvertImages, LaterInputOfTheSameStemReplacesTheEarlier) {
    save(QStringLiteral("same.png"), plain(Qt::red));
    save(QStringLiteral("sub/same.bmp"), plain(Qt::blue), "BMP");  // walked after the top level
    EXPECT_EQ(run(QStringLiteral("png")), result_line(2, out));
    EXPECT_EQ(file_names(out), QStringList{"same.png"});
    EXPECT_EQ(QImage(out_file(QStringLiteral("same.png"))).pixelColor(0, 0), QColor(Qt::blue));
}

// Images are decoded and encoded side by side, but what the job does with
// them stays in walk order: here the first image is slow to decode and the
// later one of its stem is quick, yet the later still replaces the earlier,
// and the skipped files and the status lines come in walk order.
TEST_F(ConvertImages, ResultsAreWrittenAndReportedInWalkOrder) {
    QImage slow(1500, 1500, QImage::Format_RGB32);
    QRandomGenerator random(3);
    for (int y = 0; y < slow.height(); ++y) {
        for (int x = 0; x < slow.width(); ++x) {
            slow.setPixel(x, y, random.generate() | 0xFF0000FFu);  // never plain blue
        }
    }
    save(QStringLiteral("same.png"), slow);
    write(QStringLiteral("x_bad.png"), QByteArray("not an image"));
    save(QStringLiteral("sub/same.bmp"), plain(Qt::blue), "BMP");
    write(QStringLiteral("sub/y_bad.png"), QByteArray("not an image either"));
    const PartialEnd end = partial_end([&] { run(QStringLiteral("png")); });
    EXPECT_EQ(end.message, partial_line(2, 2, out));
    EXPECT_EQ(end.names, (QStringList{"x_bad.png", "y_bad.png"}));
    EXPECT_EQ(file_names(out), QStringList{"same.png"});
    EXPECT_EQ(QImage(out_file(QStringLiteral("same.png"))).pixelColor(0, 0), QColor(Qt::blue));
    const QStringList skipped = job.logs_starting(QStringLiteral("转换跳过 "));
    ASSERT_EQ(skipped.size(), 2);
    EXPECT_TRUE(skipped.at(0).startsWith(QStringLiteral("转换跳过 x_bad.png：")));
    EXPECT_TRUE(skipped.at(1).startsWith(QStringLiteral("转换跳过 y_bad.png：")));
    EXPECT_EQ(job.statuses(),
              (std::vector<StatusUpdate>{
                  {"转换 1/4", 23}, {"转换 2/4", 47}, {"转换 3/4", 71}, {"转换 4/4", 95}}));
}

TEST_F(ConvertImages, ConvertingInPlaceReplacesTheSourceWhole) {
    const QString path = save(QStringLiteral("self.png"), plain(QColor(200, 100, 50), 0));
    out = in;
    EXPECT_EQ(run(QStringLiteral("png")), result_line(1, out));
    const QImage written(path);
    ASSERT_FALSE(written.isNull());
    EXPECT_EQ(file_names(in), QStringList{"self.png"});  // no temporary file left behind
}

// Converting a folder into itself: a target that is one of the job's inputs
// (other than the file itself) is never replaced; the result takes the first
// free name "{stem}_{k}{suffix}" instead, and the log names it.
TEST_F(ConvertImages, AnOutputNeverReplacesAnotherInput) {
    save(QStringLiteral("a.png"), plain(Qt::red));
    save(QStringLiteral("a.jpg"), plain(Qt::blue), "JPEG");
    save(QStringLiteral("a_1.jpg"), plain(Qt::yellow), "JPEG");
    save(QStringLiteral("sub/a.bmp"), plain(Qt::green), "BMP");
    out = in;
    EXPECT_EQ(run(QStringLiteral("jpg")), result_line(4, out));

    EXPECT_EQ(file_names(in), (QStringList{"a.jpg", "a.png", "a_1.jpg", "a_2.jpg", "a_3.jpg"}));
    EXPECT_EQ(file_names(QDir(in).filePath(QStringLiteral("sub"))), QStringList{"a.bmp"});
    const struct {
        const char* name;
        QColor colour;
    } kept[] = {{"a.jpg", Qt::blue},      // re-encoded in place
                {"a_1.jpg", Qt::yellow},  // re-encoded in place
                {"a_2.jpg", Qt::red},     // a.png, walked before the sub-folder
                {"a_3.jpg", Qt::green}};
    for (const auto& c : kept) {
        SCOPED_TRACE(c.name);
        const QColor pixel = QImage(out_file(QString::fromUtf8(c.name))).pixelColor(1, 1);
        EXPECT_NEAR(pixel.red(), c.colour.red(), 8);
        EXPECT_NEAR(pixel.green(), c.colour.green(), 8);
        EXPECT_NEAR(pixel.blue(), c.colour.blue(), 8);
    }
    EXPECT_EQ(job.logs_starting(QStringLiteral("a.")),
              (QStringList{QStringLiteral("a.png 的结果另存为 a_2.jpg，以免覆盖原图 a.jpg"),
                           QStringLiteral("a.bmp 的结果另存为 a_3.jpg，以免覆盖原图 a.jpg")}));
    EXPECT_TRUE(job.logs_starting(QStringLiteral("转换跳过")).isEmpty());
}

// A name taken to spare an input is free of every input and of every other
// result of the job: here "a_1.jpg" is the plain name of sub/a_1.png's
// result, so a.png's result, which may not take "a.jpg", goes one further.
TEST_F(ConvertImages, ANameTakenToSpareAnInputIsNoOtherResultsName) {
    save(QStringLiteral("a.jpg"), plain(Qt::blue), "JPEG");
    save(QStringLiteral("a.png"), plain(Qt::red));
    save(QStringLiteral("sub/a_1.png"), plain(Qt::green));
    out = in;
    EXPECT_EQ(run(QStringLiteral("jpg")), result_line(3, out));

    EXPECT_EQ(file_names(in), (QStringList{"a.jpg", "a.png", "a_1.jpg", "a_2.jpg"}));
    const struct {
        const char* name;
        QColor colour;
    } kept[] = {{"a.jpg", Qt::blue}, {"a_1.jpg", Qt::green}, {"a_2.jpg", Qt::red}};
    for (const auto& c : kept) {
        SCOPED_TRACE(c.name);
        const QColor pixel = QImage(out_file(QString::fromUtf8(c.name))).pixelColor(1, 1);
        EXPECT_NEAR(pixel.red(), c.colour.red(), 8);
        EXPECT_NEAR(pixel.green(), c.colour.green(), 8);
        EXPECT_NEAR(pixel.blue(), c.colour.blue(), 8);
    }
    EXPECT_EQ(job.logs_starting(QStringLiteral("a.png")),
              QStringList{QStringLiteral("a.png 的结果另存为 a_2.jpg，以免覆盖原图 a.jpg")});
}

// A folder whose name ends like an image is listed with the images and
// skipped for what it is.
TEST_F(ConvertImages, AFolderNamedLikeAnImageIsSkippedAsAFolder) {
    ASSERT_TRUE(QDir().mkpath(QDir(in).filePath(QStringLiteral("folder.png"))));
    save(QStringLiteral("pic.png"), plain(Qt::red));
    EXPECT_EQ(partial_end([&] { run(QStringLiteral("jpg")); }).message, partial_line(1, 1, out));
    EXPECT_EQ(file_names(out), QStringList{"pic.jpg"});
    EXPECT_EQ(job.logs_starting(QStringLiteral("转换跳过")),
              QStringList{QStringLiteral("转换跳过 folder.png：这是一个文件夹")});
}

// A result that cannot be written leaves the file it would have replaced as
// it was (here the source itself, converted in place), or no file at all,
// and no temporary file; the file is skipped with the reason in Chinese.
TEST_F(ConvertImages, AFailedWriteKeepsTheOldFileWholeAndSkipsTheImage) {
    for (const FileFaultCase& c : FILE_FAULT_CASES) {
        SCOPED_TRACE(c.name());
        QDir(in).removeRecursively();
        QDir(out).removeRecursively();
        const QString source = save(QStringLiteral("pic.png"), gradient());
        const QByteArray original = file_bytes(source);
        const QString elsewhere = QDir(out).filePath(QStringLiteral("pic.png"));
        for (const QString& target : {source, elsewhere}) {
            RecordingJob fresh{MODULE, out};
            const QString folder = QFileInfo(target).path();
            ScopedFileFault fault(c.fault(QStringLiteral("pic.png")));
            EXPECT_EQ(partial_end([&] {
                          convert_images(fresh, FieldValues{{QStringLiteral("input"), source},
                                                            {QStringLiteral("output"), folder},
                                                            {QStringLiteral("format"),
                                                             QStringLiteral("png")}});
                      }).message,
                      partial_line(0, 1, folder));
            EXPECT_TRUE(fault.fired());
            EXPECT_EQ(fresh.logs_starting(QStringLiteral("转换跳过")),
                      QStringList{QStringLiteral("转换跳过 pic.png：") + c.message(target)});
            EXPECT_EQ(file_bytes(source), original);
            EXPECT_EQ(all_entries(in), QStringList{"pic.png"});
            EXPECT_TRUE(all_entries(out).isEmpty());
        }
    }
}

TEST_F(ConvertImages, ADamagedImageIsSkippedAndTheOthersConverted) {
    write(QStringLiteral("bad.png"), "\x89PNG\r\n\x1a\n garbage");
    write(QStringLiteral("text.jpg"), "not an image at all");
    write(QStringLiteral("cut.png"), encoded(gradient(), "PNG").chopped(40));
    save(QStringLiteral("good.png"), plain(Qt::red));
    EXPECT_EQ(partial_end([&] { run(QStringLiteral("jpg")); }).message, partial_line(1, 3, out));
    EXPECT_EQ(file_names(out), QStringList{"good.jpg"});
    QStringList skipped = job.logs_starting(QStringLiteral("转换跳过"));
    skipped.sort();
    EXPECT_EQ(skipped, (QStringList{QStringLiteral("转换跳过 bad.png：图片数据已损坏"),
                                    QStringLiteral("转换跳过 cut.png：图片数据已损坏"),
                                    QStringLiteral("转换跳过 text.jpg：不是可识别的图片格式")}));
    EXPECT_EQ(job.statuses().size(), 4u);
}

// A file that cannot be converted is a failed item named by its path; the
// retry converts exactly those files, under the names the whole walk gives
// them, and leaves the results of the first run as they are.
TEST_F(ConvertImages, ARetryConvertsExactlyTheFailedFilesAndKeepsTheEarlierResults) {
    save(QStringLiteral("good.png"), plain(Qt::red));
    const QString bad = write(QStringLiteral("sub/bad.png"), QByteArray("not an image"));
    save(QStringLiteral("sub/other.png"), plain(Qt::green));
    const QString broken_too = write(QStringLiteral("sub/deep/cut.jpg"), QByteArray("cut"));

    const PartialEnd first = partial_end([&] { run(QStringLiteral("png")); });
    EXPECT_EQ(first.message, partial_line(2, 2, out));
    EXPECT_EQ(first.names, (QStringList{"bad.png", "cut.jpg"}));
    EXPECT_EQ(job.failed, (QStringList{bad, broken_too}));
    EXPECT_EQ(job.counts.done, 2);
    EXPECT_EQ(job.counts.failed, 2);
    EXPECT_EQ(file_names(out), (QStringList{"good.png", "other.png"}));

    // The sources change meanwhile: only the failed ones are read again.
    save(QStringLiteral("good.png"), plain(Qt::black));
    save(QStringLiteral("sub/bad.png"), plain(Qt::blue));
    save(QStringLiteral("sub/deep/cut.jpg"), plain(Qt::white), "JPEG");
    RecordingJob retry{MODULE, out};
    retry.retry = job.failed;
    EXPECT_EQ(convert_images(retry, FieldValues{{QStringLiteral("input"), in},
                                                {QStringLiteral("output"), out},
                                                {QStringLiteral("format"), QStringLiteral("png")}}),
              result_line(2, out));
    EXPECT_EQ(retry.statuses().back(), (StatusUpdate{"转换 2/2", 95}));
    EXPECT_TRUE(retry.failed.isEmpty());
    EXPECT_EQ(retry.counts.done, 2);
    EXPECT_EQ(file_names(out), (QStringList{"bad.png", "cut.png", "good.png", "other.png"}));
    EXPECT_EQ(QImage(out_file(QStringLiteral("good.png"))).pixelColor(0, 0), QColor(Qt::red));
    EXPECT_EQ(QImage(out_file(QStringLiteral("bad.png"))).pixelColor(0, 0), QColor(Qt::blue));

    // Failed files that have gone leave nothing to retry.
    QFile::remove(bad);
    QFile::remove(broken_too);
    RecordingJob gone{MODULE, out};
    gone.retry = job.failed;
    try {
        convert_images(gone, FieldValues{{QStringLiteral("input"), in},
                                         {QStringLiteral("output"), out},
                                         {QStringLiteral("format"), QStringLiteral("png")}});
        ADD_FAILURE() << "a retry with nothing left ran";
    } catch (const OperationFailed& e) {
        EXPECT_EQ(e.message(), NOTHING_LEFT_TO_RETRY);
    }
    EXPECT_TRUE(gone.statuses().empty());
}

// In a whole run the later of two inputs of one stem writes the result; a
// retry of the earlier one must not put its result in the place of the
// later one's, which the user already has. A failed later one is retried.
TEST_F(ConvertImages, ARetryNeverReplacesTheResultOfALaterInputOfTheSameStem) {
    const QString early = write(QStringLiteral("same.png"), QByteArray("not an image"));
    save(QStringLiteral("sub/same.bmp"), plain(Qt::blue), "BMP");
    save(QStringLiteral("x.png"), plain(Qt::red));
    const QString late = write(QStringLiteral("sub/x.png"), QByteArray("broken"));
    partial_end([&] { run(QStringLiteral("png")); });
    ASSERT_EQ(job.failed, (QStringList{early, late}));

    save(QStringLiteral("same.png"), plain(Qt::green));
    save(QStringLiteral("sub/x.png"), plain(Qt::yellow));
    RecordingJob retry{MODULE, out};
    retry.retry = job.failed;
    EXPECT_EQ(convert_images(retry, FieldValues{{QStringLiteral("input"), in},
                                                {QStringLiteral("output"), out},
                                                {QStringLiteral("format"), QStringLiteral("png")}}),
              result_line(1, out));
    EXPECT_EQ(retry.counts.done, 1);
    EXPECT_EQ(retry.counts.skipped, 1);
    EXPECT_EQ(
        retry.logs_starting(QStringLiteral("不再转换")),
        QStringList{QStringLiteral("不再转换 same.png：后面同名图片的结果已占用它的目标文件")});
    EXPECT_EQ(QImage(out_file(QStringLiteral("same.png"))).pixelColor(0, 0), QColor(Qt::blue));
    EXPECT_EQ(QImage(out_file(QStringLiteral("x.png"))).pixelColor(0, 0), QColor(Qt::yellow));
}

// Some readers hand back an image for a file that was cut short, its
// missing part filled with grey or with whatever the memory held before; such
// a file is skipped, never converted.
TEST_F(ConvertImages, ATruncatedImageIsSkippedInsteadOfConvertedWithMadeUpPixels) {
    const QImage opaque = gradient();
    const struct {
        const char* name;
        QByteArray bytes;
    } cases[] = {
        {"half.bmp", encoded(opaque, "BMP").chopped(encoded(opaque, "BMP").size() / 2)},
        {"one-byte-short.bmp", encoded(opaque, "BMP").chopped(1)},
        {"palette.bmp",
         encoded(opaque.convertToFormat(QImage::Format_Indexed8), "BMP").chopped(500)},
        {"alpha.bmp", encoded(opaque.convertToFormat(QImage::Format_ARGB32), "BMP").chopped(900)},
        {"half.jpg", encoded(opaque, "JPEG").chopped(encoded(opaque, "JPEG").size() / 2)},
        {"no-end-marker.jpg", encoded(opaque, "JPEG").chopped(2)},
        {"progressive.jpg",
         encoded(opaque, "JPEG", true).chopped(encoded(opaque, "JPEG", true).size() / 3)},
    };
    // Another image first, so that freed memory holds its colour.
    save(QStringLiteral("red.png"), plain(Qt::red));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString name = QString::fromUtf8(c.name);
        const QString path = write(name, c.bytes);
        QDir(out).removeRecursively();
        RecordingJob fresh{MODULE, out};
        const auto convert = [&](const QString& input) {
            return convert_images(fresh,
                                  FieldValues{{QStringLiteral("input"), input},
                                              {QStringLiteral("output"), out},
                                              {QStringLiteral("format"), QStringLiteral("png")}});
        };
        EXPECT_EQ(convert(QDir(in).filePath(QStringLiteral("red.png"))), result_line(1, out));
        EXPECT_EQ(partial_end([&] { convert(path); }).names, QStringList{name});
        EXPECT_EQ(file_names(out), QStringList{"red.png"});
        EXPECT_EQ(fresh.logs_starting(QStringLiteral("转换跳过")),
                  QStringList{QStringLiteral("转换跳过 %1：%2").arg(name, TRUNCATED)});
        QFile::remove(path);
    }
}

// The completeness checks accept what a whole file may hold beyond its image.
TEST_F(ConvertImages, WholeImagesWithTrailingBytesAreConverted) {
    save(QStringLiteral("tail.bmp"), plain(Qt::red), "BMP");
    write(QStringLiteral("tail.jpg"), encoded(gradient(), "JPEG") + QByteArray("camera notes"));
    write(QStringLiteral("progressive.jpg"), encoded(gradient(), "JPEG", true));
    QFile bmp(QDir(in).filePath(QStringLiteral("tail.bmp")));
    ASSERT_TRUE(bmp.open(QIODevice::Append));
    bmp.write(QByteArray(7, 'x'));
    bmp.close();
    EXPECT_EQ(run(QStringLiteral("png")), result_line(3, out));
    EXPECT_TRUE(job.logs_starting(QStringLiteral("转换跳过")).isEmpty());
}

// RLE-compressed BMP files end with an end-of-bitmap code; one without it was cut.
TEST_F(ConvertImages, AnRleBitmapWithoutItsEndIsSkipped) {
    // 4 x 2 pixels, 8 bits, two palette colours: each row one run of 4.
    const QByteArray rle("\x04\x01\x00\x00\x04\x00\x00\x01", 8);
    auto bitmap = [](const QByteArray& data) {
        QByteArray bytes;
        QDataStream stream(&bytes, QIODevice::WriteOnly);
        stream.setByteOrder(QDataStream::LittleEndian);
        const quint32 offset = 14 + 40 + 8;
        stream.writeRawData("BM", 2);
        stream << quint32(offset + 8) << quint32(0) << offset;
        stream << quint32(40) << qint32(4) << qint32(2) << quint16(1) << quint16(8)
               << quint32(1) /* RLE8 */ << quint32(8) << qint32(2835) << qint32(2835) << quint32(2)
               << quint32(2);
        stream << quint32(0x000000FF) << quint32(0x0000FF00);  // blue, green
        stream.writeRawData(data.constData(), static_cast<int>(data.size()));
        return bytes;
    };
    write(QStringLiteral("whole.bmp"), bitmap(rle));
    write(QStringLiteral("cut.bmp"), bitmap(rle.left(4)));
    EXPECT_EQ(partial_end([&] { run(QStringLiteral("png")); }).message, partial_line(1, 1, out));
    EXPECT_EQ(file_names(out), QStringList{"whole.png"});
    EXPECT_EQ(job.logs_starting(QStringLiteral("转换跳过")),
              QStringList{QStringLiteral("转换跳过 cut.bmp：%1").arg(TRUNCATED)});
}

// A format name the library cannot write fails every file, and never becomes
// part of a path: nothing is written anywhere.
TEST_F(ConvertImages, UnwritableFormatsSkipEveryFile) {
    save(QStringLiteral("one.png"), plain(Qt::red));
    save(QStringLiteral("two.png"), plain(Qt::green));
    for (const char* format : {"", "tiffx", "gif87", "../escape", "png/../x"}) {
        SCOPED_TRACE(format);
        RecordingJob fresh{MODULE, out};
        const PartialEnd end = partial_end([&] {
            convert_images(fresh,
                           FieldValues{{QStringLiteral("input"), in},
                                       {QStringLiteral("output"), out},
                                       {QStringLiteral("format"), QString::fromUtf8(format)}});
        });
        EXPECT_EQ(end.message, partial_line(0, 2, out));
        EXPECT_EQ(fresh.logs_starting(QStringLiteral("转换跳过")).size(), 2);
        EXPECT_EQ(fresh.statuses().size(), 2u);
        EXPECT_TRUE(file_names(out).isEmpty());
        EXPECT_EQ(QDir(home.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                  (QStringList{"in", "out"}));
    }
}

TEST_F(ConvertImages, DefaultsForMissingFormatAndEmptyOutput) {
    save(QStringLiteral("pic.jpg"), plain(Qt::red), "JPEG");
    const QString line = convert_images(
        job, FieldValues{{QStringLiteral("input"), in}, {QStringLiteral("output"), QString()}});
    EXPECT_EQ(line, result_line(1, job.output_dir()));
    EXPECT_EQ(file_names(job.output_dir()), QStringList{"pic.png"});
}

TEST_F(ConvertImages, ASingleFileInputConvertsThatFileOnly) {
    const QString file = save(QStringLiteral("pick.webp"), plain(Qt::red), "WEBP");
    save(QStringLiteral("other.png"), plain(Qt::green));
    EXPECT_EQ(run(QStringLiteral("jpeg"), file), result_line(1, out));
    EXPECT_EQ(file_names(out), QStringList{"pick.jpg"});
    EXPECT_EQ(job.statuses(), (std::vector<StatusUpdate>{{"转换 1/1", 95}}));
}

TEST_F(ConvertImages, NothingToConvertGivesZeroAndNoStatus) {
    write(QStringLiteral("readme.txt"), "text");
    EXPECT_EQ(run(QStringLiteral("png")), result_line(0, out));
    EXPECT_EQ(run(QStringLiteral("png"), QDir(in).filePath(QStringLiteral("missing"))),
              result_line(0, out));
    EXPECT_TRUE(job.statuses().empty());
    EXPECT_TRUE(QFileInfo(out).isDir());
}

TEST_F(ConvertImages, AnOutputFolderThatCannotBeCreatedFailsTheJob) {
    save(QStringLiteral("pic.png"), plain(Qt::red));
    const QString blocker = write(QStringLiteral("blocker"), "a file, not a folder");
    out = QDir(blocker).filePath(QStringLiteral("sub"));
    EXPECT_THROW(run(QStringLiteral("png")), OperationFailed);
    EXPECT_TRUE(job.statuses().empty());
}

// Stopping after the first file: the next checkpoint ends the job, the first
// result stays.
class StoppingJob : public RecordingJob {
  public:
    using RecordingJob::RecordingJob;
    void ui_status(const QString& text, int value) override {
        RecordingJob::ui_status(text, value);
        stop = true;
    }
};

TEST_F(ConvertImages, AStopEndsTheJobAtTheNextFile) {
    save(QStringLiteral("one.png"), plain(Qt::red));
    save(QStringLiteral("sub/two.png"), plain(Qt::green));
    StoppingJob stopping{MODULE, out};
    try {
        convert_images(stopping, FieldValues{{QStringLiteral("input"), in},
                                             {QStringLiteral("output"), out},
                                             {QStringLiteral("format"), QStringLiteral("webp")}});
        ADD_FAILURE() << "the job was not stopped";
    } catch (const JobInterrupted& stopped) {
        EXPECT_EQ(stopped.message(), QStringLiteral("任务已停止"));
    }
    EXPECT_EQ(file_names(out), QStringList{"one.webp"});
    EXPECT_EQ(stopping.statuses(), (std::vector<StatusUpdate>{{"转换 1/2", 47}}));
}

// Files written while the job runs (here: into the input tree) are not taken up.
TEST_F(ConvertImages, TheInputListIsTakenBeforeTheFirstConversion) {
    save(QStringLiteral("a.png"), plain(Qt::red));
    save(QStringLiteral("b.png"), plain(Qt::green));
    out = QDir(in).filePath(QStringLiteral("converted"));
    EXPECT_EQ(run(QStringLiteral("jpg")), result_line(2, out));
    EXPECT_EQ(file_names(out), (QStringList{"a.jpg", "b.jpg"}));
    EXPECT_EQ(job.statuses().back(), (StatusUpdate{"转换 2/2", 95}));
}

}  // namespace
