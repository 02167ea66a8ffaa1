// The image-to-text result table, which users open and save in spreadsheet
// programs between runs: any file must load as rows or be refused with the
// table's own message (so it is never overwritten), and the rows must come
// back the same after the table writes them. The CSV reader alone must read
// back every record that the writer writes.
#include "backend/errors.h"
#include "desktop_app/tools/image_text_table.h"
#include "desktop_app/tools/tool_support.h"
#include "fuzz/fuzz_support.h"

namespace {

using namespace pavro;
using Row = ImageToTextTable::Row;

std::string shown(const std::vector<Row>& rows) {
    std::string text;
    for (const Row& row : rows) {
        text += "[" + row.name.toStdString() + "] -> [" + row.result.toStdString() + "]\n";
    }
    return text;
}

void check_csv(const QString& text) {
    std::vector<QStringList> records;
    try {
        records = parse_csv(text);
    } catch (const OperationFailed& error) {
        FUZZ_CHECK(QString::fromUtf8(error.what()).startsWith(QStringLiteral("第 ")), error.what());
        return;
    }
    // A record of one empty field is written as an empty line, which holds
    // no record; the table never writes one (its rows all have a name).
    std::erase_if(records, [](const QStringList& record) {
        return record.size() == 1 && record.front().isEmpty();
    });
    // Written back, every record reads as itself with its cells made safe
    // for spreadsheets.
    QByteArray written;
    std::vector<QStringList> expected;
    for (const QStringList& record : records) {
        FUZZ_CHECK(!record.isEmpty(), text);
        written += csv_row(record);
        QStringList safe;
        for (const QString& cell : record) {
            safe.append(spreadsheet_text(cell));
        }
        expected.push_back(safe);
    }
    const QString written_text = QString::fromUtf8(written);
    const std::vector<QStringList> again = parse_csv(written_text);
    FUZZ_CHECK(again == expected, text + QStringLiteral("\nwritten as\n") + written_text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QByteArray bytes = pavro::fuzz::bytes_of(data, size);
    check_csv(QString::fromUtf8(bytes));

    const QString path = pavro::fuzz::work_dir() + QStringLiteral("/结果.csv");
    pavro::fuzz::write_bytes(path, bytes);
    ImageToTextTable table(path);
    try {
        table.load();
    } catch (const OperationFailed& error) {
        FUZZ_CHECK(
            QString::fromUtf8(error.what()).startsWith(QStringLiteral("无法读取已有的结果表 ")),
            error.what());
        FUZZ_CHECK(pavro::fuzz::read_bytes(path) == bytes, "a refused table was changed");
        return 0;
    }
    // The rows with a result come back, each cell that a spreadsheet would
    // evaluate with the guard the writer puts before it (which then stays).
    std::vector<Row> kept;
    for (const Row& row : table.rows()) {
        FUZZ_CHECK(!row.name.trimmed().isEmpty(), shown(table.rows()));
        FUZZ_CHECK(normalize_result(row.result) == row.result, shown(table.rows()));
        if (!row.result.trimmed().isEmpty()) {
            kept.push_back({spreadsheet_text(row.name), spreadsheet_text(row.result)});
        }
    }
    table.write_table();
    ImageToTextTable again(path);
    try {
        again.load();
    } catch (const OperationFailed& error) {
        FUZZ_CHECK(false, std::string("the written table does not load: ") + error.what());
    }
    FUZZ_CHECK(again.rows() == kept, shown(kept) + "read back as\n" + shown(again.rows()));
    return 0;
}
