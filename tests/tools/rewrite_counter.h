// Counts how often a file is replaced while a job runs: every atomic write
// ends with a rename onto the file's name, which the system reports in the
// file's folder. The reports wait in the system until they are read, so the
// count is exact however fast the writes come.
//
// On Linux through inotify; the renames' other halves are watched too, since
// the kernel merges an event into an identical one still unread, and two
// renames onto the same name in a row would be one. On Windows through
// ReadDirectoryChangesW, whose reports the system keeps from the first read
// on; when its buffer overflows the count is lost and take() says so with -1.
#pragma once

#include <QFile>
#include <QFileInfo>
#include <QString>

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <QDir>
#else
#include <sys/inotify.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace pavro::test_support {

#ifdef _WIN32

class RewriteCounter {
  public:
    explicit RewriteCounter(const QString& file)
        : _name(QFileInfo(file).fileName().toStdWString()),
          _buffer(64 * 1024 / sizeof(DWORD)),
          _event(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        _folder = ::CreateFileW(
            QDir::toNativeSeparators(QFileInfo(file).absolutePath()).toStdWString().c_str(),
            FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
        _armed = _folder != INVALID_HANDLE_VALUE && _event != nullptr && _arm();
    }
    ~RewriteCounter() {
        if (_folder != INVALID_HANDLE_VALUE) {
            if (_armed) {
                ::CancelIo(_folder);
                DWORD ignored = 0;
                ::GetOverlappedResult(_folder, &_overlapped, &ignored, TRUE);
            }
            ::CloseHandle(_folder);
        }
        if (_event != nullptr) {
            ::CloseHandle(_event);
        }
    }
    RewriteCounter(const RewriteCounter&) = delete;
    RewriteCounter& operator=(const RewriteCounter&) = delete;

    bool ok() const { return _armed; }

    // The replacements of the file since the last call, or -1 when reports
    // were lost.
    int take() {
        int count = 0;
        DWORD got = 0;
        while (_armed && ::GetOverlappedResult(_folder, &_overlapped, &got, FALSE)) {
            if (got == 0) {
                _lost = true;
            }
            const char* bytes = reinterpret_cast<const char*>(_buffer.data());
            for (DWORD at = 0; at < got;) {
                FILE_NOTIFY_INFORMATION info;
                std::memcpy(&info, bytes + at, offsetof(FILE_NOTIFY_INFORMATION, FileName));
                std::wstring name(info.FileNameLength / sizeof(wchar_t), L'\0');
                std::memcpy(name.data(), bytes + at + offsetof(FILE_NOTIFY_INFORMATION, FileName),
                            info.FileNameLength);
                if (info.Action == FILE_ACTION_RENAMED_NEW_NAME && name == _name) {
                    ++count;
                }
                if (info.NextEntryOffset == 0) {
                    break;
                }
                at += info.NextEntryOffset;
            }
            _armed = _arm();
        }
        return _lost ? -1 : count;
    }

  private:
    bool _arm() {
        _overlapped = OVERLAPPED{};
        _overlapped.hEvent = _event;
        return ::ReadDirectoryChangesW(
                   _folder, _buffer.data(), static_cast<DWORD>(_buffer.size() * sizeof(DWORD)),
                   FALSE, FILE_NOTIFY_CHANGE_FILE_NAME, nullptr, &_overlapped, nullptr) != 0;
    }

    std::wstring _name;
    std::vector<DWORD> _buffer;  // DWORD-aligned, as the reports must be
    HANDLE _event = nullptr;
    HANDLE _folder = INVALID_HANDLE_VALUE;
    OVERLAPPED _overlapped{};
    bool _armed = false;
    bool _lost = false;
};

#else

class RewriteCounter {
  public:
    explicit RewriteCounter(const QString& file)
        : _name(QFile::encodeName(QFileInfo(file).fileName())),
          _fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (_fd >= 0) {
            _watch = inotify_add_watch(
                _fd, QFile::encodeName(QFileInfo(file).absolutePath()).constData(),
                IN_MOVED_TO | IN_MOVED_FROM);
        }
    }
    ~RewriteCounter() {
        if (_fd >= 0) {
            ::close(_fd);
        }
    }
    RewriteCounter(const RewriteCounter&) = delete;
    RewriteCounter& operator=(const RewriteCounter&) = delete;

    bool ok() const { return _fd >= 0 && _watch >= 0; }

    // The replacements of the file since the last call.
    int take() {
        int count = 0;
        std::vector<char> buffer(64 * 1024);
        for (;;) {
            const ssize_t got = ::read(_fd, buffer.data(), buffer.size());
            if (got <= 0) {
                break;
            }
            for (ssize_t at = 0; at < got;) {
                inotify_event event;
                std::memcpy(&event, buffer.data() + at, sizeof event);
                const char* name = buffer.data() + at + sizeof event;
                if ((event.mask & IN_MOVED_TO) != 0 && event.len > 0 && _name == name) {
                    ++count;
                }
                at += static_cast<ssize_t>(sizeof event + event.len);
            }
        }
        return count;
    }

  private:
    QByteArray _name;
    int _fd = -1;
    int _watch = -1;
};

#endif

}  // namespace pavro::test_support
