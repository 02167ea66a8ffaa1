// The form of "上架图处理" in the window: its place in the sidebar, its
// drop-downs, and the platform choice that fills in the preset's fields
// without overwriting a saved form.
#include "forms_fixture.h"

#include "desktop_app/tools/listing_images.h"

#include <QComboBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QLineEdit>
#include <QPainter>

using namespace pavro;
using namespace pavro::testing;

namespace {

const QString MODULE = QStringLiteral("上架图处理");

// A camera-sized picture: a dark product on a light grey floor, 4000 x 3000
// (or turned), so that the decode at reduced scale and the canvas both have
// real work to do.
QImage camera_picture(QSize size) {
    QImage image(size, QImage::Format_RGB32);
    image.fill(QColor(235, 235, 230));
    QPainter painter(&image);
    painter.fillRect(
        QRect(size.width() / 4, size.height() / 4, size.width() / 2, size.height() / 2),
        QColor(40, 60, 120));
    return image;
}

}  // namespace

TEST_F(FormsTest, ListingFormSitsUnderConversionAndItsPlatformFillsThePreset) {
    ASSERT_NE(start_window(), nullptr);
    QStringList tools_group;
    for (const auto& [key, group] : window->nav_groups()) {
        if (group.title == QStringLiteral("实用小工具")) {
            for (const QPushButton* button : group.buttons) {
                tools_group.append(button->text());
            }
        }
    }
    EXPECT_EQ(tools_group, (QStringList{QStringLiteral("格式转换"), MODULE}));

    window->render_module(MODULE);
    EXPECT_EQ(window->current_module(), MODULE);
    QComboBox* platform = combo(QStringLiteral("platform"));
    ASSERT_NE(platform, nullptr);
    EXPECT_FALSE(platform->isEditable());
    QStringList offered;
    for (int i = 0; i < platform->count(); ++i) {
        offered.append(platform->itemText(i));
    }
    EXPECT_EQ(offered, listing_platforms());
    for (const char* key : {"background", "format", "check_only"}) {
        ASSERT_NE(combo(QString::fromUtf8(key)), nullptr) << key;
        EXPECT_FALSE(combo(QString::fromUtf8(key))->isEditable()) << key;
    }

    // Choosing a platform fills in its preset; "自定义" leaves the fields as set.
    const struct {
        const char* platform;
        const char* canvas;
        const char* background;
        const char* max_kb;
    } choices[] = {
        {"Walmart", "2200x2200", "白色", "5120"},
        {"eBay", "1600", "保留", "12288"},
        {"自定义", "1600", "保留", "12288"},
        {"SHEIN", "1340x1785", "保留", "2048"},
    };
    for (const auto& c : choices) {
        SCOPED_TRACE(c.platform);
        platform->setCurrentText(QString::fromUtf8(c.platform));
        emit platform->textActivated(platform->currentText());
        const FieldValues vals = window->values();
        EXPECT_EQ(vals.value(QStringLiteral("platform")), QString::fromUtf8(c.platform));
        EXPECT_EQ(vals.value(QStringLiteral("canvas")), QString::fromUtf8(c.canvas));
        EXPECT_EQ(vals.value(QStringLiteral("background")), QString::fromUtf8(c.background));
        EXPECT_EQ(vals.value(QStringLiteral("max_kb")), QString::fromUtf8(c.max_kb));
    }

    // A saved form comes back as saved, also when it differs from its preset.
    line(QStringLiteral("canvas"))->setText(QStringLiteral("1500x2000"));
    window->save_config();
    window->render_module(QStringLiteral("格式转换"));
    window->render_module(MODULE);
    EXPECT_EQ(window->values().value(QStringLiteral("platform")), QStringLiteral("SHEIN"));
    EXPECT_EQ(window->values().value(QStringLiteral("canvas")), QStringLiteral("1500x2000"));
}

