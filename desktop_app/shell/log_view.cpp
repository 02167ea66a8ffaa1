// The log box and frame pacing; see log_view.h.
#include "desktop_app/shell/log_view.h"

#include "desktop_app/shell/text_metrics.h"

#include <QEvent>
#include <QScrollBar>
#include <QTextCursor>

#include <algorithm>

namespace pavro {

FrameCoalescer::FrameCoalescer(QObject* parent, std::function<void()> apply, int frame_ms)
    : QObject(parent), _apply(std::move(apply)), _frame_ms(frame_ms) {
    _timer.setSingleShot(true);
    connect(&_timer, &QTimer::timeout, this, [this] { _run(); });
}

void FrameCoalescer::schedule() {
    if (_timer.isActive()) {
        return;  // the end of this frame applies it
    }
    const qint64 since = _since_run.isValid() ? _since_run.elapsed() : _frame_ms;
    if (since >= _frame_ms) {
        _run();
        return;
    }
    _timer.start(static_cast<int>(_frame_ms - since));
}

void FrameCoalescer::flush() {
    if (_timer.isActive()) {
        _run();
    }
}

void FrameCoalescer::_run() {
    _timer.stop();
    _since_run.restart();
    _apply();
}

LogView::LogView(QWidget* parent) : QPlainTextEdit(parent) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setTabChangesFocus(true);
    setReadOnly(true);
    // Undo history would keep a copy of every line for nothing.
    setUndoRedoEnabled(false);
    _frame = new FrameCoalescer(this, [this] { _show_pending(); });
}

void LogView::append_line(std::uint64_t sequence, const QString& line) {
    if (sequence <= _rendered_up_to) {
        return;  // the history already showed it from the table
    }
    _pending.emplace_back(sequence, line);
    _frame->schedule();
}

void LogView::show_history(const QString& text, std::uint64_t sequence) {
    _rendered_up_to = sequence;
    std::erase_if(_pending, [sequence](const auto& entry) { return entry.first <= sequence; });
    setPlainText(text);
}

void LogView::flush() {
    _frame->flush();
}

QString LogView::shown_text() {
    flush();
    return toPlainText();
}

void LogView::_show_pending() {
    if (_pending.empty()) {
        return;
    }
    // One insertion for the whole frame: one layout of the new blocks, one
    // scroll, one repaint of the eight lines in view.
    QString text;
    for (const auto& entry : _pending) {
        text += entry.second;
        text += QLatin1Char('\n');
    }
    _pending.clear();
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(text);
    moveCursor(QTextCursor::End);
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

// The log is Chinese, and its Chinese characters come from a fallback font
// taller than "Consolas", so the height follows that line height and is
// measured again whenever the font changes.
QSize LogView::sizeHint() const {
    const int chrome = 2 * frameWidth() + static_cast<int>(2 * document()->documentMargin());
    const QString font_key = font().key();
    if (font_key != _line_height_font) {
        _line_height = text_line_height(font());
        _line_height_font = font_key;
    }
    return {QPlainTextEdit::sizeHint().width(), LINES * _line_height + chrome};
}

QSize LogView::minimumSizeHint() const {
    return {QPlainTextEdit::minimumSizeHint().width(), sizeHint().height()};
}

void LogView::changeEvent(QEvent* event) {
    QPlainTextEdit::changeEvent(event);
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        updateGeometry();
    }
}

}  // namespace pavro
