// The relay management dialog and the connection test: adding, changing and
// deleting relays, re-reading and opening the catalog file, and testing a
// relay against a loopback fake server.
#include "relay_panel_fixture.h"

#include "backend/errors.h"
#include "desktop_app/shell/relay_dialog.h"
#include "tests/support/fake_http_server.h"

#include <QBuffer>
#include <QComboBox>
#include <QHeaderView>
#include <QImage>
#include <QTextLayout>
#include <QTreeWidget>
#include <QUrl>
#include <QtMath>

#include <algorithm>
#include <memory>

using namespace pavro;
using namespace pavro::testing;
using pavro::test_support::FakeReply;

namespace {

// One text for several causes: a demo address, a missing key, and an empty address field when the
// selected relay is a demo.
const QString DEMO_TEXT = QStringLiteral("这是演示中转；填写真实地址和 API Key 后可进行网络测试");

// Holds a dialog built directly over a started window, with the services of the window's own relay
// panel. The tests can so call its methods without a modal loop, while saved changes still reach
// the window, its store and its log.
class RelayDialogTest : public FakeRelayTest {
  protected:
    // The order matters: the dialog takes both its services and its parent from the window, which
    // must have started before.
    void SetUp() override {
        FakeRelayTest::SetUp();
        ASSERT_NE(start_window(), nullptr);
        dialog = std::make_unique<RelayDialog>(window->relay_panel()->relay_dialog_services(),
                                               window.data());
    }
    // The dialog goes before the window. It is also the window's Qt child, so a window destroyed
    // first would delete it, and the pointer here would delete it a second time. Resetting is
    // harmless where a test has already done so.
    void TearDown() override {
        dialog.reset();
        FakeRelayTest::TearDown();
    }

    // The texts of one column from top to bottom: 0 is the name, 1 the address, 2 the chat model.
    QStringList table_column(int column) const {
        QStringList texts;
        for (int i = 0; i < dialog->table()->topLevelItemCount(); ++i) {
            texts << dialog->table()->topLevelItem(i)->text(column);
        }
        return texts;
    }
    // Reads the store and not the table, so that a test can tell a saved change from one that is
    // only displayed.
    QStringList relay_names() const {
        QStringList names;
        for (const RelayRecord& relay : window->store().relays()) {
            names << QString::fromStdString(relay.at("name").get<std::string>());
        }
        return names;
    }
    // Clicks the table row of `rid`, as the user would.
    void click_row(RelayId rid) {
        for (int i = 0; i < dialog->table()->topLevelItemCount(); ++i) {
            QTreeWidgetItem* item = dialog->table()->topLevelItem(i);
            // Rows are found by the relay id kept with their first column, because position and
            // name can change.
            if (item->data(0, Qt::UserRole).toLongLong() == rid) {
                // Making the row current sets off the same selection handling in the dialog,
                // without a mouse event.
                dialog->table()->setCurrentItem(item);
                return;
            }
        }
        // Records a failure but does not stop the test, which goes on with the old selection.
        ADD_FAILURE() << "no row for relay " << rid;
    }
    // Waits (bounded) for the connection test's box.
    bool wait_for_box(std::size_t count) {
        // Counts all boxes since the list was last cleared, so questions shown earlier are part of
        // `count`.
        return wait_until([&] { return boxes.shown.size() >= count; });
    }

    // Owned here although the window is its parent; tests reset it to play a dialog that the user
    // has closed.
    std::unique_ptr<RelayDialog> dialog;
};

// The height `text` is drawn with in `font`, fallback fonts included.
int drawn_height(const QFont& font, const QString& text) {
    // A laid-out line takes in the fonts that Qt falls back to for missing characters; the metrics
    // of `font` alone would not show their height.
    QTextLayout layout(text, font);
    layout.beginLayout();
    QTextLine line = layout.createLine();
    // Wide enough to keep the text on a single line.
    line.setLineWidth(100000);
    layout.endLayout();
    // Rounded up to whole pixels: a line of 17.2 needs 18.
    return qCeil(line.height());
}

TEST_F(RelayDialogTest, AFreshFormHoldsTheDefaultsAndTheTableListsTheCatalog) {
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("中转站管理"));
    EXPECT_EQ(dialog->size(), QSize(790, 520));
    EXPECT_TRUE(dialog->isModal());
    EXPECT_EQ(dialog->parentWidget(), window.data());

    EXPECT_EQ(dialog->table()->headerItem()->text(0), QStringLiteral("名称"));
    EXPECT_EQ(dialog->table()->headerItem()->text(1), QStringLiteral("接口地址"));
    EXPECT_EQ(dialog->table()->columnWidth(1), 260);
    EXPECT_EQ(table_column(0), shipped_relay_entries());
    // The four shipped relays share one chat model.
    EXPECT_EQ(table_column(2), QStringList(4, QStringLiteral("gpt-4o-mini")));

