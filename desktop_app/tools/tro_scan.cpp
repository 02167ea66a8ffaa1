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

#include <memory>

namespace pavro {
namespace {

const QStringList REVIEWED_SUFFIXES = {QStringLiteral(".png"), QStringLiteral(".jpg"),
                                       QStringLiteral(".jpeg"), QStringLiteral(".webp")};
const QStringList REPORT_HEADER = {QStringLiteral("文件"), QStringLiteral("规则风险"),
                                   QStringLiteral("命中词"), QStringLiteral("AI复核")};
const QString NOT_REVIEWED = QStringLiteral("未启用");

// The report is written row by row into a temporary file beside it that
// takes its name when the scan ends, also when it ends by a failure or a
// stop, so the rows written until then are kept, and a report that cannot be
// written completely (a full disk) leaves no partial file behind.
class Report {
  public:
    explicit Report(const QString& path) : _file(path) {
        _put(QByteArray("\xEF\xBB\xBF") + csv_row(REPORT_HEADER));
    }
    void row(const QStringList& fields) { _put(csv_row(fields)); }
    // Puts the report in place; nothing after a failed write, which has
    // already dropped the temporary file.
    void close() {
        if (!_broken) {
            _file.commit();
        }
    }

  private:
    void _put(const QByteArray& bytes) {
        try {
            _file.write(bytes);
        } catch (...) {
            _broken = true;
            throw;
        }
    }
    AtomicFile _file;
    bool _broken = false;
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
        report.row(
            {QDir::toNativeSeparators(entry), tro_verdict(hits, answer), hits.join(u';'), answer});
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
    Report report(report_path);
    try {
        _scan_entries(job, api, terms, entries, report);
    } catch (...) {
        // A stop or a failed review keeps the rows written so far; the
        // failure that ended the scan is still the one the job reports.
        try {
            report.close();
        } catch (const std::exception& e) {
            job.log(QString::fromUtf8(e.what()));
        }
        throw;
    }
    report.close();
    return QStringLiteral("检测完成，报告：%1")
        .arg(QDir::toNativeSeparators(QFileInfo(report_path).absoluteFilePath()));
}

}  // namespace pavro
