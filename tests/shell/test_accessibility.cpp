// Keyboard and screen-reader use of the window: Tab leaves every text box and
// runs through the window in reading order, and spin boxes, frames, the
// progress bar and the log box tell a screen reader what they are.
#include "forms_fixture.h"

#include "tests/support/gtest_qt.h"

#include <QAbstractSpinBox>
#include <QAccessible>
#include <QApplication>
#include <QFrame>
#include <QKeyEvent>
#include <QPlainTextEdit>
#include <QProgressBar>

using namespace pavro;
using namespace pavro::testing;

namespace {

// Sends synthetic key events to the running window and asks Qt's accessibility layer what a screen
// reader would hear. The keyboard tests show and activate the window, put the focus on the relay
// box and press Tab until the log box has it; region_of turns the focused widget into an area of
// the window, and runs of the same area are folded into one entry before the comparison. The other
// tests need no focus: they render a module, fetch the accessible interface of a widget and
// compare its name, value and range.
class KeyboardTest : public FormsTest {
  protected:
    // Returns null when the window could not be started, so callers assert on the result. Qt
    // reports a focus widget for the active window only, hence the activation, and the events must
    // run before a test reads the focus.
    App* show_window() {
        App* app = start_window();
        if (app != nullptr) {
            app->show();
            QApplication::setActiveWindow(app);
            process_events();
        }
        return app;
    }

    // One key press on the widget that has the focus, as the keyboard sends it.
    void press(int key, Qt::KeyboardModifiers modifiers, const QString& text) {
        // The focus is looked up at every press, so a series of presses follows it from control to
        // control.
        QWidget* target = QApplication::focusWidget();
        ASSERT_NE(target, nullptr);
        QKeyEvent down(QEvent::KeyPress, key, modifiers, text);
        QApplication::sendEvent(target, &down);
        // The target was taken before the press, so the release reaches the same widget even when
        // the press has already moved the focus.
        QKeyEvent up(QEvent::KeyRelease, key, modifiers, text);
        QApplication::sendEvent(target, &up);
        process_events();
    }

    // The key carries its tab character, as a real one does; a text box that kept Tab for itself
    // would insert it, and the text comparison would show that.
    void tab() { press(Qt::Key_Tab, Qt::NoModifier, QStringLiteral("\t")); }

    // Where a control stands in the window, in reading order of the right column.
    enum Region { Elsewhere, RelayPanel, FormFields, Parameters, ActionRow, Log };
    Region region_of(QWidget* widget) {
        // findChild returns null for a form that lacks the named child; a null area then matches
        // nothing and the next area is tried.
        const auto inside = [widget](const QWidget* area) {
            return area != nullptr && (area == widget || area->isAncestorOf(widget));
        };
        if (inside(window->relay_panel_frame())) {
            return RelayPanel;
        }
        // The parameter box and the action row lie inside the module form, so they are tested
        // before the form as a whole; the other way round, both would count as FormFields.
        if (inside(window->module_form()->findChild<QWidget*>(QStringLiteral("image_settings")))) {
            return Parameters;
        }
        if (inside(window->module_form()->findChild<QWidget*>(QStringLiteral("action_row")))) {
            return ActionRow;
        }
        if (inside(window->module_form())) {
            return FormFields;
        }
        // The log's own area: its "清空日志" button and the box.
        if (inside(window->findChild<QWidget*>(QStringLiteral("log_text"))->parentWidget())) {
            return Log;
        }
        return Elsewhere;
    }
};

// Qt creates the interface on demand and keeps ownership of it, so callers do not delete it. The
// result is null for an object without an accessible interface.
QAccessibleInterface* reader_view(QObject* object) {
    return QAccessible::queryAccessibleInterface(object);
}

}  // namespace