    // Without an id, saving adds a relay; with one, it changes that relay.
    EXPECT_FALSE(dialog->editing_id().has_value());
    EXPECT_TRUE(dialog->name_entry()->text().isEmpty());
    EXPECT_TRUE(dialog->url_entry()->text().isEmpty());
    EXPECT_EQ(dialog->chat_entry()->text(), QStringLiteral("gpt-4o-mini"));
    EXPECT_EQ(dialog->image_entry()->text(), QStringLiteral("gpt-image-1"));
    // The form holds the timeout as text; the catalog stores it as a number, as the saving test
    // checks.
    EXPECT_EQ(dialog->timeout_value(), QStringLiteral("120"));
    EXPECT_EQ(dialog->path_value("models_path"), QStringLiteral("/models"));
    EXPECT_EQ(dialog->path_value("chat_path"), QStringLiteral("/chat/completions"));
    EXPECT_EQ(dialog->path_value("image_path"), QStringLiteral("/images/generations"));
    EXPECT_EQ(dialog->path_value("image_edit_path"), QStringLiteral("/images/edits"));

    // The accessible names let screen readers announce the fields by their labels.
    const std::vector<std::pair<QLineEdit*, QString>> entries = {
        {dialog->name_entry(), QStringLiteral("显示名称")},
        {dialog->url_entry(), QStringLiteral("接口地址")},
        {dialog->chat_entry(), QStringLiteral("聊天模型")},
        {dialog->image_entry(), QStringLiteral("图片模型")},
    };
    for (const auto& [entry, label] : entries) {
        EXPECT_EQ(entry->accessibleName(), label);
    }
}

// Goes from a refused save to two successful ones, and follows the new relay into the store, the
// table, the window's list and the log.
TEST_F(RelayDialogTest, SavingANewRelayAddsItAndTheWindowOffersIt) {
    // Two spaces count as an empty name, so a good address alone is not enough.
    dialog->name_entry()->setText(QStringLiteral("  "));
    dialog->url_entry()->setText(QStringLiteral("https://relay.test/v1"));
    dialog->save_relay();
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].kind, QStringLiteral("warning"));
    EXPECT_EQ(boxes.shown[0].title, QStringLiteral("提示"));
    EXPECT_EQ(boxes.shown[0].text, QStringLiteral("名称和接口地址不能为空"));
    EXPECT_EQ(window->store().relays().size(), 4u);

    dialog->name_entry()->setText(QStringLiteral(" 新中转 "));
    dialog->url_entry()->setText(QStringLiteral(" https://relay.test/v1/ "));
    dialog->save_relay();
    ASSERT_EQ(window->store().relays().size(), 5u);
    const RelayRecord added = window->store().relays().back();
    // The next id after the four shipped relays.
    EXPECT_EQ(added.at("id"), 5);
    EXPECT_EQ(added.at("name"), "新中转");
    EXPECT_EQ(added.at("base_url"), "https://relay.test/v1");
    EXPECT_EQ(added.at("timeout"), 120);
    // A path that was not touched in the form is saved with its default.
    EXPECT_EQ(added.at("image_edit_path"), "/images/edits");
    EXPECT_EQ(table_column(0).last(), QStringLiteral("新中转"));
    EXPECT_TRUE(items_of(relay_combo()).contains(QStringLiteral("新中转")));
    EXPECT_EQ(window->relay_var(), QStringLiteral("Pavro API"));  // the remembered relay stays
    EXPECT_EQ(messages().last(), QStringLiteral("中转配置已保存"));

    // Still no relay being edited: saving again adds another.
    EXPECT_FALSE(dialog->editing_id().has_value());
    // The same name and address are accepted twice; the second relay gets an id of its own, 6.
    dialog->save_relay();
    EXPECT_EQ(window->store().relays().size(), 6u);
    EXPECT_EQ(window->store().relays().back().at("id"), 6);
}

// Follows the id being edited: set by choosing a row, kept by saving, dropped by starting a new
// relay.
TEST_F(RelayDialogTest, ChoosingARowEditsThatRelayAndSavingChangesOnlyIt) {
    click_row(2);
    ASSERT_EQ(dialog->editing_id(), std::optional<RelayId>(2));
    EXPECT_EQ(dialog->name_entry()->text(), QStringLiteral("云雾中转"));
    EXPECT_TRUE(dialog->url_entry()->text().contains(QStringLiteral("example.com")));
    EXPECT_EQ(dialog->timeout_value(), QStringLiteral("120"));
    EXPECT_TRUE(dialog->path_value("models_path").isEmpty());  // the default relay has none

    dialog->chat_entry()->setText(QStringLiteral("gpt-x"));
    dialog->url_entry()->setText(QStringLiteral("https://relay.test/v2/"));
    dialog->save_relay();
    const std::optional<RelayRecord> changed = window->store().relay(2);
    ASSERT_TRUE(changed.has_value());
    EXPECT_EQ(changed->at("chat_model"), "gpt-x");
    EXPECT_EQ(changed->at("base_url"), "https://relay.test/v2");
    // The headers were not touched in this test and must come through the save unchanged, here as
    // an empty object.
    EXPECT_EQ(changed->at("headers"), nlohmann::ordered_json::object());
    EXPECT_EQ(window->store().relays().size(), 4u);
    // Relay 2 stands in the second row, index 1.
    EXPECT_EQ(table_column(2)[1], QStringLiteral("gpt-x"));
    // Still editing after the save, so a further save would change the same relay instead of
    // adding one.
    EXPECT_EQ(dialog->editing_id(), std::optional<RelayId>(2));

    // Leaves the edited relay and fills the form with the defaults again, including the paths that
    // relay 2 does not have.
    dialog->new_relay();
    EXPECT_FALSE(dialog->editing_id().has_value());
    EXPECT_TRUE(dialog->name_entry()->text().isEmpty());
    EXPECT_EQ(dialog->chat_entry()->text(), QStringLiteral("gpt-4o-mini"));
    EXPECT_EQ(dialog->path_value("models_path"), QStringLiteral("/models"));
}

