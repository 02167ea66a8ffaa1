// The model pickers: the choice rules (quality mapping, configured models,
// demo relays, choices from a relay's model list) and the parameter box and
// model drop-downs as the window shows them.
#include "desktop_app/shell/model_pickers.h"
#include "forms_fixture.h"

#include <QLabel>

#include <gtest/gtest.h>

using namespace pavro;
using namespace pavro::testing;

namespace {

// Builds a relay with a fixed id and the given address. A model passed as nullptr leaves its key
// out of the record altogether, which is how the fallback rows below get a relay that names no
// model.
RelayRecord relay(const char* base_url, const char* chat = nullptr, const char* image = nullptr) {
    // Starting from object() matters: a default-constructed record counts as no relay, while even
    // an empty object counts as one, as the has_relay expectations further down show.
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
    // The rule these rows pin down: letter case is ignored, high, medium and low become 4K, 2K and
    // 1K, and the three shown sizes map to themselves. Anything else ends at 1K, including "8K"
    // and the empty text. Text is not trimmed, so " 2K" with its leading space counts as unknown
    // and gives 1K, not 2K.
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
    // Without a relay each kind has a built-in default. With one, the kind picks which of the
    // record's two models is returned, so the flux-1 and qwen-vl rows would fail if the kinds were
    // swapped.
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
    // The match is on example.com as it appears in the address, with or without a subdomain and
    // with either scheme. A different ending such as example.org is an ordinary relay.
    EXPECT_TRUE(is_demo_relay(relay("https://pavro-api.example.com/v1")));
    EXPECT_TRUE(is_demo_relay(relay("http://example.com")));
    EXPECT_FALSE(is_demo_relay(relay("https://EXAMPLE.COM/v1")));  // case-sensitive
    EXPECT_FALSE(is_demo_relay(relay("https://api.openai.com/v1")));
    EXPECT_FALSE(is_demo_relay(relay("https://example.org/v1")));
    EXPECT_FALSE(is_demo_relay(RelayRecord()));
    // Having a relay and being a demo relay are separate questions: the default-constructed record
    // answers no to both, while an empty object is a relay although it has no address yet.
    EXPECT_FALSE(has_relay(RelayRecord()));
    EXPECT_TRUE(has_relay(RelayRecord::object()));
}

TEST(ModelPickers, ChoicesFromTheRelayList) {
    const struct {
        QStringList fetched;
        QString current;
        QStringList choices;
        QString value;
        // True when the choices come from the fetched ids, false when the list had no usable id
        // and the configured model stands in.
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
        // The configured model is "cfg" in every row, so seeing it in a result means the fallback
        // was taken. In the duplicates row seven fetched entries shrink to b, a, c and the current
        // "c" survives. In the row with an empty list the current "m9" is given up for "cfg",
        // because the fallback does not keep a saved model.
        const ModelChoices result = model_choices(QStringLiteral("cfg"), c.fetched, c.current);
        EXPECT_EQ(result.choices, c.choices) << c.fetched.join(',').toStdString();
        EXPECT_EQ(result.value, c.value) << c.fetched.join(',').toStdString();
        EXPECT_EQ(result.from_relay, c.from_relay) << c.fetched.join(',').toStdString();
    }
}

TEST_F(FormsTest, ParameterBoxChoicesPlacesAndSeparateValues) {
    ASSERT_NE(start_window(), nullptr);
    window->render_module("文本生图");
    EXPECT_EQ(items_of(combo("size")), SIZE_CHOICES);
    EXPECT_EQ(items_of(combo("aspect_ratio")), (QStringList{"21:9", "16:9", "3:2", "4:3", "5:4",
                                                            "1:1", "4:5", "3:4", "2:3", "9:16"}));
    EXPECT_EQ(items_of(combo("quality")), (QStringList{"1K", "2K", "4K"}));
    // No list has been applied at this point, so the sole entry is the same default that
    // configured_model gives without a relay.
    EXPECT_EQ(items_of(combo("image_model")), QStringList{"gpt-image-1"});

    auto* box = window->module_form()->findChild<QGroupBox*>("image_settings");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->title(), "参数设置");
    auto* grid = qobject_cast<QGridLayout*>(box->layout());
    // Returns the widget in a grid cell, or nullptr for an empty cell, so the position checks
    // compare widget identity: column 0 holds the label and column 1 the control it names.
    const auto at = [&](int row, int column) {
        QLayoutItem* item = grid->itemAtPosition(row, column);
        return item != nullptr ? item->widget() : nullptr;
    };
    EXPECT_EQ(at(3, 1), combo("quality"));
    EXPECT_EQ(qobject_cast<QLabel*>(at(3, 0))->text(), "质量");
    EXPECT_EQ(at(2, 1), combo("aspect_ratio"));
    EXPECT_EQ(qobject_cast<QLabel*>(at(2, 0))->text(), "比例");
    EXPECT_EQ(qobject_cast<QPushButton*>(at(0, 4))->text(), "刷新模型");

