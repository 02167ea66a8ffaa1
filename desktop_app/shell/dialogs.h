// Every message box and file dialog of the window goes through Dialogs, so
// tests can replace them with scripted answers and never block on a modal box.
#pragma once

#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class QMessageBox;
class QWidget;

namespace pavro {

class Dialogs {
  public:
    virtual ~Dialogs() = default;

    virtual void information(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void warning(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void error(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) = 0;
    // A box of `kind` ("information" or "warning") with buttons of its own
    // besides "确定"; returns the index in `buttons` of the one pressed, or -1
    // when the box was closed otherwise. Without buttons of its own it is the
    // box of that kind.
    virtual int choose(QWidget* parent, const QString& kind, const QString& title,
                       const QString& text, const QStringList& buttons);

    // Each returns the chosen path, or empty text when the user cancelled.
    // Each starts in `directory`; `filter` lists the kinds of file offered
    // ("图片 (*.png *.jpg);;所有文件 (*)"), the first one selected.
    virtual QString open_file(QWidget* parent, const QString& title, const QString& directory,
                              const QString& filter) = 0;
    // A name typed without a suffix gets `default_suffix`.
    virtual QString save_file(QWidget* parent, const QString& title, const QString& directory,
                              const QString& default_suffix, const QString& filter) = 0;
    virtual QString choose_folder(QWidget* parent, const QString& title,
                                  const QString& directory) = 0;
};

// The real dialogs of the toolkit.
class QtDialogs : public Dialogs {
  public:
    void information(QWidget* parent, const QString& title, const QString& text) override;
    void warning(QWidget* parent, const QString& title, const QString& text) override;
    void error(QWidget* parent, const QString& title, const QString& text) override;
    bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) override;
    int choose(QWidget* parent, const QString& kind, const QString& title, const QString& text,
               const QStringList& buttons) override;
    QString open_file(QWidget* parent, const QString& title, const QString& directory,
                      const QString& filter) override;
    QString save_file(QWidget* parent, const QString& title, const QString& directory,
                      const QString& default_suffix, const QString& filter) override;
    QString choose_folder(QWidget* parent, const QString& title, const QString& directory) override;
};

// The box that QtDialogs::choose shows, built but not yet shown: the buttons
// of `buttons` in order, then "确定".
std::unique_ptr<QMessageBox> make_choice_box(QWidget* parent, const QString& kind,
                                             const QString& title, const QString& text,
                                             const QStringList& buttons);

// The window's dialogs: forwards to the dialogs it was given and counts the
// dialog loops under way. Every modal box or dialog runs an event loop of its
// own inside the handler that opened it, often with the box itself on that
// handler's stack; a window that closes meanwhile must not be deleted before
// the last of those loops has returned. Once closed, nothing more is shown:
// boxes are dropped, questions answered "no" and file dialogs cancelled.
class WindowDialogs : public Dialogs {
  public:
    WindowDialogs(Dialogs& inner, std::function<void()> on_unwound_after_close);

    // How many dialog loops are under way right now.
    int depth() const { return _depth; }
    bool closed() const { return _closed; }
    // From now on nothing is shown. When no loop is under way the callback
    // is not called; otherwise it runs once the last one has returned.
    void close();
    // Runs a dialog's own loop (`exec`), counted like a box; skipped once closed.
    void run_nested(const std::function<void()>& loop);

    void information(QWidget* parent, const QString& title, const QString& text) override;
    void warning(QWidget* parent, const QString& title, const QString& text) override;
    void error(QWidget* parent, const QString& title, const QString& text) override;
    bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) override;
    int choose(QWidget* parent, const QString& kind, const QString& title, const QString& text,
               const QStringList& buttons) override;
    QString open_file(QWidget* parent, const QString& title, const QString& directory,
                      const QString& filter) override;
    QString save_file(QWidget* parent, const QString& title, const QString& directory,
                      const QString& default_suffix, const QString& filter) override;
    QString choose_folder(QWidget* parent, const QString& title, const QString& directory) override;

  private:
    template <typename Result, typename Show>
    Result _nested(Result when_closed, Show&& show);

    Dialogs& _inner;
    std::function<void()> _on_unwound_after_close;
    int _depth = 0;
    bool _closed = false;
};

}  // namespace pavro
