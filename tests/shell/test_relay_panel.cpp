// The relay and key panel: choosing relays, saving, replacing, using and
// deleting keys, the relay remembered across restarts, the masked key entry,
// and the watcher that picks up edits of the catalog file.
#include "relay_panel_fixture.h"

#include <filesystem>

#include "desktop_app/shell/model_pickers.h"

#include <QApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QProxyStyle>
#include <QStyleFactory>

using namespace pavro;
using namespace pavro::testing;

namespace {

// The tests compare this text whole, including its full-width punctuation. Using a key with none
// selected shows it, while deleting with none selected shows a different, shorter text.
const QString NO_KEY_CHOSEN = QStringLiteral(
    "请先选择已保存的 KEY；如果还没有保存，请先填写 KEY 名称和 API KEY，然后点击保存KEY。");

// Builds the log line written when a key comes into use, whether through saving, choosing or
// deleting another. For 备用 it gives "已启用 KEY：备用，正在获取该 KEY 的模型列表", and the tests match it exactly,
// so a change of wording in the panel has to be made here too.
QString enabled(const QString& name) {
    return QStringLiteral("已启用 KEY：%1，正在获取该 KEY 的模型列表").arg(name);
}

using RelayPanel = RelayPanelTest;

// A style whose own mask character is '*', as some styles and fonts have.
class StarMaskStyle : public QProxyStyle {
  public:
    // Fusion comes with Qt Widgets on every platform, so the base does not depend on the desktop
    // the tests run on. QProxyStyle takes ownership of the style handed to it.
    StarMaskStyle() : QProxyStyle(QStyleFactory::create(QStringLiteral("Fusion"))) {}
    int styleHint(StyleHint hint, const QStyleOption* option, const QWidget* widget,
                  QStyleHintReturn* data) const override {
        // Just the mask hint is answered here. The other hints go on to the base style, so the
        // widgets otherwise behave as under Fusion.
        if (hint == SH_LineEdit_PasswordCharacter) {
            // Qt expects the mask as the character's code in an int, which for '*' is 42.
            return '*';
        }
        return QProxyStyle::styleHint(hint, option, widget, data);
    }
};

TEST_F(RelayPanel, FirstStartSelectsTheFirstRelayWithEmptyEntriesAndRemembersIt) {
    ASSERT_NE(start_window(), nullptr);
    EXPECT_EQ(items_of(relay_combo()), shipped_relay_entries());
    EXPECT_EQ(window->relay_var(), QStringLiteral("Pavro API"));
    ASSERT_TRUE(window->current_relay().has_value());
    EXPECT_EQ(window->current_relay()->at("id"), 1);
    EXPECT_TRUE(api_entry()->text().isEmpty());
    EXPECT_TRUE(name_entry()->text().isEmpty());
    EXPECT_EQ(saved_combo()->count(), 0);
    EXPECT_TRUE(window->key_map().empty());
    // Start-up stores the relay it fell back to, without waiting for the user to choose one.
    EXPECT_EQ(window->store().setting(QStringLiteral("relay_name")), QStringLiteral("Pavro API"));
    EXPECT_TRUE(boxes.shown.empty());
    EXPECT_FALSE(relay_combo()->isEditable());
    EXPECT_FALSE(saved_combo()->isEditable());
}

// One window goes through four clicks of the save button, and each step builds on the keys and
// entries the step before left behind. Reordering the steps changes what the later expectations
// mean.
TEST_F(RelayPanel, SavingKeysKeepsTheFirstInUseAndReplacesByName) {
    ASSERT_NE(start_window(), nullptr);
    // Marks the end of whatever start-up logged. The refused save below is counted from here as
    // well, so the exact two-line list further down also proves that the refusal logged nothing.
    const qsizetype before = messages().size();

    click(QStringLiteral("保存KEY"));
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].title, QStringLiteral("提示"));
    EXPECT_EQ(boxes.shown[0].text, QStringLiteral("请先输入 API Key"));
    EXPECT_TRUE(window->store().keys(1).isEmpty());

    // The blanks around the key are trimmed before it is stored, and the entry is rewritten with
    // the trimmed text. The name entry is still empty, so the key gets the default name.
    api_entry()->setText(QStringLiteral("  sk-first  "));
    click(QStringLiteral("保存KEY"));
    EXPECT_EQ(items_of(saved_combo()), QStringList{"未命名密钥"});
    EXPECT_EQ(name_entry()->text(), QStringLiteral("未命名密钥"));
    EXPECT_EQ(api_entry()->text(), QStringLiteral("sk-first"));
    // The order is part of the check: the key is put in use first, and the save is reported after
    // it.
    EXPECT_EQ(messages_since(before),
              (QStringList{enabled("未命名密钥"), "API Key 已保存到本地数据库"}));
    // The store holds an encoded secret, so the raw field must differ from what was typed. Reading
    // it back takes decode(), as done further down.
    EXPECT_NE(window->store().keys(1).first().secret, QStringLiteral("sk-first"));

    // A second key: the earlier one stays first and comes back into use.
    name_entry()->setText(QStringLiteral("备用"));
    api_entry()->setText(QStringLiteral("sk-second"));
    click(QStringLiteral("保存KEY"));
    EXPECT_EQ(items_of(saved_combo()), (QStringList{"未命名密钥", "备用"}));
    EXPECT_EQ(saved_combo()->currentText(), QStringLiteral("未命名密钥"));
    EXPECT_EQ(name_entry()->text(), QStringLiteral("未命名密钥"));
    EXPECT_EQ(api_entry()->text(), QStringLiteral("sk-first"));
    ASSERT_EQ(window->key_map().size(), 2u);
    EXPECT_EQ(window->key_map()[1].name, QStringLiteral("备用"));
    EXPECT_EQ(window->first_saved_key(), std::optional<QString>(QStringLiteral("sk-first")));

    // The same name again replaces that key's secret in its place.
    const qint64 id_before = window->key_map()[1].id;
    // The name is trimmed before it is looked up, so " 备用 " finds the existing 备用 instead of
    // adding a third key.
    name_entry()->setText(QStringLiteral(" 备用 "));
    api_entry()->setText(QStringLiteral("sk-second-v2"));
    click(QStringLiteral("保存KEY"));
    EXPECT_EQ(items_of(saved_combo()), (QStringList{"未命名密钥", "备用"}));
    // The replaced key keeps both its id and its second place in the map.
    EXPECT_EQ(window->key_map()[1].id, id_before);
    EXPECT_EQ(window->store().decode(window->key_map()[1]), QStringLiteral("sk-second-v2"));

    // Saving put the first key back in use, so the second has to be chosen before the entries can
    // show its new secret.
    choose(saved_combo(), QStringLiteral("备用"));
    EXPECT_EQ(name_entry()->text(), QStringLiteral("备用"));
    EXPECT_EQ(api_entry()->text(), QStringLiteral("sk-second-v2"));
    EXPECT_EQ(messages().last(), enabled("备用"));
    // The one box is the refusal from the first click. Saving, replacing and choosing keys opened
    // none.
    EXPECT_EQ(boxes.shown.size(), 1u);
}

