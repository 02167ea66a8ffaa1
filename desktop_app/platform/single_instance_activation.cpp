// A later start asks the running copy to bring its window forward; see
// ActivationListener in single_instance.h.
#include "desktop_app/platform/platform_error.h"
#include "desktop_app/platform/single_instance.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#endif

#include <cstdio>
#include <string_view>
#include <utility>

namespace pavro {

namespace {

// Lets a later start ask the running copy to show itself. The running copy's listener has a thread
// that waits for a stop signal and for requests together, and calls the handler for a request. The
// constructor sets up both channels before it starts the thread; the destructor signals stop,
// joins the thread and only then closes them. On Windows a request is a named event being set;
// elsewhere these two fixed texts cross a Unix socket, the answer following once the handler has
// returned.
constexpr std::string_view REQUEST = "show\n";
constexpr std::string_view ANSWER = "ok\n";
// How long either side waits for the other's few bytes: a peer that says
// nothing in this time is not a copy of the program.
constexpr int EXCHANGE_WAIT_MS = 3000;

}  // namespace

#ifdef _WIN32

namespace {

// Both sides build the name here, so listener and later start agree on it. The suffix keeps the
// text from being empty, so the conversion needs no case for that.
std::wstring event_name(const std::string& name) {
    const std::string full = name + ".Activate";
    const int size =
        MultiByteToWideChar(CP_UTF8, 0, full.data(), static_cast<int>(full.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, full.data(), static_cast<int>(full.size()), wide.data(), size);
    return wide;
}

}  // namespace

ActivationListener::ActivationListener(const std::string&, const std::string& name,
                                       Handler on_request)
    : _on_request(std::move(on_request)) {
    // Auto-reset and unsignalled: one wait uses a signal up. Requests that arrive while the
    // handler is still running leave a single signal and so lead to one more call, not several.
    _request_event = CreateEventW(nullptr, FALSE, FALSE, event_name(name).c_str());
    if (_request_event == nullptr) {
        throw PlatformError("CreateEventW 失败（错误码 " + std::to_string(GetLastError()) + "）");
    }
    // Manual-reset, so once set it stays set and the thread sees it even if it is busy in the
    // handler at that moment. It has no name, as only this object uses it.
    _stop_event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (_stop_event == nullptr) {
        // The destructor does not run for an object whose constructor throws, so the first event
        // is closed by hand.
        CloseHandle(_request_event);
        throw PlatformError("CreateEventW 失败（错误码 " + std::to_string(GetLastError()) + "）");
    }
    // Started last, because _listen() reads both handles straight away.
    _thread = std::thread([this] { _listen(); });
}

ActivationListener::~ActivationListener() {
    SetEvent(_stop_event);
    // The thread still waits on both events until it ends, so they may be closed only after the
    // join. A handler call in progress is waited for.
    _thread.join();
    CloseHandle(_request_event);
    CloseHandle(_stop_event);
}

void ActivationListener::_listen() {
    // The order matters: when both are signalled the wait reports the lower index, so a stop wins
    // over a pending request.
    const HANDLE waits[2] = {_stop_event, _request_event};
    for (;;) {
        const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
        if (woke != WAIT_OBJECT_0 + 1) {
            return;  // stopped, or the wait itself failed
        }
        _on_request();
    }
}

bool request_activation(const std::string&, const std::string& name) {
    // Opens an existing event and never creates one, so null tells that no copy can be reached.
    HANDLE event = OpenEventW(EVENT_MODIFY_STATE, FALSE, event_name(name).c_str());
    if (event == nullptr) {
        return false;
    }
    // The later start is the foreground process the user just launched; it
    // lends that right on, or Windows would only flash the running copy's
    // task bar entry.
    AllowSetForegroundWindow(ASFW_ANY);
    // True means that the event was set, not that the handler has run; there is no answer to wait
    // for here.
    const bool told = SetEvent(event) != 0;
    CloseHandle(event);
    return told;
}

std::unique_ptr<ActivationListener> listen_for_activation(ActivationListener::Handler on_request) {
    try {
        return std::make_unique<ActivationListener>(std::string(), INSTANCE_MUTEX_NAME,
                                                    std::move(on_request));
    } catch (const PlatformError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return nullptr;
    }
}

#else  // POSIX

namespace {

std::string errno_text(int error) {
    return std::strerror(error);
}

// The socket's address; throws when the path does not fit one.
sockaddr_un socket_address(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // `>=` keeps a byte for the terminating zero, which the copy of size() + 1 bytes below brings
    // along.
    if (path.size() >= sizeof(address.sun_path)) {
        throw PlatformError("套接字路径过长：" + path);
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

std::string socket_path(const std::string& dir, const std::string& name) {
    return dir + "/" + name + ".sock";
}

// Reads until `wanted` has come or the peer stops; false when it did not come
// whole within the wait.
bool receive(int fd, std::string_view wanted) {
    std::string got;
    while (got.size() < wanted.size()) {
        pollfd readable{fd, POLLIN, 0};
        const int ready = ::poll(&readable, 1, EXCHANGE_WAIT_MS);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        char buffer[16];
        // Asks for no more than is still missing: after "sh" of the 5-byte request, 3 bytes.
        // `wanted` must therefore fit the 16-byte buffer, as both messages do.
        const ssize_t count = ::read(fd, buffer, wanted.size() - got.size());
        if (count < 0 && errno == EINTR) {
            continue;
        }
        // Zero means that the peer closed its end before the text was complete.
        if (count <= 0) {
            return false;
        }
        got.append(buffer, static_cast<std::size_t>(count));
    }
    return got == wanted;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a peer that has gone into an ordinary error; otherwise SIGPIPE would
        // by default end the program. A partial send is carried on with the rest.
        const ssize_t count = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (count < 0 && errno == EINTR) {
            continue;
        }
        if (count <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(count));
    }
    return true;
}

}  // namespace

ActivationListener::ActivationListener(const std::string& dir, const std::string& name,
                                       Handler on_request)
    : _on_request(std::move(on_request)), _path(socket_path(dir, name)) {
    // Built before the socket is opened, so a path that is too long throws with nothing to clean
    // up.
    const sockaddr_un address = socket_address(_path);
    _socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (_socket < 0) {
        throw PlatformError("无法创建套接字：" + errno_text(errno));
    }
    // Only the holder of the guard listens, so a socket file left here is
    // one a copy that ended without cleaning up left behind.
    ::unlink(_path.c_str());
    // The chain stops at the first failure and the pipe comes last, so whenever this branch is
    // entered there is no pipe to close.
    if (::bind(_socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(_socket, 4) != 0 || ::pipe2(_stop_pipe, O_CLOEXEC) != 0) {
        const int error = errno;
        ::close(_socket);
        ::unlink(_path.c_str());
        throw PlatformError("无法在 " + _path + " 上等待再次启动的请求：" + errno_text(error));
    }
    _thread = std::thread([this] { _listen(); });
}

ActivationListener::~ActivationListener() {
    const char byte = 1;
    // The byte is never read; it only makes the pipe readable, which ends the thread's poll().
    [[maybe_unused]] const ssize_t written = ::write(_stop_pipe[1], &byte, 1);
    _thread.join();
    ::close(_socket);
    ::close(_stop_pipe[0]);
    ::close(_stop_pipe[1]);
    ::unlink(_path.c_str());
}

void ActivationListener::_listen() {
    for (;;) {
        pollfd waits[2] = {{_stop_pipe[0], POLLIN, 0}, {_socket, POLLIN, 0}};
        const int ready = ::poll(waits, 2, -1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        // Tested before the socket, so a request waiting at shutdown is not served. Any event on
        // the pipe counts, errors included.
        if (ready < 0 || waits[0].revents != 0) {
            return;
        }
        const int peer = ::accept4(_socket, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) {
            continue;
        }
        if (receive(peer, REQUEST)) {
            // Runs before the answer goes out, so a handler that takes longer than
            // EXCHANGE_WAIT_MS makes the later start give up and show its notice. Peers are served
            // one at a time, and others queue meanwhile.
            _on_request();
            send_all(peer, ANSWER);
        }
        ::close(peer);
    }
}

bool request_activation(const std::string& dir, const std::string& name) {
    sockaddr_un address{};
    try {
        address = socket_address(socket_path(dir, name));
    } catch (const PlatformError&) {
        // A path that fits no address can have no listener either, so this counts as nobody
        // answering.
        return false;
    }
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    // Each step runs only if the one before succeeded. A socket file left by a copy that has ended
    // refuses the connection, which also gives false.
    const bool told =
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0 &&
        send_all(fd, REQUEST) && receive(fd, ANSWER);
    ::close(fd);
    return told;
}

std::unique_ptr<ActivationListener> listen_for_activation(ActivationListener::Handler on_request) {
    try {
        // instance_lock_dir() may throw too, so it is called inside the try. It is the folder
        // acquire_single_instance() passes to request_activation(), which is how both sides meet
        // at one path.
        return std::make_unique<ActivationListener>(instance_lock_dir(), INSTANCE_MUTEX_NAME,
                                                    std::move(on_request));
    } catch (const PlatformError& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return nullptr;
    }
}

#endif

}  // namespace pavro
