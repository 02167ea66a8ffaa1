// The image-to-text job against a loopback fake relay: the result table
// written, resumed and kept intact, input selection, the thread bound, item
// failures, stop, the demonstration, and the table's CSV reading and writing.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QStringEncoder>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#ifdef __linux__
#include <pthread.h>
#endif

#include "backend/errors.h"
#include "desktop_app/jobs/job_errors.h"
#include "desktop_app/tools/dispatch.h"
#include "desktop_app/tools/image_to_text.h"
#include "desktop_app/tools/tool_support.h"
#include "tests/support/gtest_qt.h"
#include "tests/support/relay_fixture.h"
#include "tests/tools/file_fault_cases.h"
#include "tests/tools/rewrite_counter.h"
#include "tests/tools/test_collect_images_fixture.h"

using namespace pavro;
using namespace pavro::test_support;
using Json = nlohmann::ordered_json;
using Row = ImageToTextTable::Row;

namespace pavro {
// The same function is defined in test_image_text_table.cpp; being inline, the two identical
// definitions may be linked into one program. It stands in the named namespace because GoogleTest
// looks it up by the type of the argument.
inline void PrintTo(const ImageToTextTable::Row& row, std::ostream* out) {
    *out << '{' << row.name.toStdString() << " | " << row.result.toStdString() << '}';
}
}  // namespace pavro

namespace {

const QString CHAT = QStringLiteral("/v1/chat/completions");
const QByteArray BOM("\xEF\xBB\xBF");
const QString NO_IMAGE =
    QStringLiteral("未找到可处理的图片，请选择 PNG、JPG、JPEG、WEBP 或 BMP 文件。");

// Builds the smallest chat completion the tests need: one choice whose message content is the
// text. An empty text still makes a well-formed reply with status and body, which the job has to
// report as a missing result.
FakeReply answer(const std::string& text) {
    Json message;
    message["content"] = text;
    Json choice;
    choice["message"] = message;
    Json body;
    body["choices"] = Json::array();
    body["choices"].push_back(choice);
    return FakeReply::json(body.dump());
}

// The bytes of the image a chat request carries.
std::string image_of(const RecordedRequest& request) {
    const Json body = Json::parse(request.body);
    // The first content part is the prompt, the second the image as a data URL. Everything after
    // the first comma is base64, so a URL ending in ",YQ==" gives back "a", the content of a.png.
    const std::string url = body["messages"][0]["content"][1]["image_url"]["url"];
    return QByteArray::fromBase64(QByteArray::fromStdString(url.substr(url.find(',') + 1)))
        .toStdString();
}

// A job whose relay is the fake one, noting which threads sent the images.
class RelayJob : public RecordingJob {
  public:
    // The relay is held by reference and must outlive the job; the record is the job's own copy,
    // so a test can give each job other model settings.
    RelayJob(RelayFixture& relay, QString output_dir, Json record)
        : RecordingJob(QStringLiteral("AI图生文"), std::move(output_dir)),
          _relay(relay),
          _record(std::move(record)) {}

    JobApi api() override {
        ++api_calls;
        return {_relay.client(_record), _record};
    }
    // The job logs "处理图片" on the thread that sends the image, and the tests count threads by that.
    // Other messages, such as "图片 #2 处理成功", do not match the prefix. The sets drop repeats, so one
    // thread that sends several images counts once.
    void log(const QString& message) override {
        if (message.startsWith(QStringLiteral("处理图片"))) {
            std::lock_guard lock(_threads_mutex);
            _senders.insert(std::this_thread::get_id());
#ifdef __linux__
            // Linux thread names have at most 15 characters and a terminating zero, so this buffer
            // holds any of them; pthread_getname_np() fails when given less than 16 bytes.
            char name[32] = {};
            pthread_getname_np(pthread_self(), name, sizeof name);
            _sender_names.insert(QString::fromUtf8(name));
#endif
        }
        RecordingJob::log(message);
    }
    std::size_t sender_count() {
        std::lock_guard lock(_threads_mutex);
        return _senders.size();
    }
    std::set<QString> sender_names() {
        std::lock_guard lock(_threads_mutex);
        return _sender_names;
    }

