// The TRO risk scan: terms, name hits, verdicts and CSV rows as tables; the
// scan of a folder tree with and without a relay client (a fake relay on
// loopback answers the reviews), the report's bytes, progress, a failing
// review, a stop, and the inputs that give a header-only report.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>

#include "backend/errors.h"
#include "desktop_app/jobs/job_errors.h"
#include "desktop_app/tools/tool_support.h"
#include "desktop_app/tools/tro_scan.h"
#include "tests/support/gtest_qt.h"
#include "tests/support/relay_fixture.h"
#include "tests/tools/file_fault_cases.h"
#include "tests/tools/test_collect_images_fixture.h"

using namespace pavro;
using namespace pavro::test_support;

namespace {

const QString MODULE = QStringLiteral("TRO检测");
const QString DEFAULT_KEYWORDS =
    QStringLiteral("Disney, Marvel, Nike, Adidas, Pokémon, Star Wars, Ferrari, BMW, Mercedes");
using Json = nlohmann::ordered_json;

TEST(TroTerms, SplitTrimLowerKeepOrderAndRepeats) {
    const struct {
        QString keywords;
        QStringList terms;
    } cases[] = {
        {DEFAULT_KEYWORDS,
         {"disney", "marvel", "nike", "adidas", "pokémon", "star wars", "ferrari", "bmw",
          "mercedes"}},
        {QStringLiteral("Nike，Adidas"), {"nike，adidas"}},  // the full-width comma does not split
        {QStringLiteral("Nike,nike"), {"nike", "nike"}},
        {QStringLiteral("A\r\nB\nC"), {"a", "b", "c"}},
        {QStringLiteral("  , \n ,,\t"), {}},
        {QStringLiteral("POKÉMON\u3000"), {"pokémon"}},
        {QString(), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keywords.toStdString());
        EXPECT_EQ(tro_terms(c.keywords), c.terms);
    }
}

// The terms that the exact check finds in a file name.
QStringList exact_hits(const QString& keywords, const QString& name) {
    std::vector<TroTerm> terms;
    for (const QString& term : tro_terms(keywords)) {
        terms.push_back({term, {}, {}});
    }
    QStringList hits;
    for (const TroHit& hit : TroMatcher(terms).match(name, TroSource::FileName)) {
        if (hit.kind == TroHitKind::Exact) {
            hits.append(hit.term);
        }
    }
    return hits;
}

TEST(TroHits, TermsFoundInTheLowerCasedName) {
    const struct {
        QString keywords;
        QString name;
        QStringList hits;
    } cases[] = {
        {DEFAULT_KEYWORDS, QStringLiteral("Nike_shoe.PNG"), {"nike"}},
        {QStringLiteral("nike,NIKE"), QStringLiteral("nike.png"), {"nike", "nike"}},
        {QStringLiteral("bmw,png"), QStringLiteral("BMW-car.png"), {"bmw", "png"}},
        {QStringLiteral("Nike，Adidas"), QStringLiteral("Nike.png"), {}},
        {QStringLiteral("Nike，Adidas"), QStringLiteral("nike，adidas.jpg"), {"nike，adidas"}},
        {DEFAULT_KEYWORDS, QStringLiteral("POKÉMON card.jpg"), {"pokémon"}},
        {QString(), QStringLiteral("Disney.png"), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.toStdString());
        EXPECT_EQ(exact_hits(c.keywords, c.name), c.hits);
    }
}

TEST(TroVerdict, NameHitsFirstThenTheAnswer) {
    const struct {
        QStringList hits;
        const char* answer;
        const char* verdict;
    } cases[] = {
        {{"nike"}, "未发现明显风险", "高风险"},
        {{"nike"}, "未启用", "高风险"},
        {{}, "高风险", "需复核"},
        {{}, "疑似风险", "需复核"},
        {{}, "未发现明显风险", "未命中"},
        {{}, "安全", "未命中"},
        {{}, "", "未命中"},
        {{}, "未启用", "未命中"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        EXPECT_EQ(tro_verdict(c.hits, QString::fromUtf8(c.answer)), QString::fromUtf8(c.verdict));
    }
}

// A CSV reader for the report: fields in double quotes may hold anything,
// rows end in CR LF.
std::vector<QStringList> parse_csv(const QString& text) {
    std::vector<QStringList> rows;
    QStringList row;
    QString field;
    bool quoted = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        if (quoted) {
            if (c == u'"' && i + 1 < text.size() && text.at(i + 1) == u'"') {
                field += u'"';
                ++i;
            } else if (c == u'"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == u'"') {
            quoted = true;
        } else if (c == u',') {
            row.append(field);
            field.clear();
        } else if (c == u'\r' && i + 1 < text.size() && text.at(i + 1) == u'\n') {
            row.append(field);
            rows.push_back(row);
            row.clear();
            field.clear();
            ++i;
        } else {
            field += c;
        }
    }
    EXPECT_TRUE(field.isEmpty() && row.isEmpty()) << "the last row does not end in CR LF";
    return rows;
}

// A job whose relay client talks to the fixture's fake relay.
class RelayJob : public RecordingJob {
  public:
    RelayJob(QString output_dir, RelayFixture& relay, RelayRecord record)
        : RecordingJob(MODULE, std::move(output_dir)), _relay(relay), _record(std::move(record)) {}
    JobApi api() override {
        ++api_calls;
        JobApi api;
        api.client = _relay.client(_record);
        api.relay = _record;
        return api;
    }
    // Set to stop the job after this many status updates.
    int stop_after = -1;
    void ui_status(const QString& text, int value) override {
        RecordingJob::ui_status(text, value);
        if (stop_after >= 0 && static_cast<int>(statuses().size()) >= stop_after) {
            stop = true;
        }
    }

  private:
    RelayFixture& _relay;
    RelayRecord _record;
};

std::string chat_answer(const std::string& content) {
    return Json{{"choices", {{{"message", {{"content", content}}}}}}}.dump();
}

// The image bytes a review request carries; "<none>" when the message is text only.
std::string attached_bytes(const Json& body) {
    const Json& content = body["messages"][0]["content"];
    if (content.is_string()) {
        return "<none>";
    }
    const std::string url = content[1]["image_url"]["url"].get<std::string>();
    const auto comma = url.find(',');
    return QByteArray::fromBase64(QByteArray::fromStdString(url.substr(comma + 1))).toStdString();
}

class TroScan : public ::testing::Test {
  protected:
    RelayFixture relay;
    QString in = relay.dir.filePath(QStringLiteral("scan"));
    QString out = relay.dir.filePath(QStringLiteral("reports"));
    RecordingJob plain_job{MODULE, relay.dir.filePath(QStringLiteral("default_out"))};
    RelayJob relay_job{out, relay, RelayRecord{{"name", "r"}, {"chat_model", "risk-model"}}};

    void SetUp() override { ASSERT_TRUE(QDir().mkpath(in)); }

    // A file below the scanned folder holding its own name as bytes.
    QString file(const QString& relative) {
        const QString path = QDir(in).filePath(relative);
        EXPECT_TRUE(QDir().mkpath(QFileInfo(path).path()));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QFileInfo(path).fileName().toUtf8());
        return path;
    }
    QString folder(const QString& relative) {
        const QString path = QDir(in).filePath(relative);
        EXPECT_TRUE(QDir().mkpath(path));
        return path;
    }
    QString run(JobContext& job, const QString& keywords = DEFAULT_KEYWORDS,
                const QString& input = {}) {
        return tro_scan(job, FieldValues{{QStringLiteral("input"), input.isEmpty() ? in : input},
                                         {QStringLiteral("output"), out},
                                         {QStringLiteral("prompt"), keywords}});
    }
    // The one report in `folder`, checked for its name, BOM and header; its data rows.
    std::vector<QStringList> report_rows(const QString& folder_path, const QString& result = {}) {
        const QStringList reports =
            QDir(folder_path).entryList({QStringLiteral("TRO检测_*.csv")}, QDir::Files, QDir::Time);
        EXPECT_FALSE(reports.isEmpty());
        if (reports.isEmpty()) {
            return {};
        }
        static const QRegularExpression NAME(QStringLiteral(R"(\ATRO检测_\d{8}_\d{6}\.csv\z)"));
        EXPECT_TRUE(NAME.match(reports.first()).hasMatch()) << reports.first().toStdString();
        const QString path = QDir(folder_path).filePath(reports.first());
        if (!result.isEmpty()) {
            EXPECT_EQ(result,
                      QStringLiteral("检测完成，报告：%1")
                          .arg(QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath())));
        }
        const QByteArray bytes = read_file(path);
        EXPECT_TRUE(bytes.startsWith("\xEF\xBB\xBF"));
        std::vector<QStringList> rows = parse_csv(QString::fromUtf8(bytes.mid(3)));
        EXPECT_FALSE(rows.empty());
        if (rows.empty()) {
            return {};
        }
        EXPECT_EQ(rows.front(), TRO_REPORT_HEADER);
        rows.erase(rows.begin());
        return rows;
    }
    // Rows keyed by the path column: the verdict, the hits and the answer.
    // How each hit was found comes with each hit.
    static std::map<QString, QStringList> by_path(const std::vector<QStringList>& rows) {
        std::map<QString, QStringList> keyed;
        for (const QStringList& row : rows) {
            EXPECT_EQ(row.size(), 6);
            EXPECT_EQ(row.value(4).split(u';').size(), row.value(2).split(u';').size());
            EXPECT_EQ(row.value(5).split(u';').size(), row.value(2).split(u';').size());
            keyed[row.value(0)] = row.mid(1, 3);
        }
        return keyed;
    }
    static QString native(const QString& path) { return QDir::toNativeSeparators(path); }
};

