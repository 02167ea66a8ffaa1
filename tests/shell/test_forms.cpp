// Module forms: defaults and saved values, reading and saving the form, the
// path pickers, the action row and opening the output folder.
#include "forms_fixture.h"

#include "desktop_app/tools/modules.h"

#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QBoxLayout>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QLabel>
#include <QMimeData>
#include <QScrollArea>
#include <QScrollBar>
#include <QUrl>

using namespace pavro;
using namespace pavro::testing;

namespace {

// Renders module forms in a real window and checks their fields, what is saved from them and what
// their buttons do. A form is built from defaults overlaid with stored settings named
// "module.field"; values() reads it back, and save_config or persist_values writes it to the
// store, so many tests make a round trip through another rendering or a restart. File pickers,
// message boxes and the folder opener are played by the fixture: tests queue answers, then read
// the recorded requests, notices and opened folders. Because render_module rebuilds the form,
// field widgets are fetched again after each call.
struct ExpectedField {
    QString key;
    QString label;
    QString value;
};

// The window shows paths with the system's own separators, so expected paths are converted the
// same way.
QString native(const QString& path) {
    return QDir::toNativeSeparators(path);
}

// Resolves symbolic links and ".." as well. Qt returns an empty string for a path that does not
// exist, so the folder has to be there before this is called.
QString canonical(const QString& path) {
    return QDir::toNativeSeparators(QFileInfo(path).canonicalFilePath());
}

}  // namespace