  private:
    RelayFixture& _relay;
    Json _record;
    // Guards both sets below, which the sending threads fill while they run and the test reads
    // through the two getters.
    std::mutex _threads_mutex;
    std::set<std::thread::id> _senders;
    std::set<QString> _sender_names;
};

std::vector<Row> rows_of(const QString& path) {
    ImageToTextTable table(path);
    table.load();
    return table.rows();
}

// The return type must be void, since ASSERT_TRUE leaves the function with a plain return. A
// failed assertion ends this helper and not the calling test. The file is closed on return, so the
// bytes are on disk for whatever reads the path next.
void write_bytes(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(bytes);
}

class ImageToText : public ::testing::Test {
  protected:
    // Must stay the first member: the paths below are built from its folder while the fixture is
    // constructed, and done is built from in. GoogleTest makes a new fixture for each test, so no
    // table, image or request count passes from one test to another.
    RelayFixture relay;
    QString in = relay.dir.filePath(QStringLiteral("in"));
    QString done = QDir(in).filePath(QStringLiteral("已读取"));
    QString target = relay.dir.filePath(QStringLiteral("tables/结果.csv"));
    QString home_output = relay.dir.filePath(QStringLiteral("output"));
    Json record = {{"chat_model", "gpt-4o-mini"}, {"vision_model", "vision-x"}};
    // Answers by image bytes; any other image is described as "描述 {bytes}".
    std::map<std::string, FakeReply> replies;
    // Runs on the server's thread before an image is answered.
    std::function<void(const std::string&)> before_answer;

    void SetUp() override {
        QDir().mkpath(in);
        // The reply is looked up when a request arrives, so a test can change replies between two
        // runs without registering the handler again. The handler runs on the server's thread; the
        // tests here set replies and before_answer before they start a run.
        relay.server.on("POST", CHAT.toStdString(),
                        FakeHttpServer::Handler([this](const RecordedRequest& request) {
                            const std::string image = image_of(request);
                            if (before_answer) {
                                before_answer(image);
                            }
                            const auto known = replies.find(image);
                            return known != replies.end() ? known->second : answer("描述 " + image);
                        }));
    }