TEST_F(TroScan, WithoutAClientNamesAloneDecideAndEveryEntryHasARow) {
    const QString nike = file(QStringLiteral("Nike_shoe.PNG"));
    const QString hidden = file(QStringLiteral(".disney-hidden.jpg"));
    const QString sub = folder(QStringLiteral("Marvel heroes"));
    const QString inner = file(QStringLiteral("Marvel heroes/plain.webp"));
    const QString deep = file(QStringLiteral("Marvel heroes/deeper/bmw,x.gif"));

    const QString result = run(plain_job);
    const std::vector<QStringList> rows = report_rows(out, result);
    ASSERT_EQ(rows.size(), 6u);
    const std::map<QString, QStringList> expected = {
        {native(nike), {"高风险", "nike", "未启用"}},
        {native(hidden), {"高风险", "disney", "未启用"}},
        {native(sub), {"高风险", "marvel", "未启用"}},
        {native(inner), {"未命中", "", "未启用"}},  // the folder part is not searched
        {native(QFileInfo(deep).path()), {"未命中", "", "未启用"}},
        {native(deep), {"高风险", "bmw", "未启用"}},
    };
    EXPECT_EQ(by_path(rows), expected);
    // Depth first: the top level, then the subfolder's entries, then its subfolder's.
    const std::set<QString> top{rows[0].value(0), rows[1].value(0), rows[2].value(0)};
    EXPECT_EQ(top, (std::set<QString>{native(nike), native(hidden), native(sub)}));
    EXPECT_EQ(rows[5].value(0), native(deep));

    const std::vector<StatusUpdate> statuses = {{"检测 1/6", 15}, {"检测 2/6", 31},
                                                {"检测 3/6", 47}, {"检测 4/6", 63},
                                                {"检测 5/6", 79}, {"检测 6/6", 95}};
    EXPECT_EQ(plain_job.statuses(), statuses);
}

