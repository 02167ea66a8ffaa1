// The bottom area of the window: progress bar, status line, log box, footer.
#include "desktop_app/jobs/activity.h"
#include "desktop_app/jobs/job.h"
#include "desktop_app/shell/app.h"
#include "desktop_app/shell/dialogs.h"
#include "desktop_app/shell/text_metrics.h"
#include "desktop_app/store/store.h"

#include <QFont>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QVBoxLayout>

namespace pavro {

namespace {

// The log box: eight lines high in the font its lines are really drawn in.
// The log is Chinese, and its Chinese characters come from a fallback font
// taller than "Consolas", so the height follows that line height and is
// measured again whenever the font changes.
class LogBox : public QPlainTextEdit {
  public:
    static constexpr int LINES = 8;

    explicit LogBox(QWidget* parent) : QPlainTextEdit(parent) {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        setTabChangesFocus(true);
    }

    QSize sizeHint() const override {
        const int chrome = 2 * frameWidth() + static_cast<int>(2 * document()->documentMargin());
        return {QPlainTextEdit::sizeHint().width(), LINES * text_line_height(font()) + chrome};
    }
    QSize minimumSizeHint() const override {
        return {QPlainTextEdit::minimumSizeHint().width(), sizeHint().height()};
    }

  protected:
    void changeEvent(QEvent* event) override {
        QPlainTextEdit::changeEvent(event);
        if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
            updateGeometry();
        }
    }
};

}  // namespace

void App::build_bottom_area(QFrame* bottom, QLabel* footer) {
    auto* layout = new QVBoxLayout(bottom);
    layout->setContentsMargins(0, 0, 0, 0);

    _progress = new QProgressBar(bottom);
    _progress->setRange(0, 100);
    _progress->setValue(0);
    _progress->setTextVisible(false);
    _progress->setAccessibleName(QStringLiteral("任务进度"));
    layout->addWidget(_progress);

    auto* header = new QFrame(bottom);
    auto* header_layout = new QHBoxLayout(header);
    header_layout->setContentsMargins(0, 0, 0, 0);
    auto* title = new QLabel(QStringLiteral("日志"), header);
    title->setProperty("class", QStringLiteral("Title"));
    header_layout->addWidget(title);
    header_layout->addStretch(1);
    _clear_logs_button = new QPushButton(QStringLiteral("清空日志"), header);
    connect(_clear_logs_button, &QPushButton::clicked, this, [this] { clear_logs(); });
    header_layout->addWidget(_clear_logs_button);
    _status = new QLabel(QStringLiteral("等待开始。"), header);
    _status->setObjectName(QStringLiteral("status_label"));
    _status->setStyleSheet(QStringLiteral("color: #667085;"));
    _status->setContentsMargins(8, 0, 8, 0);
    header_layout->addWidget(_status);
    layout->addWidget(header);

    _log_text = new LogBox(bottom);
    _log_text->setObjectName(QStringLiteral("log_text"));
    _log_text->setAccessibleName(QStringLiteral("日志"));
    _log_text->setReadOnly(true);
    _log_text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _log_text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _log_text->setStyleSheet(QStringLiteral(
        "QPlainTextEdit { background: #030504; color: #00f276; font-family: Consolas; "
        "font-size: 9pt; }"));
    QFont mono(QStringLiteral("Consolas"), 9);
    mono.setStyleHint(QFont::Monospace);
    _log_text->setFont(mono);
    layout->addWidget(_log_text);

    footer->setText(QStringLiteral("就绪 · 本地数据库已连接"));
    footer->setObjectName(QStringLiteral("footer_label"));
    footer->setStyleSheet(QStringLiteral("color: #667085;"));
}

void App::log(const QString& message) {
    _activity->log(message);
}

void App::ui_status(const QString& text, int value) {
    _activity->ui_status(text, value);
}

void App::append_log_line(std::uint64_t sequence, const QString& line) {
    if (sequence <= _rendered_up_to) {
        return;  // render_logs already showed it from the table
    }
    QTextCursor cursor(_log_text->document());
    cursor.movePosition(QTextCursor::End);
    cursor.insertText(line + QLatin1Char('\n'));
    _log_text->verticalScrollBar()->setValue(_log_text->verticalScrollBar()->maximum());
    _log_text->moveCursor(QTextCursor::End);
    _log_text->ensureCursorVisible();
}

void App::apply_status(const QString& text, int value) {
    // While paused the status line keeps saying so: the work that was under
    // way when the pause came still reports, and would otherwise replace
    // "已暂停" for the rest of the pause. The bar keeps its value too.
    if (_job_flags->paused()) {
        _held_status = HeldStatus{text, value};
        return;
    }
    _show_status(text, value);
}

void App::_show_status(const QString& text, int value) {
    _status->setText(text);
    _progress->setValue(value);
    _footer->setText(QStringLiteral("当前功能：%1 · %2").arg(_current_module, text));
}

void App::render_logs() {
    const Activity::History history = _activity->stored_history();
    _rendered_up_to = history.sequence;
    QString text;
    for (const LogRow& row : history.rows) {
        text += Activity::format_line(row.created_at, row.message);
        text += QLatin1Char('\n');
    }
    _log_text->setPlainText(text);
}

void App::clear_logs() {
    _store->clear_logs();
    render_logs();
}

void App::info(const QString& message, QWidget* parent) {
    _dialogs.information(parent != nullptr ? parent : this, QStringLiteral("提示"), message);
}

QString App::status_text() const {
    return _status->text();
}
QString App::footer_text() const {
    return _footer->text();
}
int App::progress_bar_value() const {
    return _progress->value();
}
QString App::log_box_text() const {
    return _log_text->toPlainText();
}

}  // namespace pavro
