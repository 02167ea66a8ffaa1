// Which tool a module's job runs.
#pragma once

#include "desktop_app/jobs/job.h"

#include <QString>

namespace pavro {

// The tool for `module`: collection for the nine collection modules, then
// the TRO scan, format conversion, image-to-text, the video plan, and image
// generation for any other module.
ToolFunction tool_for_module(const QString& module);

}  // namespace pavro
