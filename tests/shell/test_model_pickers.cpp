// The choice rules of the model pickers: quality mapping, configured models,
// demo relays and the choices built from a relay's model list.
#include "desktop_app/shell/model_pickers.h"

#include <gtest/gtest.h>

using namespace pavro;

namespace {

RelayRecord relay(const char* base_url, const char* chat = nullptr, const char* image = nullptr) {
    RelayRecord record = RelayRecord::object();
    record["id"] = 7;
    record["base_url"] = base_url;
    if (chat != nullptr) {
        record["chat_model"] = chat;
    }
    if (image != nullptr) {
        record["image_model"] = image;
    }
    return record;
}

}  // namespace

TEST(ModelPickers, QualityMapping) {
    const struct {
        QString saved;
        QString shown;
    } cases[] = {
        {"high", "4K"}, {"HIGH", "4K"}, {"medium", "2K"}, {"Medium", "2K"}, {"low", "1K"},
        {"LoW", "1K"},  {"auto", "1K"}, {"AUTO", "1K"},   {"1K", "1K"},     {"2k", "2K"},
        {"4k", "4K"},   {"8K", "1K"},   {"", "1K"},       {" 2K", "1K"},    {"standard", "1K"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(map_quality(c.saved), c.shown) << c.saved.toStdString();
    }
}

TEST(ModelPickers, ConfiguredModelOfEachKind) {
    const struct {
        RelayRecord relay;
        QString kind;
        QString expected;
    } cases[] = {
        {RelayRecord(), MODEL_KIND_IMAGE, "gpt-image-1"},
        {RelayRecord(), MODEL_KIND_CHAT, "gpt-4o-mini"},
        {relay("https://a.test/v1", "qwen-vl", "flux-1"), MODEL_KIND_IMAGE, "flux-1"},
        {relay("https://a.test/v1", "qwen-vl", "flux-1"), MODEL_KIND_CHAT, "qwen-vl"},
        // A hand-written record without the model falls back to the default.
        {relay("https://a.test/v1"), MODEL_KIND_IMAGE, "gpt-image-1"},
        {relay("https://a.test/v1"), MODEL_KIND_CHAT, "gpt-4o-mini"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(configured_model(c.kind, c.relay), c.expected)
            << c.relay.dump() << " " << c.kind.toStdString();
    }
}

TEST(ModelPickers, DemoRelayIsRecognisedByItsBaseUrl) {
    EXPECT_TRUE(is_demo_relay(relay("https://pavro-api.example.com/v1")));
    EXPECT_TRUE(is_demo_relay(relay("http://example.com")));
    EXPECT_FALSE(is_demo_relay(relay("https://EXAMPLE.COM/v1")));  // case-sensitive
    EXPECT_FALSE(is_demo_relay(relay("https://api.openai.com/v1")));
    EXPECT_FALSE(is_demo_relay(relay("https://example.org/v1")));
    EXPECT_FALSE(is_demo_relay(RelayRecord()));
    EXPECT_FALSE(has_relay(RelayRecord()));
    EXPECT_TRUE(has_relay(RelayRecord::object()));
}

TEST(ModelPickers, ChoicesFromTheRelayList) {
    const struct {
        QStringList fetched;
        QString current;
        QStringList choices;
        QString value;
        bool from_relay;
    } cases[] = {
        // The saved model is listed: it stays.
        {{"m1", "m2", "m3"}, "m2", {"m1", "m2", "m3"}, "m2", true},
        // Not listed: the first model replaces it.
        {{"m1", "m2"}, "old", {"m1", "m2"}, "m1", true},
        // Duplicates once, at their first place; blank ids left out.
        {{"b", "", "a", "b", "  ", "c", "a"}, "c", {"b", "a", "c"}, "c", true},
        // Nothing usable: the configured model alone.
        {{}, "m9", {"cfg"}, "cfg", false},
        {{"", " \t"}, "cfg", {"cfg"}, "cfg", false},
    };
    for (const auto& c : cases) {
        const ModelChoices result = model_choices(QStringLiteral("cfg"), c.fetched, c.current);
        EXPECT_EQ(result.choices, c.choices) << c.fetched.join(',').toStdString();
        EXPECT_EQ(result.value, c.value) << c.fetched.join(',').toStdString();
        EXPECT_EQ(result.from_relay, c.from_relay) << c.fetched.join(',').toStdString();
    }
}