TEST_F(FormsTest, FirstStartShowsEveryDefaultInCreationOrder) {
    ASSERT_NE(start_window(), nullptr);
    const QString out = native(paths.output_dir);
    // The order of these rows matters: the test compares it with the order in which the form
    // created its fields.
    const QList<ExpectedField> collection = {
        {"source", "关键词 / URL", "输入关键词或网页地址"},
        {"output", "保存目录", out},
        {"count", "最大数量", "100"},
        {"threads", "线程数", "10"},
        {"skip_collected", "跳过已采集", "是"},
        {"prompt", "采集说明", "下载网页中公开可访问的图片，自动去重并保存。"},
    };
    // Shared by the two image modules, which append these six rows to their own three.
    const QList<ExpectedField> image_box = {
        {"image_model", "生图模型", "gpt-image-1"},
        {"size", "尺寸", "1024x1024"},
        {"aspect_ratio", "比例", "1:1"},
        {"n", "N（张数）", "1"},
        {"quality", "质量", "1K"},
        {"threads", "并发线程", "5"},
    };
    const QList<ExpectedField> conversion = {
        {"input", "输入文件/目录", "选择图片或目录"},
        {"output", "输出目录", out},
        {"format", "输出格式", "png"},
        {"prompt", "说明", "支持 PNG、JPG、WEBP 格式批量转换。"},
    };
    std::vector<std::pair<QString, QList<ExpectedField>>> table;
    // The collection modules stand at the front of MODULES, and each of them has the same six
    // rows.
    for (int i = 0; i < COLLECTION_MODULE_COUNT; ++i) {
        table.emplace_back(MODULES[i], collection);
    }
    table.emplace_back(
        "AI图生文",
        QList<ExpectedField>{
            {"input", "图片 / 文件夹", "选择图片或图片文件夹"},
            {"output", "输出表格", native(QDir(paths.output_dir).filePath("图生文结果.csv"))},
            {"threads", "线程数（最多5）", "3"},
            {"chat_model", "聊天模型", "gpt-4o-mini"},
            {"prompt", "提示词",
             "请分析图片主体、材质、构图、色彩和适用场景，输出适合电商平台的中文标题与描述。"},
        });
    table.emplace_back(
        "TRO检测", QList<ExpectedField>{
                       {"input", "检测目录/文件", "选择图片目录，或 CSV/TXT 标题文件"},
                       {"output", "结果目录", out},
                       {"use_library", "使用词库", "是"},
                       {"prompt", "风险关键词",
                        "Disney, Marvel, Nike, Adidas, Pokémon, Star Wars, Ferrari, BMW, Mercedes"},
                   });
    table.emplace_back("文本生图", QList<ExpectedField>{
                                       {"input", "提示词文档", "可选择 TXT 文档"},
                                       {"output", "输出目录", out},
                                       {"prompt", "提示词",
                                        "创建一张高质量电商产品图，主体清晰，背景整洁，构图专业。"},
                                   } + image_box);
    table.emplace_back("图生印刷图", QList<ExpectedField>{
                                         {"input", "输入图片/文件夹", "选择参考图片"},
                                         {"output", "输出图片/文件夹", out},
                                         {"prompt", "提示词",
                                          "提取参考图中的完整印刷图案主体，转换为平面印花，去除玻璃"
                                          "、汽车和环境背景，保持主体完整。"},
                                     } + image_box);
    table.emplace_back("AI补视频",
                       QList<ExpectedField>{
                           {"input", "视频文件", "选择视频文件"},
                           {"output", "输出目录", out},
                           {"prompt", "任务要求", "分析视频并给出补帧、扩展镜头和画面优化方案。"},
                       });
    table.emplace_back("格式转换", conversion);
    // A name that is no module gets the same form as 格式转换 instead of an empty one.
    table.emplace_back("未知模块", conversion);

    for (const auto& [module, specs] : table) {
        SCOPED_TRACE(module.toStdString());
        window->render_module(module);
        EXPECT_EQ(window->current_module(), module);
        EXPECT_EQ(window->module_form()->title(), module);
        const FieldValues vals = window->values();
        QStringList keys;
        for (const ExpectedField& spec : specs) {
            keys.append(spec.key);
            ASSERT_NE(window->field(spec.key), nullptr) << spec.key.toStdString();
            // The keyword and input rows' texts are hints: shown, never values.
            if (spec.key == QStringLiteral("source") || spec.key == QStringLiteral("input")) {
                EXPECT_EQ(vals.value(spec.key), QString()) << spec.key.toStdString();
                auto* line = qobject_cast<QLineEdit*>(window->field(spec.key));
                ASSERT_NE(line, nullptr);
                EXPECT_EQ(line->placeholderText(), spec.value);
            } else {
                EXPECT_EQ(vals.value(spec.key), spec.value) << spec.key.toStdString();
            }
            // Every field carries its row's label for screen readers.
            EXPECT_EQ(window->field(spec.key)->accessibleName(), spec.label)
                << spec.key.toStdString();
        }
        // Values come back in creation order, not sorted: source, output, count for a collection
        // form. A container that sorts its keys would fail here.
        EXPECT_EQ(vals.keys(), keys);
        EXPECT_EQ(window->field_keys(), keys);
    }
}

TEST_F(FormsTest, EveryInputWidgetHasAnAccessibleName) {
    ASSERT_NE(start_window(), nullptr);
    for (const QString& module : MODULES) {
        window->render_module(module);
        for (QWidget* widget : window->module_form()->findChildren<QWidget*>()) {
            // The line edit inside a spin box is left out, because the spin box around it carries
            // the name. The line edit inside an editable combo box is not left out and needs a
            // name of its own.
            const bool input = qobject_cast<QComboBox*>(widget) ||
                               qobject_cast<QAbstractSpinBox*>(widget) ||
                               qobject_cast<QPlainTextEdit*>(widget) ||
                               (qobject_cast<QLineEdit*>(widget) &&
                                !qobject_cast<QAbstractSpinBox*>(widget->parentWidget()));
            if (input) {
                EXPECT_FALSE(widget->accessibleName().isEmpty())
                    << module.toStdString() << " " << widget->metaObject()->className();
            }
        }
    }
}