TEST_F(RelayDialogTest, DeletingAsksFirstAndTakesTheRelaysKeysAlong) {
    // With no relay being edited there is nothing to delete, so not even the question is asked.
    dialog->delete_relay();  // nothing being edited
    EXPECT_TRUE(boxes.shown.empty());

    // Makes relay 3 the window's current relay and gives it a key, so that the deletion below has
    // both a key to remove and a selection to move.
    choose(relay_combo(), QStringLiteral("兼容中转"));
    name_entry()->setText(QStringLiteral("k"));
    api_entry()->setText(QStringLiteral("sk-3"));
    click(QStringLiteral("保存KEY"));
    ASSERT_EQ(window->store().keys(3).size(), 1);

    click_row(3);
    // No answer is queued, and the test's boxes then answer "no", so the relay stays.
    dialog->delete_relay();  // answered "no"
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].kind, QStringLiteral("question"));
    EXPECT_EQ(boxes.shown[0].title, QStringLiteral("确认"));
    EXPECT_EQ(boxes.shown[0].text, QStringLiteral("删除该中转及其保存的 Key？"));
    // The question stands over the dialog, not over the window behind it.
    EXPECT_EQ(boxes.parents[0], dialog.get());
    EXPECT_EQ(window->store().relays().size(), 4u);

    // Queues the "yes" for the next question.
    boxes.yes_no_answers.push_back(true);
    dialog->delete_relay();
    EXPECT_EQ(relay_names(), (QStringList{"Pavro API", "云雾中转", "测试中转"}));
    // The keys must go with their relay, or they would stay in the store with no relay to reach
    // them by.
    EXPECT_TRUE(window->store().keys(3).isEmpty());
    EXPECT_FALSE(dialog->editing_id().has_value());
    EXPECT_EQ(table_column(0), (QStringList{shipped_relay_entries()[0], shipped_relay_entries()[1],
                                            shipped_relay_entries()[3]}));
    // The window's relay is gone: it falls back to the first, without a key.
    EXPECT_EQ(window->relay_var(), QStringLiteral("Pavro API"));
    // The key field is emptied as well, so the deleted relay's key is not left standing beside
    // another relay.
    EXPECT_TRUE(api_entry()->text().isEmpty());
    EXPECT_EQ(messages().last(), QStringLiteral("已删除中转"));
}

TEST_F(RelayDialogTest, TheLastRelayCannotBeDeleted) {
    // The single relay has id 4, so the protection cannot rest on a particular id.
    write_catalog(catalog({{4, "唯一"}}));
    dialog->reload_config();
    click_row(4);
    // A "yes" is ready, yet the one box shown is the warning: the count of relays is checked
    // before the question is asked.
    boxes.yes_no_answers.push_back(true);
    dialog->delete_relay();
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].kind, QStringLiteral("warning"));
    EXPECT_EQ(boxes.shown[0].title, QStringLiteral("提示"));
    EXPECT_EQ(boxes.shown[0].text, QStringLiteral("至少保留一个中转"));
    EXPECT_EQ(relay_names(), QStringList{"唯一"});
}

// A good file replaces the catalog in the dialog and in the window; a broken one changes nothing
// and is reported.
TEST_F(RelayDialogTest, ReloadingReadsTheFileAndABrokenFileShowsConfigError) {
    write_catalog(catalog({{1, "甲"}, {2, "乙"}}));
    dialog->reload_config();
    EXPECT_EQ(table_column(0), (QStringList{"甲", "乙"}));
    EXPECT_EQ(items_of(relay_combo()), (QStringList{"甲", "乙"}));
    EXPECT_EQ(messages().last(), QStringLiteral("External relay config reloaded"));

    write_catalog("not json", 2);
    dialog->reload_config();
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].kind, QStringLiteral("error"));
    EXPECT_EQ(boxes.shown[0].title, QStringLiteral("配置错误"));
    EXPECT_TRUE(boxes.shown[0].text.startsWith(QStringLiteral("中转配置读取失败：")));
    // The table still lists the last catalog that could be read.
    EXPECT_EQ(table_column(0), (QStringList{"甲", "乙"}));
}

