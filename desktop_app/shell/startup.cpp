// Start-up sequence; see startup.h.
#include "desktop_app/shell/startup.h"

#include "backend/backend.h"
#include "backend/errors.h"
#include "desktop_app/shell/app.h"
#include "desktop_app/shell/dialogs.h"
#include "desktop_app/tools/tro_keywords.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <cstdio>
#include <exception>

#ifndef _WIN32
#include "backend/file_io.h"

#include <QFile>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace pavro {

// Tries Qt's own translation folder first, then the one beside the program, and stops at the first
// that loads. False means neither had the catalog, and Qt's own texts stay untranslated.
bool install_chinese_translations(QCoreApplication& app) {
    const QStringList folders = {
        QLibraryInfo::path(QLibraryInfo::TranslationsPath),
        QCoreApplication::applicationDirPath() + QStringLiteral("/translations")};
    // The application is the parent and so the owner: installTranslator does not take ownership,
    // and the translator must outlive this function.
    auto* translator = new QTranslator(&app);
    for (const QString& folder : folders) {
        // Qt's own widgets' texts: "qtbase" itself, since the "qt" catalog
        // only names others and loads none unless all of them are there (its
        // list includes Qt Multimedia, which is not shipped beside the program).
        if (translator->load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"),
                             QStringLiteral("_"), folder)) {
            QCoreApplication::installTranslator(translator);
            return true;
        }
    }
    delete translator;
    return false;
}

// Throws at the first folder that cannot be made; those created before it stay. A later call
// passes over existing folders, so it can be repeated.
void create_app_folders(const AppPaths& paths) {
    for (const QString& folder : {paths.data_dir, paths.output_dir, paths.config_dir}) {
        const QFileInfo info(folder);
        if (info.isDir()) {
            continue;
        }
        if (info.exists()) {
            throw OperationFailed(QStringLiteral("无法创建文件夹：%1（同名文件已存在）")
                                      .arg(QDir::toNativeSeparators(folder)));
        }
        // mkdir creates one level only, so the parent must already exist. For nested folders the
        // outer one therefore has to come earlier in the list.
        if (!QDir().mkdir(folder)) {
            throw OperationFailed(
                QStringLiteral("无法创建文件夹：%1（请检查所在位置是否存在且可写）")
                    .arg(QDir::toNativeSeparators(folder)));
        }
    }
}

// Closes the data folders to other users where the system has Unix permissions. It returns its
// problems as messages instead of throwing, so they do not stop the start; on Windows the list is
// always empty.
QStringList protect_data_folders(const AppPaths& paths) {
    QStringList problems;
#ifndef _WIN32
    QStringList folders;
    // The base folder is included only for an installed program; otherwise its permissions are
    // left as they are.
    if (paths.installed) {
        folders.append(paths.base_dir);
    }
    folders.append(paths.data_dir);
    for (const QString& folder : folders) {
        const QByteArray native = QFile::encodeName(folder);
        struct stat info {};
        // The mask 077 picks the group and other bits: 0755 leaves 055 and goes on, 0700 leaves 0
        // and is passed over. Folders that are missing or cannot be examined are passed over too.
        if (::stat(native.constData(), &info) != 0 || !S_ISDIR(info.st_mode) ||
            (info.st_mode & 077) == 0) {
            continue;
        }
        // Drops the file type bits and writes the rest in octal with at least four digits, so 0755
        // is shown as "0755".
        const QString mode = QString::number(info.st_mode & 07777, 8).rightJustified(4, u'0');
        // Only the owner or root may change a mode. Even when run as root, the program just
        // reports another user's folder and leaves it unchanged.
        if (info.st_uid != ::geteuid()) {
            problems.append(
                QStringLiteral("数据文件夹 %1 的权限为 %2，其他用户可以进入；它属于另一个用户，"
                               "本程序无法收紧，请让它的主人改为 0700")
                    .arg(QDir::toNativeSeparators(folder), mode));
            continue;
        }
        if (::chmod(native.constData(), 0700) != 0) {
            problems.append(
                QStringLiteral("数据文件夹 %1 的权限为 %2，其他用户可以进入；无法改为 0700：%3")
                    .arg(QDir::toNativeSeparators(folder), mode, system_error_reason(errno)));
        }
    }
#else
    (void)paths;
#endif
    return problems;
}

namespace {

void report_startup_failure(Dialogs& dialogs, const QString& message) {
    std::fprintf(stderr, "Pavro AI 启动失败：%s\n", message.toLocal8Bit().constData());
    // Flushed so that the text is out before the dialog is called, however long that call takes.
    std::fflush(stderr);
    dialogs.error(nullptr, QStringLiteral("Pavro AI 启动失败"), message);
}

}  // namespace

// The second value of the result is 0 for a start or a quiet end and 1 for a failure; the pointer
// is null whenever no App was made. No exception leaves this function.
StartResult start_app(const AppPaths& paths, Dialogs& dialogs,
                      const std::function<bool()>& acquire_single_instance) {
    try {
        create_app_folders(paths);
        choose_backend(paths.program_dir);
        // Another instance holding the place is no failure: nothing is reported. Permissions and
        // the keyword library come after this check, so only the instance that goes on touches
        // them.
        if (!acquire_single_instance()) {
            return {nullptr, 0};
        }
        QStringList problems = protect_data_folders(paths);
        // Without the starter list the scan still runs on the form's
        // keywords, so a library that cannot be written is only logged.
        try {
            create_tro_keyword_library(paths.config_dir);
        } catch (const std::exception& e) {
            problems.append(QString::fromUtf8(e.what()));
        }
        App* app = new App(paths, dialogs);
        // The problems had to be collected until now, because the log they go to belongs to the
        // App just created.
        for (const QString& problem : problems) {
            app->log(problem);
        }
        return {app, 0};
    } catch (const std::exception& e) {
        report_startup_failure(dialogs, QString::fromUtf8(e.what()));
    } catch (...) {
        // Catches anything thrown that is not a std::exception and so carries no message to show.
        report_startup_failure(dialogs, QStringLiteral("未知错误"));
    }
    return {nullptr, 1};
}

}  // namespace pavro