TEST_F(FormsTest, SavedValuesWinOverDefaultsEvenWhenEmptyAndSurviveRestart) {
    ASSERT_NE(start_window(), nullptr);
    // An empty stored text counts as saved and keeps the row empty; the default is used only where
    // nothing is stored, as for threads below.
    window->store().set_setting("Pinterest.source", "");
    window->store().set_setting("Pinterest.count", "7");
    window->render_module("Pinterest");
    EXPECT_EQ(line("source")->text(), "");
    EXPECT_EQ(line("count")->text(), "7");
    auto* threads = qobject_cast<QAbstractSpinBox*>(window->field("threads"));
    ASSERT_NE(threads, nullptr);
    EXPECT_EQ(threads->text(), "10");

    window->render_module("文本生图");
    line("input")->setText("prompts.txt");
    // None of these three values is the default, so finding them after the restart proves that
    // they came from the database.
    combo("size")->setCurrentText("1536x1024");
    prompt()->setPlainText("第一行\n第二行");
    window->save_config();

    ASSERT_NE(restart(), nullptr);
    EXPECT_EQ(window->current_module(), "文本生图");  // the module last shown
    window->render_module("文本生图");
    EXPECT_EQ(line("input")->text(), "prompts.txt");
    EXPECT_EQ(combo("size")->currentText(), "1536x1024");
    EXPECT_EQ(prompt()->toPlainText(), "第一行\n第二行");
}

TEST_F(FormsTest, SkipCollectedIsAYesNoChoiceThatKeepsItsSavedValue) {
    ASSERT_NE(start_window(), nullptr);
    window->store().set_setting("Etsy.skip_collected", "否");
    // "maybe" is neither of the two choices, so the field falls back to its default, 是, while Etsy
    // keeps its stored 否.
    window->store().set_setting("Temu.skip_collected", "maybe");
    window->render_module("Etsy");
    ASSERT_NE(combo("skip_collected"), nullptr);
    EXPECT_FALSE(combo("skip_collected")->isEditable());
    EXPECT_EQ(combo("skip_collected")->count(), 2);
    EXPECT_EQ(window->values().value("skip_collected"), "否");
    window->render_module("Temu");
    EXPECT_EQ(window->values().value("skip_collected"), "是");
}

TEST_F(FormsTest, SaveConfigTrimsLogsAndConfirms) {
    ASSERT_NE(start_window(), nullptr);
    window->render_module("TRO检测");
    line("input")->setText("  \t/data/images  ");
    // Trimming works on the whole text, not line by line: the outer blank lines and spaces go, and
    // the empty line between the two words stays.
    prompt()->setPlainText("\n\n  Disney\n\nMarvel  \n \n");
    // Forgets earlier notices, so the single entry checked below is the one from saving.
    file_dialogs.shown.clear();
    window->save_config();

    Store& store = window->store();
    EXPECT_EQ(store.setting("TRO检测.input"), "/data/images");
    // The box is saved under `prompt` whatever its label; inner blank lines stay.
    EXPECT_EQ(store.setting("TRO检测.prompt"), "Disney\n\nMarvel");
    EXPECT_EQ(store.setting("TRO检测.output"), native(paths.output_dir));
    EXPECT_EQ(messages().last(), "当前模块配置已保存");
    ASSERT_EQ(file_dialogs.shown.size(), 1u);
    EXPECT_EQ(file_dialogs.shown[0].kind, "information");
    EXPECT_EQ(file_dialogs.shown[0].title, "提示");
    EXPECT_EQ(file_dialogs.shown[0].text, "配置保存成功");

    window->render_module("TRO检测");
    EXPECT_EQ(line("input")->text(), "/data/images");
    EXPECT_EQ(prompt()->toPlainText(), "Disney\n\nMarvel");
}

TEST_F(FormsTest, PersistValuesWritesOnlyTheGivenOrCurrentFields) {
    ASSERT_NE(start_window(), nullptr);
    window->store().set_setting("格式转换.other", "kept");
    window->render_module("格式转换");
    // A map with content is written as it stands, without reading the form. The second argument of
    // setting() is what comes back when nothing is stored, so "<never>" shows that input was not
    // written.
    window->persist_values(FieldValues{{"format", "webp"}});
    EXPECT_EQ(window->store().setting("格式转换.format"), "webp");
    EXPECT_EQ(window->store().setting("格式转换.input", "<never>"), "<never>");

    line("input")->setText(" a.png ");
    // An empty map stands for the form's current fields. The input is trimmed to "a.png", and
    // format goes back from webp to png, since writing webp to the store never changed the form.
    window->persist_values(FieldValues());
    EXPECT_EQ(window->store().setting("格式转换.input"), "a.png");
    EXPECT_EQ(window->store().setting("格式转换.format"), "png");
    // A stored key that the form has no field for is left alone by both calls.
    EXPECT_EQ(window->store().setting("格式转换.other"), "kept");
}