TEST_F(TroScan, TheClientReviewsTheFourImageSuffixesAndFoldersNamedLikeThem) {
    file(QStringLiteral("Nike_shoe.PNG"));
    file(QStringLiteral("cat.jpg"));
    file(QStringLiteral("dog.WEBP"));
    file(QStringLiteral("anim.gif"));
    file(QStringLiteral("scan.bmp"));
    file(QStringLiteral("poster.tif"));
    file(QStringLiteral("notes"));
    file(QStringLiteral(".jpg"));
    const QString album = folder(QStringLiteral("album.jpeg"));
    const std::map<std::string, std::string> answers = {
        {"Nike_shoe.PNG", "未发现明显风险"},
        {"cat.jpg", "疑似风险,\n\"卡通\"角色"},
        {"dog.WEBP", "未发现明显风险"},
        {"<none>", "高风险"},
    };
    relay.server.on("POST", "/v1/chat/completions", [&](const RecordedRequest& request) {
        const Json body = Json::parse(request.body);
        const auto found = answers.find(attached_bytes(body));
        return found == answers.end() ? FakeReply::json("{}", 500)
                                      : FakeReply::json(chat_answer(found->second));
    });

    const std::vector<QStringList> rows = report_rows(out, run(relay_job));
    const auto keyed = by_path(rows);
    const auto row = [&](const char* name) { return keyed.at(native(QDir(in).filePath(name))); };
    EXPECT_EQ(row("Nike_shoe.PNG"), (QStringList{"高风险", "nike", "未发现明显风险"}));
    EXPECT_EQ(row("cat.jpg"), (QStringList{"需复核", "", "疑似风险,\n\"卡通\"角色"}));
    EXPECT_EQ(row("dog.WEBP"), (QStringList{"未命中", "", "未发现明显风险"}));
    EXPECT_EQ(row("album.jpeg"), (QStringList{"需复核", "", "高风险"}));  // sent without image
    for (const char* unreviewed : {"anim.gif", "scan.bmp", "poster.tif", "notes", ".jpg"}) {
        EXPECT_EQ(row(unreviewed), (QStringList{"未命中", "", "未启用"})) << unreviewed;
    }

    const auto requests = relay.server.requests();
    ASSERT_EQ(requests.size(), 4u);
    for (const RecordedRequest& request : requests) {
        const Json body = Json::parse(request.body);
        EXPECT_EQ(body["model"], "risk-model");
        const Json& content = body["messages"][0]["content"];
        const std::string prompt = content.is_string() ? content.get<std::string>()
                                                       : content[0]["text"].get<std::string>();
        EXPECT_EQ(prompt, TRO_REVIEW_PROMPT.toStdString());
    }
    EXPECT_EQ(relay_job.api_calls.load(), 1);
    EXPECT_TRUE(QFileInfo(album).isDir());
}

