// The parameter box of the image modules and the chat-model row: their fields
// with defaults and choices, and the model drop-downs, which offer what the
// selected relay lists for the key in use.
//
// Every refresh takes a new generation of its kind, and a model list is only
// applied while its form, relay, key and generation are still the current
// ones, so a late answer can never overwrite a newer choice.
#include "backend/backend.h"
#include "desktop_app/jobs/activity.h"
#include "desktop_app/jobs/background.h"
#include "desktop_app/shell/model_pickers.h"
#include "desktop_app/shell/module_form_panel.h"
#include "desktop_app/shell/text_spin_box.h"

#include <QComboBox>
#include <QFontMetrics>
#include <QFontMetricsF>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionComboBox>
#include <QTimer>
#include <QtMath>

#include <algorithm>

namespace pavro {

namespace {

constexpr int REFRESH_DELAY_MS = 100;

// As wide as `width_chars` characters plus an icon, whatever its items: the
// size Qt gives for AdjustToMinimumContentsLengthWithIcon. Setting that policy
// builds the drop-down list and its popup window at once, which took a fair
// part of start-up for the four combos of the first form; here the list is
// built when it is first opened.
class FixedWidthCombo : public QComboBox {
  public:
    using QComboBox::QComboBox;

    QSize sizeHint() const override { return _size(); }
    QSize minimumSizeHint() const override { return _size(); }

