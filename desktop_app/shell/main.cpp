// Program entry: no arguments, no environment options; everything lives
// beside the executable, or in the user's data folder when installed.
#include "desktop_app/platform/single_instance.h"
#include "desktop_app/shell/app.h"
#include "desktop_app/shell/dialogs.h"
#include "desktop_app/shell/startup.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <cstdlib>

#ifndef _WIN32
#include <QSocketNotifier>

#include <sys/socket.h>
#include <unistd.h>
#include <csignal>

namespace {

int g_signal_pipe[2] = {-1, -1};

void on_terminate_signal(int) {
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(g_signal_pipe[0], &byte, 1);
}

// A session logout or `kill` closes the window the same way its close button does.
void close_window_on_terminate(pavro::App* app) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, g_signal_pipe) != 0) {
        return;
    }
    auto* notifier = new QSocketNotifier(g_signal_pipe[1], QSocketNotifier::Read, app);
    QObject::connect(notifier, &QSocketNotifier::activated, app, [app, notifier] {
        notifier->setEnabled(false);
        char byte = 0;
        [[maybe_unused]] auto got = ::read(g_signal_pipe[1], &byte, 1);
        app->close();
    });
    struct sigaction action {};
    action.sa_handler = on_terminate_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
}

bool display_available() {
    auto set = [](const char* name) {
        const char* value = std::getenv(name);
        return value != nullptr && *value != '\0';
    };
    return set("DISPLAY") || set("WAYLAND_DISPLAY") || set("QT_QPA_PLATFORM");
}

}  // namespace
#endif

int main(int argc, char** argv) {
#ifdef _WIN32
    // With MinGW, the PCRE2 JIT stack that QRegularExpression keeps per
    // thread (made when a match outgrows the default stack) is freed after
    // the thread's storage is gone when a worker thread ends: the program
    // crashed in pcre2_jit_stack_free_16. Without the JIT no such stack is
    // ever made; matching is interpreted instead.
    qputenv("QT_ENABLE_REGEXP_JIT", "0");
#else
    if (!display_available()) {
        std::fprintf(stderr,
                     "Pavro AI：没有可用的图形显示（DISPLAY 与 WAYLAND_DISPLAY "
                     "均未设置），无法打开窗口。\n");
        return 1;
    }
#endif
    QApplication qapp(argc, argv);
    QApplication::setApplicationName(pavro::APP_NAME);
    QApplication::setApplicationVersion(pavro::VERSION);
    // Ties the window to its menu entry (pavroai.desktop) once installed.
    QApplication::setDesktopFileName(QStringLiteral("pavroai"));
    pavro::install_chinese_translations(qapp);

    // Beside the executable, or in the user's data folder once installed.
    const pavro::AppPaths paths =
        pavro::AppPaths::for_program(QCoreApplication::applicationDirPath());
    if (paths.installed && !QFileInfo::exists(paths.base_dir) && QDir().mkpath(paths.base_dir)) {
        // Saved keys, settings and the log are this user's alone.
        QFile::setPermissions(paths.base_dir,
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    pavro::QtDialogs dialogs;
    const auto guard = [&dialogs] {
#ifdef _WIN32
        (void)dialogs;
        return pavro::acquire_single_instance();  // MessageBoxW, as the system shows it
#else
        return pavro::acquire_single_instance(
            [&dialogs](const std::string& title, const std::string& text) {
                dialogs.information(nullptr, QString::fromStdString(title),
                                    QString::fromStdString(text));
            });
#endif
    };

    const pavro::StartResult started = pavro::start_app(paths, dialogs, guard);
    if (started.app == nullptr) {
        return started.exit_code;
    }
#ifndef _WIN32
    close_window_on_terminate(started.app);
#endif
    started.app->listen_for_later_starts(pavro::listen_for_activation);
    if (paths.installed) {
        started.app->log(QStringLiteral("数据、配置和输出文件夹位于：%1")
                             .arg(QDir::toNativeSeparators(paths.base_dir)));
    }
    started.app->show();
    const int code = QApplication::exec();
    // Background threads never keep the process alive and are not joined.
    std::fflush(nullptr);
    std::_Exit(code);
}
