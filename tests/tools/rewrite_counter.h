// Counts how often a file is replaced while a job runs: every atomic write
// ends with a rename onto the file's name, which inotify reports in the
// file's folder. The events wait in the kernel until they are read, so the
// count is exact however fast the writes come; the renames' other halves
// are watched too, since the kernel merges an event into an identical one
// still unread, and two renames onto the same name in a row would be one.
#pragma once

#include <QFile>
#include <QFileInfo>
#include <QString>

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace pavro::test_support {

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

}  // namespace pavro::test_support