TEST_F(RelayPanel, EachRelayShowsOnlyItsOwnKeysAndRefusalsChangeNothing) {
    ASSERT_NE(start_window(), nullptr);
    name_entry()->setText(QStringLiteral("主"));
    api_entry()->setText(QStringLiteral("sk-pavro"));
    click(QStringLiteral("保存KEY"));

    // The generation rises with each refresh of the image picker, so the difference across a relay
    // change tells how many refreshes it caused. A relay without keys gives 1 and a relay with a
    // key gives 2.
    const int image_generation = window->model_refresh_generation(MODEL_KIND_IMAGE);
    choose(relay_combo(), QStringLiteral("云雾中转"));
    EXPECT_EQ(window->store().setting(QStringLiteral("relay_name")), QStringLiteral("云雾中转"));
    EXPECT_EQ(saved_combo()->count(), 0);
    // An empty list must leave no selection at all. The two refusals below depend on that.
    EXPECT_EQ(saved_combo()->currentIndex(), -1);
    EXPECT_TRUE(api_entry()->text().isEmpty());
    EXPECT_TRUE(name_entry()->text().isEmpty());
    EXPECT_EQ(window->model_refresh_generation(MODEL_KIND_IMAGE), image_generation + 1);

    const qsizetype before = messages().size();
    // Both buttons are pressed with no key selected. Deleting refuses before it asks for
    // confirmation, so no yes/no answer has to be prepared here.
    click(QStringLiteral("使用此KEY"));
    click(QStringLiteral("删除KEY"));
    ASSERT_EQ(boxes.shown.size(), 2u);
    EXPECT_EQ(boxes.shown[0].text, NO_KEY_CHOSEN);
    EXPECT_EQ(boxes.shown[1].text, QStringLiteral("请选择已保存的 Key"));
    EXPECT_EQ(boxes.shown[1].title, QStringLiteral("提示"));
    EXPECT_EQ(messages().size(), before);

    // The same key name under another relay is a key of its own.
    name_entry()->setText(QStringLiteral("主"));
    api_entry()->setText(QStringLiteral("sk-yun"));
    click(QStringLiteral("保存KEY"));
    // Keys are stored per relay id: 1 is Pavro API and 2 is 云雾中转. Had the shared name been matched
    // across relays, the second save would have replaced sk-pavro.
    EXPECT_EQ(window->store().keys(1).size(), 1);
    EXPECT_EQ(window->store().keys(2).size(), 1);

    choose(relay_combo(), QStringLiteral("Pavro API"));
    EXPECT_EQ(items_of(saved_combo()), QStringList{"主"});
    EXPECT_EQ(api_entry()->text(), QStringLiteral("sk-pavro"));
    // A relay with a key refreshes the pickers twice: for the key, then for the relay.
    const int generation = window->model_refresh_generation(MODEL_KIND_IMAGE);
    choose(relay_combo(), QStringLiteral("云雾中转"));
    EXPECT_EQ(api_entry()->text(), QStringLiteral("sk-yun"));
    EXPECT_EQ(window->model_refresh_generation(MODEL_KIND_IMAGE), generation + 2);
}

