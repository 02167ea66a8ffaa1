// The bottom area of the window: progress bar, status line, log box, results
// strip, footer.
#include "backend/errors.h"
#include "desktop_app/jobs/activity.h"
#include "desktop_app/jobs/job.h"
#include "desktop_app/shell/app.h"
#include "desktop_app/shell/dialogs.h"
#include "desktop_app/shell/log_view.h"
#include "desktop_app/shell/results_strip.h"
#include "desktop_app/shell/ui_fonts.h"
#include "desktop_app/store/store.h"

#include <QDesktopServices>
#include <QDir>
#include <QFont>
#include <QFontMetrics>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>
#include <utility>

namespace pavro {

namespace {

// Builds the bottom area of the window and keeps its status line, progress bar, footer, log and
// results strip up to date. Outgoing messages go to the activity object. Incoming status updates
// wait in one pending slot until the next frame draws them, or are held aside while the job is
// paused. A timer redraws the status line between updates so that the worker's figures stay
// current. build_bottom_area has to run first, since the other methods use the widgets and helpers
// it creates.
void open_with_system_viewer(const QString& path) {
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path))) {
        throw OperationFailed(
            QStringLiteral("系统没有可以打开该图片的程序：%1").arg(QDir::toNativeSeparators(path)));
    }
}

}  // namespace

// The widgets made here belong to `bottom` through Qt's parent links. The footer label is the
// caller's and only gets its first text and its object name.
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
    _log_title = title;
    header_layout->addWidget(title);
    header_layout->addStretch(1);
    _clear_logs_button = new QPushButton(QStringLiteral("清空日志"), header);
    _clear_logs_button->setToolTip(QStringLiteral("清空日志（Ctrl+L）"));
    connect(_clear_logs_button, &QPushButton::clicked, this, [this] { clear_logs(); });
    header_layout->addWidget(_clear_logs_button);
    _status = new QLabel(QStringLiteral("等待开始。"), header);
    _status->setObjectName(QStringLiteral("status_label"));
    _status->setContentsMargins(8, 0, 8, 0);
    header_layout->addWidget(_status);
    layout->addWidget(header);

    _log_view = new LogView(bottom);
    // Both members point to the same widget: _log_text serves the general text box settings,
    // _log_view the calls that add and replace log lines.
    _log_text = _log_view;
    _log_text->setObjectName(QStringLiteral("log_text"));
    _log_text->setAccessibleName(QStringLiteral("日志"));
    _log_text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _log_text->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    const QString mono_family = ui_fonts().mono;
    QFont mono(mono_family, 9);
    mono.setStyleHint(QFont::Monospace);
    _log_text->setFont(mono);

    // The strip stands beside the log, as high as the log's eight lines.
    _results_strip = new ResultsStrip(bottom, [activity = _activity](std::function<void()> fn) {
        // The callback holds its own copy of _activity instead of `this`, so it reads no member of
        // the window when it runs.
        activity->post(std::move(fn));
    });
    // This opener reports failure by throwing OperationFailed with a message for the user, not
    // through a return value.
    _results_strip->set_opener(open_with_system_viewer);
    _results_strip->set_failure_reporter([this](const QString& message) {
        _dialogs.error(this, QStringLiteral("操作失败"), message);
    });
    // The sink reaches the strip through `this`, so the window and the strip must be alive
    // whenever it is called.
    _activity->set_image_sink(
        [this](const QStringList& paths) { _results_strip->add_images(paths); });
    auto* log_row = new QHBoxLayout();
    log_row->setContentsMargins(0, 0, 0, 0);
    // The stretch factors share the width 3 to 2: of 500 free pixels the log gets about 300 and
    // the strip 200, as far as their size limits allow.
    log_row->addWidget(_log_text, 3);
    log_row->addWidget(_results_strip, 2);
    layout->addLayout(log_row);

    _status_frame = new FrameCoalescer(this, [this] { _apply_pending_status(); });
    _status_ticker = new QTimer(this);
    // The ticker is only set up here; it does not run until it is started.
    _status_ticker->setInterval(STATUS_TICK_MS);
    connect(_status_ticker, &QTimer::timeout, this, [this] {
        // The tick that finds no job running stops the timer but still goes on to a last render,
        // so the line does not keep the figures of the tick before.
        if (!job_running()) {
            _status_ticker->stop();
        }
        _render_status();
    });

    footer->setText(QStringLiteral("就绪 · 本地数据库已连接"));
    footer->setObjectName(QStringLiteral("footer_label"));
}

void App::log(const QString& message) {
    _activity->log(message);
}

void App::ui_status(const QString& text, int value) {
    _activity->ui_status(text, value);
}

// The sequence number travels with the line, just as render_logs hands the view a sequence number
// together with the stored history.
void App::append_log_line(std::uint64_t sequence, const QString& line) {
    _log_view->append_line(sequence, line);
}

void App::apply_status(const QString& text, int value) {
    // While paused the status line keeps saying so: the work that was under
    // way when the pause came still reports, and would otherwise replace
    // "已暂停" for the rest of the pause. The bar keeps its value too.
    if (_job_flags->paused()) {
        // This overwrites what was held before, so only the last update reported during a pause is
        // kept.
        _held_status = HeldStatus{text, value};
        return;
    }
    // Shown with the next frame; a newer update before then replaces it.
    _pending_status = PendingStatus{text, value, _activity->status_serial()};
    _status_frame->schedule();
}

