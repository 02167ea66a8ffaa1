// The TRO scan on listing text and with the keyword library: an
// image-to-text table written by the image-to-text job's own writer, a text
// file, a folder of disguised names; the library read at each scan (or not),
// its broken lines logged with their numbers; the report's added columns.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <map>

#include "backend/errors.h"
#include "desktop_app/tools/image_text_table.h"
#include "desktop_app/tools/tro_keywords.h"
#include "desktop_app/tools/tro_scan.h"
#include "tests/support/gtest_qt.h"
#include "tests/support/relay_fixture.h"
#include "tests/tools/test_collect_images_fixture.h"

using namespace pavro;
using namespace pavro::test_support;

namespace {

const QString MODULE = QStringLiteral("TRO检测");
// Holds neither Godzilla nor Bluey, so a hit on one of them can only come from the library.
const QString DEFAULT_KEYWORDS =
    QStringLiteral("Disney, Marvel, Nike, Adidas, Pokémon, Star Wars, Ferrari, BMW, Mercedes");

// A job with a relay client on the fake relay (so that a review request
// would be seen) and a config folder of its own.
class ListingJob : public RecordingJob {
  public:
    ListingJob(QString output_dir, RelayFixture& relay, QString config_dir)
        : RecordingJob(MODULE, std::move(output_dir)),
          _relay(relay),
          _config_dir(std::move(config_dir)) {}
    // Hands out a client on the fixture's fake relay at each call, so a review request is counted
    // by the fake server. The record is filled in first because the client is made from it.
    JobApi api() override {
        JobApi api;
        api.relay = RelayRecord{{"name", "r"}};
        api.client = _relay.client(api.relay);
        return api;
    }
    // The library is looked up in this folder, so each test decides what it holds.
    QString config_dir() const override { return _config_dir; }

  private:
    // A reference, not a copy: the fixture has to outlive the job.
    RelayFixture& _relay;
    QString _config_dir;
};

class TroListing : public ::testing::Test {
  protected:
    // The initialisers run in the order of declaration: out and config need the folder of relay,
    // and job needs all three. Moving a member up would hand it unbuilt ones.
    RelayFixture relay;
    QString out = relay.dir.filePath(QStringLiteral("reports"));
    QString config = relay.dir.filePath(QStringLiteral("config"));
    ListingJob job{out, relay, config};

    // Only the config folder is made; the report folder is left to the scan. The relay's one
    // answer is "高风险", so a reviewed row is recognised by that text in its "AI复核" column.
    void SetUp() override {
        ASSERT_TRUE(QDir().mkpath(config));
        relay.server.on("POST", "/v1/chat/completions",
                        FakeReply::json(R"({"choices":[{"message":{"content":"高风险"}}]})"));
    }

    // An ASSERT here leaves only this helper, not the test that called it. Truncating lets a test
    // write the same path again with shorter content.
    void write(const QString& path, const QByteArray& bytes) {
        ASSERT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes);
    }
    void library(const QByteArray& bytes) { write(tro_keyword_library_path(config), bytes); }

    // Runs on the fixture's one job, whose log lines add up over several calls. Tests that compare
    // the log after more than one scan make a job of their own.
    QString run(const QString& input, const QString& keywords = DEFAULT_KEYWORDS,
                const QString& use_library = QStringLiteral("是")) {
        return tro_scan(job, FieldValues{{QStringLiteral("input"), input},
                                         {QStringLiteral("output"), out},
                                         {QStringLiteral("prompt"), keywords},
                                         {QStringLiteral("use_library"), use_library}});
    }
    // The report's rows after its header, which holds the scan's four
    // columns and then the two added ones.
    std::vector<QStringList> report_rows() {
        // Expects exactly one report, so a test that scans again has to empty the output folder
        // first.
        const QStringList reports = QDir(out).entryList({QStringLiteral("TRO检测_*.csv")});
        EXPECT_EQ(reports.size(), 1);
        // The EXPECT above does not stop the function, and first() on an empty list would be
        // undefined; the same goes for front() further down.
        if (reports.isEmpty()) {
            return {};
        }
        const QByteArray bytes = read_file(QDir(out).filePath(reports.first()));
        EXPECT_TRUE(bytes.startsWith("\xEF\xBB\xBF"));
        // The three bytes of the mark, just checked, are cut off before the text is parsed.
        std::vector<QStringList> rows = parse_csv(QString::fromUtf8(bytes.mid(3)));
        EXPECT_FALSE(rows.empty());
        if (rows.empty()) {
            return {};
        }
        EXPECT_EQ(rows.front(),
                  (QStringList{"文件", "规则风险", "命中词", "AI复核", "命中方式", "命中原词"}));
        // With the header gone, row 0 is the first entry scanned.
        rows.erase(rows.begin());
        return rows;
    }
};

