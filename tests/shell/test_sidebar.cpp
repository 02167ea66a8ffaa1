// The header bar and the sidebar: groups after start-up, the highlighted
// module, collapsing and expanding, hiding and showing the pane, and wheel
// scrolling over the list; the font families the styles name.
#include "app_fixture.h"

#include "desktop_app/shell/ui_fonts.h"
#include "desktop_app/tools/modules.h"

#include <QFontDatabase>
#include <QFrame>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QStyle>
#include <QWheelEvent>

#ifdef _WIN32
#include <windows.h>
#endif

using namespace pavro;
using namespace pavro::testing;

namespace {

// The titles come back sorted by code unit, so an expected list must be written in that order too:
// "TRO检测" stands before "图片采集".
QStringList expanded_titles(const App* app) {
    QStringList titles;
    for (const auto& [key, group] : app->nav_groups()) {
        if (group.expanded) {
            titles << group.title;
        }
    }
    titles.sort();
    return titles;
}

// The look of a button is read from its "class" property, which a style sheet can select on.
// Returning a list rather than the first match lets the tests catch two modules highlighted at
// once.
QStringList highlighted(const App* app) {
    QStringList names;
    for (const auto& [name, button] : app->nav()) {
        if (button->property("class").toString() == QStringLiteral("Active.Nav")) {
            names << name;
        }
    }
    return names;
}

// Lets a test name a group by its title where nav_groups() wants the key. An unknown title gives
// an empty string.
QString group_key_of(const App* app, const QString& title) {
    for (const auto& [key, group] : app->nav_groups()) {
        if (group.title == title) {
            return key;
        }
    }
    return {};
}

}  // namespace

TEST_F(AppTest, AfterStartUpTwoGroupsAreOpenAndOnlyTheStartModuleIsHighlighted) {
    App* app = start();
    ASSERT_NE(app, nullptr);
    // nav() is keyed by module name, so a module left without a button makes this count fall
    // short.
    EXPECT_EQ(app->nav().size(), static_cast<std::size_t>(MODULES.size()));
    EXPECT_EQ(app->nav_groups().size(), 6u);
    EXPECT_EQ(expanded_titles(app),
              (QStringList{QStringLiteral("图片工作台"), QStringLiteral("图片采集")}));
    // The one highlighted module belongs to "图片工作台"; "图片采集" is open as well although nothing in it
    // is current.
    EXPECT_EQ(highlighted(app), QStringList{QStringLiteral("图生印刷图")});
    const App::NavGroup& collection = app->nav_groups().at(QStringLiteral("group_0"));
    // The arrow is part of the header's text: ▾ for an open group, ▸ for a closed one, followed by
    // two spaces.
    EXPECT_EQ(collection.header->text(), QStringLiteral("▾  图片采集"));
    EXPECT_EQ(collection.buttons.size(), 9u);
    EXPECT_EQ(app->nav_groups().at(QStringLiteral("group_1")).header->text(),
              QStringLiteral("▸  图片标题"));
}

TEST_F(AppTest, GroupsOpenOnlyByRenderingOrByTheirHeader) {
    App* app = start();
    ASSERT_NE(app, nullptr);
    // The key is looked up once and stays valid throughout, since opening and closing change a
    // group's state and not its key.
    const QString workbench = group_key_of(app, QStringLiteral("图片工作台"));

    // Collapsing the group of the current module keeps its highlight hidden inside.
    app->nav_groups().at(workbench).header->click();
    EXPECT_FALSE(app->nav_groups().at(workbench).expanded);
    EXPECT_EQ(app->nav_groups().at(workbench).header->text(), QStringLiteral("▸  图片工作台"));
    // isHidden() reports that the frame itself was hidden. isVisible() would also be false merely
    // because the window is not on screen, and so would prove nothing here.
    EXPECT_TRUE(app->nav_groups().at(workbench).items_frame->isHidden());
    EXPECT_EQ(highlighted(app), QStringList{QStringLiteral("图生印刷图")});

    // Rendering a module of a collapsed group opens it; rendering never collapses.
    app->nav().at(QStringLiteral("TRO检测"))->click();
    EXPECT_EQ(expanded_titles(app),
              (QStringList{QStringLiteral("TRO检测"), QStringLiteral("图片采集")}));
    EXPECT_EQ(highlighted(app), QStringList{QStringLiteral("TRO检测")});
    // The group of this module is open already, so the set of open groups must come out unchanged.
    // The workbench stays closed because nothing in it was rendered.
    app->render_module(QStringLiteral("Temu"));
    EXPECT_EQ(expanded_titles(app),
              (QStringList{QStringLiteral("TRO检测"), QStringLiteral("图片采集")}));
    app->nav_groups().at(workbench).header->click();
    EXPECT_TRUE(app->nav_groups().at(workbench).expanded);
    EXPECT_FALSE(app->nav_groups().at(workbench).items_frame->isHidden());
}

