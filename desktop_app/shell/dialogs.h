// Every message box and file dialog of the window goes through Dialogs, so
// tests can replace them with scripted answers and never block on a modal box.
#pragma once

#include <QString>

class QWidget;

namespace pavro {

class Dialogs {
public:
    virtual ~Dialogs() = default;

    virtual void information(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void warning(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual void error(QWidget* parent, const QString& title, const QString& text) = 0;
    virtual bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) = 0;

    // Each returns the chosen path, or empty text when the user cancelled.
    virtual QString open_file(QWidget* parent, const QString& title, const QString& filter) = 0;
    // Starts in `directory`; a name typed without a suffix gets `default_suffix`.
    virtual QString save_file(QWidget* parent, const QString& title, const QString& directory,
                              const QString& default_suffix, const QString& filter) = 0;
    virtual QString choose_folder(QWidget* parent, const QString& title) = 0;
};

// The real dialogs of the toolkit.
class QtDialogs : public Dialogs {
public:
    void information(QWidget* parent, const QString& title, const QString& text) override;
    void warning(QWidget* parent, const QString& title, const QString& text) override;
    void error(QWidget* parent, const QString& title, const QString& text) override;
    bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) override;
    QString open_file(QWidget* parent, const QString& title, const QString& filter) override;
    QString save_file(QWidget* parent, const QString& title, const QString& directory,
                      const QString& default_suffix, const QString& filter) override;
    QString choose_folder(QWidget* parent, const QString& title) override;
};

}  // namespace pavro
