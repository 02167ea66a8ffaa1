// The relay management dialog; see relay_dialog.h.
#include "desktop_app/shell/relay_dialog.h"

#include "desktop_app/shell/dialogs.h"
#include "desktop_app/shell/relay_checks.h"
#include "desktop_app/shell/text_metrics.h"
#include "desktop_app/store/store.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QStyledItemDelegate>
#include <QTreeWidget>

#include <algorithm>
#include <exception>
#include <utility>

namespace pavro {

namespace {

const QString DEFAULT_CHAT_MODEL_TEXT = QStringLiteral("gpt-4o-mini");
const QString DEFAULT_IMAGE_MODEL_TEXT = QStringLiteral("gpt-image-1");
// Held as text, like the `_timeout` it is copied to; save_relay hands it on without reading it as
// a number.
const QString DEFAULT_TIMEOUT_TEXT = QStringLiteral("120");
// In the order of RelayDialog::PATH_KEYS, since new_relay copies the whole array into `_paths` and
// the two are then read by the same index.
const std::array<QString, 4> DEFAULT_PATHS = {
    QStringLiteral("/models"), QStringLiteral("/chat/completions"),
    QStringLiteral("/images/generations"), QStringLiteral("/images/edits")};

// `id` goes into the header item's data, `heading` is what the user reads, and `record_key` is the
// relay field whose text fills the column.
struct TableColumn {
    const char* id;
    const char* heading;
    int width;
    const char* record_key;
};
// The name has to stay first: fill_table writes the display name and the relay's id into column 0
// whatever stands here.
const std::array<TableColumn, 4> COLUMNS = {{
    {"name", "名称", 120, "name"},
    {"url", "接口地址", 260, "base_url"},
    {"chat", "聊天模型", 130, "chat_model"},
    {"image", "图片模型", 130, "image_model"},
}};

// On a row, column 0 holds the relay's id under this role, and holds nothing when the record has
// no usable one. On the header it holds the column's `id`.
constexpr int ID_ROLE = Qt::UserRole;

// The request styles offered for image and vision calls, by the value the
// catalog stores and the label the drop-down shows.
struct AdapterChoice {
    const char* value;
    const char* label;
};
// The first entry is the default: _fill_form takes it for a record with no style, and new_relay
// selects index 0. Putting another one first changes both.
const std::array<AdapterChoice, 3> IMAGE_ADAPTER_CHOICES = {{
    {"openai_images", "OpenAI 图片接口（/images/generations）"},
    {"openai_chat", "聊天接口出图（/chat/completions）"},
    {"gemini", "Gemini 原生接口（generateContent）"},
}};
// The first entry is the default here too, for the same two callers.
const std::array<AdapterChoice, 2> VISION_ADAPTER_CHOICES = {{
    {"openai_chat", "OpenAI 聊天接口（/chat/completions）"},
    {"gemini", "Gemini 原生接口（generateContent）"},
}};

// The stored value travels as the item's data beside its label. Saving reads that data, so a label
// can be reworded without touching saved records.
template <std::size_t N>
QComboBox* adapter_combo(QWidget* parent, const std::array<AdapterChoice, N>& choices) {
    auto* combo = new QComboBox(parent);
    combo->setEditable(false);
    for (const AdapterChoice& choice : choices) {
        combo->addItem(QString::fromUtf8(choice.label), QString::fromUtf8(choice.value));
    }
    return combo;
}

// Selects `value`; a style written into the file by hand that the list does
// not offer is added as it is, so that saving keeps it.
void select_adapter(QComboBox* combo, const QString& value) {
    // The search is by stored value, not by label. A value "x" unknown to a list of three is added
    // as the fourth entry and selected at index 3; it stays in the list, so the next search for it
    // succeeds.
    int index = combo->findData(value);
    if (index < 0) {
        combo->addItem(QStringLiteral("%1（配置文件中的值）").arg(value), value);
        index = combo->count() - 1;
    }
    combo->setCurrentIndex(index);
}

// Space above and below a row's text, so neighbouring names never touch.
constexpr int ROW_PADDING = 3;

// Padding counts twice, above and below: a text line of 20 gives a row of 26.
int row_height(const QFont& font) {
    return text_line_height(font) + 2 * ROW_PADDING;
}

// Rows as high as a Chinese name needs in the table's own font. Relay names
// are mostly Chinese, drawn from a fallback font taller than the Latin one;
// the table's rows are uniform, so a first row in Latin letters would
// otherwise set a height too small for all of them.
class RowDelegate : public QStyledItemDelegate {
  public:
    using QStyledItemDelegate::QStyledItemDelegate;

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override {
        QSize size = QStyledItemDelegate::sizeHint(option, index);
        // Only ever raises the height, so a row that the style already makes taller keeps its own
        // size.
        size.setHeight(std::max(size.height(), row_height(option.font)));
        return size;
    }
};

// A widget in its own padded cell of `grid`.
void place(QGridLayout* grid, QWidget* widget, int row, int column, const QMargins& padding,
           Qt::Alignment alignment = {}, int column_span = 1) {
    // The grids here have no spacing of their own, so the gaps between widgets come from these
    // cell margins.
    auto* cell = new QHBoxLayout();
    cell->setContentsMargins(padding);
    cell->setSpacing(0);
    cell->addWidget(widget, 0, alignment);
    grid->addLayout(cell, row, column, 1, column_span);
}

}  // namespace

// The position in this array ties three things together: the record's field name, the slot in
// `_paths` and the entry in DEFAULT_PATHS. A change of order or length has to be made in all of
// them.
const std::array<const char*, 4> RelayDialog::PATH_KEYS = {"models_path", "chat_path", "image_path",
                                                           "image_edit_path"};

// The order matters: _build makes the widgets that the other two write to. new_relay then leaves
// the form blank with no row selected, so a save made straight away adds a relay.
RelayDialog::RelayDialog(Services services, QWidget* parent)
    : QDialog(parent), _services(std::move(services)) {
    setWindowTitle(QStringLiteral("中转站管理"));
    setModal(true);
    resize(790, 520);
    _build();
    fill_table();
    new_relay();
}

// The outer grid holds the hint above `body`, and the rows of `body` are the table, its buttons,
// the form, and last the trial result with the save button. Nothing is read from the store here;
// the constructor fills the widgets afterwards.
void RelayDialog::_build() {
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setSpacing(0);
    grid->setColumnStretch(0, 1);
    grid->setRowStretch(1, 1);

    auto* hint = new QLabel(
        QStringLiteral("支持添加多个 OpenAI 兼容中转站；每个中转可使用不同模型和多组 Key。"), this);
    hint->setStyleSheet(QStringLiteral("color: #667085;"));
    place(grid, hint, 0, 0, {14, 14, 14, 8}, Qt::AlignLeft | Qt::AlignVCenter);

    auto* body = new QGridLayout();
    body->setContentsMargins(14, 0, 14, 0);
    body->setSpacing(0);
    body->setColumnStretch(0, 1);
    // All extra height goes to the table row, so the buttons and the form keep theirs when the
    // dialog grows.
    body->setRowStretch(0, 1);
    grid->addLayout(body, 1, 0);

    _table = new QTreeWidget(this);
    _table->setObjectName(QStringLiteral("relay_table"));
    _table->setAccessibleName(QStringLiteral("中转站列表"));
    _table->setRootIsDecorated(false);
    _table->setItemsExpandable(false);
    _table->setUniformRowHeights(true);
    _table->setItemDelegate(new RowDelegate(_table));
    _table->setSelectionMode(QAbstractItemView::SingleSelection);
    _table->setColumnCount(static_cast<int>(COLUMNS.size()));
    QStringList headings;
    for (const TableColumn& column : COLUMNS) {
        headings << QString::fromUtf8(column.heading);
    }
    _table->setHeaderLabels(headings);
    for (int i = 0; i < static_cast<int>(COLUMNS.size()); ++i) {
        _table->headerItem()->setData(i, ID_ROLE, QString::fromUtf8(COLUMNS[i].id));
        _table->setColumnWidth(i, COLUMNS[i].width);
    }
    // Room for the header, eight rows and both edges of the frame: a header of 24, rows of 26 and
    // an edge of 1 make 24 + 208 + 2 = 234.
    _table->setMinimumHeight(_table->header()->sizeHint().height() +
                             8 * row_height(_table->font()) + 2 * _table->frameWidth());
    body->addWidget(_table, 0, 0, 1, 4);
    // Meant for the user's own selection. Code that changes the selection blocks the table's
    // signals first, or this handler would refill the form over what has been typed.
    connect(_table, &QTreeWidget::itemSelectionChanged, this,
            [this] { _run(QStringLiteral("读取失败"), [this] { _on_table_selection(); }); });

    auto* add = new QPushButton(QStringLiteral("新增"), this);
    auto* test = new QPushButton(QStringLiteral("测试连接"), this);
    auto* open = new QPushButton(QStringLiteral("打开配置文件"), this);
    auto* reload = new QPushButton(QStringLiteral("重新读取"), this);
    auto* remove = new QPushButton(QStringLiteral("删除"), this);
    const QMargins button_gap{0, 8, 0, 8};
    place(body, add, 1, 0, button_gap, Qt::AlignLeft);
    place(body, test, 1, 1, button_gap);
    place(body, open, 1, 2, button_gap);
    place(body, reload, 1, 3, button_gap);
    place(body, remove, 1, 4, button_gap, Qt::AlignRight);

    auto* frame = new QGroupBox(QStringLiteral("中转配置"), this);
    auto* form = new QGridLayout(frame);
    form->setContentsMargins(10, 10, 10, 10);
    form->setSpacing(0);
    form->setColumnStretch(1, 1);
    form->setColumnStretch(3, 1);
    body->addWidget(frame, 2, 0, 1, 4);

    // Each field takes two grid columns, the caption in `column` and the edit in the next one, so
    // column 2 also uses column 3. Only those two columns, 1 and 3, stretch.
    const auto entry = [&](const QString& label, int row, int column) {
        auto* edit = new QLineEdit(frame);
        edit->setAccessibleName(label);
        auto* caption = new QLabel(label, frame);
        // The caption is made the edit's buddy, which ties the two together for shortcuts and
        // accessibility tools.
        caption->setBuddy(edit);
        place(form, caption, row, column, {0, 5, 6, 5}, Qt::AlignLeft | Qt::AlignVCenter);
        place(form, edit, row, column + 1, {0, 5, 14, 5});
        return edit;
    };
    _name = entry(QStringLiteral("显示名称"), 0, 0);
    _url = entry(QStringLiteral("接口地址"), 0, 2);
    _chat = entry(QStringLiteral("聊天模型"), 1, 0);
    _image = entry(QStringLiteral("图片模型"), 1, 2);
    _key = entry(QStringLiteral("API Key"), 2, 0);
    _key->setObjectName(QStringLiteral("relay_key_entry"));
    _key->setEchoMode(QLineEdit::Password);
    // The drop-downs always sit in the right-hand pair of columns, 2 and 3, so only the row is
    // passed.
    const auto drop_down = [&](QComboBox* combo, const QString& label, int row) {
        combo->setAccessibleName(label);
        auto* caption = new QLabel(label, frame);
        caption->setBuddy(combo);
        place(form, caption, row, 2, {0, 5, 6, 5}, Qt::AlignLeft | Qt::AlignVCenter);
        place(form, combo, row, 3, {0, 5, 14, 5});
    };
    _image_adapter = adapter_combo(frame, IMAGE_ADAPTER_CHOICES);
    drop_down(_image_adapter, QStringLiteral("生图接口"), 2);
    _vision_adapter = adapter_combo(frame, VISION_ADAPTER_CHOICES);
    drop_down(_vision_adapter, QStringLiteral("识图接口"), 3);

    auto* trial_row = new QHBoxLayout();
    trial_row->setContentsMargins(0, 10, 10, 10);
    auto* image_test = new QPushButton(QStringLiteral("生图测试"), this);
    _trial_image = new QLabel(this);
    _trial_image->setAccessibleName(QStringLiteral("生图测试结果图片"));
    // Hidden at first, so that it takes no room in the row before there is a picture.
    _trial_image->hide();
    _trial_text = new QLabel(this);
    _trial_text->setWordWrap(true);
    _trial_text->setTextInteractionFlags(Qt::TextSelectableByMouse);
    trial_row->addWidget(image_test, 0, Qt::AlignTop);
    trial_row->addWidget(_trial_image, 0, Qt::AlignTop);
    trial_row->addWidget(_trial_text, 1);
    body->addLayout(trial_row, 3, 0, 1, 3);

    auto* save = new QPushButton(QStringLiteral("保存中转"), this);
    place(body, save, 3, 3, {0, 10, 0, 10}, Qt::AlignRight | Qt::AlignTop);

    // Actions that can throw go through _run, each with its own error title. open_config_file and
    // reload_config catch their own errors, and new_relay only resets the form.
    connect(add, &QPushButton::clicked, this, [this] { new_relay(); });
    connect(test, &QPushButton::clicked, this,
            [this] { _run(QStringLiteral("连接失败"), [this] { test_connection(); }); });
    connect(image_test, &QPushButton::clicked, this,
            [this] { _run(QStringLiteral("生图测试失败"), [this] { test_image(); }); });
    connect(open, &QPushButton::clicked, this, [this] { open_config_file(); });
    connect(reload, &QPushButton::clicked, this, [this] { reload_config(); });
    connect(remove, &QPushButton::clicked, this,
            [this] { _run(QStringLiteral("删除失败"), [this] { delete_relay(); }); });
    connect(save, &QPushButton::clicked, this,
            [this] { _run(QStringLiteral("保存失败"), [this] { save_relay(); }); });
}

// Qt does not support exceptions that leave a slot, so the error ends here as a dialog with the
// caller's title. The action runs before this returns, and whatever it did before throwing is not
// undone.
void RelayDialog::_run(const QString& title, const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        _services.dialogs.error(this, title, QString::fromUtf8(e.what()));
    }
}