TEST_F(TroListing, AnImageToTextTableIsScannedRowByRowWithoutReviews) {
    const QString table_path = relay.dir.filePath(QStringLiteral("图生文结果.csv"));
    ImageToTextTable table(table_path);
    // One case per row: a digit for a letter, a plain hit, a longer word that only begins with a
    // keyword, a hit in the image's name, two hits in one text, and a cell that a spreadsheet
    // would run as a formula.
    const std::pair<const char*, const char*> answers[] = {
        {"a", "N1ke 运动鞋 男款"},
        {"b", "Disney 公主裙"},
        {"c", "marvellous handmade mug, \"gift\""},
        {"star_wars_01", "Lamp for kids"},
        {"d", "耐克 风格跑鞋，Godzila 图案"},
        {"e", "=1+1 summer dress"},
    };
    for (const auto& [name, answer] : answers) {
        table.record_table_row(QString::fromUtf8(name), QString::fromUtf8(answer));
    }
    // The table is written here, and the scan reads it from disk, so this has to come before
    // run().
    table.write_table();
    library("[品牌]\nNike | 耐克\n[影视动漫角色]\nGodzilla | 哥斯拉\n");

    const QString result = run(table_path);
    EXPECT_TRUE(result.startsWith(QStringLiteral("检测完成，报告：")));
    const std::vector<QStringList> rows = report_rows();
    // An entry is the image's name, "：" and the answer, so star_wars_01 is a hit through its name
    // alone. An exact hit is "高风险", a disguised or near one "需复核"; the alias 耐克 counts as
    // disguised. In row d the three lists go together by position: nike, 变形, 耐克, then godzilla,
    // 近似, Godzila, which lacks one "l". The apostrophe that the table's writer put before "=1+1"
    // is not doubled in the report.
    const std::vector<QStringList> expected = {
        // The table's writer drops blanks between Chinese words.
        {"a：N1ke 运动鞋男款", "需复核", "nike", "未启用", "变形", "N1ke"},
        {"b：Disney 公主裙", "高风险", "disney", "未启用", "精确", "Disney"},
        {"c：marvellous handmade mug, \"gift\"", "未命中", "", "未启用", "", ""},
        {"star_wars_01：Lamp for kids", "需复核", "star wars", "未启用", "变形", "star_wars"},
        {"d：耐克风格跑鞋，Godzila 图案", "需复核", "nike;godzilla", "未启用", "变形;近似",
         "耐克;Godzila"},
        {"e：'=1+1 summer dress", "未命中", "", "未启用", "", ""},
    };
    EXPECT_EQ(rows, expected);
    // Rows of text have no image to send, so even the hits go without a review.
    EXPECT_EQ(relay.server.request_count(), 0u);
    EXPECT_EQ(job.logs_starting(QStringLiteral("已读取 6 条文本：")).size(), 1);
    EXPECT_EQ(job.statuses().back(), (StatusUpdate{"检测 6/6", 95}));
}

