// The TRO risk scan: terms, entries, the per-entry rule check and AI review,
// and the CSV report written row by row.
#include "desktop_app/tools/tro_scan.h"

#include "backend/errors.h"
#include "backend/file_io.h"
#include "desktop_app/tools/tool_support.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <chrono>
#include <utility>

namespace pavro {
namespace {

const QStringList REVIEWED_SUFFIXES = {QStringLiteral(".png"), QStringLiteral(".jpg"),
                                       QStringLiteral(".jpeg"), QStringLiteral(".webp")};
const QStringList REPORT_HEADER = {QStringLiteral("文件"), QStringLiteral("规则风险"),
                                   QStringLiteral("命中词"), QStringLiteral("AI复核")};
const QString NOT_REVIEWED = QStringLiteral("未启用");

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
        _bytes = QByteArray("\xEF\xBB\xBF") + csv_row(REPORT_HEADER);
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

// Checks every entry in order and writes its row.
void _scan_entries(JobContext& job, const JobApi& api, const QStringList& terms,
                   const QStringList& entries, Report& report) {
    const QString model = api.client ? relay_chat_model(api.relay) : QString();
    const qsizetype n = entries.size();
    for (qsizetype i = 0; i < n; ++i) {
        job.checkpoint();
        const QString& entry = entries.at(i);
        const QString name = QFileInfo(entry).fileName();
        const QStringList hits = tro_hits(terms, name);
        QString answer = NOT_REVIEWED;
        if (api.client && REVIEWED_SUFFIXES.contains(file_suffix(name).toLower())) {
            job.checkpoint();
            answer = api.client->chat(model, TRO_REVIEW_PROMPT, entry);
        }
        report.row(job, {QDir::toNativeSeparators(entry), tro_verdict(hits, answer),
                         hits.join(u';'), answer});
        job.ui_status(QStringLiteral("检测 %1/%2").arg(i + 1).arg(n),
                      static_cast<int>(static_cast<double>(i + 1) / static_cast<double>(n) * 95.0));
    }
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

QStringList tro_hits(const QStringList& terms, const QString& name) {
    const QString lowered = name.toLower();
    QStringList hits;
    for (const QString& term : terms) {
        if (lowered.contains(term)) {
            hits.append(term);
        }
    }
    return hits;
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

QStringList tro_entries(const QString& input) {
    return input_entries(input);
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

    const QStringList terms = tro_terms(vals.value(QStringLiteral("prompt")));
    const QStringList entries = tro_entries(input);
    const QString report_path = QDir(out).filePath(
        QStringLiteral("TRO检测_%1.csv")
            .arg(QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss"))));
    Report report(report_path, pacing);
    try {
        _scan_entries(job, api, terms, entries, report);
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
    return QStringLiteral("检测完成，报告：%1")
        .arg(QDir::toNativeSeparators(QFileInfo(report_path).absoluteFilePath()));
}

}  // namespace pavro
