// Form validation before a job starts; see job_validation.h.
#include "desktop_app/tools/job_validation.h"

#include "backend/errors.h"
#include "desktop_app/jobs/job_errors.h"
#include "desktop_app/tools/modules.h"
#include "desktop_app/tools/tool_support.h"

#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <optional>

namespace pavro {

namespace {

// Fills the %1 of the messages _require_existing_input throws for validate_job.
const QString INPUT_LABEL = QStringLiteral("输入文件或目录");

// A key absent from `vals` passes, so a form without the field is not refused. A value that is
// present must parse as a whole number and lie in low..high, both ends included: for 1 to 30, 30
// passes and 31 throws.
void require_whole_number_in(const FieldValues& vals, const QString& key, const QString& label,
                             int low, int high) {
    if (!vals.contains(key)) {
        return;
    }
    const std::optional<long long> value = whole_number(vals.value(key).trimmed());
    if (!value) {
        throw ValidationError(QStringLiteral("%1必须是数字").arg(label));
    }
    if (*value < low || *value > high) {
        throw ValidationError(
            QStringLiteral("%1必须在 %2 到 %3 之间").arg(label).arg(low).arg(high));
    }
}

// Splits at either separator. Trailing ones go first, so "a/b/" gives "b"; the loop keeps one
// character, so "/" ends as empty text. Without a separator `cut` is -1 and the whole text is
// returned.
QString last_component(const QString& path) {
    QString cleaned = path;
    while (cleaned.size() > 1 &&
           (cleaned.endsWith(QLatin1Char('/')) || cleaned.endsWith(QLatin1Char('\\')))) {
        cleaned.chop(1);
    }
    const int cut =
        std::max(cleaned.lastIndexOf(QLatin1Char('/')), cleaned.lastIndexOf(QLatin1Char('\\')));
    return cleaned.mid(cut + 1);
}

}  // namespace

bool last_component_has_suffix(const QString& path) {
    const QString name = last_component(path);
    // Starting at 1 and stopping before the last character leaves out ".git" and "name.", while
    // "a.b" matches at i = 1.
    for (int i = 1; i + 1 < name.size(); ++i) {
        if (name[i] == QLatin1Char('.')) {
            return true;
        }
    }
    return false;
}

// An unknown module has no spec and is judged by the suffix alone. On Windows "D:\out\a.csv"
// becomes "D:/out", while "D:\out" stays the folder itself.
QString output_folder_for(const QString& module, const QString& output) {
    const QString path = QDir::fromNativeSeparators(output);
    const ModuleSpec* spec = module_spec(module);
    if ((spec != nullptr && spec->output_is_file) || last_component_has_suffix(path)) {
        return QFileInfo(path).path();
    }
    return path;
}

QString _require_existing_input(const FieldValues& vals, const QString& label) {
    const QString input = vals.value(QStringLiteral("input")).trimmed();
    if (input.isEmpty() || input.startsWith(QStringLiteral("选择"))) {
        throw ValidationError(QStringLiteral("请先选择%1").arg(label));
    }
    // Files and folders both pass, as exists() does not tell them apart.
    if (!QFileInfo::exists(input)) {
        throw ValidationError(
            QStringLiteral("%1不存在：%2").arg(label, QDir::toNativeSeparators(input)));
    }
    return input;
}

// The folder is created last, so a form that breaks a rule leaves nothing on the disk. An unknown
// module skips the spec's rules but still has its numbers and output checked.
FieldValues validate_job(const QString& module, const FieldValues& vals) {
    const ModuleSpec* spec = module_spec(module);
    if (spec != nullptr && spec->needs_source &&
        vals.value(QStringLiteral("source")).trimmed().isEmpty()) {
        throw ValidationError(QStringLiteral("请输入关键词或网页地址"));
    }
    if (spec != nullptr && spec->needs_input) {
        _require_existing_input(vals, INPUT_LABEL);
    }
    // Runs after the input check, so a module that needs an input can count on the path existing
    // here.
    if (spec != nullptr && spec->validate) {
        spec->validate(vals);
    }
    if (spec != nullptr && spec->needs_prompt &&
        vals.value(QStringLiteral("prompt")).trimmed().isEmpty()) {
        throw ValidationError(QStringLiteral("提示词不能为空"));
    }
    require_whole_number_in(vals, QStringLiteral("threads"), QStringLiteral("线程数"), 1, 30);
    require_whole_number_in(vals, QStringLiteral("n"), QStringLiteral("生成张数"), 1, 10);

    const QString output = vals.value(QStringLiteral("output")).trimmed();
    if (!output.isEmpty()) {
        const QString folder = output_folder_for(module, output);
        // mkpath creates missing parents and also succeeds when the folder is already there, so
        // only a real failure gets inside.
        if (!folder.isEmpty() && !QDir().mkpath(folder)) {
            const QFileInfo blocker(folder);
            const QString reason = blocker.exists() && !blocker.isDir()
                                       ? QStringLiteral("同名文件已存在")
                                       : QStringLiteral("路径无效或没有写入权限");
            throw OperationFailed(QStringLiteral("无法创建输出目录：%1（%2）")
                                      .arg(QDir::toNativeSeparators(folder), reason));
        }
    }
    return vals;
}

}  // namespace pavro
