// The module host: the chosen module's form, its fields filled from the saved
// settings, read back as FieldValues, saved, and the action row.
// A form is rebuilt from scratch at every rendering, so what the user typed
// survives a module change only through the saved settings.
#include "desktop_app/shell/module_form_panel.h"

#include "backend/errors.h"
#include "desktop_app/jobs/activity.h"
#include "desktop_app/shell/dialogs.h"
#include "desktop_app/shell/text_metrics.h"
#include "desktop_app/shell/text_spin_box.h"
#include "desktop_app/store/store.h"
#include "desktop_app/tools/job_validation.h"
#include "desktop_app/tools/modules.h"

#include <QAbstractSpinBox>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>

#include <cstdio>
#include <exception>
#include <utility>

namespace pavro {

namespace {

// The multi-line box asks for six lines of height, measured with the fonts
// its Chinese text is drawn in; the grid row gives it any spare height on top.
//
// Tab moves on to the next control instead of typing a tab into the prompt
// (the form saves what is typed); Ctrl+Tab types one where it is wanted.
class PromptBox : public QPlainTextEdit {
  public:
    explicit PromptBox(QWidget* parent) : QPlainTextEdit(parent) { setTabChangesFocus(true); }

    QSize sizeHint() const override {
        const QSize base = QPlainTextEdit::sizeHint();
        // The frame and the document margin come on top of the text lines: with a line height of
        // 20, a frame of 1 and a margin of 4 the box asks for 6 * 20 + 2 + 8 = 130 pixels.
        return {base.width(), 6 * text_line_height(font()) + chrome_height()};
    }

  protected:
    void keyPressEvent(QKeyEvent* event) override {
        // The modifiers must be exactly Ctrl, so Ctrl+Shift+Tab still goes to the base class. The
        // early return keeps the base class from handling the same key press a second time.
        if (event->key() == Qt::Key_Tab && event->modifiers() == Qt::ControlModifier) {
            insertPlainText(QStringLiteral("\t"));
            event->accept();
            return;
        }
        QPlainTextEdit::keyPressEvent(event);
    }

  private:
    int chrome_height() const {
        return 2 * frameWidth() + static_cast<int>(2 * document()->documentMargin());
    }
};

// The one place that knows how to read each kind of field widget; values() depends on it. A null
// holder or a widget of another kind fails every cast and reads as empty text, so a new kind of
// field needs a branch here or its input is lost.
QString holder_text(const QWidget* holder) {
    if (const auto* box = qobject_cast<const QPlainTextEdit*>(holder)) {
        return box->toPlainText();
    }
    if (const auto* combo = qobject_cast<const QComboBox*>(holder)) {
        return combo->currentText();
    }
    if (const auto* spin = qobject_cast<const QAbstractSpinBox*>(holder)) {
        return spin->text();
    }
    if (const auto* line = qobject_cast<const QLineEdit*>(holder)) {
        return line->text();
    }
    return {};
}

// Covers drop-downs and single-line fields only; a null holder, the prompt box and the spin box
// are left as they are. A drop-down that is not editable takes only a text it lists, and setting
// it from code does not emit textActivated, so one fill cannot set off another.
void set_holder_text(QWidget* holder, const QString& text) {
    if (auto* combo = qobject_cast<QComboBox*>(holder)) {
        combo->setCurrentText(text);
    } else if (auto* line = qobject_cast<QLineEdit*>(holder)) {
        line->setText(text);
    }
}

// A refusal by the desktop becomes an exception, so that open_folder handles it in the same catch
// as a failure of _folder_opener.
void open_with_file_browser(const QString& path) {
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path))) {
        throw OperationFailed(QStringLiteral("系统没有可以打开该目录的程序：%1").arg(path));
    }
}

}  // namespace

