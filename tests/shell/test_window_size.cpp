// The window on a 1920×1080 screen at 150 % scaling, a 1280×720 logical
// screen: where it opens, the smallest size it can be made, and what it
// remembers between sessions.
#include "app_fixture.h"
#include "desktop_app/store/store.h"
#include "desktop_app/tools/modules.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>

#include <utility>

using namespace pavro;
using namespace pavro::testing;

namespace {

// Before the test program's QApplication exists: one screen of 1920×1080
// device pixels at a device pixel ratio of 1.5.
const bool SCALED_SCREEN = [] {
    const QString config = QDir::temp().filePath(
        QStringLiteral("pavro-screen-%1.json").arg(QCoreApplication::applicationPid()));
    QFile file(config);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        file.write(R"({"screens": [{"name": "scaled", "x": 0, "y": 0, "width": 1920,)"
                   R"( "height": 1080, "logicalDpi": 96, "logicalBaseDpi": 96}]})");
    }
    // Qt splits the platform's options at colons, so a Windows path, with its
    // drive's colon, cannot be given whole: there the file is named from the
    // temporary folder, made the current one.
#ifdef _WIN32
    QDir::setCurrent(QDir::tempPath());
    const QString given = QFileInfo(config).fileName();
#else
    const QString given = config;
#endif
    qputenv("QT_QPA_PLATFORM", QByteArrayLiteral("offscreen:configfile=") + given.toUtf8());
    qputenv("QT_SCALE_FACTOR", "1.5");
    return true;
}();

// What a Windows task bar and a title bar take from a 720-pixel screen at 150 %.
constexpr int TASK_BAR = 40;
constexpr int TITLE_BAR = 40;

class WindowSizeTest : public AppTest {
  protected:
    App* restart() {
        window->close();
        process_events();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return start();
    }

    QPushButton* start_button() const {
        for (QPushButton* button : window->module_form()->findChildren<QPushButton*>()) {
            if (button->text().startsWith(QStringLiteral("开始"))) {
                return button;
            }
        }
        return nullptr;
    }
};

}  // namespace

TEST_F(WindowSizeTest, OpensInsideTheScreenAndItsSmallestSizeFitsA1280By720WorkArea) {
    ASSERT_TRUE(SCALED_SCREEN);
    ASSERT_NE(start(), nullptr);
    window->show();
    process_events();
    const QRect area = window->screen()->availableGeometry();
    ASSERT_EQ(window->screen()->devicePixelRatio(), 1.5);
    ASSERT_EQ(area.size(), QSize(1280, 720));

    // Opened inside the area, with room left for its frame.
    EXPECT_TRUE(area.contains(window->geometry())) << window->geometry().y();
    EXPECT_LE(window->height() + TITLE_BAR, area.height());

    // The smallest window, frame and task bar included, fits the work area,
    // and the contents need no more than that.
    const QSize smallest = window->minimumSize();
    EXPECT_LE(smallest.width(), 1280);
    EXPECT_LE(smallest.height() + TITLE_BAR + TASK_BAR, 720);
    EXPECT_LE(window->centralWidget()->minimumSizeHint().height(), smallest.height());
    window->resize(QSize(400, 300));
    EXPECT_EQ(window->size(), smallest);

    // At that size every form keeps its action row in sight; the fields scroll.
    for (const QString& module : MODULES) {
        SCOPED_TRACE(module.toStdString());
        window->render_module(module);
        process_events();
        QPushButton* start = start_button();
        ASSERT_NE(start, nullptr);
        ASSERT_TRUE(start->isVisible());
        EXPECT_EQ(start->visibleRegion().boundingRect(), start->rect());
    }
}

TEST_F(WindowSizeTest, SizePlaceAndModuleAreRememberedAndKeptOnTheScreen) {
    ASSERT_NE(start(), nullptr);
    window->show();
    process_events();
    window->render_module(QStringLiteral("文本生图"));
    window->resize(1000, 640);
    window->move(60, 20);
    process_events();
    const QRect placed = window->geometry();
    ASSERT_NE(restart(), nullptr);
    window->show();
    process_events();
    EXPECT_EQ(window->current_module(), QStringLiteral("文本生图"));
    // Within the pixel that scaling to device pixels and back may round off.
    const QRect back = window->geometry();
    for (const auto& [now, before] : {std::pair{back.x(), placed.x()},
                                      {back.y(), placed.y()},
                                      {back.width(), placed.width()},
                                      {back.height(), placed.height()}}) {
        EXPECT_NEAR(now, before, 1);
    }

    // A place saved on a larger screen is brought back onto this one.
    window->setGeometry(QRect(900, 500, 1270, 715));
    ASSERT_NE(restart(), nullptr);
    window->show();
    process_events();
    const QRect area = window->screen()->availableGeometry();
    EXPECT_TRUE(area.contains(window->geometry()))
        << window->geometry().x() << "," << window->geometry().y();
    EXPECT_LE(window->height() + TITLE_BAR, area.height());
}
