// The archive of a collection folder; see collect_archive.h.
//
// The record is UTF-8 text: a first line that names the format, then one line
// per saved image, "{file name}<TAB>{address as requested}". Addresses as
// requested hold no white space or control characters (they are escaped for
// the request), so neither a tab nor a line break can stand inside a field.
// The journal is the same lines without the first one, each written whole by
// one call, so a killed run can leave at most its last line cut short.
#include "desktop_app/tools/collect_archive.h"

#include "backend/errors.h"
#include "backend/file_io.h"
#include "desktop_app/tools/web_address.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace pavro {
namespace {

const QByteArray HEADER = QByteArrayLiteral("pavro-collect 1");

QString archive_path(const QString& folder) {
    return QDir(folder).filePath(QString::fromUtf16(COLLECT_ARCHIVE_NAME));
}

QString journal_path(const QString& folder) {
    return QDir(folder).filePath(QString::fromUtf16(COLLECT_JOURNAL_NAME));
}

const QRegularExpression& collect_name() {
    static const QRegularExpression NUMBERED(QStringLiteral(R"(\Acollect_([0-9]{1,18})(?![0-9]))"));
    return NUMBERED;
}

bool is_plain_file_name(const QString& name) {
    return !name.isEmpty() && !name.startsWith(u'.') && !name.contains(u'/') &&
           !name.contains(u'\\') && name.size() <= 255;
}

#ifdef _WIN32
// Windows hides a file by its attribute, not by a leading dot. The attribute
// comes off before the archive is replaced and goes on again after, so the
// replacing rename never meets a hidden target.
void set_hidden(const QString& path, bool hidden) {
    const std::wstring native = QDir::toNativeSeparators(path).toStdWString();
    const DWORD attributes = ::GetFileAttributesW(native.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        return;
    }
    ::SetFileAttributesW(native.c_str(), hidden ? attributes | FILE_ATTRIBUTE_HIDDEN
                                                : attributes & ~DWORD{FILE_ATTRIBUTE_HIDDEN});
}
#endif

}  // namespace

bool CollectArchive::_take_line(const QByteArray& line, bool& forgotten) {
    const qsizetype tab = line.indexOf('\t');
    const QString file = QString::fromUtf8(line.left(tab));
    const QString request = QString::fromUtf8(line.mid(tab + 1));
    // What the tool wrote is a plain name and an address already in its
    // sendable form; anything else was not written by it.
    if (tab < 0 || !is_plain_file_name(file) || file.contains(QChar(QChar::ReplacementCharacter)) ||
        !is_web_address(request) || request != encode_for_request(request)) {
        return false;
    }
    if (!QFileInfo(QDir(_folder).filePath(file)).isFile()) {
        forgotten = true;  // the image was deleted: forget it
        return true;
    }
    record(request, file);
    return true;
}

bool CollectArchive::_parse(const QByteArray& bytes, QString& problem) {
    QList<QByteArray> lines = bytes.split('\n');
    // A complete file ends with a line break, which leaves one empty piece.
    if (lines.size() < 2 || !lines.last().isEmpty()) {
        problem = QStringLiteral("文件不完整");
        return false;
    }
    lines.removeLast();
    if (lines.first() != HEADER) {
        problem = QStringLiteral("文件开头不对");
        return false;
    }
    bool forgotten = false;
    for (qsizetype k = 1; k < lines.size(); ++k) {
        if (!_take_line(lines.at(k), forgotten)) {
            problem = QStringLiteral("第 %1 行无法识别").arg(k + 1);
            return false;
        }
    }
    _changed = forgotten;
    return true;
}

// A journal is never a reason to stop: a line that is not whole or not ours
// is passed over, the others still tell which images are saved.
void CollectArchive::_read_journal() {
    QFile file(journal_path(_folder));
    if (!QFileInfo(file.fileName()).isFile() || file.size() > COLLECT_ARCHIVE_LIMIT ||
        !file.open(QIODevice::ReadOnly)) {
        return;
    }
    QList<QByteArray> lines = file.read(COLLECT_ARCHIVE_LIMIT).split('\n');
    lines.removeLast();  // empty after a whole last line, cut short otherwise
    bool forgotten = false;
    for (const QByteArray& line : lines) {
        _take_line(line, forgotten);
    }
    // Folded into the record by the next save, which then removes it.
    _changed = true;
}