// The form has more rows than any other: at the window's smallest size its
// start button is still whole and in sight.
TEST_F(FormsTest, ListingFormStartIsInSightAtTheSmallestWindowSize) {
    ASSERT_NE(start_window(), nullptr);
    window->resize(window->minimumSize());
    window->show();
    window->render_module(MODULE);
    process_events();
    QPushButton* start = nullptr;
    for (QPushButton* button : window->module_form()->findChildren<QPushButton*>()) {
        if (button->text() == QStringLiteral("开始处理")) {
            start = button;
        }
    }
    ASSERT_NE(start, nullptr);
    ASSERT_TRUE(start->isVisible());
    EXPECT_EQ(start->visibleRegion().boundingRect(), start->rect());
}

// A folder of camera-sized pictures (two JPEGs, one standing, and a PNG cut
// out on a clear background) through the window to the Amazon preset: every
// picture comes out as a 2000 x 2000 JPEG with white corners, the report
// names each with its verdicts, and the job ends with its summary.
TEST_F(FormsTest, ListingFolderOfCameraSizedPicturesRunsThroughTheWindow) {
    ASSERT_NE(start_window(), nullptr);
    const QString input = dir.filePath(QStringLiteral("相机图片"));
    const QString output = dir.filePath(QStringLiteral("上架结果"));
    ASSERT_TRUE(QDir().mkpath(input));
    ASSERT_TRUE(
        camera_picture(QSize(4000, 3000)).save(input + QStringLiteral("/横拍.jpg"), "JPEG", 90));
    ASSERT_TRUE(
        camera_picture(QSize(3000, 4000)).save(input + QStringLiteral("/竖拍.jpg"), "JPEG", 90));
    QImage cut_out(3000, 2000, QImage::Format_ARGB32);
    cut_out.fill(Qt::transparent);
    QPainter(&cut_out).fillRect(QRect(1000, 500, 1000, 1000), QColor(200, 20, 20));
    ASSERT_TRUE(cut_out.save(input + QStringLiteral("/抠图.png"), "PNG"));

    window->render_module(MODULE);
    QComboBox* platform = combo(QStringLiteral("platform"));
    ASSERT_NE(platform, nullptr);
    platform->setCurrentText(QStringLiteral("Amazon 主图"));
    emit platform->textActivated(platform->currentText());
    line(QStringLiteral("input"))->setText(input);
    line(QStringLiteral("output"))->setText(output);
    window->start();
    ASSERT_TRUE(window->job_running());
    const QDeadlineTimer deadline(60000);
    while (window->job_running() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    ASSERT_FALSE(window->job_running());
    process_events();

    for (const char* stem : {"横拍", "竖拍", "抠图"}) {
        SCOPED_TRACE(stem);
        const QString result = output + QStringLiteral("/%1.jpg").arg(QString::fromUtf8(stem));
        QImageReader reader(result);
        EXPECT_EQ(reader.format(), QByteArray("jpeg"));
        const QImage image = reader.read();
        ASSERT_FALSE(image.isNull()) << result.toStdString();
        EXPECT_EQ(image.size(), QSize(2000, 2000));
        for (const QPoint corner : {QPoint(0, 0), QPoint(1999, 1999)}) {
            const QColor pixel = image.pixelColor(corner);
            EXPECT_GE(std::min({pixel.red(), pixel.green(), pixel.blue()}), 250);
        }
    }
    const QStringList reports =
        QDir(output).entryList({QStringLiteral("上架检查_*.csv")}, QDir::Files);
    ASSERT_EQ(reports.size(), 1);
    QFile report(output + QLatin1Char('/') + reports.first());
    ASSERT_TRUE(report.open(QIODevice::ReadOnly));
    const QString text = QString::fromUtf8(report.readAll());
    for (const char* name : {"横拍.jpg", "竖拍.jpg", "抠图.png"}) {
        EXPECT_TRUE(text.contains(QString::fromUtf8(name))) << name;
    }
    EXPECT_TRUE(text.contains(QStringLiteral("4000×3000"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("2000×2000"))) << text.toStdString();

    ASSERT_FALSE(file_dialogs.shown.empty());
    const ShownBox& summary = file_dialogs.shown.back();
    EXPECT_EQ(summary.title, QStringLiteral("完成"));
    EXPECT_TRUE(summary.text.contains(QDir::toNativeSeparators(output)))
        << summary.text.toStdString();
}
