// The video plan: one chat request, its answer written as a text file.
#include "desktop_app/tools/video_plan.h"

#include "backend/errors.h"
#include "backend/file_io.h"
#include "backend/json_text.h"
#include "desktop_app/tools/tool_support.h"

#include <QDir>

namespace pavro {
namespace {

// The answer with the platform's line ends; line ends the relay already sent
// as CR LF are not doubled.
QByteArray _text_file_bytes(const QString& answer) {
    QString text = answer;
    text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    text.replace(QStringLiteral("\n"),
                 QString::fromLatin1(PLATFORM_LINE_END.data(), PLATFORM_LINE_END.size()));
    return text.toUtf8();
}

}  // namespace

QString video_plan_message(const QString& prompt, const QString& video) {
    return prompt + QStringLiteral("\n视频文件：") + video;
}

QString video_plan(JobContext& job, const FieldValues& vals) {
    JobApi api = job.api();
    if (!api.client) {
        return job.demo(QStringLiteral("分析视频"));
    }
    job.checkpoint();
    const QString answer = api.client->chat(
        relay_chat_model(api.relay), video_plan_message(vals.value(QStringLiteral("prompt")),
                                                        vals.value(QStringLiteral("input"))));

    const QString chosen = vals.value(QStringLiteral("output"));
    const QString folder = chosen.isEmpty() ? job.output_dir() : chosen;
    make_output_folder(folder);
    const QString stem = file_stem(VIDEO_PLAN_FILE);
    const QString suffix = file_suffix(VIDEO_PLAN_FILE);
    const QString target = publish_new_file(
        folder,
        [&](int attempt) {
            return attempt == 0 ? VIDEO_PLAN_FILE
                                : QStringLiteral("%1_%2%3").arg(stem).arg(attempt + 1).arg(suffix);
        },
        _text_file_bytes(answer));
    return QStringLiteral("方案已保存：%1").arg(QDir::toNativeSeparators(target));
}

}  // namespace pavro