// A relay answer, a file name or a keyword can make a cell that a
// spreadsheet would evaluate; the report shows them as text.
TEST_F(TroScan, CellsThatASpreadsheetWouldEvaluateAreWrittenAsText) {
    const QString cmd = file(QStringLiteral("=cmd.png"));
    const QString sum = file(QStringLiteral("sum.jpg"));
    const std::map<std::string, std::string> answers = {
        {"=cmd.png", "=HYPERLINK(\"http://x.test\",\"点我\")"},
        {"sum.jpg", "=1+1"},
    };
    relay.server.on("POST", "/v1/chat/completions", [&](const RecordedRequest& request) {
        return FakeReply::json(chat_answer(answers.at(attached_bytes(Json::parse(request.body)))));
    });
    run(relay_job, QStringLiteral("=cmd"));

    const auto keyed = by_path(report_rows(out));
    EXPECT_EQ(keyed.at(native(cmd)),
              (QStringList{"高风险", "'=cmd", "'=HYPERLINK(\"http://x.test\",\"点我\")"}));
    EXPECT_EQ(keyed.at(native(sum)), (QStringList{"未命中", "", "'=1+1"}));
}

// A report that cannot be written fails the job with the reason in Chinese
// and leaves neither a partial report nor a temporary file.
TEST_F(TroScan, AReportThatCannotBeWrittenFailsTheJobAndLeavesNothing) {
    file(QStringLiteral("nike.png"));
    file(QStringLiteral("two.png"));
    for (const FileFaultCase& c : FILE_FAULT_CASES) {
        SCOPED_TRACE(c.name());
        QDir(out).removeRecursively();
        RecordingJob job{MODULE, out};
        ScopedFileFault fault(c.fault(QStringLiteral(".csv")));
        try {
            run(job);
            ADD_FAILURE() << "the scan did not fail";
        } catch (const OperationFailed& e) {
            EXPECT_TRUE(e.message().startsWith(
                QStringLiteral("无法写入文件 %1").arg(native(QDir(out).filePath("TRO检测_")))))
                << e.message().toStdString();
            EXPECT_TRUE(e.message().endsWith(QStringLiteral(".csv：") + c.reason))
                << e.message().toStdString();
        }
        EXPECT_TRUE(fault.fired());
        EXPECT_TRUE(all_entries(out).isEmpty());
        if (c.step == FileStep::Open) {
            EXPECT_TRUE(job.statuses().empty());  // before the first entry
        }
    }
}