// Finds the key's position in PATH_KEYS and returns the `_paths` entry at the same index; an
// unknown key gives empty text.
QString RelayDialog::path_value(const QString& key) const {
    for (std::size_t i = 0; i < PATH_KEYS.size(); ++i) {
        if (key == QLatin1String(PATH_KEYS[i])) {
            return _paths[i];
        }
    }
    return {};
}

// Rebuilds the rows from the store and selects the relay being edited again, matching by id
// because the old items are gone. The form is left alone.
void RelayDialog::fill_table() {
    // Clearing the table and selecting a row would both signal a new selection, and the handler
    // would then overwrite the form with the saved record.
    const QSignalBlocker quiet(_table);
    _table->clear();
    for (const RelayRecord& relay : _services.store.relays()) {
        auto* item = new QTreeWidgetItem(_table);
        for (int i = 0; i < static_cast<int>(COLUMNS.size()); ++i) {
            item->setText(i, relay_field(relay, COLUMNS[i].record_key));
        }
        // Replaces the plain name that the loop put in column 0, so that a placeholder relay
        // carries its mark.
        item->setText(0, relay_display_name(relay));
        try {
            // Stored as qint64 to be read back with toLongLong. Both a missing "id" and one that
            // is refused as a whole number throw, and end in the handler below with no id on the
            // row.
            item->setData(0, ID_ROLE,
                          QVariant::fromValue<qint64>(relay_whole_number(relay.at("id"), "id")));
        } catch (const std::exception&) {
            item->setFlags(Qt::NoItemFlags);  // a record without a usable id cannot be edited
        }
        // isValid comes first, because a row without an id would read as 0 and could pass for a
        // relay whose id is 0.
        if (_editing && item->data(0, ID_ROLE).isValid() &&
            item->data(0, ID_ROLE).toLongLong() == *_editing) {
            item->setSelected(true);
        }
    }
}