TEST_F(TroListing, TextFilesGiveOneEntryPerLine) {
    const struct {
        const char* label;
        QByteArray bytes;
    } cases[] = {
        {"utf-8 with CR LF", "Disney 公主裙\r\n\r\n  p o k e m o n 卡套  \r\nplain mug\r\n"},
        {"utf-8 with BOM",
         "\xEF\xBB\xBF"
         "Disney 公主裙\n\np o k e m o n 卡套\nplain mug"},
        // In GB18030 (Qt without ICU has no encoder for it).
        {"gb18030",
         "Disney \xB9\xAB\xD6\xF7\xC8\xB9\n\np o k e m o n \xBF\xA8\xCC\xD7\nplain mug\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Removes the report of the case before, as report_rows() accepts only one.
        QDir(out).removeRecursively();
        const QString path = relay.dir.filePath(QStringLiteral("titles.TXT"));
        write(path, c.bytes);
        run(path, DEFAULT_KEYWORDS, QStringLiteral("否"));
        // The keyword is "Pokémon" with an accent and the title spells it with a plain "e" and
        // blanks between the letters; it still counts as a disguised hit, reported under the
        // keyword's own spelling.
        const std::vector<QStringList> expected = {
            {"第1行：Disney 公主裙", "高风险", "disney", "未启用", "精确", "Disney"},
            {"第3行：p o k e m o n 卡套", "需复核", "pokémon", "未启用", "变形", "p o k e m o n"},
            {"第4行：plain mug", "未命中", "", "未启用", "", ""},
        };
        EXPECT_EQ(report_rows(), expected);
    }
}

// A file that is not a table or a text file, in a folder or on its own, is
// a file name to check, and its image is reviewed.
TEST_F(TroListing, AFolderOfDisguisedNames) {
    // The files' bytes are no images, so only the names can give the hits. The table's content
    // names Disney, which must not count inside a folder.
    const QString in = relay.dir.filePath(QStringLiteral("scan"));
    write(QDir(in).filePath(QStringLiteral("N1ke_shoe.png")), "x");
    write(QDir(in).filePath(QStringLiteral("p-o-k-e-m-o-n.gif")), "x");
    write(QDir(in).filePath(QStringLiteral("titles.csv")), "a,Disney\r\n");
    run(in, DEFAULT_KEYWORDS, QStringLiteral("否"));
    // Keyed by file name, so neither the folder part of the path nor the order of the rows
    // matters. A missing row gives an empty list and fails its comparison.
    std::map<QString, QStringList> keyed;
    for (const QStringList& row : report_rows()) {
        keyed[QFileInfo(row.value(0)).fileName()] = row.mid(1);
    }
    EXPECT_EQ(keyed[QStringLiteral("N1ke_shoe.png")],
              (QStringList{"需复核", "nike", "高风险", "变形", "N1ke"}));
    EXPECT_EQ(keyed[QStringLiteral("p-o-k-e-m-o-n.gif")],
              (QStringList{"需复核", "pokémon", "未启用", "变形", "p-o-k-e-m-o-n"}));
    EXPECT_EQ(keyed[QStringLiteral("titles.csv")], (QStringList{"未命中", "", "未启用", "", ""}))
        << "a table inside a folder is a file like any other";
    // The one request is for the .png; the .gif is a hit as well but is not sent, which is why its
    // row says "未启用".
    EXPECT_EQ(relay.server.request_count(), 1u);
}

TEST_F(TroListing, TheLibraryIsReadAtEachScanWhenTheFormAsksForIt) {
    const QString titles = relay.dir.filePath(QStringLiteral("titles.txt"));
    write(titles, "Bluey 毛绒玩具\n哥斯拉 手办\nNike 袜子\n");
    // The fourth line has no term before "|", so three terms are left. Nike stands here and in the
    // form's keywords, and has to give one hit, not two.
    library(
        "# 词库\n"
        "[影视动漫角色]\n"
        "Bluey\n"
        "| 没有词\n"
        "Godzilla | 哥斯拉\n"
        "Nike | 耐克\n");

    // With the library, 哥斯拉 is reported as godzilla, the term it is an alias of. Without it the
    // first two titles are no hits, while Nike still is one through the form's keywords. The
    // broken line is logged before the count of terms.
    const struct {
        const char* use_library;
        std::vector<QStringList> rows;
        QStringList logs;
    } cases[] = {
        {"是",
         {
             {"第1行：Bluey 毛绒玩具", "高风险", "bluey", "未启用", "精确", "Bluey"},
             {"第2行：哥斯拉 手办", "需复核", "godzilla", "未启用", "变形", "哥斯拉"},
             {"第3行：Nike 袜子", "高风险", "nike", "未启用", "精确", "Nike"},
         },
         {"词库第4行无法读取：“|”前缺少词语：| 没有词",
          QStringLiteral("已读取词库：%1，共 3 个词")
              .arg(QDir::toNativeSeparators(tro_keyword_library_path(config)))}},
        {"否",
         {
             {"第1行：Bluey 毛绒玩具", "未命中", "", "未启用", "", ""},
             {"第2行：哥斯拉 手办", "未命中", "", "未启用", "", ""},
             {"第3行：Nike 袜子", "高风险", "nike", "未启用", "精确", "Nike"},
         },
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.use_library);
        QDir(out).removeRecursively();
        // A new job for each case, so its log holds this scan's lines only.
        ListingJob fresh{out, relay, config};
        tro_scan(fresh, FieldValues{{QStringLiteral("input"), titles},
                                    {QStringLiteral("output"), out},
                                    {QStringLiteral("prompt"), DEFAULT_KEYWORDS},
                                    {QStringLiteral("use_library"), c.use_library}});
        EXPECT_EQ(report_rows(), c.rows);
        QStringList library_logs;
        for (const QString& line : fresh.logs()) {
            // Collects whatever line mentions the library, so the case "否" also shows that nothing
            // is logged about it.
            if (line.contains(QStringLiteral("词库"))) {
                library_logs.append(line);
            }
        }
        EXPECT_EQ(library_logs, c.logs);
    }

    // An edit counts from the next scan on.
    library("Nike | 耐克 | N I K E\nBluey\n");
    QDir(out).removeRecursively();
    run(titles);
    const std::vector<QStringList> rows = report_rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[1].value(1), QStringLiteral("未命中"));
}