CollectArchive CollectArchive::load(const QString& folder, QString& notice) {
    notice.clear();
    CollectArchive archive(folder);
    const QString path = archive_path(folder);
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink()) {
        archive._read_journal();
        return archive;
    }

    QString problem;
    if (!info.isFile()) {
        problem = QStringLiteral("不是文件");
    } else if (info.size() > COLLECT_ARCHIVE_LIMIT) {
        problem = QStringLiteral("文件过大");
    } else {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            problem = QStringLiteral("无法读取");
        } else {
            const QByteArray bytes = file.read(COLLECT_ARCHIVE_LIMIT + 1);
            if (archive._parse(bytes, problem)) {
                archive._read_journal();
                return archive;
            }
        }
    }

    // Whatever was read of a damaged record is not trusted.
    CollectArchive fresh(folder);
    fresh._read_journal();
    fresh._changed = true;
    const QString aside = QDir(folder).filePath(QString::fromUtf16(COLLECT_ARCHIVE_DAMAGED_NAME));
    QFile::remove(aside);
    if (QDir().rename(path, aside)) {
        notice = QStringLiteral("采集记录已损坏（%1），已移到 %2，本次重新记录")
                     .arg(problem, QDir::toNativeSeparators(aside));
    } else {
        notice = QStringLiteral("采集记录已损坏（%1），无法移开，将由本次的记录替换").arg(problem);
    }
    return fresh;
}

QString CollectArchive::saved_file(const QString& decoded) const {
    const auto found = _by_address.constFind(decoded);
    if (found == _by_address.constEnd()) {
        return {};
    }
    const QString& file = _entries[*found].file;
    return QFileInfo(QDir(_folder).filePath(file)).isFile() ? file : QString();
}

void CollectArchive::record(const QString& request, const QString& file_name) {
    const QString decoded = percent_decode(request);
    const auto found = _by_address.constFind(decoded);
    if (found != _by_address.constEnd()) {
        _entries[*found] = {request, file_name};
    } else {
        _by_address.insert(decoded, _entries.size());
        _entries.push_back({request, file_name});
    }
    _changed = true;
}

void CollectArchive::save() {
    QByteArray text = HEADER + '\n';
    for (const Entry& entry : _entries) {
        text += entry.file.toUtf8() + '\t' + entry.request.toUtf8() + '\n';
    }
    const QString path = archive_path(_folder);
#ifdef _WIN32
    set_hidden(path, false);
#endif
    replace_file(path, text);
#ifdef _WIN32
    set_hidden(path, true);
#endif
    // A journal left after a failed removal repeats lines the record holds,
    // which the next load takes once.
    QFile::remove(journal_path(_folder));
    _changed = false;
}

CollectJournal::CollectJournal(const QString& folder) : _file(journal_path(folder)) {}

void CollectJournal::append(const QString& file_name, const QString& request) {
    const QByteArray line = file_name.toUtf8() + '\t' + request.toUtf8() + '\n';
    std::lock_guard lock(_mutex);
    const auto fail = [this] {
        return OperationFailed(
            QStringLiteral("无法写入文件 %1：%2")
                .arg(QDir::toNativeSeparators(_file.fileName()), last_system_error_reason()));
    };
    if (!_file.isOpen()) {
        // Unbuffered: each line goes to the system in one write, whole.
        if (!_file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered)) {
            throw fail();
        }
#ifdef _WIN32
        set_hidden(_file.fileName(), true);
#endif
    }
    if (_file.write(line) != line.size()) {
        throw fail();
    }
}

void CollectJournal::sync() {
    int fd = -1;
    {
        std::lock_guard lock(_mutex);
        fd = _file.isOpen() ? _file.handle() : -1;
    }
    if (fd < 0) {
        return;
    }
#ifdef _WIN32
    _commit(fd);
#else
    ::fdatasync(fd);
#endif
}

FolderImages FolderImages::scan(const QString& folder) {
    FolderImages images(folder);
    const QFileInfoList entries = QDir(folder).entryInfoList(QDir::Files | QDir::NoDotAndDotDot);
    for (const QFileInfo& entry : entries) {
        if (entry.isFile() && collect_name().match(entry.fileName()).hasMatch()) {
            images._add(entry.fileName(), entry.size());
        }
    }
    return images;
}

QString FolderImages::find(QByteArrayView bytes) const {
    const auto range = _by_size.equal_range(bytes.size());
    for (auto it = range.first; it != range.second; ++it) {
        QFile file(QDir(_folder).filePath(*it));
        if (file.open(QIODevice::ReadOnly) && file.read(bytes.size() + 1) == bytes) {
            return *it;
        }
    }
    return {};
}

void FolderImages::_add(const QString& file_name, qint64 size) {
    _by_size.insert(size, file_name);
}

long long highest_collect_number(const QString& folder) {
    long long highest = 0;
    const QStringList names =
        QDir(folder).entryList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::System);
    for (const QString& name : names) {
        const QRegularExpressionMatch match = collect_name().match(name);
        if (match.hasMatch()) {
            highest = std::max(highest, match.captured(1).toLongLong());
        }
    }
    return highest;
}

}  // namespace pavro