    // An image file whose bytes are its name without suffix.
    QString image(const QString& name, const QString& folder = {}) {
        const QString path = QDir(folder.isEmpty() ? in : folder).filePath(name);
        // The content is no real picture. The handler recognises an image by these bytes, so the
        // job has to send the file unchanged: a.png carries "a" and is answered with "描述 a".
        write_bytes(path, QFileInfo(name).completeBaseName().toUtf8());
        return path;
    }
    std::unique_ptr<RelayJob> job() {
        return std::make_unique<RelayJob>(relay, home_output, record);
    }
    // An empty input or output stands for the fixture's own folder or table, so the form's own
    // defaults cannot be reached through this helper; the test for them calls image_to_text()
    // itself. With the default of one thread the images are sent one after another, in the order
    // of their numbers.
    QString run(JobContext& job, const QString& threads = QStringLiteral("1"),
                const QString& output = {}, const QString& input = {},
                const QString& chat_model = {}) {
        return image_to_text(
            job, FieldValues{{QStringLiteral("input"), input.isEmpty() ? in : input},
                             {QStringLiteral("output"), output.isEmpty() ? target : output},
                             {QStringLiteral("threads"), threads},
                             {QStringLiteral("chat_model"), chat_model},
                             {QStringLiteral("prompt"), QStringLiteral("写标题")}});
    }
    // Counts from the start of the test over all its jobs, not for the latest run alone.
    std::size_t requests() const { return relay.server.requests_to(CHAT.toStdString()).size(); }
};

TEST_F(ImageToText, RunsTheDemonstrationWithoutAClientAlsoWhenDispatched) {
    // A plain RecordingJob has no relay client, which is what leads to the demonstration. It must
    // leave the disk alone: no table appears and a.png stays in the input folder.
    RecordingJob demo(QStringLiteral("AI图生文"), home_output);
    image(QStringLiteral("a.png"));
    EXPECT_EQ(run(demo), QStringLiteral("演示任务完成；配置真实中转与 API Key 后将调用实际接口。"));
    EXPECT_EQ(demo.demos(), QStringList{QStringLiteral("图生文")});
    EXPECT_EQ(demo.statuses().size(), 12u);
    EXPECT_FALSE(QFileInfo::exists(target));
    EXPECT_TRUE(QFileInfo::exists(QDir(in).filePath(QStringLiteral("a.png"))));
    RecordingJob dispatched(QStringLiteral("AI图生文"), home_output);
    tool_for_module(QStringLiteral("AI图生文"))(dispatched,
                                                FieldValues{{QStringLiteral("input"), in}});
    EXPECT_EQ(dispatched.demos(), QStringList{QStringLiteral("图生文")});
    EXPECT_EQ(requests(), 0u);
}

TEST_F(ImageToText, FirstRunWritesTheTableAndTheNextResumes) {
    // Created as b, then A, yet numbered A first: the order comes from the names. The upper-case
    // suffix counts as an image, while notes.txt and the picture in the subfolder are neither sent
    // nor moved.
    image(QStringLiteral("b.png"));
    image(QStringLiteral("A.JPG"));
    image(QStringLiteral("notes.txt"));
    image(QStringLiteral("d.png"), QDir(in).filePath(QStringLiteral("sub")));
    auto first = job();
    EXPECT_EQ(run(*first),
              QStringLiteral("图生文完成，结果已保存：") + QDir::toNativeSeparators(target));
    EXPECT_EQ(first->logs().first(),
              QStringLiteral("开始图生文：共 2 张图片，模型：vision-x，并发：1，输出：%1")
                  .arg(QDir::toNativeSeparators(target)));
    EXPECT_EQ(
        first->logs_starting(QStringLiteral("处理图片")),
        (QStringList{QStringLiteral("处理图片 #1：A.JPG"), QStringLiteral("处理图片 #2：b.png")}));
    EXPECT_EQ(first->logs_starting(QStringLiteral("图片 #2")),
              QStringList{QStringLiteral("图片 #2 处理成功：b.png，已移动到：%1")
                              .arg(QDir::toNativeSeparators(
                                  QDir(done).filePath(QStringLiteral("b.png"))))});
    EXPECT_EQ(first->statuses(),
              (std::vector<StatusUpdate>{{QStringLiteral("图生文 1/2，并发 1"), 60},
                                         {QStringLiteral("图生文 2/2，并发 1"), 95}}));
    EXPECT_EQ(file_bytes(target),
              BOM + QStringLiteral("图片文件,识别结果\r\nA,描述 A\r\nb,描述 b\r\n").toUtf8());
    EXPECT_EQ(file_names(done), (QStringList{QStringLiteral("A.JPG"), QStringLiteral("b.png")}));
    EXPECT_EQ(file_names(in), QStringList{QStringLiteral("notes.txt")});
    EXPECT_EQ(file_names(QDir(in).filePath(QStringLiteral("sub"))),
              QStringList{QStringLiteral("d.png")});
    const Json sent = Json::parse(relay.server.requests_to(CHAT.toStdString()).front().body);
    EXPECT_EQ(sent["model"], "vision-x");
    EXPECT_EQ(sent["messages"][0]["content"][0]["text"], "写标题");

    image(QStringLiteral("c.webp"));
    // Nothing but the disk links the two jobs. The first two images have left the input folder, so
    // c.webp is the one image found, and its row goes behind the two that are read from the table.
    auto second = job();
    run(*second);
    EXPECT_EQ(requests(), 3u);  // only the new image was sent
    EXPECT_EQ(
        file_bytes(target),
        BOM + QStringLiteral("图片文件,识别结果\r\nA,描述 A\r\nb,描述 b\r\nc,描述 c\r\n").toUtf8());
    EXPECT_EQ(file_names(done).size(), 3u);
}

TEST_F(ImageToText, ExistingTableKeepsItsResultsAndLosesOnlyEmptyRowsAndExtraColumns) {
    // Each row tests one rule: x keeps its result, normalised to "旧的结果"; y is empty and is filled
    // where it stands; the row with a blank name is dropped with its text; z has no image in the
    // folder and still stays.
    write_bytes(target, QStringLiteral("备注,图片文件,识别结果\n"
                                       "m1,x,\"旧的 结果\"\n"
                                       "m2,y,\n"
                                       "m3,  ,孤儿\n"
                                       "m4,z,\"保留, \"\"引号\"\"\"\n")
                            .toUtf8());
    image(QStringLiteral("x.png"));
    image(QStringLiteral("y.png"));
    auto j = job();
    run(*j);
    EXPECT_EQ(file_bytes(target),
              BOM + QStringLiteral("图片文件,识别结果\r\nx,旧的结果\r\ny,描述 y\r\n"
                                   "z,\"保留, \"\"引号\"\"\"\r\n")
                        .toUtf8());
    // x.png is moved as well, although its row already had a result and the new answer is not
    // used.
    EXPECT_EQ(file_names(done), (QStringList{QStringLiteral("x.png"), QStringLiteral("y.png")}));
}

TEST_F(ImageToText, AnswersWithCommasQuotesAndLineBreaksReadBackIntact) {
#ifdef _WIN32
    // Windows' file names cannot hold a quote; the answer still has them.
    const std::string stem = "x,y";
#else
    const std::string stem = "x,\"y\"";
#endif
    image(QString::fromStdString(stem + ".png"));
    // The stem is both the file's content and the key here. Each line break becomes one space. The
    // space in "中文 描述" goes because it stands between ideographs, but the one after the comma
    // stays.
    replies[stem] = answer("Title, \"quoted\"\r\nline two,\n中文 描述");
    auto j = job();
    run(*j);
    EXPECT_EQ(rows_of(target),
              (std::vector<Row>{{QString::fromStdString(stem),
                                 QStringLiteral("Title, \"quoted\" line two, 中文描述")}}));
}

// An answer or an image name that a spreadsheet would evaluate is written
// as text; read back on the next run it stays as it is, and the name still
// finds its row.
TEST_F(ImageToText, CellsThatASpreadsheetWouldEvaluateAreWrittenAsTextAndReadBackAsTheyAre) {
    image(QStringLiteral("=cmd.png"));
    replies["=cmd"] = answer("=HYPERLINK(\"http://x.test\",\"点我\")");
    auto first = job();
    run(*first);
    // The guarding apostrophe comes first in the cell and therefore inside the quotes where the
    // cell needs them. The name has no comma or quote, so its cell is written without quotes.
    const QByteArray written =
        BOM + QStringLiteral(
                  "图片文件,识别结果\r\n'=cmd,\"'=HYPERLINK(\"\"http://x.test\"\","
                  "\"\"点我\"\")\"\r\n")
                  .toUtf8();
    EXPECT_EQ(file_bytes(target), written);

    // The same name again (its first result stays) and a new one.
    ASSERT_TRUE(QFile::remove(QDir(done).filePath(QStringLiteral("=cmd.png"))));
    image(QStringLiteral("=cmd.png"));
    image(QStringLiteral("@x.png"));
    replies["=cmd"] = answer("+另一个答案");
    replies["@x"] = answer("-1");
    auto second = job();
    run(*second);
    // The old bytes must come back exactly, with one line added. If reading kept the apostrophes,
    // the second write would put another in front of each; if the name were not matched, the other
    // answer would show up as a second row.
    EXPECT_EQ(file_bytes(target), written + QByteArray("'@x,'-1\r\n"));
}

TEST_F(ImageToText, FailedImagesAreCountedListedAndLeftForTheNextRun) {
    for (const char* name : {"a", "b", "c", "d", "e", "f", "g", "h"}) {
        image(QString::fromUtf8(name) + QStringLiteral(".png"));
    }
    for (const char* name : {"b", "e", "f", "g", "h"}) {
        replies[name] = FakeReply::json(R"({"error": "boom"})", 500);
    }
    replies["c"] = answer("");
    replies["d"] = answer(" \n ");  // an answer, though nothing to record
    auto j = job();
    try {
        run(*j);
        ADD_FAILURE() << "the run did not fail";
    } catch (const OperationFailed& e) {
        // The message is the summary followed by the failures, joined with "；". Six images fail
        // but five are named, b, c, e, f and g, so with the summary there are six parts and h.png
        // is not mentioned.
        const QStringList parts = e.message().split(QStringLiteral("；"));
        ASSERT_EQ(parts.size(), 6);
        // The table holds the answers only; the failures are named here.
        EXPECT_EQ(
            parts[0],
            QStringLiteral("图生文完成 2/8，结果已写入：%1").arg(QDir::toNativeSeparators(target)));
        EXPECT_TRUE(parts[1].startsWith(
            QStringLiteral("失败 6 张，图片留在原处，可再次运行重试：b.png: HTTP 500 at ")))
            << parts[1].toStdString();
        EXPECT_EQ(parts[2], QStringLiteral("c.png: 接口未返回识别结果"));
        EXPECT_TRUE(parts[3].startsWith(QStringLiteral("e.png: HTTP 500")));
        EXPECT_TRUE(parts[5].startsWith(QStringLiteral("g.png: HTTP 500")));
    }
    EXPECT_EQ(j->logs_starting(QStringLiteral("图片 #3")),
              QStringList{QStringLiteral("图片 #3 处理失败：c.png，原因：接口未返回识别结果")});
    // Progress counts failed images as handled, so it reaches 8/8 while the summary says 2/8.
    EXPECT_EQ(j->statuses().back(), (StatusUpdate{QStringLiteral("图生文 8/8，并发 1"), 95}));
    // d.png is moved and counts as done although its blank answer gives no row: the relay did
    // answer, so asking again is not called for. c.png, with an empty answer, is a failure and
    // stays.
    EXPECT_EQ(file_names(done), (QStringList{QStringLiteral("a.png"), QStringLiteral("d.png")}));
    EXPECT_EQ(file_names(in).size(), 6u);
    EXPECT_EQ(file_bytes(target),
              BOM + QStringLiteral("图片文件,识别结果\r\na,描述 a\r\n").toUtf8());
}

// An image whose request fails is a failed item of the job, named by its
// path; the retry sends exactly the failed images (not one that arrived
// since) and adds their rows to the same table, none lost or doubled.
TEST_F(ImageToText, ARetrySendsExactlyTheFailedImagesIntoTheSameTable) {
    for (const char* name : {"a", "b", "c", "d"}) {
        image(QString::fromUtf8(name) + QStringLiteral(".png"));
    }
    replies["b"] = FakeReply::json(R"({"error": {"message": "upstream overloaded"}})", 500);
    replies["d"] = FakeReply::json(R"({"error": {"message": "upstream overloaded"}})", 502);
    auto first = job();
    const PartialEnd end = partial_end([&] { run(*first); });
    EXPECT_EQ(end.names, (QStringList{"b.png", "d.png"}));
    EXPECT_TRUE(end.message.startsWith(
        QStringLiteral("图生文完成 2/4，结果已写入：%1").arg(QDir::toNativeSeparators(target))));
    // The job keeps full paths, while the message above names the files alone. The paths are what
    // a retry is given.
    EXPECT_EQ(first->failed, (QStringList{QDir(in).filePath(QStringLiteral("b.png")),
                                          QDir(in).filePath(QStringLiteral("d.png"))}));
    EXPECT_EQ(first->counts.done, 2);
    EXPECT_EQ(first->counts.failed, 2);
    EXPECT_EQ(rows_of(target), (std::vector<Row>{{"a", "描述 a"}, {"c", "描述 c"}}));

    // The relay works again; an image arrives meanwhile and is no failed item.
    replies.clear();
    image(QStringLiteral("e.png"));
    auto retry = job();
    retry->retry = first->failed;
    EXPECT_EQ(run(*retry),
              QStringLiteral("图生文完成，结果已保存：%1").arg(QDir::toNativeSeparators(target)));
    // Four requests in the first run and two in the retry. The total also shows that a reply of
    // 500 or 502 is not repeated within a run.
    EXPECT_EQ(requests(), 6u);
    EXPECT_TRUE(retry->failed.isEmpty());
    EXPECT_EQ(retry->counts.done, 2);
    // A failed image leaves no empty row behind to hold its place, so b and d come after a and c.
    EXPECT_EQ(
        rows_of(target),
        (std::vector<Row>{{"a", "描述 a"}, {"c", "描述 c"}, {"b", "描述 b"}, {"d", "描述 d"}}));
    EXPECT_EQ(file_names(in), QStringList{QStringLiteral("e.png")});
    EXPECT_EQ(file_names(done).size(), 4);

    // With the failed images gone there is nothing to retry.
    auto again = job();
    // The list still names b and d, but both were moved by the retry. A retry must then end with
    // its own message and not fall back to the input folder, where e.png is waiting.
    again->retry = first->failed;
    try {
        run(*again);
        ADD_FAILURE() << "a retry with nothing left ran";
    } catch (const OperationFailed& e) {
        EXPECT_EQ(e.message(), NOTHING_LEFT_TO_RETRY);
    }
    EXPECT_EQ(requests(), 6u);
}

TEST_F(ImageToText, StopRecordsTheRequestsUnderWayAndCancelsTheRest) {
    for (int k = 1; k <= 8; ++k) {
        image(QStringLiteral("p%1.png").arg(k));
    }
    auto j = job();
    std::mutex mutex;
    std::condition_variable arrived_cv;
    int arrived = 0;
    before_answer = [&](const std::string&) {
        std::unique_lock lock(mutex);
        ++arrived;
        arrived_cv.notify_all();
        // Holds each handler until three requests have arrived, so the stop falls while exactly
        // three are under way. The limit of five seconds lets a job that sends fewer fail the test
        // instead of hanging it.
        arrived_cv.wait_for(lock, std::chrono::seconds(5), [&] { return arrived >= 3; });
        j->stop = true;  // the user stops while three requests are under way
    };
    const QString message = QStringLiteral("图生文已停止，已处理 3 张，未执行 5 张");
    try {
        run(*j, QStringLiteral("3"));
        ADD_FAILURE() << "the run was not stopped";
    } catch (const JobInterrupted& e) {
        EXPECT_EQ(e.message(), message);
    }
    EXPECT_EQ(requests(), 3u);
    EXPECT_EQ(j->statuses().back(), (StatusUpdate{message, 51}));
    // A stop does not throw away answers already paid for by a request: the three are written to
    // the table and their images moved, and the five that were never sent stay for the next run.
    EXPECT_EQ(file_names(done).size(), 3u);
    EXPECT_EQ(file_names(in).size(), 5u);
    EXPECT_EQ(rows_of(target).size(), 3u);
}

TEST_F(ImageToText, PauseHoldsNewRequestsWhileArrivedAnswersAreHandled) {
    for (const char* name : {"a", "b", "c"}) {
        image(QString::fromUtf8(name) + QStringLiteral(".png"));
    }
    auto j = job();
    before_answer = [&](const std::string& image) {
        // The pause is set while the request for a is open, so the job learns of it before it
        // could send b.
        if (image == "a") {
            j->pause = true;
        }
    };
    QString result;
    // The job runs on its own thread because it will not return while paused, and the test has to
    // look at it meanwhile. The result may be read only after join().
    std::thread runner([&] { result = run(*j); });
    // The answer that was under way is recorded and moved while the job is paused.
    EXPECT_TRUE(wait_until([&] { return j->statuses().size() == 1; }));
    EXPECT_EQ(file_names(done), QStringList{QStringLiteral("a.png")});
    EXPECT_EQ(requests(), 1u);
    j->pause = false;
    runner.join();
    EXPECT_EQ(result.left(6), QStringLiteral("图生文完成，"));
    EXPECT_EQ(rows_of(target).size(), 3u);
}

TEST_F(ImageToText, NeverRunsMoreThanFiveRequestsOnNamedThreads) {
    for (int k = 1; k <= 7; ++k) {
        image(QStringLiteral("q%1.png").arg(k));
    }
    std::mutex mutex;
    std::condition_variable changed;
    int in_flight = 0;
    int most = 0;
    bool open = false;
    // Holds the first requests until five are under way at once.
    before_answer = [&](const std::string&) {
        std::unique_lock lock(mutex);
        most = std::max(most, ++in_flight);
        // Once set, open stays true. Five requests wait for one another and are let go together;
        // the last two would never find five under way again and would otherwise wait out the
        // whole five seconds.
        open = open || in_flight >= 5;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(5), [&] { return open; });
        --in_flight;
    };
    auto j = job();
    // Ten threads are asked for and there are seven images, so the limit of five is what holds the
    // number down.
    run(*j, QStringLiteral("10"));
    EXPECT_EQ(most, 5);
    EXPECT_EQ(j->sender_count(), 5u);
    EXPECT_TRUE(j->logs().first().contains(QStringLiteral("并发：5")));
#ifdef __linux__
    EXPECT_EQ(j->sender_names(), std::set<QString>{QStringLiteral("pavro-vision")});
#endif
    EXPECT_EQ(rows_of(target).size(), 7u);
}