TEST_F(RelayDialogTest, OpeningTheFileGoesToTheOpenerAndAFailureShowsOpenFailed) {
    QStringList opened;
    // Stands in for the system's opener, so that the test starts no other program and can see the
    // path it was given.
    window->set_config_file_opener([&](const QString& path) { opened << path; });
    dialog->open_config_file();
    EXPECT_EQ(opened, QStringList{QDir::toNativeSeparators(paths.relay_config_path)});
    EXPECT_TRUE(boxes.shown.empty());

    // The exception thrown by the opener must be caught on the way, and its message becomes the
    // text of the box.
    window->set_config_file_opener(
        [](const QString&) { throw OperationFailed(QStringLiteral("no viewer")); });
    dialog->open_config_file();
    ASSERT_EQ(boxes.shown.size(), 1u);
    EXPECT_EQ(boxes.shown[0].title, QStringLiteral("打开失败"));
    EXPECT_EQ(boxes.shown[0].text, QStringLiteral("no viewer"));
}

TEST_F(RelayDialogTest, ADemoRelayOrAMissingKeyIsNotContacted) {
    // Address and key as typed; an empty address means the selected relay's own.
    struct Case {
        const char* what;
        QString url;
        QString key;
    };
    // Both a real address and a key are needed. Each case lacks one of them: the first has a demo
    // host, the second a key of blanks, and the third falls back to the selected relay, whose
    // address is a demo.
    const std::vector<Case> cases = {
        {"demo address with a key", QStringLiteral("https://a.example.com/v1"), "sk-1"},
        {"real address without a key", server.qurl(), "  "},
        {"the selected relay's demo address", QString(), "sk-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Emptied for each case, since the checks below look at the first box and its parent.
        boxes.shown.clear();
        boxes.parents.clear();
        api_entry()->setText(c.key);
        dialog->url_entry()->setText(c.url);
        dialog->test_connection();
        ASSERT_EQ(boxes.shown.size(), 1u);
        EXPECT_EQ(boxes.shown[0].kind, QStringLiteral("information"));
        EXPECT_EQ(boxes.shown[0].title, QStringLiteral("提示"));
        EXPECT_EQ(boxes.shown[0].text, DEMO_TEXT);
        EXPECT_EQ(boxes.parents[0], dialog.get());
    }
    // Checked after the loop, so it covers the three cases together; the second of them names the
    // server's real address.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(RelayDialogTest, AConnectionTestCountsTheListedModelsWithTheSelectedRelaysHeaders) {
    // The id "a" is listed twice on purpose: the message counts the entries, 3, and not the
    // distinct ids, 2.
    server.on("GET", "/v1/models",
              FakeReply::json(R"({"data": [{"id": "a"}, {"id": "b"}, {"id": "a"}]})"));
    // The last part of the entry is raw JSON added to the relay, here a header of its own.
    write_catalog(catalog(
        {{1, "本地", "https://local.example.com/v1", R"(, "headers": {"X-Relay": "yes"})"}}));
    dialog->reload_config();
    // Typed into the window's key field with spaces around it; the request must carry "Bearer
    // sk-test".
    api_entry()->setText(QStringLiteral(" sk-test "));

    // The typed address replaces the demo address of the catalog, while the headers still come
    // from the selected relay.
    dialog->url_entry()->setText(server.qurl("/v1"));
    // Both models are on the server's list, as a model that is not listed would turn the result
    // into an error.
    dialog->chat_entry()->setText(QStringLiteral("a"));
    dialog->image_entry()->setText(QStringLiteral("b"));
    dialog->test_connection();
    ASSERT_TRUE(wait_for_box(1));
    EXPECT_EQ(boxes.shown[0].kind, QStringLiteral("information"));
    EXPECT_EQ(boxes.shown[0].title, QStringLiteral("连接成功"));
    EXPECT_EQ(boxes.shown[0].text, QStringLiteral("连接成功，发现 3 个模型"));
    EXPECT_EQ(boxes.parents[0], dialog.get());

    // Copied from the server after the answer has arrived. What matters is how the request looked,
    // not how many there were.
    const auto requests = server.requests_to("/v1/models");
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].method, "GET");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer sk-test");
    EXPECT_EQ(requests[0].header("X-Relay"), "yes");
}

TEST_F(RelayDialogTest, AFailedConnectionTestShowsTheFailure) {
    // Both paths refuse the key, so the result is the same whichever of the two the test asks.
    server.on("GET", "/models", FakeReply::json(R"({"error": "bad key"})", 401));
    server.on("GET", "/api/models", FakeReply::json(R"({"error": "bad key"})", 401));
    api_entry()->setText(QStringLiteral("sk-wrong"));
    window->test_relay(server.qurl());  // no parent: over the window
    ASSERT_TRUE(wait_for_box(1));
    EXPECT_EQ(boxes.shown[0].kind, QStringLiteral("error"));
    EXPECT_EQ(boxes.shown[0].title, QStringLiteral("连接失败"));
    EXPECT_TRUE(boxes.shown[0].text.contains(QStringLiteral("401")))
        << boxes.shown[0].text.toStdString();
    EXPECT_EQ(boxes.parents[0], window.data());
}

