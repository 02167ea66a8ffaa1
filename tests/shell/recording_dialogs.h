// Dialogs that record what the window asked and answer from a script, so
// no test ever blocks on a modal box.
#pragma once

#include "desktop_app/shell/dialogs.h"

#include <QString>
#include <QStringList>

#include <deque>
#include <vector>

namespace pavro::testing {

struct ShownBox {
    QString kind;  // "information", "warning", "error", "question"
    QString title;
    QString text;
    QStringList buttons = {};  // a box with buttons of its own: those buttons
};

class RecordingDialogs : public Dialogs {
  public:
    std::vector<ShownBox> shown;
    std::deque<bool> yes_no_answers;     // answers for ask_yes_no, "no" when empty
    std::deque<QString> path_answers;    // answers for the file dialogs, cancel when empty
    std::deque<QString> choice_answers;  // the button pressed in a box of choose, "确定" when empty

    void information(QWidget*, const QString& title, const QString& text) override {
        shown.push_back({QStringLiteral("information"), title, text});
    }
    void warning(QWidget*, const QString& title, const QString& text) override {
        shown.push_back({QStringLiteral("warning"), title, text});
    }
    void error(QWidget*, const QString& title, const QString& text) override {
        shown.push_back({QStringLiteral("error"), title, text});
    }
    bool ask_yes_no(QWidget*, const QString& title, const QString& text) override {
        shown.push_back({QStringLiteral("question"), title, text});
        if (yes_no_answers.empty()) {
            return false;
        }
        const bool answer = yes_no_answers.front();
        yes_no_answers.pop_front();
        return answer;
    }
    int choose(QWidget*, const QString& kind, const QString& title, const QString& text,
               const QStringList& buttons) override {
        shown.push_back({kind, title, text, buttons});
        if (choice_answers.empty()) {
            return -1;
        }
        const QString answer = choice_answers.front();
        choice_answers.pop_front();
        return static_cast<int>(buttons.indexOf(answer));
    }
    QString open_file(QWidget*, const QString&, const QString&, const QString&) override {
        return next_path();
    }
    QString save_file(QWidget*, const QString&, const QString&, const QString&,
                      const QString&) override {
        return next_path();
    }
    QString choose_folder(QWidget*, const QString&, const QString&) override { return next_path(); }

  private:
    QString next_path() {
        if (path_answers.empty()) {
            return {};
        }
        QString path = path_answers.front();
        path_answers.pop_front();
        return path;
    }
};

}  // namespace pavro::testing