TEST_F(ImageToText, ChoosesTheModelAndTheDefaultsOfTheForm) {
    // The order of choice is the form's model, the relay's vision model, the relay's chat model,
    // then gpt-4o-mini. An empty vision model counts as none, as the third case shows.
    const struct {
        Json relay;
        QString chat_model;
        std::string expected;
    } cases[] = {
        {{{"chat_model", "chat-y"}, {"vision_model", "vision-x"}},
         QStringLiteral("form-m"),
         "form-m"},
        {{{"chat_model", "chat-y"}, {"vision_model", "vision-x"}}, {}, "vision-x"},
        {{{"chat_model", "chat-y"}, {"vision_model", ""}}, {}, "chat-y"},
        {{{"chat_model", "chat-y"}}, {}, "chat-y"},
        {Json::object(), {}, "gpt-4o-mini"},
    };
    for (const auto& c : cases) {
        const QString single =
            image(QStringLiteral("one.png"), relay.dir.filePath(QStringLiteral("single")));
        RelayJob j(relay, home_output, c.relay);
        // A single file as input, the default table and the default threads.
        image_to_text(j, FieldValues{{QStringLiteral("input"), single},
                                     {QStringLiteral("output"), QString()},
                                     {QStringLiteral("threads"), QString()},
                                     {QStringLiteral("chat_model"), c.chat_model}});
        // From the second case on, the default table already has a result for "one". The image
        // must be sent all the same, since the model of the last request is expected to change
        // from form-m to vision-x.
        EXPECT_EQ(Json::parse(relay.server.requests().back().body)["model"], c.expected);
        EXPECT_TRUE(j.logs().first().contains(QStringLiteral("并发：3")));
        EXPECT_TRUE(
            QFileInfo::exists(QDir(home_output).filePath(QStringLiteral("图生文结果.csv"))));
        EXPECT_FALSE(QFileInfo::exists(single));
        // Removes the moved one.png, so that the next case can create and move a file of that name
        // again.
        ASSERT_TRUE(QDir(relay.dir.filePath(QStringLiteral("single/已读取"))).removeRecursively());
    }
}