TEST_F(FormsTest, CollectionModulesKeepSeparateValues) {
    ASSERT_NE(start_window(), nullptr);
    window->render_module("Pinterest");
    line("source")->setText("cats");
    window->save_config();
    // The same field key belongs to another module now, so the row starts empty with its hint and
    // does not show "cats".
    window->render_module("Temu");
    EXPECT_EQ(line("source")->text(), QString());
    EXPECT_EQ(line("source")->placeholderText(), "输入关键词或网页地址");
    line("source")->setText("dogs");
    window->save_config();
    window->render_module("Pinterest");
    EXPECT_EQ(line("source")->text(), "cats");
    window->render_module("Temu");
    EXPECT_EQ(line("source")->text(), "dogs");
}

TEST_F(FormsTest, UnsavedEditsAreLostOnRerendering) {
    ASSERT_NE(start_window(), nullptr);
    window->render_module("AI补视频");
    line("input")->setText("saved.mp4");
    window->save_config();
    // Typed after saving and never stored, so the next rendering brings back the saved input and,
    // for the prompt that was saved unchanged, the default text.
    line("input")->setText("typed.mp4");
    prompt()->setPlainText("typed task");
    window->render_module("格式转换");
    window->render_module("AI补视频");
    EXPECT_EQ(line("input")->text(), "saved.mp4");
    EXPECT_EQ(prompt()->toPlainText(), "分析视频并给出补帧、扩展镜头和画面优化方案。");

    // Pressing the button of the module already shown rebuilds it the same way.
    line("input")->setText("typed again.mp4");
    window->nav().at("AI补视频")->click();
    EXPECT_EQ(line("input")->text(), "saved.mp4");
}

TEST_F(FormsTest, EachRenderingLogsTheSelectionOnce) {
    ASSERT_NE(start_window(), nullptr);
    EXPECT_EQ(messages().count("已选择功能：图生印刷图"), 1);
    window->render_module("Temu");
    EXPECT_EQ(messages().last(), "已选择功能：Temu");
    window->nav().at("Temu")->click();
    // Two lines: one from render_module and one from the click, which renders again although the
    // module is already shown.
    EXPECT_EQ(messages().count("已选择功能：Temu"), 2);
    EXPECT_EQ(messages().count("已选择功能：图生印刷图"), 1);
}

// A file or folder dragged from the file manager onto a path field replaces
// its text with the local path; a dropped web address is left to the field's
// own text handling, and a row without a picker takes no path.
TEST_F(FormsTest, AFolderDroppedOnAPathFieldBecomesItsValue) {
    ASSERT_NE(start_window(), nullptr);
    window->render_module(QStringLiteral("格式转换"));
    // The space and the Chinese characters are percent-encoded in the URL, so the field has to
    // turn it back into a local path rather than use its text.
    const QString folder = dir.filePath(QStringLiteral("商品 图片"));
    ASSERT_TRUE(QDir().mkpath(folder));
    // Plays a drag without a mouse: first the enter event, then the drop. sendEvent returns after
    // the event is handled, so the local mime data outlives both. The result is true only when the
    // field accepted both events.
    const auto drop_on = [](QLineEdit* entry, const QList<QUrl>& urls) {
        QMimeData data;
        data.setUrls(urls);
        const QPoint at = entry->rect().center();
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(entry, &enter);
        QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QCoreApplication::sendEvent(entry, &drop);
        return enter.isAccepted() && drop.isAccepted();
    };
    for (const QString& key : {QStringLiteral("input"), QStringLiteral("output")}) {
        SCOPED_TRACE(key.toStdString());
        QLineEdit* entry = line(key);
        ASSERT_NE(entry, nullptr);
        // Text already in the field shows that the drop replaces it and does not insert the path
        // into it.
        entry->setText(QStringLiteral("旧的路径"));
        EXPECT_TRUE(drop_on(entry, {QUrl::fromLocalFile(folder)}));
        EXPECT_EQ(entry->text(), native(folder));
        EXPECT_EQ(window->values().value(key), native(folder));
    }
    QLineEdit* input = line(QStringLiteral("input"));
    // The web address is not taken as a path: the two events are not both accepted, and the folder
    // from the loop before stays in the field.
    EXPECT_FALSE(drop_on(input, {QUrl(QStringLiteral("https://shop.test/a.png"))}));
    EXPECT_EQ(input->text(), native(folder));
}

