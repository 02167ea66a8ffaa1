// The listing-image job on images made here: result sizes, background
// pixels, orientation, colours, formats and the size cap for presets and
// inputs of every kind; the report's rows and verdicts; the check alone;
// the form's rules and its place among the modules.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QColorSpace>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <algorithm>

#include "backend/errors.h"
#include "desktop_app/jobs/job_errors.h"
#include "desktop_app/tools/job_validation.h"
#include "desktop_app/tools/listing_images.h"
#include "desktop_app/tools/modules.h"
#include "tests/support/gtest_qt.h"
#include "tests/tools/test_collect_images_fixture.h"

using namespace pavro;
using namespace pavro::test_support;

namespace {

// The name the job runs under. RecordingJob, validate_job and module_spec are all given this one
// constant, so a renamed module changes here once.
const QString MODULE = QStringLiteral("上架图处理");

// A 16 x 16 CMYK JPEG of one colour, rgb(200, 30, 40) before its conversion
// to CMYK, stored inverted behind an Adobe marker as Photoshop writes them.
const QByteArray CMYK_JPEG = QByteArray(
    "\xff\xd8\xff\xee\x00\x0e\x41\x64\x6f\x62\x65\x00\x64\x00\x00\x00\x00\x02\xff\xdb\x00\x43"
    "\x00\x02\x01\x01\x01\x01\x01\x02\x01\x01\x01\x02\x02\x02\x02\x02\x04\x03\x02\x02\x02\x02"
    "\x05\x04\x04\x03\x04\x06\x05\x06\x06\x06\x05\x06\x06\x06\x07\x09\x08\x06\x07\x09\x07\x06"
    "\x06\x08\x0b\x08\x09\x0a\x0a\x0a\x0a\x0a\x06\x08\x0b\x0c\x0b\x0a\x0c\x09\x0a\x0a\x0a\xff"
    "\xdb\x00\x43\x01\x02\x02\x02\x02\x02\x02\x05\x03\x03\x05\x0a\x07\x06\x07\x0a\x0a\x0a\x0a"
    "\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a"
    "\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a\x0a"
    "\x0a\x0a\xff\xc0\x00\x14\x08\x00\x10\x00\x10\x04\x01\x11\x00\x02\x11\x01\x03\x11\x01\x04"
    "\x11\x00\xff\xc4\x00\x16\x00\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x07\x09\xff\xc4\x00\x14\x10\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\xff\xc4\x00\x16\x01\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x07\x09\xff\xc4\x00\x14\x11\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x00\x00\x00\xff\xda\x00\x0e\x04\x01\x00\x02\x11\x03\x11\x04\x00\x00\x3f\x00"
    "\xae\x2f\x0c\x53\x69\x00\x00\x00\x03\xff\xd9",
    297);

// The default quality of -1 leaves the choice to the image plugin. A failed write is recorded as a
// test failure naming the format, but the bytes are still returned, so the caller carries on and
// may fail again further down.
QByteArray encoded(const QImage& image, const char* format, int quality = -1) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(quality);
    EXPECT_TRUE(writer.write(image)) << format;
    return bytes;
}

// `jpeg` with an EXIF block right after its start marker that gives the
// orientation `orientation` (6: shown turned 90 degrees clockwise).
QByteArray with_orientation(const QByteArray& jpeg, int orientation) {
    // 36 bytes: the two marker bytes plus the 0x22 = 34 that the segment's length counts. Inside
    // is a big-endian TIFF header and a directory with a single entry, tag 0x0112, the
    // orientation. The literal is split after \x22 because the E of Exif is a hex digit and would
    // otherwise be read as part of that escape.
    QByteArray exif(
        "\xFF\xE1\x00\x22"
        "Exif\x00\x00"
        "MM\x00\x2A\x00\x00\x00\x08"
        "\x00\x01"
        "\x01\x12\x00\x03\x00\x00\x00\x01\x00\x00\x00\x00"
        "\x00\x00\x00\x00",
        36);
    // The entry's value field starts at byte 28 and holds a big-endian short, so byte 29 is its
    // low byte. Adding or removing anything earlier in the block moves this index.
    exif[29] = static_cast<char>(orientation);
    // The first two bytes are the start marker, which has to stay in front of every segment.
    return jpeg.left(2) + exif + jpeg.mid(2);
}

// `jpeg` without its Adobe segment.
QByteArray without_adobe_marker(const QByteArray& jpeg) {
    // The input must contain an FF EE segment: the result of the search is used as it comes,
    // without a test for -1.
    const qsizetype at = jpeg.indexOf(QByteArray("\xFF\xEE", 2));
    // The casts to uchar keep a length byte of 0x80 or more from turning negative where char is
    // signed.
    const int length = (static_cast<uchar>(jpeg[at + 2]) << 8) | static_cast<uchar>(jpeg[at + 3]);
    // The stored length counts its own two bytes but not the marker's two. In CMYK_JPEG the
    // segment stands at 2 with length 14, so bytes 2 to 17 go and the copy resumes at 18.
    return jpeg.left(at) + jpeg.mid(at + 2 + length);
}