// The scan ended by a stop: the rows that cannot be put in place are logged,
// the report keeps what it held, whole, and the job still ends as stopped.
TEST_F(TroScan, AReportLostAtAStopIsLogged) {
    file(QStringLiteral("one.gif"));
    file(QStringLiteral("two.gif"));
    RelayJob job{out, relay, RelayRecord{{"name", "r"}}};
    job.stop_after = 1;
    // The header alone goes through; the first version with a row does not.
    const qsizetype header = 3 + csv_row(TRO_REPORT_HEADER).size();
    ScopedFileFault fault({FileStep::Write, header, ENOSPC, QStringLiteral(".csv")});
    EXPECT_THROW(run(job), JobInterrupted);
    EXPECT_TRUE(fault.fired());
    const QStringList lost = job.logs_starting(QStringLiteral("无法写入文件"));
    ASSERT_EQ(lost.size(), 1);
    EXPECT_TRUE(lost.first().endsWith(QStringLiteral(".csv：磁盘空间不足")));
    EXPECT_TRUE(report_rows(out).empty());
    EXPECT_EQ(all_entries(out).size(), 1);
}

// However the scan ends while the process lives on, the report holds every
// row done: after a stop or any other failure on the way (here the status
// line's).
TEST_F(TroScan, EveryEndingKeepsTheRowsDone) {
    for (const char* name : {"one.png", "two.png", "three.png", "four.png"}) {
        file(QString::fromUtf8(name));
    }
    class FailingStatus : public RelayJob {
      public:
        using RelayJob::RelayJob;
        void ui_status(const QString& text, int value) override {
            RelayJob::ui_status(text, value);
            if (statuses().size() == 2) {
                throw std::runtime_error("状态栏已关闭");
            }
        }
    };
    const FakeReply fine = FakeReply::json(chat_answer("未发现明显风险"));
    const struct {
        const char* label;
        std::vector<FakeReply> replies;
        int stop_after;
        bool failing_status;
    } cases[] = {
        {"stop", {fine}, 2, false},
        {"other failure", {fine}, -1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        QDir(out).removeRecursively();
        relay.server.on("POST", "/v1/chat/completions", c.replies);
        std::unique_ptr<RelayJob> job =
            c.failing_status
                ? std::make_unique<FailingStatus>(out, relay, RelayRecord{{"name", "r"}})
                : std::make_unique<RelayJob>(out, relay, RelayRecord{{"name", "r"}});
        job->stop_after = c.stop_after;
        EXPECT_ANY_THROW(run(*job));
        const std::vector<QStringList> rows = report_rows(out);
        ASSERT_EQ(rows.size(), 2u);
        for (const QStringList& row : rows) {
            EXPECT_EQ(row.mid(1, 3), (QStringList{"未命中", "", "未发现明显风险"}));
        }
        EXPECT_EQ(all_entries(out).size(), 1);  // and no temporary file
    }
}

// While the scan runs, the report on the disk is replaced by one with the
// rows done so far once the pace's interval has passed (here the time is the
// reviews': each takes `seconds`), so a review slower than the interval is
// followed by its own replacement. What the disk held as each row ended:
TEST_F(TroScan, TheReportOnTheDiskGrowsAsTheScanGoes) {
    for (const char* name : {"1.png", "2.png", "3.png", "4.png", "5.png", "6.png"}) {
        file(QString::fromUtf8(name));
    }
    relay.server.on("POST", "/v1/chat/completions", FakeReply::json(chat_answer("未发现明显风险")));
    class WatchingJob : public RelayJob {
      public:
        using RelayJob::RelayJob;
        std::function<int()> rows_on_disk;
        std::vector<int> seen;
        void ui_status(const QString& text, int value) override {
            RelayJob::ui_status(text, value);
            seen.push_back(rows_on_disk());
        }
    };
    const struct {
        int seconds;
        std::vector<int> seen;
    } cases[] = {
        {1, {0, 2, 2, 4, 4, 6}},
        {3, {1, 2, 3, 4, 5, 6}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        QDir(out).removeRecursively();
        const std::size_t before = relay.server.request_count();
        WatchingJob job{out, relay, RelayRecord{{"name", "r"}}};
        job.rows_on_disk = [&] { return static_cast<int>(report_rows(out).size()); };
        TroReportPacing pacing;
        pacing.interval = std::chrono::seconds(2);
        pacing.now = [&] {
            const auto reviews = static_cast<int>(relay.server.request_count() - before);
            return std::chrono::steady_clock::time_point(std::chrono::seconds(reviews * c.seconds));
        };
        tro_scan_paced(job,
                       FieldValues{{QStringLiteral("input"), in},
                                   {QStringLiteral("output"), out},
                                   {QStringLiteral("prompt"), DEFAULT_KEYWORDS}},
                       pacing);
        EXPECT_EQ(job.seen, c.seen);
        EXPECT_EQ(report_rows(out).size(), 6u);
    }
}

// A replacement on the way that fails (a spreadsheet holding the report
// open, a full disk) costs no row: it is logged, the scan goes on, and the
// next replacement writes what the failed one could not.
TEST_F(TroScan, AFailedReplacementOnTheWayIsLoggedAndTheScanGoesOn) {
    for (const char* name : {"1.png", "2.png", "3.png", "4.png"}) {
        file(QString::fromUtf8(name));
    }
    relay.server.on("POST", "/v1/chat/completions", FakeReply::json(chat_answer("未发现明显风险")));
    TroReportPacing pacing;
    pacing.interval = std::chrono::seconds(2);
    pacing.now = [&] {
        return std::chrono::steady_clock::time_point(
            std::chrono::seconds(relay.server.request_count()));
    };
    // The header goes through; the replacement after the second row does not.
    const qsizetype header = 3 + csv_row(TRO_REPORT_HEADER).size();
    ScopedFileFault fault({FileStep::Write, header, EBUSY, QStringLiteral(".csv")});
    RelayJob job{out, relay, RelayRecord{{"name", "r"}}};
    const QString result = tro_scan_paced(job,
                                          FieldValues{{QStringLiteral("input"), in},
                                                      {QStringLiteral("output"), out},
                                                      {QStringLiteral("prompt"), DEFAULT_KEYWORDS}},
                                          pacing);
    EXPECT_TRUE(fault.fired());
    const QStringList failed = job.logs_starting(QStringLiteral("无法写入文件"));
    ASSERT_EQ(failed.size(), 1);
    EXPECT_TRUE(failed.first().endsWith(QStringLiteral(".csv：文件正被占用")));
    EXPECT_EQ(report_rows(out, result).size(), 4u);
    EXPECT_EQ(all_entries(out).size(), 1);
}

TEST_F(TroScan, WithEmptyKeywordsTheAnswerAloneDecides) {
    file(QStringLiteral("Disney.png"));
    relay.server.on("POST", "/v1/chat/completions", FakeReply::json(chat_answer("高风险")));
    const auto rows = report_rows(out, run(relay_job, QString()));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].mid(1, 3), (QStringList{"需复核", "", "高风险"}));
}