TEST_F(FormsTest, PickersFollowTheirRowsRules) {
    ASSERT_NE(start_window(), nullptr);
    // The answers are handed out in order. An empty one is a cancelled dialog, and a case with no
    // answers ends the same way. For {"", "/pics"} the file dialog is cancelled, the folder dialog
    // follows and "/pics" is taken; a file chosen in the first dialog leaves the second unasked.
    const struct {
        QString module;
        QString key;
        QStringList answers;
        QStringList dialogs;  // the dialogs asked for, in order
        QString result;       // empty: the entry keeps its text
    } cases[] = {
        {"AI图生文", "input", {"/pics/a.png"}, {"open"}, "/pics/a.png"},
        {"AI图生文", "input", {"", "/pics"}, {"open", "folder"}, "/pics"},
        {"AI图生文", "input", {}, {"open", "folder"}, ""},
        {"图生印刷图", "input", {"", "/ref"}, {"open", "folder"}, "/ref"},
        {"格式转换", "input", {"", ""}, {"open", "folder"}, ""},
        {"文本生图", "input", {}, {"open"}, ""},
        {"AI补视频", "input", {"/v/clip.mp4"}, {"open"}, "/v/clip.mp4"},
        {"TRO检测", "input", {"", "/scan"}, {"open", "folder"}, "/scan"},
        {"TRO检测", "input", {"/t/titles.csv"}, {"open"}, "/t/titles.csv"},
        {"Pinterest", "output", {"/saved"}, {"folder"}, "/saved"},
        {"AI图生文", "output", {"/t/result.txt"}, {"save"}, "/t/result.txt"},
        {"AI图生文", "output", {}, {"save"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.module + " " + c.key + " " + c.answers.join('|')).toStdString());
        window->render_module(c.module);
        // Read after rendering, because a cancelled pick must leave exactly this text, whether it
        // is empty or a default path.
        const QString before = line(c.key)->text();
        file_dialogs.requests.clear();
        file_dialogs.path_answers.assign(c.answers.begin(), c.answers.end());
        QPushButton* pick = picker_of(c.key);
        ASSERT_NE(pick, nullptr);
        EXPECT_EQ(pick->text(), "选择");
        pick->click();
        QStringList asked;
        for (const FileRequest& request : file_dialogs.requests) {
            asked.append(request.kind);
            if (request.kind == "save") {
                // The save dialog has to open in the output folder and offer txt as its suffix,
                // although the default file name of that row ends in csv.
                EXPECT_EQ(QDir::fromNativeSeparators(request.directory), paths.output_dir);
                EXPECT_EQ(request.suffix, "txt");
            }
        }
        EXPECT_EQ(asked, c.dialogs);
        EXPECT_EQ(line(c.key)->text(), c.result.isEmpty() ? before : native(c.result));
    }
    // Rows without a picker have no button.
    window->render_module("Pinterest");
    EXPECT_EQ(picker_of("source"), nullptr);
    EXPECT_EQ(picker_of("count"), nullptr);
}