// A clear 300 x 200 picture with an opaque red block in its middle.
QImage cut_out() {
    // The format needs an alpha channel, or the transparent fill would be lost and the tests of
    // flattening and of clear PNG results would have nothing to show.
    QImage image(300, 200, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    // The painter is a temporary, so it ends at the semicolon and has let go of the image before
    // that is returned. The other drawing helpers rely on this too.
    QPainter(&image).fillRect(QRect(100, 50, 100, 100), QColor(220, 0, 0));
    return image;
}

// Stored 400 x 200 times `scale`: blue on the left half, red on the right.
QImage halves(int scale = 1) {
    QImage image(400 * scale, 200 * scale, QImage::Format_RGB32);
    image.fill(QColor(0, 0, 230));
    // The two colours make a wrong turn visible: with orientation 6 the blue left half must end up
    // on top, and a missed or reversed turn puts red or a left-right split there.
    QPainter(&image).fillRect(QRect(200 * scale, 0, 200 * scale, 200 * scale), QColor(230, 0, 0));
    return image;
}

// A product on white: a dark square of `share` of the side in the middle.
QImage product_on_white(int side, double share) {
    QImage image(side, side, QImage::Format_RGB32);
    image.fill(Qt::white);
    // The product is rounded down to whole pixels and then centred: a side of 6000 with share 0.9
    // gives a square of 5400 with 300 white pixels on each side.
    const int inner = static_cast<int>(side * share);
    QPainter(&image).fillRect(QRect((side - inner) / 2, (side - inner) / 2, inner, inner),
                              QColor(40, 40, 40));
    return image;
}

// Noise, which no encoder can make small.
QImage noise(int side) {
    QImage image(side, side, QImage::Format_RGB32);
    // The fixed seed gives the same noise on each run, so the size caps in the tests meet the same
    // picture every time.
    QRandomGenerator random(7);
    for (int y = 0; y < side; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < side; ++x) {
            // The random value fills only the three colour bytes; the top byte is set to FF, fully
            // opaque.
            line[x] = 0xFF000000u | (random.generate() & 0xFFFFFFu);
        }
    }
    return image;
}

// Compares each colour channel by itself and ignores alpha, which callers test separately. The
// tolerance absorbs the small shifts of lossy encoding and colour conversion.
bool near(QRgb pixel, QColor colour, int tolerance = 10) {
    return std::abs(qRed(pixel) - colour.red()) <= tolerance &&
           std::abs(qGreen(pixel) - colour.green()) <= tolerance &&
           std::abs(qBlue(pixel) - colour.blue()) <= tolerance;
}

// Splits CSV text one character at a time, with `quoted` telling whether commas and line ends are
// data or separators. A row is added only at its line end, so a last line without one would be
// missing from the result.
QList<QStringList> csv_rows(const QByteArray& bytes) {
    QString text = QString::fromUtf8(bytes);
    // A byte order mark left at the start would become part of the first header cell and break its
    // comparison.
    if (text.startsWith(QChar(0xFEFF))) {
        text.remove(0, 1);
    }
    QList<QStringList> rows;
    QStringList row;
    QString cell;
    bool quoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (quoted) {
            // Inside quotes a doubled quote stands for one quote character. The look-ahead must
            // come before the test for a closing quote, and ++i skips the second of the pair:
            // "a""b" is read as a"b.
            if (c == u'"' && i + 1 < text.size() && text.at(i + 1) == u'"') {
                cell += c;
                ++i;
            } else if (c == u'"') {
                quoted = false;
            } else {
                cell += c;
            }
        } else if (c == u'"') {
            quoted = true;
        } else if (c == u',') {
            row.append(cell);
            cell.clear();
        } else if (c == u'\n') {
            row.append(cell);
            cell.clear();
            rows.append(row);
            // A carriage return outside quotes is dropped, so CRLF and LF files give the same
            // cells.
            row.clear();
        } else if (c != u'\r') {
            cell += c;
        }
    }
    return rows;
}

// The form as it stands after a platform is picked: the preset's own fields on top of the platform
// name, with check_only off. Input and output are left for the caller to set.
FieldValues preset_form(const QString& platform) {
    FieldValues vals{{QStringLiteral("platform"), platform},
                     {QStringLiteral("check_only"), QStringLiteral("否")}};
    for (const auto& [key, text] : listing_preset_fields(platform)) {
        vals.set(key, text);
    }
    return vals;
}

// Spells out each setting, because the platform 自定义 has no preset fields to copy. The subject
// share is fixed at 85 and check_only is off.
FieldValues custom_form(const QString& canvas, const QString& background, const QString& format,
                        int max_kb) {
    return FieldValues{{QStringLiteral("platform"), QStringLiteral("自定义")},
                       {QStringLiteral("canvas"), canvas},
                       {QStringLiteral("background"), background},
                       {QStringLiteral("format"), format},
                       {QStringLiteral("max_kb"), QString::number(max_kb)},
                       {QStringLiteral("subject_share"), QStringLiteral("85")},
                       {QStringLiteral("check_only"), QStringLiteral("否")}};
}

// Gives each test a temporary folder of its own with an `in` folder for pictures and an `out`
// folder for results, and a job that records its logs, statuses and failures. Only `in` is made
// here; `out` is left to the job.
class ListingImages : public ::testing::Test {
  protected:
    // Must stay the first member: the ones below build their paths from it, and members are
    // initialised in the order they are declared.
    QTemporaryDir home;
    QString in = QDir(home.path()).filePath(QStringLiteral("in"));
    QString out = QDir(home.path()).filePath(QStringLiteral("out"));
    RecordingJob job{MODULE, QDir(home.path()).filePath(QStringLiteral("default_out"))};

    void SetUp() override { ASSERT_TRUE(QDir().mkpath(in)); }

