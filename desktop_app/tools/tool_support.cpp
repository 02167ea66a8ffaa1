// Routines shared by the tools; see tool_support.h.
#include "desktop_app/tools/tool_support.h"

#include "backend/errors.h"
#include "desktop_app/jobs/job_errors.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <limits>

namespace pavro {

namespace {

void walk_into(const QString& folder, QStringList& entries) {
    const QFileInfoList listed = QDir(folder).entryInfoList(
        QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System, QDir::Unsorted);
    QStringList subfolders;
    for (const QFileInfo& info : listed) {
        entries.append(info.filePath());
        if (info.isDir() && !info.isSymLink() && !info.isJunction()) {
            subfolders.append(info.filePath());
        }
    }
    for (const QString& subfolder : subfolders) {
        walk_into(subfolder, entries);
    }
}

}  // namespace

bool is_image_file_name(const QString& name) {
    return IMAGE_SUFFIXES.contains(file_suffix(name).toLower());
}

std::optional<long long> whole_number(const QString& text) {
    static const QRegularExpression FORM(QStringLiteral(R"(\A[+-]?[0-9]+\z)"));
    if (!FORM.match(text).hasMatch()) {
        return std::nullopt;
    }
    bool ok = false;
    const long long value = text.toLongLong(&ok);
    if (ok) {
        return value;
    }
    return text.startsWith(u'-') ? std::numeric_limits<long long>::min()
                                 : std::numeric_limits<long long>::max();
}

void make_output_folder(const QString& folder) {
    if (!QDir().mkpath(folder)) {
        throw OperationFailed(
            QStringLiteral("无法创建输出文件夹：%1").arg(QDir::toNativeSeparators(folder)));
    }
}

QStringList walk_entries(const QString& folder) {
    QStringList entries;
    walk_into(folder, entries);
    return entries;
}

QStringList input_entries(const QString& input) {
    const QFileInfo info(input);
    if (info.isDir()) {
        return walk_entries(input);
    }
    return info.isFile() ? QStringList{input} : QStringList{};
}

QString error_message(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const JobInterrupted& e) {
        return e.message();
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("未知错误");
    }
}

QString relay_chat_model(const RelayRecord& relay) {
    static const QString fallback = QStringLiteral("gpt-4o-mini");
    if (!relay.is_object()) {
        return fallback;
    }
    const auto found = relay.find("chat_model");
    if (found == relay.end() || found->is_null()) {
        return fallback;
    }
    return QString::fromStdString(relay_text(*found));
}

QString spreadsheet_text(const QString& cell) {
    if (cell.isEmpty()) {
        return cell;
    }
    switch (cell.front().unicode()) {
        case u'=':
        case u'+':
        case u'-':
        case u'@':
        case u'\t':
        case u'\r':
            return u'\'' + cell;
        default:
            return cell;
    }
}

QByteArray csv_row(const QStringList& fields) {
    QByteArray row;
    for (qsizetype i = 0; i < fields.size(); ++i) {
        if (i > 0) {
            row += ',';
        }
        const QString field = spreadsheet_text(fields.at(i));
        // A field that begins with U+FEFF is quoted too: unquoted at the start
        // of a file its bytes would be taken for the byte-order mark and dropped.
        if (field.contains(u',') || field.contains(u'"') || field.contains(u'\n') ||
            field.contains(u'\r') || field.startsWith(QChar(0xFEFF))) {
            QString quoted = field;
            quoted.replace(QStringLiteral("\""), QStringLiteral("\"\""));
            row += '"' + quoted.toUtf8() + '"';
        } else {
            row += field.toUtf8();
        }
    }
    return row + "\r\n";
}

}  // namespace pavro
