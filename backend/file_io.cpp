// Atomic replacement of a user's file and Chinese reasons for file errors.
#include "backend/file_io.h"

#include "backend/errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSet>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace pavro {

QString system_error_reason(int code) {
    switch (code) {
        case ENOSPC:
            return QStringLiteral("磁盘空间不足");
#ifdef EDQUOT
        case EDQUOT:
            return QStringLiteral("超出磁盘配额");
#endif
        case EACCES:
        case EPERM:
            return QStringLiteral("没有权限");
        case EROFS:
            return QStringLiteral("磁盘为只读");
        case ENOENT:
            return QStringLiteral("文件或文件夹不存在");
        case EISDIR:
            return QStringLiteral("这是一个文件夹");
        case ENOTDIR:
            return QStringLiteral("路径中有一项不是文件夹");
        case ENAMETOOLONG:
            return QStringLiteral("文件名过长");
        case EEXIST:
            return QStringLiteral("文件已存在");
        case EBUSY:
#ifdef ETXTBSY
        case ETXTBSY:
#endif
            return QStringLiteral("文件正被占用");
        case EMFILE:
        case ENFILE:
            return QStringLiteral("打开的文件过多");
        case EIO:
            return QStringLiteral("磁盘读写错误");
        case EFBIG:
            return QStringLiteral("文件过大");
        case EXDEV:
            return QStringLiteral("不能跨磁盘移动");
        case EINVAL:
            return QStringLiteral("文件名或参数无效");
#ifdef ELOOP
        case ELOOP:
            return QStringLiteral("符号链接层数过多");
#endif
        case ENXIO:
        case ENODEV:
            return QStringLiteral("不是普通文件");
        case ENOMEM:
            return QStringLiteral("内存不足");
        default:
            return QStringLiteral("系统错误 %1").arg(code);
    }
}

#ifdef _WIN32
QString windows_error_reason(unsigned long code) {
    switch (code) {
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL:
            return system_error_reason(ENOSPC);
        case ERROR_ACCESS_DENIED:
            return system_error_reason(EACCES);
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION:
            return QStringLiteral("文件正被其他程序占用");
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
            return system_error_reason(ENOENT);
        case ERROR_WRITE_PROTECT:
            return system_error_reason(EROFS);
        case ERROR_FILENAME_EXCED_RANGE:
            return system_error_reason(ENAMETOOLONG);
        case ERROR_INVALID_NAME:
            return system_error_reason(EINVAL);
        case ERROR_NOT_SAME_DEVICE:
            return system_error_reason(EXDEV);
        case ERROR_ALREADY_EXISTS:
        case ERROR_FILE_EXISTS:
            return system_error_reason(EEXIST);
        default:
            return QStringLiteral("系统错误 %1").arg(code);
    }
}
#endif

QString last_system_error_reason() {
    return system_error_reason(errno);
}