TEST_F(ImageToText, WithoutImagesNothingIsSent) {
    image(QStringLiteral("readme.txt"));
    // A name that is nothing but a suffix is no image, and neither is the folder below that is
    // named like one.
    image(QStringLiteral(".png"));
    QDir().mkpath(QDir(in).filePath(QStringLiteral("folder.png")));
    for (const QString& input : {in, QDir(in).filePath(QStringLiteral("readme.txt")),
                                 QDir(in).filePath(QStringLiteral("missing.png"))}) {
        auto j = job();
        try {
            run(*j, QStringLiteral("1"), {}, input);
            ADD_FAILURE() << "no failure for " << input.toStdString();
        } catch (const OperationFailed& e) {
            EXPECT_EQ(e.message(), NO_IMAGE);
        }
    }
    EXPECT_EQ(requests(), 0u);
    // The check for images comes before any writing, so a run without images does not leave an
    // empty table behind.
    EXPECT_FALSE(QFileInfo::exists(target));
}

TEST_F(ImageToText, AnUnreadableTableStopsTheJobAndStaysAsItWas) {
    QStringEncoder gbk("GBK");
    // Three ways to be unreadable: bytes that are not valid UTF-8, a quote that is never closed,
    // and a header without the two expected columns. Whether Qt offers GBK depends on its build,
    // so fixed bytes stand in where it does not; they begin with a byte that cannot start a UTF-8
    // character.
    const QByteArray cases[] = {
        gbk.isValid() ? QByteArray(gbk(QStringLiteral("图片文件,识别结果\r\na,描述\r\n")))
                      : QByteArray("\xB7\xFE,\xCD\xBC\r\na,b\r\n"),
        QStringLiteral("图片文件,识别结果\r\na,\"未闭合\r\n").toUtf8(),
        QStringLiteral("name,text\r\na,描述\r\n").toUtf8(),
    };
    image(QStringLiteral("a.png"));
    for (const QByteArray& bytes : cases) {
        write_bytes(target, bytes);
        auto j = job();
        try {
            run(*j);
            ADD_FAILURE() << "the table was accepted: " << bytes.toStdString();
        } catch (const OperationFailed& e) {
            EXPECT_TRUE(e.message().startsWith(QStringLiteral("无法读取已有的结果表")))
                << e.message().toStdString();
        }
        EXPECT_EQ(file_bytes(target), bytes);
    }
    EXPECT_EQ(requests(), 0u);
    EXPECT_EQ(file_names(in), QStringList{QStringLiteral("a.png")});
}

