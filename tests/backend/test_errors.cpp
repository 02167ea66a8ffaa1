// The messages that failures carry: what() is a C string, so text from
// outside that holds a NUL must not cut a message short.
#include <gtest/gtest.h>

#include "backend/errors.h"
#include "tests/support/gtest_qt.h"

using namespace pavro;

namespace {

const QString URL = QStringLiteral("http://relay.test/v1/images/generations");

TEST(OperationFailed, ANulInTheMessageIsShownAndTheRestKept) {
    const QString replacement(QChar::ReplacementCharacter);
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
    ASSERT_EQ(lines.size(), 4) << error.message().toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("HTTP 502 at ") + URL +
                            QStringLiteral(": {\"choices\": \uFFFD\uFFFD[\"x\"]}"));
    EXPECT_EQ(lines[1], QStringLiteral("请求地址：") + URL);
    EXPECT_EQ(lines[2], QStringLiteral("尝试地址：") + URL);
    EXPECT_EQ(lines[3],
              QStringLiteral(
                  "修复提示：请在后台检查 endpoint 路径，或编辑 config/relays.json 后重新读取。"));
    EXPECT_EQ(error.body(), body);  // the body itself is kept as the relay sent it
}

}  // namespace