namespace {

std::mutex g_fault_lock;
std::optional<FileFault> g_fault;
bool g_fault_fired = false;

// The error the installed fault injects at `step` of a write to `target`, 0
// for none. For Write, `allowed` becomes how many of the `size` bytes may go
// out first.
int injected_error(FileStep step, const QString& target, std::int64_t written, std::int64_t size,
                   std::int64_t* allowed = nullptr) {
    std::lock_guard lock(g_fault_lock);
    if (!g_fault || g_fault_fired || g_fault->step != step ||
        !target.endsWith(g_fault->target_suffix)) {
        return 0;
    }
    if (step == FileStep::Write) {
        if (written + size <= g_fault->after_bytes) {
            return 0;
        }
        *allowed = std::max<std::int64_t>(0, g_fault->after_bytes - written);
    }
    g_fault_fired = true;
    return g_fault->error;
}

#ifdef _WIN32
std::wstring native(const QString& path) {
    return QDir::toNativeSeparators(path).toStdWString();
}
#else
QByteArray native(const QString& path) {
    return QFile::encodeName(path);
}
#endif

int open_exclusive(const QString& path) {
#ifdef _WIN32
    return ::_wopen(native(path).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY,
                    _S_IREAD | _S_IWRITE);
#else
    return ::open(native(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
#endif
}

// Writes all of `size` bytes, retrying short writes; the error number or 0.
int write_all(int fd, const char* data, std::int64_t size) {
    while (size > 0) {
#ifdef _WIN32
        const unsigned chunk = static_cast<unsigned>(std::min<std::int64_t>(size, 1 << 30));
        const int n = ::_write(fd, data, chunk);
#else
        const ssize_t n = ::write(fd, data, static_cast<size_t>(size));
#endif
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (n == 0) {
            return ENOSPC;
        }
        data += n;
        size -= n;
    }
    return 0;
}

int flush_to_disk(int fd) {
#ifdef _WIN32
    return ::_commit(fd) == 0 ? 0 : errno;
#else
    while (::fsync(fd) != 0) {
        if (errno != EINTR) {
            return errno;
        }
    }
    return 0;
#endif
}

// The number of this process, part of every temporary name so that leftovers
// of a process that was killed mid-write can be told from live ones.
long long process_id() {
#ifdef _WIN32
    return static_cast<long long>(::GetCurrentProcessId());
#else
    return static_cast<long long>(::getpid());
#endif
}

bool process_alive(long long pid) {
#ifdef _WIN32
    HANDLE process =
        ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) {
        return ::GetLastError() == ERROR_ACCESS_DENIED;
    }
    DWORD code = 0;
    const bool running = ::GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    ::CloseHandle(process);
    return running;
#else
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
#endif
}

// The part of a temporary file's name that tells whose it is: a hash of the
// target's name. It keeps the temporary name short whatever the target's
// length, so a target whose name is near the file system's limit (255 bytes)
// can still be written. FNV-1a: the same in every process and every run.
QString target_tag(const QString& name) {
    std::uint32_t hash = 2166136261u;
    for (const char byte : name.toUtf8()) {
        hash = (hash ^ static_cast<std::uint8_t>(byte)) * 16777619u;
    }
    return QStringLiteral("%1").arg(hash, 8, 16, QLatin1Char('0'));
}

// The temporary names of the writers of `name`: ".pavro-{tag}.{pid}-{random}.tmp".
QString temporary_prefix(const QString& name) {
    return QStringLiteral(".pavro-%1.").arg(target_tag(name));
}

// Removes the temporary files that writers of `name` (of every file of the
// folder when `name` is empty) left behind when their process died before
// the rename. Earlier versions named them ".{name}.{pid}-{random}.tmp"; theirs
// go too.
void remove_leftovers(const QString& folder, const QString& name) {
    const QStringList prefixes =
        name.isEmpty()
            ? QStringList{QStringLiteral(".")}
            : QStringList{temporary_prefix(name), QLatin1Char('.') + name + QLatin1Char('.')};
    const QStringList found = QDir(folder).entryList({QStringLiteral(".*.tmp")},
                                                     QDir::Files | QDir::Hidden | QDir::System);
    for (const QString& entry : found) {
        if (std::none_of(prefixes.begin(), prefixes.end(),
                         [&entry](const QString& prefix) { return entry.startsWith(prefix); })) {
            continue;
        }
        // The writer's part is the last dotted piece before ".tmp"; names
        // may hold full stops of their own, the writer's part never does.
        const QString stem = entry.chopped(4);
        const QString tail = stem.mid(stem.lastIndexOf(QLatin1Char('.')) + 1);
        const qsizetype dash = tail.indexOf(QLatin1Char('-'));
        bool ok = false;
        const long long pid = tail.left(dash).toLongLong(&ok);
        if (dash <= 0 || !ok || pid == process_id() || process_alive(pid)) {
            continue;
        }
        QFile::remove(QDir(folder).filePath(entry));
    }
}

// Removes the leftovers of every writer of `folder` the first time this
// process publishes a new file there. A leftover comes from a writer that
// died, so one sweep per folder and run is enough; sweeping before each new
// file read the whole folder once per image.
void remove_leftovers_once(const QString& folder) {
    static std::mutex mutex;
    static QSet<QString> swept;
    {
        std::lock_guard lock(mutex);
        if (swept.contains(folder)) {
            return;
        }
        swept.insert(folder);
    }
    remove_leftovers(folder, QString());
}

#ifndef _WIN32
// The rename is only durable once the folder's entry is on the disk; a
// folder that cannot be synced (some network file systems) is no failure.
void sync_folder(const QString& folder) {
    const int fd = ::open(native(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    ::fsync(fd);
    ::close(fd);
}

// Gives `temporary` the name `target` unless an entry of that name exists:
// 0, or the error number (EEXIST when the name is taken). The check and the
// rename are one step of the file system, so two writers never both win a
// name and an existing file is never replaced.
int publish_no_replace(const QString& temporary, const QString& target) {
    const QByteArray from = native(temporary);
    const QByteArray to = native(target);
#ifdef __linux__
    if (::renameat2(AT_FDCWD, from.constData(), AT_FDCWD, to.constData(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
        return errno;
    }
#endif
    // File systems without an exclusive rename: a hard link fails with
    // EEXIST on a taken name just the same; the temporary name then goes.
    if (::link(from.constData(), to.constData()) != 0) {
        return errno;
    }
    ::unlink(from.constData());
    return 0;
}
#endif

}  // namespace

ScopedFileFault::ScopedFileFault(FileFault fault) {
    std::lock_guard lock(g_fault_lock);
    g_fault = std::move(fault);
    g_fault_fired = false;
}

ScopedFileFault::~ScopedFileFault() {
    std::lock_guard lock(g_fault_lock);
    g_fault.reset();
    g_fault_fired = false;
}

bool ScopedFileFault::fired() const {
    std::lock_guard lock(g_fault_lock);
    return g_fault_fired;
}

#ifdef _WIN32
namespace {

// Why Windows refused to replace `target` (`code`, GetLastError's). A file
// another program holds open without sharing its deletion (a table open in a
// spreadsheet) is refused as "access denied", which would send the user to
// the file's permissions; it is told as the file being in use instead.
DWORD replace_refusal(const QString& target, DWORD code) {
    if (code != ERROR_ACCESS_DENIED) {
        return code;
    }
    HANDLE probe = ::CreateFileW(native(target).c_str(), DELETE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (probe == INVALID_HANDLE_VALUE) {
        return ::GetLastError() == ERROR_SHARING_VIOLATION ? ERROR_SHARING_VIOLATION : code;
    }
    ::CloseHandle(probe);
    return code;
}

// Moves `from` to `to` with MoveFileExW's `flags`, or says why Windows
// refused (GetLastError's code; replace_refusal's where a target is
// replaced). Virus scanners, the search indexer, sync clients and previews
// open a file for a moment after it changes, and while they hold it the
// file can be neither moved nor replaced; such a hold passes within moments,
// so the move is tried again for a while before the file counts as in use.
// A refusal whose holder had already let go is tried once more.
DWORD move_patiently(const QString& from, const QString& to, DWORD flags) {
    constexpr std::chrono::milliseconds PATIENCE(500);
    constexpr DWORD LONGEST_PAUSE_MS = 50;
    const auto give_up = std::chrono::steady_clock::now() + PATIENCE;
    DWORD pause_ms = 1;
    bool retried_unheld = false;
    for (;;) {
        if (::MoveFileExW(native(from).c_str(), native(to).c_str(), flags)) {
            return ERROR_SUCCESS;
        }
        DWORD refusal = ::GetLastError();
        if (flags & MOVEFILE_REPLACE_EXISTING) {
            refusal = replace_refusal(to, refusal);
        }
        if (refusal == ERROR_SHARING_VIOLATION) {
            if (std::chrono::steady_clock::now() >= give_up) {
                return refusal;
            }
        } else if (refusal != ERROR_ACCESS_DENIED || retried_unheld) {
            return refusal;
        } else {
            retried_unheld = true;
        }
        ::Sleep(pause_ms);
        pause_ms = std::min(pause_ms * 2, LONGEST_PAUSE_MS);
    }
}

}  // namespace
#endif

AtomicFile::AtomicFile(QString target, Mode mode) : _target(std::move(target)) {
    const QFileInfo info(_target);
    const QString folder = info.absolutePath();
    if (const int error = injected_error(FileStep::Open, _target, 0, 0)) {
        _fail(error);
    }
    if (mode == Mode::New) {
        remove_leftovers_once(folder);
    } else {
        remove_leftovers(folder, info.fileName());
    }
    // A hidden name of our own beside the target: same folder, so the final
    // rename never crosses a disk; exclusive, so two writers never share it.
    const QString prefix = temporary_prefix(info.fileName());
    for (int attempt = 0; attempt < 100; ++attempt) {
        _temporary = QStringLiteral("%1/%2%3-%4.tmp")
                         .arg(folder, prefix)
                         .arg(process_id())
                         .arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0'));
        _fd = open_exclusive(_temporary);
        if (_fd >= 0) {
            return;
        }
        if (errno != EEXIST) {
            break;
        }
    }
    const int error = errno;
    _temporary.clear();
    _fail(error);
}

AtomicFile::~AtomicFile() {
    if (!_committed) {
        _discard();
    }
}

void AtomicFile::_discard() noexcept {
    if (_fd >= 0) {
#ifdef _WIN32
        ::_close(_fd);
#else
        ::close(_fd);
#endif
        _fd = -1;
    }
    if (!_temporary.isEmpty()) {
        QFile::remove(_temporary);
        _temporary.clear();
    }
}

void AtomicFile::_fail(int error) {
    const QString reason = system_error_reason(error);
    _discard();
    throw OperationFailed(
        QStringLiteral("无法写入文件 %1：%2").arg(QDir::toNativeSeparators(_target), reason));
}

void AtomicFile::write(QByteArrayView bytes) {
    if (_fd < 0) {
        throw OperationFailed(
            QStringLiteral("无法写入文件 %1：文件已关闭").arg(QDir::toNativeSeparators(_target)));
    }
    std::int64_t allowed = bytes.size();
    const int injected = injected_error(FileStep::Write, _target, _written, bytes.size(), &allowed);
    if (const int error = write_all(_fd, bytes.data(), injected ? allowed : bytes.size())) {
        _fail(error);
    }
    _written += injected ? allowed : bytes.size();
    _flushed = false;
    if (injected) {
        _fail(injected);
    }
}

void AtomicFile::flush() {
    if (_fd < 0) {
        throw OperationFailed(
            QStringLiteral("无法写入文件 %1：文件已关闭").arg(QDir::toNativeSeparators(_target)));
    }
    if (_flushed) {
        return;
    }
    if (const int error = injected_error(FileStep::Flush, _target, _written, 0)) {
        _fail(error);
    }
    if (const int error = flush_to_disk(_fd)) {
        _fail(error);
    }
    _flushed = true;
}

void AtomicFile::commit() {
    flush();
#ifdef _WIN32
    struct _stat64 existing {};
    if (::_wstat64(native(_target).c_str(), &existing) == 0) {
        ::_wchmod(native(_temporary).c_str(), existing.st_mode & (_S_IREAD | _S_IWRITE));
    }
    const int closed = ::_close(_fd);
#else
    struct stat existing {};
    if (::stat(native(_target).constData(), &existing) == 0 && S_ISREG(existing.st_mode)) {
        ::fchmod(_fd, existing.st_mode & 07777);
    }
    const int closed = ::close(_fd);
#endif
    _fd = -1;
    if (closed != 0) {
        _fail(errno);
    }

    if (const int error = injected_error(FileStep::Rename, _target, _written, 0)) {
        _fail(error);
    }
#ifdef _WIN32
    if (const DWORD refusal =
            move_patiently(_temporary, _target, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
        refusal != ERROR_SUCCESS) {
        const QString reason = windows_error_reason(refusal);
        _discard();
        throw OperationFailed(
            QStringLiteral("无法写入文件 %1：%2").arg(QDir::toNativeSeparators(_target), reason));
    }
#else
    if (::rename(native(_temporary).constData(), native(_target).constData()) != 0) {
        _fail(errno);
    }
    sync_folder(QFileInfo(_target).absolutePath());
#endif
    _committed = true;
    _temporary.clear();
}

QString AtomicFile::commit_new(const std::function<QString(int attempt)>& name_for) {
    flush();
#ifdef _WIN32
    const int closed = ::_close(_fd);
#else
    const int closed = ::close(_fd);
#endif
    _fd = -1;
    if (closed != 0) {
        _fail(errno);
    }

    const QDir folder(QFileInfo(_target).absolutePath());
    for (int attempt = 0;; ++attempt) {
        // Failures name the file that was being published.
        _target = folder.filePath(name_for(attempt));
        if (const int error = injected_error(FileStep::Rename, _target, _written, 0)) {
            _fail(error);
        }
#ifdef _WIN32
        // Without MOVEFILE_REPLACE_EXISTING the move fails on a taken name.
        if (!::MoveFileExW(native(_temporary).c_str(), native(_target).c_str(),
                           MOVEFILE_WRITE_THROUGH)) {
            const DWORD code = ::GetLastError();
            if ((code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS) &&
                attempt < 1'000'000) {
                continue;
            }
            const QString reason = windows_error_reason(code);
            _discard();
            throw OperationFailed(QStringLiteral("无法写入文件 %1：%2")
                                      .arg(QDir::toNativeSeparators(_target), reason));
        }
#else
        if (const int error = publish_no_replace(_temporary, _target)) {
            if (error == EEXIST && attempt < 1'000'000) {
                continue;
            }
            _fail(error);
        }
        sync_folder(folder.absolutePath());
#endif
        _committed = true;
        _temporary.clear();
        return _target;
    }
}

void replace_file(const QString& target, QByteArrayView bytes) {
    AtomicFile file(target);
    file.write(bytes);
    file.commit();
}

QString publish_new_file(const QString& folder, const std::function<QString(int attempt)>& name_for,
                         QByteArrayView bytes) {
    AtomicFile file(QDir(folder).filePath(name_for(0)), AtomicFile::Mode::New);
    file.write(bytes);
    return file.commit_new(name_for);
}

void move_file(const QString& source, const QString& target) {
    const auto fail = [&](const QString& reason) {
        throw OperationFailed(
            QStringLiteral("无法移动文件 %1 到 %2：%3")
                .arg(QDir::toNativeSeparators(source), QDir::toNativeSeparators(target), reason));
    };
#ifdef _WIN32
    // Without MOVEFILE_REPLACE_EXISTING a taken name is refused; across
    // disks Windows copies and then removes the source.
    if (const DWORD refusal =
            move_patiently(source, target, MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH);
        refusal != ERROR_SUCCESS) {
        fail(windows_error_reason(refusal));
    }
#else
    const int error = publish_no_replace(source, target);
    if (error == 0) {
        sync_folder(QFileInfo(target).absolutePath());
        return;
    }
    if (error != EXDEV) {
        fail(system_error_reason(error));
    }
    // Another disk: a whole copy is published under the target's name (a
    // kill leaves only a hidden temporary file there), then the source goes.
    QByteArray bytes;
    try {
        bytes = read_whole_file(source, FolderReason::NotAFile);
    } catch (const FileReadFailed& e) {
        fail(e.reason());
    }
    const QString folder = QFileInfo(target).absolutePath();
    const QString name = QFileInfo(target).fileName();
    // A failed write of the copy says so in its own words ("无法写入文件").
    publish_new_file(
        folder,
        [&](int attempt) {
            if (attempt > 0) {
                fail(system_error_reason(EEXIST));
            }
            return name;
        },
        bytes);
    if (::unlink(native(source).constData()) != 0) {
        const int removal = errno;
        ::unlink(native(target).constData());
        fail(system_error_reason(removal));
    }
#endif
}

// ---- File names and reading a whole file ----

QString file_suffix(const QString& name) {
    const qsizetype dot = name.lastIndexOf(u'.');
    return dot > 0 && dot < name.size() - 1 ? name.mid(dot) : QString();
}

QString file_stem(const QString& name) {
    return name.left(name.size() - file_suffix(name).size());
}

QString fitted_name(const QString& stem, const QString& tail) {
    qsizetype room = MAX_NAME_BYTES - tail.toUtf8().size();
    qsizetype end = 0;
    while (end < stem.size()) {
        const qsizetype width = stem.at(end).isHighSurrogate() && end + 1 < stem.size() ? 2 : 1;
        room -= stem.mid(end, width).toUtf8().size();
        if (room < 0) {
            break;
        }
        end += width;
    }
    return stem.left(end) + tail;
}

FileReadFailed::FileReadFailed(const QString& path, QString reason, bool folder)
    : OperationFailed(
          QStringLiteral("无法读取文件 %1：%2").arg(QDir::toNativeSeparators(path), reason)),
      _reason(std::move(reason)),
      _folder(folder) {}

QByteArray read_whole_file(const QString& path, FolderReason folder) {
    const auto fail = [&path](const QString& reason) { return FileReadFailed(path, reason); };
    const auto fail_as_folder = [&path, folder] {
        return FileReadFailed(path,
                              folder == FolderReason::IsAFolder ? system_error_reason(EISDIR)
                                                                : QStringLiteral("不是普通文件"),
                              true);
    };
#ifdef _WIN32
    const int fd = ::_wopen(native(path).c_str(), _O_RDONLY | _O_BINARY);
#else
    const int fd = ::open(native(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
#endif
    if (fd < 0) {
        const QString reason = last_system_error_reason();
        // A folder cannot be opened on Windows at all, nor elsewhere without
        // the right to list it; what it is says more than the refusal.
        if (QFileInfo(path).isDir()) {
            throw fail_as_folder();
        }
        throw fail(reason);
    }
    struct FdCloser {
        int fd;
        ~FdCloser() {
#ifdef _WIN32
            ::_close(fd);
#else
            ::close(fd);
#endif
        }
    } closer{fd};
#ifdef _WIN32
    struct _stat64 info {};
    const bool known = ::_fstat64(fd, &info) == 0;
    const bool is_folder = known && (info.st_mode & _S_IFMT) == _S_IFDIR;
    const bool regular = known && (info.st_mode & _S_IFMT) == _S_IFREG;
#else
    struct stat info {};
    const bool known = ::fstat(fd, &info) == 0;
    const bool is_folder = known && S_ISDIR(info.st_mode);
    const bool regular = known && S_ISREG(info.st_mode);
#endif
    if (is_folder) {
        throw fail_as_folder();
    }
    if (!regular) {
        throw fail(QStringLiteral("不是普通文件"));
    }
    QByteArray bytes;
    if (info.st_size > 0) {
        bytes.reserve(static_cast<qsizetype>(info.st_size));
    }
    char buffer[64 * 1024];
    for (;;) {
#ifdef _WIN32
        const int got = ::_read(fd, buffer, sizeof buffer);
#else
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
#endif
        if (got == 0) {
            return bytes;
        }
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw fail(last_system_error_reason());
        }
        bytes.append(buffer, static_cast<qsizetype>(got));
    }
}

}  // namespace pavro
