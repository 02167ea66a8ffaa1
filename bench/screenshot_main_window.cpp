// Takes the README's screenshot of the main window: the real window in a
// temporary folder, the form of 图生印刷图, a few lines in the log and the
// results strip holding the thumbnails of a handful of generated images,
// drawn off screen and saved as a PNG.
//
// Usage: QT_QPA_PLATFORM=offscreen build/bin/screenshot_main_window [docs/main-window.png]
#include "bench/bench_window.h"
#include "desktop_app/jobs/activity.h"
#include "desktop_app/shell/results_strip.h"

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPixmap>
#include <QTemporaryDir>

#include <cstdio>
#include <cstdlib>
#include <functional>

namespace {

// No box may wait for a click while the shot is taken.
class SilentDialogs : public pavro::Dialogs {
  public:
    void information(QWidget*, const QString&, const QString&) override {}
    void warning(QWidget*, const QString&, const QString&) override {}
    void error(QWidget*, const QString&, const QString&) override {}
    bool ask_yes_no(QWidget*, const QString&, const QString&) override { return false; }
    QString open_file(QWidget*, const QString&, const QString&, const QString&) override {
        return {};
    }
    QString save_file(QWidget*, const QString&, const QString&, const QString&,
                      const QString&) override {
        return {};
    }
    QString choose_folder(QWidget*, const QString&, const QString&) override { return {}; }
};

// A print-image-like picture: a soft gradient with a simple motif.
QImage sample_image(int index) {
    QImage image(480, 480, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const int hue = (index * 53 + 200) % 360;
    QLinearGradient background(0, 0, 480, 480);
    background.setColorAt(0, QColor::fromHsv(hue, 60, 250));
    background.setColorAt(1, QColor::fromHsv((hue + 40) % 360, 140, 210));
    painter.fillRect(image.rect(), background);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor::fromHsv((hue + 180) % 360, 170, 230));
    painter.drawEllipse(QPoint(240, 220), 120 - index * 6, 120 - index * 6);
    painter.setBrush(QColor::fromHsv((hue + 90) % 360, 120, 255, 200));
    painter.drawRoundedRect(QRect(90 + index * 12, 300, 300 - index * 24, 90), 30, 30);
    return image;
}

void wait_for(const std::function<bool()>& done) {
    QDeadlineTimer deadline(10000);
    while (!done() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

}  // namespace

int main(int argc, char** argv) {
    bench::offscreen_unless_named();
    QApplication qapp(argc, argv);
    const QString target =
        argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("docs/main-window.png");
    QTemporaryDir temp;
    SilentDialogs dialogs;
    pavro::App* app = bench::start_window(temp, dialogs, "screenshot_main_window");
    if (app == nullptr) {
        return 1;
    }
    app->resize(1180, 790);
    app->show();
    QCoreApplication::processEvents();

    // What a short print-image job leaves behind.
    const QDir output(app->paths().output_dir);
    output.mkpath(QStringLiteral("."));
    app->log(QStringLiteral("开始执行：图生印刷图，中转：默认中转"));
    const int images = 4;
    for (int i = 0; i < images; ++i) {
        const QString path = output.filePath(QStringLiteral("印花_%1.png").arg(i + 1));
        if (!sample_image(i).save(path)) {
            std::fprintf(stderr, "screenshot_main_window: cannot write %s\n", qPrintable(path));
            return 1;
        }
        app->log(QStringLiteral("请求 #%1 成功：已保存 1 个结果；输入已移动到：已完成").arg(i + 1));
        app->activity()->image_written(path);
    }
    app->ui_status(QStringLiteral("任务完成。"), 100);
    app->log(QStringLiteral("生成完成，共保存 %1 个结果").arg(images));

    auto* strip = app->findChild<pavro::ResultsStrip*>(QStringLiteral("results_strip"));
    wait_for([strip] { return strip == nullptr || (strip->count() > 0 && !strip->busy()); });
    (void)app->log_box_text();  // draws the lines still waiting for their frame
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents();
    }

    const QPixmap shot = app->grab();
    QDir().mkpath(QFileInfo(target).absolutePath());
    if (!shot.save(target, "PNG")) {
        std::fprintf(stderr, "screenshot_main_window: cannot save %s\n", qPrintable(target));
        return 1;
    }
    std::printf("screenshot_main_window: %s (%dx%d, %d thumbnails)\n", qPrintable(target),
                shot.width(), shot.height(), strip != nullptr ? strip->count() : 0);
    app->close();
    std::fflush(stdout);
    std::_Exit(0);
}