TEST_F(RelayDialogTest, AnAnswerForAClosedDialogStandsOverTheWindow) {
    FakeReply slow = FakeReply::json(R"({"data": []})");
    // The delay keeps the request under way while the dialog is destroyed below.
    slow.delay = std::chrono::milliseconds(300);
    server.on("GET", "/models", slow);
    api_entry()->setText(QStringLiteral("sk-test"));
    dialog->url_entry()->setText(server.qurl());
    dialog->test_connection();
    dialog.reset();  // closed before the relay answers

    ASSERT_TRUE(wait_for_box(1));
    // An empty list is still a success, with 0 models.
    EXPECT_EQ(boxes.shown[0].text, QStringLiteral("连接成功，发现 0 个模型"));
    // The dialog that asked no longer exists, so the box must take the window as its parent and
    // not the deleted dialog.
    EXPECT_EQ(boxes.parents[0], window.data());
}

TEST_F(RelayDialogTest, TheManageButtonOpensTheDialogThroughTheRunner) {
    // The fixture's own dialog is closed first, so that the one opened by the button stands alone.
    dialog.reset();
    int runs = 0;
    // The runner receives the dialog where a modal loop would otherwise run, so the test can work
    // in it and return. An ASSERT inside ends only this function, not the test.
    window->set_relay_dialog_runner([&](RelayDialog& opened) {
        ++runs;
        EXPECT_EQ(opened.parentWidget(), window.data());
        opened.name_entry()->setText(QStringLiteral("从按钮来"));
        opened.url_entry()->setText(QStringLiteral("https://relay.test"));
        opened.save_relay();

        // An edit of the file while the dialog is open shows in its table.
        write_catalog(catalog({{1, "外部修改"}}), 5);
        // Called by hand, so the test need not wait for the window to look at the file itself.
        window->poll_relay_config();
        ASSERT_EQ(opened.table()->topLevelItemCount(), 1);
        EXPECT_EQ(opened.table()->topLevelItem(0)->text(0), QStringLiteral("外部修改"));
    });
    click(QStringLiteral("中转站管理"));
    EXPECT_EQ(runs, 1);
    EXPECT_TRUE(messages().contains(QStringLiteral("中转配置已保存")));
    // The outside edit replaced the whole catalog, including the relay saved a moment before, and
    // the window follows to the one that is left.
    EXPECT_EQ(window->relay_var(), QStringLiteral("外部修改"));
}

}  // namespace

TEST_F(RelayDialogTest, ChineseNamesHaveRoomInTheirRows) {
    // A Latin name first: the rows are uniform, and the first must not set
    // a height too small for the Chinese ones.
    write_catalog(catalog({{1, "Pavro API"}, {2, "备用中转站"}, {3, "国内加速线路"}}));
    dialog->reload_config();
    // The row rectangles are measured only after the dialog has been shown and its events have
    // run, when the layout has its final sizes.
    dialog->show();
    process_events();
    QTreeWidget* table = dialog->table();
    ASSERT_EQ(table->topLevelItemCount(), 3);
    // Declared outside the loop, because the last check needs the height; as the rows are uniform,
    // the last one stands for them all.
    int row_height = 0;
    for (int i = 0; i < table->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = table->topLevelItem(i);
        SCOPED_TRACE(item->text(0).toStdString());
        row_height = table->visualItemRect(item).height();
        // At least a pixel free above and below the tallest text of the row.
        for (int column = 0; column < table->columnCount(); ++column) {
            // The 2 is one pixel above and one below: a text 18 pixels high needs a row of at
            // least 20.
            EXPECT_GE(row_height, drawn_height(table->font(), item->text(column)) + 2)
                << "column " << column;
        }
    }
    // Eight such rows fit under the headings.
    EXPECT_GE(table->minimumHeight(), table->header()->height() + 8 * row_height);
}