void RelayDialog::_on_table_selection() {
    const QList<QTreeWidgetItem*> selected = _table->selectedItems();
    // With nothing selected, or a row without an id, the form keeps what it shows.
    if (selected.isEmpty() || !selected.first()->data(0, ID_ROLE).isValid()) {
        return;
    }
    select_relay(selected.first()->data(0, ID_ROLE).toLongLong());
}

// Makes the relay the one being edited: its row is selected, `_editing` takes its id and the form
// shows its record. An id that the store does not know changes nothing.
void RelayDialog::select_relay(RelayId rid) {
    const std::optional<RelayRecord> relay = _services.store.relay(rid);
    if (!relay) {
        return;
    }
    {
        // setSelected would signal a selection change, and its handler calls this method again.
        // The inner block ends the silence as soon as the rows are done.
        const QSignalBlocker quiet(_table);
        for (int i = 0; i < _table->topLevelItemCount(); ++i) {
            QTreeWidgetItem* item = _table->topLevelItem(i);
            item->setSelected(item->data(0, ID_ROLE).isValid() &&
                              item->data(0, ID_ROLE).toLongLong() == rid);
        }
    }
    // From here on, save_relay writes to this relay and delete_relay removes it.
    _editing = rid;
    _fill_form(*relay);
}

// Copies a record into the form. The timeout and the paths have no entry of their own in the form,
// so they wait in `_timeout` and `_paths` for save_relay to write them back; without that, a save
// would lose them.
void RelayDialog::_fill_form(const RelayRecord& record) {
    _name->setText(relay_field(record, "name"));
    _url->setText(relay_field(record, "base_url"));
    _chat->setText(relay_field(record, "chat_model"));
    _image->setText(relay_field(record, "image_model"));
    _timeout = relay_field(record, "timeout");
    for (std::size_t i = 0; i < PATH_KEYS.size(); ++i) {
        _paths[i] = relay_field(record, PATH_KEYS[i]);
    }
    // In lower case, because findData compares exactly: "Gemini" in the file would otherwise miss
    // the "gemini" entry.
    const QString image_style = relay_field(record, "image_adapter").trimmed().toLower();
    select_adapter(_image_adapter, image_style.isEmpty()
                                       ? QString::fromUtf8(IMAGE_ADAPTER_CHOICES[0].value)
                                       : image_style);
    const QString vision_style = relay_field(record, "vision_adapter").trimmed();
    select_adapter(_vision_adapter, vision_style.isEmpty()
                                        ? QString::fromUtf8(VISION_ADAPTER_CHOICES[0].value)
                                        : vision_style);
    // The relay's first saved key, the one the window puts in use for it.
    _key->clear();
    // The entry has just been emptied, so a relay with no id or no saved key does not show the key
    // of the one before it.
    if (record.contains("id")) {
        try {
            const QList<KeyRow> rows =
                _services.store.keys(relay_whole_number(record.at("id"), "id"));
            if (!rows.isEmpty()) {
                _key->setText(_services.store.decode(rows.first()));
            }
        } catch (const std::exception&) {
            // An unreadable saved key is reported by the key panel; here the
            // entry stays empty so that a key typed in replaces it.
        }
    }
}