    // Opening for writing empties an existing file, so a second call with the same name replaces
    // the picture, which the retry test depends on. The file is closed by the time the caller has
    // the path.
    QString write(const QString& name, const QByteArray& bytes) {
        const QString path = QDir(in).filePath(name);
        QFile file(path);
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }
    // Takes the form by value, so the paths set here do not leak into a form that several cases
    // share. `input` may be a single file or a whole folder.
    QString run(FieldValues vals, const QString& input) {
        vals.set(QStringLiteral("input"), input);
        vals.set(QStringLiteral("output"), out);
        return listing_images(job, vals);
    }
    QString report_path() const {
        const QStringList reports =
            QDir(out).entryList({QStringLiteral("上架检查_*.csv")}, QDir::Files);
        // Meant for a folder with exactly one report. Once a second run has written its own, this
        // expectation fails, so a test that runs twice must take the first path beforehand.
        EXPECT_EQ(reports.size(), 1);
        return reports.isEmpty() ? QString() : QDir(out).filePath(reports.first());
    }
    // The report's header, then its rows by file name (the folder is walked
    // unsorted).
    QList<QStringList> report() const {
        QList<QStringList> rows = csv_rows(file_bytes(report_path()));
        if (!rows.isEmpty()) {
            // The header stays at index 0 and only the rows after it are sorted. The guard above
            // is needed because begin() + 1 would lie past the end of an empty list.
            std::sort(rows.begin() + 1, rows.end(), [](const QStringList& a, const QStringList& b) {
                return a.first() < b.first();
            });
        }
        return rows;
    }
};

// What a result must look like: its size and format, and pixels (in result
// coordinates) of given colours, with alpha when `clear` is set.
struct Pixel {
    QPoint at;
    QColor colour;
    // When set, only the alpha is tested, for 0, and `colour` is not looked at, since a fully
    // transparent pixel's colour does not show.
    bool clear = false;
};

// One run of the job on one input. The form decides the canvas, background and format; the
// remaining fields are what must be found in the result file and the log.
struct ResultCase {
    const char* label;
    FieldValues form;
    const char* input;  // one of the inputs made in the test below
    const char* result_name;
    const char* reader_format;
    QSize size;
    std::vector<Pixel> pixels;
    const char* log_part;  // a log line must contain this (empty: no line about the file's size)
};