namespace {

// A real picture as PNG bytes, so that the trial image has a thumbnail.
QByteArray png_picture(int width, int height) {
    // A format without transparency, filled with one colour. PNG loses nothing, so the test can
    // later compare a pixel of the thumbnail exactly.
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkRed);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Returned as std::string, to be joined into the JSON bodies of the fake replies.
std::string base64_of(const QByteArray& bytes) {
    return bytes.toBase64().toStdString();
}

// Chooses by the stored value and not by the label shown. An unknown value gives index -1 and
// fails here, but the ASSERT leaves only this helper.
void choose_style(QComboBox* combo, const char* value) {
    const int index = combo->findData(QString::fromUtf8(value));
    ASSERT_GE(index, 0) << value;
    combo->setCurrentIndex(index);
}

// Saves a relay with a key and both styles, then chooses it again, changes it and saves once more,
// checking the store each time.
TEST_F(RelayDialogTest, TheFormSavesTheKeyAndTheRequestStylesWithTheRelay) {
    EXPECT_EQ(dialog->key_entry()->echoMode(), QLineEdit::Password);
    // A fixed list keeps mistyped styles out of the catalog.
    EXPECT_FALSE(dialog->image_adapter_combo()->isEditable());
    EXPECT_FALSE(dialog->vision_adapter_combo()->isEditable());
    EXPECT_EQ(dialog->image_adapter_combo()->accessibleName(), QStringLiteral("生图接口"));
    EXPECT_EQ(dialog->vision_adapter_combo()->accessibleName(), QStringLiteral("识图接口"));
    // The data is the value that goes into the catalog; the text is only its label.
    EXPECT_EQ(dialog->image_adapter_combo()->currentData().toString(),
              QStringLiteral("openai_images"));
    EXPECT_EQ(dialog->image_adapter_combo()->currentText(),
              QStringLiteral("OpenAI 图片接口（/images/generations）"));
    EXPECT_EQ(dialog->vision_adapter_combo()->currentData().toString(),
              QStringLiteral("openai_chat"));

    dialog->name_entry()->setText(QStringLiteral("出图中转"));
    dialog->url_entry()->setText(QStringLiteral("https://api.relay.test/v1"));
    // The spaces are dropped before the key is stored, as the decoded key shows below.
    dialog->key_entry()->setText(QStringLiteral(" sk-new "));
    choose_style(dialog->image_adapter_combo(), "gemini");
    choose_style(dialog->vision_adapter_combo(), "gemini");
    dialog->save_relay();
    ASSERT_TRUE(boxes.shown.empty());

    const RelayRecord saved = window->store().relays().back();
    const RelayId rid = saved.at("id").get<RelayId>();
    EXPECT_EQ(saved.at("image_adapter"), "gemini");
    EXPECT_EQ(saved.at("vision_adapter"), "gemini");
    // The key is kept in the store under the relay's id, so it is looked up there and not in the
    // relay record.
    const QList<KeyRow> keys = window->store().keys(rid);
    ASSERT_EQ(keys.size(), 1);
    // The form was given no name for the key, so it gets this default.
    EXPECT_EQ(keys[0].name, QStringLiteral("未命名密钥"));
    EXPECT_EQ(window->store().decode(keys[0]), QStringLiteral("sk-new"));
    EXPECT_FALSE(keys[0].secret.contains(QStringLiteral("sk-new")));  // stored protected
    // In the file too, as the catalog writes every field. (Closed again at
    // once: Windows replaces no file that is held open.)
    {
        QFile file(paths.relay_config_path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly));
        EXPECT_TRUE(file.readAll().contains(R"("image_adapter": "gemini")"));
    }

    // Chosen again: the form shows what was saved, the key included; a
    // changed key replaces the relay's key instead of adding one.
    dialog->new_relay();
    // Emptied by new_relay, so the key seen next must come from the store.
    EXPECT_TRUE(dialog->key_entry()->text().isEmpty());
    dialog->select_relay(rid);
    EXPECT_EQ(dialog->key_entry()->text(), QStringLiteral("sk-new"));
    EXPECT_EQ(dialog->image_adapter_combo()->currentData().toString(), QStringLiteral("gemini"));
    choose_style(dialog->image_adapter_combo(), "openai_chat");
    dialog->key_entry()->setText(QStringLiteral("sk-newer"));
    dialog->save_relay();
    const QList<KeyRow> replaced = window->store().keys(rid);
    // Still one key: the relay's key was replaced.
    ASSERT_EQ(replaced.size(), 1);
    EXPECT_EQ(window->store().decode(replaced[0]), QStringLiteral("sk-newer"));
    EXPECT_EQ(window->store().relay(rid)->at("image_adapter"), "openai_chat");
}

TEST_F(RelayDialogTest, AStyleWrittenByHandIsShownAndKept) {
    // The style is none of the values chosen elsewhere in these tests; it comes from the file
    // alone.
    write_catalog(catalog(
        {{1, "手工", "https://relay.example.com/v1", R"(, "vision_adapter": "gemini_native")"}}));
    dialog->reload_config();
    dialog->select_relay(1);
    // The list must take up the unfamiliar value. If it fell back to another entry, the save below
    // would write that one over it.
    EXPECT_EQ(dialog->vision_adapter_combo()->currentData().toString(),
              QStringLiteral("gemini_native"));
    dialog->save_relay();
    EXPECT_EQ(window->store().relay(1)->at("vision_adapter"), "gemini_native");
}

