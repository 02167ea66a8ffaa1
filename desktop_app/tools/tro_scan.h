// The TRO risk scan ("TRO检测"): checks a folder of images (or one file), or
// the listing texts of a CSV table or a text file, for signs of infringement
// risk. Each entry's name or text is matched against the user's risk
// keywords and the keyword library (tro_match.h) and, with a real relay, an
// image is reviewed by the chat model; the verdicts go row by row into a CSV
// report.
#pragma once

#include "desktop_app/jobs/field_values.h"
#include "desktop_app/jobs/job_context.h"
#include "desktop_app/tools/tro_match.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <vector>

namespace pavro {

inline const QString TRO_REVIEW_PROMPT = QStringLiteral(
    "请检查图片是否包含商标、影视角色、品牌 Logo、受保护艺术作品或明显侵权元素；只输出“高风险”"
    "“疑似风险”或“未发现明显风险”。");

// The report's columns: the scan's four, then how each term was found and
// the text it was found in.
inline const QStringList TRO_REPORT_HEADER = {
    QStringLiteral("文件"),   QStringLiteral("规则风险"), QStringLiteral("命中词"),
    QStringLiteral("AI复核"), QStringLiteral("命中方式"), QStringLiteral("命中原词")};

// The risk terms of the keyword text: split at ASCII commas and line breaks,
// trimmed, lower-cased, empty pieces dropped; order and repeats kept.
QStringList tro_terms(const QString& keywords);
// "高风险" with a name hit; otherwise "需复核" when the AI answer speaks of a
// risk ("风险" without "未发现"); otherwise "未命中".
QString tro_verdict(const QStringList& hits, const QString& answer);
// The same for hits of every kind: "高风险" needs an exact hit; a disguised,
// near or alias hit alone gives "需复核".
QString tro_verdict(const std::vector<TroHit>& hits, const QString& answer);
// The form's terms followed by the library's; a library term the form
// already names lends it its aliases instead of being checked twice.
std::vector<TroTerm> tro_all_terms(const QStringList& form_terms,
                                   const std::vector<TroTerm>& library);
// The paths to check: every entry below a folder (its own entries in listing
// order, then each subfolder's in turn; links to folders are not entered),
// the file itself for a file, nothing otherwise.
QStringList tro_entries(const QString& input);

// One row of the report to be: an entry with its text to check.
struct TroEntry {
    QString cell;  // the report's "文件" cell
    QString text;  // what the terms are looked for in
    TroSource source = TroSource::FileName;
    QString review_path;  // the image the AI reviews; empty for listing text
};
// Whether `input` is a table or text file whose rows are the entries.
bool is_tro_text_input(const QString& input);
// The entries of a CSV table (every row; a row of two or more cells is named
// by its first, as the image-to-text table names an image by its file stem)
// or of a TXT file (every line), blank ones left out. Each "文件" cell names
// its row and holds its text ("a：N1ke 运动鞋", "第3行：…"). UTF-8 (with or
// without byte-order mark) or GB18030. Throws OperationFailed naming the
// file when it cannot be read.
std::vector<TroEntry> tro_text_entries(const QString& path);

// When the report on the disk catches up with the scan: it is written with
// its header at the start, replaced by one with the rows done so far at the
// end of the first row after `interval` has passed since it last was (so a
// review slower than that is followed by a replacement of its own), and
// written once more when the scan ends. `now` tells the time (tests give a
// clock of their own).
struct TroReportPacing {
    std::chrono::milliseconds interval = std::chrono::seconds(2);
    std::function<std::chrono::steady_clock::time_point()> now = [] {
        return std::chrono::steady_clock::now();
    };
};

// Runs the scan with the form values `input`, `output` (the job's output
// folder when empty), `prompt` (the risk keywords) and `use_library` ("是":
// the keyword library of the job's config folder is read and checked too);
// returns
// "检测完成，报告：{report}". An entry whose review fails gets its row with
// the reason in its "AI复核" cell and the verdict of its terms, and is a
// failed item (its "文件" cell): the scan goes on and ends with ItemsFailed
// naming those entries; a retry checks exactly them into a new report. A
// stop or any other failure ends the scan; the rows done until then stay in
// the report.
QString tro_scan(JobContext& job, const FieldValues& vals);
// The same with a pace of its own for the report.
QString tro_scan_paced(JobContext& job, const FieldValues& vals, const TroReportPacing& pacing);

}  // namespace pavro