TEST_F(FormsTest, OpenCurrentOutputOpensTheFolderOfTheOutputValue) {
    ASSERT_NE(start_window(), nullptr);
    const QString base = dir.filePath("work");
    ASSERT_TRUE(QDir().mkpath(base + "/real"));
    // keep_default leaves the output field as rendered; otherwise output is typed into it.
    // expected is the folder that must be opened, and it must exist afterwards.
    struct Case {
        QString module;
        bool keep_default;
        QString output;
        QString expected;
        QString absent;  // a path that must not be created
    };
    // A last part with a suffix is taken for a file, so its parent is opened: archive.v2 and even
    // table.csv/ lead to base and are not created. A dot at the very start or end makes no suffix,
    // so .hidden and ends. are folders and are made. An empty output falls back to the output
    // folder, and outer spaces are trimmed before new/nested is created.
    std::vector<Case> cases = {
        {"AI图生文", true, {}, paths.output_dir, {}},
        {"格式转换", false, "", paths.output_dir, {}},
        {"格式转换", false, "  " + base + "/new/nested  ", base + "/new/nested", {}},
        {"格式转换", false, base + "/archive.v2", base, base + "/archive.v2"},
        {"格式转换", false, base + "/table.csv/", base, base + "/table.csv"},
        {"格式转换", false, base + "/.hidden", base + "/.hidden", {}},
        {"格式转换", false, base + "/ends.", base + "/ends.", {}},
    };
#ifndef _WIN32
    // A symbolic link to a folder (on Windows QFile::link makes a shortcut,
    // a file a path cannot go through).
    ASSERT_TRUE(QFile::link(base + "/real", base + "/link"));
    // The opened path is the link's target, not the link itself.
    cases.push_back({"格式转换", false, base + "/link", base + "/real", {}});
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE((c.module + " [" + c.output + "]").toStdString());
        window->render_module(c.module);
        if (!c.keep_default) {
            line("output")->setText(c.output);
        }
        opened.clear();
        window->open_current_output();
        // Checked before canonical() is used, which would give an empty path for a missing folder.
        EXPECT_TRUE(QFileInfo(c.expected).isDir());
        ASSERT_EQ(opened.size(), 1u);
        EXPECT_EQ(opened[0], canonical(c.expected));
        EXPECT_EQ(messages().last(), "已打开保存目录：" + canonical(c.expected));
        if (!c.absent.isEmpty()) {
            EXPECT_FALSE(QFileInfo::exists(c.absent));
        }
    }
}

