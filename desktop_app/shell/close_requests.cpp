// Close requests that a modal box would swallow; see close_requests.h.
#include "desktop_app/shell/close_requests.h"

#include <QApplication>
#include <QByteArray>
#include <QGuiApplication>
#include <QMetaObject>
#include <QWindow>

#ifdef _WIN32
#include <windows.h>
#elif defined(PAVRO_HAVE_XCB)
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#endif

namespace pavro {

namespace {

#if !defined(_WIN32) && defined(PAVRO_HAVE_XCB)
// Watches the platform's raw events for a close request aimed at one window, and closes that
// window itself when a modal box blocks it. The constructor looks up the X11 atoms where that
// applies and then installs the filter; nativeEventFilter recognises the request, and
// _close_if_blocked decides whether to act. In all other cases the event goes on to Qt's normal
// handling.
std::uint32_t intern_atom(xcb_connection_t* connection, const char* name) {
    const xcb_intern_atom_cookie_t cookie =
        xcb_intern_atom(connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name);
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(connection, cookie, nullptr);
    if (reply == nullptr) {
        return 0;
    }
    const std::uint32_t atom = reply->atom;
    std::free(reply);
    return atom;
}
#endif

}  // namespace

CloseRequestFilter::CloseRequestFilter(QWidget* window) : _window(window) {
#if !defined(_WIN32) && defined(PAVRO_HAVE_XCB)
    // The interface is null when Qt does not run on X11; both atoms then stay 0 and the event
    // filter ignores X11 messages.
    if (auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>()) {
        if (xcb_connection_t* connection = x11->connection()) {
            _wm_protocols = intern_atom(connection, "WM_PROTOCOLS");
            _wm_delete_window = intern_atom(connection, "WM_DELETE_WINDOW");
        }
    }
#endif
    QCoreApplication::instance()->installNativeEventFilter(this);
}

CloseRequestFilter::~CloseRequestFilter() {
    // The application object may already be gone when the filter is destroyed, and then there is
    // nothing to unregister from.
    if (QCoreApplication::instance() != nullptr) {
        QCoreApplication::instance()->removeNativeEventFilter(this);
    }
}

bool CloseRequestFilter::_close_if_blocked(std::uintptr_t native_window) {
    QWidget* window = _window.data();
    // The order matters: winId may be asked for only once the window is known to exist and to have
    // a handle.
    if (window == nullptr || QApplication::activeModalWidget() == nullptr ||
        window->windowHandle() == nullptr ||
        static_cast<std::uintptr_t>(window->windowHandle()->winId()) != native_window) {
        return false;
    }
    // Not from inside the platform's event handling: the close ends the
    // boxes' loops and deletes the window once they have returned.
    QMetaObject::invokeMethod(
        window, [window] { window->close(); }, Qt::QueuedConnection);
    return true;
}

bool CloseRequestFilter::nativeEventFilter(const QByteArray& type, void* message, qintptr*) {
#ifdef _WIN32
    if (type == "windows_generic_MSG") {
        const auto* msg = static_cast<const MSG*>(message);
        if (msg->message == WM_CLOSE) {
            return _close_if_blocked(reinterpret_cast<std::uintptr_t>(msg->hwnd));
        }
    }
#elif defined(PAVRO_HAVE_XCB)
    // An atom of 0 means the lookup failed or never took place, so there is nothing to compare
    // with.
    if (type == "xcb_generic_event_t" && _wm_delete_window != 0) {
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        // The top bit marks events sent by another client and has to be masked out: 0xa1 becomes
        // 0x21, which is 33, the client message code.
        if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE) {
            const auto* client = static_cast<const xcb_client_message_event_t*>(message);
            // The format is checked before the data is read, because data32 is only meaningful for
            // 32-bit items.
            if (client->type == _wm_protocols && client->format == 32 &&
                client->data.data32[0] == _wm_delete_window) {
                return _close_if_blocked(client->window);
            }
        }
    }
#else
    (void)type;
    (void)message;
#endif
    return false;
}

}  // namespace pavro
