// The routines the tools share: the CSV row of their reports and tables and
// its guard against cells that a spreadsheet would run as formulas.
#include <gtest/gtest.h>

#include "desktop_app/tools/tool_support.h"
#include "tests/support/gtest_qt.h"

using namespace pavro;

namespace {

TEST(CsvRow, QuotesOnlyWhatNeedsIt) {
    const struct {
        QStringList fields;
        QByteArray row;
    } cases[] = {
        {{"a", "高风险", "", "未启用"}, "a,高风险,,未启用\r\n"},
        {{"a,b", "c"}, "\"a,b\",c\r\n"},
        {{"say \"hi\""}, "\"say \"\"hi\"\"\"\r\n"},
        {{"line\nbreak", "cr\ronly"}, "\"line\nbreak\",\"cr\ronly\"\r\n"},
        {{"nike;nike", " spaced "}, "nike;nike, spaced \r\n"},
        {{}, "\r\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(csv_row(c.fields), c.row);
    }
}

// A spreadsheet evaluates a cell that begins with one of these characters;
// written with a leading apostrophe it shows the text instead.
TEST(CsvRow, CellsThatASpreadsheetWouldEvaluateGetALeadingApostrophe) {
    const struct {
        QString field;
        QByteArray written;
    } cases[] = {
        {QStringLiteral("=1+1"), "'=1+1"},
        {QStringLiteral("=HYPERLINK(\"http://x.test\",\"点我\")"),
         "\"'=HYPERLINK(\"\"http://x.test\"\",\"\"点我\"\")\""},
        {QStringLiteral("+86 电话"), "'+86 电话"},
        {QStringLiteral("-2+3"), "'-2+3"},
        {QStringLiteral("@SUM(A1)"), "'@SUM(A1)"},
        {QStringLiteral("\tcmd"), "'\tcmd"},
        {QStringLiteral("\r=cmd"), "\"'\r=cmd\""},
        {QStringLiteral("=a,b"), "\"'=a,b\""},
        // Already guarded (a table read back): written as it is, never doubled.
        {QStringLiteral("'=1+1"), "'=1+1"},
        // Only the first character counts.
        {QStringLiteral("a=b"), "a=b"},
        {QStringLiteral(" =b"), " =b"},
        {QStringLiteral("/tmp/=cmd.png"), "/tmp/=cmd.png"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field.toStdString());
        EXPECT_EQ(csv_row({c.field}), c.written + "\r\n");
        EXPECT_EQ(csv_row({QStringLiteral("x"), c.field}), "x," + c.written + "\r\n");
    }
}

TEST(SpreadsheetText, LeavesOrdinaryTextAlone) {
    for (const QString& text : {QString(), QStringLiteral("高风险"), QStringLiteral("'"),
                                QStringLiteral("'+1"), QStringLiteral("1-2")}) {
        EXPECT_EQ(spreadsheet_text(text), text) << text.toStdString();
    }
    EXPECT_EQ(spreadsheet_text(QStringLiteral("=x")), QStringLiteral("'=x"));
    EXPECT_EQ(spreadsheet_text(spreadsheet_text(QStringLiteral("=x"))), QStringLiteral("'=x"));
}

}  // namespace