TEST_F(TroListing, AMissingOrUnreadableLibraryCostsItsTermsNotTheScan) {
    const QString titles = relay.dir.filePath(QStringLiteral("titles.txt"));
    write(titles, "Nike 袜子\n");
    const QString path = QDir::toNativeSeparators(tro_keyword_library_path(config));
    // No library has been written yet in this test, so the first scan meets a missing file.
    run(titles);
    EXPECT_EQ(job.logs_starting(QStringLiteral("词库文件不存在：")),
              QStringList{QStringLiteral("词库文件不存在：%1，本次只按风险关键词检测").arg(path)});
    EXPECT_EQ(report_rows().size(), 1u);

    QDir(out).removeRecursively();
    // Makes a folder under the library's file name: the path exists but cannot be read as a file,
    // which takes another branch than a missing one.
    ASSERT_TRUE(QDir().mkpath(tro_keyword_library_path(config)));
    ListingJob folder_job{out, relay, config};
    tro_scan(folder_job, FieldValues{{QStringLiteral("input"), titles},
                                     {QStringLiteral("output"), out},
                                     {QStringLiteral("prompt"), DEFAULT_KEYWORDS},
                                     {QStringLiteral("use_library"), QStringLiteral("是")}});
    // Only the beginning and the end of the line are checked; what stands between them is left
    // open.
    const QStringList failed = folder_job.logs_starting(QStringLiteral("无法读取文件 ") + path);
    ASSERT_EQ(failed.size(), 1);
    EXPECT_TRUE(failed.first().endsWith(QStringLiteral("，本次只按风险关键词检测")));
    EXPECT_EQ(report_rows().size(), 1u);

    // A context without a config folder.
    QDir(out).removeRecursively();
    // A plain RecordingJob, without ListingJob's config folder.
    RecordingJob bare{MODULE, out};
    tro_scan(bare, FieldValues{{QStringLiteral("input"), titles},
                               {QStringLiteral("output"), out},
                               {QStringLiteral("prompt"), DEFAULT_KEYWORDS},
                               {QStringLiteral("use_library"), QStringLiteral("是")}});
    EXPECT_EQ(bare.logs_starting(QStringLiteral("没有 config 文件夹")).size(), 1);
    EXPECT_EQ(report_rows().size(), 1u);
}

// Unlike the library, the input is needed: without it there is nothing to scan, so the scan
// throws.
TEST_F(TroListing, AListingFileThatCannotBeReadFailsBeforeTheReport) {
    const struct {
        const char* name;
        QByteArray bytes;
        const char* reason;
    } cases[] = {
        {"broken.csv", "a,\"never closed\r\n", "无法读取表格 "},
        {"binary.txt", QByteArray("\xFF\xFE\x00\x81\x30\x81", 6), "无法读取文件 "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = relay.dir.filePath(QString::fromUtf8(c.name));
        write(path, c.bytes);
        try {
            run(path);
            ADD_FAILURE() << "the scan went on";
        } catch (const OperationFailed& e) {
            EXPECT_TRUE(e.message().startsWith(QString::fromUtf8(c.reason) +
                                               QDir::toNativeSeparators(path)))
                << e.message().toStdString();
        }
        // The folder may be missing or empty, but it must not hold a started report. That also
        // leaves the next case a clean start.
        EXPECT_FALSE(QDir(out).exists() && !QDir(out).isEmpty());
    }
}

}  // namespace