// A review that fails (the relay answers 500) costs its entry the review,
// not the scan: the entry's row keeps the verdict of its terms and says why
// in its review cell, the scan goes on, and the entry is a failed item. The
// retry reviews exactly that entry into a report of its own and leaves the
// first report as it was.
TEST_F(TroScan, AFailedReviewIsAFailedItemAndARetryReviewsExactlyIt) {
    file(QStringLiteral("one.png"));
    const QString two = file(QStringLiteral("nike two.png"));
    file(QStringLiteral("three.png"));
    std::atomic<int> refusals{1};
    relay.server.on("POST", "/v1/chat/completions", [&](const RecordedRequest& request) {
        if (attached_bytes(Json::parse(request.body)) == "nike two.png" && refusals-- > 0) {
            return FakeReply::json(R"({"error":{"message":"upstream overloaded"}})", 500);
        }
        return FakeReply::json(chat_answer("未发现明显风险"));
    });

    const PartialEnd end = partial_end([&] { run(relay_job); });
    EXPECT_EQ(end.names, QStringList{native(two)});
    EXPECT_EQ(relay_job.failed, QStringList{native(two)});
    EXPECT_EQ(relay_job.counts.done, 2);
    EXPECT_EQ(relay_job.counts.failed, 1);
    const QStringList first_reports =
        QDir(out).entryList({QStringLiteral("TRO检测_*.csv")}, QDir::Files);
    ASSERT_EQ(first_reports.size(), 1);
    const QString first_report = QDir(out).filePath(first_reports.first());
    EXPECT_TRUE(
        end.message.startsWith(QStringLiteral("检测完成，报告：%1；失败 1 项")
                                   .arg(native(QFileInfo(first_report).absoluteFilePath()))))
        << end.message.toStdString();
    const QByteArray first_bytes = read_file(first_report);
    const auto keyed = by_path(report_rows(out));
    ASSERT_EQ(keyed.size(), 3u);
    const QStringList failed_row = keyed.at(native(two));
    EXPECT_EQ(failed_row.mid(0, 2), (QStringList{"高风险", "nike"}));
    EXPECT_TRUE(failed_row.at(2).startsWith(QStringLiteral("复核失败：")))
        << failed_row.at(2).toStdString();
    EXPECT_TRUE(failed_row.at(2).contains(QStringLiteral("upstream overloaded")));
    EXPECT_EQ(keyed.at(native(QDir(in).filePath(QStringLiteral("three.png")))),
              (QStringList{"未命中", "", "未发现明显风险"}));
    EXPECT_EQ(relay_job.statuses().size(), 3u);

    RelayJob retry{out, relay, RelayRecord{{"name", "r"}, {"chat_model", "risk-model"}}};
    retry.retry = relay_job.failed;
    const QString result = run(retry);
    EXPECT_EQ(relay.server.request_count(), 4u);
    EXPECT_EQ(attached_bytes(Json::parse(relay.server.requests().back().body)), "nike two.png");
    EXPECT_TRUE(retry.failed.isEmpty());
    EXPECT_EQ(read_file(first_report), first_bytes);
    const QString second_report = result.mid(QStringLiteral("检测完成，报告：").size());
    EXPECT_NE(QFileInfo(second_report).fileName(), first_reports.first());
    const auto rows = parse_csv(QString::fromUtf8(read_file(second_report).mid(3)));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1],
              (QStringList{native(two), "高风险", "nike", "未发现明显风险", "精确", "nike"}));

    // An entry that has gone leaves nothing to retry.
    QFile::remove(two);
    RelayJob gone{out, relay, RelayRecord{{"name", "r"}}};
    gone.retry = relay_job.failed;
    on_failure<OperationFailed>(
        [&] { run(gone); },
        [](const OperationFailed& e) { EXPECT_EQ(e.message(), NOTHING_LEFT_TO_RETRY); });
    EXPECT_EQ(relay.server.request_count(), 4u);
}

