// The form of "上架图处理" in the window: its place in the sidebar, its
// drop-downs, and the platform choice that fills in the preset's fields
// without overwriting a saved form.
#include "forms_fixture.h"

#include "desktop_app/tools/listing_images.h"

#include <QComboBox>
#include <QLineEdit>

using namespace pavro;
using namespace pavro::testing;

namespace {

const QString MODULE = QStringLiteral("上架图处理");

}  // namespace

TEST_F(FormsTest, ListingFormSitsUnderConversionAndItsPlatformFillsThePreset) {
    ASSERT_NE(start_window(), nullptr);
    QStringList tools_group;
    for (const auto& [key, group] : window->nav_groups()) {
        if (group.title == QStringLiteral("实用小工具")) {
            for (const QPushButton* button : group.buttons) {
                tools_group.append(button->text());
            }
        }
    }
    EXPECT_EQ(tools_group, (QStringList{QStringLiteral("格式转换"), MODULE}));

    window->render_module(MODULE);
    EXPECT_EQ(window->current_module(), MODULE);
    QComboBox* platform = combo(QStringLiteral("platform"));
    ASSERT_NE(platform, nullptr);
    EXPECT_FALSE(platform->isEditable());
    QStringList offered;
    for (int i = 0; i < platform->count(); ++i) {
        offered.append(platform->itemText(i));
    }
    EXPECT_EQ(offered, listing_platforms());
    for (const char* key : {"background", "format", "check_only"}) {
        ASSERT_NE(combo(QString::fromUtf8(key)), nullptr) << key;
        EXPECT_FALSE(combo(QString::fromUtf8(key))->isEditable()) << key;
    }

    // Choosing a platform fills in its preset; "自定义" leaves the fields as set.
    const struct {
        const char* platform;
        const char* canvas;
        const char* background;
        const char* max_kb;
    } choices[] = {
        {"Walmart", "2200x2200", "白色", "5120"},
        {"eBay", "1600", "保留", "12288"},
        {"自定义", "1600", "保留", "12288"},
        {"SHEIN", "1340x1785", "保留", "2048"},
    };
    for (const auto& c : choices) {
        SCOPED_TRACE(c.platform);
        platform->setCurrentText(QString::fromUtf8(c.platform));
        emit platform->textActivated(platform->currentText());
        const FieldValues vals = window->values();
        EXPECT_EQ(vals.value(QStringLiteral("platform")), QString::fromUtf8(c.platform));
        EXPECT_EQ(vals.value(QStringLiteral("canvas")), QString::fromUtf8(c.canvas));
        EXPECT_EQ(vals.value(QStringLiteral("background")), QString::fromUtf8(c.background));
        EXPECT_EQ(vals.value(QStringLiteral("max_kb")), QString::fromUtf8(c.max_kb));
    }

    // A saved form comes back as saved, also when it differs from its preset.
    line(QStringLiteral("canvas"))->setText(QStringLiteral("1500x2000"));
    window->save_config();
    window->render_module(QStringLiteral("格式转换"));
    window->render_module(MODULE);
    EXPECT_EQ(window->values().value(QStringLiteral("platform")), QStringLiteral("SHEIN"));
    EXPECT_EQ(window->values().value(QStringLiteral("canvas")), QStringLiteral("1500x2000"));
}

// The form has more rows than any other: at the window's smallest size its
// start button is still whole and in sight.
TEST_F(FormsTest, ListingFormStartIsInSightAtTheSmallestWindowSize) {
    ASSERT_NE(start_window(), nullptr);
    window->resize(window->minimumSize());
    window->show();
    window->render_module(MODULE);
    process_events();
    QPushButton* start = nullptr;
    for (QPushButton* button : window->module_form()->findChildren<QPushButton*>()) {
        if (button->text() == QStringLiteral("开始处理")) {
            start = button;
        }
    }
    ASSERT_NE(start, nullptr);
    ASSERT_TRUE(start->isVisible());
    EXPECT_EQ(start->visibleRegion().boundingRect(), start->rect());
}
