// The window manager's close request for the main window while a modal box
// or dialog stands open. The toolkit drops a close request for a window that
// a modal box blocks, so the request would do nothing (or, with some window
// managers, only close the box); the program must end on the first one, as
// it does on a logout. The filter takes the request as the platform delivers
// it and closes the window the way a logout does.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QPointer>
#include <QWidget>

#include <cstdint>

namespace pavro {

class CloseRequestFilter : public QAbstractNativeEventFilter {
  public:
    // Watches the close requests of `window` from now on; installed on the
    // application for as long as the filter lives.
    explicit CloseRequestFilter(QWidget* window);
    ~CloseRequestFilter() override;
    CloseRequestFilter(const CloseRequestFilter&) = delete;
    CloseRequestFilter& operator=(const CloseRequestFilter&) = delete;

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr* result) override;

  private:
    // True when the request is for the watched window and a modal box blocks
    // it; the window is then closed from the event loop.
    bool _close_if_blocked(std::uintptr_t native_window);

    QPointer<QWidget> _window;
    std::uint32_t _wm_protocols = 0;  // X11 atoms, 0 elsewhere
    std::uint32_t _wm_delete_window = 0;
};

}  // namespace pavro