TEST_F(TroScan, AStopEndsTheScanAtTheNextEntryAndKeepsItsRows) {
    file(QStringLiteral("one.png"));
    file(QStringLiteral("two.png"));
    file(QStringLiteral("three.png"));
    relay.server.on("POST", "/v1/chat/completions", FakeReply::json(chat_answer("未发现明显风险")));
    relay_job.stop_after = 1;
    EXPECT_THROW(run(relay_job), JobInterrupted);
    EXPECT_EQ(report_rows(out).size(), 1u);
    EXPECT_EQ(relay.server.request_count(), 1u);
}

TEST_F(TroScan, InputsThatGiveAHeaderOnlyReport) {
    const QString empty = folder(QStringLiteral("empty"));
    for (const QString& input : {empty, QDir(in).filePath(QStringLiteral("missing"))}) {
        SCOPED_TRACE(input.toStdString());
        QDir(out).removeRecursively();
        RecordingJob job{MODULE, out};
        const QString result = run(job, DEFAULT_KEYWORDS, input);
        EXPECT_TRUE(report_rows(out, result).empty());
        EXPECT_TRUE(job.statuses().empty());
    }
}

TEST_F(TroScan, ASingleFileGivesOneRowAtNinetyFive) {
    const QString nike = file(QStringLiteral("sub/NIKE.jpeg"));
    file(QStringLiteral("sub/other.png"));
    const auto rows = report_rows(out, run(plain_job, DEFAULT_KEYWORDS, nike));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0], (QStringList{native(nike), "高风险", "nike", "未启用", "精确", "NIKE"}));
    EXPECT_EQ(plain_job.statuses(), (std::vector<StatusUpdate>{{"检测 1/1", 95}}));
}