TEST_F(KeyboardTest, TabLeavesThePromptAndRunsTopToBottom) {
    ASSERT_NE(show_window(), nullptr);
    QPlainTextEdit* box = prompt();
    ASSERT_NE(box, nullptr);
    const QString saved_text = box->toPlainText();

    // From the first control of the relay panel, Tab by Tab to the log box.
    window->findChild<QWidget*>(QStringLiteral("relay_combo"))->setFocus(Qt::TabFocusReason);
    process_events();
    // The walk below starts from a list that already holds RelayPanel, so the focus must really be
    // there.
    ASSERT_EQ(region_of(QApplication::focusWidget()), RelayPanel);
    std::vector<Region> seen = {RelayPanel};
    bool passed_prompt = false;
    QWidget* log_box = window->findChild<QWidget*>(QStringLiteral("log_text"));
    // The limit of 60 presses ends the walk if Tab circles without reaching the log box.
    for (int presses = 0; presses < 60 && QApplication::focusWidget() != log_box; ++presses) {
        // Sampled before the press, so the prompt is noticed in the round that is about to leave
        // it.
        passed_prompt = passed_prompt || QApplication::focusWidget() == box;
        tab();
        const Region now = region_of(QApplication::focusWidget());
        ASSERT_NE(now, Elsewhere) << "Tab left the right column at press " << presses + 1 << ": "
                                  << QApplication::focusWidget()->metaObject()->className();
        // Two fields in a row of the same area add one entry, but a return to an earlier area adds
        // it again, so a Tab that jumps back makes the final comparison fail.
        if (now != seen.back()) {
            seen.push_back(now);
        }
    }
    EXPECT_TRUE(passed_prompt);
    EXPECT_EQ(box->toPlainText(), saved_text) << "Tab typed into the prompt";
    EXPECT_EQ(seen, (std::vector<Region>{RelayPanel, FormFields, Parameters, ActionRow, Log}));

    // Ctrl+Tab types a tab where one is wanted; plain Tab moves on.
    box->setFocus(Qt::TabFocusReason);
    // With the cursor at the end, the typed tab lands behind the saved text, where the comparison
    // expects it.
    box->moveCursor(QTextCursor::End);
    process_events();
    press(Qt::Key_Tab, Qt::ControlModifier, QStringLiteral("\t"));
    EXPECT_EQ(box->toPlainText(), saved_text + QLatin1Char('\t'));
    EXPECT_EQ(QApplication::focusWidget(), box);
    tab();
    EXPECT_NE(QApplication::focusWidget(), box);
    EXPECT_EQ(box->toPlainText(), saved_text + QLatin1Char('\t'));

    // Backwards from the first parameter, Shift+Tab reaches the prompt again.
    QApplication::focusWidget()->setFocus(Qt::TabFocusReason);
    // Qt delivers Shift+Tab as a key of its own, Key_Backtab, with the Shift modifier still set.
    press(Qt::Key_Backtab, Qt::ShiftModifier, QString());
    EXPECT_EQ(QApplication::focusWidget(), box);
}

TEST_F(KeyboardTest, TheOrderHoldsForEveryForm) {
    ASSERT_NE(show_window(), nullptr);
    const std::vector<std::pair<QString, std::vector<Region>>> cases = {
        {QStringLiteral("AI图生文"), {RelayPanel, FormFields, ActionRow, Log}},
        {QStringLiteral("文本生图"), {RelayPanel, FormFields, Parameters, ActionRow, Log}},
        {QStringLiteral("Pinterest"), {RelayPanel, FormFields, ActionRow, Log}},
        {QStringLiteral("格式转换"), {RelayPanel, FormFields, ActionRow, Log}},
    };
    for (const auto& [module, expected] : cases) {
        SCOPED_TRACE(module.toStdString());
        window->render_module(module);
        process_events();
        // The previous round ended in the log box, so the focus goes back to the start of the
        // column for every module.
        window->findChild<QWidget*>(QStringLiteral("relay_combo"))->setFocus(Qt::TabFocusReason);
        process_events();
        std::vector<Region> seen = {RelayPanel};
        QWidget* log_box = window->findChild<QWidget*>(QStringLiteral("log_text"));
        for (int presses = 0; presses < 60 && QApplication::focusWidget() != log_box; ++presses) {
            tab();
            const Region now = region_of(QApplication::focusWidget());
            ASSERT_NE(now, Elsewhere) << "Tab left the right column at press " << presses + 1;
            if (now != seen.back()) {
                seen.push_back(now);
            }
        }
        // A wrong order does not end the test, so the remaining modules are still walked; focus
        // outside the known areas does end it.
        EXPECT_EQ(seen, expected);
    }
}

