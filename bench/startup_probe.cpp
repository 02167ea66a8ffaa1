// Child process of bench_startup: starts the real window ("app"), a bare Qt
// window of the same size ("floor"), or that window with one line of Chinese
// text ("text", which pays the font system's start-up as the real window
// does) in the given folder, and prints "shown <peak RSS in KiB>" as soon as
// the window is first painted.
#include "desktop_app/shell/app.h"
#include "desktop_app/shell/dialogs.h"
#include "desktop_app/shell/startup.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

class FirstPaint : public QObject {
  public:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::Paint || event->type() == QEvent::Expose) {
            rusage usage{};
            getrusage(RUSAGE_SELF, &usage);
            std::printf("shown %ld\n", usage.ru_maxrss);
            std::fflush(stdout);
            std::_Exit(0);
        }
        return QObject::eventFilter(watched, event);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s app|floor|text FOLDER\n", argv[0]);
        return 2;
    }
    const bool real = std::strcmp(argv[1], "app") == 0;
    QApplication qapp(argc, argv);
    FirstPaint probe;
    QWidget* window = nullptr;
    pavro::QtDialogs dialogs;
    if (real) {
        const auto started = pavro::start_app(
            pavro::AppPaths::beside(QString::fromLocal8Bit(argv[2])), dialogs, [] { return true; });
        window = started.app;
        if (window == nullptr) {
            return 1;
        }
    } else {
        window = new QWidget();
        window->resize(1180, 790);
        if (std::strcmp(argv[1], "text") == 0) {
            auto* layout = new QVBoxLayout(window);
            layout->addWidget(new QLabel(QStringLiteral("桌面软件启动成功 → system.db"), window));
        }
    }
    window->installEventFilter(&probe);
    window->show();
    return QApplication::exec();
}