  private:
    QSize _size() const {
        const QFontMetrics& metrics = fontMetrics();
        const QSize icon = iconSize();
        QSize size(minimumContentsLength() * metrics.horizontalAdvance(QLatin1Char('X')) +
                       icon.width() + 4,
                   std::max(qCeil(QFontMetricsF(metrics).height()), 14) + 2);
        size.setHeight(std::max(size.height(), icon.height() + 2));
        QStyleOptionComboBox option;
        initStyleOption(&option);
        return style()->sizeFromContents(QStyle::CT_ComboBox, &option, size, this);
    }
};

QComboBox* read_only_combo(QWidget* parent, const QStringList& choices, const QString& value,
                           int width_chars) {
    auto* combo = new FixedWidthCombo(parent);
    combo->setEditable(false);
    combo->addItems(choices);
    // A value saved outside the usual choices stays as it was saved.
    if (!choices.contains(value)) {
        combo->addItem(value);
    }
    combo->setCurrentText(value);
    combo->setMinimumContentsLength(width_chars);
    return combo;
}

QLabel* caption(QWidget* parent, const QString& text, QWidget* buddy) {
    auto* label = new QLabel(text, parent);
    label->setBuddy(buddy);
    buddy->setAccessibleName(text);
    return label;
}

void set_model_choices(QComboBox* combo, const QStringList& choices, const QString& value) {
    combo->clear();
    combo->addItems(choices);
    if (!choices.contains(value)) {
        combo->addItem(value);
    }
    combo->setCurrentText(value);
}

}  // namespace

QComboBox* ModuleFormPanel::_model_combo(QWidget* parent, const QString& label, const QString& key,
                                         const QString& default_value) {
    const QString value = _saved_field(key, default_value);
    QComboBox* combo = read_only_combo(parent, {value}, value, 38);
    combo->setAccessibleName(label);
    _register_field(key, combo);
    return combo;
}

void ModuleFormPanel::image_settings(QWidget* parent, int row) {
    auto* form_grid = qobject_cast<QGridLayout*>(parent->layout());
    auto* box = new QGroupBox(QStringLiteral("参数设置"), parent);
    box->setObjectName(QStringLiteral("image_settings"));
    // Without a name of its own a screen reader announces the box by the
    // title of the frame around it, the module's name.
    box->setAccessibleName(QStringLiteral("参数设置"));
    form_grid->addWidget(box, row, 0, 1, 3);
    auto* grid = new QGridLayout(box);
    grid->setContentsMargins(8, 4, 8, 4);
    grid->setHorizontalSpacing(8);
    grid->setColumnStretch(1, 1);

    const RelayRecord relay = _relay;

    // The fields are registered in this order; the grid places them otherwise.
    QComboBox* model = _model_combo(box, QStringLiteral("生图模型"), QStringLiteral("image_model"),
                                    configured_model(MODEL_KIND_IMAGE, relay));
    _image_model_box = model;

    QComboBox* size = read_only_combo(
        box, SIZE_CHOICES, _saved_field(QStringLiteral("size"), QStringLiteral("1024x1024")), 18);
    _register_field(QStringLiteral("size"), size);

    QComboBox* ratio =
        read_only_combo(box, ASPECT_RATIO_CHOICES,
                        _saved_field(QStringLiteral("aspect_ratio"), QStringLiteral("1:1")), 12);
    _register_field(QStringLiteral("aspect_ratio"), ratio);

    auto* count = new TextSpinBox(1, 10, 8, box);
    count->set_text(_saved_field(QStringLiteral("n"), QStringLiteral("1")));
    _register_field(QStringLiteral("n"), count);

    QComboBox* quality = read_only_combo(
        box, QUALITY_CHOICES,
        map_quality(_saved_field(QStringLiteral("quality"), QStringLiteral("1K"))), 12);
    _register_field(QStringLiteral("quality"), quality);

    auto* threads = new TextSpinBox(1, 30, 8, box);
    threads->set_text(_saved_field(QStringLiteral("threads"), QStringLiteral("5")));
    _register_field(QStringLiteral("threads"), threads);

    grid->addWidget(caption(box, QStringLiteral("生图模型"), model), 0, 0, Qt::AlignLeft);
    grid->addWidget(model, 0, 1, 1, 3);
    auto* refresh = new QPushButton(QStringLiteral("刷新模型"), box);
    refresh->setToolTip(QStringLiteral("刷新模型列表（F5）"));
    refresh->setMinimumHeight(refresh->sizeHint().height());  // never squeezed below its text
    connect(refresh, &QPushButton::clicked, this, [this] { refresh_model_choices(); });
    grid->addWidget(refresh, 0, 4);

    grid->addWidget(caption(box, QStringLiteral("尺寸"), size), 1, 0, Qt::AlignLeft);
    grid->addWidget(size, 1, 1, Qt::AlignLeft);
    grid->addWidget(caption(box, QStringLiteral("N（张数）"), count), 1, 2, Qt::AlignCenter);
    grid->addWidget(count, 1, 3, Qt::AlignLeft);
    grid->addWidget(caption(box, QStringLiteral("并发线程"), threads), 1, 4, Qt::AlignCenter);
    grid->addWidget(threads, 1, 5, Qt::AlignLeft);

    grid->addWidget(caption(box, QStringLiteral("比例"), ratio), 2, 0, Qt::AlignCenter);
    grid->addWidget(ratio, 2, 1, Qt::AlignLeft);

    grid->addWidget(caption(box, QStringLiteral("质量"), quality), 3, 0, Qt::AlignCenter);
    grid->addWidget(quality, 3, 1, Qt::AlignLeft);
    grid->addWidget(new QLabel(QStringLiteral("并发线程最多 30 个"), box), 3, 2, 1, 3,
                    Qt::AlignLeft);

    // The fields are made in their saving order; Tab follows the rows as
    // they are seen, left to right and top to bottom.
    const QList<QWidget*> reading_order = {model, refresh, size, count, threads, ratio, quality};
    for (qsizetype i = 0; i + 1 < reading_order.size(); ++i) {
        QWidget::setTabOrder(reading_order[i], reading_order[i + 1]);
    }

    // Tied to the drop-down: when the form goes, the pending refresh goes too.
    QTimer::singleShot(REFRESH_DELAY_MS, model, [this] { refresh_model_choices(); });
}

void ModuleFormPanel::chat_model_settings(QWidget* parent, int row) {
    auto* grid = qobject_cast<QGridLayout*>(parent->layout());
    const RelayRecord relay = _relay;
    QComboBox* model =
        _model_combo(parent, QStringLiteral("聊天模型"), QStringLiteral("chat_model"),
                     configured_model(MODEL_KIND_CHAT, relay));
    _chat_model_box = model;

    auto* label = caption(parent, QStringLiteral("聊天模型"), model);
    label->setContentsMargins(0, 5, 0, 5);
    grid->addWidget(label, row, 0, Qt::AlignLeft);
    grid->addWidget(model, row, 1, 1, 3);
    auto* refresh = new QPushButton(QStringLiteral("刷新模型"), parent);
    refresh->setToolTip(QStringLiteral("刷新模型列表（F5）"));
    refresh->setMinimumHeight(refresh->sizeHint().height());
    connect(refresh, &QPushButton::clicked, this, [this] { refresh_chat_model_choices(); });
    grid->addWidget(refresh, row, 4);

    QTimer::singleShot(REFRESH_DELAY_MS, model, [this] { refresh_chat_model_choices(); });
}

void ModuleFormPanel::refresh_model_choices() {
    _refresh_model_kind(MODEL_KIND_IMAGE);
}

void ModuleFormPanel::refresh_chat_model_choices() {
    _refresh_model_kind(MODEL_KIND_CHAT);
}

QComboBox* ModuleFormPanel::model_picker(const QString& kind) const {
    return kind == MODEL_KIND_IMAGE ? _image_model_box.data() : _chat_model_box.data();
}

int ModuleFormPanel::model_refresh_generation(const QString& kind) const {
    const auto it = _model_refresh_generation.find(kind);
    return it == _model_refresh_generation.end() ? 0 : it->second;
}

ModuleFormPanel::ModelRequestContext ModuleFormPanel::_model_request_context(const QString& kind) {
    ModelRequestContext context;
    context.relay = _relay;
    context.key = _key;
    context.generation = ++_model_refresh_generation[kind];
    emit modelRefreshStarted(kind, context.generation);
    return context;
}

void ModuleFormPanel::_refresh_model_kind(const QString& kind) {
    QComboBox* combo = model_picker(kind);
    if (combo == nullptr) {
        return;
    }
    // Taken before the checks below, so even a refresh that fetches nothing
    // supersedes every earlier request of its kind.
    const ModelRequestContext context = _model_request_context(kind);
    const QString configured = configured_model(kind, context.relay);
    if (!has_relay(context.relay) || context.key.isEmpty() || is_demo_relay(context.relay)) {
        set_model_choices(combo, {configured}, configured);
        return;
    }
    // The fetch takes copies of all it needs and never touches a widget; its
    // answer comes back through the activity's post, dropped once the window
    // has gone. Nothing waits for it and nothing cancels it.
    run_in_background([this, kind, context, activity = _activity, output = _output_dir] {
        QStringList ids;
        try {
            // The relay's own time-out, but never more than 30 s for a list.
            auto client = backend().api_client(context.relay, context.key, output, 30);
            ids = client->list_models();
        } catch (const std::exception& e) {
            try {
                activity->log(
                    QStringLiteral("获取当前 KEY 模型失败：%1").arg(QString::fromUtf8(e.what())));
            } catch (...) {
            }
        }
        activity->post([this, kind, context, ids] { _apply_model_choices(kind, context, ids); });
    });
}

void ModuleFormPanel::_apply_model_choices(const QString& kind, const ModelRequestContext& context,
                                           const QStringList& model_ids) {
    // Stale when the form, the relay, the key or the request moved on.
    QComboBox* combo = model_picker(kind);
    if (combo == nullptr || !has_relay(_relay) || !has_relay(context.relay) ||
        _relay.value("id", nlohmann::ordered_json()) !=
            context.relay.value("id", nlohmann::ordered_json()) ||
        _key != context.key || model_refresh_generation(kind) != context.generation) {
        emit modelRefreshAnswered(kind, false);
        return;
    }
    const QString configured = configured_model(kind, context.relay);
    const ModelChoices result = model_choices(configured, model_ids, combo->currentText());
    set_model_choices(combo, result.choices, result.value);
    if (result.from_relay) {
        log(QStringLiteral("当前 Key 可用模型：%1 个").arg(result.choices.size()));
    } else {
        log(QStringLiteral("未能获取当前 Key 模型列表，暂使用中转默认模型：%1").arg(configured));
    }
    emit modelRefreshAnswered(kind, true);
}

}  // namespace pavro