TEST_F(RelayPanel, DeletingKeysPutsTheNextInUseAndTheLastEmptiesTheEntries) {
    ASSERT_NE(start_window(), nullptr);
    for (const auto& [name, key] : {std::pair{"one", "sk-1"}, std::pair{"two", "sk-2"}}) {
        name_entry()->setText(QString::fromUtf8(name));
        api_entry()->setText(QString::fromUtf8(key));
        click(QStringLiteral("保存KEY"));
    }
    // Names the key to delete explicitly, so the test does not depend on which key the saves left
    // selected.
    choose(saved_combo(), QStringLiteral("one"));
    // One answer for each of the two deletions. They must be in place before the click, because
    // the question is answered while the click is being handled.
    boxes.yes_no_answers = {true, true};
    click(QStringLiteral("删除KEY"));
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].kind, QStringLiteral("question"));
    EXPECT_EQ(boxes.shown[0].text, QStringLiteral("删除已保存的 KEY「one」？删除后无法恢复。"));
    EXPECT_EQ(items_of(saved_combo()), QStringList{"two"});
    EXPECT_EQ(name_entry()->text(), QStringLiteral("two"));
    EXPECT_EQ(api_entry()->text(), QStringLiteral("sk-2"));
    // Looks at the last two lines alone, since the saves above logged lines of their own. The next
    // key is put in use before the deletion is reported.
    const QStringList tail = messages().mid(messages().size() - 2);
    EXPECT_EQ(tail, (QStringList{enabled("two"), "API Key 已删除"}));

    // No selection is needed this time: the first deletion already left "two" selected.
    click(QStringLiteral("删除KEY"));
    EXPECT_EQ(saved_combo()->count(), 0);
    EXPECT_TRUE(api_entry()->text().isEmpty());
    EXPECT_TRUE(name_entry()->text().isEmpty());
    EXPECT_TRUE(window->store().keys(1).isEmpty());
    // With no keys left the result is an empty optional, not an empty string, so callers can tell
    // "no key" from a key's text.
    EXPECT_EQ(window->first_saved_key(), std::nullopt);
    EXPECT_EQ(messages().last(), QStringLiteral("API Key 已删除"));
    EXPECT_EQ(boxes.shown.size(), 2u);  // the two confirmations, nothing else
}

