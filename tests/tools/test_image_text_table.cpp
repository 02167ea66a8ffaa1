// The result table of the image-to-text job: answer normalisation, CSV
// writing and reading, and the rules for recording a row.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include "backend/errors.h"
#include "desktop_app/tools/image_text_table.h"
#include "desktop_app/tools/tool_support.h"
#include "tests/support/gtest_qt.h"
#include "tests/tools/file_fault_cases.h"
#include "tests/tools/test_collect_images_fixture.h"

using namespace pavro;
using namespace pavro::test_support;
using Row = ImageToTextTable::Row;

namespace pavro {
// GoogleTest finds this by argument-dependent lookup, so it has to sit in the named namespace of
// the row type; in the anonymous namespace below it would not be found, and a failed comparison of
// rows would show raw bytes instead of the name and the result.
inline void PrintTo(const ImageToTextTable::Row& row, std::ostream* out) {
    *out << '{' << row.name.toStdString() << " | " << row.result.toStdString() << '}';
}
}  // namespace pavro

namespace {

const QByteArray BOM("\xEF\xBB\xBF");

// Reads through a new table object, so a test sees what reached the disk and not the rows the
// writing object still holds in memory.
std::vector<Row> rows_of(const QString& path) {
    ImageToTextTable table(path);
    table.load();
    return table.rows();
}

TEST(NormalizeResult, CollapsesWhiteSpaceAndJoinsIdeographs) {
    // A space goes only when both neighbours are ideographs. In "Summer 连衣裙 dress 2024 款" each
    // space has a Latin letter or a digit on one side and stays; the full-width colon and comma
    // are not ideographs either, so "标题： 红色 ， 长裙" is unchanged. No-break spaces, U+001F and U+2003
    // count as white space, and a run of them becomes one plain space.
    const struct {
        QString value;
        QString expected;
    } cases[] = {
        {QString(), QString()},
        {QStringLiteral(" \t\r\n "), QString()},
        {QStringLiteral("  a\u00A0\u00A0b \r\n"), QStringLiteral("a b")},
        {QStringLiteral("a\u001Fb\u2003c"), QStringLiteral("a b c")},
        {QStringLiteral("红色 连衣裙\n\n夏季"), QStringLiteral("红色连衣裙夏季")},
        {QStringLiteral("一 \u3000 二\t三"), QStringLiteral("一二三")},
        {QStringLiteral("\u3400 \u4DBF \uF900 \uFAFF \u9FFF"),
         QStringLiteral("\u3400\u4DBF\uF900\uFAFF\u9FFF")},
        {QStringLiteral("Summer 连衣裙 dress 2024 款"),
         QStringLiteral("Summer 连衣裙 dress 2024 款")},
        {QStringLiteral("标题： 红色 ， 长裙"), QStringLiteral("标题： 红色 ， 长裙")},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(normalize_result(c.value), c.expected) << c.value.toStdString();
    }
}

TEST(ResultCsv, ReadsBackWhatTheRowWriterWrites) {
    // The last field already begins with an apostrophe before its equals sign. It must come back
    // with it, so the reader has to tell an apostrophe that belongs to the text from one the
    // writer puts in front of a formula.
    const QStringList fields = {QStringLiteral("plain"),
                                QStringLiteral("a,b"),
                                QStringLiteral("say \"hi\""),
                                QStringLiteral("one\r\ntwo\nthree"),
                                QString(),
                                QStringLiteral("中文"),
                                QStringLiteral("'=guarded")};
    const QString line = QString::fromUtf8(csv_row(fields));
    // Parsing the line twice over proves that csv_row() ends its row itself: without a line end
    // the two copies would run together into one row.
    const std::vector<QStringList> read = parse_csv(line + line);
    ASSERT_EQ(read.size(), 2u);
    EXPECT_EQ(read[0], fields);
    EXPECT_EQ(read[1], fields);
}

// A UTF-8 reader drops a byte-order mark at the start of a file, so a
// first field that begins with U+FEFF must not be written bare there.
TEST(ResultCsv, AFieldBeginningWithAByteOrderMarkSurvivesAUtf8Reader) {
    const QStringList fields = {QStringLiteral("\uFEFF\uFFFD\uFFFD"), QStringLiteral("b")};
    EXPECT_EQ(parse_csv(QString::fromUtf8(csv_row(fields))), std::vector<QStringList>{fields});
}

TEST(ResultCsv, ReadsEveryLineEndingAndSkipsEmptyLines) {
    // "a," gives a second, empty field, while the blank line after it gives no row at all. A quote
    // inside an unquoted field is an ordinary character, and a line feed inside quotes stays as it
    // is even where the rows end in a bare CR.
    const std::vector<QStringList> expected = {{QStringLiteral("h1"), QStringLiteral("h2")},
                                               {QStringLiteral("a"), QString()},
                                               {QStringLiteral("b\"c"), QStringLiteral("x\ny")}};
    for (const QString& text : {QStringLiteral("h1,h2\r\na,\r\n\r\nb\"c,\"x\ny\""),
                                QStringLiteral("h1,h2\na,\n\nb\"c,\"x\ny\"\n"),
                                QStringLiteral("h1,h2\ra,\r\rb\"c,\"x\ny\"\r")}) {
        EXPECT_EQ(parse_csv(text), expected) << text.toStdString();
    }
}

// The message names the line where the broken field begins, whatever the
// line ends of the file.
TEST(ResultCsv, RejectsBrokenQuotingNamingTheLineOfTheField) {
    const struct {
        QString text;
        QString message;
    } cases[] = {
        {QStringLiteral("a,\"never closed\r\nb,c\r\n"), QStringLiteral("第 1 行：引号没有闭合")},
        {QStringLiteral("h1,h2\na,\"open\nb,c"), QStringLiteral("第 2 行：引号没有闭合")},
        {QStringLiteral("h1,h2\r\na,\"open\r\nb,c\r\n"), QStringLiteral("第 2 行：引号没有闭合")},
        {QStringLiteral("h1,h2\ra,\"open\rb,c\r"), QStringLiteral("第 2 行：引号没有闭合")},
        {QStringLiteral("h\r\n\"x\ny\",ok\r\nz,\"open"), QStringLiteral("第 4 行：引号没有闭合")},
        {QStringLiteral("a,\"closed\"then more\r\n"),
         QStringLiteral("第 1 行：引号结束后还有其他字符")},
        {QStringLiteral("h\ra,\"closed\"x\r"), QStringLiteral("第 2 行：引号结束后还有其他字符")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        try {
            parse_csv(c.text);
            ADD_FAILURE() << "accepted";
        } catch (const OperationFailed& e) {
            EXPECT_EQ(e.message(), c.message);
        }
    }
}

TEST(ImageTextTable, KeepsAwkwardTextIntactAcrossWriteAndRead) {
    QTemporaryDir home;
    const QString target = home.filePath(QStringLiteral("t/结果.csv"));
    ImageToTextTable table(target);
    table.load();
    ASSERT_TRUE(QDir().mkpath(QFileInfo(target).absolutePath()));
    table.record_table_row(QStringLiteral(" a,\"b\" "), QStringLiteral("Title, \"quoted\"\nnext"));
    table.record_table_row(QStringLiteral("plain"), QStringLiteral("红色 长裙"));
    // A result of white space alone normalises to nothing, so no row is recorded and the file
    // below has two rows, not three.
    table.record_table_row(QStringLiteral("blank"), QStringLiteral(" \n "));
    table.write_table();
    EXPECT_EQ(file_bytes(target),
              BOM + QStringLiteral("图片文件,识别结果\r\n\"a,\"\"b\"\"\",\"Title, "
                                   "\"\"quoted\"\" next\"\r\nplain,红色长裙\r\n")
                        .toUtf8());
    EXPECT_EQ(all_entries(QFileInfo(target).path()), QStringList{QStringLiteral("结果.csv")});
    EXPECT_EQ(
        rows_of(target),
        (std::vector<Row>{{QStringLiteral("a,\"b\""), QStringLiteral("Title, \"quoted\" next")},
                          {QStringLiteral("plain"), QStringLiteral("红色长裙")}}));
}

TEST(ImageTextTable, FirstResultStaysAndEmptyRowsAreFilledInPlace) {
    QTemporaryDir home;
    const QString target = home.filePath(QStringLiteral("t.csv"));
    {
        // The inner block closes the file before load() opens the same path; otherwise the bytes
        // could still be in the buffer.
        QFile file(target);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        // A name twice: the later row is the one a new answer may fill.
        file.write(QStringLiteral("图片文件,识别结果\nk,\nk, \nv,有\n").toUtf8());
    }
    ImageToTextTable table(target);
    table.load();
    // A copy, kept to compare with after the two undo() calls. It holds both empty k rows.
    const std::vector<Row> read = table.rows();
    EXPECT_FALSE(table.record_table_row(QStringLiteral("v"), QStringLiteral("新")));
    EXPECT_FALSE(table.record_table_row(QStringLiteral("n"), QStringLiteral(" \t")));
    // The name is trimmed before the search, so " k " finds k. The rows k, k, v keep their places
    // and the second k takes the answer.
    const auto filled = table.record_table_row(QStringLiteral(" k "), QStringLiteral("答"));
    ASSERT_TRUE(filled);
    EXPECT_EQ(table.rows(), (std::vector<Row>{{QStringLiteral("k"), QString()},
                                              {QStringLiteral("k"), QStringLiteral("答")},
                                              {QStringLiteral("v"), QStringLiteral("有")}}));
    const auto added = table.record_table_row(QStringLiteral("n"), QStringLiteral("新的"));
    ASSERT_TRUE(added);
    EXPECT_EQ(table.rows().back(), (Row{QStringLiteral("n"), QStringLiteral("新的")}));

    // Writing leaves out the k row that is still empty, but it must not remove it from memory: the
    // comparison with the rows first read would fail after the undo() calls.
    table.write_table();
    EXPECT_EQ(file_bytes(target),
              BOM + QStringLiteral("图片文件,识别结果\r\nk,答\r\nv,有\r\nn,新的\r\n").toUtf8());

    // Taking both back leaves the table as it was read, and "n" can be recorded again.
    table.undo(*added);
    table.undo(*filled);
    EXPECT_EQ(table.rows(), read);
    EXPECT_TRUE(table.record_table_row(QStringLiteral("n"), QStringLiteral("再")));
    table.write_table();
    EXPECT_EQ(file_bytes(target),
              BOM + QStringLiteral("图片文件,识别结果\r\nv,有\r\nn,再\r\n").toUtf8());
}

TEST(ImageTextTable, AMissingOrEmptyFileIsAnEmptyTable) {
    QTemporaryDir home;
    const QString target = home.filePath(QStringLiteral("t.csv"));
    EXPECT_TRUE(rows_of(target).empty());
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(BOM);
    // The file object lives on to the end of the test, so it must be closed here for the mark to
    // be on disk when rows_of() reads the path.
    file.close();
    EXPECT_TRUE(rows_of(target).empty());
}

}  // namespace
