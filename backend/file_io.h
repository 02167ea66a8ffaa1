// Writing a user's file safely, and saying in Chinese why a file operation
// failed.
//
// Every file the program rewrites (the relay catalog, the prompt document, the
// image-to-text table, reports, converted images, the video plan) goes through
// AtomicFile: the bytes go to a temporary file beside the target, are flushed
// to the disk and then replace the target in one rename, so a failure or a
// crash at any moment leaves either the old file whole or the new file whole.
// A failed write removes its temporary file; one left by a process that was
// killed mid-write is removed by the next write of the same file. Temporary
// names are short and of one length (".pavro-{tag}.{pid}-{random}.tmp", the
// tag a hash of the target's name), so that any name the file system takes
// for the target can be written.
//
// New images (collected, generated) go through publish_new_file: the same
// complete temporary file, published under a name that must not exist yet in
// one step of the file system, so that a name is never seen empty or half
// written and never takes the place of another file.
#pragma once

#include "backend/errors.h"

#include <QByteArrayView>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>

namespace pavro {

// The reason for a failed file operation, from the system's error number
// (errno, which the C runtime also sets on Windows): "磁盘空间不足",
// "没有权限", ...; unknown numbers read "系统错误 {code}".
QString system_error_reason(int code);

#ifdef _WIN32
// The same for a Windows error code (GetLastError()).
QString windows_error_reason(unsigned long code);
#endif

// The reason for the failure of the file call that has just returned: errno
// read now. Call it before anything else can change errno.
QString last_system_error_reason();

// The steps of an atomic write, where a test may make it fail.
enum class FileStep { Open, Write, Flush, Rename };

// A failure to inject: the first AtomicFile whose target's file name ends with
// `target_suffix` fails at `step` with the system error `error`. For Write the
// first `after_bytes` bytes are written before the failure, as a disk that
// fills up would.
struct FileFault {
    FileStep step = FileStep::Write;
    std::int64_t after_bytes = 0;
    int error = 0;
    QString target_suffix;
};

// Installs a fault for the lifetime of the object (tests only; one at a time).
// `fired()` says whether a writer met it.
class ScopedFileFault {
  public:
    explicit ScopedFileFault(FileFault fault);
    ~ScopedFileFault();
    ScopedFileFault(const ScopedFileFault&) = delete;
    ScopedFileFault& operator=(const ScopedFileFault&) = delete;
    bool fired() const;
};

// A new version of `target`, written to a temporary file in the same folder
// and put in place by commit(). A destroyed AtomicFile that was not committed
// removes its temporary file and leaves the target as it was. Failures throw
// OperationFailed("无法写入文件 {target}：{reason}").
class AtomicFile {
  public:
    // Replace: the target's own leftovers are removed before the write. New:
    // the target is only the first name a commit_new may take, so the
    // leftovers of every writer of the folder are removed, at the first new
    // file this process writes there.
    enum class Mode { Replace, New };

    explicit AtomicFile(QString target, Mode mode = Mode::Replace);
    ~AtomicFile();
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    void write(QByteArrayView bytes);
    // Flushes the bytes written so far to the disk, so that the commit that
    // follows has only the rename left (a writer may flush on one thread and
    // commit on another, in an order of its choosing).
    void flush();
    // Flushes the bytes to the disk and replaces the target. A target that
    // already exists passes its permissions on to the new version.
    void commit();
    // Flushes the bytes to the disk and publishes them in the target's
    // folder under the first of name_for(0), name_for(1), ... that no entry
    // holds at that moment; an existing entry is never replaced. Returns the
    // path published.
    QString commit_new(const std::function<QString(int attempt)>& name_for);

    const QString& target() const { return _target; }
    const QString& temporary_path() const { return _temporary; }

  private:
    [[noreturn]] void _fail(int error);
    void _discard() noexcept;

    QString _target;
    QString _temporary;
    int _fd = -1;
    std::int64_t _written = 0;
    bool _flushed = false;
    bool _committed = false;
};

// Replaces `target` with `bytes` through an AtomicFile.
void replace_file(const QString& target, QByteArrayView bytes);

// Writes `bytes` as a new file in `folder` named by the first of
// name_for(0), name_for(1), ... that is free when the whole file is ready
// (AtomicFile::commit_new); returns its path. A process killed at any moment
// leaves no entry under any of those names, only a hidden temporary file
// that the next write into the folder removes.
QString publish_new_file(const QString& folder, const std::function<QString(int attempt)>& name_for,
                         QByteArrayView bytes);

// Moves `source` to `target`, where no entry may stand: a rename on the same
// disk; across disks a whole copy published under the target's name, then
// the source removed. An existing target is never replaced. On Windows a
// source that another program holds for a moment is waited for. Throws
// OperationFailed("无法移动文件 {source} 到 {target}：{reason}"), or the
// copy's own write failure.
void move_file(const QString& source, const QString& target);

// ---- File names and reading a whole file ----

// The part of a file name from its last full stop on, that full stop
// included; empty when it is the name's first or last character (".png" and
// "name." have no suffix).
QString file_suffix(const QString& name);
// The name without its file_suffix.
QString file_stem(const QString& name);

// The longest file name the file systems take: 255 bytes of UTF-8 (Linux,
// macOS); Windows allows 255 UTF-16 units, which is never less.
inline constexpr qsizetype MAX_NAME_BYTES = 255;

// The name `stem` + `tail` (a counter, a time stamp, a suffix), with the stem
// cut short by whole characters where the whole would pass MAX_NAME_BYTES:
// a name made from a name that is already near the limit can still be written.
QString fitted_name(const QString& stem, const QString& tail);

// How read_whole_file words a folder at the path: as a folder ("这是一个文件夹"),
// or, where only a plain file can be meant, like any other entry that is not
// one ("不是普通文件").
enum class FolderReason { IsAFolder, NotAFile };

// The failure of read_whole_file. Its message names the file; reason() is
// the cause alone, for callers that name the file their own way, and
// folder() says that the path is a folder.
class FileReadFailed : public OperationFailed {
  public:
    FileReadFailed(const QString& path, QString reason, bool folder = false);
    const QString& reason() const { return _reason; }
    bool folder() const { return _folder; }

  private:
    QString _reason;
    bool _folder;
};

// The whole file at `path`. Anything but a regular file is refused before a
// byte is read, and without waiting: the open does not block, so a FIFO put
// in place of the file (whose open would wait for a writer) or a device
// (which may never end) cannot hang the caller. Throws FileReadFailed
// "无法读取文件 {path}：{reason}" with the system's reason in Chinese, "不是普通文件"
// for an entry that is no plain file and, for a folder (also one that cannot
// be opened), the reason `folder` asks for.
QByteArray read_whole_file(const QString& path, FolderReason folder = FolderReason::IsAFolder);

}  // namespace pavro
