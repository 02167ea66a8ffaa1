// A QApplication for the whole test binary and a window in a fresh folder.
#pragma once

#include "desktop_app/shell/app.h"
#include "desktop_app/shell/startup.h"
#include "recording_dialogs.h"

#include <QApplication>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QPointer>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>

namespace pavro::testing {

inline QApplication& test_application() {
    static int argc = 1;
    static char name[] = "pavro-tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

inline void process_events() {
    for (int i = 0; i < 5; ++i) {
        QCoreApplication::processEvents(QEventLoop::AllEvents);
        QCoreApplication::sendPostedEvents();
    }
}

// Runs the event loop until `done` holds, waking at each emission of
// `signal` by `sender` instead of polling; false when `done` still fails
// after `bound_ms`.
template <typename Sender, typename Signal>
bool wait_for_signal(const Sender* sender, Signal signal, const std::function<bool()>& done,
                     int bound_ms = 10000) {
    const QDeadlineTimer deadline(bound_ms);
    while (!done()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QEventLoop loop;
        QObject::connect(sender, signal, &loop, [&loop] { loop.quit(); });
        QTimer::singleShot(static_cast<int>(deadline.remainingTime()), &loop,
                           [&loop] { loop.quit(); });
        loop.exec();
    }
    return true;
}

class AppTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test_application();
        ASSERT_TRUE(dir.isValid());
        paths = AppPaths::beside(dir.path());
    }

    void TearDown() override {
        if (window) {
            // A job still running would make closing ask first.
            if (window->job_running()) {
                window->stop();
                window->worker()->wait_until_finished(std::chrono::seconds(10));
            }
            window->close();
            process_events();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        }
    }

    App* start() {
        StartResult result = start_app(paths, dialogs, [] { return true; });
        window = result.app;
        return result.app;
    }

    QTemporaryDir dir;
    AppPaths paths;
    RecordingDialogs dialogs;
    QPointer<App> window;
};

}  // namespace pavro::testing
