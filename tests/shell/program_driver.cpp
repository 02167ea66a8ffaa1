// Loaded into the real program by tests to do what a user would do in its
// window: press buttons, type into a field, and report when a given box or
// dialog stands open. Nothing of it is part of the program. On Linux it comes
// in through LD_PRELOAD; Windows has no such thing, so there the same code is
// a Qt generic plugin the test puts beside a copy of the program
// (tests/windows/program_driver_plugin.cpp).
//
// PAVRO_TEST_DRIVER_STEPS, or the UTF-8 file PAVRO_TEST_DRIVER_STEPS_FILE
// (Wine passes only the locale's characters through the environment): one
// step a line, run in order, each as soon as its widget can be found:
//   click:<button text>        presses the visible button with that text
//   type:<accessible name>=<text>  sets the text of the visible entry of that name
//   box:<window title>         waits until the modal box or dialog with that
//                              title is open
//   window:<window title>      waits until a top-level window with that title
//                              is shown
//   read:<accessible name>     takes the text of the visible entry of that name
// When the last step has run, its text (for read:, the entry's text) is
// written to the file PAVRO_TEST_DRIVER_REPORT.
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QFile>
#include <QLineEdit>
#include <QSaveFile>
#include <QStringList>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>

#include "tests/shell/program_driver.h"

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

// The entry a form names `name` (its label): a line edit, or the editable
// drop-down a field with a history is.
QLineEdit* named_entry(const QString& name) {
    return visible_widget<QLineEdit>([&](QLineEdit* e) { return e->accessibleName() == name; });
}
QComboBox* named_editable_combo(const QString& name) {
    return visible_widget<QComboBox>(
        [&](QComboBox* c) { return c->isEditable() && c->accessibleName() == name; });
}

// Runs the next step when it can; true when it ran. `report` gets what the
// step has to tell (the step's argument unless it reads something).
bool run_step(const QString& step, QString& report) {
    const QString kind = step.section(QLatin1Char(':'), 0, 0);
    const QString argument = step.section(QLatin1Char(':'), 1);
    report = argument;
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
        if (auto* entry = named_entry(name)) {
            entry->setText(text);
            return true;
        }
        if (auto* combo = named_editable_combo(name)) {
            combo->setEditText(text);
            return true;
        }
        return false;
    }
    if (kind == QStringLiteral("read")) {
        if (auto* entry = named_entry(argument)) {
            report = entry->text();
            return true;
        }
        if (auto* combo = named_editable_combo(argument)) {
            report = combo->currentText();
            return true;
        }
        return false;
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

QStringList driver_steps() {
    QString text = qEnvironmentVariable("PAVRO_TEST_DRIVER_STEPS");
    const QString file_name = qEnvironmentVariable("PAVRO_TEST_DRIVER_STEPS_FILE");
    if (!file_name.isEmpty()) {
        QFile file(file_name);
        if (file.open(QIODevice::ReadOnly)) {
            text = QString::fromUtf8(file.readAll());
        }
    }
    return text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

}  // namespace

void pavro::testing::start_program_driver() {
    QStringList steps = driver_steps();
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
                QString report;
                if (remaining->isEmpty() || !run_step(remaining->first(), report)) {
                    return;
                }
                remaining->removeFirst();
                if (remaining->isEmpty()) {
                    timer->stop();
                    // Renamed into place whole: the test reads the report as
                    // soon as the file exists.
                    QSaveFile file(qEnvironmentVariable("PAVRO_TEST_DRIVER_REPORT"));
                    if (file.open(QIODevice::WriteOnly)) {
                        file.write(report.toUtf8());
                        file.commit();
                    }
                }
            });
            timer->start();
        },
        Qt::QueuedConnection);
}

#ifndef PAVRO_DRIVER_PLUGIN
namespace {
void start_preloaded_driver() {
    pavro::testing::start_program_driver();
}
}  // namespace
Q_COREAPP_STARTUP_FUNCTION(start_preloaded_driver)
#endif
