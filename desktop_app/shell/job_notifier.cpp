// The desktop's attention calls for a long job's ending; see job_notifier.h.
#include "desktop_app/shell/job_notifier.h"

#include <QApplication>
#include <QIcon>
#include <QStringList>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QWidget>

#include <utility>

namespace pavro {

namespace {

// Turns the summary of an ended job into a short notice, and puts notices before the user through
// the task bar and the system tray. job_ending_notice composes title and text from its arguments
// alone and touches no desktop state; SystemNotifier shows whatever title and text it is given.
// Its tray icon is made at the first notice, reused for later ones, and hidden once
// window_activated says the user is back.
constexpr qsizetype NOTICE_DETAIL_CHARS = 120;
constexpr int NOTICE_SHOWN_MS = 15000;

QString counts_text(const JobSummary& summary) {
    if (summary.counts) {
        return QStringLiteral("完成 %1 项，失败 %2 项，跳过 %3 项")
            .arg(summary.counts->done)
            .arg(summary.counts->failed)
            .arg(summary.counts->skipped);
    }
    // A stopped or failed job has not tallied its items: what the status
    // line counted is what there is.
    const ProgressSnapshot& progress = summary.progress;
    // Nothing counted gives empty text, which job_ending_notice leaves out. With 7 done of 20 and
    // 2 failed the text is "已处理 7/20 项，失败 2 项"; with a total of 0 the "/20" is dropped.
    if (progress.done == 0 && progress.failed == 0) {
        return {};
    }
    QString done = progress.total > 0
                       ? QStringLiteral("已处理 %1/%2 项").arg(progress.done).arg(progress.total)
                       : QStringLiteral("已处理 %1 项").arg(progress.done);
    return QStringLiteral("%1，失败 %2 项").arg(done).arg(progress.failed);
}

}  // namespace

JobNotice job_ending_notice(const QString& module, const JobSummary& summary) {
    QString ending;
    switch (summary.ending) {
        case JobSummary::Ending::Done:
        case JobSummary::Ending::PartlyFailed:
        case JobSummary::Ending::Demonstration:
            ending = summary.title;
            break;
        case JobSummary::Ending::Failed:
            ending = QStringLiteral("执行失败");
            break;
        case JobSummary::Ending::Stopped:
            ending = QStringLiteral("已停止");
            break;
    }
    QStringList lines;
    if (summary.ending == JobSummary::Ending::Failed) {
        const QString cause = summary.text.section(u'\n', 0, 0);
        // The length is tested before the cut, so the ellipsis marks only lost text: 120
        // characters stay as they are, 200 become the first 120 plus the ellipsis.
        lines.append(cause.size() > NOTICE_DETAIL_CHARS ? cause.left(NOTICE_DETAIL_CHARS) + u'…'
                                                        : cause);
    }
    const QString counts = counts_text(summary);
    if (!counts.isEmpty()) {
        lines.append(counts);
    }
    lines.append(QStringLiteral("用时 %1").arg(clock_text(summary.elapsed)));
    // Both texts go in through one arg call, so a "%2" inside a module name is not taken for the
    // second placeholder.
    return {QStringLiteral("%1：%2").arg(module, ending), lines.join(u'\n')};
}

SystemNotifier::SystemNotifier(std::function<void()> bring_forward)
    : _bring_forward(std::move(bring_forward)) {}

SystemNotifier::~SystemNotifier() {
    // The icon's click handlers capture this notifier, so the icon must not outlive it. If the
    // window, its parent, was destroyed first, the QPointer is already null and the delete does
    // nothing.
    delete _tray.data();
}

void SystemNotifier::alert(QWidget* window) {
    QApplication::alert(window);
}

void SystemNotifier::show_message(QWidget* window, const QString& title, const QString& text) {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        return;  // the task bar's attention call is all this desktop offers
    }
    if (_tray == nullptr) {
        QIcon icon = window->windowIcon();
        if (icon.isNull()) {
            icon = window->style()->standardIcon(QStyle::SP_MessageBoxInformation);
        }
        _tray = new QSystemTrayIcon(icon, window);
        _tray->setToolTip(window->windowTitle());
        QObject::connect(_tray, &QSystemTrayIcon::messageClicked, window,
                         [this] { _bring_forward(); });
        QObject::connect(_tray, &QSystemTrayIcon::activated, window,
                         [this](QSystemTrayIcon::ActivationReason) { _bring_forward(); });
    }
    // The notice needs a visible icon; it stays until the user is back.
    _tray->show();
    _tray->showMessage(title, text, QSystemTrayIcon::Information, NOTICE_SHOWN_MS);
}

void SystemNotifier::window_activated() {
    if (_tray != nullptr) {
        _tray->hide();
    }
}

}  // namespace pavro