TEST_F(FormsTest, OpenCurrentOutputFailures) {
    ASSERT_NE(start_window(), nullptr);
    window->render_module("格式转换");
    line("output")->setText(dir.filePath("fails"));
    // A non-empty text makes the fixture's opener fail with this message, which must appear in the
    // notice after the fixed beginning.
    opener_failure = "没有可用的文件浏览器";
    file_dialogs.shown.clear();
    const qsizetype lines_before = messages().size();
    window->open_current_output();
    ASSERT_EQ(file_dialogs.shown.size(), 1u);
    EXPECT_EQ(file_dialogs.shown[0].title, "提示");
    EXPECT_EQ(file_dialogs.shown[0].text, "打开保存目录失败：没有可用的文件浏览器");
    // A failed opening is told in the notice alone; the log gains no line.
    EXPECT_EQ(messages().size(), lines_before);

    // A file standing where the folder should be: nothing opened, nothing shown.
    opener_failure.clear();
    // Opening for writing creates the file, which then stands in the way of a folder below it.
    QFile blocker(dir.filePath("blocker"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    line("output")->setText(dir.filePath("blocker") + "/sub");
    file_dialogs.shown.clear();
    opened.clear();
    window->open_current_output();
    EXPECT_TRUE(opened.empty());
    // Unlike a failing opener, a folder that cannot be made ends without a notice and without a
    // log line.
    EXPECT_TRUE(file_dialogs.shown.empty());
    EXPECT_EQ(messages().size(), lines_before);
}

TEST_F(FormsTest, ActionRowHoldsFiveEqualButtonsThatSayWhatTheyDo) {
    ASSERT_NE(start_window(), nullptr);
    const std::vector<std::pair<QString, QString>> verbs = {
        {"Pinterest", "采集"}, {"通用采集", "采集"}, {"AI图生文", "生成"},
        {"TRO检测", "检测"},   {"文本生图", "生成"}, {"图生印刷图", "生成"},
        {"AI补视频", "生成"},  {"格式转换", "转换"}, {"上架图处理", "处理"},
    };
    for (const auto& [module, verb] : verbs) {
        SCOPED_TRACE(module.toStdString());
        window->render_module(module);
        // The texts are collected from the whole form, because picker buttons are among its
        // buttons too; contains() therefore looks for the start and stop labels without counting.
        QStringList shown;
        for (QPushButton* button : window->module_form()->findChildren<QPushButton*>()) {
            shown.append(button->text());
        }
        EXPECT_TRUE(shown.contains("开始" + verb));
        EXPECT_TRUE(shown.contains("停止" + verb));
        // The threads row is a spin box wherever a form has one.
        if (QWidget* threads = window->field("threads")) {
            EXPECT_NE(qobject_cast<QAbstractSpinBox*>(threads), nullptr);
        }
    }
    window->render_module("文本生图");
    auto* row = window->module_form()->findChild<QFrame*>("action_row");
    ASSERT_NE(row, nullptr);
    // The action row must sit in grid row 20, start at the first column and span all three.
    auto* grid = qobject_cast<QGridLayout*>(window->module_form()->layout());
    int r = 0, c = 0, rs = 0, cs = 0;
    grid->getItemPosition(grid->indexOf(row), &r, &c, &rs, &cs);
    EXPECT_EQ(r, 20);
    EXPECT_EQ(c, 0);
    EXPECT_EQ(cs, 3);
    QStringList texts;
    auto* layout = row->layout();
    for (int i = 0; i < layout->count(); ++i) {
        // A spacer or another kind of widget in the row gives null here and fails, so the row
        // holds buttons and nothing else.
        auto* button = qobject_cast<QPushButton*>(layout->itemAt(i)->widget());
        ASSERT_NE(button, nullptr);
        texts.append(button->text());
        // An equal stretch of 1 makes the layout share spare width evenly between the buttons.
        EXPECT_EQ(qobject_cast<QBoxLayout*>(layout)->stretch(i), 1);
    }
    EXPECT_EQ(texts,
              (QStringList{"开始生成", "暂停/继续", "停止生成", "保存配置", "打开保存目录"}));
    // No label promises a limit on requests that the form does not hold.
    for (QLabel* label : window->module_form()->findChildren<QLabel*>()) {
        EXPECT_FALSE(label->text().contains("请求")) << label->text().toStdString();
    }
}

TEST_F(FormsTest, StartIsInSightAtTheSmallestWindowSize) {
    ASSERT_NE(start_window(), nullptr);
    window->resize(window->minimumSize());
    window->show();
    for (const QString& module : {QStringLiteral("图生印刷图"), QStringLiteral("文本生图"),
                                  QStringLiteral("AI图生文"), QStringLiteral("Pinterest")}) {
        SCOPED_TRACE(module.toStdString());
        window->render_module(module);
        // Showing and laying out the new form happens through events, so visibility is read after
        // they have run.
        process_events();
        QPushButton* start = nullptr;
        for (QPushButton* button : window->module_form()->findChildren<QPushButton*>()) {
            // The verb after 开始 changes with the module, so the button is found by the start of
            // its text.
            if (button->text().startsWith(QStringLiteral("开始"))) {
                start = button;
            }
        }
        ASSERT_NE(start, nullptr);
        ASSERT_TRUE(start->isVisible());
        // Nothing clips it: neither the window's edge nor a scrolled area.
        EXPECT_EQ(start->visibleRegion().boundingRect(), start->rect());
    }
}

// The drop-downs of the parameter box are as large as Qt's "minimum contents
// length with icon" policy makes them, yet their lists are only built when
// first opened.
TEST_F(FormsTest, ParameterDropDownsKeepTheirSizeAndBuildTheirListsWhenOpened) {
    ASSERT_NE(start_window(), nullptr);
    window->show();
    for (const char* key : {"image_model", "size", "aspect_ratio", "quality"}) {
        SCOPED_TRACE(key);
        auto* combo = qobject_cast<QComboBox*>(window->field(QString::fromLatin1(key)));
        ASSERT_NE(combo, nullptr);
        // Checked before anything else touches the box; the popup opened at the end would create
        // the list.
        EXPECT_EQ(combo->findChild<QAbstractItemView*>(), nullptr);
        // A plain combo box under the same parent with the same entries, minimum length and policy
        // gives the size that Qt itself would choose. It is destroyed at the end of each round and
        // does not stay in the form.
        QComboBox reference(combo->parentWidget());
        for (int i = 0; i < combo->count(); ++i) {
            reference.addItem(combo->itemText(i));
        }
        reference.setMinimumContentsLength(combo->minimumContentsLength());
        reference.setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        // Applies the style and font before the size is asked for; a box that has never been shown
        // could otherwise report a size for the wrong font.
        reference.ensurePolished();
        // A length of zero would let both boxes agree on a size that holds no text.
        EXPECT_GT(combo->minimumContentsLength(), 0);
        EXPECT_EQ(combo->sizeHint(), reference.sizeHint());
        EXPECT_EQ(combo->minimumSizeHint(), reference.minimumSizeHint());
        combo->showPopup();
        // Shows that the missing list was only postponed: opening the popup creates it.
        EXPECT_NE(combo->findChild<QAbstractItemView*>(), nullptr);
        combo->hidePopup();
    }
}

// A start with the keyword row untouched is refused with its own message
// instead of searching for the hint; a hint saved as a value by an older
// version comes back as an empty row.
TEST_F(FormsTest, AHintIsNeverTakenAsAValue) {
    ASSERT_NE(start_window(), nullptr);
    window->store().set_setting(QStringLiteral("Temu.source"),
                                QStringLiteral("输入关键词或网页地址"));
    // 通用采集 has nothing stored and Temu has the hint stored as its value; both must read as empty
    // and be refused in the same way.
    for (const QString& module : {QStringLiteral("通用采集"), QStringLiteral("Temu")}) {
        SCOPED_TRACE(module.toStdString());
        window->render_module(module);
        EXPECT_EQ(window->values().value(QStringLiteral("source")), QString());
        // Counting from the number already shown makes each start answer for exactly one new
        // notice.
        const std::size_t shown = file_dialogs.shown.size();
        window->start();
        EXPECT_FALSE(window->job_running());
        ASSERT_EQ(file_dialogs.shown.size(), shown + 1);
        EXPECT_EQ(file_dialogs.shown.back().text, QStringLiteral("请输入关键词或网页地址"));
    }
}

// At the size the window opens at, the start forms of the image modules fit
// whole: nothing scrolls and the prompt box shows its six lines.
TEST_F(FormsTest, TheImageFormsFitWholeAtTheDefaultSize) {
    ASSERT_NE(start_window(), nullptr);
    window->setMinimumSize(QSize(0, 0));
    window->resize(App::DEFAULT_SIZE);
    window->show();
    for (const QString& module : {QStringLiteral("图生印刷图"), QStringLiteral("文本生图")}) {
        SCOPED_TRACE(module.toStdString());
        window->render_module(module);
        process_events();
        // The checks below mean something only if the window really has the default size and was
        // not held to another one.
        ASSERT_EQ(window->size(), App::DEFAULT_SIZE);
        auto* scroller = window->module_form()->findChild<QScrollArea*>("form_scroller");
        ASSERT_NE(scroller, nullptr);
        // A scroll bar whose maximum is 0 has nowhere to go, so the whole form fits in the area.
        EXPECT_EQ(scroller->verticalScrollBar()->maximum(), 0);
        // Line spacing covers the text height and the gap to the next line: at 17 px, six lines
        // need a viewport of at least 102 px.
        const int line = prompt()->fontMetrics().lineSpacing();
        EXPECT_GE(prompt()->viewport()->height(), 6 * line)
            << prompt()->viewport()->height() << " < 6 × " << line;
    }
}