TEST_F(FormsTest, SpinBoxesGiveScreenReadersTheirValueAndRange) {
    ASSERT_NE(start_window(), nullptr);
    // Stored before rendering, because the form reads its saved values while it is built. 4 and 12
    // differ from the defaults 1 and 5, so a match proves that the reader sees the field's value.
    window->store().set_setting(QStringLiteral("文本生图.n"), QStringLiteral("4"));
    window->store().set_setting(QStringLiteral("文本生图.threads"), QStringLiteral("12"));
    window->render_module(QStringLiteral("文本生图"));

    const struct Case {
        const char* key;
        QString name;
        int value, minimum, maximum;
    } cases[] = {
        {"n", QStringLiteral("N（张数）"), 4, 1, 10},
        {"threads", QStringLiteral("并发线程"), 12, 1, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        auto* spin = qobject_cast<QAbstractSpinBox*>(window->field(QString::fromLatin1(c.key)));
        ASSERT_NE(spin, nullptr);
        QAccessibleInterface* reader = reader_view(spin);
        ASSERT_NE(reader, nullptr);
        EXPECT_EQ(reader->text(QAccessible::Name), c.name);
        QAccessibleValueInterface* value = reader->valueInterface();
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(value->currentValue(), QVariant(c.value));
        EXPECT_EQ(value->minimumValue(), QVariant(c.minimum));
        EXPECT_EQ(value->maximumValue(), QVariant(c.maximum));

        // A reader that sets the value sets the text, within the range.
        value->setCurrentValue(c.maximum + 5);
        // For n the reader asks for 15 and gets 10; for threads it asks for 35 and gets 30.
        EXPECT_EQ(spin->text(), QString::number(c.maximum));
        EXPECT_EQ(value->currentValue(), QVariant(c.maximum));

        // Typed text stays as typed (the range is checked at Start); a text
        // that is no number has no value to announce.
        spin->findChild<QLineEdit*>()->setText(QStringLiteral("abc"));
        EXPECT_FALSE(value->currentValue().isValid());
        EXPECT_EQ(window->values().value(QString::fromLatin1(c.key)), QStringLiteral("abc"));
        // 0 lies below both minimums, yet it is announced and read back as 0: typed text is not
        // clamped as a value set by a reader is.
        spin->findChild<QLineEdit*>()->setText(QStringLiteral("0"));
        EXPECT_EQ(value->currentValue(), QVariant(0));
        EXPECT_EQ(window->values().value(QString::fromLatin1(c.key)), QStringLiteral("0"));
    }
}

TEST_F(FormsTest, FramesTheProgressBarAndTheLogBoxHaveTheirOwnNames) {
    ASSERT_NE(start_window(), nullptr);
    for (const QString& module : {QStringLiteral("图生印刷图"), QStringLiteral("AI图生文")}) {
        SCOPED_TRACE(module.toStdString());
        window->render_module(module);
        // Looked up again after each rendering, since the form is rebuilt. The form's own name
        // follows the module, while the other three names stay the same.
        const std::vector<std::pair<QObject*, QString>> cases = {
            {window->module_form()->findChild<QFrame*>(QStringLiteral("action_row")),
             QStringLiteral("操作")},
            {window->findChild<QProgressBar*>(), QStringLiteral("任务进度")},
            {window->findChild<QPlainTextEdit*>(QStringLiteral("log_text")),
             QStringLiteral("日志")},
            {window->module_form(), module},
        };
        for (const auto& [object, name] : cases) {
            ASSERT_NE(object, nullptr) << name.toStdString();
            QAccessibleInterface* reader = reader_view(object);
            ASSERT_NE(reader, nullptr) << name.toStdString();
            EXPECT_EQ(reader->text(QAccessible::Name), name);
        }
    }
    window->render_module(QStringLiteral("图生印刷图"));
    QAccessibleInterface* box =
        reader_view(window->module_form()->findChild<QWidget*>(QStringLiteral("image_settings")));
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(QAccessible::Name), QStringLiteral("参数设置"));
}
