// The dispatch table of the job engine: the tool column of the module table.
#include "desktop_app/tools/dispatch.h"

#include "desktop_app/tools/generate_images.h"
#include "desktop_app/tools/modules.h"

namespace pavro {

ToolFunction tool_for_module(const QString& module) {
    const ModuleSpec* spec = module_spec(module);
    return spec != nullptr ? spec->tool : ToolFunction(generate_images);
}

}  // namespace pavro
