// How the window calls the user back when a long job ends while they work
// elsewhere: the task bar entry asks for attention and a tray notice says
// how the job ended. Behind an interface, so tests record the calls instead
// of touching the desktop.
#pragma once

#include "desktop_app/jobs/job.h"

#include <QPointer>
#include <QString>

#include <chrono>
#include <functional>

class QSystemTrayIcon;
class QWidget;

namespace pavro {

class JobNotifier {
  public:
    virtual ~JobNotifier() = default;

    // Makes the window's task bar entry ask for attention.
    virtual void alert(QWidget* window) = 0;
    // A notice from the tray (or the system's notification area).
    virtual void show_message(QWidget* window, const QString& title, const QString& text) = 0;
    // The user is back in the window: a notice still waiting can go.
    virtual void window_activated() {}
};

// QApplication::alert and a QSystemTrayIcon notice where the desktop has a
// tray. Clicking the notice or the tray icon brings the window forward
// through `bring_forward`.
class SystemNotifier : public JobNotifier {
  public:
    explicit SystemNotifier(std::function<void()> bring_forward);
    ~SystemNotifier() override;

    void alert(QWidget* window) override;
    void show_message(QWidget* window, const QString& title, const QString& text) override;
    void window_activated() override;

  private:
    std::function<void()> _bring_forward;
    QPointer<QSystemTrayIcon> _tray;
};

// A job that ran longer than this and ends while the window is not active
// calls the user back.
inline constexpr std::chrono::seconds LONG_JOB{30};

struct JobNotice {
    QString title;
    QString text;
};

// "{module}：完成" / "完成（部分失败）" / "执行失败" / "已停止", with the counts
// and the time the job took.
JobNotice job_ending_notice(const QString& module, const JobSummary& summary);

}  // namespace pavro
