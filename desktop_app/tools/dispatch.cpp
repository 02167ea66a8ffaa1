// The dispatch table of the job engine.
#include "desktop_app/tools/dispatch.h"

#include "desktop_app/tools/collect_images.h"
#include "desktop_app/tools/convert_images.h"
#include "desktop_app/tools/generate_images.h"
#include "desktop_app/tools/image_to_text.h"
#include "desktop_app/tools/modules.h"
#include "desktop_app/tools/tro_scan.h"
#include "desktop_app/tools/video_plan.h"

namespace pavro {

ToolFunction tool_for_module(const QString& module) {
    if (is_collection_module(module)) {
        return collect_images;
    }
    if (module == QStringLiteral("格式转换")) {
        return convert_images;
    }
    if (module == QStringLiteral("AI补视频")) {
        return video_plan;
    }
    if (module == QStringLiteral("TRO检测")) {
        return tro_scan;
    }
    if (module == QStringLiteral("AI图生文")) {
        return image_to_text;
    }
    return generate_images;
}

}  // namespace pavro