// Builds only an empty host with a layout; there are no fields until render_module is called. The
// dialogs are held by reference and must outlive the panel, while the store and the activity are
// shared.
ModuleFormPanel::ModuleFormPanel(std::shared_ptr<Store> store, std::shared_ptr<Activity> activity,
                                 WindowDialogs& dialogs, QString output_dir, QWidget* parent)
    : QFrame(parent),
      _store(std::move(store)),
      _activity(std::move(activity)),
      _dialogs(dialogs),
      _output_dir(std::move(output_dir)) {
    setFrameShape(QFrame::NoFrame);
    setObjectName(QStringLiteral("module_host"));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    _model_refresh_generation = {{QStringLiteral("image"), 0}, {QStringLiteral("chat"), 0}};
}

void ModuleFormPanel::log(const QString& message) {
    _activity->log(message);
}

void ModuleFormPanel::info(const QString& message) {
    _dialogs.information(window(), QStringLiteral("提示"), message);
}

// Wraps the save and open buttons, whose work can throw from inside a click. `name` goes to stderr
// only, to tell which action failed; the user sees just the message, which is read as UTF-8.
void ModuleFormPanel::_run_action(const char* name, const std::function<void()>& action) {
    // Nothing may escape into the event loop: a failure of the store is
    // shown instead.
    try {
        action();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s: %s\n", name, e.what());
        _dialogs.error(window(), QStringLiteral("操作失败"), QString::fromUtf8(e.what()));
    }
}

void ModuleFormPanel::render_module(const QString& name) {
    // Set before anything is built, because _saved_field puts this name in front of each key:
    // built under the old name, the new form would be filled with the previous module's settings.
    _module = name;
    for (QObject* child : children()) {
        if (child->isWidgetType()) {
            delete child;
        }
    }
    // The layout made by the constructor serves every rendering. It has to stay a QVBoxLayout, or
    // this cast gives null and adding the form below crashes.
    auto* host_layout = qobject_cast<QVBoxLayout*>(layout());

    // The module's frame: its field rows, and under them the action row.
    // In a window made small the field rows scroll instead of squeezing onto
    // each other, while the action row stays in sight: "开始生成" is never
    // below the fold.
    _form = new QGroupBox(name, this);
    _form->setObjectName(QStringLiteral("module_form"));
    auto* frame_grid = new QGridLayout(_form);
    // Tight at top and bottom: at the window's default size the whole form
    // of the image modules, with six lines of prompt, fits without scrolling.
    frame_grid->setContentsMargins(9, 2, 9, 4);
    frame_grid->setHorizontalSpacing(0);
    frame_grid->setVerticalSpacing(0);
    frame_grid->setColumnStretch(1, 1);
    // The scroller's row takes all spare height, so the action row beneath it keeps its natural
    // height.
    frame_grid->setRowStretch(0, 1);

    auto* scroller = new QScrollArea(_form);
    scroller->setObjectName(QStringLiteral("form_scroller"));
    scroller->setFrameShape(QFrame::NoFrame);
    // Lets the rows follow the size of the viewport. Without it they would stay at their size
    // hint, and the prompt's row could not grow with the window.
    scroller->setWidgetResizable(true);
    scroller->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // Tab goes from field to field; the scroll area itself is no stop.
    scroller->setFocusPolicy(Qt::NoFocus);
    auto* rows = new QWidget();
    rows->setObjectName(QStringLiteral("form_rows"));
    auto* grid = new QGridLayout(rows);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(8);
    grid->setVerticalSpacing(2);
    grid->setColumnStretch(1, 1);
    // The rows widget was made without a parent and gets its owner here. Its grid is already in
    // place, as QScrollArea expects of a widget handed to it.
    scroller->setWidget(rows);
    frame_grid->addWidget(scroller, 0, 0, 1, 3);
    host_layout->addWidget(_form);

    // The old form's entries go before new ones are registered; otherwise keys that only the
    // previous module had would turn up in values() and be saved under the new module's name.
    _fields.clear();
    _path_keys.clear();
    _build_form(rows, name);
    _add_action_row(_form);
    // Sent once the fields and the action row exist, so a directly connected slot can already look
    // fields up with field().
    emit formRendered(name);
    log(QStringLiteral("已选择功能：%1").arg(name));
}

