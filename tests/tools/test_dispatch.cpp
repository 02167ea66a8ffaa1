// Every module is dispatched to its tool.
#include "desktop_app/tools/collect_images.h"
#include "desktop_app/tools/convert_images.h"
#include "desktop_app/tools/dispatch.h"
#include "desktop_app/tools/generate_images.h"
#include "desktop_app/tools/image_to_text.h"
#include "desktop_app/tools/modules.h"
#include "desktop_app/tools/tro_scan.h"
#include "desktop_app/tools/video_plan.h"

#include <gtest/gtest.h>

using namespace pavro;

namespace {

using ToolPointer = QString (*)(JobContext&, const FieldValues&);

ToolPointer target_of(const QString& module) {
    ToolFunction tool = tool_for_module(module);
    const ToolPointer* pointer = tool.target<ToolPointer>();
    return pointer != nullptr ? *pointer : nullptr;
}

}  // namespace

TEST(Dispatch, EachModuleRunsItsTool) {
    for (int i = 0; i < COLLECTION_MODULE_COUNT; ++i) {
        EXPECT_EQ(target_of(MODULES[i]), &collect_images) << MODULES[i].toStdString();
    }
    const std::vector<std::pair<QString, ToolPointer>> cases = {
        {QStringLiteral("TRO检测"), &tro_scan},          {QStringLiteral("格式转换"), &convert_images},
        {QStringLiteral("AI图生文"), &image_to_text},    {QStringLiteral("AI补视频"), &video_plan},
        {QStringLiteral("文本生图"), &generate_images},  {QStringLiteral("图生印刷图"), &generate_images},
    };
    for (const auto& [module, tool] : cases) {
        EXPECT_EQ(target_of(module), tool) << module.toStdString();
    }
}
