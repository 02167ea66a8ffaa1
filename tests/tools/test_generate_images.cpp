// Tests of the image generation tool against a fake relay on loopback: both
// modules, the prompt document and its marks, input discovery and ordering,
// failures counted per request, a stop while requests are under way and the
// demonstration without a client.
#include "desktop_app/tools/generate_images.h"

#include "backend/json_text.h"
#include "desktop_app/tools/dispatch.h"
#include "tests/support/gtest_qt.h"
#include "tests/support/relay_fixture.h"
#include "tests/tools/file_fault_cases.h"
#include "tests/tools/rewrite_counter.h"
#include "tests/tools/test_collect_images_fixture.h"

#include <QDateTime>
#include <QRegularExpression>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <functional>
#include <optional>
#include <thread>

namespace pavro {
namespace {

using test_support::FakeReply;
using test_support::RecordedRequest;
using test_support::RecordingJob;
using test_support::RelayFixture;
using Json = nlohmann::ordered_json;

// The module name decides which endpoint generate_images calls: this one posts to the generations
// endpoint, EDIT_MODULE posts input images to the edits endpoint.
const QString TEXT_MODULE = QStringLiteral("文本生图");
const QString EDIT_MODULE = QStringLiteral("图生印刷图");
// A document that received a mark is expected to start with these bytes, whether or not it had
// them before, so most expected contents below begin with BOM.
const QByteArray BOM = QByteArrayLiteral("\xEF\xBB\xBF");
// Built from pointer and size, so it does not depend on a terminator behind the characters.
// Rewritten documents use this line end throughout, whatever mix they had before.
const QByteArray LINE_END(PLATFORM_LINE_END.data(),
                          static_cast<qsizetype>(PLATFORM_LINE_END.size()));

// A job whose relay client talks to the fake relay (none in demo mode).
class RelayJob : public RecordingJob {
  public:
    // Keeps a reference to the relay, which must outlive the job.
    RelayJob(QString module, QString out, RelayFixture& relay)
        : RecordingJob(std::move(module), std::move(out)), _relay(relay) {}

    // Used twice by api(): handed to the tool as the relay's settings and used to build the
    // client. Tests replace it before the run to choose another model or adapter.
    Json record = Json{{"image_model", "relay-model"}};
    // When set, api() leaves the client at its default, and the tool takes its demonstration path
    // without sending a request.
    bool demonstration = false;
    // Runs on the job's thread as a line is logged.
    std::function<void(const QString&)> on_log;

    void log(const QString& message) override {
        // The callback runs before the line is recorded and before the tool goes on, so it can
        // look at the disk exactly as it is when the tool reports something.
        if (on_log) {
            on_log(message);
        }
        RecordingJob::log(message);
    }

    JobApi api() override {
        ++api_calls;
        JobApi result;
        result.relay = record;
        if (!demonstration) {
            result.client = _relay.client(record);
        }
        return result;
    }

  private:
    RelayFixture& _relay;
};

#ifndef _WIN32
// A bound on the size of the files this process writes (RLIMIT_FSIZE): a
// write past it fails with EFBIG instead of raising SIGXFSZ.
class FileSizeLimit {
  public:
    // The limit holds for the whole process, not just for the job, so an instance should live no
    // longer than the run it is meant for. Only the soft limit is lowered; the hard limit stays,
    // which lets the destructor raise the soft one again without privileges.
    explicit FileSizeLimit(qint64 bytes) {
        _ok = ::getrlimit(RLIMIT_FSIZE, &_saved) == 0;
        // The default action of SIGXFSZ ends the process. It is ignored before the limit is
        // lowered, so no write can meet the new limit with the old handler in place.
        _signal = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = _saved;
        limit.rlim_cur = static_cast<rlim_t>(bytes);
        _ok = _ok && ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    // Undoes the constructor in reverse: the limit goes back while the signal is still ignored,
    // then the earlier handler returns.
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &_saved);
        std::signal(SIGXFSZ, _signal);
    }
    // A copy would restore the limit and the handler a second time, at the wrong moment.
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    // Tests must check this before relying on the limit; false means that reading or setting it
    // failed.
    bool ok() const { return _ok; }

  private:
    rlimit _saved{};
    void (*_signal)(int) = SIG_DFL;
    bool _ok = false;
};
#endif

// What one run came to. GenerateImagesTest::run fills one of the three members according to how
// the tool ended, so a test can check a failure or a stop without catching anything itself.
struct Outcome {
    std::optional<QString> result;
    QString failure;  // OperationFailed or another error
    QString stopped;  // JobInterrupted
};

// Each test gets its own fake relay and temporary folder. SetUp installs default answers for both
// endpoints; a test that needs other behaviour registers its own handler for the same path and
// relies on that one answering.
class GenerateImagesTest : public ::testing::Test {
  protected:
    RelayFixture relay;
    // Initialised from relay, so it must stay declared after it. Only the path is made here; the
    // folder does not exist until a run creates it.
    QString out = relay.dir.filePath(QStringLiteral("images"));
    // Atomic because handlers for several requests may run at the same time.
    std::atomic<int> flaky_left{0};

    void SetUp() override {
        // Generation: prompts holding "FAIL" always fail, "FLAKY" fail while
        // flaky_left lasts, "EMPTY" get an answer without images.
        relay.server.on("POST", "/v1/images/generations", [this](const RecordedRequest& r) {
            const std::string prompt = Json::parse(r.body).at("prompt").get<std::string>();
            // fetch_sub returns the value before the subtraction. With flaky_left at 1 the first
            // FLAKY request sees 1 and fails, the second sees 0 and succeeds; later ones see
            // negative numbers and succeed as well. A FAIL prompt short-circuits and uses up
            // nothing.
            if (prompt.find("FAIL") != std::string::npos ||
                (prompt.find("FLAKY") != std::string::npos && flaky_left.fetch_sub(1) > 0)) {
                return FakeReply::json(R"({"error": "boom"})", 500);
            }
            if (prompt.find("EMPTY") != std::string::npos) {
                return FakeReply::json(R"({"data": []})");
            }
            // The image bytes repeat the prompt, so the content of a saved file tells which
            // request it came from.
            return FakeReply::json(
                test_support::b64_answer({QByteArray::fromStdString("img:" + prompt)}));
        });
        // Editing: the input named bad.png fails.
        relay.server.on("POST", "/v1/images/edits", [](const RecordedRequest& r) {
            // The upload's file name stands in the raw request body, so a text search finds it
            // without parsing the form.
            if (r.body.find("filename=\"bad.png\"") != std::string::npos) {
                return FakeReply::json(R"({"error": "bad input"})", 500);
            }
            return FakeReply::json(test_support::b64_answer({QByteArray("edited")}));
        });
    }

    // Form values as the tool receives them, numbers included, as text. The blank model, quality
    // and ratio make the tool fall back: to the relay's model, to "standard" with "1K", and to
    // "1:1".
    FieldValues values(const QString& input, const QString& prompt, const QString& n = "1",
                       const QString& threads = "5") const {
        return FieldValues{{"input", input},     {"output", out},       {"prompt", prompt},
                           {"image_model", ""},  {"size", "1024x1024"}, {"n", n},
                           {"threads", threads}, {"quality", ""},       {"aspect_ratio", ""}};
    }