// Walks the module's field table and makes one grid row per entry, the index being the row number.
// Each helper reads the saved value, builds the widget and registers it, so the table's order is
// also the order of field_keys() and values().
void ModuleFormPanel::_build_form(QWidget* form, const QString& name) {
    // A name no module has gets the conversion form.
    const ModuleSpec* spec = module_spec(name);
    // "格式转换" must stay in the module table: its spec is dereferenced without a test. The name
    // passed in is still the prefix for settings, even when this fallback form is shown.
    const std::vector<FieldSpec>& rows =
        spec != nullptr ? spec->fields : module_spec(QStringLiteral("格式转换"))->fields;
    for (int row = 0; row < static_cast<int>(rows.size()); ++row) {
        const FieldSpec& field = rows[static_cast<std::size_t>(row)];
        switch (field.kind) {
            case FieldKind::Entry:
                // A thread count is an ordinary entry in the table and is told apart by its key
                // alone. Renaming the key would turn the bounded spin box into a free text field.
                if (field.key == QStringLiteral("threads")) {
                    _add_threads(
                        form, row, field.label, field.default_value,
                        name == QStringLiteral("AI图生文") ? MAX_VISION_THREADS : MAX_THREADS);
                    // Leaves the switch but not the loop, so the check for an open button below
                    // still applies to this row.
                    break;
                }
                add_field(form, row, field.label, field.key, field_default(field, _output_dir),
                          field.pick_folder, field.pick_file, field.pick_save, field.file_kinds);
                break;
            case FieldKind::Text:
                add_text(form, row, field.label, field.default_value);
                break;
            case FieldKind::ImageSettings:
                image_settings(form, row);
                break;
            case FieldKind::ChatModel:
                chat_model_settings(form, row);
                break;
            case FieldKind::Choice: {
                QComboBox* combo = add_choice(form, row, field.label, field.key,
                                              field.default_value, field.choices);
                if (field.fills) {
                    // Only a choice the user makes fills the other fields: a
                    // saved form comes back as it was saved.
                    connect(combo, &QComboBox::textActivated, this,
                            [this, fills = field.fills](const QString& choice) {
                                // The fields are looked up when the user chooses, not when the
                                // form is built, so a choice may fill rows that come after it. A
                                // key this form lacks gives null, which set_holder_text ignores.
                                for (const auto& [key, text] : fills(choice)) {
                                    set_holder_text(this->field(key), text);
                                }
                            });
                }
                break;
            }
        }
        if (field.open_file) {
            auto* open = new QPushButton(field.open_button, form);
            // The handler keeps its own copies of the caption and the function, since it runs long
            // after this loop; the file's path is asked for at each click.
            connect(open, &QPushButton::clicked, this,
                    [this, button = field.open_button, open_file = field.open_file] {
                        _open_config_file(button, open_file);
                    });
            qobject_cast<QGridLayout*>(form->layout())->addWidget(open, row, 2);
        }
    }
}

