// The TRO risk scan ("TRO检测"): checks a folder of images (or one file) for
// signs of infringement risk. Each entry's name is matched against the user's
// risk keywords and, with a real relay, the image is reviewed by the chat
// model; the verdicts go row by row into a CSV report.
#pragma once

#include "desktop_app/jobs/field_values.h"
#include "desktop_app/jobs/job_context.h"

#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>

namespace pavro {

inline const QString TRO_REVIEW_PROMPT = QStringLiteral(
    "请检查图片是否包含商标、影视角色、品牌 Logo、受保护艺术作品或明显侵权元素；只输出“高风险”"
    "“疑似风险”或“未发现明显风险”。");

// The risk terms of the keyword text: split at ASCII commas and line breaks,
// trimmed, lower-cased, empty pieces dropped; order and repeats kept.
QStringList tro_terms(const QString& keywords);
// The terms found in `name` (lower-cased), in term order, repeats included.
QStringList tro_hits(const QStringList& terms, const QString& name);
// "高风险" with a name hit; otherwise "需复核" when the AI answer speaks of a
// risk ("风险" without "未发现"); otherwise "未命中".
QString tro_verdict(const QStringList& hits, const QString& answer);
// The paths to check: every entry below a folder (its own entries in listing
// order, then each subfolder's in turn; links to folders are not entered),
// the file itself for a file, nothing otherwise.
QStringList tro_entries(const QString& input);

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
// folder when empty) and `prompt` (the risk keywords); returns
// "检测完成，报告：{report}". A failed review request, a stop or any other
// failure ends the scan; the rows done until then stay in the report.
QString tro_scan(JobContext& job, const FieldValues& vals);
// The same with a pace of its own for the report.
QString tro_scan_paced(JobContext& job, const FieldValues& vals, const TroReportPacing& pacing);

}  // namespace pavro
