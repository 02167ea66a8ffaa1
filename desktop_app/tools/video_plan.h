// The video plan tool ("AI补视频"): one chat request that names a video file
// and carries the user's task text; the answer is saved as a text file in the
// form's output folder. The video itself is never read or sent.
#pragma once

#include "desktop_app/jobs/field_values.h"
#include "desktop_app/jobs/job_context.h"

#include <QString>

namespace pavro {

inline const QString VIDEO_PLAN_FILE = QStringLiteral("视频优化方案.txt");

// The message sent to the chat model: the task text, a line feed, then
// "视频文件：" and the video's path.
QString video_plan_message(const QString& prompt, const QString& video);

// Asks the job relay's chat model for a plan for the video named by `input`
// with the task text `prompt`, saves the answer in the form's `output`
// folder (the program's output folder when it is empty) as VIDEO_PLAN_FILE,
// or, where an earlier plan has that name, as 视频优化方案_{n}.txt (n = 2,
// 3, ...): earlier plans are kept. Returns the result line. Without a relay client it runs the
// demonstration "分析视频" and writes nothing. Relay and file failures propagate.
QString video_plan(JobContext& job, const FieldValues& vals);

}  // namespace pavro
