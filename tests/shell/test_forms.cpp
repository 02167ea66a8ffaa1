// Module forms: defaults and saved values, reading and saving the form, the
// path pickers, opening the output folder, and the model pickers as the
// window shows them.
#include "app_fixture.h"

#include "backend/errors.h"
#include "desktop_app/shell/model_pickers.h"
#include "desktop_app/store/store.h"
#include "desktop_app/tools/modules.h"

#include <QAbstractSpinBox>
#include <QComboBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <vector>

using namespace pavro;
using namespace pavro::testing;

namespace {

struct FileRequest {
    QString kind;  // "open", "save", "folder"
    QString directory;
    QString suffix;
};

// Records which file dialogs the window asked for, then answers from the script.
class FileDialogs : public RecordingDialogs {
  public:
    std::vector<FileRequest> requests;

    QString open_file(QWidget* parent, const QString& title, const QString& filter) override {
        requests.push_back({QStringLiteral("open"), {}, {}});
        return RecordingDialogs::open_file(parent, title, filter);
    }
    QString save_file(QWidget* parent, const QString& title, const QString& directory,
                      const QString& suffix, const QString& filter) override {
        requests.push_back({QStringLiteral("save"), directory, suffix});
        return RecordingDialogs::save_file(parent, title, directory, suffix, filter);
    }
    QString choose_folder(QWidget* parent, const QString& title) override {
        requests.push_back({QStringLiteral("folder"), {}, {}});
        return RecordingDialogs::choose_folder(parent, title);
    }
};

class FormsTest : public AppTest {
  protected:
    App* start_window() {
        StartResult result = start_app(paths, file_dialogs, [] { return true; });
        window = result.app;
        if (window) {
            window->set_folder_opener([this](const QString& path) {
                if (!opener_failure.isEmpty()) {
                    throw OperationFailed(opener_failure);
                }
                opened.push_back(path);
            });
        }
        return result.app;
    }

    App* restart() {
        window->close();
        process_events();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return start_window();
    }

    QLineEdit* line(const QString& key) { return qobject_cast<QLineEdit*>(window->field(key)); }
    QPlainTextEdit* prompt() {
        return qobject_cast<QPlainTextEdit*>(window->field(QStringLiteral("prompt")));
    }
    QComboBox* combo(const QString& key) { return qobject_cast<QComboBox*>(window->field(key)); }

    QStringList messages() {
        QStringList result;
        for (const LogRow& row : window->store().logs()) {
            result.append(row.message);
        }
        return result;
    }

    QPushButton* picker_of(const QString& key) {
        auto* grid = qobject_cast<QGridLayout*>(window->module_form()->layout());
        int row = 0, column = 0, row_span = 0, column_span = 0;
        grid->getItemPosition(grid->indexOf(window->field(key)), &row, &column, &row_span,
                              &column_span);
        QLayoutItem* item = grid->itemAtPosition(row, 2);
        return item != nullptr ? qobject_cast<QPushButton*>(item->widget()) : nullptr;
    }

