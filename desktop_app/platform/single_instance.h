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
#include <memory>
#include <string>
#include <thread>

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

// The running copy's ear for later starts: a later start that finds the guard
// taken asks the running copy to bring its window forward instead of opening
// a second one.
//
// Windows: the named auto-reset event "<name>.Activate" in the session, which
// the later start sets after AllowSetForegroundWindow, so that the running
// copy may take the foreground. Elsewhere: a Unix socket "<dir>/<name>.sock"
// in the same private folder as the lock; the later start writes "show" and
// waits for the running copy's "ok".
class ActivationListener {
  public:
    using Handler = std::function<void()>;

    // Starts listening; `on_request` runs on the listener's own thread, once
    // per request. Throws PlatformError when the channel cannot be set up.
    ActivationListener(const std::string& dir, const std::string& name, Handler on_request);
    // Stops listening and waits for the listener's thread: no call of the
    // handler starts after it returns.
    ~ActivationListener();
    ActivationListener(const ActivationListener&) = delete;
    ActivationListener& operator=(const ActivationListener&) = delete;

  private:
    void _listen();

    Handler _on_request;
#ifdef _WIN32
    void* _request_event = nullptr;  // HANDLE
    void* _stop_event = nullptr;     // HANDLE
#else
    std::string _path;
    int _socket = -1;
    int _stop_pipe[2] = {-1, -1};
#endif
    std::thread _thread;
};

// Asks the copy listening under `name` to bring its window forward; true once
// it has taken the request, false when no copy listens (or it did not answer).
bool request_activation(const std::string& dir, const std::string& name);

// The program's own listener: INSTANCE_MUTEX_NAME in instance_lock_dir()
// (the session on Windows). None when it cannot be set up: later starts then
// only show the notice.
std::unique_ptr<ActivationListener> listen_for_activation(ActivationListener::Handler on_request);

// Shows the "already running" notice; both texts are UTF-8.
using AlreadyRunningNotice = std::function<void(const std::string& title, const std::string& text)>;

// The system's own notice: on Windows MessageBoxW(no owner, MB_ICONINFORMATION);
// elsewhere (no message box without a toolkit) a line on standard error, so a
// GUI caller passes its own dialog instead.
AlreadyRunningNotice system_already_running_notice();

// True when this process may go on. When another copy holds the guard, it is
// asked to bring its window forward; only when it cannot be reached is
// `notify` called with ALREADY_RUNNING_TITLE and ALREADY_RUNNING_TEXT. The
// result is false then either way. A guard that cannot be set up does not
// stop the program.
bool acquire_single_instance(const AlreadyRunningNotice& notify = system_already_running_notice());

}  // namespace pavro
