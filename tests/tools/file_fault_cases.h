// The failures every writer of a user's file is tested against: each step of
// an atomic write (open, write, flush, rename) failing as a full disk, a
// refused permission or a busy file would make it fail.
#pragma once

#include "backend/file_io.h"

#include <QDir>
#include <QString>
#include <QStringList>

#include <cerrno>
#include <cstdint>
#include <string>

namespace pavro::test_support {

struct FileFaultCase {
    FileStep step;
    std::int64_t after_bytes;
    int error;
    const char* reason;  // how the job words the error

    std::string name() const {
        static const char* const steps[] = {"open", "write", "flush", "rename"};
        return std::string(steps[static_cast<int>(step)]) + " after " +
               std::to_string(after_bytes) + " bytes";
    }
    FileFault fault(const QString& target_suffix) const {
        return FileFault{step, after_bytes, error, target_suffix};
    }
    // The message of the failed write of `target`.
    QString message(const QString& target) const {
        return QStringLiteral("无法写入文件 %1：%2")
            .arg(QDir::toNativeSeparators(target), QString::fromUtf8(reason));
    }
};

inline const FileFaultCase FILE_FAULT_CASES[] = {
    {FileStep::Open, 0, EACCES, "没有权限"},      {FileStep::Write, 0, ENOSPC, "磁盘空间不足"},
    {FileStep::Write, 5, ENOSPC, "磁盘空间不足"}, {FileStep::Flush, 0, EIO, "磁盘读写错误"},
    {FileStep::Rename, 0, EBUSY, "文件正被占用"},
};

// Every entry of `folder`, hidden ones (a writer's temporary files) included.
inline QStringList all_entries(const QString& folder) {
    return QDir(folder).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

}  // namespace pavro::test_support
