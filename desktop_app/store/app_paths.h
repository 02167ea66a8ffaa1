// The program's folders and files. A program run from its build folder, or
// copied anywhere as a single file, keeps them beside its executable; an
// installed one keeps them in the user's data folder, because the program's
// own folder belongs to the system there (and root could write it anyway).
#pragma once

#include <QDir>
#include <QFileInfo>
#include <QString>

#ifdef _WIN32
#include <QStandardPaths>
#else
#include "desktop_app/platform/user_key_file.h"

#include <QFile>

#include <exception>
#endif

namespace pavro {

inline const QString APP_NAME = QStringLiteral("Pavro AI");
inline const QString VERSION = QStringLiteral("11.2 Commercial Desktop");

// Laid beside the executable by the install step only; never present in the
// build folder, and left behind when the executable alone is copied elsewhere.
inline const QString INSTALLED_MARKER = QStringLiteral("PavroAI.installed");

struct AppPaths {
    QString base_dir;           // BASE_DIR
    QString data_dir;           // DATA_DIR
    QString output_dir;         // OUTPUT_DIR
    QString config_dir;         // CONFIG_DIR
    QString db_path;            // DB_PATH
    QString relay_config_path;  // RELAY_CONFIG_PATH
    // The executable's folder, where the external backend module is looked for.
    QString program_dir;
    // Whether base_dir is the user's data folder rather than the executable's.
    bool installed = false;

    // Everything in `base`, which is also the program's folder. `base` is made
    // absolute with symbolic links resolved.
    static AppPaths beside(const QString& base) {
        AppPaths p = under(base);
        p.program_dir = p.base_dir;
        return p;
    }

    // Files in `data_home`, the program itself in `program`.
    static AppPaths in_user_data(const QString& data_home, const QString& program) {
        AppPaths p = under(data_home);
        p.program_dir = absolute(program);
        p.installed = true;
        return p;
    }

    // The paths of the program whose executable lies in `program`.
    static AppPaths for_program(const QString& program) {
        if (QFileInfo(QDir(program).filePath(INSTALLED_MARKER)).isFile()) {
            return in_user_data(user_data_dir(), program);
        }
        return beside(program);
    }

    // "$XDG_DATA_HOME/PavroAI", else "~/.local/share/PavroAI": the same folder
    // that holds the key protecting saved API keys.
    static QString user_data_dir() {
#ifdef _WIN32
        return QDir(QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation))
            .filePath(QStringLiteral("PavroAI"));
#else
        try {
            return QFile::decodeName(user_key_dir().c_str());
        } catch (const std::exception&) {
            // No home folder at all: creating the folders then fails with a clear message.
            return QDir(QDir::homePath()).filePath(QStringLiteral(".local/share/PavroAI"));
        }
#endif
    }

  private:
    static QString absolute(const QString& path) {
        const QString canonical = QDir(path).canonicalPath();
        return canonical.isEmpty() ? QDir(path).absolutePath() : canonical;
    }

    static AppPaths under(const QString& base) {
        const QDir dir(absolute(base));
        AppPaths p;
        p.base_dir = dir.absolutePath();
        p.data_dir = dir.filePath(QStringLiteral("data"));
        p.output_dir = dir.filePath(QStringLiteral("output"));
        p.config_dir = dir.filePath(QStringLiteral("config"));
        p.db_path = QDir(p.data_dir).filePath(QStringLiteral("system.db"));
        p.relay_config_path = QDir(p.config_dir).filePath(QStringLiteral("relays.json"));
        return p;
    }
};

}  // namespace pavro
