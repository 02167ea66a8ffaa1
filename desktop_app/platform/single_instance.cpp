// Single-instance guard: named mutex on Windows, flock() on a per-user lock
// file elsewhere. See single_instance.h.
#include "desktop_app/platform/single_instance.h"

#include "desktop_app/platform/platform_error.h"

#include <cstdio>
#include <utility>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#endif

namespace pavro {

namespace {

// The process-wide guard handle, set once and never closed: the system releases
// it when the process ends.
InstanceGuard::Native _INSTANCE_MUTEX = InstanceGuard::NO_NATIVE;

// Closing is what gives the guard up: a mutex name goes with its last handle, and an flock() lock
// with the last descriptor of its open file. Takes a real handle; release() filters out NO_NATIVE
// first.
void close_native(InstanceGuard::Native native) {
#ifdef _WIN32
    CloseHandle(native);
#else
    ::close(native);
#endif
}

}  // namespace

// The source is left with NO_NATIVE and Unguarded, so its destructor closes nothing and the handle
// keeps exactly one owner.
InstanceGuard::InstanceGuard(InstanceGuard&& other) noexcept
    : _state(other._state),
      _detail(std::move(other._detail)),
      _native(std::exchange(other._native, NO_NATIVE)) {
    other._state = InstanceState::Unguarded;
}

InstanceGuard& InstanceGuard::operator=(InstanceGuard&& other) noexcept {
    if (this != &other) {
        // Our own handle has to go before it is overwritten, or it would stay open with nobody to
        // close it. The self-check above matters for the same reason: a self-move would close the
        // handle it is about to keep.
        release();
        _state = std::exchange(other._state, InstanceState::Unguarded);
        _detail = std::move(other._detail);
        _native = std::exchange(other._native, NO_NATIVE);
    }
    return *this;
}

InstanceGuard::~InstanceGuard() {
    release();
}

// Forgets the handle without closing it, so the destructor's release() finds nothing to close. The
// state stays as it was, but native() returns NO_NATIVE from here on: a caller that wants the
// handle must copy it first.
void InstanceGuard::keep_for_process_life() {
    _native = NO_NATIVE;
}

void InstanceGuard::release() {
    if (_native != NO_NATIVE) {
        close_native(_native);
        // Makes a second call harmless, as when the destructor runs after an explicit release().
        _native = NO_NATIVE;
    }
    _state = InstanceState::Unguarded;
}

// The guard takes ownership of `native` and closes it when released.
InstanceGuard InstanceGuard::held(Native native) {
    InstanceGuard guard;
    guard._state = InstanceState::Acquired;
    guard._native = native;
    return guard;
}

InstanceGuard InstanceGuard::refused() {
    InstanceGuard guard;
    guard._state = InstanceState::HeldElsewhere;
    return guard;
}

// The state is already Unguarded by default, so only the reason is filled in.
InstanceGuard InstanceGuard::unguarded(std::string detail) {
    InstanceGuard guard;
    guard._detail = std::move(detail);
    return guard;
}

#ifdef _WIN32

InstanceGuard try_instance_mutex(const std::wstring& name) {
    // FALSE asks for no ownership of the mutex: the existence of the name is the guard, and
    // nothing here ever waits on it.
    HANDLE handle = CreateMutexW(nullptr, FALSE, name.c_str());
    // Read at once, before another system call can replace it. When the name exists already,
    // CreateMutexW still succeeds and returns a handle, so only this code tells a second copy from
    // the first.
    const DWORD error = GetLastError();
    if (error == ERROR_ALREADY_EXISTS) {
        if (handle != nullptr) {
            CloseHandle(handle);  // our second handle only; the holder keeps its own
        }
        return InstanceGuard::refused();
    }
    if (handle == nullptr) {
        return InstanceGuard::unguarded("CreateMutexW 失败（错误码 " + std::to_string(error) +
                                        "）");
    }
    return InstanceGuard::held(handle);
}

namespace {

std::wstring wide_from_utf8(const std::string& text) {
    // MultiByteToWideChar treats a length of zero as an error, so empty text is answered here.
    if (text.empty()) {
        return {};
    }
    // The first call only measures, the second fills. The length is passed explicitly, so no
    // terminator is counted: the 8 bytes of "Pavro AI" give a size of 8.
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), size);
    return wide;
}

std::wstring instance_mutex_name() {
    return wide_from_utf8(INSTANCE_MUTEX_NAME);
}

}  // namespace

AlreadyRunningNotice system_already_running_notice() {
    return [](const std::string& title, const std::string& text) {
        MessageBoxW(nullptr, wide_from_utf8(text).c_str(), wide_from_utf8(title).c_str(),
                    MB_ICONINFORMATION);
    };
}

namespace {

InstanceGuard _try_process_guard() {
    return try_instance_mutex(instance_mutex_name());
}

// The event of the running copy is named in the session, not in a folder.
std::string _activation_dir() {
    return {};
}

}  // namespace