TEST_F(RelayPanel, DeletingAKeyThatIsNotConfirmedKeepsIt) {
    ASSERT_NE(start_window(), nullptr);
    name_entry()->setText(QStringLiteral("one"));
    api_entry()->setText(QStringLiteral("sk-1"));
    click(QStringLiteral("保存KEY"));
    // Counted after the save, so a declined deletion that logs anything at all shows up as a
    // difference.
    const qsizetype logged = messages().size();
    boxes.yes_no_answers = {false};
    click(QStringLiteral("删除KEY"));
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].title, QStringLiteral("确认"));
    EXPECT_EQ(window->store().keys(1).size(), 1);
    EXPECT_EQ(api_entry()->text(), QStringLiteral("sk-1"));
    EXPECT_EQ(messages().size(), logged);
}

TEST_F(RelayPanel, TheFrameAndTheKeyNameSayWhatTheyAre) {
    ASSERT_NE(start_window(), nullptr);
    EXPECT_EQ(window->relay_panel_frame()->title(), QStringLiteral("中转与密钥"));
    EXPECT_EQ(name_entry()->accessibleName(), QStringLiteral("密钥备注名："));
}

TEST_F(RelayPanel, OnlyTheShippedPlaceholderRelaysAreMarked) {
    // The first two addresses both lie under example.com, yet only the first relay is marked.
    // Matching on that domain alone would wrongly mark the user's own relay.
    write_catalog(catalog({{1, "Pavro API", "https://pavro-api.example.com/v1"},
                           {2, "自己的中转", "https://relay.example.com/v1"},
                           {3, "云雾中转", "https://api.yunwu.test/v1"}}));
    ASSERT_NE(start_window(), nullptr);
    EXPECT_EQ(items_of(relay_combo()),
              (QStringList{"Pavro API（示例，需要填写真实地址）", "自己的中转", "云雾中转"}));
    // The mark is shown, never taken as the relay's name.
    EXPECT_EQ(window->relay_var(), QStringLiteral("Pavro API"));
    // The stored name is the one from the catalog, without the mark, so it can be compared with
    // the catalog again at the next start.
    EXPECT_EQ(window->store().setting(QStringLiteral("relay_name")), QStringLiteral("Pavro API"));
    choose(relay_combo(), QStringLiteral("云雾中转"));
    EXPECT_EQ(window->relay_var(), QStringLiteral("云雾中转"));
    EXPECT_EQ(window->current_relay()->at("id"), 3);
}

