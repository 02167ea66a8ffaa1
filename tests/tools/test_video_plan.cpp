// The video plan job: the one chat request against a fake relay, the text
// file it writes, the demonstration without a relay client, relay failures
// and a stop before the request.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "backend/errors.h"
#include "backend/json_text.h"
#include "desktop_app/jobs/job_errors.h"
#include "desktop_app/tools/video_plan.h"
#include "tests/support/gtest_qt.h"
#include "tests/support/relay_fixture.h"
#include "tests/tools/file_fault_cases.h"
#include "tests/tools/test_collect_images_fixture.h"

using namespace pavro;
using namespace pavro::test_support;

namespace {

// Both the relay job and the demonstration job are constructed with this module name.
const QString MODULE = QStringLiteral("AI补视频");
// What video_plan returns when the job has no relay client; the demonstration test compares the
// whole string.
const QString DEMO_RESULT =
    QStringLiteral("演示任务完成；配置真实中转与 API Key 后将调用实际接口。");

// Builds the smallest chat reply these tests need. In nlohmann's brace syntax a list of
// string-first pairs becomes an object and other lists become arrays, so the brace depth matters:
// "方案" gives {"choices":[{"message":{"content":"方案"}}]}, with one element in choices.
std::string chat_answer(const std::string& content) {
    return nlohmann::ordered_json{{"choices", {{{"message", {{"content", content}}}}}}}.dump();
}

// A job whose relay client talks to the fixture's fake relay.
class RelayJob : public RecordingJob {
  public:
    // Keeps a reference to the fixture but its own copy of the record, so the fixture must outlive
    // the job.
    RelayJob(QString output_dir, RelayFixture& relay, RelayRecord record)
        : RecordingJob(MODULE, std::move(output_dir)), _relay(relay), _record(std::move(record)) {}
    // Builds a new client on each call and counts the calls, which lets a test check how often the
    // job asks for its relay settings.
    JobApi api() override {
        ++api_calls;
        JobApi api;
        api.client = _relay.client(_record);
        api.relay = _record;
        return api;
    }

  private:
    RelayFixture& _relay;
    RelayRecord _record;
};

class VideoPlan : public ::testing::Test {
  protected:
    // Members are initialised in declaration order and the later ones depend on this: the paths
    // come from relay.dir, job takes program_out and relay, and vals takes video. Moving relay
    // down would make them use an object not yet constructed; being first, it is also destroyed
    // after the job that refers to it.
    RelayFixture relay;
    QString program_out = relay.dir.filePath(QStringLiteral("program_output"));
    QString video = relay.input(QStringLiteral("clip 1.mp4"), "not read by the job");
    RelayJob job{program_out, relay, RelayRecord{{"name", "r"}, {"chat_model", "vid-model"}}};
    // The output path is spelled out because form_out is declared further down and is not yet
    // initialised here. The two must stay equal, or target() would look in the wrong folder.
    FieldValues vals{{QStringLiteral("input"), video},
                     {QStringLiteral("output"), relay.dir.filePath(QStringLiteral("方案 输出"))},
                     {QStringLiteral("prompt"), QStringLiteral("分析视频并给出方案。")}};

    QString form_out = relay.dir.filePath(QStringLiteral("方案 输出"));

