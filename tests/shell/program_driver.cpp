// Loaded into the real program by tests (LD_PRELOAD) to do what a user would
// do in its headless window: press buttons, type into a field, and report
// when a given box or dialog stands open. Nothing of it is part of the program.
//
// PAVRO_TEST_DRIVER_STEPS: one step a line, run in order, each as soon as its
// widget can be found:
//   click:<button text>        presses the visible button with that text
//   type:<accessible name>=<text>  sets the text of the visible entry of that name
//   box:<window title>         waits until the modal box or dialog with that
//                              title is open
//   window:<window title>      waits until a top-level window with that title
//                              is shown
// When the last step has run, its text is written to the file
// PAVRO_TEST_DRIVER_REPORT.
#include <QAbstractButton>
#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

namespace {

template <typename W>
W* visible_widget(const std::function<bool(W*)>& wanted) {
    for (QWidget* widget : QApplication::allWidgets()) {
        W* typed = qobject_cast<W*>(widget);
        if (typed != nullptr && typed->isVisible() && typed->isEnabled() && wanted(typed)) {
            return typed;
        }
    }
    return nullptr;
}

// Runs the next step when it can; true when it ran.
bool run_step(const QString& step) {
    const QString kind = step.section(QLatin1Char(':'), 0, 0);
    const QString argument = step.section(QLatin1Char(':'), 1);
    if (kind == QStringLiteral("click")) {
        auto* button = visible_widget<QAbstractButton>(
            [&](QAbstractButton* b) { return b->text() == argument; });
        if (button == nullptr) {
            return false;
        }
        // Pressed from the event loop: a button that opens a box only returns
        // when the box is closed, and the driver must go on meanwhile.
        QTimer::singleShot(0, button, [button] { button->click(); });
        return true;
    }
    if (kind == QStringLiteral("type")) {
        const QString name = argument.section(QLatin1Char('='), 0, 0);
        const QString text = argument.section(QLatin1Char('='), 1);
        auto* entry =
            visible_widget<QLineEdit>([&](QLineEdit* e) { return e->accessibleName() == name; });
        if (entry == nullptr) {
            return false;
        }
        entry->setText(text);
        return true;
    }
    if (kind == QStringLiteral("box")) {
        QWidget* modal = QApplication::activeModalWidget();
        return modal != nullptr && modal->isVisible() && modal->windowTitle() == argument;
    }
    if (kind == QStringLiteral("window")) {
        for (QWidget* window : QApplication::topLevelWidgets()) {
            if (window->isVisible() && window->windowTitle() == argument) {
                return true;
            }
        }
        return false;
    }
    qWarning("program driver: unknown step %s", qPrintable(step));
    return true;
}

void start_driver() {
    QStringList steps = qEnvironmentVariable("PAVRO_TEST_DRIVER_STEPS")
                            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (steps.isEmpty()) {
        return;
    }
    // Started from the event loop, once the program has built its window.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [steps] {
            auto* timer = new QTimer(QCoreApplication::instance());
            timer->setInterval(50);
            auto remaining = std::make_shared<QStringList>(steps);
            QObject::connect(timer, &QTimer::timeout, timer, [timer, remaining] {
                if (remaining->isEmpty() || !run_step(remaining->first())) {
                    return;
                }
                const QString done = remaining->takeFirst();
                if (remaining->isEmpty()) {
                    timer->stop();
                    QFile report(qEnvironmentVariable("PAVRO_TEST_DRIVER_REPORT"));
                    if (report.open(QIODevice::WriteOnly)) {
                        report.write(done.section(QLatin1Char(':'), 1).toUtf8());
                    }
                }
            });
            timer->start();
        },
        Qt::QueuedConnection);
}

}  // namespace

Q_COREAPP_STARTUP_FUNCTION(start_driver)