TEST_F(RelayPanel, ASavedKeyThatCannotBeOpenedIsNamedBesideTheEntry) {
#ifdef _WIN32
    // GTEST_SKIP returns from the test, so on Windows the rest is compiled but not run.
    GTEST_SKIP() << "stands in another account's key by spoiling the user's key file, which only "
                    "the libsodium half has; Windows' DPAPI keeps each account's key itself";
#endif
    ASSERT_NE(start_window(), nullptr);
    name_entry()->setText(QStringLiteral("主力"));
    api_entry()->setText(QStringLiteral("sk-1"));
    click(QStringLiteral("保存KEY"));
    // The starting point: a key that opens leaves no note, so the note found later comes from the
    // changed key file.
    EXPECT_TRUE(window->relay_panel()->key_note().isEmpty());

    // The program folder copied to another account: another user's key.
    window->close();
    process_events();
    const std::string key_file = dir.path().toStdString() + "/data-home/PavroAI/secret.key";
    // Opening the file for writing would create it if it were missing. Without this check a wrong
    // path would go unnoticed and the real key file would stay as it was.
    ASSERT_TRUE(std::filesystem::exists(key_file));
    {
        // The block ends the file's life, which closes it and flushes the bytes before the next
        // window reads them.
        QFile file(QString::fromStdString(key_file));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(QByteArray(32, 'x'));
    }
    ASSERT_NE(start_window(), nullptr);
    const QString note = window->relay_panel()->key_note();
    // The window still opens with such a key. The note names the key concerned, and the entry
    // stays empty instead of showing undecodable text.
    EXPECT_TRUE(note.contains(QStringLiteral("「主力」无法解密"))) << note.toStdString();
    EXPECT_TRUE(note.contains(QStringLiteral("请重新输入 API Key"))) << note.toStdString();
    EXPECT_TRUE(api_entry()->text().isEmpty());

    // Entered again and saved under the same name: the note goes.
    api_entry()->setText(QStringLiteral("sk-2"));
    // No name is typed here, so the save works with what start-up left in the name entry.
    click(QStringLiteral("保存KEY"));
    EXPECT_TRUE(window->relay_panel()->key_note().isEmpty());
    EXPECT_EQ(api_entry()->text(), QStringLiteral("sk-2"));
}

TEST_F(RelayPanel, TheKeyEntryShowsOneDotPerCharacter) {
    ASSERT_NE(start_window(), nullptr);
    EXPECT_EQ(api_entry()->echoMode(), QLineEdit::Password);
    api_entry()->setText(QStringLiteral("sk-abc"));
    // "sk-abc" has six characters, so six black circles are expected.
    EXPECT_EQ(api_entry()->displayText(), QString(6, QChar(0x25CF)));
    // The application takes ownership of the style. A password entry normally asks the style for
    // its mask, so without the panel's own handling the text would now read "******".
    QApplication::setStyle(new StarMaskStyle);
    EXPECT_EQ(api_entry()->displayText(), QString(6, QChar(0x25CF)));

    name_entry()->setText(QStringLiteral("k"));
    click(QStringLiteral("保存KEY"));
    // The new window builds its entry while the star style is already installed, so the dots must
    // hold for a fresh widget as well as for one that lived through the change.
    restart();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(api_entry()->text(), QStringLiteral("sk-abc"));  // put in use at start-up
    EXPECT_EQ(api_entry()->displayText(), QString(6, QChar(0x25CF)));
}

TEST_F(RelayPanel, EntriesAndDropDownsCarryTheirLabelsAsAccessibleNames) {
    ASSERT_NE(start_window(), nullptr);
    const std::vector<std::pair<QWidget*, QString>> widgets = {
        {relay_combo(), QStringLiteral("中转站：")},
        {api_entry(), QStringLiteral("API KEY：")},
        {name_entry(), QStringLiteral("密钥备注名：")},
        {saved_combo(), QStringLiteral("已保存KEY：")},
    };
    for (const auto& [widget, label] : widgets) {
        EXPECT_EQ(widget->accessibleName(), label);
        bool labelled = false;
        for (QLabel* caption : window->relay_panel_frame()->findChildren<QLabel*>()) {
            // Text and buddy must match on the same label. The accessible name alone could be
            // right while the visible caption points to another widget, or to none.
            labelled = labelled || (caption->text() == label && caption->buddy() == widget);
        }
        EXPECT_TRUE(labelled) << label.toStdString();
    }
}

