// The program's folders and files, all beside the executable.
#pragma once

#include <QDir>
#include <QString>

namespace pavro {

inline const QString APP_NAME = QStringLiteral("Pavro AI");
inline const QString VERSION = QStringLiteral("11.2 Commercial Desktop");

struct AppPaths {
    QString base_dir;           // BASE_DIR
    QString data_dir;           // DATA_DIR
    QString output_dir;         // OUTPUT_DIR
    QString config_dir;         // CONFIG_DIR
    QString db_path;            // DB_PATH
    QString relay_config_path;  // RELAY_CONFIG_PATH

    // `base` is made absolute with symbolic links resolved.
    static AppPaths beside(const QString& base) {
        const QString canonical = QDir(base).canonicalPath();
        const QDir dir(canonical.isEmpty() ? QDir(base).absolutePath() : canonical);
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