// Start, pause and stop only emit signals and leave the job to whoever is connected; saving and
// opening the folder are done by the panel itself, through _run_action.
void ModuleFormPanel::_add_action_row(QWidget* form) {
    auto* grid = qobject_cast<QGridLayout*>(form->layout());
    auto* row = new QFrame(form);
    row->setObjectName(QStringLiteral("action_row"));
    // Named for screen readers, which otherwise announce it by the title of
    // the frame around it.
    row->setAccessibleName(QStringLiteral("操作"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(3, 6, 3, 0);
    layout->setSpacing(6);
    const auto add = [&](const QString& text) {
        auto* button = new QPushButton(text, row);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // The same stretch for each button makes them share the width of the row equally.
        layout->addWidget(button, 1);
        return button;
    };
    const ModuleSpec* spec = module_spec(_module);
    // For an unknown name the verb comes from the last module in the table, whereas _build_form
    // looks its fallback up by name. The captions match the form shown only while "格式转换" is the
    // last entry.
    const QString verb = spec != nullptr ? spec->verb : module_specs().back().verb;
    QPushButton* start = add(QStringLiteral("开始") + verb);
    start->setToolTip(QStringLiteral("开始%1（Ctrl+Enter）").arg(verb));
    connect(start, &QPushButton::clicked, this, [this] { emit startRequested(); });
    _pause_button = add(QStringLiteral("暂停/继续"));
    // Each rendering makes a new button, so the remembered state is put on it; otherwise changing
    // the module during a pause would show "暂停/继续" again instead of "继续".
    set_paused(_paused);
    connect(_pause_button, &QPushButton::clicked, this, [this] { emit pauseRequested(); });
    QPushButton* stop = add(QStringLiteral("停止") + verb);
    stop->setToolTip(QStringLiteral("停止%1（Esc）").arg(verb));
    connect(stop, &QPushButton::clicked, this, [this] { emit stopRequested(); });
    QPushButton* save = add(QStringLiteral("保存配置"));
    connect(save, &QPushButton::clicked, this,
            [this] { _run_action("save_config", [this] { save_config(); }); });
    QPushButton* open = add(QStringLiteral("打开保存目录"));
    connect(open, &QPushButton::clicked, this,
            [this] { _run_action("open_current_output", [this] { open_current_output(); }); });
    // This is the frame's grid, not the one inside the scroller, so field rows cannot collide with
    // it. Any row after the scroller's row 0 would do, as empty rows take no height here.
    grid->addWidget(row, 20, 0, 1, 3);
}

void ModuleFormPanel::set_paused(bool paused) {
    // Stored first, so the call also works before a form exists: _add_action_row applies the state
    // when it makes the button.
    _paused = paused;
    if (_pause_button) {
        _pause_button->setText(paused ? QStringLiteral("继续") : QStringLiteral("暂停/继续"));
    }
}

// Makes the caption and a line edit holding the saved value, and registers it under `key`. Any one
// of `folder`, `file` and `save` adds a path picker to the row.
QLineEdit* ModuleFormPanel::add_field(QWidget* parent, int row, const QString& label,
                                      const QString& key, const QString& default_value, bool folder,
                                      bool file, bool save, const QStringList& file_kinds) {
    auto* grid = qobject_cast<QGridLayout*>(parent->layout());
    auto* caption = new QLabel(label, parent);
    caption->setContentsMargins(0, 5, 0, 5);
    grid->addWidget(caption, row, 0, Qt::AlignLeft | Qt::AlignVCenter);

    // The default text of the keyword and input rows says what to type or
    // pick: it is shown as a placeholder and never becomes a value (an
    // empty row is refused by its own message instead of being searched
    // for). A value saved by an older version that is the hint itself is
    // no value either.
    const bool hint = key == QStringLiteral("source") || key == QStringLiteral("input");
    // Take a hint row whose default is H: with nothing saved the field is empty and shows H as
    // placeholder, a saved " H " is cleared as well, and a saved "cats" stays. For the other keys
    // the default becomes the real value.
    QString value = _saved_field(key, hint ? QString() : default_value);
    if (hint && value.trimmed() == default_value) {
        value.clear();
    }
    auto* line = new QLineEdit(value, parent);
    if (hint) {
        line->setPlaceholderText(default_value);
    }
    line->setAccessibleName(label);
    caption->setBuddy(line);
    grid->addWidget(line, row, 1);
    _register_field(key, line);

    if (folder || file || save) {
        _add_path_picker(parent, row, line, {key, label, folder, file, save, file_kinds});
    }
    return line;
}

// The caller picks the upper bound by module; the lower one is 1. The saved count is stored per
// module like any field, so a high count set in one module does not carry over to another with a
// smaller bound.
void ModuleFormPanel::_add_threads(QWidget* parent, int row, const QString& label,
                                   const QString& default_value, int maximum) {
    auto* grid = qobject_cast<QGridLayout*>(parent->layout());
    auto* caption = new QLabel(label, parent);
    caption->setContentsMargins(0, 5, 0, 5);
    grid->addWidget(caption, row, 0, Qt::AlignLeft | Qt::AlignVCenter);
    auto* spin = new TextSpinBox(1, maximum, 8, parent);
    spin->set_text(_saved_field(QStringLiteral("threads"), default_value));
    spin->setAccessibleName(label);
    caption->setBuddy(spin);
    grid->addWidget(spin, row, 1, Qt::AlignLeft);
    _register_field(QStringLiteral("threads"), spin);
}

// Returns the drop-down so that _build_form can connect the filling of other fields, which it does
// after the saved value is in place.
QComboBox* ModuleFormPanel::add_choice(QWidget* parent, int row, const QString& label,
                                       const QString& key, const QString& default_value,
                                       const QStringList& choices) {
    auto* grid = qobject_cast<QGridLayout*>(parent->layout());
    auto* caption = new QLabel(label, parent);
    caption->setContentsMargins(0, 5, 0, 5);
    grid->addWidget(caption, row, 0, Qt::AlignLeft | Qt::AlignVCenter);
    auto* combo = new QComboBox(parent);
    combo->setEditable(false);
    combo->addItems(choices);
    // A saved value that is no longer offered falls back to the default.
    const QString saved = _saved_field(key, default_value);
    // With choices A and B, default B and a saved C, B is shown. A default that is not listed
    // either changes nothing, which leaves the first choice selected.
    combo->setCurrentText(choices.contains(saved) ? saved : default_value);
    combo->setAccessibleName(label);
    caption->setBuddy(combo);
    grid->addWidget(combo, row, 1, Qt::AlignLeft);
    _register_field(key, combo);
    return combo;
}

// Gets the file's path from `open_file` and opens it. A failure of either step ends in one message
// that begins with the button's caption, and only a success is logged.
void ModuleFormPanel::_open_config_file(const QString& button,
                                        const std::function<QString(const QString&)>& open_file) {
    QString path;
    try {
        path = QDir::toNativeSeparators(open_file(_config_dir));
        // When set, this replaces the desktop's own opener for files as well as folders. Its
        // result is not looked at, so it has to throw to report a failure.
        if (_folder_opener) {
            _folder_opener(path);
        } else if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path))) {
            throw OperationFailed(QStringLiteral("系统没有可以打开该文件的程序：%1").arg(path));
        }
    } catch (const std::exception& e) {
        info(QStringLiteral("%1失败：%2").arg(button, QString::fromUtf8(e.what())));
        return;
    }
    log(QStringLiteral("已打开：%1").arg(path));
}

