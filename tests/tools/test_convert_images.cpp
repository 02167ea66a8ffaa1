// The format conversion job on images made here: target formats and names,
// the JPEG colour rules, the folder walk, name collisions, skipped files,
// progress, stop, and format names that cannot be written.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QTemporaryDir>

#include "backend/errors.h"
#include "desktop_app/jobs/job_errors.h"
#include "desktop_app/tools/convert_images.h"
#include "tests/support/gtest_qt.h"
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

// A 4x4 image of one colour, with alpha when `alpha` < 255.
QImage plain(QColor colour, int alpha = 255) {
    QImage image(4, 4, alpha < 255 ? QImage::Format_ARGB32 : QImage::Format_RGB32);
    colour.setAlpha(alpha);
    image.fill(colour);
    return image;
}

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

TEST_F(ConvertImages, ConvertingInPlaceReplacesTheSourceWhole) {
    const QString path = save(QStringLiteral("self.png"), plain(QColor(200, 100, 50), 0));
    out = in;
    EXPECT_EQ(run(QStringLiteral("png")), result_line(1, out));
    const QImage written(path);
    ASSERT_FALSE(written.isNull());
    EXPECT_EQ(file_names(in), QStringList{"self.png"});  // no temporary file left behind
}

TEST_F(ConvertImages, ADamagedImageIsSkippedAndTheOthersConverted) {
    write(QStringLiteral("bad.png"), "\x89PNG\r\n\x1a\n garbage");
    save(QStringLiteral("good.png"), plain(Qt::red));
    EXPECT_EQ(run(QStringLiteral("jpg")), result_line(1, out));
    EXPECT_EQ(file_names(out), QStringList{"good.jpg"});
    const QStringList skipped = job.logs_starting(QStringLiteral("转换跳过 bad.png："));
    ASSERT_EQ(skipped.size(), 1);
    EXPECT_GT(skipped.first().size(), QStringLiteral("转换跳过 bad.png：").size());
    EXPECT_EQ(job.statuses().size(), 2u);
}

// A format name the library cannot write fails every file, and never becomes
// part of a path: nothing is written anywhere.
TEST_F(ConvertImages, UnwritableFormatsSkipEveryFile) {
    save(QStringLiteral("one.png"), plain(Qt::red));
    save(QStringLiteral("two.png"), plain(Qt::green));
    for (const char* format : {"", "tiffx", "gif87", "../escape", "png/../x"}) {
        SCOPED_TRACE(format);
        RecordingJob fresh{MODULE, out};
        const QString line = convert_images(
            fresh, FieldValues{{QStringLiteral("input"), in},
                               {QStringLiteral("output"), out},
                               {QStringLiteral("format"), QString::fromUtf8(format)}});
        EXPECT_EQ(line, result_line(0, out));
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