    // Waits (bounded) for the refresh that a picker schedules after it is built.
    void wait_for_refresh(const QString& kind, int generation_before) {
        QDeadlineTimer deadline(3000);
        while (window->model_refresh_generation(kind) == generation_before &&
               !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        ASSERT_GT(window->model_refresh_generation(kind), generation_before) << kind.toStdString();
    }

    // The selected relay and key the pickers see; a fixture member, so the
    // window never holds a reference to a finished test's locals.
    void use_relay_and_key() {
        window->set_model_context_providers([this] { return relay; }, [this] { return key; });
    }

    FileDialogs file_dialogs;
    std::vector<QString> opened;
    QString opener_failure;
    RelayRecord relay;
    QString key;
};

struct FieldSpec {
    QString key;
    QString label;
    QString value;
};

QStringList items_of(const QComboBox* box) {
    QStringList result;
    for (int i = 0; i < box->count(); ++i) {
        result.append(box->itemText(i));
    }
    return result;
}

QString native(const QString& path) {
    return QDir::toNativeSeparators(path);
}

QString canonical(const QString& path) {
    return QDir::toNativeSeparators(QFileInfo(path).canonicalFilePath());
}

}  // namespace

TEST_F(FormsTest, FirstStartShowsEveryDefaultInCreationOrder) {
    ASSERT_NE(start_window(), nullptr);
    const QString out = native(paths.output_dir);
    const QList<FieldSpec> collection = {
        {"source", "关键词 / URL", "输入关键词或网页地址"},
        {"output", "保存目录", out},
        {"count", "最大数量", "100"},
        {"threads", "线程数", "10"},
        {"prompt", "采集说明", "下载网页中公开可访问的图片，自动去重并保存。"},
    };
    const QList<FieldSpec> image_box = {
        {"image_model", "生图模型", "gpt-image-1"},
        {"size", "尺寸", "1024x1024"},
        {"aspect_ratio", "比例", "1:1"},
        {"n", "N（张数）", "1"},
        {"quality", "质量", "1K"},
        {"threads", "并发线程", "5"},
    };
    const QList<FieldSpec> conversion = {
        {"input", "输入文件/目录", "选择图片或目录"},
        {"output", "输出目录", out},
        {"format", "输出格式", "png"},
        {"prompt", "说明", "支持 PNG、JPG、WEBP 格式批量转换。"},
    };
    std::vector<std::pair<QString, QList<FieldSpec>>> table;
    for (int i = 0; i < COLLECTION_MODULE_COUNT; ++i) {
        table.emplace_back(MODULES[i], collection);
    }
    table.emplace_back(
        "AI图生文",
        QList<FieldSpec>{
            {"input", "图片 / 文件夹", "选择图片或图片文件夹"},
            {"output", "输出表格", native(QDir(paths.output_dir).filePath("图生文结果.csv"))},
            {"threads", "线程数（最多5）", "3"},
            {"chat_model", "聊天模型", "gpt-4o-mini"},
            {"prompt", "提示词",
             "请分析图片主体、材质、构图、色彩和适用场景，输出适合电商平台的中文标题与描述。"},
        });
    table.emplace_back(
        "TRO检测", QList<FieldSpec>{
                       {"input", "检测目录", "选择待检测图片目录"},
                       {"output", "结果目录", out},
                       {"prompt", "风险关键词",
                        "Disney, Marvel, Nike, Adidas, Pokémon, Star Wars, Ferrari, BMW, Mercedes"},
                   });
    table.emplace_back("文本生图", QList<FieldSpec>{
                                       {"input", "提示词文档", "可选择 TXT 文档"},
                                       {"output", "输出目录", out},
                                       {"prompt", "提示词",
                                        "创建一张高质量电商产品图，主体清晰，背景整洁，构图专业。"},
                                   } + image_box);
    table.emplace_back("图生印刷图", QList<FieldSpec>{
                                         {"input", "输入图片/文件夹", "选择参考图片"},
                                         {"output", "输出图片/文件夹", out},
                                         {"prompt", "提示词",
                                          "提取参考图中的完整印刷图案主体，转换为平面印花，去除玻璃"
                                          "、汽车和环境背景，保持主体完整。"},
                                     } + image_box);
    table.emplace_back("AI补视频",
                       QList<FieldSpec>{
                           {"input", "视频文件", "选择视频文件"},
                           {"output", "输出目录", out},
                           {"prompt", "任务要求", "分析视频并给出补帧、扩展镜头和画面优化方案。"},
                       });
    table.emplace_back("格式转换", conversion);
    table.emplace_back("未知模块", conversion);

    for (const auto& [module, specs] : table) {
        SCOPED_TRACE(module.toStdString());
        window->render_module(module);
        EXPECT_EQ(window->current_module(), module);
        EXPECT_EQ(window->module_form()->title(), module);
        const FieldValues vals = window->values();
        QStringList keys;
        for (const FieldSpec& spec : specs) {
            keys.append(spec.key);
            EXPECT_EQ(vals.value(spec.key), spec.value) << spec.key.toStdString();
            ASSERT_NE(window->field(spec.key), nullptr) << spec.key.toStdString();
            // Every field carries its row's label for screen readers.
            EXPECT_EQ(window->field(spec.key)->accessibleName(), spec.label)
                << spec.key.toStdString();
        }
        EXPECT_EQ(vals.keys(), keys);
        EXPECT_EQ(window->field_keys(), keys);
    }
}

TEST_F(FormsTest, EveryInputWidgetHasAnAccessibleName) {
    ASSERT_NE(start_window(), nullptr);
    for (const QString& module : MODULES) {
        window->render_module(module);
        for (QWidget* widget : window->module_form()->findChildren<QWidget*>()) {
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
    window->store().set_setting("Pinterest.source", "");
    window->store().set_setting("Pinterest.count", "7");
    window->render_module("Pinterest");
    EXPECT_EQ(line("source")->text(), "");
    EXPECT_EQ(line("count")->text(), "7");
    EXPECT_EQ(line("threads")->text(), "10");

    window->render_module("文本生图");
    line("input")->setText("prompts.txt");
    combo("size")->setCurrentText("1536x1024");
    prompt()->setPlainText("第一行\n第二行");
    window->save_config();

    ASSERT_NE(restart(), nullptr);
    EXPECT_EQ(window->current_module(), "图生印刷图");
    window->render_module("文本生图");
    EXPECT_EQ(line("input")->text(), "prompts.txt");
    EXPECT_EQ(combo("size")->currentText(), "1536x1024");
    EXPECT_EQ(prompt()->toPlainText(), "第一行\n第二行");
}

TEST_F(FormsTest, SaveConfigTrimsLogsAndConfirms) {
    ASSERT_NE(start_window(), nullptr);
    window->render_module("TRO检测");
    line("input")->setText("  \t/data/images  ");
    prompt()->setPlainText("\n\n  Disney\n\nMarvel  \n \n");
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
    window->persist_values(FieldValues{{"format", "webp"}});
    EXPECT_EQ(window->store().setting("格式转换.format"), "webp");
    EXPECT_EQ(window->store().setting("格式转换.input", "<never>"), "<never>");

    line("input")->setText(" a.png ");
    window->persist_values(FieldValues());
    EXPECT_EQ(window->store().setting("格式转换.input"), "a.png");
    EXPECT_EQ(window->store().setting("格式转换.format"), "png");
    EXPECT_EQ(window->store().setting("格式转换.other"), "kept");
}

TEST_F(FormsTest, CollectionModulesKeepSeparateValues) {
    ASSERT_NE(start_window(), nullptr);
    window->render_module("Pinterest");
    line("source")->setText("cats");
    window->save_config();
    window->render_module("Temu");
    EXPECT_EQ(line("source")->text(), "输入关键词或网页地址");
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
    EXPECT_EQ(messages().count("已选择功能：Temu"), 2);
    EXPECT_EQ(messages().count("已选择功能：图生印刷图"), 1);
}

TEST_F(FormsTest, PickersFollowTheirRowsRules) {
    ASSERT_NE(start_window(), nullptr);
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
        {"TRO检测", "input", {"/scan"}, {"folder"}, "/scan"},
        {"Pinterest", "output", {"/saved"}, {"folder"}, "/saved"},
        {"AI图生文", "output", {"/t/result.txt"}, {"save"}, "/t/result.txt"},
        {"AI图生文", "output", {}, {"save"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.module + " " + c.key + " " + c.answers.join('|')).toStdString());
        window->render_module(c.module);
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
                EXPECT_EQ(request.directory, paths.output_dir);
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
    ASSERT_TRUE(QFile::link(base + "/real", base + "/link"));
    const struct {
        QString module;
        bool keep_default;
        QString output;
        QString expected;
        QString absent;  // a path that must not be created
    } cases[] = {
        {"AI图生文", true, {}, paths.output_dir, {}},
        {"格式转换", false, "", paths.output_dir, {}},
        {"格式转换", false, "  " + base + "/new/nested  ", base + "/new/nested", {}},
        {"格式转换", false, base + "/archive.v2", base, base + "/archive.v2"},
        {"格式转换", false, base + "/table.csv/", base, base + "/table.csv"},
        {"格式转换", false, base + "/.hidden", base + "/.hidden", {}},
        {"格式转换", false, base + "/ends.", base + "/ends.", {}},
        {"格式转换", false, base + "/link", base + "/real", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.module + " [" + c.output + "]").toStdString());
        window->render_module(c.module);
        if (!c.keep_default) {
            line("output")->setText(c.output);
        }
        opened.clear();
        window->open_current_output();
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
    opener_failure = "没有可用的文件浏览器";
    file_dialogs.shown.clear();
    const qsizetype lines_before = messages().size();
    window->open_current_output();
    ASSERT_EQ(file_dialogs.shown.size(), 1u);
    EXPECT_EQ(file_dialogs.shown[0].title, "提示");
    EXPECT_EQ(file_dialogs.shown[0].text, "打开保存目录失败：没有可用的文件浏览器");
    EXPECT_EQ(messages().size(), lines_before);

    // A file standing where the folder should be: nothing opened, nothing shown.
    opener_failure.clear();
    QFile blocker(dir.filePath("blocker"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    line("output")->setText(dir.filePath("blocker") + "/sub");
    file_dialogs.shown.clear();
    opened.clear();
    window->open_current_output();
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(file_dialogs.shown.empty());
    EXPECT_EQ(messages().size(), lines_before);
}

TEST_F(FormsTest, ActionRowHoldsFiveEqualButtons) {
    ASSERT_NE(start_window(), nullptr);
    window->render_module("文本生图");
    auto* row = window->module_form()->findChild<QFrame*>("action_row");
    ASSERT_NE(row, nullptr);
    auto* grid = qobject_cast<QGridLayout*>(window->module_form()->layout());
    int r = 0, c = 0, rs = 0, cs = 0;
    grid->getItemPosition(grid->indexOf(row), &r, &c, &rs, &cs);
    EXPECT_EQ(r, 20);
    EXPECT_EQ(c, 0);
    EXPECT_EQ(cs, 3);
    QStringList texts;
    auto* layout = row->layout();
    for (int i = 0; i < layout->count(); ++i) {
        auto* button = qobject_cast<QPushButton*>(layout->itemAt(i)->widget());
        ASSERT_NE(button, nullptr);
        texts.append(button->text());
        EXPECT_EQ(qobject_cast<QBoxLayout*>(layout)->stretch(i), 1);
    }
    EXPECT_EQ(texts,
              (QStringList{"开始生成", "暂停/继续", "停止生成", "保存配置", "打开保存目录"}));
}

TEST_F(FormsTest, ParameterBoxChoicesPlacesAndSeparateValues) {
    ASSERT_NE(start_window(), nullptr);
    window->render_module("文本生图");
    EXPECT_EQ(items_of(combo("size")), SIZE_CHOICES);
    EXPECT_EQ(items_of(combo("aspect_ratio")), (QStringList{"21:9", "16:9", "3:2", "4:3", "5:4",
                                                            "1:1", "4:5", "3:4", "2:3", "9:16"}));
    EXPECT_EQ(items_of(combo("quality")), (QStringList{"1K", "2K", "4K"}));
    EXPECT_EQ(items_of(combo("image_model")), QStringList{"gpt-image-1"});

    auto* box = window->module_form()->findChild<QGroupBox*>("image_settings");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->title(), "参数设置");
    auto* grid = qobject_cast<QGridLayout*>(box->layout());
    const auto at = [&](int row, int column) {
        QLayoutItem* item = grid->itemAtPosition(row, column);
        return item != nullptr ? item->widget() : nullptr;
    };
    EXPECT_EQ(at(3, 1), combo("quality"));
    EXPECT_EQ(qobject_cast<QLabel*>(at(3, 0))->text(), "质量");
    EXPECT_EQ(at(2, 1), combo("aspect_ratio"));
    EXPECT_EQ(qobject_cast<QLabel*>(at(2, 0))->text(), "比例");
    EXPECT_EQ(qobject_cast<QPushButton*>(at(0, 4))->text(), "刷新模型");

    const struct {
        QString module, size, ratio, n, quality, threads;
    } saved[] = {
        {"文本生图", "1536x1024", "16:9", "4", "high", "12"},
        {"图生印刷图", "1024x1536", "2:3", "0", "2k", "abc"},
    };
    for (const auto& s : saved) {
        Store& store = window->store();
        store.set_setting(s.module + ".size", s.size);
        store.set_setting(s.module + ".aspect_ratio", s.ratio);
        store.set_setting(s.module + ".n", s.n);
        store.set_setting(s.module + ".quality", s.quality);
        store.set_setting(s.module + ".threads", s.threads);
    }
    for (const auto& s : saved) {
        SCOPED_TRACE(s.module.toStdString());
        window->render_module(s.module);
        const FieldValues vals = window->values();
        EXPECT_EQ(vals.value("size"), s.size);
        EXPECT_EQ(vals.value("aspect_ratio"), s.ratio);
        // Spin boxes keep typed text; the range is checked when a job starts.
        EXPECT_EQ(vals.value("n"), s.n);
        EXPECT_EQ(vals.value("threads"), s.threads);
        EXPECT_EQ(vals.value("quality"), map_quality(s.quality));
    }
}

TEST_F(FormsTest, SavedQualityIsShownMapped) {
    ASSERT_NE(start_window(), nullptr);
    const struct {
        QString saved, shown;
    } cases[] = {{"HIGH", "4K"}, {"Medium", "2K"}, {"low", "1K"},
                 {"Auto", "1K"}, {"4k", "4K"},     {"best", "1K"}};
    for (const auto& c : cases) {
        window->store().set_setting("图生印刷图.quality", c.saved);
        window->render_module("图生印刷图");
        EXPECT_EQ(combo("quality")->currentText(), c.shown) << c.saved.toStdString();
    }
}

TEST_F(FormsTest, WithoutKeyOrWithDemoRelayOnlyTheConfiguredModelIsOffered) {
    ASSERT_NE(start_window(), nullptr);
    use_relay_and_key();

    const struct {
        RelayRecord relay;
        QString key;
        QString image;
        QString chat;
    } cases[] = {
        {RelayRecord(), "sk-live", "gpt-image-1", "gpt-4o-mini"},
        {RelayRecord{{"id", 2},
                     {"base_url", "https://relay.test/v1"},
                     {"chat_model", "qwen"},
                     {"image_model", "flux"}},
         "  ", "flux", "qwen"},
        {RelayRecord{{"id", 3},
                     {"base_url", "https://x.example.com/v1"},
                     {"chat_model", "demo-chat"},
                     {"image_model", "demo-image"}},
         "sk-live", "demo-image", "demo-chat"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relay.dump());
        relay = c.relay;
        key = c.key;
        window->store().set_setting("文本生图.image_model", "saved-image-model");
        window->store().set_setting("AI图生文.chat_model", "saved-chat-model");
        const qsizetype lines_before = messages().size();

        int generation = window->model_refresh_generation(MODEL_KIND_IMAGE);
        window->render_module("文本生图");
        EXPECT_EQ(combo("image_model")->currentText(), "saved-image-model");
        wait_for_refresh(MODEL_KIND_IMAGE, generation);
        EXPECT_EQ(items_of(combo("image_model")), QStringList{c.image});
        EXPECT_EQ(window->values().value("image_model"), c.image);

        generation = window->model_refresh_generation(MODEL_KIND_CHAT);
        window->render_module("AI图生文");
        wait_for_refresh(MODEL_KIND_CHAT, generation);
        EXPECT_EQ(items_of(combo("chat_model")), QStringList{c.chat});
        EXPECT_EQ(window->values().value("chat_model"), c.chat);
        // Only the two selection lines: nothing about model lists.
        EXPECT_EQ(messages().size(), lines_before + 2);
    }
}

TEST_F(FormsTest, NeverSavedModelDefaultsToTheRelaysModel) {
    ASSERT_NE(start_window(), nullptr);
    relay = RelayRecord{{"id", 4},
                        {"base_url", "https://relay.test/v1"},
                        {"chat_model", "qwen-vl"},
                        {"image_model", "flux-pro"}};
    key = "sk";
    use_relay_and_key();
    window->render_module("图生印刷图");
    EXPECT_EQ(combo("image_model")->currentText(), "flux-pro");
    window->render_module("AI图生文");
    EXPECT_EQ(combo("chat_model")->currentText(), "qwen-vl");
}

TEST_F(FormsTest, ModelListAppliesOnlyWhileItsRequestIsCurrent) {
    ASSERT_NE(start_window(), nullptr);
    const RelayRecord first{
        {"id", 5}, {"base_url", "https://relay.test/v1"}, {"image_model", "cfg-img"}};
    const RelayRecord second{
        {"id", 6}, {"base_url", "https://other.test/v1"}, {"image_model", "cfg-img"}};
    use_relay_and_key();

    enum class Change { None, Key, Relay, NoRelay, NewerRequest, OtherModule };
    const struct {
        Change change;
        QStringList ids;
        QString saved;
        QStringList choices;  // empty: discarded, the drop-down unchanged
        QString value;
        QString logged;
    } cases[] = {
        {Change::None,
         {"m1", "m2", "m1", " "},
         "m2",
         {"m1", "m2"},
         "m2",
         "当前 Key 可用模型：2 个"},
        {Change::None, {"m1", "m2"}, "gone", {"m1", "m2"}, "m1", "当前 Key 可用模型：2 个"},
        {Change::None,
         {},
         "m7",
         {"cfg-img"},
         "cfg-img",
         "未能获取当前 Key 模型列表，暂使用中转默认模型：cfg-img"},
        {Change::Key, {"m1"}, "m2", {}, {}, {}},
        {Change::Relay, {"m1"}, "m2", {}, {}, {}},
        {Change::NoRelay, {"m1"}, "m2", {}, {}, {}},
        {Change::NewerRequest, {"m1"}, "m2", {}, {}, {}},
        {Change::OtherModule, {"m1"}, "m2", {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.change));
        relay = first;
        key = "sk-a";
        window->store().set_setting("文本生图.image_model", c.saved);
        window->render_module("文本生图");
        const App::ModelRequestContext context = window->_model_request_context(MODEL_KIND_IMAGE);
        EXPECT_EQ(context.key, "sk-a");
        switch (c.change) {
            case Change::None:
                break;
            case Change::Key:
                key = "sk-b";
                break;
            case Change::Relay:
                relay = second;
                break;
            case Change::NoRelay:
                relay = RelayRecord();
                break;
            case Change::NewerRequest:
                window->_model_request_context(MODEL_KIND_IMAGE);
                break;
            case Change::OtherModule:
                window->render_module("格式转换");
                break;
        }
        const qsizetype lines_before = messages().size();
        window->_apply_model_choices(MODEL_KIND_IMAGE, context, c.ids);
        if (c.change == Change::OtherModule) {
            EXPECT_EQ(window->model_picker(MODEL_KIND_IMAGE), nullptr);
            EXPECT_EQ(messages().size(), lines_before);
            continue;
        }
        if (c.choices.isEmpty()) {
            EXPECT_EQ(items_of(combo("image_model")), QStringList{c.saved});
            EXPECT_EQ(combo("image_model")->currentText(), c.saved);
            EXPECT_EQ(messages().size(), lines_before);
        } else {
            EXPECT_EQ(items_of(combo("image_model")), c.choices);
            EXPECT_EQ(combo("image_model")->currentText(), c.value);
            EXPECT_EQ(messages().last(), c.logged);
        }
    }
}