TEST_F(RelayPanel, TheGridPlacesEachWidgetInItsColumn) {
    ASSERT_NE(start_window(), nullptr);
    auto* grid = window->relay_panel_frame()->findChild<QGridLayout*>();
    ASSERT_NE(grid, nullptr);
    // The cells are expected to hold layouts, and the first widget inside counts as the cell's
    // widget. An empty cell, or a widget placed straight in the grid, gives null and fails the
    // comparison.
    const auto widget_at = [&](int row, int column) -> QWidget* {
        QLayoutItem* item = grid->itemAtPosition(row, column);
        return item && item->layout() ? item->layout()->itemAt(0)->widget() : nullptr;
    };
    EXPECT_EQ(widget_at(0, 1), relay_combo());
    EXPECT_EQ(widget_at(0, 3), api_entry());
    // itemAtPosition returns the same item for every cell it covers, so asking for column 5 proves
    // that the entry reaches from column 3 that far.
    EXPECT_EQ(widget_at(0, 5), api_entry());  // spans three columns
    EXPECT_EQ(widget_at(1, 1), name_entry());
    EXPECT_EQ(widget_at(1, 3), saved_combo());
    const QStringList buttons = {"使用此KEY", "保存KEY", "删除KEY"};
    for (int i = 0; i < buttons.size(); ++i) {
        // The buttons take columns 4, 5 and 6 of the second row. The cast gives null for any other
        // kind of widget, hence the assertion before its text is read.
        auto* button = qobject_cast<QPushButton*>(widget_at(1, 4 + i));
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->text(), buttons[i]);
    }
    auto* manage = qobject_cast<QPushButton*>(widget_at(0, 6));
    ASSERT_NE(manage, nullptr);
    EXPECT_EQ(manage->text(), QStringLiteral("中转站管理"));
    // Qt's default stretch is 0. Equal values of 1 let the two entry columns share the extra width
    // evenly when the window grows.
    EXPECT_EQ(grid->columnStretch(1), 1);
    EXPECT_EQ(grid->columnStretch(3), 1);
}

TEST_F(RelayPanel, AnUnreadableCatalogEndsStartUpBeforeTheDatabaseIsMade) {
    // This is well-formed JSON whose timeout is text, so the failure comes from checking the
    // values, not from parsing.
    write_catalog(R"({"relays": [{"id": 1, "timeout": "soon"}]})");
    EXPECT_EQ(start_window(), nullptr);
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].kind, QStringLiteral("error"));
    EXPECT_TRUE(boxes.shown[0].text.startsWith(QStringLiteral("中转配置读取失败：")))
        << boxes.shown[0].text.toStdString();
    // The catalog is read before the database is opened, so a failed start leaves no database file
    // behind.
    EXPECT_FALSE(QFileInfo::exists(paths.db_path));
}

TEST_F(RelayPanel, ARestartSelectsTheRelayChosenLastWithItsFirstKey) {
    ASSERT_NE(start_window(), nullptr);
    choose(relay_combo(), QStringLiteral("兼容中转"));
    name_entry()->setText(QStringLiteral("k3"));
    api_entry()->setText(QStringLiteral("sk-3"));
    click(QStringLiteral("保存KEY"));

    ASSERT_NE(restart(), nullptr);
    EXPECT_EQ(window->relay_var(), QStringLiteral("兼容中转"));
    EXPECT_EQ(name_entry()->text(), QStringLiteral("k3"));
    // Checks the key the window works with, where the line above checks what the entry displays.
    EXPECT_EQ(window->api_key(), QStringLiteral("sk-3"));
    EXPECT_TRUE(messages().contains(enabled("k3")));
}

TEST_F(RelayPanel, ARememberedRelayThatIsGoneFallsBackToTheFirst) {
    ASSERT_NE(start_window(), nullptr);
    choose(relay_combo(), QStringLiteral("测试中转"));
    window->close();
    process_events();
    // Event processing outside a running event loop can leave deleteLater() requests waiting.
    // Delivering them here finishes off the old window before the catalog changes and the next one
    // starts.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    write_catalog(catalog({{7, "甲"}, {8, "乙"}}));
    ASSERT_NE(start_window(), nullptr);
    EXPECT_EQ(window->relay_var(), QStringLiteral("甲"));
    // The fallback also overwrites the stored name, so the vanished relay is not looked for again
    // at the next start.
    EXPECT_EQ(window->store().setting(QStringLiteral("relay_name")), QStringLiteral("甲"));
}