// An image that cannot leave the input folder is a failure and its row is
// taken back from the table, so that the next run records its answer anew.
TEST_F(ImageToText, AnImageThatCannotBeMovedLeavesNoRow) {
    image(QStringLiteral("a.png"));
    // A plain file takes the path of the done folder, so the folder cannot be created and the move
    // fails after the answer has arrived.
    write_bytes(done, "a file where the done folder should be");
    auto j = job();
    try {
        run(*j);
        ADD_FAILURE() << "the run did not fail";
    } catch (const OperationFailed& e) {
        EXPECT_TRUE(e.message().contains(QStringLiteral("a.png: cannot move")))
            << e.message().toStdString();
    }
    EXPECT_TRUE(QFileInfo::exists(QDir(in).filePath(QStringLiteral("a.png"))));
    EXPECT_TRUE(rows_of(target).empty());
}

// A folder where the table should be is named as such, not with the reason
// of some earlier failed call.
TEST_F(ImageToText, ATablePathThatIsAFolderIsNamedAsOne) {
    // Creates a folder at the full path of the table, name and suffix included.
    ASSERT_TRUE(QDir().mkpath(target));
    image(QStringLiteral("a.png"));
    auto j = job();
    try {
        run(*j);
        ADD_FAILURE() << "the folder was taken for a table";
    } catch (const OperationFailed& e) {
        EXPECT_TRUE(
            e.message().startsWith(QStringLiteral("无法读取已有的结果表 %1：这是一个文件夹。")
                                       .arg(QDir::toNativeSeparators(target))))
            << e.message().toStdString();
    }
    EXPECT_TRUE(QFileInfo(target).isDir());
    EXPECT_EQ(requests(), 0u);
}