    // Runs the tool on the calling thread and turns its exceptions into an Outcome. JobInterrupted
    // is caught first so that a stop is kept apart from a failure.
    static Outcome run(JobContext& job, const FieldValues& vals) {
        Outcome outcome;
        try {
            outcome.result = generate_images(job, vals);
        } catch (const JobInterrupted& e) {
            outcome.stopped = e.message();
        } catch (const std::exception& e) {
            outcome.failure = QString::fromUtf8(e.what());
        }
        return outcome;
    }

    // Creates the parent folders and replaces an existing file, so loops can call it again to
    // reset a document. The file is closed on return, before a job opens it.
    QString write(const QString& name, const QByteArray& bytes) {
        const QString path = relay.dir.filePath(name);
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and does not
        // compile in a function that returns a QString.
        EXPECT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
        return path;
    }

    // Bodies in the order the relay lists them, from the start of the test on. They add up over
    // several runs, so tests with more than one run note the size beforehand and look from there.
    std::vector<Json> generation_bodies() const {
        std::vector<Json> bodies;
        for (const RecordedRequest& r : relay.server.requests_to("/v1/images/generations")) {
            bodies.push_back(Json::parse(r.body));
        }
        return bodies;
    }
};

TEST_F(GenerateImagesTest, WithoutClientRunsDemonstrationOnly) {
    RelayJob job(TEXT_MODULE, relay.dir.filePath("default"), relay);
    job.demonstration = true;
    const Outcome outcome = run(job, values(QString(), QStringLiteral("a cat")));
    ASSERT_TRUE(outcome.result) << outcome.failure.toStdString();
    EXPECT_EQ(*outcome.result,
              QStringLiteral("演示任务完成；配置真实中转与 API Key 后将调用实际接口。"));
    EXPECT_EQ(job.demos(), QStringList{QStringLiteral("生成图片")});
    ASSERT_EQ(job.statuses().size(), 12u);
    // The demonstration counts to 12 and ends at 95, the same percentage a real run reaches with
    // its last request.
    EXPECT_EQ(job.statuses().back(), (test_support::StatusUpdate{"生成图片 12/12", 95}));
    // Neither the output folder nor a request may come out of a demonstration.
    EXPECT_FALSE(QFileInfo::exists(out));
    EXPECT_EQ(relay.server.request_count(), 0u);

    // The dispatch table sends both image modules here.
    for (const QString& module : {TEXT_MODULE, EDIT_MODULE}) {
        RelayJob dispatched(module, out, relay);
        dispatched.demonstration = true;
        // The edit module has no input image here and still ends in the demonstration, so that
        // path is taken before input images are looked for.
        tool_for_module(module)(dispatched, values(QString(), QStringLiteral("p")));
        EXPECT_EQ(dispatched.demos(), QStringList{QStringLiteral("生成图片")});
    }
}

TEST_F(GenerateImagesTest, PromptOnlySendsOneRequestPerCopy) {
    RelayJob job(TEXT_MODULE, relay.dir.filePath("default"), relay);
    // A placeholder in the input field is no document.
    const Outcome outcome =
        run(job, values(QStringLiteral("选择提示词文档（可选）"), QStringLiteral("a cat"), "3"));
    ASSERT_TRUE(outcome.result) << outcome.failure.toStdString();
    EXPECT_TRUE(outcome.result->startsWith(QStringLiteral("生成完成，共保存 3 个结果：")));
    // Three saved paths are joined by two separators.
    EXPECT_EQ(outcome.result->count(QStringLiteral("；")), 2);
    EXPECT_EQ(test_support::file_names(out).size(), 3);

    const std::vector<Json> bodies = generation_bodies();
    ASSERT_EQ(bodies.size(), 3u);
    for (const Json& body : bodies) {
        // An ordered_json keeps the order of its keys, so the comparison of the dumped text fixes
        // their order as well as their values. "n" stays 1 in each body: three copies are three
        // requests, not one request for three images.
        EXPECT_EQ(body.dump(),
                  R"({"model":"relay-model","prompt":"a cat","n":1,"size":"1024x1024",)"
                  R"("quality":"standard","generationConfig":{"imageConfig":)"
                  R"({"imageSize":"1K","aspectRatio":"1:1"}}})");
    }
    // One arg call fills both %1 in the text. The lines are looked up rather than compared as a
    // list, since up to five requests start side by side and may log in another order.
    for (int k = 1; k <= 3; ++k) {
        EXPECT_TRUE(job.logs().contains(
            QStringLiteral("调用进程 #%1：模型 relay-model，输入：第 %1 个生图请求，并发上限：5")
                .arg(k)))
            << k;
    }
    const auto statuses = job.statuses();
    // The numbers fit 25 + 70 * done / 3 in whole numbers: 25 + 23 = 48, 25 + 46 = 71, 25 + 70 =
    // 95. The order is fixed even though the requests run side by side.
    const std::vector<test_support::StatusUpdate> expected = {{"正在调用图片接口...", 25},
                                                              {"已完成 1/3 个请求", 48},
                                                              {"已完成 2/3 个请求", 71},
                                                              {"已完成 3/3 个请求", 95}};
    EXPECT_EQ(statuses, expected);
}

// The model in the form goes before the relay's, and without either the tool uses a built-in
// default. The quality field drives two values of the body: "2K" becomes quality "hd" and
// imageSize "2K".
TEST_F(GenerateImagesTest, FormValuesChooseModelAndOptions) {
    struct Case {
        const char* name;
        Json record;
        std::vector<std::pair<QString, QString>> form;
        std::string model, size, quality, image_size, ratio;
    };
    const std::vector<Case> cases = {
        {"form model wins",
         Json{{"image_model", "relay-model"}},
         {{"image_model", "form-model"}},
         "form-model",
         "1024x1024",
         "standard",
         "1K",
         "1:1"},
        {"relay without model",
         Json::object(),
         {},
         "gpt-image-1",
         "1024x1024",
         "standard",
         "1K",
         "1:1"},
        {"quality and ratio",
         Json{{"image_model", "m"}},
         {{"quality", "2K"}, {"aspect_ratio", "16:9"}, {"size", "1536x1024"}},
         "m",
         "1536x1024",
         "hd",
         "2K",
         "16:9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Bodies of earlier cases remain in the list, so its size before the run is the index of
        // the request this case sends.
        const std::size_t before = generation_bodies().size();
        RelayJob job(TEXT_MODULE, out, relay);
        job.record = c.record;
        FieldValues vals = values(QString(), QStringLiteral("p"));
        // Applied on top of the defaults from values(); keys that a case does not name keep their
        // blank or standard value.
        for (const auto& [key, value] : c.form) {
            vals.set(key, value);
        }
        const Outcome outcome = run(job, vals);
        ASSERT_TRUE(outcome.result) << outcome.failure.toStdString();
        const Json body = generation_bodies().at(before);
        EXPECT_EQ(body.at("model"), c.model);
        EXPECT_EQ(body.at("size"), c.size);
        EXPECT_EQ(body.at("quality"), c.quality);
        EXPECT_EQ(body["generationConfig"]["imageConfig"]["imageSize"], c.image_size);
        EXPECT_EQ(body["generationConfig"]["imageConfig"]["aspectRatio"], c.ratio);
    }
}

TEST_F(GenerateImagesTest, DocumentSendsPendingLinesAndMarksThem) {
    const QString doc =
        write("docs/prompts.txt", BOM + QByteArray("\n已生成  old one\r\n  cat on a mat  \n"));
    RelayJob job(TEXT_MODULE, out, relay);
    const Outcome outcome = run(job, values(doc, QStringLiteral("common"), "2"));
    ASSERT_TRUE(outcome.result) << outcome.failure.toStdString();

    const std::vector<Json> bodies = generation_bodies();
    ASSERT_EQ(bodies.size(), 2u);
    for (const Json& body : bodies) {
        // The line is trimmed and the prompt from the form follows on a line of its own. The
        // marked line and the blank one send nothing.
        EXPECT_EQ(body.at("prompt"), "cat on a mat\ncommon");
    }
    EXPECT_EQ(job.logs_starting(QStringLiteral("调用进程 #"))
                  .filter(QStringLiteral("输入：文本第 3 行，"))
                  .size(),
              2);
    EXPECT_TRUE(
        job.logs().contains(QStringLiteral("已读取 1 条待生成提示词，共 2 个请求，并发上限：5")));
    // Two copies were saved for the line, but it is marked once, after both.
    EXPECT_EQ(job.logs_starting(QStringLiteral("文本第 3 行已添加完成标记")).size(), 1);
    // The rewrite keeps the blank first line and the old mark, trims the newly marked line, and
    // gives the mixed line ends of the original one common form.
    EXPECT_EQ(test_support::file_bytes(doc), BOM + LINE_END + QByteArray("已生成  old one") +
                                                 LINE_END + QByteArray("已生成  cat on a mat") +
                                                 LINE_END);
    // The rewrite must leave no temporary file beside the document.
    EXPECT_EQ(test_support::all_entries(QFileInfo(doc).path()), QStringList{"prompts.txt"});
}

TEST_F(GenerateImagesTest, LineIsMarkedAsSoonAsAllItsCopiesAreSaved) {
    const QString doc = write("prompts.txt", "first\nsecond\n");
    std::atomic<bool> marked_before_second{false};
    relay.server.on("POST", "/v1/images/generations", [&](const RecordedRequest& r) {
        const std::string prompt = Json::parse(r.body).at("prompt").get<std::string>();
        // Holds back the answer to the second line until the first line's mark is on disk. If the
        // job wrote its marks only at the end, the wait would run out and the flag would stay
        // false.
        if (prompt == "second") {
            marked_before_second = test_support::wait_until([&] {
                return test_support::file_bytes(doc).contains(QByteArray("已生成  first"));
            });
        }
        return FakeReply::json(test_support::b64_answer({QByteArray("x")}));
    });
    RelayJob job(TEXT_MODULE, out, relay);
    // One thread: the second line's requests start only after the first's finished.
    const Outcome outcome = run(job, values(doc, QString(), "2", "1"));
    ASSERT_TRUE(outcome.result) << outcome.failure.toStdString();
    EXPECT_TRUE(marked_before_second);
    EXPECT_EQ(test_support::file_bytes(doc), BOM + QByteArray("已生成  first") + LINE_END +
                                                 QByteArray("已生成  second") + LINE_END);
}

// A document the user changes while the job runs is not written again: the
// job notices (its content differs from what it last read or wrote), says
// so once, writes no further marks and goes on generating; its end names
// the lines left unmarked and why, since the next run makes them again.
TEST_F(GenerateImagesTest, EditsMadeDuringTheJobAreNeverOverwritten) {
    const QString MODIFIED = QStringLiteral("提示词文档已在任务期间被修改，不再写入完成标记");
    struct Case {
        const char* name;
        std::function<void(const QString&)> edit;
    };
    const std::vector<Case> cases = {
        {"a line added",
         [](const QString& doc) {
             QFile file(doc);
             ASSERT_TRUE(file.open(QIODevice::Append));
             file.write(QStringLiteral("用户新加的一行\n").toUtf8());
         }},
        {"same size, time put back",
         [](const QString& doc) {
             // The time is read before the write and set again after it, and "THIRD" is as long as
             // "third". Size and time alone are then not enough to notice the edit; the content
             // has to be compared.
             const QDateTime time = QFileInfo(doc).lastModified();
             QByteArray bytes = test_support::file_bytes(doc);
             bytes.replace("third", "THIRD");
             QFile file(doc);
             // ReadWrite opens without truncating and writes from the start. As the length is
             // unchanged, the new bytes cover the old ones completely.
             ASSERT_TRUE(file.open(QIODevice::ReadWrite));
             file.write(bytes);
             ASSERT_TRUE(file.setFileTime(time, QFileDevice::FileModificationTime));
         }},
        {"removed", [](const QString& doc) { ASSERT_TRUE(QFile::remove(doc)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString doc = write("docs/prompts.txt", "first\nsecond\nthird\n");
        // Optional, so that an edit that never ran is told apart from a removed document, whose
        // bytes read as empty.
        std::optional<QByteArray> edited;
        relay.server.on("POST", "/v1/images/generations", [&](const RecordedRequest& r) {
            const std::string prompt = Json::parse(r.body).at("prompt").get<std::string>();
            if (prompt == "second") {
                // The first line's mark is on the disk; now the user edits.
                EXPECT_TRUE(test_support::wait_until([&] {
                    return test_support::file_bytes(doc).contains(QByteArray("已生成  first"));
                }));
                // The edit falls between the job's write of the first mark and its next one: the
                // wait above ensures the former, and the answer held back here the latter.
                c.edit(doc);
                edited = test_support::file_bytes(doc);
            }
            return FakeReply::json(test_support::b64_answer({QByteArray("x")}));
        });
        // The relay keeps the requests of earlier cases, so this case is measured by the
        // difference.
        const std::size_t sent_before = generation_bodies().size();
        RelayJob job(TEXT_MODULE, out, relay);
        const Outcome outcome = run(job, values(doc, QString(), "1", "1"));
        EXPECT_EQ(
            outcome.failure,
            QStringLiteral("已成功 3/3 个请求，共保存 3 个结果；2 行的图片已保存但未标记“已生成”"
                           "（提示词文档已在任务期间被修改），下次运行会再次生成这些行："
                           "文本第 2 行、文本第 3 行"));
        EXPECT_EQ(generation_bodies().size() - sent_before, 3u);
        ASSERT_TRUE(edited);
        // Byte for byte what the user left, with the first mark still in it unless the document
        // was removed.
        EXPECT_EQ(test_support::file_bytes(doc), *edited);
        // A removed document must not be created again by a later mark.
        EXPECT_EQ(QFileInfo::exists(doc), !edited->isEmpty());
        EXPECT_EQ(job.logs_starting(QStringLiteral("文本第")),
                  QStringList{QStringLiteral("文本第 1 行已添加完成标记")});
        // The filter returns each matching line, so equality with a single entry means the notice
        // came once although two marks were dropped.
        EXPECT_EQ(job.logs().filter(MODIFIED), QStringList{MODIFIED});
        EXPECT_EQ(test_support::all_entries(QFileInfo(doc).path()),
                  edited->isEmpty() ? QStringList{} : QStringList{"prompts.txt"});
        // Clears the images so that the next case starts with an empty output folder.
        QDir(out).removeRecursively();
    }
}

// A program that only touches the document (a backup, a sync, an editor
// saving without a change) changes no line: the marks go on.
TEST_F(GenerateImagesTest, TouchingTheDocumentIsNotAChange) {
    const QString doc = write("docs/prompts.txt", "first\nsecond\nthird\n");
    relay.server.on("POST", "/v1/images/generations", [&](const RecordedRequest& r) {
        const std::string prompt = Json::parse(r.body).at("prompt").get<std::string>();
        if (prompt == "second") {
            EXPECT_TRUE(test_support::wait_until([&] {
                return test_support::file_bytes(doc).contains(QByteArray("已生成  first"));
            }));
            // Opened without truncating and closed without a write: only the time changes, by an
            // hour, which is coarse enough for a file system with low time resolution to show.
            QFile file(doc);
            EXPECT_TRUE(file.open(QIODevice::ReadWrite));
            EXPECT_TRUE(file.setFileTime(QFileInfo(doc).lastModified().addSecs(3600),
                                         QFileDevice::FileModificationTime));
        }
        return FakeReply::json(test_support::b64_answer({QByteArray("x")}));
    });
    RelayJob job(TEXT_MODULE, out, relay);
    const Outcome outcome = run(job, values(doc, QString(), "1", "1"));
    ASSERT_TRUE(outcome.result) << outcome.failure.toStdString();
    EXPECT_EQ(test_support::file_bytes(doc), BOM + QByteArray("已生成  first") + LINE_END +
                                                 QByteArray("已生成  second") + LINE_END +
                                                 QByteArray("已生成  third") + LINE_END);
    // Neither the notice about a changed document nor a report of unmarked lines may appear.
    EXPECT_TRUE(job.logs().filter(QStringLiteral("被修改")).isEmpty());
}

// Completions that come one after another share the rewrites of the
// document: it is replaced at most once per interval of half a second, and
// at the end, and still every mark reaches it.
TEST_F(GenerateImagesTest, MarksOfManyCompletionsShareFewRewrites) {
    QByteArray text;
    for (int k = 1; k <= 40; ++k) {
        text += "line " + QByteArray::number(k) + "\n";
    }
    const QString doc = write("docs/prompts.txt", text);
    // Set up after the document is written, so that the test's own write is not counted.
    test_support::RewriteCounter rewrites(doc);
    ASSERT_TRUE(rewrites.ok());
    RelayJob job(TEXT_MODULE, out, relay);
    // Measured around the whole run on a clock that does not jump. That is at least as long as the
    // span in which marks are written, so the limit below errs on the generous side.
    const auto start = std::chrono::steady_clock::now();
    // One thread: every request completes on its own, after the one before.
    const Outcome outcome = run(job, values(doc, QString(), "1", "1"));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(outcome.result) << outcome.failure.toStdString();
    const int written = rewrites.take();
    EXPECT_GE(written, 1);
    // One rewrite per half second, plus two for the first and the last. A run of 0.4 s may rewrite
    // twice, one of 1.3 s four times; a rewrite for each completion would make 40.
    EXPECT_LE(written, 2 + static_cast<int>(took.count() / 0.5)) << took.count() << " s";
    const QStringList lines = _read_prompt_lines(doc);
    // Reading through the tool's own function removes the byte order mark, so the anchored
    // expression matches the first line too.
    EXPECT_EQ(lines.filter(QRegularExpression(QStringLiteral("^已生成  line \\d+$"))).size(), 40);
    // Sharing a rewrite does not merge the log: each line still gets its own message.
    EXPECT_EQ(job.logs_starting(QStringLiteral("文本第")).size(), 40);
}

TEST_F(GenerateImagesTest, LineWithAFailedCopyStaysUnmarked) {
    const QString doc = write("prompts.txt", "good\nFLAKY one\n");
    // With one thread the requests run in order: 1 and 2 for "good", 3 and 4 for the second line.
    // Request 3 uses up the single failure and 4 succeeds, which gives 3 of 4.
    flaky_left = 1;
    RelayJob job(TEXT_MODULE, out, relay);
    const Outcome outcome = run(job, values(doc, QString(), "2", "1"));
    ASSERT_FALSE(outcome.result);
    EXPECT_TRUE(outcome.failure.startsWith(
        QStringLiteral("已成功 3/4 个请求，失败内容已保留可重试：#3 文本第 2 行：HTTP 500")))
        << outcome.failure.toStdString();
    // The second line has one saved image but stays unmarked, because a mark takes a line out of
    // the next run. The first line's mark still rewrites the whole file with the common line ends.
    EXPECT_EQ(test_support::file_bytes(doc),
              BOM + QByteArray("已生成  good") + LINE_END + QByteArray("FLAKY one") + LINE_END);
    EXPECT_EQ(job.logs_starting(QStringLiteral("请求 #3 失败：HTTP 500")).size(), 1);
    EXPECT_EQ(test_support::file_names(out).size(), 3);
}

// A document line's images carry the line in their names; the failed copy
// of a line is its retry item, and the retry sends exactly that copy and
// then marks the line.
TEST_F(GenerateImagesTest, ARetryRunsOnlyTheFailedCopiesAndImagesAreNamedAfterTheirLine) {
    const QString doc = write("prompts.txt", "good\nFLAKY one\nFAIL later\n");
    flaky_left = 1;
    RelayJob first(TEXT_MODULE, out, relay);
    const Outcome failed = run(first, values(doc, QString(), "2", "1"));
    ASSERT_FALSE(failed.result);
    // One entry per failed copy: FLAKY lost one of two, FAIL both. The key is the text of the line
    // and not its number.
    EXPECT_EQ(first.failed,
              (QStringList{QStringLiteral("line:FLAKY one"), QStringLiteral("line:FAIL later"),
                           QStringLiteral("line:FAIL later")}));
    EXPECT_EQ(first.counts.done, 3);
    EXPECT_EQ(first.counts.failed, 3);
    QStringList names = test_support::file_names(out);
    names.sort();
    EXPECT_EQ(names,
              (QStringList{QStringLiteral("文本第1行_1.png"), QStringLiteral("文本第1行_2.png"),
                           QStringLiteral("文本第2行_2.png")}));
    const std::size_t sent = generation_bodies().size();

    RelayJob retry(TEXT_MODULE, out, relay);
    // Names one failed copy. The form still asks for two, so the single request below shows that
    // the retry list decides. The relay's failure was used up in the first run, so the prompt now
    // succeeds.
    retry.retry = {QStringLiteral("line:FLAKY one")};
    const Outcome retried = run(retry, values(doc, QString(), "2", "1"));
    ASSERT_TRUE(retried.result) << retried.failure.toStdString();
    const std::vector<Json> bodies = generation_bodies();
    ASSERT_EQ(bodies.size(), sent + 1);
    EXPECT_EQ(bodies.back().at("prompt"), "FLAKY one");
    // One new image completes the line, since its other copy was saved by the first run. The FAIL
    // line was not in the retry list and stays unmarked.
    EXPECT_EQ(test_support::file_bytes(doc), BOM + QByteArray("已生成  good") + LINE_END +
                                                 QByteArray("已生成  FLAKY one") + LINE_END +
                                                 QByteArray("FAIL later") + LINE_END);
    // The retried image takes the name of the copy it replaces; the expression also allows a time
    // stamp behind the number.
    EXPECT_EQ(test_support::file_names(out)
                  .filter(QRegularExpression(
                      QStringLiteral("^文本第2行_1(_\\d{8}_\\d{6}_\\d{6})?\\.png$")))
                  .size(),
              1);

    // Items that are no longer in the input leave nothing to retry.
    RelayJob gone(TEXT_MODULE, out, relay);
    // The same item again, but its line now carries a mark and is no longer pending. The run must
    // fail with a message and send nothing, not fall back to the other lines.
    gone.retry = {QStringLiteral("line:FLAKY one")};
    const Outcome none = run(gone, values(doc, QString(), "2", "1"));
    EXPECT_TRUE(none.failure.contains(QStringLiteral("没有可重试的内容")))
        << none.failure.toStdString();
    EXPECT_EQ(generation_bodies().size(), sent + 1);
}

TEST_F(GenerateImagesTest, GbDocumentBecomesUtf8AfterTheFirstMark) {
    // "已生成  旧的\r\n一只猫\r\n" in GB18030 (Qt without ICU has no encoder for it).
    const QByteArray bytes(
        "\xD2\xD1\xC9\xFA\xB3\xC9  \xBE\xC9\xB5\xC4\r\n\xD2\xBB\xD6\xBB\xC3\xA8\r\n");
    const QString doc = write("中文.txt", bytes);
    RelayJob job(TEXT_MODULE, out, relay);
    const Outcome outcome = run(job, values(doc, QString()));
    ASSERT_TRUE(outcome.result) << outcome.failure.toStdString();
    EXPECT_EQ(generation_bodies().at(0).at("prompt"), "一只猫");
    EXPECT_EQ(test_support::file_bytes(doc),
              BOM + QStringLiteral("已生成  旧的").toUtf8() + LINE_END +
                  QStringLiteral("已生成  一只猫").toUtf8() + LINE_END);
}

TEST_F(GenerateImagesTest, DocumentProblemsEndTheJobBeforeAnyRequest) {
    struct Case {
        const char* name;
        QByteArray bytes;
        QString message;
    };
    // The byte FF occurs neither in UTF-8 nor as the first byte of a GB18030 character, so the
    // last case fails both decoders. The form holds a prompt in each case, which must not stand in
    // for an empty document.
    const std::vector<Case> cases = {
        {"only blank and marked lines", "  \n\n已生成  done\n \t\n",
         QStringLiteral("提示词文档中没有待生成内容")},
        {"empty file", "", QStringLiteral("提示词文档中没有待生成内容")},
        {"neither UTF-8 nor GB18030", "\xff\xfe\xff",
         QStringLiteral("提示词文档编码无法识别，请保存为 UTF-8 或 GB18030")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString doc = write("bad.txt", c.bytes);
        RelayJob job(TEXT_MODULE, out, relay);
        const Outcome outcome = run(job, values(doc, QStringLiteral("p")));
        EXPECT_EQ(outcome.failure, c.message);
        // A document that is refused must not be rewritten, not even to add a byte order mark.
        EXPECT_EQ(test_support::file_bytes(doc), c.bytes);
    }
    EXPECT_EQ(relay.server.request_count(), 0u);
}

TEST(PromptLines, DecodesAndSplitsAtEveryLineBoundary) {
    QTemporaryDir dir;
    struct Case {
        const char* name;
        QByteArray bytes;
        QStringList lines;
    };
    // In the GB18030 case the first line, C3 A8, is also valid UTF-8, while B9 B7 on the second is
    // not. The encoding therefore has to be decided for the whole file and not line by line. CR
    // followed by LF counts as one boundary, and a boundary at the very end adds no empty line.
    const std::vector<Case> cases = {
        {"UTF-8 with BOM",
         QByteArray("\xEF\xBB\xBF") + QStringLiteral("猫\n狗").toUtf8(),
         {"猫", "狗"}},
        {"UTF-8 without BOM", QStringLiteral("猫\r\n狗\r\n").toUtf8(), {"猫", "狗"}},
        {"GB18030", "\xC3\xA8\n\xB9\xB7\n", {"猫", "狗"}},
        {"every boundary",
         QStringLiteral("a\r\nb\rc\nd\u000be\u000cf\u001cg\u001dh\u001ei\u0085j\u2028k\u2029l\n")
             .toUtf8(),
         {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}},
        {"blank lines kept, final end adds none", "a\n\n\r\n", {"a", "", ""}},
        {"CR at the end", "a\r", {"a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = dir.filePath("p.txt");
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(c.bytes);
        // The lines are read through the path, so the bytes must have left the buffer first.
        file.close();
        EXPECT_EQ(_read_prompt_lines(path), c.lines);
    }
}

// A mark that cannot be written leaves the document whole (never half
// rewritten in place) and no temporary file; the job says why and writes
// the mark at its next write, here the one at the end. The document keeps
// its permissions when a mark is written.
TEST_F(GenerateImagesTest, AFailedMarkKeepsTheDocumentWholeAndIsWrittenLater) {
    const QByteArray original("only line\n");
    const QString doc = write("docs/prompts.txt", original);
    // Set once for all cases: write() reuses the existing file, so the modes last through the loop
    // unless a mark's rewrite loses them.
    ASSERT_TRUE(QFile::setPermissions(
        doc, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup));
    const QByteArray marked = BOM + QByteArray("已生成  only line") + LINE_END;
    for (const test_support::FileFaultCase& c : test_support::FILE_FAULT_CASES) {
        SCOPED_TRACE(c.name());
        write("docs/prompts.txt", original);
        // What the document and its folder hold when the job says the mark failed.
        std::optional<QByteArray> held;
        QStringList entries;
        RelayJob job(TEXT_MODULE, out, relay);
        // Looks at the disk at the moment the failure is logged. After the run it would be too
        // late, since the mark has been written by then.
        job.on_log = [&](const QString& message) {
            if (message.startsWith(QStringLiteral("完成标记暂未写入"))) {
                held = test_support::file_bytes(doc);
                entries = test_support::all_entries(QFileInfo(doc).path());
            }
        };
        // Armed after the document is reset and bound to its name, so that it meets the job's
        // write of the mark and not the saving of the image.
        ScopedFileFault fault(c.fault(QStringLiteral("prompts.txt")));
        const Outcome outcome = run(job, values(doc, QString()));
        // Without this a fault that never took effect would let the case pass unnoticed.
        EXPECT_TRUE(fault.fired());
        // A mark that is delayed but written in the end does not make the job fail.
        ASSERT_TRUE(outcome.result) << outcome.failure.toStdString();
        EXPECT_EQ(job.logs_starting(QStringLiteral("完成标记暂未写入")),
                  QStringList{QStringLiteral("完成标记暂未写入提示词文档：") + c.message(doc) +
                              QStringLiteral("；下次写入时再试")});
        // An optional that was never set compares unequal, so this also fails when the message did
        // not come. The original has no byte order mark, so a partial rewrite would show.
        EXPECT_EQ(held, original);
        EXPECT_EQ(entries, QStringList{"prompts.txt"});
        EXPECT_EQ(job.logs_starting(QStringLiteral("文本第 1 行已添加完成标记")).size(), 1);
        EXPECT_EQ(test_support::file_bytes(doc), marked);
        EXPECT_EQ(test_support::all_entries(QFileInfo(doc).path()), QStringList{"prompts.txt"});
    }
#ifndef _WIN32
    // Owner, group and others (the "user" flags repeat the owner's here);
    // Windows has no such modes, only its read-only flag.
    EXPECT_EQ(QFile::permissions(doc) & QFileDevice::Permissions::fromInt(0x7077),
              QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup);
#endif
}

// A failed mark is tried again an interval later, while the next request
// is still under way: a slow relay does not hold it off the disk.
TEST_F(GenerateImagesTest, AFailedMarkIsTriedAgainBeforeTheNextCompletion) {
    const QString doc = write("docs/prompts.txt", "first\nsecond\n");
    relay.server.on("POST", "/v1/images/generations", [&](const RecordedRequest& r) {
        if (Json::parse(r.body).at("prompt").get<std::string>() == "second") {
            // The job has one thread and waits for this answer, so no completion can trigger the
            // write. The mark can get to the disk only by a retry that runs on its own while the
            // request is open.
            EXPECT_TRUE(test_support::wait_until([&] {
                return test_support::file_bytes(doc).contains(QByteArray("已生成  first"));
            })) << "the first line's mark waited for the second request";
        }
        return FakeReply::json(test_support::b64_answer({QByteArray("x")}));
    });
    ScopedFileFault fault(FileFault{FileStep::Rename, 0, EBUSY, QStringLiteral("prompts.txt")});
    RelayJob job(TEXT_MODULE, out, relay);
    const Outcome outcome = run(job, values(doc, QString(), "1", "1"));
    ASSERT_TRUE(outcome.result) << outcome.failure.toStdString();
    EXPECT_TRUE(fault.fired());
    // A single failure message: the first attempt met the fault and the next one went through.
    EXPECT_EQ(job.logs_starting(QStringLiteral("完成标记暂未写入")).size(), 1);
    EXPECT_EQ(generation_bodies().size(), 2u);
    EXPECT_EQ(test_support::file_bytes(doc), BOM + QByteArray("已生成  first") + LINE_END +
                                                 QByteArray("已生成  second") + LINE_END);
}

// A document that cannot take its marks at all (here: larger than the
// process may write) costs no image: the images count as saved, and the
// end says which lines lack their mark and why, since the next run makes
// them again.
TEST_F(GenerateImagesTest, ADocumentThatNeverTakesItsMarksIsReportedApartFromTheImages) {
#ifdef _WIN32
    GTEST_SKIP() << "needs a bound on the size of the files a process writes (RLIMIT_FSIZE), "
                    "which Windows does not have";
#else
    // These are 23 bytes. The byte order mark adds 3 and a mark 11, so with one-byte line ends the
    // first rewrite needs 37 and breaks the limit. The images "img:first line" and "img:second
    // line" take 14 and 15 and fit.
    const QByteArray original("first line\nsecond line\n");
    const QString doc = write("docs/prompts.txt", original);
    // Declared outside the block below because the checks run after the limit is lifted; it binds
    // the whole process, including whatever the test framework writes to a file.
    Outcome outcome;
    QStringList logs;
    {
        // Writes past the document's present size fail with EFBIG; the
        // images of this relay are smaller.
        const FileSizeLimit limit(original.size());
        ASSERT_TRUE(limit.ok());
        RelayJob job(TEXT_MODULE, out, relay);
        outcome = run(job, values(doc, QString(), "1", "1"));
        logs = job.logs();
    }
    const QString cause = QStringLiteral("无法写入文件 %1：%2")
                              .arg(QDir::toNativeSeparators(doc), system_error_reason(EFBIG));
    EXPECT_EQ(
        outcome.failure,
        QStringLiteral("已成功 2/2 个请求，共保存 2 个结果；2 行的图片已保存但未标记“已生成”（") +
            cause + QStringLiteral("），下次运行会再次生成这些行：文本第 1 行、文本第 2 行"));
    // Logged once for the same cause, although the marks are still missing when the job ends.
    EXPECT_EQ(logs.filter(QStringLiteral("完成标记暂未写入")),
              QStringList{QStringLiteral("完成标记暂未写入提示词文档：") + cause +
                          QStringLiteral("；下次写入时再试")});
    // The failed writes went to another file, so the document is still as it was, without a byte
    // order mark.
    EXPECT_EQ(test_support::file_bytes(doc), original);
    EXPECT_EQ(test_support::all_entries(QFileInfo(doc).path()), QStringList{"prompts.txt"});
    EXPECT_EQ(test_support::file_names(out).size(), 2);
#endif
}

// A generated image that cannot be written at any step counts against its
// request with the reason in Chinese, and leaves nothing in the folder: no
// empty or partial image under its name, no temporary file.
TEST_F(GenerateImagesTest, AnImageThatCannotBeWrittenLeavesNothingAndCountsAsFailed) {
    for (const test_support::FileFaultCase& c : test_support::FILE_FAULT_CASES) {
        SCOPED_TRACE(c.name());
        RelayJob job(TEXT_MODULE, out, relay);
        // Bound to the extension, because the full name contains the time of the write and is not
        // known beforehand.
        ScopedFileFault fault(c.fault(QStringLiteral(".png")));
        const Outcome outcome = run(job, values(QString(), QStringLiteral("a cat")));
        EXPECT_TRUE(fault.fired());
        const QString prefix =
            QStringLiteral("已成功 0/1 个请求，失败内容已保留可重试：#1 第 1 个生图请求：");
        ASSERT_TRUE(outcome.failure.startsWith(prefix)) << outcome.failure.toStdString();
        // The stamp in the image's name is the moment of the write.
        const QRegularExpression message(
            QRegularExpression::escape(c.message(QDir(out).filePath(QStringLiteral("image_")))
                                           .section(QStringLiteral("："), 0, 0)) +
            QStringLiteral(R"(\d{8}_\d{6}_\d{6}_1\.png：)") +
            QRegularExpression::escape(QString::fromUtf8(c.reason)) + u'$');
        // The expected text is the fault's message cut at its first full-width colon, which leaves
        // the path up to "image_". The pattern adds the stamp, "_1.png" and the reason. The fixed
        // parts are escaped, since a path may contain characters that mean something in an
        // expression.
        EXPECT_TRUE(message.match(outcome.failure.mid(prefix.size())).hasMatch())
            << outcome.failure.toStdString();
        EXPECT_EQ(job.logs_starting(QStringLiteral("请求 #1 失败：无法写入文件 ")).size(), 1);
        // Also rules out hidden leftovers of the write, not just files named like an image.
        EXPECT_EQ(test_support::all_entries(out), QStringList());
    }
    // The same job without a fault succeeds in the same folder, which shows that the failures
    // above came from the faults and left nothing that blocks a later run.
    RelayJob job(TEXT_MODULE, out, relay);
    ASSERT_TRUE(run(job, values(QString(), QStringLiteral("a cat"))).result);
    ASSERT_EQ(test_support::all_entries(out).size(), 1);
    EXPECT_EQ(test_support::file_bytes(QDir(out).filePath(test_support::all_entries(out).at(0))),
              QByteArray("img:a cat"));
}

TEST_F(GenerateImagesTest, EditsFolderImagesInPathOrderAndMovesThem) {
    // The files below cover the search: mixed case, two levels of subfolders, a done folder in the
    // root whose content is skipped, one deeper down whose content is taken, and two files that
    // are no accepted images.
    const QString root = relay.dir.filePath("in");
    write("in/a.png", "A");
    write("in/Z.png", "Z");
    write("in/sub/B.jpg", "B");
    write("in/sub/deeper/已完成/c.webp", "C");
    write("in/已完成/old.png", "old");
    write("in/notes.txt", "n");
    write("in/anim.gif", "g");
    RelayJob job(EDIT_MODULE, out, relay);
    // Asks for three copies to show that edits ignore the number; a single thread makes the order
    // of arrival the order of the input list.
    const Outcome outcome = run(job, values(root, QStringLiteral("print it"), "3", "1"));
    ASSERT_TRUE(outcome.result) << outcome.failure.toStdString();

    const auto requests = relay.server.requests_to("/v1/images/edits");
    // Sorted by path without regard to case: a.png, sub/B.jpg, sub/deeper/…/c.webp, Z.png. With
    // case, Z.png would come first.
    const std::vector<std::string> order = {"a.png", "B.jpg", "c.webp", "Z.png"};
    ASSERT_EQ(requests.size(), order.size());  // the count is not used for edits
    for (std::size_t i = 0; i < order.size(); ++i) {
        EXPECT_NE(requests[i].body.find("filename=\"" + order[i] + "\""), std::string::npos) << i;
        EXPECT_NE(requests[i].body.find("print it"), std::string::npos);
    }
    // Results take the base name of their input and the extension .png, whatever the input's
    // format was.
    EXPECT_EQ(test_support::file_names(out), (QStringList{"B.png", "Z.png", "a.png", "c.png"}));
    // Inputs from any depth end up side by side in the done folder of the root, under their own
    // names, next to what was there already.
    EXPECT_EQ(test_support::file_names(root + "/已完成"),
              (QStringList{"B.jpg", "Z.png", "a.png", "c.webp", "old.png"}));
    EXPECT_EQ(test_support::file_names(root), (QStringList{"anim.gif", "notes.txt"}));
    EXPECT_TRUE(
        job.logs().contains(QStringLiteral("请求 #2 成功：已保存 1 个结果；输入已移动到：") +
                            QDir::toNativeSeparators(root + "/已完成/B.jpg")));
    EXPECT_TRUE(job.logs().contains(
        QStringLiteral("调用进程 #1：模型 relay-model，输入：a.png，并发上限：1")));
}

TEST_F(GenerateImagesTest, FailedEditKeepsItsInput) {
    const QString root = relay.dir.filePath("in");
    write("in/bad.png", "x");
    write("in/good.png", "y");
    RelayJob job(EDIT_MODULE, out, relay);
    const Outcome outcome = run(job, values(root, QStringLiteral("p")));
    EXPECT_TRUE(outcome.failure.startsWith(
        QStringLiteral("已成功 1/2 个请求，失败内容已保留可重试：#1 bad.png：HTTP 500")))
        << outcome.failure.toStdString();
    // Only an input whose edit succeeded is moved, so the next run on the same folder picks up
    // just the failed one.
    EXPECT_EQ(test_support::file_names(root), QStringList{"bad.png"});
    EXPECT_EQ(test_support::file_names(root + "/已完成"), QStringList{"good.png"});
}

TEST_F(GenerateImagesTest, NoInputImageFailsBeforeAnyRequest) {
    write("single.gif", "g");
    QDir().mkpath(relay.dir.filePath("empty/sub"));
    write("empty/sub/readme.txt", "r");
    struct Case {
        const char* name;
        QString input;
        bool done_folder_created;
    };
    // Of these inputs only an existing folder gets its done folder, and it gets it even though no
    // image is found. A file or a missing path must leave no trace.
    const std::vector<Case> cases = {
        {"a gif file", relay.dir.filePath("single.gif"), false},
        {"a folder without images", relay.dir.filePath("empty"), true},
        {"a missing path", relay.dir.filePath("missing"), false},
        {"empty input", QString(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayJob job(EDIT_MODULE, out, relay);
        const Outcome outcome = run(job, values(c.input, QStringLiteral("p")));
        EXPECT_EQ(outcome.failure, NO_INPUT_IMAGES_MESSAGE);
        // An empty input makes QDir stand for the working directory, so that case checks that no
        // done folder appears there.
        EXPECT_EQ(QFileInfo::exists(QDir(c.input).filePath(IMAGE_DONE_FOLDER)),
                  c.done_folder_created);
    }
    EXPECT_FALSE(QFileInfo::exists(relay.dir.filePath(IMAGE_DONE_FOLDER)));
    EXPECT_EQ(relay.server.request_count(), 0u);

    // A single image file is taken alone; its done folder appears with the move.
    const QString single = write("one.JPEG", "j");
    RelayJob job(EDIT_MODULE, out, relay);
    ASSERT_TRUE(run(job, values(single, QStringLiteral("p"))).result);
    // The done folder is created beside the single file. The upper-case extension is accepted and
    // kept in the name.
    EXPECT_EQ(test_support::file_names(relay.dir.filePath(IMAGE_DONE_FOLDER)),
              QStringList{"one.JPEG"});
}

TEST_F(GenerateImagesTest, FailuresAreCountedAndFiveAreNamed) {
    RelayJob job(TEXT_MODULE, out, relay);
    const Outcome outcome = run(job, values(QString(), QStringLiteral("FAIL"), "7"));
    ASSERT_FALSE(outcome.result);
    const QString prefix = QStringLiteral("已成功 0/7 个请求，失败内容已保留可重试：");
    ASSERT_TRUE(outcome.failure.startsWith(prefix)) << outcome.failure.toStdString();
    // All seven requests fail, but the final message names five to stay readable; five entries are
    // joined by four separators. The log below still holds a line for each of the seven.
    EXPECT_EQ(outcome.failure.count(QStringLiteral("个生图请求：HTTP 500")), 5);
    EXPECT_EQ(outcome.failure.count(QStringLiteral("；#")), 4);
    EXPECT_EQ(job.logs_starting(QStringLiteral("请求 #"))
                  .filter(QStringLiteral(" 失败：HTTP 500"))
                  .size(),
              7);
    // Progress counts finished requests, failed ones included, so it reaches the end even when
    // nothing was saved.
    EXPECT_EQ(job.statuses().back(), (test_support::StatusUpdate{"已完成 7/7 个请求", 95}));

    RelayJob empty(TEXT_MODULE, out, relay);
    const Outcome none = run(empty, values(QString(), QStringLiteral("EMPTY")));
    // A successful answer without images counts as a failure. The request's label appears twice
    // because the reason itself already ends with it.
    EXPECT_EQ(none.failure, QStringLiteral("已成功 0/1 个请求，失败内容已保留可重试：#1 第 1 "
                                           "个生图请求：请求 #1 未返回图片：第 1 个生图请求"));
}

TEST_F(GenerateImagesTest, StopLetsRequestsUnderWayFinishAndSendsNoMore) {
    const QString root = relay.dir.filePath("in");
    for (int i = 1; i <= 6; ++i) {
        write(QStringLiteral("in/%1.png").arg(i), "p");
    }
    relay.server.on("POST", "/v1/images/edits", [](const RecordedRequest&) {
        FakeReply reply = FakeReply::json(test_support::b64_answer({QByteArray("edited")}));
        // Long enough for the stop to arrive while the first two requests are still open.
        reply.delay = std::chrono::milliseconds(500);
        return reply;
    });
    RelayJob job(EDIT_MODULE, out, relay);
    Outcome outcome;
    // The tool blocks its thread, so it runs beside the test, which has to set the stop meanwhile.
    // The outcome is written there and read only after the join.
    std::thread worker([&] { outcome = run(job, values(root, QStringLiteral("p"), "1", "2")); });
    const bool under_way = test_support::wait_until(
        [&] { return relay.server.requests_to("/v1/images/edits").size() >= 2; });
    // Set and joined before the assertion on under_way: a fatal assertion returns from the test,
    // and destroying a thread that was not joined ends the process.
    job.stop = true;
    worker.join();
    ASSERT_TRUE(under_way);

    EXPECT_EQ(outcome.stopped, QStringLiteral("任务已停止"));
    // Two threads had one request each under way; the four remaining inputs are never sent.
    EXPECT_EQ(relay.server.requests_to("/v1/images/edits").size(), 2u);
    EXPECT_EQ(test_support::file_names(out), (QStringList{"1.png", "2.png"}));
    // Requests that finish after the stop are still completed in full: image saved, input moved.
    // The other four inputs stay where they are for a later run.
    EXPECT_EQ(test_support::file_names(root + "/已完成"), (QStringList{"1.png", "2.png"}));
    EXPECT_EQ(test_support::file_names(root).size(), 4);
    for (const auto& status : job.statuses()) {
        // Requests that end after the stop must not report progress any more.
        EXPECT_FALSE(status.text.startsWith(QStringLiteral("已完成"))) << status.text.toStdString();
    }
}

TEST_F(GenerateImagesTest, ADocumentJobReadsChatAndGeminiImageAnswers) {
    // Each answer carries an image made from the prompt it was asked for, so
    // that every saved file can be traced to its line.
    const auto image_for = [](const std::string& prompt) {
        return QByteArray::fromStdString("img:" + prompt);
    };
    struct Case {
        // One shape of relay: the adapter name, the path it is reached at, how to get the prompt
        // out of a request, and how to wrap an image into an answer.
        const char* style;
        const char* path;
        std::function<std::string(const Json&)> prompt_of;
        std::function<std::string(const QByteArray&)> answer;
    };
    const std::vector<Case> cases = {
        {"openai_chat", "/v1/chat/completions",
         [](const Json& body) {
             EXPECT_EQ(body.at("modalities"), Json::array({"image", "text"}));
             return body.at("messages").at(0).at("content").get<std::string>();
         },
         [](const QByteArray& image) {
             // The image is a data link inside the message text. The second raw string uses the
             // delimiter j because its own text starts with a bracket and a quote, which would
             // otherwise end it.
             return R"({"choices": [{"message": {"role": "assistant", "content": "已生成：\n![image](data:image/png;base64,)" +
                    test_support::b64(image) + R"j()"}, "finish_reason": "stop"}]})j";
         }},
        {"gemini", "/v1beta/models/relay-model:generateContent",
         [](const Json& body) {
             EXPECT_EQ(body.at("generationConfig").at("responseModalities"),
                       Json::array({"TEXT", "IMAGE"}));
             return body.at("contents").at(0).at("parts").at(0).at("text").get<std::string>();
         },
         [](const QByteArray& image) {
             // The text part comes before the image, so a reader that looks at the first part
             // alone finds no image.
             return R"({"candidates": [{"content": {"role": "model", "parts": [{"text": "好的"}, )"
                    R"({"inlineData": {"mimeType": "image/png", "data": ")" +
                    test_support::b64(image) + R"("}}]}, "finishReason": "STOP"}]})";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.style);
        // A relay of its own for each case, apart from the fixture's: requests, images and
        // document start empty and the counts below need no offset.
        RelayFixture shaped;
        shaped.server.on("POST", c.path, [&](const RecordedRequest& r) {
            return FakeReply::json(c.answer(image_for(c.prompt_of(Json::parse(r.body)))));
        });
        const QString folder = shaped.dir.filePath(QStringLiteral("images"));
        const QString doc = shaped.dir.filePath(QStringLiteral("prompts.txt"));
        {
            // Written by hand because write() puts files into the folder of the fixture's relay.
            QFile file(doc);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("red cup\nblue vase\n");
        }
        RelayJob job(TEXT_MODULE, folder, shaped);
        job.record = Json{{"image_model", "relay-model"}, {"image_adapter", c.style}};
        FieldValues vals = values(doc, QString(), "1", "2");
        // values() fills in the fixture's folder, so the output has to be redirected to this
        // case's own.
        vals.set(QStringLiteral("output"), folder);
        const Outcome outcome = run(job, vals);
        ASSERT_TRUE(outcome.result) << outcome.failure.toStdString();
        EXPECT_TRUE(outcome.result->startsWith(QStringLiteral("生成完成，共保存 2 个结果：")))
            << outcome.result->toStdString();

        QList<QByteArray> saved;
        for (const QString& name : test_support::file_names(folder)) {
            EXPECT_TRUE(name.endsWith(QStringLiteral(".png"))) << name.toStdString();
            saved << test_support::file_bytes(QDir(folder).filePath(name));
        }
        // Two threads may finish in either order, so the contents are sorted and compared as a
        // set: one image for each prompt, with neither missing nor doubled.
        std::sort(saved.begin(), saved.end());
        EXPECT_EQ(saved, (QList<QByteArray>{image_for("blue vase"), image_for("red cup")}));
        EXPECT_EQ(shaped.server.requests_to(c.path).size(), 2u);
        EXPECT_EQ(test_support::file_bytes(doc), BOM + QByteArray("已生成  red cup") + LINE_END +
                                                     QByteArray("已生成  blue vase") + LINE_END);
    }
}

}  // namespace
}  // namespace pavro