TEST_F(RelayPanel, ANameSharedByTwoRelaysStandsOnceForTheLaterOne) {
    write_catalog(catalog({{1, "A"}, {2, "B"}, {3, "A"}}));
    ASSERT_NE(start_window(), nullptr);
    EXPECT_EQ(items_of(relay_combo()), (QStringList{"A", "B"}));
    const auto map = window->relay_map();
    ASSERT_EQ(map.size(), 2u);
    // The shared name keeps the place of its first appearance but takes the id of its last: A
    // stands before B, yet leads to 3 and not to 1.
    EXPECT_EQ(map[0], std::make_pair(QStringLiteral("A"), RelayId{3}));
    EXPECT_EQ(map[1], std::make_pair(QStringLiteral("B"), RelayId{2}));
    EXPECT_EQ(window->current_relay()->at("id"), 3);
}

// --- the catalog watcher -------------------------------------------------

TEST_F(RelayPanel, TheWatcherPicksUpAnEditAndKeepsTheSelection) {
    ASSERT_NE(start_window(), nullptr);
    choose(relay_combo(), QStringLiteral("兼容中转"));
    // The selected relay now stands second, behind a new one. A reload that simply took the first
    // entry would end up on 新的.
    write_catalog(catalog({{5, "新的"}, {3, "兼容中转"}}));

    // The window's own timer, within a few ticks.
    ASSERT_TRUE(wait_until([&] { return messages().contains("已自动读取最新中转配置"); }));
    EXPECT_EQ(items_of(relay_combo()), (QStringList{"新的", "兼容中转"}));
    EXPECT_EQ(window->relay_var(), QStringLiteral("兼容中转"));

    // The selected relay vanishes: the first one takes over.
    write_catalog(catalog({{9, "只剩我"}}), 2);
    // Polls directly from here on, so the checks need not wait for the timer.
    window->poll_relay_config();
    EXPECT_EQ(window->relay_var(), QStringLiteral("只剩我"));
    EXPECT_EQ(messages().last(), QStringLiteral("已自动读取最新中转配置"));

    const qsizetype before = messages().size();
    window->poll_relay_config();  // nothing changed
    EXPECT_EQ(messages().size(), before);
}

TEST_F(RelayPanel, ABrokenCatalogIsLoggedOnceAndTheWindowCarriesOn) {
    ASSERT_NE(start_window(), nullptr);
    write_catalog(R"({"relays": [ {"id": 1,, )", 3);
    window->poll_relay_config();
    // The two prefixes are nested: the watcher puts its own in front of the reading error, which
    // start-up shows without it.
    const QString last = messages().last();
    EXPECT_TRUE(last.startsWith(QStringLiteral("中转配置自动读取失败：中转配置读取失败：")))
        << last.toStdString();

    const qsizetype before = messages().size();
    for (int tick = 0; tick < 3; ++tick) {
        window->poll_relay_config();
    }
    EXPECT_EQ(messages().size(), before);  // the same failure is not logged every tick
    // A failed read leaves the relays loaded earlier in place.
    EXPECT_EQ(items_of(relay_combo()), shipped_relay_entries());

    // Broken differently: logged again.
    write_catalog(R"({"relays": [{"id": "abc"}]})", 2);
    window->poll_relay_config();
    EXPECT_EQ(messages().size(), before + 1);
    EXPECT_TRUE(messages().last().contains(QStringLiteral("abc")));

    write_catalog(catalog({{1, "修好了"}}), 1);
    window->poll_relay_config();
    EXPECT_EQ(messages().last(), QStringLiteral("已自动读取最新中转配置"));
    EXPECT_EQ(window->relay_var(), QStringLiteral("修好了"));
    // While the window is running, a bad catalog goes to the log alone. The same kind of failure
    // at start-up opens an error box and ends the start.
    EXPECT_TRUE(boxes.shown.empty());
}

}  // namespace