// Answers that come one after another share the rewrites of the table: it
// is replaced at the start, at most once per half second while answers
// arrive and once at the end, never once or twice per image as a table of
// many rows would make quadratic; every answer still reaches it.
TEST_F(ImageToText, AnswersShareTheRewritesOfTheTable) {
    constexpr int IMAGES = 20;
    for (int k = 1; k <= IMAGES; ++k) {
        // Padding to two digits gives r01 to r20, whose order by name is also their order by
        // number.
        image(QStringLiteral("r%1.png").arg(k, 2, 10, QChar(u'0')));
    }
    write_bytes(target, BOM + QStringLiteral("图片文件,识别结果\r\nold,旧的\r\n").toUtf8());
    // Made after the table is laid down, so that this first write is not counted among the job's
    // own.
    RewriteCounter rewrites(target);
    ASSERT_TRUE(rewrites.ok());
    auto j = job();
    const auto start = std::chrono::steady_clock::now();
    run(*j);  // one thread: each answer arrives on its own
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const int written = rewrites.take();
    EXPECT_GE(written, 2);  // the start, and at least one with the answers
    EXPECT_LE(written, IMAGES);
    // Allows one rewrite at the start, one at the end and one for each whole half second between.
    // A run of 1.3 seconds may rewrite the table 2 + 2 = 4 times.
    EXPECT_LE(written, 2 + static_cast<int>(took.count() / 0.5)) << took.count() << " s";
    EXPECT_EQ(rows_of(target).size(), static_cast<std::size_t>(IMAGES) + 1);
    EXPECT_EQ(file_names(done).size(), static_cast<qsizetype>(IMAGES));
    EXPECT_EQ(j->statuses().size(), static_cast<std::size_t>(IMAGES));
}