void App::_apply_pending_status() {
    // The exchange empties the slot before any check, so a stale update is dropped for good and a
    // second call with nothing new draws nothing. An update taken at serial 5 is discarded if the
    // serial is 6 by the time the frame comes.
    const std::optional<PendingStatus> pending = std::exchange(_pending_status, std::nullopt);
    // A launch or a stop since it came in has made it stale.
    if (!pending || pending->serial != _activity->status_serial()) {
        return;
    }
    // The pause may have begun after apply_status accepted the update, so the check is made again
    // before drawing.
    if (_job_flags->paused()) {
        _held_status = HeldStatus{pending->text, pending->value};
        return;
    }
    _show_status(pending->text, pending->value);
}

void App::_show_status(const QString& text, int value) {
    // _job_status has to be set before the render, which returns at once when there is none.
    _job_status = text;
    _render_status();
    _progress->setValue(value);
    // Both values go in with one arg call, so a "%1" or "%2" inside the module name is not taken
    // for a placeholder.
    _footer->setText(QStringLiteral("当前功能：%1 · %2").arg(_current_module, text));
}

// Clearing _job_status is what protects the note: _render_status then returns early, and the
// ticker cannot write over it. The tooltip goes too, as it may still name a job's item.
void App::_show_status_note(const QString& text) {
    _job_status.reset();
    _status->setText(text);
    _status->setToolTip(QString());
}

void App::_render_status() {
    if (!_job_status) {
        return;  // a note of the window's own stays until the job's next update
    }
    // One snapshot serves both the figures and the current item, so the two belong to the same
    // moment. Without a worker the figures are empty and the job's text stands alone.
    const ProgressSnapshot progress = _worker != nullptr ? _worker->progress() : ProgressSnapshot{};
    const QString figures = _worker != nullptr ? progress_figures(progress) : QString();
    if (figures.isEmpty()) {
        _status->setText(*_job_status);
        _status->setToolTip(QString());
        return;
    }
    QString line = *_job_status + QStringLiteral(" · ") + figures;
    if (progress.current_item.isEmpty()) {
        _status->setText(line);
        _status->setToolTip(QString());
        return;
    }
    line += QStringLiteral(" · 当前：");
    // The room the header row leaves the status line: its width less the
    // title, the button and the gaps between them.
    const auto* row = _status->parentWidget();
    // Taking the label's hint from the row's hint leaves the title, the button and the gaps; the
    // label's own margins are added back because no text fits there. With hints of 400 and 250 and
    // margins of 8 each side, others is 166, and a row 900 wide leaves 734.
    const int others = row->layout()->sizeHint().width() - _status->sizeHint().width() +
                       _status->contentsMargins().left() + _status->contentsMargins().right();
    // In a narrow row the difference can be small or even negative, hence the lower limit.
    const int room = std::max(STATUS_MIN_ROOM, row->contentsRect().width() - others);
    const QFontMetrics metrics = _status->fontMetrics();
    // The item gets what the fixed text leaves, 234 of 734 pixels after a text of 500, but at
    // least the width of six ellipses.
    const int item_room = std::max(metrics.horizontalAdvance(QStringLiteral("…")) * 6,
                                   room - metrics.horizontalAdvance(line));
    _status->setText(line + metrics.elidedText(progress.current_item, Qt::ElideMiddle, item_room));
    // The line may show the item shortened in the middle, so the tooltip carries it in full.
    _status->setToolTip(progress.current_item);
}

// Replaces the whole shown log. Rows and sequence number come from a single stored_history call,
// so they describe the same state.
void App::render_logs() {
    const Activity::History history = _activity->stored_history();
    QString text;
    for (const LogRow& row : history.rows) {
        text += Activity::format_line(row.created_at, row.message);
        text += QLatin1Char('\n');
    }
    _log_view->show_history(text, history.sequence);
}

void App::clear_logs() {
    // The store is emptied before the redraw, because render_logs shows the history as it stands
    // when called.
    _store->clear_logs();
    render_logs();
}

void App::info(const QString& message, QWidget* parent) {
    _dialogs.information(parent != nullptr ? parent : this, QStringLiteral("提示"), message);
}

// Readers see every update reported so far, not only those already drawn.
QString App::status_text() const {
    // The flush may draw a waiting update, so even this const reader can change the label before
    // reading it.
    _status_frame->flush();
    return _status->text();
}
QString App::footer_text() const {
    _status_frame->flush();
    return _footer->text();
}
int App::progress_bar_value() const {
    _status_frame->flush();
    return _progress->value();
}
QString App::log_box_text() const {
    // No flush is needed here: log lines go straight to the view and do not wait for the status
    // frame.
    return _log_view->shown_text();
}

void App::set_results_opener(std::function<void(const QString& path)> opener) {
    _results_strip->set_opener(std::move(opener));
}

void App::clear_results() {
    _results_strip->clear_results();
}

}  // namespace pavro