// Makes the inputs once and then runs the job on one file per case, so that size, placement,
// orientation and colour are each compared with values worked out by hand.
TEST_F(ListingImages, ResultsFollowThePresetForEveryKindOfInput) {
    write(QStringLiteral("cutout.png"), encoded(cut_out(), "PNG"));
    write(QStringLiteral("cmyk.jpg"), CMYK_JPEG);
    write(QStringLiteral("turned.jpg"), with_orientation(encoded(halves(), "JPEG", 95), 6));
    write(QStringLiteral("turned_large.jpg"), with_orientation(encoded(halves(10), "JPEG", 90), 6));
    QImage p3(64, 64, QImage::Format_RGB32);
    p3.fill(QColor(200, 60, 40));
    p3.setColorSpace(QColorSpace(QColorSpace::DisplayP3));
    write(QStringLiteral("p3.png"), encoded(p3, "PNG"));
    // The expected sRGB colour comes from Qt's own conversion of the same picture rather than from
    // fixed numbers.
    const QColor p3_in_srgb =
        QColor::fromRgb(p3.convertedToColorSpace(QColorSpace::SRgb).pixel(0, 0));
    // Without a clear difference between the raw and the converted colour, a job that ignored the
    // profile would pass the P3 case as well.
    ASSERT_FALSE(near(QColor(200, 60, 40).rgb(), p3_in_srgb)) << "the profile must matter";
    write(QStringLiteral("tiny.png"), encoded(product_on_white(20, 0.5), "PNG"));
    QImage big = product_on_white(6000, 0.9);
    write(QStringLiteral("big.jpg"), encoded(big, "JPEG", 90));
    // Releases the pixels, 6000 x 6000 x 4 = 144 million bytes, before the cases start to decode
    // and scale.
    big = QImage();

    const FieldValues amazon = preset_form(QStringLiteral("Amazon 主图"));
    const FieldValues ebay = preset_form(QStringLiteral("eBay"));
    const FieldValues shein = preset_form(QStringLiteral("SHEIN"));
    const FieldValues clear_png =
        custom_form(QStringLiteral("500x500"), QStringLiteral("保留"), QStringLiteral("PNG"), 1024);
    const QColor white(255, 255, 255);
    const QColor red(220, 0, 0);
    const QColor blue(0, 0, 230);
    const QColor dark(40, 40, 40);
    // The pixels are picked by scaling the input to the canvas. The 300 x 200 cut-out becomes 2000
    // x 1333, centred with about 333 rows above it, and its red block starts near row 667. So (0,
    // 0) tests the padding, (1000, 400) the cut-out's own clear area and (1000, 1000) the block.
    // The turned picture, 200 x 400 upright, becomes 1000 x 2000 and leaves 500 columns on either
    // side, where (10, 1000) lies.
    const std::vector<ResultCase> cases = {
        // Transparency flattened on white; a picture smaller than the canvas
        // is enlarged to it, and the log says so.
        {"cut-out on Amazon",
         amazon,
         "cutout.png",
         "cutout.jpg",
         "jpeg",
         {2000, 2000},
         {{{0, 0}, white}, {{1000, 400}, white}, {{1000, 1000}, red}},
         "已放大到 2000×1333"},
        // Shown upright: the stored left half is the top.
        {"EXIF turned on Amazon",
         amazon,
         "turned.jpg",
         "turned.jpg",
         "jpeg",
         {2000, 2000},
         {{{10, 1000}, white}, {{1000, 500}, blue}, {{1000, 1500}, red}},
         "已放大到 1000×2000"},
        {"CMYK on Amazon",
         amazon,
         "cmyk.jpg",
         "cmyk.jpg",
         "jpeg",
         {2000, 2000},
         {{{1000, 1000}, QColor(200, 30, 40)}, {{5, 5}, QColor(200, 30, 40)}},
         "已放大"},
        {"6000 square on Amazon",
         amazon,
         "big.jpg",
         "big.jpg",
         "jpeg",
         {2000, 2000},
         {{{50, 50}, white}, {{1000, 1000}, dark}, {{120, 1000}, dark}},
         ""},
        {"tiny on Amazon",
         amazon,
         "tiny.png",
         "tiny.jpg",
         "jpeg",
         {2000, 2000},
         {{{1000, 1000}, dark}, {{200, 200}, white}},
         "已放大到 2000×2000"},
        // Decoded at a quarter of its stored size, then turned upright.
        {"EXIF turned and shrunk on TikTok Shop",
         preset_form(QStringLiteral("TikTok Shop")),
         "turned_large.jpg",
         "turned_large.jpg",
         "jpeg",
         {1000, 1000},
         {{{100, 500}, white}, {{500, 250}, blue}, {{500, 750}, red}},
         ""},
        // The embedded profile's colours, in sRGB.
        {"Display P3 on Temu",
         preset_form(QStringLiteral("Temu")),
         "p3.png",
         "p3.jpg",
         "jpeg",
         {1600, 1600},
         {{{800, 800}, p3_in_srgb}, {{5, 5}, p3_in_srgb}},
         "已放大"},
        // A long side is never reached by enlarging.
        {"cut-out on eBay",
         ebay,
         "cutout.png",
         "cutout.jpg",
         "jpeg",
         {300, 200},
         {{{150, 20}, white}, {{150, 100}, red}},
         ""},
        {"EXIF turned on eBay",
         ebay,
         "turned.jpg",
         "turned.jpg",
         "jpeg",
         {200, 400},
         {{{100, 100}, blue}, {{100, 300}, red}},
         ""},
        {"6000 square on eBay",
         ebay,
         "big.jpg",
         "big.jpg",
         "jpeg",
         {1600, 1600},
         {{{30, 30}, white}, {{800, 800}, dark}},
         ""},
        // A kept background: the picture's own edge colour fills the canvas.
        {"EXIF turned on SHEIN",
         shein,
         "turned.jpg",
         "turned.jpg",
         "jpeg",
         {1340, 1785},
         {{{670, 400}, blue}, {{670, 1400}, red}},
         "已放大"},
        // A kept transparent background stays transparent in PNG.
        {"cut-out as clear PNG",
         clear_png,
         "cutout.png",
         "cutout.png",
         "png",
         {500, 500},
         {{{0, 0}, white, true}, {{250, 250}, red}},
         "已放大到 500×333"},
    };
    qsizetype seen = 0;
    for (const ResultCase& c : cases) {
        SCOPED_TRACE(c.label);
        // Several cases write the same name, such as cutout.jpg. A leftover could be mistaken for
        // the new result or push that one to a numbered name.
        QDir(out).removeRecursively();
        // The job keeps the logs of all its runs, so each case remembers how many lines there were
        // and looks only at the later ones.
        seen = job.logs().size();
        const QString line = run(c.form, QDir(in).filePath(QString::fromUtf8(c.input)));
        EXPECT_TRUE(line.startsWith(QStringLiteral("上架图处理完成，共输出 1 个文件到 ")))
            << line.toStdString();
        const QString result = QDir(out).filePath(QString::fromUtf8(c.result_name));
        QImageReader reader(result);
        // The format is asked for before read(), while the image data still lies ahead in the
        // file. It is detected rather than taken on trust from the file name.
        EXPECT_EQ(reader.format(), QByteArray(c.reader_format));
        const QImage image = reader.read();
        // An assertion, not an expectation: the size and pixel tests below mean nothing on a null
        // image, so the whole test ends here.
        ASSERT_FALSE(image.isNull()) << result.toStdString();
        EXPECT_EQ(image.size(), c.size);
        // Only the sRGB profile is written.
        EXPECT_EQ(image.colorSpace(), QColorSpace(QColorSpace::SRgb));
        for (const Pixel& p : c.pixels) {
            const QRgb pixel = image.pixel(p.at);
            if (p.clear) {
                EXPECT_EQ(qAlpha(pixel), 0) << p.at.x() << "," << p.at.y();
            } else {
                // Outside the cases marked clear, a result must be fully opaque, even where the
                // input was transparent.
                EXPECT_EQ(qAlpha(pixel), 255);
                EXPECT_TRUE(near(pixel, p.colour))
                    << p.at.x() << "," << p.at.y() << " is " << std::hex << pixel;
            }
        }
        const QString part = QString::fromUtf8(c.log_part);
        if (!part.isEmpty()) {
            EXPECT_TRUE(job.logs().mid(seen).join(u'\n').contains(part))
                << job.logs().mid(seen).join(u'\n').toStdString();
        } else {
            // An empty log_part stands for a picture that was not enlarged, so the enlargement
            // notice must be absent from this run's lines.
            EXPECT_FALSE(job.logs().mid(seen).join(u'\n').contains(QStringLiteral("已放大")));
        }
    }
}