// Turns the form into that of a relay not yet saved. With `_editing` empty, the next save adds a
// record where it would otherwise change one.
void RelayDialog::new_relay() {
    _editing.reset();
    {
        const QSignalBlocker quiet(_table);
        _table->clearSelection();
    }
    _name->clear();
    _url->clear();
    _chat->setText(DEFAULT_CHAT_MODEL_TEXT);
    _image->setText(DEFAULT_IMAGE_MODEL_TEXT);
    // These two are not visible in the form, so they need resetting as much as the entries do:
    // otherwise the new relay would silently take over the timeout and paths of the one shown
    // before.
    _timeout = DEFAULT_TIMEOUT_TEXT;
    _paths = DEFAULT_PATHS;
    _key->clear();
    _image_adapter->setCurrentIndex(0);
    _vision_adapter->setCurrentIndex(0);
}

// Checks the form, writes the relay, finds its id, saves the typed key under that id and only then
// refreshes the table and tells the rest of the window. A failed check returns before anything is
// written. An exception skips the remaining steps and is shown by _run.
void RelayDialog::save_relay() {
    const QString name = _name->text().trimmed();
    const QString url = _url->text().trimmed();
    if (name.isEmpty() || url.isEmpty()) {
        _services.dialogs.warning(this, QStringLiteral("提示"),
                                  QStringLiteral("名称和接口地址不能为空"));
        return;
    }
    if (const QString problem = relay_address_problem(url); !problem.isEmpty()) {
        _services.dialogs.warning(this, QStringLiteral("提示"),
                                  QStringLiteral("接口地址无效，未保存：%1").arg(problem));
        return;
    }
    // The catalog makes the text a whole number and refuses it when it is none.
    const QString timeout_text = _timeout.trimmed();
    // Blank text becomes the number 120. Anything else goes on as text, so "90" is passed as the
    // string "90".
    const nlohmann::ordered_json timeout = timeout_text.isEmpty()
                                               ? nlohmann::ordered_json(120)
                                               : nlohmann::ordered_json(timeout_text.toStdString());
    // Despite its name, this object carries six settings: the four paths and, added below, the two
    // request styles.
    nlohmann::ordered_json paths = nlohmann::ordered_json::object();
    for (std::size_t i = 0; i < PATH_KEYS.size(); ++i) {
        paths[PATH_KEYS[i]] = _paths[i].trimmed().toStdString();
    }
    // Takes the stored value behind the label, which includes one that select_adapter added for a
    // style outside the list.
    paths["image_adapter"] = _image_adapter->currentData().toString().toStdString();
    paths["vision_adapter"] = _vision_adapter->currentData().toString().toStdString();
    _services.store.save_relay(_editing, name, url, _chat->text().trimmed(),
                               _image->text().trimmed(), timeout, std::nullopt, paths);
    // An existing relay keeps its id. For a new one `saved` starts empty and is looked up below.
    std::optional<RelayId> saved = _editing;
    if (!saved) {
        // A new relay takes the largest id of the catalog.
        for (const RelayRecord& relay : _services.store.relays()) {
            try {
                const RelayId rid = relay_whole_number(relay.at("id"), "id");
                // The first usable id is taken as it is, and later ones only when larger: 3, 7, 5
                // gives 7.
                saved = saved ? std::max(*saved, rid) : rid;
            } catch (const std::exception&) {
                continue;  // a hand-written record without a usable id
            }
        }
    }
    // The key is stored under the relay's id, so this has to follow the relay's own save. When no
    // record has a usable id, the step is left out.
    if (saved) {
        _save_typed_key(*saved);
    }
    // Runs after the writes above, so that the table is read from the store with the new values in
    // it.
    fill_table();
    _services.catalog_changed();
    _services.log(QStringLiteral("中转配置已保存"));
}