    // The two modules differ in every field, so a value leaking from one to the other would show.
    // The second row also holds a count of "0" and the non-numeric thread text "abc", which must
    // come back unchanged.
    const struct {
        QString module, size, ratio, n, quality, threads;
    } saved[] = {
        {"文本生图", "1536x1024", "16:9", "4", "high", "12"},
        {"图生印刷图", "1024x1536", "2:3", "0", "2k", "abc"},
    };
    // Both modules are stored before either is rendered. Storing and rendering in one loop would
    // not show whether the second module's settings disturb the first's.
    for (const auto& s : saved) {
        Store& store = window->store();
        store.set_setting(s.module + ".size", s.size);
        store.set_setting(s.module + ".aspect_ratio", s.ratio);
        store.set_setting(s.module + ".n", s.n);
        store.set_setting(s.module + ".quality", s.quality);
        store.set_setting(s.module + ".threads", s.threads);
    }
    for (const auto& s : saved) {
        SCOPED_TRACE(s.module.toStdString());
        window->render_module(s.module);
        const FieldValues vals = window->values();
        EXPECT_EQ(vals.value("size"), s.size);
        EXPECT_EQ(vals.value("aspect_ratio"), s.ratio);
        // Spin boxes keep typed text; the range is checked when a job starts.
        EXPECT_EQ(vals.value("n"), s.n);
        EXPECT_EQ(vals.value("threads"), s.threads);
        // Quality is the one field that does not come back as saved: "high" is read as 4K and "2k"
        // as 2K.
        EXPECT_EQ(vals.value("quality"), map_quality(s.quality));
    }
}

TEST_F(FormsTest, SavedQualityIsShownMapped) {
    ASSERT_NE(start_window(), nullptr);
    const struct {
        QString saved, shown;
    } cases[] = {{"HIGH", "4K"}, {"Medium", "2K"}, {"low", "1K"},
                 {"Auto", "1K"}, {"4k", "4K"},     {"best", "1K"}};
    for (const auto& c : cases) {
        // The setting is written before rendering because the form takes its saved values when it
        // is built. The drop-down is then looked up afresh, since each render builds a new form.
        window->store().set_setting("图生印刷图.quality", c.saved);
        window->render_module("图生印刷图");
        EXPECT_EQ(combo("quality")->currentText(), c.shown) << c.saved.toStdString();
    }
}

TEST_F(FormsTest, WithoutKeyOrWithDemoRelayOnlyTheConfiguredModelIsOffered) {
    ASSERT_NE(start_window(), nullptr);

    // Each row lacks one thing a model list needs: the first has a key but no relay, the second a
    // relay but a key of blanks, the third a key but a demo relay. In all three the configured
    // models must be what remains.
    const struct {
        RelayRecord relay;
        QString key;
        QString image;
        QString chat;
    } cases[] = {
        {RelayRecord(), "sk-live", "gpt-image-1", "gpt-4o-mini"},
        {RelayRecord{{"id", 2},
                     {"base_url", "https://relay.test/v1"},
                     {"chat_model", "qwen"},
                     {"image_model", "flux"}},
         "  ", "flux", "qwen"},
        {RelayRecord{{"id", 3},
                     {"base_url", "https://x.example.com/v1"},
                     {"chat_model", "demo-chat"},
                     {"image_model", "demo-image"}},
         "sk-live", "demo-image", "demo-chat"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relay.dump());
        use_relay(c.relay);
        use_key(c.key);
        // The saved names differ from every configured name, so the change from saved to
        // configured model is visible once the refresh is done.
        window->store().set_setting("文本生图.image_model", "saved-image-model");
        window->store().set_setting("AI图生文.chat_model", "saved-chat-model");
        const qsizetype lines_before = messages().size();

        // Read before rendering, because rendering starts the refresh; the wait can then tell that
        // refresh from earlier ones.
        int generation = window->model_refresh_generation(MODEL_KIND_IMAGE);
        window->render_module("文本生图");
        // Straight after rendering the saved model is still shown. It is replaced when the refresh
        // completes, which is why the next checks come after the wait.
        EXPECT_EQ(combo("image_model")->currentText(), "saved-image-model");
        wait_for_refresh(MODEL_KIND_IMAGE, generation);
        EXPECT_EQ(items_of(combo("image_model")), QStringList{c.image});
        EXPECT_EQ(window->values().value("image_model"), c.image);

        generation = window->model_refresh_generation(MODEL_KIND_CHAT);
        window->render_module("AI图生文");
        wait_for_refresh(MODEL_KIND_CHAT, generation);
        EXPECT_EQ(items_of(combo("chat_model")), QStringList{c.chat});
        EXPECT_EQ(window->values().value("chat_model"), c.chat);
        // Only the two selection lines: nothing about model lists.
        EXPECT_EQ(messages().size(), lines_before + 2);
    }
}