// The key is fixed to "prompt", so a form can hold one such box: a second would take the first
// one's place in _fields and read the same saved text.
QPlainTextEdit* ModuleFormPanel::add_text(QWidget* parent, int row, const QString& label,
                                          const QString& default_value) {
    auto* grid = qobject_cast<QGridLayout*>(parent->layout());
    auto* caption = new QLabel(label, parent);
    caption->setContentsMargins(0, 5, 0, 5);
    grid->addWidget(caption, row, 0, Qt::AlignLeft | Qt::AlignTop);

    auto* box = new PromptBox(parent);
    box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Chinese text and long addresses have few spaces to break at, so a line may also break inside
    // a word rather than run out of the box.
    box->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    box->setPlainText(_saved_field(QStringLiteral("prompt"), default_value));
    box->setAccessibleName(label);
    caption->setBuddy(box);
    grid->addWidget(box, row, 1, 1, 2);
    // Spare height goes to this row, while the single-line rows keep theirs.
    grid->setRowStretch(row, 1);
    _register_field(QStringLiteral("prompt"), box);
    return box;
}

QString ModuleFormPanel::_saved_field(const QString& key, const QString& default_value) const {
    // Settings are named by module and key, such as "格式转换.output", so equal keys of two modules
    // stay apart. persist_values must build the name in the same way, or saved values are not
    // found again.
    return _store->setting(_module + QLatin1Char('.') + key, default_value);
}

// A key already present keeps its position and only changes its widget, so keys stay unique and in
// the order of the rows.
void ModuleFormPanel::_register_field(const QString& key, QWidget* holder) {
    for (auto& [existing, widget] : _fields) {
        if (existing == key) {
            widget = holder;
            return;
        }
    }
    _fields.emplace_back(key, holder);
}

QGroupBox* ModuleFormPanel::module_form() const {
    return _form;
}