// Follows the order in which the job gives up quality and size to meet a cap, and requires the log
// to name exactly what was given up.
TEST_F(ListingImages, OverTheCapLowersQualityThenSizeAndSaysWhat) {
    // The noise is as large as the 400x400 canvas used below, so fitting it changes nothing and
    // any shrinking in the log comes from the cap.
    write(QStringLiteral("noise.png"), encoded(noise(400), "PNG"));
    struct CapCase {
        const char* label;
        const char* format;
        int max_kb;
        const char* given_up;
        bool resized;
    };
    // 400 x 400 noise holds 480000 bytes of random colour. Lossless PNG cannot bring that under
    // 200 KB at full size, so it has to shrink. JPEG reaches 95 KB by quality alone, but for 40 KB
    // it first goes down to its floor of 70 and then shrinks.
    const CapCase cases[] = {
        {"JPEG quality is enough", "JPEG", 95, "质量从 90 降到", false},
        {"JPEG needs a smaller size too", "JPEG", 40, "质量从 90 降到 70，尺寸从 400×400 缩小到",
         true},
        {"PNG can only shrink", "PNG", 200, "，尺寸从 400×400 缩小到", true},
        {"WEBP lowers its quality", "WEBP", 95, "质量从 90 降到", false},
    };
    qsizetype seen = 0;
    for (const CapCase& c : cases) {
        SCOPED_TRACE(c.label);
        QDir(out).removeRecursively();
        seen = job.logs().size();
        run(custom_form(QStringLiteral("400x400"), QStringLiteral("白色"),
                        QString::fromUtf8(c.format), c.max_kb),
            QDir(in).filePath(QStringLiteral("noise.png")));
        // The pattern finds the result whatever its extension, and leaves out the report, whose
        // name starts differently.
        const QStringList images = QDir(out).entryList({QStringLiteral("noise.*")}, QDir::Files);
        ASSERT_EQ(images.size(), 1);
        // A KB is 1024 bytes here and the cap itself is allowed: 95 KB means at most 97280 bytes.
        EXPECT_LE(QFileInfo(QDir(out).filePath(images.first())).size(), c.max_kb * 1024);
        const QString logged = job.logs().mid(seen).join(u'\n');
        EXPECT_TRUE(logged.contains(QString::fromUtf8(c.given_up))) << logged.toStdString();
        EXPECT_EQ(logged.contains(QStringLiteral("尺寸从")), c.resized);
        // PNG has no quality to lower, so its log must not claim that any was lost; each other
        // format here must report it.
        EXPECT_EQ(logged.contains(QStringLiteral("质量从")), QByteArray(c.format) != "PNG");
    }
    // eBay's quality floor is 90: its cap is met by size alone.
    QDir(out).removeRecursively();
    seen = job.logs().size();
    FieldValues ebay = preset_form(QStringLiteral("eBay"));
    // Tightens the cap only; the other preset values stay. The 400 pixel picture is below eBay's
    // long side of 1600, so it enters the cap step at its own size.
    ebay.set(QStringLiteral("max_kb"), QStringLiteral("60"));
    run(ebay, QDir(in).filePath(QStringLiteral("noise.png")));
    EXPECT_LE(QFileInfo(QDir(out).filePath(QStringLiteral("noise.jpg"))).size(), 60 * 1024);
    EXPECT_FALSE(job.logs().mid(seen).join(u'\n').contains(QStringLiteral("质量从")));
    EXPECT_TRUE(job.logs().mid(seen).join(u'\n').contains(QStringLiteral("尺寸从 400×400 缩小到")));
}

// Runs a folder with one good picture, two that break a rule and one that cannot be read. Breaking
// a rule still gives a result file; only the unreadable one counts as failed.
TEST_F(ListingImages, ReportHasOneRowPerInputWithEachRuleAndItsReason) {
    // A name a spreadsheet would run as a formula.
    write(QStringLiteral("=a_good.png"), encoded(product_on_white(1000, 0.9), "PNG"));
    write(QStringLiteral("b_small_product.png"), encoded(product_on_white(1000, 0.6), "PNG"));
    write(QStringLiteral("c_photo.jpg"), encoded(halves(), "JPEG", 95));
    write(QStringLiteral("d_damaged.jpg"), encoded(halves(), "JPEG", 95).left(300));
    // One failed file makes the job finish as a partial end instead of simply returning its line,
    // so the message and the failed names are collected through partial_end.
    const PartialEnd end =
        partial_end([&] { run(preset_form(QStringLiteral("Amazon 主图")), in); });
    const QString& line = end.message;
    EXPECT_EQ(end.names, QStringList{QStringLiteral("d_damaged.jpg")});
    EXPECT_TRUE(line.endsWith(QStringLiteral("；失败 1 项，可重试失败项"))) << line.toStdString();
    // Three results come from the three readable files. The two that still break a rule are
    // b_small_product.png and c_photo.jpg; the damaged file is counted only as failed.
    EXPECT_TRUE(line.contains(QStringLiteral("共输出 3 个文件"))) << line.toStdString();
    EXPECT_TRUE(line.contains(QStringLiteral("2 个仍不符合 Amazon 主图 要求")))
        << line.toStdString();

    const QList<QStringList> rows = report();
    // The header and one row for each of the four inputs, the failed one included.
    ASSERT_EQ(rows.size(), 5);
    EXPECT_EQ(rows[0],
              (QStringList{"文件", "原始尺寸", "原始格式", "色彩空间", "结果尺寸", "结果文件大小",
                           "尺寸", "白色背景", "主体占比", "格式", "大小上限", "色彩空间"}));
    const QString ok = QStringLiteral("通过");
    // The leading apostrophe keeps a spreadsheet from running the name as a formula. It also sorts
    // before letters, so this row stays first.
    EXPECT_EQ(rows[1].mid(0, 5),
              (QStringList{"'=a_good.png", "1000×1000", "PNG", "未标注（按 sRGB）", "2000×2000"}));
    // The exact size depends on the encoder, so only the unit is compared.
    EXPECT_TRUE(rows[1][5].endsWith(QStringLiteral(" KB"))) << rows[1][5].toStdString();
    EXPECT_EQ(rows[1].mid(6), (QStringList{ok, ok, ok, ok, ok, ok}));
    // The share is measured along a side and not by area: a square of 0.6 of the side counts as
    // 60%, although it covers only 36% of the picture.
    EXPECT_EQ(rows[2].mid(6), (QStringList{ok, ok, "不通过：主体占比 60% < 85%", ok, ok, ok}));
    // A photo that reaches the left and right edges of the canvas.
    EXPECT_EQ(rows[3][0], QStringLiteral("c_photo.jpg"));
    EXPECT_EQ(rows[3][6], ok);
    // The 400 x 200 photo becomes 2000 x 1000 on the 2000 square. It touches the left and right
    // edges for 1000 pixels each, which is 2000 of about 8000 edge pixels, or 25%.
    EXPECT_EQ(rows[3][7], QStringLiteral("不通过：背景不是纯白：边缘 25% 像素非白色"));
    // The photo fills the full width but only half the height and still passes 85%, so the longer
    // extent decides.
    EXPECT_EQ(rows[3][8], ok);
    EXPECT_EQ(rows[4][0], QStringLiteral("d_damaged.jpg"));
    // A file that could not be read has its reason in the last column.
    EXPECT_EQ(rows[4][11], QStringLiteral("不通过：图片数据不完整，文件可能已被截断"));
    EXPECT_EQ(job.logs_starting(QStringLiteral("上架处理跳过 d_damaged.jpg：")).size(), 1);
    EXPECT_TRUE(job.logs().contains(
        QStringLiteral("b_small_product.png 不符合 Amazon 主图 要求：主体占比 60% < 85%")));
    // Failed files count towards the progress too, so the last status reaches 4/4.
    EXPECT_EQ(job.statuses().back(), (StatusUpdate{QStringLiteral("上架处理 4/4"), 95}));
}

