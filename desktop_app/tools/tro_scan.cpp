// The TRO risk scan: terms and the keyword library, entries (files or rows
// of listing text), the per-entry rule check and AI review, and the CSV
// report written row by row.
#include "desktop_app/tools/tro_scan.h"

#include "backend/errors.h"
#include "backend/file_io.h"
#include "desktop_app/jobs/job_errors.h"
#include "desktop_app/store/text_decoding.h"
#include "desktop_app/tools/image_text_table.h"
#include "desktop_app/tools/tool_support.h"
#include "desktop_app/tools/tro_keywords.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QRegularExpression>

#include <algorithm>
#include <chrono>
#include <utility>

namespace pavro {
namespace {

const QStringList REVIEWED_SUFFIXES = {QStringLiteral(".png"), QStringLiteral(".jpg"),
                                       QStringLiteral(".jpeg"), QStringLiteral(".webp")};
const QString NOT_REVIEWED = QStringLiteral("未启用");
const QString REVIEW_FAILED = QStringLiteral("复核失败：");

// The report as the scan fills it. The rows are kept in memory and the file
// is replaced whole (through a temporary file, in one step) at the start,
// whenever the pace's interval has passed at the end of a row, and when the
// scan ends, however it ends: so the file on the disk is always a whole
// report, and a process killed mid-scan keeps every row but those of its
// last interval.
class Report {
  public:
    // Writes the header: a report that cannot be written fails the job here,
    // before the first entry.
    Report(QString path, const TroReportPacing& pacing) : _path(std::move(path)), _pacing(pacing) {
        _bytes = QByteArray("\xEF\xBB\xBF") + csv_row(TRO_REPORT_HEADER);
        publish();
    }
    // Adds a row, and puts the report in place when it is due. A replacement
    // that fails on the way (a spreadsheet holding the file open, a full
    // disk) is logged and tried again at the next one: the rows are safe in
    // memory until the end, whose write counts.
    void row(JobContext& job, const QStringList& fields) {
        _bytes += csv_row(fields);
        _unpublished = true;
        // A report large enough to take a while to write waits longer, so
        // that writing it never takes more than a tenth of the scan's time.
        if (_pacing.now() - _published_at <
            std::max<std::chrono::steady_clock::duration>(_pacing.interval, 10 * _publish_took)) {
            return;
        }
        try {
            publish();
        } catch (const OperationFailed& e) {
            _published_at = _pacing.now();
            if (e.message() != _last_failure) {
                _last_failure = e.message();
                job.log(_last_failure);
            }
        }
    }
    // Puts the rows so far in place, unless the file holds them already.
    void publish() {
        if (!_unpublished) {
            return;
        }
        const auto start = _pacing.now();
        replace_file(_path, _bytes);
        _published_at = _pacing.now();
        _publish_took = _published_at - start;
        _unpublished = false;
    }