TEST_F(AppTest, HidingAndShowingTheSidebarPutsItBackLeftmostAsItWas) {
    App* app = start();
    ASSERT_NE(app, nullptr);
    QFrame* shell = app->sidebar_shell();
    // Opens a group that is closed after start-up. Were the pane rebuilt with its defaults when
    // shown again, this group would be closed and the last check would fail.
    app->toggle_group(QStringLiteral("group_5"));
    app->sidebar_toggle_button()->click();
    EXPECT_TRUE(app->sidebar_hidden());
    EXPECT_EQ(app->sidebar_toggle_button()->text(), QStringLiteral("☰  显示功能"));
    // The pane leaves the splitter altogether instead of being hidden in place: it has no index
    // there, and the one remaining child is the rest of the window.
    EXPECT_EQ(app->main_pane()->indexOf(shell), -1);
    EXPECT_EQ(app->main_pane()->count(), 1);

    app->sidebar_toggle_button()->click();
    EXPECT_FALSE(app->sidebar_hidden());
    EXPECT_EQ(app->sidebar_toggle_button()->text(), QStringLiteral("☰  功能栏"));
    // Adding the pane at the end would give index 1, to the right of the content; it has to be
    // inserted at 0.
    EXPECT_EQ(app->main_pane()->indexOf(shell), 0);
    EXPECT_EQ(app->sidebar_shell(), shell);  // the same pane, not a new one
    EXPECT_TRUE(app->nav_groups().at(QStringLiteral("group_5")).expanded);
}

