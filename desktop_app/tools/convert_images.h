// The format conversion tool ("格式转换"): converts every image of a file or
// of a folder tree into one target format (PNG, JPEG or WEBP) and writes the
// results side by side into one output folder. It makes no relay call.
#pragma once

#include "desktop_app/jobs/field_values.h"
#include "desktop_app/jobs/job_context.h"

#include <QString>

namespace pavro {

// The format name of the form's text: lower-cased, every "jpg" read as "jpeg".
QString conversion_format(const QString& text);
// The suffix of converted files: ".jpg" for "jpeg", otherwise "." and the name.
QString conversion_suffix(const QString& format);

// Converts the images named by `input` (a file, or a folder at any depth:
// .png, .jpg, .jpeg, .webp, .bmp) into `format` ("png" when the form has no
// such key) inside `output` (the job's output folder when empty), each as
// "{stem}{suffix}"; a later input of the same stem replaces the earlier
// result, but never another of the job's inputs: such a result is written as
// "{stem}_{k}{suffix}" with the first free k. A file that cannot be converted
// (unreadable, incomplete, not writable) is logged and goes on to the next;
// it is a failed item of the job (its path), and a retry converts exactly
// those files. Returns the result line; throws ItemsFailed naming the files
// when some failed, OperationFailed when the output folder cannot be created
// and JobInterrupted after a stop.
QString convert_images(JobContext& job, const FieldValues& vals);

}  // namespace pavro