TEST_F(RelayDialogTest, AnAddressThatIsNoHttpUrlWithAHostIsRefusedBeforeSaving) {
    const struct {
        const char* url;
        const char* reason;
    } cases[] = {
        {"htp//127.0.0.1:8080", "必须以 http:// 或 https:// 开头"},
        {"ftp://relay.test/v1", "必须以 http:// 或 https:// 开头"},
        {"relay.test/v1", "必须以 http:// 或 https:// 开头"},
        {"https://", "缺少主机名"},
        {"http:///v1", "缺少主机名"},
        {"https://relay test/v1", "不允许的字符"},
    };
    // Taken before the loop, so a relay saved by mistake in one case fails the comparison there.
    const std::size_t relays = window->store().relays().size();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        boxes.shown.clear();
        // With a name given, the address is the only thing left to refuse.
        dialog->name_entry()->setText(QStringLiteral("坏地址"));
        dialog->url_entry()->setText(QString::fromUtf8(c.url));
        dialog->save_relay();
        ASSERT_EQ(boxes.shown.size(), 1u);
        EXPECT_EQ(boxes.shown[0].kind, QStringLiteral("warning"));
        EXPECT_TRUE(boxes.shown[0].text.startsWith(QStringLiteral("接口地址无效，未保存：")));
        EXPECT_TRUE(boxes.shown[0].text.contains(QString::fromUtf8(c.reason)))
            << boxes.shown[0].text.toStdString();
        EXPECT_EQ(window->store().relays().size(), relays);

        // The tests refuse it the same way, without a request.
        boxes.shown.clear();
        // With a key typed, the refusal below can only come from the address. Its text lacks the
        // "未保存" part, as nothing was to be saved.
        dialog->key_entry()->setText(QStringLiteral("sk-1"));
        dialog->test_connection();
        ASSERT_EQ(boxes.shown.size(), 1u);
        EXPECT_TRUE(boxes.shown[0].text.startsWith(QStringLiteral("接口地址无效：")));
    }
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(RelayDialogTest, TheConnectionTestTakesTheTypedValuesAndNamesTheStepThatFailed) {
    const std::string models = R"({"data": [{"id": "chat-a"}, {"id": "image-b"}]})";
    // One server plays several relays: the start of the path selects the answer, since "/models"
    // is added to the typed address. For example, "/k401" leads to "/k401/models" and its HTTP
    // 401.
    server.on("GET", "/ok/models", FakeReply::json(models));
    server.on("GET", "/k401/models",
              FakeReply::json(R"({"error": {"message": "invalid api key", "type": "auth"}})", 401));
    server.on("GET", "/k403/models", FakeReply::json("forbidden", 403));
    server.on("GET", "/down/models", FakeReply::json(R"({"error": {"message": "upstream"}})", 502));
    // A loopback port on which nothing listens, so the connection is refused and no answer comes
    // back.
    const QString refused =
        QStringLiteral("http://127.0.0.1:%1/v1").arg(test_support::closed_port());
    // The box must begin with `starts` and hold `contains`; an empty `contains` is found in any
    // text and so checks nothing.
    struct Case {
        const char* what;
        QString url;
        const char* image_model;
        const char* kind;
        QString starts;
        const char* contains;
    };
    // Ordered by how far the test gets: no connection, a refused key, a failing relay, a model
    // that is not on the list, and success. In the "model missing" case the list itself arrives
    // well, but holds chat-a and image-b and no image-x.
    const std::vector<Case> cases = {
        {"unreachable", refused, "image-b", "error",
         QStringLiteral("无法连接到中转：127.0.0.1:%1").arg(QUrl(refused).port()), ""},
        {"key refused", server.qurl("/k401"), "image-b", "error",
         QStringLiteral("密钥被拒绝（HTTP 401）"), "HTTP 401 at "},
        {"key without rights", server.qurl("/k403"), "image-b", "error",
         QStringLiteral("密钥被拒绝（HTTP 403）"), "forbidden"},
        {"relay failing", server.qurl("/down"), "image-b", "error",
         QStringLiteral("中转返回错误（HTTP 502）"), "上游服务出现故障"},
        {"model missing", server.qurl("/ok"), "image-x", "error", QStringLiteral("模型不存在："),
         "image-x"},
        {"working", server.qurl("/ok"), "image-b", "information",
         QStringLiteral("连接成功，发现 2 个模型"), ""},
    };
    // A row is highlighted whose own address is a demo: the typed values count.
    dialog->select_relay(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        boxes.shown.clear();
        dialog->url_entry()->setText(c.url);
        dialog->key_entry()->setText(QStringLiteral("sk-typed"));
        // On the server's list in each case, so the image model alone decides whether one is
        // missing.
        dialog->chat_entry()->setText(QStringLiteral("chat-a"));
        dialog->image_entry()->setText(QString::fromUtf8(c.image_model));
        dialog->test_connection();
        ASSERT_TRUE(wait_for_box(1));
        EXPECT_EQ(boxes.shown[0].kind, QString::fromUtf8(c.kind));
        EXPECT_TRUE(boxes.shown[0].text.startsWith(c.starts)) << boxes.shown[0].text.toStdString();
        EXPECT_TRUE(boxes.shown[0].text.contains(QString::fromUtf8(c.contains)))
            << boxes.shown[0].text.toStdString();
        // The raw JSON of an error answer is reduced to its message.
        EXPECT_FALSE(boxes.shown[0].text.contains(QStringLiteral("\"type\"")));
    }
    // Covers the requests of the whole loop: each carries the key typed in the dialog.
    for (const auto& request : server.requests()) {
        EXPECT_EQ(request.header("Authorization"), "Bearer sk-typed");
    }
    EXPECT_TRUE(window->store().keys(1).isEmpty());  // testing saves nothing
}