TEST_F(FormsTest, NeverSavedModelDefaultsToTheRelaysModel) {
    ASSERT_NE(start_window(), nullptr);
    use_relay(RelayRecord{{"id", 4},
                          {"base_url", "https://relay.test/v1"},
                          {"chat_model", "qwen-vl"},
                          {"image_model", "flux-pro"}});
    use_key("sk");
    // No model setting has been saved and no refresh is awaited, so the text checked here is what
    // the form starts with: the relay's own model for that kind.
    window->render_module("图生印刷图");
    EXPECT_EQ(combo("image_model")->currentText(), "flux-pro");
    window->render_module("AI图生文");
    EXPECT_EQ(combo("chat_model")->currentText(), "qwen-vl");
}

TEST_F(FormsTest, ModelListAppliesOnlyWhileItsRequestIsCurrent) {
    ASSERT_NE(start_window(), nullptr);
    const RelayRecord first{
        {"id", 5}, {"base_url", "https://relay.test/v1"}, {"image_model", "cfg-img"}};
    // Both relays configure the same image model, so a result wrongly applied after the switch
    // could not be excused by a different default.
    const RelayRecord second{
        {"id", 6}, {"base_url", "https://other.test/v1"}, {"image_model", "cfg-img"}};

    // What happens between taking a request's context and delivering its result. None leaves the
    // request current; each of the others must make its result void.
    enum class Change { None, Key, Relay, NoRelay, NewerRequest, OtherModule };
    const struct {
        Change change;
        QStringList ids;
        QString saved;
        QStringList choices;  // empty: discarded, the drop-down unchanged
        QString value;
        QString logged;
    } cases[] = {
        {Change::None,
         {"m1", "m2", "m1", " "},
         "m2",
         {"m1", "m2"},
         "m2",
         "当前 Key 可用模型：2 个"},
        {Change::None, {"m1", "m2"}, "gone", {"m1", "m2"}, "m1", "当前 Key 可用模型：2 个"},
        {Change::None,
         {},
         "m7",
         {"cfg-img"},
         "cfg-img",
         "未能获取当前 Key 模型列表，暂使用中转默认模型：cfg-img"},
        {Change::Key, {"m1"}, "m2", {}, {}, {}},
        {Change::Relay, {"m1"}, "m2", {}, {}, {}},
        {Change::NoRelay, {"m1"}, "m2", {}, {}, {}},
        {Change::NewerRequest, {"m1"}, "m2", {}, {}, {}},
        {Change::OtherModule, {"m1"}, "m2", {}, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.change));
        // Relay, key and saved model are set again for each row, since the row before may have
        // left another relay, another key or another module in place.
        use_relay(first);
        use_key("sk-a");
        window->store().set_setting("文本生图.image_model", c.saved);
        window->render_module("文本生图");
        // The context is the snapshot a request carries, and the later apply call compares it with
        // the window's state at that moment. The test takes it by hand so that a change can be
        // placed exactly between request and answer.
        const App::ModelRequestContext context = window->_model_request_context(MODEL_KIND_IMAGE);
        EXPECT_EQ(context.key, "sk-a");
        switch (c.change) {
            case Change::None:
                break;
            case Change::Key:
                use_key("sk-b");
                break;
            case Change::Relay:
                use_relay(second);
                break;
            case Change::NoRelay:
                use_relay(RelayRecord());
                break;
            case Change::NewerRequest:
                // The returned context is dropped on purpose: taking a newer one is enough to make
                // the earlier one stale, even with the same relay and key.
                window->_model_request_context(MODEL_KIND_IMAGE);
                break;
            case Change::OtherModule:
                window->render_module("格式转换");
                break;
        }
        // Counted after the change, so that lines logged by the change itself, such as by
        // rendering another module, are not blamed on the apply call.
        const qsizetype lines_before = messages().size();
        window->_apply_model_choices(MODEL_KIND_IMAGE, context, c.ids);
        // The other module has no image model drop-down, so there is nothing to compare. The late
        // answer must find no picker and pass without a log line.
        if (c.change == Change::OtherModule) {
            EXPECT_EQ(window->model_picker(MODEL_KIND_IMAGE), nullptr);
            EXPECT_EQ(messages().size(), lines_before);
            continue;
        }
        if (c.choices.isEmpty()) {
            // A discarded answer leaves the saved model as the single entry: "m2" stays although
            // the answer offered only "m1".
            EXPECT_EQ(items_of(combo("image_model")), QStringList{c.saved});
            EXPECT_EQ(combo("image_model")->currentText(), c.saved);
            EXPECT_EQ(messages().size(), lines_before);
        } else {
            EXPECT_EQ(items_of(combo("image_model")), c.choices);
            EXPECT_EQ(combo("image_model")->currentText(), c.value);
            // The logged count is of usable ids, not of fetched ones: m1, m2, m1 and a blank are
            // reported as 2. With an empty list the line names the model used instead, cfg-img,
            // and the saved "m7" is dropped.
            EXPECT_EQ(messages().last(), c.logged);
        }
    }
}
