// The form checks before a job starts: each rule, its message and the order.
#include "backend/errors.h"
#include "desktop_app/jobs/job_errors.h"
#include "desktop_app/tools/job_validation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace pavro;

namespace {

QString validation_message(const QString& module, const FieldValues& vals) {
    try {
        validate_job(module, vals);
    } catch (const ValidationError& e) {
        return e.message();
    }
    return QStringLiteral("<passed>");
}

}  // namespace

TEST(JobValidation, RulesAndMessagesInOrder) {
    QTemporaryDir dir;
    const QString existing = dir.filePath(QStringLiteral("in.png"));
    QFile(existing).open(QIODevice::WriteOnly);
    const QString out = dir.filePath(QStringLiteral("out"));
    const QString missing = dir.filePath(QStringLiteral("nothing.png"));

    struct Case {
        const char* what;
        QString module;
        FieldValues vals;
        QString expected;
    };
    const std::vector<Case> cases = {
        {"collection without source",
         QStringLiteral("Pinterest"),
         {{QStringLiteral("source"), QStringLiteral("  ")},
          {QStringLiteral("threads"), QStringLiteral("x")}},
         QStringLiteral("请输入关键词或网页地址")},
        {"collection ok",
         QStringLiteral("通用采集"),
         {{QStringLiteral("source"), QStringLiteral("cats")},
          {QStringLiteral("output"), out},
          {QStringLiteral("count"), QStringLiteral("abc")},
          {QStringLiteral("threads"), QStringLiteral("10")}},
         QStringLiteral("<passed>")},
        {"input placeholder comes before an empty prompt",
         QStringLiteral("图生印刷图"),
         {{QStringLiteral("input"), QStringLiteral("选择参考图片")},
          {QStringLiteral("prompt"), QString()}},
         QStringLiteral("请先选择输入文件或目录")},
        {"empty input",
         QStringLiteral("格式转换"),
         {{QStringLiteral("input"), QString()}},
         QStringLiteral("请先选择输入文件或目录")},
        {"missing input",
         QStringLiteral("TRO检测"),
         {{QStringLiteral("input"), missing}},
         QStringLiteral("输入文件或目录不存在：") + QDir::toNativeSeparators(missing)},
        {"text-to-image needs no input but a prompt",
         QStringLiteral("文本生图"),
         {{QStringLiteral("input"), QStringLiteral("可选择 TXT 文档")},
          {QStringLiteral("prompt"), QStringLiteral(" ")}},
         QStringLiteral("提示词不能为空")},
        {"threads not a number",
         QStringLiteral("AI图生文"),
         {{QStringLiteral("input"), existing}, {QStringLiteral("threads"), QStringLiteral("3.5")}},
         QStringLiteral("线程数必须是数字")},
        {"threads 0",
         QStringLiteral("Temu"),
         {{QStringLiteral("source"), QStringLiteral("x")},
          {QStringLiteral("threads"), QStringLiteral("0")}},
         QStringLiteral("线程数必须在 1 到 30 之间")},
        {"threads 31",
         QStringLiteral("Temu"),
         {{QStringLiteral("source"), QStringLiteral("x")},
          {QStringLiteral("threads"), QStringLiteral("31")}},
         QStringLiteral("线程数必须在 1 到 30 之间")},
        {"threads checked before n",
         QStringLiteral("文本生图"),
         {{QStringLiteral("prompt"), QStringLiteral("p")},
          {QStringLiteral("n"), QStringLiteral("11")},
          {QStringLiteral("threads"), QStringLiteral("")}},
         QStringLiteral("线程数必须是数字")},
        {"n 11",
         QStringLiteral("文本生图"),
         {{QStringLiteral("prompt"), QStringLiteral("p")},
          {QStringLiteral("n"), QStringLiteral("11")},
          {QStringLiteral("threads"), QStringLiteral(" 30 ")}},
         QStringLiteral("生成张数必须在 1 到 10 之间")},
        {"n ok at 10 and 1 thread",
         QStringLiteral("文本生图"),
         {{QStringLiteral("prompt"), QStringLiteral("p")},
          {QStringLiteral("n"), QStringLiteral("10")},
          {QStringLiteral("threads"), QStringLiteral("1")}},
         QStringLiteral("<passed>")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(validation_message(c.module, c.vals), c.expected);
    }
}

TEST(JobValidation, OutputFolderIsCreatedAccordingToWhatThePathNames) {
    QTemporaryDir dir;
    const QString base = dir.path();
    struct Case {
        QString module;
        QString output;
        QString created;
        QString not_created;
    };
    const std::vector<Case> cases = {
        {QStringLiteral("Pinterest"),
         base + QStringLiteral("/a/b"),
         base + QStringLiteral("/a/b"),
         {}},
        {QStringLiteral("Pinterest"), base + QStringLiteral("/c/result.csv"),
         base + QStringLiteral("/c"), base + QStringLiteral("/c/result.csv")},
        {QStringLiteral("AI图生文"), base + QStringLiteral("/d/table"), base + QStringLiteral("/d"),
         base + QStringLiteral("/d/table")},
        {QStringLiteral("Pinterest"),
         base + QStringLiteral("/e/.hidden"),
         base + QStringLiteral("/e/.hidden"),
         {}},
        {QStringLiteral("Pinterest"),
         base + QStringLiteral("/f/name."),
         base + QStringLiteral("/f/name."),
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.output.toStdString());
        FieldValues vals{{QStringLiteral("source"), QStringLiteral("x")},
                         {QStringLiteral("input"), base},
                         {QStringLiteral("output"), c.output}};
        EXPECT_NO_THROW(validate_job(c.module, vals));
        EXPECT_TRUE(QFileInfo(c.created).isDir());
        if (!c.not_created.isEmpty()) {
            EXPECT_FALSE(QFileInfo::exists(c.not_created));
        }
    }
}

TEST(JobValidation, AnOutputFolderThatCannotBeCreatedIsNotAValidationFailure) {
    QTemporaryDir dir;
    const QString blocker = dir.filePath(QStringLiteral("file"));
    QFile(blocker).open(QIODevice::WriteOnly);
    const FieldValues vals{{QStringLiteral("source"), QStringLiteral("x")},
                           {QStringLiteral("output"), blocker + QStringLiteral("/sub")}};
    try {
        validate_job(QStringLiteral("Pinterest"), vals);
        ADD_FAILURE() << "no error";
    } catch (const ValidationError&) {
        ADD_FAILURE() << "reported as a validation failure";
    } catch (const OperationFailed& e) {
        EXPECT_TRUE(
            e.message().contains(QDir::toNativeSeparators(blocker + QStringLiteral("/sub"))))
            << e.what();
    }
}
