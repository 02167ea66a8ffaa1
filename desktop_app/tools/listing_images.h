// The listing-image tool ("上架图处理"): makes every image of a file or of a
// folder tree ready for one marketplace (orientation, sRGB, background,
// canvas, format, file size) and checks the results, or with "仅检查" the
// images as they are, against that marketplace's rules in a CSV report.
#pragma once

#include "desktop_app/jobs/field_values.h"
#include "desktop_app/jobs/job_context.h"
#include "desktop_app/tools/listing_presets.h"

#include <QString>

namespace pavro {

// Processes (or with "仅检查" only checks) the images named by `input` (a
// file, or a folder at any depth: .png, .jpg, .jpeg, .webp, .bmp) into
// `output` (the job's output folder when empty), each as "{stem}{suffix}" of
// the chosen format, named as format conversion names its results; writes
// the report "上架检查_{stamp}.csv" there. A file that cannot be read is
// logged, gets a row that says why, and is a failed item of the job (its
// path): a retry processes exactly those files into a report of their own.
// Returns the result line; throws ItemsFailed naming the files when some
// failed, OperationFailed when the output folder or the report cannot be
// written and JobInterrupted after a stop (the report then holds the rows
// done).
QString listing_images(JobContext& job, const FieldValues& vals);

}  // namespace pavro
