// The activity log box and the frame pacing it shares with the status line.
//
// A job of thirty threads can report thousands of lines and status updates a
// second. Applied one by one, each would lay out and repaint the window; so
// what arrives within one frame is gathered and applied together, once, and
// the box only ever lays out and paints the lines it shows.
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPlainTextEdit>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace pavro {

// Runs `apply` at most once a frame: the first request after a quiet frame
// runs at once, later ones are gathered until the frame is over.
class FrameCoalescer : public QObject {
  public:
    static constexpr int FRAME_MS = 25;

    FrameCoalescer(QObject* parent, std::function<void()> apply, int frame_ms = FRAME_MS);

    // Asks for `apply` to run: now, or at the end of the current frame.
    void schedule();
    // Runs a pending `apply` now (for readers that need what was reported).
    void flush();
    bool pending() const { return _timer.isActive(); }

  private:
    void _run();

    std::function<void()> _apply;
    int _frame_ms;
    QTimer _timer;
    QElapsedTimer _since_run;
};

// The log box: eight lines high in the font its lines are really drawn in,
// read-only for the user, its newest line kept in view.
class LogView : public QPlainTextEdit {
  public:
    static constexpr int LINES = 8;

    explicit LogView(QWidget* parent);

    // A line that `log` stored as number `sequence`; shown with the next frame.
    void append_line(std::uint64_t sequence, const QString& line);
    // Replaces the contents with `text`, the stored history that holds every
    // line numbered up to `sequence`: those lines are not appended again.
    void show_history(const QString& text, std::uint64_t sequence);
    // Shows the lines still waiting for their frame.
    void flush();
    // The text shown, with every line appended so far.
    QString shown_text();

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

  protected:
    void changeEvent(QEvent* event) override;

  private:
    void _show_pending();

    FrameCoalescer* _frame = nullptr;
    std::vector<std::pair<std::uint64_t, QString>> _pending;
    std::uint64_t _rendered_up_to = 0;  // lines up to this number came with the history
    // The line height of the font it was measured with: layouts ask for the
    // size many times, and each measure lays out text anew.
    mutable QString _line_height_font;
    mutable int _line_height = 0;
};

}  // namespace pavro
