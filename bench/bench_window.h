// The program's real window for the UI benchmark and the screenshot: off
// screen unless a platform is named, started in a temporary folder as the
// program starts it, with the caller's dialogs answering every box.
#pragma once

#include "desktop_app/shell/app.h"
#include "desktop_app/shell/dialogs.h"
#include "desktop_app/shell/startup.h"

#include <QTemporaryDir>

#include <cstdio>

namespace bench {

// Call before the QApplication is made.
inline void offscreen_unless_named() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
}

// The window started in `folder`, or nullptr after saying on stderr, as
// `program`, why not.
inline pavro::App* start_window(const QTemporaryDir& folder, pavro::Dialogs& dialogs,
                                const char* program) {
    if (!folder.isValid()) {
        std::fprintf(stderr, "%s: no temporary folder\n", program);
        return nullptr;
    }
    const pavro::StartResult started =
        pavro::start_app(pavro::AppPaths::beside(folder.path()), dialogs, [] { return true; });
    if (started.app == nullptr) {
        std::fprintf(stderr, "%s: the window did not start\n", program);
    }
    return started.app;
}

}  // namespace bench
