// A QApplication for the whole test binary and a window in a fresh folder.
#pragma once

#include "desktop_app/shell/app.h"
#include "desktop_app/shell/startup.h"
#include "recording_dialogs.h"

#include <QApplication>
#include <QCoreApplication>
#include <QPointer>
#include <QTemporaryDir>

#include <gtest/gtest.h>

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

class AppTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test_application();
        ASSERT_TRUE(dir.isValid());
        paths = AppPaths::beside(dir.path());
    }

    void TearDown() override {
        if (window) {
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