#else  // POSIX

namespace {

std::string errno_text(int error) {
    return std::strerror(error);
}

// A folder that only this user can use: a real folder (not a link), ours, and
// closed to others (tightened to 0700 when `tighten` allows it).
bool is_private_folder(const std::string& path, bool tighten, std::string& why) {
    // lstat() looks at the link itself; stat() would follow it, and the link test below could
    // never match.
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) {
        why = errno_text(errno);
        return false;
    }
    if (S_ISLNK(info.st_mode)) {
        why = "是符号链接";
        return false;
    }
    if (!S_ISDIR(info.st_mode)) {
        why = "不是文件夹";
        return false;
    }
    if (info.st_uid != ::geteuid()) {
        why = "属于其他用户";
        return false;
    }
    // 077 covers all the group and other bits: 0755 & 077 is 055, so the folder counts as open,
    // while 0700 gives 0 and passes.
    if ((info.st_mode & 077) != 0) {
        if (!tighten) {
            why = "其他用户可以访问";
            return false;
        }
        if (::chmod(path.c_str(), 0700) != 0) {
            why = "权限过宽且无法收紧：" + errno_text(errno);
            return false;
        }
    }
    return true;
}

}  // namespace

InstanceGuard try_instance_lock(const std::string& lock_dir, const std::string& name) {
    const std::string path = lock_dir + "/" + name + ".lock";
    // The file stays behind after the program ends, which does no harm: the lock on it is the
    // guard, not its existence. O_NOFOLLOW makes the open fail when the last part of the path is a
    // symbolic link.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        return InstanceGuard::unguarded("无法打开锁文件 " + path + "：" + errno_text(errno));
    }
    int result = 0;
    do {
        // LOCK_NB reports a lock held elsewhere as EWOULDBLOCK instead of waiting for it. Only an
        // interruption by a signal is tried again.
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0) {
        return InstanceGuard::held(fd);
    }
    // Saved first because close() may change errno.
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) {
        return InstanceGuard::refused();
    }
    return InstanceGuard::unguarded("无法锁定 " + path + "：" + errno_text(error));
}

std::string instance_lock_dir() {
    std::string why;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // The variable must hold an absolute path, and its folder is only checked, never tightened. If
    // it fails, the reason is dropped and the fallback is tried.
    if (runtime != nullptr && runtime[0] == '/' && is_private_folder(runtime, false, why)) {
        return runtime;
    }
    const std::string fallback = "/tmp/PavroAI-" + std::to_string(::geteuid());
    // An existing folder is the normal case after the first start, so EEXIST is no error. It
    // proves nothing about the owner, though; is_private_folder() below decides whether the folder
    // may be used.
    if (::mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) {
        throw PlatformError("无法创建锁文件夹 " + fallback + "：" + errno_text(errno));
    }
    if (!is_private_folder(fallback, true, why)) {
        throw PlatformError("无法使用锁文件夹 " + fallback + "（" + why + "）");
    }
    return fallback;
}

AlreadyRunningNotice system_already_running_notice() {
    return [](const std::string& title, const std::string& text) {
        std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
        std::fflush(stderr);
    };
}

namespace {

InstanceGuard _try_process_guard() {
    try {
        return try_instance_lock(instance_lock_dir(), INSTANCE_MUTEX_NAME);
    } catch (const PlatformError& e) {
        // A missing lock folder thus ends as Unguarded with the message in detail(), and
        // acquire_single_instance() lets the program go on.
        return InstanceGuard::unguarded(e.what());
    }
}

std::string _activation_dir() {
    try {
        return instance_lock_dir();
    } catch (const PlatformError&) {
        return {};  // no socket can be there either: the notice is shown
    }
}

}  // namespace

#endif

bool acquire_single_instance(const AlreadyRunningNotice& notify) {
    InstanceGuard guard = _try_process_guard();
    switch (guard.state()) {
        case InstanceState::HeldElsewhere:
            if (request_activation(_activation_dir(), INSTANCE_MUTEX_NAME)) {
                return false;  // the running copy's window comes forward instead
            }
            // Calling an empty std::function would throw, so a caller may pass one to get no
            // notice at all.
            if (notify) {
                notify(ALREADY_RUNNING_TITLE, ALREADY_RUNNING_TEXT);
            }
            return false;
        case InstanceState::Acquired:
            // The handle is copied before keep_for_process_life() clears it in the guard; in the
            // other order NO_NATIVE would be stored here.
            _INSTANCE_MUTEX = guard.native();
            guard.keep_for_process_life();
            return true;
        case InstanceState::Unguarded:
            break;
    }
    // A guard that cannot be set up (CreateMutexW failing for another reason, no
    // private lock folder) does not keep the user from working.
    return true;
}

}  // namespace pavro