QStringList ModuleFormPanel::field_keys() const {
    QStringList keys;
    for (const auto& [key, holder] : _fields) {
        keys.append(key);
    }
    return keys;
}

// Gives null for a key the current form does not have, so callers must be ready for that. The
// widget belongs to the form and is gone after the next render_module.
QWidget* ModuleFormPanel::field(const QString& key) const {
    for (const auto& [existing, holder] : _fields) {
        if (existing == key) {
            return holder;
        }
    }
    return nullptr;
}

FieldValues ModuleFormPanel::values() const {
    FieldValues result;
    for (const auto& [key, holder] : _fields) {
        // A null holder keeps its key with empty text. Trimming applies to the prompt too, so
        // blank lines at its start and end are dropped while those inside stay.
        result.set(key, holder ? holder_text(holder).trimmed() : QString());
    }
    return result;
}

void ModuleFormPanel::persist_values(const FieldValues& vals) {
    // Empty `vals` means the form as it stands, so an empty set cannot be saved on purpose. Values
    // passed in must belong to the module now shown, because its name is the prefix for all of
    // them.
    const FieldValues values_to_save = vals.empty() ? values() : vals;
    for (const auto& [key, value] : values_to_save) {
        // Emptied fields are written too, as empty text. An exception ends the loop with the
        // earlier fields already handed to the store, and save_config reports it.
        _store->set_setting(_module + QLatin1Char('.') + key, value);
    }
}

void ModuleFormPanel::save_config() {
    try {
        // Caught here rather than in _run_action, so that the message says it was the
        // configuration that could not be saved.
        persist_values();
    } catch (const std::exception& e) {
        // A failed write must not look like a saved configuration.
        _dialogs.error(window(), QStringLiteral("保存失败"),
                       QStringLiteral("配置保存失败：%1").arg(QString::fromUtf8(e.what())));
        return;
    }
    log(QStringLiteral("当前模块配置已保存"));
    info(QStringLiteral("配置保存成功"));
}

// The output field may name a folder or a file to write; for a file its folder is opened. A blank
// field falls back to the panel's output folder.
void ModuleFormPanel::open_current_output() {
    QString folder = values().value(QStringLiteral("output")).trimmed();
    if (folder.isEmpty()) {
        folder = _output_dir;
    }
    // Cleaning also drops a trailing slash: "out/" would otherwise have an empty last component,
    // and the suffix test would have nothing to look at.
    folder = QDir::cleanPath(QDir::fromNativeSeparators(folder));
    const QFileInfo given(folder);
    // Judged by the name alone, as the file may not exist yet: "out/book.pdf" gives "out". A
    // folder whose name ends in something taken for a suffix is treated as a file too, and its
    // parent is opened.
    if (last_component_has_suffix(given.fileName())) {
        folder = given.path();
    }
    open_folder(folder);
}

void ModuleFormPanel::open_folder(const QString& given_folder) {
    const QString folder = QDir::cleanPath(QDir::fromNativeSeparators(given_folder));
    // Has to come before the path is resolved, because canonicalFilePath returns empty text for a
    // folder that does not exist. A folder already there counts as success.
    if (!QDir().mkpath(folder)) {
        qWarning("cannot create the output folder %s", qUtf8Printable(folder));
        return;
    }
    // Resolves symbolic links and relative parts, so the opener and the log get the real location;
    // the absolute path stands in when that yields nothing.
    QString path = QFileInfo(folder).canonicalFilePath();
    if (path.isEmpty()) {
        path = QFileInfo(folder).absoluteFilePath();
    }
    path = QDir::toNativeSeparators(path);
    try {
        if (_folder_opener) {
            _folder_opener(path);
        } else {
            open_with_file_browser(path);
        }
    } catch (const std::exception& e) {
        info(QStringLiteral("打开保存目录失败：%1").arg(QString::fromUtf8(e.what())));
        // Returns before the log line, which is kept for folders that were really handed to an
        // opener.
        return;
    }
    log(QStringLiteral("已打开保存目录：%1").arg(path));
}

}  // namespace pavro
