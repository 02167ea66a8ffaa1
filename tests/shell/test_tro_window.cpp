// The TRO form in the window: the keyword library laid in the config folder
// at the first start, its "打开词库" button, and a scan started from the form
// that catches disguised names in a folder and in an image-to-text table.
#include "forms_fixture.h"

#include "desktop_app/tools/image_text_table.h"
#include "desktop_app/tools/tro_keywords.h"
#include "tests/support/relay_fixture.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>

#include <map>

using namespace pavro;
using namespace pavro::testing;

namespace {

class TroWindowTest : public FormsTest {
  protected:
    QString library_path() const { return tro_keyword_library_path(paths.config_dir); }

    // Starts the scan from the form and waits (bounded) for it to end; the
    // report's rows after the header, keyed by the "文件" cell's last part.
    std::map<QString, QStringList> scan(const QString& input) {
        window->render_module(QStringLiteral("TRO检测"));
        const QString out = dir.filePath(QStringLiteral("reports"));
        QDir(out).removeRecursively();
        line(QStringLiteral("input"))->setText(input);
        line(QStringLiteral("output"))->setText(out);
        window->start();
        const QDeadlineTimer deadline(15000);
        while (window->job_running() && !deadline.hasExpired()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        EXPECT_FALSE(window->job_running());
        process_events();
        std::map<QString, QStringList> rows;
        const QStringList reports = QDir(out).entryList({QStringLiteral("TRO检测_*.csv")});
        EXPECT_EQ(reports.size(), 1);
        if (reports.isEmpty()) {
            return rows;
        }
        const QByteArray bytes = test_support::read_file(QDir(out).filePath(reports.first()));
        std::vector<QStringList> parsed = parse_csv(QString::fromUtf8(bytes.mid(3)));
        for (std::size_t r = 1; r < parsed.size(); ++r) {
            rows[parsed[r].value(0).section(QDir::separator(), -1)] = parsed[r].mid(1);
        }
        return rows;
    }

    static void write(const QString& path, const QByteArray& bytes) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }
};

}  // namespace

TEST_F(TroWindowTest, TheFirstStartLaysTheLibraryAndTheButtonOpensIt) {
    ASSERT_NE(start_window(), nullptr);
    EXPECT_EQ(test_support::read_file(library_path()), tro_starter_library());

    window->render_module(QStringLiteral("TRO检测"));
    QPushButton* open = picker_of(QStringLiteral("use_library"));
    ASSERT_NE(open, nullptr);
    EXPECT_EQ(open->text(), QStringLiteral("打开词库"));
    EXPECT_EQ(combo(QStringLiteral("use_library"))->currentText(), QStringLiteral("是"));

    // An edited library is opened as it is; one the user deleted is laid again.
    write(library_path(), "Bluey\n");
    open->click();
    ASSERT_TRUE(QFile::remove(library_path()));
    open->click();
    const QString shown = QDir::toNativeSeparators(library_path());
    EXPECT_EQ(opened, (std::vector<QString>{shown, shown}));
    EXPECT_EQ(test_support::read_file(library_path()), tro_starter_library());
    EXPECT_EQ(messages().last(), QStringLiteral("已打开：%1").arg(shown));

    opener_failure = QStringLiteral("没有可用的文本编辑器");
    open->click();
    ASSERT_FALSE(file_dialogs.shown.empty());
    EXPECT_EQ(file_dialogs.shown.back().text, QStringLiteral("打开词库失败：没有可用的文本编辑器"));

    // A restart leaves the user's file alone.
    write(library_path(), "Bluey\n");
    ASSERT_NE(restart(), nullptr);
    EXPECT_EQ(test_support::read_file(library_path()), QByteArray("Bluey\n"));
}

TEST_F(TroWindowTest, AFolderAndATableWithDisguisedNamesAreCaught) {
    ASSERT_NE(start_window(), nullptr);
    const QString folder = dir.filePath(QStringLiteral("images"));
    ASSERT_TRUE(QDir().mkpath(folder));
    write(QDir(folder).filePath(QStringLiteral("N1ke_shoe.png")), "x");
    write(QDir(folder).filePath(QStringLiteral("哥斯拉_poster.jpg")), "x");
    write(QDir(folder).filePath(QStringLiteral("sunset.jpg")), "x");

    const std::map<QString, QStringList> files = scan(folder);
    const std::map<QString, QStringList> expected_files = {
        {"N1ke_shoe.png", {"需复核", "nike", "未启用", "变形", "N1ke"}},
        {"哥斯拉_poster.jpg", {"需复核", "godzilla", "未启用", "变形", "哥斯拉"}},
        {"sunset.jpg", {"未命中", "", "未启用", "", ""}},
    };
    EXPECT_EQ(files, expected_files);

    const QString table_path = dir.filePath(QStringLiteral("图生文结果.csv"));
    ImageToTextTable table(table_path);
    table.record_table_row(QStringLiteral("a"), QStringLiteral("Star-Wars 儿童台灯"));
    table.record_table_row(QStringLiteral("b"), QStringLiteral("Disney 公主裙"));
    table.write_table();
    const std::map<QString, QStringList> titles = scan(table_path);
    const std::map<QString, QStringList> expected_titles = {
        {"a：Star-Wars 儿童台灯", {"需复核", "star wars", "未启用", "变形", "Star-Wars"}},
        {"b：Disney 公主裙", {"高风险", "disney", "未启用", "精确", "Disney"}},
    };
    EXPECT_EQ(titles, expected_titles);
}