void RelayDialog::delete_relay() {
    // While a new relay is being typed in there is nothing saved to delete.
    if (!_editing) {
        return;
    }
    // Tested before the question, so the user is not asked to confirm something that is then
    // refused.
    if (_services.store.relays().size() <= 1) {
        _services.dialogs.warning(this, QStringLiteral("提示"), QStringLiteral("至少保留一个中转"));
        return;
    }
    if (!_services.dialogs.ask_yes_no(this, QStringLiteral("确认"),
                                      QStringLiteral("删除该中转及其保存的 Key？"))) {
        return;
    }
    _services.store.delete_relay(*_editing);
    // Goes before fill_table: it empties `_editing`, so the table is not searched for the deleted
    // id and a later save cannot aim at it.
    new_relay();
    fill_table();
    _services.catalog_changed();
    _services.log(QStringLiteral("已删除中转"));
}

void RelayDialog::open_config_file() {
    try {
        // Calls the function supplied in `_services`, which shares this method's name; it is not a
        // recursive call.
        _services.open_config_file();
    } catch (const std::exception& e) {
        _services.dialogs.error(this, QStringLiteral("打开失败"), QString::fromUtf8(e.what()));
    }
}

// Reads the catalog again and shows it in the table. When the reload throws, the steps after it
// are skipped, so the table keeps its rows and no change is announced. The form is not refilled
// either way, so text typed into it stays.
void RelayDialog::reload_config() {
    try {
        _services.store.catalog().reload();
        fill_table();
        _services.catalog_changed();
        _services.log(QStringLiteral("External relay config reloaded"));
    } catch (const std::exception& e) {
        _services.dialogs.error(this, QStringLiteral("配置错误"), QString::fromUtf8(e.what()));
    }
}

}  // namespace pavro