// With check_only on, the inputs themselves are judged against the preset. A picture that breaks a
// rule is a finding and not a failure, so the run returns its line normally.
TEST_F(ListingImages, CheckOnlyJudgesTheInputsAndWritesNothingButTheReport) {
    write(QStringLiteral("a_small.jpg"),
          encoded(product_on_white(640, 0.9).copy(0, 0, 640, 480), "JPEG", 95));
    write(QStringLiteral("b_cmyk.jpg"), CMYK_JPEG);
    write(QStringLiteral("c_ready.jpg"), encoded(product_on_white(1600, 0.9), "JPEG", 95));
    write(QStringLiteral("d_png.png"), encoded(product_on_white(1600, 0.9), "PNG"));
    QImage p3 = product_on_white(1600, 0.9);
    // Setting the colour space only tags the picture and leaves the pixel values alone; the
    // profile is all that sets this file apart from c_ready.jpg.
    p3.setColorSpace(QColorSpace(QColorSpace::DisplayP3));
    write(QStringLiteral("e_p3.jpg"), encoded(p3, "JPEG", 95));
    FieldValues ebay = preset_form(QStringLiteral("eBay"));
    ebay.set(QStringLiteral("check_only"), QStringLiteral("是"));
    // The names are taken before the run so that a file added to or removed from the input folder
    // would be noticed.
    const QStringList before = file_names(in);
    const QString line = run(ebay, in);
    // The four are a for its size, b for size and colour space, d for its format and e for its
    // profile. A file with two broken rules is counted once.
    EXPECT_TRUE(line.startsWith(
        QStringLiteral("上架检查完成，共检查 5 个文件，4 个不符合 eBay 要求，报告：")))
        << line.toStdString();
    EXPECT_EQ(file_names(out).size(), 1);
    EXPECT_EQ(file_names(in), before);

    const QList<QStringList> rows = report();
    ASSERT_EQ(rows.size(), 6);
    // eBay keeps the background, so the columns for white background and subject share, present in
    // the Amazon report, are left out. Indexes into the verdicts therefore differ between presets.
    EXPECT_EQ(rows[0].mid(6), (QStringList{"尺寸", "格式", "大小上限", "色彩空间"}));
    const QString ok = QStringLiteral("通过");
    // The two empty cells are the result's dimensions and file size: nothing was made. The long
    // side works as a minimum here, and 640 falls short of 1600.
    EXPECT_EQ(rows[1], (QStringList{"a_small.jpg", "640×480", "JPEG", "未标注（按 sRGB）", "", "",
                                    "不通过：最长边 640 < 1600", ok, ok, ok}));
    EXPECT_EQ(rows[2], (QStringList{"b_cmyk.jpg", "16×16", "JPEG", "CMYK", "", "",
                                    "不通过：最长边 16 < 1600", ok, ok,
                                    "不通过：色彩空间 CMYK，不是 sRGB"}));
    EXPECT_EQ(rows[3].mid(6), (QStringList{ok, ok, ok, ok}));
    EXPECT_EQ(rows[4].mid(6), (QStringList{ok, "不通过：格式 PNG ≠ JPEG", ok, ok}));
    // Compared from column 3 on, the original colour space, so that the profile's name and the
    // verdict on it are tested together.
    EXPECT_EQ(rows[5].mid(3), (QStringList{"Display P3", "", "", ok, ok, ok,
                                           "不通过：色彩空间 Display P3，不是 sRGB"}));
    EXPECT_EQ(job.statuses().back(), (StatusUpdate{QStringLiteral("上架检查 5/5"), 95}));
}

// Without the marker there is no telling whether the inks are stored inverted, and a wrong guess
// would turn the colours around. The file must fail with that reason and give no result.
TEST_F(ListingImages, CmykWithoutItsAdobeMarkerIsRefusedRatherThanMiscoloured) {
    write(QStringLiteral("plain_cmyk.jpg"), without_adobe_marker(CMYK_JPEG));
    const QString line =
        partial_end([&] { run(preset_form(QStringLiteral("Amazon 主图")), in); }).message;
    EXPECT_TRUE(line.contains(QStringLiteral("共输出 0 个文件"))) << line.toStdString();
    EXPECT_EQ(
        job.logs_starting(QStringLiteral("上架处理跳过 plain_cmyk.jpg：CMYK 图片缺少 Adobe 标记"))
            .size(),
        1);
}

