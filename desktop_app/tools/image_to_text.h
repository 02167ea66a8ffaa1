// The image-to-text tool of "AI图生文": each input image goes with the form's
// prompt to a vision model, and the answers are kept in a two-column CSV
// table (image name, result) that lasts across runs. Images whose answer
// was recorded move into "已读取", so the next run continues with the rest.
#pragma once

#include "desktop_app/jobs/field_values.h"
#include "desktop_app/jobs/job_context.h"
#include "desktop_app/tools/image_text_table.h"

#include <QString>

namespace pavro {

inline constexpr int IMAGE_TO_TEXT_MAX_WORKERS = 5;
inline constexpr int IMAGE_TO_TEXT_DEFAULT_WORKERS = 3;

// Runs the job with the form values `input`, `output`, `threads`,
// `chat_model` and `prompt`; returns the result line. Without a relay client
// it runs the demonstration. An image whose request fails stays in the
// input and is a failed item of the job (its path); a retry sends exactly
// those images. Throws ItemsFailed naming the failed images,
// OperationFailed (no image, an unreadable table, a table that cannot be
// written), JobInterrupted after a stop, or a relay or file error.
QString image_to_text(JobContext& job, const FieldValues& vals);

}  // namespace pavro
