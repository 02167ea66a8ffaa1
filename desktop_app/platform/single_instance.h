// Keeps a second copy of the program from starting for the same user.
//
// Windows: the session-wide named mutex INSTANCE_MUTEX_NAME (CreateMutexW; a
// second copy sees ERROR_ALREADY_EXISTS). Elsewhere: an exclusive flock() on a
// lock file of the same name in the user's runtime folder. In both cases the
// operating system drops the guard when the process ends, however it ends.
//
// A second acquisition inside the same process is refused like one from another
// process (the named mutex exists already; flock() locks belong to each open
// file, not to the process), so calling acquire_single_instance() twice shows the
// box the second time.
#pragma once

#include <functional>
#include <string>

namespace pavro {

inline constexpr const char* INSTANCE_MUTEX_NAME = "PavroAI.CommercialDesktop.SingleInstance";
inline constexpr const char* ALREADY_RUNNING_TITLE = "Pavro AI";
inline constexpr const char* ALREADY_RUNNING_TEXT = "Pavro AI已经在运行，请使用已有窗口。";

enum class InstanceState {
    Acquired,       // this guard holds the name
    HeldElsewhere,  // another holder (process or guard) has it
    Unguarded,      // the guard could not be set up; detail() says why
};

// One attempt at the guard. Move-only; the destructor gives the guard up unless
// keep_for_process_life() was called.
class InstanceGuard {
  public:
    InstanceGuard() = default;
    InstanceGuard(InstanceGuard&& other) noexcept;
    InstanceGuard& operator=(InstanceGuard&& other) noexcept;
    InstanceGuard(const InstanceGuard&) = delete;
    InstanceGuard& operator=(const InstanceGuard&) = delete;
    ~InstanceGuard();

    InstanceState state() const { return _state; }
    bool acquired() const { return _state == InstanceState::Acquired; }
    // Why the guard is Unguarded (UTF-8); empty otherwise.
    const std::string& detail() const { return _detail; }

    // Hands the OS handle to the process: it is never closed by the program.
    void keep_for_process_life();
    // Gives the guard up now (closes the handle); the state becomes Unguarded.
    void release();

#ifdef _WIN32
    using Native = void*;  // HANDLE
    static constexpr Native NO_NATIVE = nullptr;
#else
    using Native = int;  // file descriptor
    static constexpr Native NO_NATIVE = -1;
#endif
    Native native() const {
        return _native;
    }

    static InstanceGuard held(Native native);
    static InstanceGuard refused();
    static InstanceGuard unguarded(std::string detail);

  private:
    InstanceState _state = InstanceState::Unguarded;
    std::string _detail;
    Native _native = NO_NATIVE;
};

#ifdef _WIN32
// CreateMutexW(nullptr, FALSE, name) and its last-error code.
InstanceGuard try_instance_mutex(const std::wstring& name);
#else
// flock(LOCK_EX | LOCK_NB) on "<lock_dir>/<name>.lock", held through a
// close-on-exec descriptor so that programs we start do not inherit it.
InstanceGuard try_instance_lock(const std::string& lock_dir, const std::string& name);

// The user's private folder for the lock: $XDG_RUNTIME_DIR when it is a folder
// of this user, otherwise /tmp/PavroAI-<uid> (created 0700; refused when it is a
// symbolic link or belongs to someone else). Throws PlatformError.
std::string instance_lock_dir();
#endif

// Shows the "already running" notice; both texts are UTF-8.
using AlreadyRunningNotice = std::function<void(const std::string& title, const std::string& text)>;

// The system's own notice: on Windows MessageBoxW(no owner, MB_ICONINFORMATION);
// elsewhere (no message box without a toolkit) a line on standard error, so a
// GUI caller passes its own dialog instead.
AlreadyRunningNotice system_already_running_notice();

// True when this process may go on. When another copy holds the guard,
// `notify` is called with ALREADY_RUNNING_TITLE and ALREADY_RUNNING_TEXT and the
// result is false. A guard that cannot be set up does not stop the program.
bool acquire_single_instance(const AlreadyRunningNotice& notify = system_already_running_notice());

}  // namespace pavro