TEST_F(ListingImages, ResultNeverReplacesAnInputAndCarriesNoMetadata) {
    // The text entry travels inside the JPEG and gives the job something to leave out.
    QImage tagged = product_on_white(300, 0.9);
    tagged.setText(QStringLiteral("Description"), QStringLiteral("camera serial 1234"));
    const QString source = write(QStringLiteral("item.jpg"), encoded(tagged, "JPEG", 95));
    const QByteArray original = file_bytes(source);
    FieldValues form = preset_form(QStringLiteral("TikTok Shop"));
    form.set(QStringLiteral("input"), in);
    // Input and output are the same folder on purpose, so the result's natural name, item.jpg, is
    // already taken by the source. The job is called directly because run() would set its own
    // output folder.
    form.set(QStringLiteral("output"), in);
    listing_images(job, form);
    EXPECT_EQ(file_bytes(source), original);
    // The taken name is avoided by adding a number, and the source keeps its bytes.
    const QString result = QDir(in).filePath(QStringLiteral("item_1.jpg"));
    ASSERT_TRUE(QFileInfo::exists(result));
    EXPECT_EQ(QImage(result).size(), QSize(1000, 1000));
    EXPECT_TRUE(QImageReader(result).textKeys().isEmpty());
    // Shows that the source did carry the text; otherwise the empty key list of the result would
    // prove nothing.
    EXPECT_TRUE(QImageReader(source).textKeys().contains(QStringLiteral("Description")));
}

// A file that cannot be read is a failed item named by its path; the retry
// processes exactly those files, under the names the whole walk gives them,
// into a report of its own, and leaves the first run's results and report
// as they were.
TEST_F(ListingImages, ARetryProcessesExactlyTheFailedFilesIntoAReportOfItsOwn) {
    write(QStringLiteral("good.png"), encoded(product_on_white(400, 0.9), "PNG"));
    const QString bad =
        write(QStringLiteral("bad.jpg"), encoded(product_on_white(400, 0.9), "JPEG", 95).left(200));
    const FieldValues form = preset_form(QStringLiteral("Amazon 主图"));
    const PartialEnd end = partial_end([&] { run(form, in); });
    EXPECT_EQ(end.names, QStringList{QStringLiteral("bad.jpg")});
    // The job records the failed file by its full path, while the message for the user carries
    // just the file name. The retry below is fed with the paths.
    EXPECT_EQ(job.failed, QStringList{bad});
    EXPECT_EQ(job.counts.done, 1);
    EXPECT_EQ(job.counts.failed, 1);
    // Taken now, while the folder holds a single report, as report_path() requires.
    const QString first_report = report_path();
    const QByteArray first_report_bytes = file_bytes(first_report);
    const QStringList first_results = file_names(out);
    ASSERT_EQ(first_results.size(), 2);  // the result of good.png and the report
    // value(0) gives an empty string if nothing matches, so a missing result shows up in the later
    // comparisons instead of as an out-of-range access.
    const QString good_result =
        QDir(out).filePath(first_results.filter(QStringLiteral("good")).value(0));
    const QByteArray good_bytes = file_bytes(good_result);

    // The failed file is whole now; the other changes too but is not read again.
    write(QStringLiteral("bad.jpg"), encoded(product_on_white(400, 0.9), "JPEG", 95));
    // The new content would give different result bytes, so an unwanted second pass over good.png
    // could not go unnoticed.
    write(QStringLiteral("good.png"), encoded(product_on_white(500, 0.7), "PNG"));
    RecordingJob retry{MODULE, out};
    // The input below is still the whole folder; this list is what narrows the run to the failed
    // file.
    retry.retry = job.failed;
    FieldValues again = form;
    again.set(QStringLiteral("input"), in);
    again.set(QStringLiteral("output"), out);
    const QString line = listing_images(retry, again);
    EXPECT_TRUE(line.contains(QStringLiteral("共输出 1 个文件"))) << line.toStdString();
    EXPECT_TRUE(retry.failed.isEmpty());
    // The progress counts only the retried files, 1/1 and not 1/2.
    EXPECT_EQ(retry.statuses().back(), (StatusUpdate{QStringLiteral("上架处理 1/1"), 95}));
    EXPECT_EQ(file_bytes(first_report), first_report_bytes);
    EXPECT_EQ(file_bytes(good_result), good_bytes);
    const QStringList reports =
        QDir(out).entryList({QStringLiteral("上架检查_*.csv")}, QDir::Files);
    ASSERT_EQ(reports.size(), 2);
    // The order of the two reports depends on their names, so the new one is picked as the one
    // that is not the first run's.
    const QString second_report =
        QDir(out).filePath(reports.at(reports.at(0) == QFileInfo(first_report).fileName() ? 1 : 0));
    const QList<QStringList> rows = csv_rows(file_bytes(second_report));
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[1][0], QStringLiteral("bad.jpg"));
    // Two results and two reports: the retry added one of each and removed nothing.
    EXPECT_EQ(file_names(out).size(), 4);
}

TEST_F(ListingImages, StopKeepsTheReportOfTheRowsDone) {
    write(QStringLiteral("a.png"), encoded(product_on_white(200, 0.9), "PNG"));
    // Set before the run, so the job is stopped before it finishes its first picture.
    job.stop = true;
    EXPECT_THROW(run(preset_form(QStringLiteral("Amazon 主图")), in), JobInterrupted);
    // The header alone: the report is on disk although the run ended in an exception and no row
    // was done.
    EXPECT_EQ(report().size(), 1);
}

