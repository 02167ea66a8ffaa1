// Path fields: where their "选择" dialogs start, which kinds of file those
// dialogs offer, and the drop-down of each field's recent values, kept
// across restarts.
#include "forms_fixture.h"

#include "desktop_app/shell/path_history.h"
#include "desktop_app/tools/modules.h"
#include "desktop_app/tools/tool_support.h"
#include "tests/support/gtest_qt.h"

#include <QAbstractItemView>
#include <QAction>
#include <QApplication>
#include <QCompleter>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QKeyEvent>

#include <chrono>

using namespace pavro;
using namespace pavro::testing;

namespace {

QString native(const QString& path) {
    return QDir::toNativeSeparators(QDir::cleanPath(path));
}

void make_file(const QString& path) {
    ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("x");
}

QAction* drop_button(QLineEdit* entry) {
    return entry->findChild<QAction*>(QStringLiteral("path_history_drop"),
                                      Qt::FindDirectChildrenOnly);
}

void press(QWidget* target, int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QKeyEvent down(QEvent::KeyPress, key, modifiers);
    QCoreApplication::sendEvent(target, &down);
    QKeyEvent up(QEvent::KeyRelease, key, modifiers);
    QCoreApplication::sendEvent(target, &up);
}

class PathFieldsTest : public FormsTest {
  protected:
    // Presses the row's "选择" with `answers` scripted; returns the dialogs asked for.
    std::vector<FileRequest> pick(const QString& key, const QStringList& answers = {}) {
        file_dialogs.requests.clear();
        file_dialogs.path_answers.assign(answers.begin(), answers.end());
        QPushButton* button = picker_of(key);
        EXPECT_NE(button, nullptr) << key.toStdString();
        if (button != nullptr) {
            button->click();
        }
        return file_dialogs.requests;
    }
};

}  // namespace

// The dialog opens where the field points; an empty field (or one that names
// no absolute path) opens where the user last chose something, in any row of
// any module, also after a restart.
TEST_F(PathFieldsTest, TheChooserStartsWhereTheFieldPointsOrWhereTheLastChoiceWas) {
    ASSERT_NE(start_window(), nullptr);
    const QString photos = dir.filePath(QStringLiteral("商品 图片"));
    const QString photo = photos + QStringLiteral("/主图.png");
    make_file(photo);
    const QString chosen_before = dir.filePath(QStringLiteral("上次选的"));
    ASSERT_TRUE(QDir().mkpath(chosen_before + QStringLiteral("/子目录")));
    const QString home = native(QDir::homePath());

    const struct {
        QString name;
        QString module;
        QString key;
        QString text;    // the field's text when "选择" is pressed
        QString before;  // a folder chosen beforehand in another module's row; empty: none
        QString start;   // where every dialog of the press starts
    } cases[] = {
        // First: nothing has been chosen yet in this program's settings.
        {"empty input, nothing chosen yet", "格式转换", "input", "", "", home},
        {"empty output, nothing chosen yet", "格式转换", "output", "", "", paths.output_dir},
        {"a file", "格式转换", "input", photo, "", photos},
        {"a folder", "格式转换", "input", photos, "", photos},
        {"a folder written with a trailing separator", "图生印刷图", "input", photos + "/", "",
         photos},
        {"a missing file in a missing folder", "格式转换", "input", photos + "/新/没有.png", "",
         photos},
        {"a missing table file", "AI图生文", "output", photos + "/结果.csv", "", photos},
        {"empty after a choice elsewhere", "文本生图", "input", "", chosen_before, chosen_before},
        {"relative text after a choice elsewhere", "AI补视频", "input", "clip.mp4",
         chosen_before + "/子目录", chosen_before + "/子目录"},
        {"a named folder wins over the last choice", "TRO检测", "input", photo, chosen_before,
         photos},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        if (!c.before.isEmpty()) {
            window->render_module(QStringLiteral("Pinterest"));
            pick(QStringLiteral("output"), {c.before});
        }
        window->render_module(c.module);
        line(c.key)->setText(c.text);
        const std::vector<FileRequest> asked = pick(c.key);
        ASSERT_FALSE(asked.empty());
        for (const FileRequest& request : asked) {
            EXPECT_EQ(request.directory, native(c.start)) << request.kind.toStdString();
        }
        // A cancelled dialog changes nothing.
        EXPECT_EQ(line(c.key)->text(), c.text);
    }

    // The last choice is a setting: it outlives the program, and a folder
    // removed since then gives way to the nearest one above it that exists.
    ASSERT_NE(restart(), nullptr);
    window->render_module(QStringLiteral("文本生图"));
    EXPECT_EQ(pick(QStringLiteral("input")).at(0).directory, native(chosen_before));
    ASSERT_TRUE(QDir(chosen_before).removeRecursively());
    EXPECT_EQ(pick(QStringLiteral("input")).at(0).directory, native(dir.path()));

    // Choosing a file remembers the folder that holds it.
    window->render_module(QStringLiteral("AI补视频"));
    pick(QStringLiteral("input"), {photos + "/片段.mp4"});
    window->render_module(QStringLiteral("图生印刷图"));
    EXPECT_EQ(pick(QStringLiteral("input")).at(0).directory, native(photos));
}