// The table is rewritten before any request: when that fails, the job ends
// with the reason in Chinese, the table stays whole and no temporary file is
// left beside it.
TEST_F(ImageToText, ATableThatCannotBeWrittenAtTheStartStaysWholeAndNothingIsSent) {
    // The row without a result is here on purpose of the comparison below: a rewrite that went
    // through would drop it, so equal bytes mean that the old file is still in place.
    const QByteArray existing =
        BOM + QStringLiteral("图片文件,识别结果\r\nold,旧的结果\r\nempty,\r\n").toUtf8();
    image(QStringLiteral("a.png"));
    for (const FileFaultCase& c : FILE_FAULT_CASES) {
        SCOPED_TRACE(c.name());
        write_bytes(target, existing);
        auto j = job();
        // Made after the table is laid down and gone at the end of each pass, so it does not
        // overlap with the preparation of the next case.
        ScopedFileFault fault(c.fault(QStringLiteral("结果.csv")));
        try {
            run(*j);
            ADD_FAILURE() << "the run did not fail";
        } catch (const OperationFailed& e) {
            EXPECT_EQ(e.message(), c.message(target));
        }
        // Without this check the run might have failed for some other reason and the case would
        // prove nothing.
        EXPECT_TRUE(fault.fired());
        EXPECT_EQ(file_bytes(target), existing);
        EXPECT_EQ(all_entries(QFileInfo(target).path()), QStringList{QStringLiteral("结果.csv")});
    }
    EXPECT_EQ(requests(), 0u);
    EXPECT_EQ(file_names(in), QStringList{QStringLiteral("a.png")});
}

TEST_F(ImageToText, ATableNameWithoutSuffixIsWrittenAllTheSame) {
    const QString bare = relay.dir.filePath(QStringLiteral("tables/结果"));
    image(QStringLiteral("a.png"));
    auto j = job();
    run(*j, QStringLiteral("1"), bare);
    EXPECT_EQ(rows_of(bare), (std::vector<Row>{{QStringLiteral("a"), QStringLiteral("描述 a")}}));
    // The name is used as given: no suffix is added, and the table is the only entry in its
    // folder.
    EXPECT_EQ(all_entries(QFileInfo(bare).path()), QStringList{QStringLiteral("结果")});
}

TEST_F(ImageToText, ATableThatCannotBeWrittenMidwayEndsTheJobWithoutLosingAnAnswer) {
    for (const char* name : {"a", "b", "c"}) {
        image(QString::fromUtf8(name) + QStringLiteral(".png"));
    }
    auto j = job();
    // Empty at first, because the fault has to begin in the middle of the run; the handler fills
    // it when b is requested.
    std::optional<ScopedFileFault> fault;
    before_answer = [&](const std::string& image) {
        if (image != "b") {
            return;
        }
        // Once a is fully handled, the disk is full.
        EXPECT_TRUE(wait_until([&] { return j->statuses().size() == 1; }));
        fault.emplace(FileFault{FileStep::Write, 0, ENOSPC, QStringLiteral("结果.csv")});
    };
    try {
        run(*j);
        ADD_FAILURE() << "the run did not fail";
    } catch (const OperationFailed& e) {
        EXPECT_EQ(
            e.message(),
            QStringLiteral("无法写入文件 %1：磁盘空间不足").arg(QDir::toNativeSeparators(target)));
    }
    ASSERT_TRUE(fault && fault->fired());
    // b was answered, but its row did not reach the file, so its image stays in the input folder
    // and can be sent again. c stays too, because the job ends there.
    EXPECT_EQ(file_names(done), QStringList{QStringLiteral("a.png")});
    EXPECT_EQ(file_names(in), (QStringList{QStringLiteral("b.png"), QStringLiteral("c.png")}));
    EXPECT_EQ(rows_of(target), (std::vector<Row>{{QStringLiteral("a"), QStringLiteral("描述 a")}}));
    EXPECT_EQ(all_entries(QFileInfo(target).path()), QStringList{QStringLiteral("结果.csv")});
}

}  // namespace
