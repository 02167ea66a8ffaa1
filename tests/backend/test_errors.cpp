// The messages that failures carry: what() is a C string, so text from
// outside that holds a NUL must not cut a message short.
#include <gtest/gtest.h>

#include "backend/errors.h"

#include <vector>
#include "tests/support/gtest_qt.h"

using namespace pavro;

namespace {

// Checks the text that OperationFailed and EndpointError carry. A NUL in a message becomes the
// replacement character, so what() keeps the words after it. An EndpointError builds four lines
// from a status, an address and a body: the status with a detail taken from the body, the
// requested address, the tried address, and a hint on what to do. body() still returns the answer
// unchanged.
const QString URL = QStringLiteral("http://relay.test/v1/images/generations");

TEST(OperationFailed, ANulInTheMessageIsShownAndTheRestKept) {
    const QString replacement(QChar::ReplacementCharacter);
    // The length 6 is given because a std::string made from the bare literal would end at the
    // first NUL and hold only "a". Two NULs in a row give two replacement characters, not one.
    EXPECT_EQ(OperationFailed(std::string("a\0b\0\0c", 6)).message(),
              QStringLiteral("a") + replacement + QStringLiteral("b") + replacement + replacement +
                  QStringLiteral("c"));
    EXPECT_EQ(OperationFailed(QStringLiteral("页面编码不受支持：utf\u0000-8")).message(),
              QStringLiteral("页面编码不受支持：utf") + replacement + QStringLiteral("-8"));
    EXPECT_EQ(OperationFailed(std::string("no nul")).message(), QStringLiteral("no nul"));
}

TEST(EndpointError, AnErrorBodyWithANulStillGivesTheFourLines) {
    const QString body = QStringLiteral("{\"choices\": \u0000\u0000[\"x\"]}");
    const EndpointError error(502, URL, body);
    const QStringList lines = error.message().split(u'\n');
    // Ends the test on another count, since the lines are read by index below.
    ASSERT_EQ(lines.size(), 4) << error.message().toStdString();
    // The NULs make this body invalid JSON, so it is quoted whole, with one replacement character
    // for each NUL.
    EXPECT_EQ(lines[0], QStringLiteral("HTTP 502 at ") + URL +
                            QStringLiteral(": {\"choices\": \uFFFD\uFFFD[\"x\"]}"));
    EXPECT_EQ(lines[1], QStringLiteral("请求地址：") + URL);
    // Only one address was given, so the requested and the tried one are the same.
    EXPECT_EQ(lines[2], QStringLiteral("尝试地址：") + URL);
    EXPECT_EQ(lines[3],
              QStringLiteral("修复提示：中转或其上游服务出现故障，请稍后重试，或切换到其他中转。"));
    EXPECT_EQ(error.body(), body);  // the body itself is kept as the relay sent it
}

TEST(EndpointError, TheHintFollowsTheStatus) {
    const QString KEY = QStringLiteral(
        "修复提示：中转拒绝了这个 API Key，或该 Key 没有调用此模型的权限；"
        "请检查 Key 是否填写完整、是否过期或余额不足。");
    const QString PATH = QStringLiteral(
        "修复提示：请在后台检查 endpoint 路径，或编辑 config/relays.json 后重新读取。");
    const QString RATE = QStringLiteral("修复提示：上游中转已返回频率限制，请稍后重试或切换中转。");
    const QString SERVER =
        QStringLiteral("修复提示：中转或其上游服务出现故障，请稍后重试，或切换到其他中转。");
    const QString GATEWAY = QStringLiteral(
        "修复提示：中转前面的网关等待超时，已断开连接（中转可能仍在生成）。"
        "请在中转设置中调长超时时间，或减少并发线程数后重试。");
    struct Case {
        int status;
        const char* body;
        QString hint;
    };
    // The body can outweigh the status: 503 alone would be a server fault, but "Too Many Requests"
    // in its text gives the rate hint. 504 and 524 are told apart from the other 5xx codes because
    // there the gateway gave up waiting, and 400 shares the path hint with 404 and 405.
    const std::vector<Case> cases = {
        {401, R"({"error": {"message": "invalid api key"}})", KEY},
        {403, "forbidden", KEY},
        {404, "not found", PATH},
        {405, "method not allowed", PATH},
        {400, "bad request", PATH},
        {429, "slow down", RATE},
        {500, R"({"error": {"message": "upstream overloaded"}})", SERVER},
        {502, "bad gateway", SERVER},
        {503, "Too Many Requests", RATE},
        {504, "gateway timeout", GATEWAY},
        {524, "a timeout occurred", GATEWAY},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.status);
        const QStringList lines =
            EndpointError(c.status, URL, QString::fromUtf8(c.body)).message().split(u'\n');
        // The address and these bodies hold no line break, so the split gives exactly the four
        // lines and the hint is the last one.
        ASSERT_EQ(lines.size(), 4);
        EXPECT_EQ(lines[3], c.hint);
    }
}

TEST(EndpointError, AJsonErrorIsQuotedByItsMessage) {
    struct Case {
        const char* what;
        QString body;
        QString detail;
    };
    // The message replaces the body only when "error" is an object whose "message" has visible
    // text; a blank before the JSON does no harm. In the other cases the whole body is quoted, so
    // the reader does not lose what the relay said.
    const std::vector<Case> cases = {
        {"OpenAI's error object",
         QStringLiteral(
             R"({"error": {"message": "Incorrect API key provided: sk-12****", "type": "invalid_request_error", "code": "invalid_api_key"}})"),
         QStringLiteral("Incorrect API key provided: sk-12****")},
        {"a Chinese message", QStringLiteral(R"( {"error": {"message": "令牌已过期"}})"),
         QStringLiteral("令牌已过期")},
        {"an error as text stays whole", QStringLiteral(R"({"error": "bad key"})"),
         QStringLiteral(R"({"error": "bad key"})")},
        {"an empty message stays whole", QStringLiteral(R"({"error": {"message": " "}})"),
         QStringLiteral(R"({"error": {"message": " "}})")},
        {"no JSON", QStringLiteral("<html>502</html>"), QStringLiteral("<html>502</html>")},
        {"broken JSON", QStringLiteral(R"({"error": {"message": "x")"),
         QStringLiteral(R"({"error": {"message": "x")")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const EndpointError error(401, URL, c.body);
        // Both places are filled in one call, so a percent sign with a digit in the address or
        // detail would not be taken for a placeholder.
        EXPECT_EQ(error.message().split(u'\n').first(),
                  QStringLiteral("HTTP 401 at %1: %2").arg(URL, c.detail));
        // Shortening the detail must not touch the stored body.
        EXPECT_EQ(error.body(), c.body);
    }
}

}  // namespace