// Pins the preset table, the reading of the canvas field and the message for each bad field. A
// change to a preset has to be made here as well.
TEST(ListingForm, PresetsFillTheFieldsAndTheFormIsChecked) {
    struct PresetCase {
        const char* platform;
        const char* canvas;
        const char* background;
        const char* max_kb;
    };
    const PresetCase presets[] = {
        {"Amazon 主图", "2000x2000", "白色", "10240"},
        {"Walmart", "2200x2200", "白色", "5120"},
        {"eBay", "1600", "保留", "12288"},
        {"Etsy", "2000", "保留", "10240"},
        {"Temu", "1600x1600", "保留", "2048"},
        {"TikTok Shop", "1000x1000", "白色", "5120"},
        {"Shopee", "1080x1080", "白色", "2048"},
        {"SHEIN", "1340x1785", "保留", "2048"},
    };
    for (const PresetCase& p : presets) {
        SCOPED_TRACE(p.platform);
        const FieldValues form = preset_form(QString::fromUtf8(p.platform));
        EXPECT_EQ(form.value(QStringLiteral("canvas")), QString::fromUtf8(p.canvas));
        EXPECT_EQ(form.value(QStringLiteral("background")), QString::fromUtf8(p.background));
        EXPECT_EQ(form.value(QStringLiteral("format")), QStringLiteral("JPEG"));
        EXPECT_EQ(form.value(QStringLiteral("max_kb")), QString::fromUtf8(p.max_kb));
    }
    // One more than the eight presets in the table above; 自定义 is a platform as well, but has no
    // fields to fill in.
    EXPECT_EQ(listing_platforms().size(), 9);
    EXPECT_TRUE(listing_preset_fields(QStringLiteral("自定义")).empty());

    // The first member tells an exact canvas of width and height from a long side only, where the
    // height stays 0. Both × and x separate the numbers, and spaces around them are ignored.
    EXPECT_EQ(parse_listing_canvas(QStringLiteral("2000×2000")), (ListingCanvas{true, 2000, 2000}));
    EXPECT_EQ(parse_listing_canvas(QStringLiteral(" 1340 x 1785 ")),
              (ListingCanvas{true, 1340, 1785}));
    EXPECT_EQ(parse_listing_canvas(QStringLiteral("1600")), (ListingCanvas{false, 1600, 0}));
    // The two plain numbers lie just outside the allowed range, 15 below and 20001 above; the
    // others are incomplete or are not one or two whole numbers.
    for (const char* bad : {"", "2000x", "x2000", "15", "20001", "2000x2000x3", "1.5k"}) {
        EXPECT_FALSE(parse_listing_canvas(QString::fromUtf8(bad))) << bad;
    }

    QTemporaryDir home;
    // Builds a form that is valid as a whole, changes at most one field and returns the message,
    // or an empty string if the form is accepted. Any exception other than ValidationError escapes
    // and fails the test.
    const auto validated = [&home](const char* key, const char* value) {
        FieldValues form = preset_form(QStringLiteral("Amazon 主图"));
        form.set(QStringLiteral("input"), home.path());
        form.set(QStringLiteral("output"), QDir(home.path()).filePath(QStringLiteral("out")));
        if (key != nullptr) {
            form.set(QString::fromUtf8(key), QString::fromUtf8(value));
        }
        try {
            validate_job(MODULE, form);
            return QString();
        } catch (const ValidationError& e) {
            return e.message();
        }
    };
    // The unchanged form must pass first, so that each refusal below can be put down to the one
    // field it changes.
    EXPECT_EQ(validated(nullptr, nullptr), QString());
    // 100 is the upper end and is still allowed; 101 is refused below.
    EXPECT_EQ(validated("subject_share", "100"), QString());
    EXPECT_TRUE(validated("canvas", "big").startsWith(QStringLiteral("画布应写成")));
    EXPECT_EQ(validated("max_kb", "0"),
              QStringLiteral("大小上限（KB）必须是 1 到 1048576 之间的整数"));
    EXPECT_EQ(validated("subject_share", "101"),
              QStringLiteral("主体占比（%）必须是 1 到 100 之间的整数"));
    EXPECT_EQ(validated("format", "GIF"), QStringLiteral("格式只能是 JPEG、PNG 或 WEBP"));
    EXPECT_EQ(validated("background", "黑色"), QStringLiteral("背景只能是“保留”或“白色”"));
    EXPECT_EQ(validated("platform", "Wish"), QStringLiteral("未知的平台：Wish"));
    EXPECT_EQ(validated("input", ""), QStringLiteral("请先选择输入文件或目录"));
}

// Fixes where the module is listed, the order of its fields and their defaults, which must agree
// with the first preset.
TEST(ListingForm, TheModuleSitsUnderFormatConversionInTheToolsGroup) {
    QStringList tools;
    for (const ModuleGroup& group : module_groups()) {
        if (group.title == QStringLiteral("实用小工具")) {
            tools = group.modules;
        }
    }
    // If no group has that title the list stays empty and this fails too, so no separate test for
    // the group is needed. The order within the group counts.
    EXPECT_EQ(tools, (QStringList{QStringLiteral("格式转换"), MODULE}));
    const ModuleSpec* spec = module_spec(MODULE);
    // Ends the test on a missing module, because the pointer is followed right below.
    ASSERT_NE(spec, nullptr);
    QStringList keys;
    for (const FieldSpec& field : spec->fields) {
        keys.append(field.key);
    }
    // The order is compared too, so a field that is moved, added or removed must be changed here
    // as well.
    EXPECT_EQ(keys, (QStringList{"input", "output", "platform", "canvas", "background", "format",
                                 "max_kb", "subject_share", "check_only", "prompt"}));
    // The defaults are the first preset's.
    for (const FieldSpec& field : spec->fields) {
        // Fields are paired with the preset by key, and those without a preset value, such as
        // input and output, are passed over. New values for the Amazon preset therefore need the
        // same change in the module's defaults.
        for (const auto& [key, text] : listing_preset_fields(QStringLiteral("Amazon 主图"))) {
            if (field.key == key) {
                EXPECT_EQ(field.default_value, text) << key.toStdString();
            }
        }
    }
}

}  // namespace
