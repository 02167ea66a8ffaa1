// The tool of the two image modules. "文本生图" generates images from the
// form's prompt or from every pending line of a prompt document, marking a
// line "已生成" once all its images are saved; "图生印刷图" sends every input
// image with the prompt to the relay's image-edit endpoint and moves each
// processed input into the done folder "已完成". Requests run in a pool; the
// job thread handles them as they complete, so a rerun continues with what is
// left.
#pragma once

#include "desktop_app/jobs/field_values.h"
#include "desktop_app/jobs/job_context.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace pavro {

inline const QString IMAGE_DONE_FOLDER = QStringLiteral("已完成");
inline const QString PROMPT_DONE_MARK = QStringLiteral("已生成");
inline const QString NO_INPUT_IMAGES_MESSAGE =
    QStringLiteral("未找到可处理的输入图片，请选择 PNG、JPG、JPEG、WEBP 或 BMP 文件。");
inline constexpr int MAX_IMAGE_WORKERS = 30;
inline constexpr int MAX_IMAGE_COPIES = 10;

// Runs the job of `job.job_module()` and returns the result line. Throws
// OperationFailed (no input image, unreadable or finished document, failed
// requests summarised at the end), JobInterrupted, or a relay or file error.
QString generate_images(JobContext& job, const FieldValues& vals);

struct ImageInputs {
    QStringList images;  // in processing order
    QString completed;   // where processed inputs go; empty when there is none
};

// The images that `raw_input` (a file or a folder) names. For a folder the
// done folder directly inside it is created at once and its contents left out.
ImageInputs _image_inputs(const QString& raw_input);

// The document's lines: UTF-8 (a leading byte-order mark dropped) or GB18030,
// split at every line boundary. Throws OperationFailed when neither decodes.
QStringList _read_prompt_lines(const QString& path);

// Rewrites the document from `lines` as UTF-8 with a byte-order mark and the
// platform's line ends, through a temporary file beside it that replaces it
// in one step (AtomicFile; the document keeps its permissions), and returns
// the bytes written. Throws
// OperationFailed("无法写入文件 {path}：{reason}") and leaves the document as
// it was when the content cannot be written or put in place.
QByteArray _write_prompt_progress(const QString& path, const QStringList& lines);

}  // namespace pavro
