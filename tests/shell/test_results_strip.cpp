// The results strip and the frame-paced log seen through the real window: a
// conversion job fills the strip with thumbnails named by file, the strip
// keeps the newest ones up to its cap, a new job starts with it empty, a
// double click opens the image through the opener, and lines reported
// faster than the window draws still all reach the log box.
#include "relay_panel_fixture.h"

#include "backend/errors.h"
#include "desktop_app/jobs/activity.h"
#include "desktop_app/shell/results_strip.h"

#include <QAbstractSpinBox>
#include <QComboBox>
#include <QDir>
#include <QIcon>
#include <QImage>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPlainTextEdit>
#include <QScrollBar>

#include <algorithm>
#include <thread>
#include <vector>

using namespace pavro;
using namespace pavro::testing;

namespace {

class ResultsStripTest : public RelayPanelTest {
  protected:
    ResultsStrip* strip() const {
        return window->findChild<ResultsStrip*>(QStringLiteral("results_strip"));
    }

    // `count` small images named "{prefix}{n}.png" in a new folder `name`.
    QStringList make_images(const QString& name, int count, const QString& prefix) {
        const QDir folder(dir.filePath(name));
        folder.mkpath(QStringLiteral("."));
        QStringList made;
        for (int i = 0; i < count; ++i) {
            QImage image(40, 30, QImage::Format_RGB32);
            image.fill(QColor::fromHsv((i * 37) % 360, 200, 220));
            const QString path = folder.filePath(QStringLiteral("%1%2.png").arg(prefix).arg(i));
            EXPECT_TRUE(image.save(path));
            made << path;
        }
        return made;
    }

    void set_line(const QString& key, const QString& text) {
        auto* line = qobject_cast<QLineEdit*>(window->field(key));
        ASSERT_NE(line, nullptr) << key.toStdString();
        line->setText(text);
    }

    // Converts every image of `input` to JPEG in `output` through the form.
    void run_conversion(const QString& input, const QString& output) {
        window->render_module(QStringLiteral("格式转换"));
        set_line(QStringLiteral("input"), input);
        set_line(QStringLiteral("output"), output);
        set_line(QStringLiteral("format"), QStringLiteral("jpg"));
        window->start();
        ASSERT_TRUE(wait_until([this] { return !window->job_running(); }, 15000));
        // What the job reported is on its way until a later post has run.
        bool reached = false;
        window->activity()->post([&reached] { reached = true; });
        ASSERT_TRUE(wait_until([&reached] { return reached; }));
        ASSERT_TRUE(wait_until([this] { return !strip()->busy(); }, 15000));
    }

    static void double_click(ResultsStrip* view, QListWidgetItem* item) {
        const QPoint at = view->visualItemRect(item).center();
        QWidget* viewport = view->viewport();
        const QPointF local(at);
        const QPointF global(viewport->mapToGlobal(at));
        for (QEvent::Type type : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease,
                                  QEvent::MouseButtonDblClick, QEvent::MouseButtonRelease}) {
            const Qt::MouseButtons held =
                type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
            QMouseEvent event(type, local, global, Qt::LeftButton, held, Qt::NoModifier);
            QCoreApplication::sendEvent(viewport, &event);
        }
    }
};

TEST_F(ResultsStripTest, AConversionShowsEachWrittenImageNamedByFileAndADoubleClickOpensIt) {
    ASSERT_NE(start_window(), nullptr);
    window->show();
    process_events();
    ASSERT_NE(strip(), nullptr);
    EXPECT_EQ(strip()->accessibleName(), QStringLiteral("结果预览"));
    EXPECT_EQ(strip()->count(), 0);
    QStringList opened;
    window->set_results_opener([&](const QString& path) { opened << path; });

    make_images(QStringLiteral("in"), 3, QStringLiteral("商品"));
    const QString out = dir.filePath(QStringLiteral("out"));
    run_conversion(dir.filePath(QStringLiteral("in")), out);

    ASSERT_EQ(strip()->count(), 3) << window->log_box_text().toStdString();
    QStringList names;
    for (int i = 0; i < strip()->count(); ++i) {
        QListWidgetItem* item = strip()->item(i);
        const QString path = item->data(Qt::UserRole).toString();
        const QString name = QFileInfo(path).fileName();
        names << name;
        EXPECT_EQ(QFileInfo(path).absolutePath(), QDir(out).absolutePath());
        EXPECT_TRUE(QFileInfo::exists(path)) << path.toStdString();
        EXPECT_EQ(item->text(), name);
        EXPECT_EQ(item->toolTip(), QDir::toNativeSeparators(path));
        EXPECT_EQ(item->data(Qt::AccessibleTextRole).toString(), name);
        EXPECT_FALSE(item->icon().isNull()) << "no thumbnail for " << name.toStdString();
        const QSize thumb = item->icon().availableSizes().value(0);
        EXPECT_LE(thumb.width(), ResultsStrip::THUMBNAIL_SIZE);
        EXPECT_LE(thumb.height(), ResultsStrip::THUMBNAIL_SIZE);
    }
    names.sort();
    EXPECT_EQ(names, (QStringList{QStringLiteral("商品0.jpg"), QStringLiteral("商品1.jpg"),
                                  QStringLiteral("商品2.jpg")}));

    double_click(strip(), strip()->item(1));
    EXPECT_EQ(opened, QStringList{strip()->item(1)->data(Qt::UserRole).toString()});

    // An image the system cannot open is said in an error box, not thrown.
    window->set_results_opener([](const QString&) {
        throw OperationFailed(QStringLiteral("系统没有可以打开该图片的程序：x"));
    });
    const std::size_t boxes_before = boxes.shown.size();
    double_click(strip(), strip()->item(0));
    ASSERT_EQ(boxes.shown.size(), boxes_before + 1);
    EXPECT_EQ(boxes.shown.back().title, QStringLiteral("操作失败"));
    EXPECT_EQ(boxes.shown.back().text, QStringLiteral("系统没有可以打开该图片的程序：x"));
}