TEST_F(AppTest, TheWheelScrollsTheListByWholeNotchesOnlyOverIt) {
    App* app = start();
    ASSERT_NE(app, nullptr);
    app->show();
    // A fixed, small size keeps the list taller than the pane once the groups are open.
    app->resize(980, 690);
    for (const auto& [key, group] : app->nav_groups()) {
        // toggle_group() flips the state, so calling it on a group that is already open would
        // close it and shorten the list.
        if (!group.expanded) {
            app->toggle_group(key);  // a list longer than the pane
        }
    }
    process_events();
    // The scroll range is brought up to date before it is read below; the groups just opened have
    // changed the height of the list.
    app->_refresh_sidebar_layout();
    QScrollBar* bar = app->sidebar_canvas()->verticalScrollBar();
    ASSERT_GT(bar->maximum(), 2 * bar->singleStep()) << "the list should be taller than the pane";
    const int unit = bar->singleStep();

    // `delta` is the wheel's angle, 120 for one notch, and `moved` the expected change of the bar.
    // A negative delta scrolls down and so raises the value: with a step of 20, -240 moves the bar
    // by +40.
    struct Case {
        int delta;
        int moved;
    };
    // The order matters: the half notch of -60 moves nothing, and the +120 after it must still
    // move a full step up. Were the half notch set off against it, only 60 would be left and the
    // bar would stand still.
    for (const Case c : {Case{-120, unit}, Case{-240, 2 * unit}, Case{-60, 0}, Case{120, -unit}}) {
        SCOPED_TRACE(c.delta);
        bar->setValue(3 * unit);
        // Read back instead of assumed, because setValue() clamps to the range of the bar.
        const int before = bar->value();
        QWidget* viewport = app->sidebar_canvas()->viewport();
        const QPointF at(10, 10);
        // The pixel delta is left empty, so the angle delta alone drives the scrolling.
        QWheelEvent wheel(at, viewport->mapToGlobal(at), QPoint(), QPoint(0, c.delta), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        // sendEvent() delivers at once, so the bar has its new value when the call returns.
        QCoreApplication::sendEvent(viewport, &wheel);
        EXPECT_EQ(bar->value() - before, c.moved);
    }

    // A wheel over the log box leaves the sidebar where it is.
    bar->setValue(unit);
    QWidget* log_box = app->findChild<QWidget*>(QStringLiteral("log_text"));
    ASSERT_NE(log_box, nullptr);
    const QPointF at(5, 5);
    QWheelEvent wheel(at, log_box->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                      Qt::NoModifier, Qt::NoScrollPhase, false);
    // The same notch over the list would take the bar from one step to two.
    QCoreApplication::sendEvent(log_box, &wheel);
    EXPECT_EQ(bar->value(), unit);
}

TEST_F(AppTest, CheckForUpdatesOnlyShowsTheInfoBox) {
    App* app = start();
    ASSERT_NE(app, nullptr);
    QPushButton* update = nullptr;
    // The button is found by its text; without a match the pointer stays null and the assertion
    // below stops the test.
    for (QPushButton* b : app->header_bar()->findChildren<QPushButton*>()) {
        if (b->text() == QStringLiteral("检查更新")) {
            update = b;
        }
    }
    ASSERT_NE(update, nullptr);
    update->click();
    // Exactly one box: the answer comes straight away, with no question or progress box beside it.
    ASSERT_EQ(dialogs.shown.size(), 1u);
    EXPECT_EQ(dialogs.shown[0].title, QStringLiteral("提示"));
    EXPECT_EQ(dialogs.shown[0].text, QStringLiteral("当前已是最新桌面版本"));
}

// The order of the preferences decides, not that of the available families: "DejaVu Sans" comes
// first in `available`, yet the first case yields "Noto Sans CJK SC". The result keeps the
// spelling of the preference list, and without a match, or with an empty list, the fallback is
// returned.
TEST(UiFonts, TheFirstAvailableFamilyOfThePreferenceListIsTaken) {
    const QStringList available = {"DejaVu Sans", "Noto Sans CJK SC", "DejaVu Sans Mono"};
    const struct {
        QStringList preferred;
        QString expected;
    } cases[] = {
        {{"Microsoft YaHei UI", "Noto Sans CJK SC", "DejaVu Sans"}, "Noto Sans CJK SC"},
        {{"DejaVu Sans", "Noto Sans CJK SC"}, "DejaVu Sans"},
        // Families are compared without regard to case.
        {{"Consolas", "dejavu sans mono"}, "dejavu sans mono"},
        {{"Consolas", "Segoe UI"}, "fallback"},
        {{}, "fallback"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(first_available_family(c.preferred, available, QStringLiteral("fallback")),
                  c.expected)
            << c.preferred.join(',').toStdString();
    }
}

TEST_F(AppTest, TheStylesAndTheHeaderNameOnlyFamiliesThePlatformHas) {
#ifdef _WIN32
    // Windows 10 and 11, which Qt 6 needs, have all three families the window
    // names there; Wine has none of them.
    if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
        GTEST_SKIP() << "Wine has none of Windows' fonts (Microsoft YaHei UI, Segoe UI, Consolas)";
    }
#endif
    App* app = start();
    ASSERT_NE(app, nullptr);
    const QStringList available = QFontDatabase::families();
    // The application's own font family is accepted too, since a family may have been chosen as
    // the fallback.
    const QString fallback = QGuiApplication::font().family();
    QStringList named;
    // Captures the first quoted family after each "font-family:", not the later ones of a
    // comma-separated list. The backslash before the last quote is needed: a bracket directly
    // followed by a quote would end the raw string there.
    const QRegularExpression family(QStringLiteral(R"(font-family:\s*"([^"]+)\")"));
    for (const QRegularExpressionMatch& match : family.globalMatch(qApp->styleSheet())) {
        named << match.captured(1);
    }
    // Without a single match the loop at the end would check nothing and the test would pass.
    ASSERT_FALSE(named.isEmpty());
    // The title's font is read from the label itself, so a family set on the widget and not in the
    // sheet is checked as well.
    for (QLabel* label : app->header_bar()->findChildren<QLabel*>()) {
        if (label->text() == APP_NAME) {
            named << label->font().family();
        }
    }
    ASSERT_GE(named.size(), 3);
    for (const QString& name : named) {
        EXPECT_TRUE(available.contains(name, Qt::CaseInsensitive) || name == fallback)
            << name.toStdString();
    }
}

// The window's colours and the key's mask come from the application's one
// sheet; each widget named there must still get its own look.
TEST_F(AppTest, TheNamedWidgetsTakeTheirColoursFromTheApplicationSheet) {
    App* app = start();
    ASSERT_NE(app, nullptr);
    app->show();
    auto* status = app->findChild<QLabel*>(QStringLiteral("status_label"));
    auto* footer = app->findChild<QLabel*>(QStringLiteral("footer_label"));
    auto* mode = app->findChild<QLabel*>(QStringLiteral("local_mode_label"));
    auto* log = app->findChild<QPlainTextEdit*>(QStringLiteral("log_text"));
    auto* key = app->findChild<QLineEdit*>(QStringLiteral("api_key_entry"));
    ASSERT_TRUE(status && footer && mode && log && key);
    const struct {
        QWidget* widget;
        QPalette::ColorRole role;
        const char* colour;
    } cases[] = {
        {status, QPalette::WindowText, "#667085"}, {footer, QPalette::WindowText, "#667085"},
        {mode, QPalette::WindowText, "#299b5f"},   {log, QPalette::Base, "#030504"},
        {log, QPalette::Text, "#00f276"},
    };
    for (const auto& c : cases) {
        // A style sheet's colours reach the palette when the widget is polished. Read earlier, the
        // palette could still hold the default colours.
        c.widget->ensurePolished();
        EXPECT_EQ(c.widget->palette().color(c.role), QColor(QString::fromLatin1(c.colour)))
            << c.widget->objectName().toStdString() << ' ' << c.colour;
    }
    // The style answers with the code point of the mask character: 9679 is U+25CF, ●. The widget
    // is passed along because the sheet's rule applies to this one field.
    EXPECT_EQ(key->style()->styleHint(QStyle::SH_LineEdit_PasswordCharacter, nullptr, key), 9679);
    // The log's font is the monospace family of the platform, at 9 points.
    EXPECT_EQ(log->font().pointSize(), 9);
}
