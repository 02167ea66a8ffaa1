// Qt implementation of the dialogs seam.
#include "desktop_app/shell/dialogs.h"

#include <QAbstractButton>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

#include <utility>

namespace pavro {

// Shows message boxes and file pickers through Qt, and wraps any such implementation so that a
// window can be closed while one is open. QtDialogs does the showing. WindowDialogs passes each
// request to an inner Dialogs by way of _nested, which counts the running loops, refuses new ones
// after close(), and calls back once the outermost has returned. Whoever starts another kind of
// nested loop can have it counted too, through run_nested.
void QtDialogs::information(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::information(parent, title, text);
}

void QtDialogs::warning(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::warning(parent, title, text);
}

void QtDialogs::error(QWidget* parent, const QString& title, const QString& text) {
    QMessageBox::critical(parent, title, text);
}

// Only a click on Yes gives true; dismissing the box counts as No.
bool QtDialogs::ask_yes_no(QWidget* parent, const QString& title, const QString& text) {
    return QMessageBox::question(parent, title, text, QMessageBox::Yes | QMessageBox::No) ==
           QMessageBox::Yes;
}

// Fallback for implementations without custom buttons: the text is shown as a plain message, and
// -1 says that none of the buttons was chosen.
int Dialogs::choose(QWidget* parent, const QString& kind, const QString& title, const QString& text,
                    const QStringList& buttons) {
    (void)buttons;
    if (kind == QStringLiteral("warning")) {
        warning(parent, title, text);
    } else {
        information(parent, title, text);
    }
    return -1;
}

namespace {

// A path or a run of Chinese text has no place where the box could wrap
// it, so long lines are broken every so many characters: the box stays
// within the screen's width.
constexpr qsizetype BOX_LINE_CHARS = 60;

QString broken_lines(const QString& text) {
    QStringList lines;
    for (const QString& line : text.split(u'\n')) {
        // A line of 130 characters becomes pieces of 60, 60 and 10, and one of exactly 60 stays
        // whole. The start == 0 test lets an empty line through once; without it blank lines would
        // vanish from the text.
        for (qsizetype start = 0; start == 0 || start < line.size(); start += BOX_LINE_CHARS) {
            lines.append(line.mid(start, BOX_LINE_CHARS));
        }
    }
    return lines.join(u'\n');
}

}  // namespace

std::unique_ptr<QMessageBox> make_choice_box(QWidget* parent, const QString& kind,
                                             const QString& title, const QString& text,
                                             const QStringList& buttons) {
    auto box = std::make_unique<QMessageBox>(
        kind == QStringLiteral("warning") ? QMessageBox::Warning : QMessageBox::Information, title,
        broken_lines(text), QMessageBox::NoButton, parent);
    // Otherwise Qt would guess the format, and a message with tags in it could be shown as rich
    // text.
    box->setTextFormat(Qt::PlainText);
    for (const QString& label : buttons) {
        box->addButton(label, QMessageBox::ActionRole);
    }
    QPushButton* ok = box->addButton(QStringLiteral("确定"), QMessageBox::AcceptRole);
    box->setDefaultButton(ok);
    // Enter and Escape both lead to the confirm button, so neither can trigger one of the caller's
    // actions.
    box->setEscapeButton(ok);
    return box;
}

int QtDialogs::choose(QWidget* parent, const QString& kind, const QString& title,
                      const QString& text, const QStringList& buttons) {
    const std::unique_ptr<QMessageBox> box = make_choice_box(parent, kind, title, text, buttons);
    box->exec();
    // The clicked button is found by its label, so of two equal labels the first index is
    // returned. The box's own confirm button normally matches none and gives -1.
    for (qsizetype i = 0; i < buttons.size(); ++i) {
        QAbstractButton* clicked = box->clickedButton();
        if (clicked != nullptr && clicked->text() == buttons.at(i)) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

QString QtDialogs::open_file(QWidget* parent, const QString& title, const QString& directory,
                             const QString& filter) {
    return QFileDialog::getOpenFileName(parent, title, directory, filter);
}

QString QtDialogs::save_file(QWidget* parent, const QString& title, const QString& directory,
                             const QString& default_suffix, const QString& filter) {
    // The dialog is built by hand because the static save function takes no default suffix. With
    // "csv" as suffix, a typed "report" comes back as "report.csv".
    QFileDialog dialog(parent, title, directory, filter);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setDefaultSuffix(default_suffix);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) {
        return {};
    }
    return dialog.selectedFiles().first();
}

QString QtDialogs::choose_folder(QWidget* parent, const QString& title, const QString& directory) {
    return QFileDialog::getExistingDirectory(parent, title, directory);
}

WindowDialogs::WindowDialogs(Dialogs& inner, std::function<void()> on_unwound_after_close)
    : _inner(inner), _on_unwound_after_close(std::move(on_unwound_after_close)) {}

// Only sets the flag. It does not end loops that are already running, and with none running the
// callback is not called.
void WindowDialogs::close() {
    _closed = true;
}

// Runs `show` as one level of nesting and returns its result. After close() nothing is shown and
// when_closed is returned, so each caller passes the value that stands for a dismissed dialog.
template <typename Result, typename Show>
Result WindowDialogs::_nested(Result when_closed, Show&& show) {
    if (_closed) {
        return when_closed;
    }
    struct Depth {
        WindowDialogs& owner;
        explicit Depth(WindowDialogs& o) : owner(o) { ++owner._depth; }
        // A destructor does the counting down, so the depth stays right even if `show` throws.
        // With a box opened from within another, the depth goes from 2 to 1 to 0, and only the
        // last step may call back. The result has already been computed by then, and nothing here
        // touches the owner after the callback.
        ~Depth() {
            if (--owner._depth == 0 && owner._closed && owner._on_unwound_after_close) {
                owner._on_unwound_after_close();
            }
        }
    } depth(*this);
    return show();
}

// Once closed, the loop is not run at all. The zeros only satisfy _nested, which needs a value to
// return; the message methods below do the same.
void WindowDialogs::run_nested(const std::function<void()>& loop) {
    _nested(0, [&] {
        loop();
        return 0;
    });
}

void WindowDialogs::information(QWidget* parent, const QString& title, const QString& text) {
    _nested(0, [&] {
        _inner.information(parent, title, text);
        return 0;
    });
}

void WindowDialogs::warning(QWidget* parent, const QString& title, const QString& text) {
    _nested(0, [&] {
        _inner.warning(parent, title, text);
        return 0;
    });
}

void WindowDialogs::error(QWidget* parent, const QString& title, const QString& text) {
    _nested(0, [&] {
        _inner.error(parent, title, text);
        return 0;
    });
}

bool WindowDialogs::ask_yes_no(QWidget* parent, const QString& title, const QString& text) {
    // After close the answer is No, so no confirmed action follows from a box that was never
    // shown.
    return _nested(false, [&] { return _inner.ask_yes_no(parent, title, text); });
}

int WindowDialogs::choose(QWidget* parent, const QString& kind, const QString& title,
                          const QString& text, const QStringList& buttons) {
    return _nested(-1, [&] { return _inner.choose(parent, kind, title, text, buttons); });
}

QString WindowDialogs::open_file(QWidget* parent, const QString& title, const QString& directory,
                                 const QString& filter) {
    // An empty path is also what a cancelled picker returns, so callers need no separate case for
    // a closed window.
    return _nested(QString(), [&] { return _inner.open_file(parent, title, directory, filter); });
}

QString WindowDialogs::save_file(QWidget* parent, const QString& title, const QString& directory,
                                 const QString& default_suffix, const QString& filter) {
    return _nested(QString(), [&] {
        return _inner.save_file(parent, title, directory, default_suffix, filter);
    });
}

QString WindowDialogs::choose_folder(QWidget* parent, const QString& title,
                                     const QString& directory) {
    return _nested(QString(), [&] { return _inner.choose_folder(parent, title, directory); });
}

}  // namespace pavro