    // The default is the name a first plan gets; tests pass a name to reach the numbered ones.
    QString target(const QString& name = QStringLiteral("视频优化方案.txt")) const {
        return QDir(form_out).filePath(name);
    }
};

TEST_F(VideoPlan, SendsOneTextChatAndSavesTheAnswer) {
    relay.server.on("POST", "/v1/chat/completions", FakeReply::json(chat_answer("方案：补帧")));
    EXPECT_EQ(video_plan(job, vals),
              QStringLiteral("方案已保存：%1").arg(QDir::toNativeSeparators(target())));

    // Fatal on a mismatch, since the body read next exists only if a request arrived.
    ASSERT_EQ(relay.server.request_count(), 1u);
    const auto body = relay.last_body();
    EXPECT_EQ(body["model"], "vid-model");
    ASSERT_EQ(body["messages"].size(), 1u);
    // Text only: the video is named, never attached.
    EXPECT_EQ(body["messages"][0]["content"],
              (QStringLiteral("分析视频并给出方案。\n视频文件：") + video).toStdString());
    EXPECT_EQ(read_file(target()), QByteArray("方案：补帧"));
    EXPECT_EQ(job.api_calls.load(), 1);
    // With a folder given in the form, the program's own output folder must not even be created.
    EXPECT_FALSE(QDir(program_out).exists());
}

TEST_F(VideoPlan, WithoutAnOutputFolderThePlanGoesToTheProgramsOutput) {
    relay.server.on("POST", "/v1/chat/completions", FakeReply::json(chat_answer("方案")));
    vals = FieldValues{{QStringLiteral("input"), video},
                       {QStringLiteral("output"), QString()},
                       {QStringLiteral("prompt"), QStringLiteral("分析视频并给出方案。")}};
    const QString plan = QDir(program_out).filePath(QStringLiteral("视频优化方案.txt"));
    EXPECT_EQ(video_plan(job, vals),
              QStringLiteral("方案已保存：%1").arg(QDir::toNativeSeparators(plan)));
    EXPECT_EQ(read_file(plan), QByteArray("方案"));
}

// Both "\n" and "\r\n" in an answer must end up as one platform line end. Where that is "\r\n",
// "一\n二" is saved as 3 + 2 + 3 = 8 bytes; a byte order mark would add three more and fail the
// exact comparison. An empty answer still produces a file, of zero bytes.
TEST_F(VideoPlan, AnswerLineEndsAreThePlatformsWithoutByteOrderMark) {
    const QByteArray end(PLATFORM_LINE_END.data(),
                         static_cast<qsizetype>(PLATFORM_LINE_END.size()));
    const struct {
        const char* answer;
        QByteArray expected;
    } cases[] = {
        {"一\n二", "一" + end + "二"},
        {"一\r\n二\n", "一" + end + "二" + end},
        {"", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        relay.server.on("POST", "/v1/chat/completions", FakeReply::json(chat_answer(c.answer)));
        // Takes the path from the returned message, as everything after the first full-width
        // colon. A fixed target() would not do: plans of earlier cases stay in the folder, so the
        // second case is saved under a numbered name.
        EXPECT_EQ(read_file(video_plan(job, vals).section(u'：', 1)), c.expected);
    }
}

// Three runs get three different answers, so each file can be matched to its run. Numbering starts
// at _2, the first plan keeping the plain name.
TEST_F(VideoPlan, KeepsThePlansOfEarlierRuns) {
    relay.server.on("POST", "/v1/chat/completions",
                    std::vector<FakeReply>{FakeReply::json(chat_answer("第一次的较长方案文本")),
                                           FakeReply::json(chat_answer("第二次")),
                                           FakeReply::json(chat_answer("第三次"))});
    video_plan(job, vals);
    video_plan(job, vals);
    EXPECT_EQ(video_plan(job, vals),
              QStringLiteral("方案已保存：%1")
                  .arg(QDir::toNativeSeparators(target(QStringLiteral("视频优化方案_3.txt")))));
    EXPECT_EQ(read_file(target()), QByteArray("第一次的较长方案文本"));
    EXPECT_EQ(read_file(target(QStringLiteral("视频优化方案_2.txt"))), QByteArray("第二次"));
    // Hidden files are listed too, so that a leftover dot-named temporary file would break the
    // equality.
    EXPECT_EQ(QDir(form_out).entryList(QDir::Files | QDir::Hidden),
              (QStringList{"视频优化方案.txt", "视频优化方案_2.txt", "视频优化方案_3.txt"}));
}

// A plan that cannot be written fails the job with the reason in Chinese;
// the plan of the earlier run stays whole and no temporary file is left.
TEST_F(VideoPlan, APlanThatCannotBeWrittenKeepsTheEarlierOne) {
    relay.server.on("POST", "/v1/chat/completions", FakeReply::json(chat_answer("新方案")));
    // Opening a QFile for writing does not create missing folders, so the output folder has to
    // exist first.
    ASSERT_TRUE(QDir().mkpath(form_out));
    QFile earlier(target());
    ASSERT_TRUE(earlier.open(QIODevice::WriteOnly));
    earlier.write(QByteArray("旧方案"));
    earlier.close();
    for (const FileFaultCase& c : FILE_FAULT_CASES) {
        SCOPED_TRACE(c.name());
        // Lives for one iteration, so each fault is gone before the next case sets up its own.
        ScopedFileFault fault(c.fault(QStringLiteral("视频优化方案.txt")));
        try {
            video_plan(job, vals);
            ADD_FAILURE() << "the job did not fail";
        } catch (const OperationFailed& e) {
            // The expected text is built from the plain plan name, although the earlier plan
            // already holds it.
            EXPECT_EQ(e.message(), c.message(target()));
        }
        // Ties the failure to the injected fault; an OperationFailed from another cause would
        // leave it unfired.
        EXPECT_TRUE(fault.fired());
        EXPECT_EQ(read_file(target()), QByteArray("旧方案"));
        EXPECT_EQ(all_entries(form_out), QStringList{"视频优化方案.txt"});
    }
}

TEST_F(VideoPlan, ARelayFailureEndsTheJobAndWritesNothing) {
    relay.server.on("POST", "/v1/chat/completions",
                    FakeReply::json(R"({"error": "upstream down"})", 500));
    // The relay's HTTP status has to reach the caller in the exception, not just the fact of a
    // failure.
    on_failure<EndpointError>([&] { video_plan(job, vals); },
                              [](const EndpointError& e) { EXPECT_EQ(e.status(), 500); });
    EXPECT_FALSE(QFileInfo::exists(target()));
}

TEST_F(VideoPlan, AStopBeforeTheRequestSendsNothing) {
    // Set before the job starts, so the request count of zero shows that the stop is noticed ahead
    // of the chat call.
    job.stop = true;
    EXPECT_THROW(video_plan(job, vals), JobInterrupted);
    EXPECT_EQ(relay.server.request_count(), 0u);
    EXPECT_FALSE(QFileInfo::exists(target()));
}

TEST(VideoPlanDemo, WithoutAClientTheDemonstrationRunsAndNothingIsWritten) {
    QTemporaryDir home;
    const QString out = QDir(home.path()).filePath(QStringLiteral("output"));
    RecordingJob job{MODULE, out};
    EXPECT_EQ(video_plan(job, FieldValues{{QStringLiteral("input"), QStringLiteral("v.mp4")},
                                          {QStringLiteral("prompt"), QStringLiteral("p")}}),
              DEMO_RESULT);
    EXPECT_EQ(job.demos(), QStringList{"分析视频"});
    // Fatal on a mismatch because front() and back() below need a list that is not empty.
    ASSERT_EQ(job.statuses().size(), 12u);
    EXPECT_EQ(job.statuses().front(), (StatusUpdate{"分析视频 1/12", 7}));
    EXPECT_EQ(job.statuses().back(), (StatusUpdate{"分析视频 12/12", 95}));
    EXPECT_FALSE(QFileInfo::exists(QDir(out).filePath(QStringLiteral("视频优化方案.txt"))));
}

// The path goes in as given, with forward slashes kept and the space unquoted. An empty task still
// leaves its line feed, so the message then starts with a blank line.
TEST(VideoPlanMessage, JoinsTaskAndPathWithALineFeed) {
    EXPECT_EQ(video_plan_message(QStringLiteral("任务"), QStringLiteral("C:/v/a b.mp4")),
              QStringLiteral("任务\n视频文件：C:/v/a b.mp4"));
    EXPECT_EQ(video_plan_message(QString(), QStringLiteral("v.mp4")),
              QStringLiteral("\n视频文件：v.mp4"));
}

}  // namespace
