// Every module is dispatched to its tool.
#include "desktop_app/tools/collect_images.h"
#include "desktop_app/tools/convert_images.h"
#include "desktop_app/tools/dispatch.h"
#include "desktop_app/tools/generate_images.h"
#include "desktop_app/tools/image_to_text.h"
#include "desktop_app/tools/listing_images.h"
#include "desktop_app/tools/modules.h"
#include "desktop_app/tools/tro_scan.h"
#include "desktop_app/tools/video_plan.h"

#include <gtest/gtest.h>

#include <algorithm>

using namespace pavro;

namespace {

using ToolPointer = QString (*)(JobContext&, const FieldValues&);

// std::function::target returns a pointer only when the stored callable has exactly the requested
// type. A lambda or a function of another signature therefore gives null here, and the comparison
// in the test fails instead of crashing.
ToolPointer target_of(const QString& module) {
    ToolFunction tool = tool_for_module(module);
    const ToolPointer* pointer = tool.target<ToolPointer>();
    return pointer != nullptr ? *pointer : nullptr;
}

}  // namespace

TEST(Dispatch, EachModuleRunsItsTool) {
    for (int i = 0; i < COLLECTION_MODULE_COUNT; ++i) {
        // Relies on the collection modules filling the front of MODULES; the module table test
        // checks that order.
        EXPECT_EQ(target_of(MODULES[i]), &collect_images) << MODULES[i].toStdString();
    }
    const std::vector<std::pair<QString, ToolPointer>> cases = {
        {QStringLiteral("TRO检测"), &tro_scan},
        {QStringLiteral("格式转换"), &convert_images},
        {QStringLiteral("上架图处理"), &listing_images},
        {QStringLiteral("AI图生文"), &image_to_text},
        {QStringLiteral("AI补视频"), &video_plan},
        {QStringLiteral("文本生图"), &generate_images},
        {QStringLiteral("图生印刷图"), &generate_images},
    };
    for (const auto& [module, tool] : cases) {
        EXPECT_EQ(target_of(module), tool) << module.toStdString();
    }
}

// A row added to the module table must be whole: every other part of the
// program (sidebar, form, checks, dispatch) reads it without a fallback.
TEST(ModuleTable, EveryRowIsCompleteAndItsGroupIsContiguous) {
    QStringList seen_groups;
    QString previous_group;
    for (const ModuleSpec& spec : module_specs()) {
        SCOPED_TRACE(spec.name.toStdString());
        EXPECT_TRUE(static_cast<bool>(spec.tool));
        QStringList keys;
        for (const FieldSpec& field : spec.fields) {
            // Fields without a key are left out, so several of them in one form do not count as
            // duplicates below.
            if (!field.key.isEmpty()) {
                keys.append(field.key);
            }
        }
        EXPECT_TRUE(keys.contains(QStringLiteral("output")));
        if (spec.needs_input) {
            EXPECT_TRUE(keys.contains(QStringLiteral("input")));
        }
        // Compared both ways, unlike "input": a source field on a module that does not need one
        // fails too.
        EXPECT_EQ(keys.contains(QStringLiteral("source")), spec.needs_source);
        // removeDuplicates changes the list and returns how many entries it dropped, so it comes
        // after the lookups.
        EXPECT_EQ(keys.removeDuplicates(), 0);
        // For groups A, A, B, A the last row differs from B and is already in seen_groups, so the
        // split is reported.
        if (spec.group != previous_group) {
            EXPECT_FALSE(seen_groups.contains(spec.group))
                << "group split: " << spec.group.toStdString();
            seen_groups.append(spec.group);
            previous_group = spec.group;
        }
    }
    EXPECT_EQ(MODULES.size(), 16);
    EXPECT_TRUE(std::all_of(MODULES.begin(), MODULES.begin() + COLLECTION_MODULE_COUNT,
                            [](const QString& name) { return is_collection_module(name); }));
    // Together with the check above this fixes the boundary from both sides: the first row after
    // the counted ones is no collection module.
    EXPECT_FALSE(is_collection_module(MODULES[COLLECTION_MODULE_COUNT]));
    EXPECT_EQ(module_groups().size(), 6u);
}