// Runs the trial image through three request styles and two failures. Each case is first declined
// and then accepted, to show that nothing is spent without consent.
TEST_F(RelayDialogTest, TheImageTestAsksFirstThenShowsShapeTimeAndThumbnail) {
    const QByteArray picture = png_picture(64, 48);
    const std::string data_url = "data:image/png;base64," + base64_of(picture);
    // `reported` is a text the result box must hold: how the image was found in the answer, or why
    // there is none.
    struct Case {
        const char* what;
        const char* style;
        const char* method_path;
        FakeReply reply;
        bool ok;
        const char* reported;
    };
    // The same picture arrives in three shapes: a base64 field, a data URL in Markdown, and inline
    // data. The Gemini style turns the typed ".../v1" into "/v1beta" and puts the model into the
    // path. The fourth case answers HTTP 200 with words only, which must still count as a failure.
    const std::vector<Case> cases = {
        {"images API", "openai_images", "/v1/images/generations",
         FakeReply::json(R"({"data": [{"b64_json": ")" + base64_of(picture) + R"("}]})"), true,
         "images 接口：data[].b64_json"},
        {"chat with a markdown image", "openai_chat", "/v1/chat/completions",
         FakeReply::json(R"j({"choices": [{"message": {"content": "好的 ![img]()j" + data_url +
                         R"j()"}}]})j"),
         true, "chat 回答：文本中的 Markdown 图片"},
        {"Gemini inline data", "gemini", "/v1beta/models/img-1:generateContent",
         FakeReply::json(R"({"candidates": [{"content": {"parts": [{"inlineData": )"
                         R"({"mimeType": "image/png", "data": ")" +
                         base64_of(picture) + R"("}}]}}]})"),
         true, "Gemini 回答：inlineData"},
        {"a refusal instead of an image", "openai_chat", "/v1/chat/completions",
         FakeReply::json(R"({"choices": [{"message": {"content": "抱歉，我不能画这个"}}]})"), false,
         "抱歉，我不能画这个"},
        {"a refused key", "openai_images", "/v1/images/generations",
         FakeReply::json(R"({"error": {"message": "invalid api key"}})", 401), false,
         "密钥被拒绝（HTTP 401）"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Set inside the loop because two of the paths are used twice with different replies; the
        // newer one must take the place of the older.
        server.on("POST", c.method_path, c.reply);
        boxes.shown.clear();
        dialog->url_entry()->setText(server.qurl("/v1"));
        dialog->key_entry()->setText(QStringLiteral("sk-img"));
        dialog->image_entry()->setText(QStringLiteral("img-1"));
        choose_style(dialog->image_adapter_combo(), c.style);

        // Declined: nothing is asked of the relay.
        const std::size_t before = server.request_count();
        boxes.yes_no_answers = {false};
        dialog->test_image();
        ASSERT_EQ(boxes.shown.size(), 1u);
        EXPECT_EQ(boxes.shown[0].kind, QStringLiteral("question"));
        EXPECT_TRUE(boxes.shown[0].text.contains(QStringLiteral("消耗 1 次图片额度")));
        EXPECT_EQ(server.request_count(), before);

        boxes.yes_no_answers = {true};
        dialog->test_image();
        // The third box is the result: the first two are the declined question and the accepted
        // one.
        ASSERT_TRUE(wait_for_box(3));
        const ShownBox& answer = boxes.shown[2];
        EXPECT_EQ(answer.kind, QString::fromUtf8(c.ok ? "information" : "error"));
        EXPECT_EQ(answer.title, QString::fromUtf8(c.ok ? "生图测试成功" : "生图测试失败"));
        EXPECT_TRUE(answer.text.contains(QString::fromUtf8(c.reported)))
            << answer.text.toStdString();
        EXPECT_TRUE(answer.text.contains(QStringLiteral("用时"))) << answer.text.toStdString();
        // The dialog keeps the same text, so the result can still be read after the box is closed.
        EXPECT_EQ(dialog->image_test_text(), answer.text);
        const QImage thumbnail = dialog->image_test_thumbnail();
        if (c.ok) {
            // The size reported is that of the picture received; the thumbnail is only limited to
            // 96 pixels on its longer side.
            EXPECT_TRUE(answer.text.contains(QStringLiteral("64×48")));
            ASSERT_FALSE(thumbnail.isNull());
            EXPECT_LE(std::max(thumbnail.width(), thumbnail.height()), 96);
            EXPECT_EQ(thumbnail.pixelColor(0, 0), QColor(Qt::darkRed));
        } else {
            // The same dialog serves all the cases, so the thumbnail of an earlier success must be
            // gone after a failure.
            EXPECT_TRUE(thumbnail.isNull());
        }
        const auto requests = server.requests_to(c.method_path);
        ASSERT_FALSE(requests.empty());
        // The last request is this case's; the first may belong to an earlier case on the same
        // path.
        EXPECT_EQ(requests.back().header("Authorization"), "Bearer sk-img");
        // Gemini requests name the model in the path, which was already matched above, so the body
        // is searched only for the other styles.
        if (std::string(c.style) != "gemini") {
            EXPECT_NE(requests.back().body.find(R"("model": "img-1")"), std::string::npos);
        }
    }
}

}  // namespace