  private:
    QString _path;
    const TroReportPacing& _pacing;
    QByteArray _bytes;
    bool _unpublished = true;
    std::chrono::steady_clock::time_point _published_at;
    std::chrono::steady_clock::duration _publish_took{};
    QString _last_failure;
};

// Checks every entry in order and writes its row. An entry whose review
// fails (the relay refuses the request, the file cannot be read) keeps the
// verdict of its terms alone, says why in its review cell and is a failed
// item of the job, named by its "文件" cell; the scan goes on. Returns the
// cells of the failed entries.
QStringList _scan_entries(JobContext& job, const JobApi& api, const TroMatcher& matcher,
                          const std::vector<TroEntry>& entries, Report& report) {
    const QString model = api.client ? relay_chat_model(api.relay) : QString();
    const auto n = static_cast<qsizetype>(entries.size());
    QStringList failed;
    job.plan_items(n);
    for (qsizetype i = 0; i < n; ++i) {
        job.checkpoint();
        const TroEntry& entry = entries[static_cast<std::size_t>(i)];
        const JobItem item = job.item_started(entry.cell);
        const std::vector<TroHit> hits = matcher.match(entry.text, entry.source);
        QString answer = NOT_REVIEWED;
        QString review_failure;
        if (api.client && !entry.review_path.isEmpty() &&
            REVIEWED_SUFFIXES.contains(file_suffix(entry.text).toLower())) {
            job.checkpoint();
            try {
                answer = api.client->chat(model, TRO_REVIEW_PROMPT, entry.review_path);
            } catch (const JobInterrupted&) {
                throw;
            } catch (const std::exception& e) {
                review_failure = QString::fromUtf8(e.what());
            }
        }
        if (!review_failure.isEmpty()) {
            answer = REVIEW_FAILED + review_failure;
            job.log(QStringLiteral("复核失败 %1：%2").arg(entry.cell, review_failure));
            job.item_failed(entry.cell);
            failed.append(entry.cell);
        }
        QStringList terms;
        QStringList kinds;
        QStringList found;
        for (const TroHit& hit : hits) {
            terms.append(hit.term);
            kinds.append(tro_hit_kind_text(hit.kind));
            found.append(hit.found);
        }
        const QString verdict = tro_verdict(hits, review_failure.isEmpty() ? answer : QString());
        report.row(job, {entry.cell, verdict, terms.join(u';'), answer, kinds.join(u';'),
                         found.join(u';')});
        job.ui_status(QStringLiteral("检测 %1/%2").arg(i + 1).arg(n),
                      static_cast<int>(static_cast<double>(i + 1) / static_cast<double>(n) * 95.0));
    }
    return failed;
}

// The library's terms when the form asks for them. A library that is
// missing or cannot be read costs the scan its terms, not the scan: the log
// says why, and so it does for each line left out.
TroLibrary _library(JobContext& job, const FieldValues& vals) {
    if (vals.value(QStringLiteral("use_library")) != QStringLiteral("是")) {
        return {};
    }
    if (job.config_dir().isEmpty()) {
        job.log(QStringLiteral("没有 config 文件夹，无法读取词库，本次只按风险关键词检测"));
        return {};
    }
    const QString path = QDir::toNativeSeparators(tro_keyword_library_path(job.config_dir()));
    if (!QFileInfo(path).exists()) {
        job.log(QStringLiteral("词库文件不存在：%1，本次只按风险关键词检测").arg(path));
        return {};
    }
    TroLibrary library;
    try {
        library = read_tro_library(path);
    } catch (const OperationFailed& e) {
        job.log(QStringLiteral("%1，本次只按风险关键词检测").arg(e.message()));
        return {};
    }
    for (const QString& problem : library.problems) {
        job.log(problem);
    }
    job.log(QStringLiteral("已读取词库：%1，共 %2 个词").arg(path).arg(library.terms.size()));
    return library;
}

// The text of a listing file: UTF-8 (a byte-order mark dropped) or, as
// spreadsheet programs on Chinese systems save it, GB18030.
QString _decode_listing(const QString& path, const QByteArray& bytes) {
    if (std::optional<QString> text = decode_user_text(bytes)) {
        return std::move(*text);
    }
    throw OperationFailed(QStringLiteral("无法读取文件 %1：编码无法识别，请保存为 UTF-8 或 GB18030")
                              .arg(QDir::toNativeSeparators(path)));
}

}  // namespace

QStringList tro_terms(const QString& keywords) {
    static const QRegularExpression SEPARATORS(QStringLiteral("[,\\r\\n]"));
    QStringList terms;
    for (const QString& piece : keywords.split(SEPARATORS)) {
        const QString term = piece.trimmed().toLower();
        if (!term.isEmpty()) {
            terms.append(term);
        }
    }
    return terms;
}

QString tro_verdict(const QStringList& hits, const QString& answer) {
    if (!hits.isEmpty()) {
        return QStringLiteral("高风险");
    }
    if (answer.contains(QStringLiteral("风险")) && !answer.contains(QStringLiteral("未发现"))) {
        return QStringLiteral("需复核");
    }
    return QStringLiteral("未命中");
}

QString tro_verdict(const std::vector<TroHit>& hits, const QString& answer) {
    const bool exact = std::any_of(hits.begin(), hits.end(),
                                   [](const TroHit& hit) { return hit.kind == TroHitKind::Exact; });
    if (exact) {
        return tro_verdict(QStringList{hits.front().term}, answer);
    }
    if (!hits.empty()) {
        return QStringLiteral("需复核");
    }
    return tro_verdict(QStringList{}, answer);
}

std::vector<TroTerm> tro_all_terms(const QStringList& form_terms,
                                   const std::vector<TroTerm>& library) {
    std::vector<TroTerm> all;
    QHash<QString, QList<std::size_t>> positions;
    for (const QString& term : form_terms) {
        positions[term].append(all.size());
        all.push_back({term, {}, {}});
    }
    for (const TroTerm& term : library) {
        const auto known = positions.constFind(term.term);
        if (known == positions.constEnd()) {
            positions[term.term].append(all.size());
            all.push_back(term);
            continue;
        }
        for (const std::size_t at : *known) {
            all[at].aliases += term.aliases;
        }
    }
    return all;
}

QStringList tro_entries(const QString& input) {
    return input_entries(input);
}

bool is_tro_text_input(const QString& input) {
    const QFileInfo info(input);
    const QString suffix = file_suffix(info.fileName()).toLower();
    return info.isFile() && (suffix == QStringLiteral(".csv") || suffix == QStringLiteral(".txt"));
}

std::vector<TroEntry> tro_text_entries(const QString& path) {
    const QString text = _decode_listing(path, read_whole_file(path, FolderReason::NotAFile));
    std::vector<TroEntry> entries;
    const auto add = [&](const QString& name, const QString& body, const QString& checked) {
        entries.push_back({name + QStringLiteral("：") + body, checked, TroSource::Text, {}});
    };
    if (file_suffix(QFileInfo(path).fileName()).toLower() == QStringLiteral(".txt")) {
        const QStringList lines = text.split(QRegularExpression(QStringLiteral("\\r\\n|\\r|\\n")));
        for (qsizetype i = 0; i < lines.size(); ++i) {
            const QString line = lines.at(i).trimmed();
            if (!line.isEmpty()) {
                add(QStringLiteral("第%1行").arg(i + 1), line, line);
            }
        }
        return entries;
    }
    std::vector<QStringList> rows;
    try {
        rows = parse_csv(text);
    } catch (const OperationFailed& e) {
        throw OperationFailed(
            QStringLiteral("无法读取表格 %1：%2").arg(QDir::toNativeSeparators(path), e.message()));
    }
    for (std::size_t r = 0; r < rows.size(); ++r) {
        QStringList cells;
        for (const QString& cell : rows[r]) {
            cells.append(cell.trimmed());
        }
        // The image-to-text table's header names no image.
        if (r == 0 && cells.size() >= 2 && cells.at(0) == QStringView(IMAGE_TO_TEXT_NAME_COLUMN) &&
            cells.at(1) == QStringView(IMAGE_TO_TEXT_RESULT_COLUMN)) {
            continue;
        }
        cells.removeIf([](const QString& cell) { return cell.isEmpty(); });
        if (cells.isEmpty()) {
            continue;
        }
        if (cells.size() == 1) {
            add(QStringLiteral("第%1行").arg(r + 1), cells.at(0), cells.at(0));
            continue;
        }
        const QString name = cells.takeFirst();
        const QString body = cells.join(u' ');
        add(name, body, name + u' ' + body);
    }
    return entries;
}

QString tro_scan(JobContext& job, const FieldValues& vals) {
    return tro_scan_paced(job, vals, TroReportPacing{});
}

QString tro_scan_paced(JobContext& job, const FieldValues& vals, const TroReportPacing& pacing) {
    JobApi api = job.api();
    const QString input = vals.value(QStringLiteral("input"));
    QString out = vals.value(QStringLiteral("output"));
    if (out.isEmpty()) {
        out = job.output_dir();
    }
    make_output_folder(out);

    const TroLibrary library = _library(job, vals);
    const TroMatcher matcher(
        tro_all_terms(tro_terms(vals.value(QStringLiteral("prompt"))), library.terms),
        library.ordinary_words);
    std::vector<TroEntry> entries;
    if (is_tro_text_input(input)) {
        entries = tro_text_entries(input);
        job.log(QStringLiteral("已读取 %1 条文本：%2")
                    .arg(entries.size())
                    .arg(QDir::toNativeSeparators(input)));
    } else {
        for (const QString& entry : tro_entries(input)) {
            entries.push_back({QDir::toNativeSeparators(entry), QFileInfo(entry).fileName(),
                               TroSource::FileName, entry});
        }
    }
    // A retry checks only the entries whose review failed, into a report
    // of its own; the earlier report stays as it is.
    entries =
        retried_items(entries, job.retry_items(), [](const TroEntry& entry) { return entry.cell; });
    // A report of the same second (a retry that follows its scan at once)
    // gets a name of its own instead of replacing the earlier one.
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss"));
    QString report_path = QDir(out).filePath(QStringLiteral("TRO检测_%1.csv").arg(stamp));
    for (int k = 1; QFileInfo::exists(report_path) || QFileInfo(report_path).isSymLink(); ++k) {
        report_path = QDir(out).filePath(QStringLiteral("TRO检测_%1_%2.csv").arg(stamp).arg(k));
    }
    Report report(report_path, pacing);
    QStringList failed;
    try {
        failed = _scan_entries(job, api, matcher, entries, report);
    } catch (...) {
        // A stop, a failed review or any other failure keeps the rows done
        // so far (the window waits for the job to end when it closes); the
        // failure that ended the scan is still the one the job reports.
        try {
            report.publish();
        } catch (const std::exception& e) {
            job.log(QString::fromUtf8(e.what()));
        }
        throw;
    }
    report.publish();
    const auto total = static_cast<qsizetype>(entries.size());
    return items_result(
        job, {total - failed.size(), failed.size(), 0},
        QStringLiteral("检测完成，报告：%1")
            .arg(QDir::toNativeSeparators(QFileInfo(report_path).absoluteFilePath())),
        failed);
}

}  // namespace pavro
