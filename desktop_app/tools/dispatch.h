// Which tool a module's job runs.
#pragma once

#include "desktop_app/jobs/job.h"

#include <QString>

namespace pavro {

// The tool of `module`'s row in the module table; image generation for a name
// no module has.
ToolFunction tool_for_module(const QString& module);

}  // namespace pavro