TEST_F(ResultsStripTest, TheStripKeepsTheNewestImagesUpToItsCapUntilTheNextJobStarts) {
    ASSERT_NE(start_window(), nullptr);
    process_events();
    const int extra = 7;
    const QStringList flood = make_images(
        QStringLiteral("flood"), ResultsStrip::MAX_THUMBNAILS + extra, QStringLiteral("collect_"));
    // Reported from a pool thread, as a collection reports its downloads.
    std::thread reporter([&] {
        for (const QString& path : flood) {
            window->activity()->image_written(path);
        }
    });
    reporter.join();
    ASSERT_TRUE(wait_until([this] { return strip()->count() > 0 && !strip()->busy(); }, 15000));
    EXPECT_EQ(strip()->shown_paths(), flood.mid(extra));

    // The next job starts with an empty strip and shows only its own results.
    make_images(QStringLiteral("in"), 2, QStringLiteral("新"));
    run_conversion(dir.filePath(QStringLiteral("in")), dir.filePath(QStringLiteral("out")));
    QStringList names;
    for (const QString& path : strip()->shown_paths()) {
        names << QFileInfo(path).fileName();
    }
    names.sort();
    EXPECT_EQ(names, (QStringList{QStringLiteral("新0.jpg"), QStringLiteral("新1.jpg")}));

    // After the job the results stay until a job starts again.
    process_events();
    EXPECT_EQ(strip()->count(), 2);
}

TEST_F(ResultsStripTest, LinesReportedFasterThanTheWindowDrawsAreAllShownWithTheNewestInView) {
    ASSERT_NE(start_window(), nullptr);
    window->show();
    process_events();
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < 40; ++i) {
                window->log(QStringLiteral("线程%1-行%2").arg(t).arg(i));
                window->ui_status(QStringLiteral("线程%1 第 %2 项").arg(t).arg(i), i);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    window->log(QStringLiteral("最后一行"));
    // One turn of the event loop: the lines wait for their frame...
    QCoreApplication::sendPostedEvents();
    // ...and a reader sees them all the same.
    const QStringList shown = window->log_box_text().split(u'\n', Qt::SkipEmptyParts);
    for (int t = 0; t < 3; ++t) {
        for (int i = 0; i < 40; ++i) {
            const QString line = QStringLiteral(">>>线程%1-行%2").arg(t).arg(i);
            EXPECT_EQ(std::count_if(shown.begin(), shown.end(),
                                    [&](const QString& l) { return l.endsWith(line); }),
                      1)
                << line.toStdString();
        }
    }
    ASSERT_FALSE(shown.isEmpty());
    EXPECT_TRUE(shown.last().endsWith(QStringLiteral(">>>最后一行")));
    // The status line shows the newest update of the flood; the bar its value.
    EXPECT_TRUE(window->status_text().endsWith(QStringLiteral("第 39 项")))
        << window->status_text().toStdString();
    EXPECT_EQ(window->progress_bar_value(), 39);

    // Once drawn, the newest line is in view.
    process_events();
    auto* box = window->findChild<QPlainTextEdit*>(QStringLiteral("log_text"));
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->verticalScrollBar()->value(), box->verticalScrollBar()->maximum());
    EXPECT_GT(box->verticalScrollBar()->maximum(), 0);
}

}  // namespace