// Each file dialog offers the kinds of file its row's tool reads, first
// selected, and every file as the last choice.
TEST_F(PathFieldsTest, FileDialogsOfferTheRowsKindsOfFile) {
    ASSERT_NE(start_window(), nullptr);
    // Every suffix the image tools read, and no other.
    QStringList image_patterns;
    for (const QString& suffix : IMAGE_SUFFIXES) {
        image_patterns.append(QLatin1Char('*') + suffix);
    }
    const QString images = QStringLiteral("图片 (%1)").arg(image_patterns.join(QLatin1Char(' ')));
    const QString every = QStringLiteral("所有文件 (*)");
    const struct {
        QString module;
        QString key;
        QString kind;  // the file dialog asked for
        QStringList filters;
    } cases[] = {
        {"文本生图", "input", "open", {"文本文档 (*.txt)", every}},
        {"图生印刷图", "input", "open", {images, every}},
        {"AI图生文", "input", "open", {images, every}},
        {"格式转换", "input", "open", {images, every}},
        {"上架图处理", "input", "open", {images, every}},
        {"TRO检测", "input", "open", {"标题文件 (*.csv *.txt)", images, every}},
        {"AI补视频",
         "input",
         "open",
         {"视频文件 (*.mp4 *.mov *.avi *.mkv *.webm *.flv *.wmv *.m4v)", every}},
        {"AI图生文", "output", "save", {"CSV 表格 (*.csv)", every}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE((c.module + " " + c.key).toStdString());
        window->render_module(c.module);
        const std::vector<FileRequest> asked = pick(c.key);
        ASSERT_FALSE(asked.empty());
        EXPECT_EQ(asked.front().kind, c.kind);
        EXPECT_EQ(asked.front().filter, c.filters.join(QStringLiteral(";;")));
    }

    // No file dialog of any path row lacks the entry for every file.
    for (const ModuleSpec& spec : module_specs()) {
        window->render_module(spec.name);
        for (const FieldSpec& field : spec.fields) {
            if (!field.pick_file && !field.pick_save) {
                continue;
            }
            SCOPED_TRACE((spec.name + " " + field.key).toStdString());
            const std::vector<FileRequest> asked = pick(field.key);
            ASSERT_FALSE(asked.empty());
            EXPECT_TRUE(asked.front().filter.endsWith(QStringLiteral(";;") + every) ||
                        asked.front().filter == every);
        }
    }
}

// Each path row remembers its last ten values, most recent first and each
// once, from the dialogs and from the jobs started with them; per module and
// row, and across a restart. Its drop-down offers them and takes one.
TEST_F(PathFieldsTest, EachPathRowOffersItsLastTenValuesMostRecentFirst) {
    ASSERT_NE(start_window(), nullptr);
    window->render_module(QStringLiteral("格式转换"));
    QLineEdit* output = line(QStringLiteral("output"));
    ASSERT_NE(drop_button(output), nullptr);
    EXPECT_TRUE(offered_paths(output).isEmpty());
    EXPECT_FALSE(drop_button(output)->isVisible());

    QStringList folders;
    for (int i = 1; i <= 12; ++i) {
        folders.append(native(dir.filePath(QStringLiteral("输出%1").arg(i))));
        pick(QStringLiteral("output"), {folders.back()});
    }
    // Chosen again, written differently: the same folder moves to the front.
    pick(QStringLiteral("output"), {QDir::fromNativeSeparators(folders.at(4)) + "/"});

    const QStringList expected = {folders.at(4), folders.at(11), folders.at(10), folders.at(9),
                                  folders.at(8), folders.at(7),  folders.at(6),  folders.at(5),
                                  folders.at(3), folders.at(2)};
    EXPECT_EQ(offered_paths(output), expected);
    EXPECT_TRUE(drop_button(output)->isVisible());
    EXPECT_EQ(output->text(), folders.at(4));

    // A job that starts records the values it starts with; the prompt is no path.
    const QString input = native(dir.filePath(QStringLiteral("待转换")));
    ASSERT_TRUE(QDir().mkpath(input));
    line(QStringLiteral("input"))->setText(input);
    output->setText(folders.at(0));
    window->start();
    if (window->worker()) {
        window->worker()->wait_until_finished(std::chrono::seconds(10));
    }
    process_events();
    EXPECT_EQ(offered_paths(line(QStringLiteral("input"))), QStringList{input});
    QStringList after_job = expected;
    after_job.prepend(folders.at(0));
    after_job.removeLast();
    EXPECT_EQ(offered_paths(output), after_job);

    // Another module keeps its own lists; a restart keeps them all.
    window->render_module(QStringLiteral("图生印刷图"));
    EXPECT_TRUE(offered_paths(line(QStringLiteral("output"))).isEmpty());
    ASSERT_NE(restart(), nullptr);
    window->render_module(QStringLiteral("格式转换"));
    output = line(QStringLiteral("output"));
    EXPECT_EQ(offered_paths(output), after_job);
    EXPECT_EQ(offered_paths(line(QStringLiteral("input"))), QStringList{input});

    // The button drops the whole list down, whatever the field holds; the
    // keyboard picks the second entry.
    output->setText(QStringLiteral("别的"));
    window->show();
    QApplication::setActiveWindow(window);
    output->setFocus(Qt::MouseFocusReason);
    process_events();
    drop_button(output)->trigger();
    QAbstractItemView* list = output->completer()->popup();
    ASSERT_TRUE(list->isVisible());
    EXPECT_EQ(list->model()->rowCount(), PATH_HISTORY_SIZE);
    press(list, Qt::Key_Down);
    press(list, Qt::Key_Down);
    press(list, Qt::Key_Return);
    EXPECT_FALSE(list->isVisible());
    EXPECT_EQ(output->text(), after_job.at(1));
    EXPECT_EQ(window->values().value(QStringLiteral("output")), after_job.at(1));

    // Alt+Down opens it from the keyboard too.
    press(output, Qt::Key_Down, Qt::AltModifier);
    EXPECT_TRUE(list->isVisible());
    press(list, Qt::Key_Escape);
}