// A report written into the scanned folder is not in its own list; an
// earlier one is scanned like any other file.
TEST_F(TroScan, AnEarlierReportIsScannedButNotTheOneBeingWritten) {
    const QString earlier = file(QStringLiteral("TRO检测_20000101_000000.csv"));
    out = in;
    const QString result = run(plain_job);
    const QStringList reports = QDir(in).entryList({QStringLiteral("TRO检测_*.csv")}, QDir::Files);
    ASSERT_EQ(reports.size(), 2);
    const QString current =
        QFileInfo(result.mid(QStringLiteral("检测完成，报告：").size())).fileName();
    ASSERT_TRUE(reports.contains(current));
    const auto rows = parse_csv(QString::fromUtf8(read_file(QDir(in).filePath(current)).mid(3)));
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1], (QStringList{native(earlier), "未命中", "", "未启用", "", ""}));
}

TEST_F(TroScan, ALinkToAFolderIsListedButNotEntered) {
    const QString target = folder(QStringLiteral("real"));
    file(QStringLiteral("real/nike.png"));
    const QString link = QDir(in).filePath(QStringLiteral("loop"));
    if (!QFile::link(QFileInfo(in).absoluteFilePath(), link)) {
        GTEST_SKIP() << "no symbolic links here";
    }
    const auto keyed = by_path(report_rows(out, run(plain_job)));
    EXPECT_EQ(keyed.size(), 3u);
    EXPECT_TRUE(keyed.count(native(link)));
    EXPECT_TRUE(keyed.count(native(target)));
}

TEST_F(TroScan, AnOutputFolderThatCannotBeCreatedFailsBeforeAnyEntry) {
    file(QStringLiteral("nike.png"));
    out = QDir(file(QStringLiteral("blocker"))).filePath(QStringLiteral("sub"));
    EXPECT_THROW(run(relay_job), OperationFailed);
    EXPECT_EQ(relay.server.request_count(), 0u);
    EXPECT_TRUE(relay_job.statuses().empty());
}

}  // namespace
