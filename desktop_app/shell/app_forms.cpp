// Module forms: the chosen module's form in the module host, its fields filled
// from the saved settings, read back as FieldValues, saved, and the action row.
// A form is rebuilt from scratch at every rendering, so what the user typed
// survives a module change only through the saved settings.
#include "backend/errors.h"
#include "desktop_app/shell/app.h"
#include "desktop_app/shell/dialogs.h"
#include "desktop_app/shell/text_metrics.h"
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

#include <exception>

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
        // The width stays the base class's own. With a line height of 20, a frame of 1 and a
        // document margin of 4, the height asked for is 120 + 2 + 8 = 130.
        return {base.width(), 6 * text_line_height(font()) + chrome_height()};
    }

  protected:
    void keyPressEvent(QKeyEvent* event) override {
        // The modifiers are compared for equality, so Ctrl together with a further modifier is
        // left to the base class.
        if (event->key() == Qt::Key_Tab && event->modifiers() == Qt::ControlModifier) {
            insertPlainText(QStringLiteral("\t"));
            event->accept();
            return;
        }
        QPlainTextEdit::keyPressEvent(event);
    }

  private:
    // Frame and document margin count twice, for the top and the bottom edge. The margin is a
    // floating-point number and is doubled before the cast, so 4.5 adds 9 and not 8.
    int chrome_height() const {
        return 2 * frameWidth() + static_cast<int>(2 * document()->documentMargin());
    }
};

// Finds the text by trying the widget classes in turn. None of the four derives from another, so
// the order does not matter. A new kind of field widget needs its own branch here, or values()
// reads it as empty text.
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

// A refusal becomes an exception, so open_current_output does not go on to log the folder as
// opened.
void open_with_file_browser(const QString& path) {
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path))) {
        throw OperationFailed(QStringLiteral("系统没有可以打开该目录的程序：%1").arg(path));
    }
}

}  // namespace

// _saved_field builds its setting keys from _current_module, not from the name passed here, so
// _current_module has to be settled before _build_form fills the fields.
void App::render_module(const QString& name) {
    navigate_to(name);
    for (QObject* child : _module_host->children()) {
        if (child->isWidgetType()) {
            delete child;
        }
    }
    // The layout is made at the first rendering and reused later, because a widget can hold only
    // one.
    auto* host_layout = qobject_cast<QVBoxLayout*>(_module_host->layout());
    if (host_layout == nullptr) {
        host_layout = new QVBoxLayout(_module_host);
        host_layout->setContentsMargins(0, 0, 0, 0);
    }

    // The module's frame: its field rows, and under them the action row.
    // In a window made small the field rows scroll instead of squeezing onto
    // each other, while the action row stays in sight: "开始生成" is never
    // below the fold.
    _form = new QGroupBox(name, _module_host);
    _form->setObjectName(QStringLiteral("module_form"));
    auto* frame_grid = new QGridLayout(_form);
    frame_grid->setContentsMargins(9, 9, 9, 9);
    frame_grid->setHorizontalSpacing(0);
    frame_grid->setVerticalSpacing(0);
    frame_grid->setColumnStretch(1, 1);
    // All spare height goes to row 0, the scroll area, so the action row keeps its natural height.
    frame_grid->setRowStretch(0, 1);

    auto* scroller = new QScrollArea(_form);
    scroller->setObjectName(QStringLiteral("form_scroller"));
    scroller->setFrameShape(QFrame::NoFrame);
    // The rows widget follows the viewport's width. Without this it would keep its own size, and
    // with the horizontal bar switched off anything wider would be out of reach.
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
    // The grid is installed on the rows widget before this call, as Qt asks. The scroll area takes
    // ownership of the widget, which was created without a parent.
    scroller->setWidget(rows);
    frame_grid->addWidget(scroller, 0, 0, 1, 3);
    host_layout->addWidget(_form);

    // Entries of the previous module must go before the new fields register. Otherwise values()
    // would still return their keys, and persist_values would store them under this module's name.
    _fields.clear();
    _build_form(rows, name);
    _add_action_row(_form);
    // Runs last, when both the fields and the action buttons exist.
    _arrange_tab_order();
    log(QStringLiteral("已选择功能：%1").arg(name));
}

// Each field takes the grid row of its index in the spec, so the spec's order is the order on
// screen. The widget passed in must already have a QGridLayout, since the add_ methods place their
// widgets in the parent's grid.
void App::_build_form(QWidget* form, const QString& name) {
    // A name no module has gets the last module's form, the conversion form.
    const ModuleSpec* spec = module_spec(name);
    // The fallback takes back(), so the list of specs must not be empty.
    const std::vector<FieldSpec>& rows =
        spec != nullptr ? spec->fields : module_specs().back().fields;
    for (int row = 0; row < static_cast<int>(rows.size()); ++row) {
        const FieldSpec& field = rows[static_cast<std::size_t>(row)];
        // There is no default case: a kind without its own case would leave its row blank and
        // report nothing.
        switch (field.kind) {
            case FieldKind::Entry:
                add_field(form, row, field.label, field.key,
                          field_default(field, _paths.output_dir), field.pick_folder,
                          field.pick_file, field.pick_save);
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
            case FieldKind::Choice:
                add_choice(form, row, field.label, field.key, field.default_value, field.choices);
                break;
        }
    }
}

void App::_add_action_row(QWidget* form) {
    auto* grid = qobject_cast<QGridLayout*>(form->layout());
    auto* row = new QFrame(form);
    row->setObjectName(QStringLiteral("action_row"));
    // Named for screen readers, which otherwise announce it by the title of
    // the frame around it.
    row->setAccessibleName(QStringLiteral("操作"));
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(3, 12, 3, 0);
    layout->setSpacing(6);
    // Equal stretch and an expanding width policy let the buttons share the row evenly. The lambda
    // captures by reference and is used only while this method runs.
    const auto add = [&](const QString& text) {
        auto* button = new QPushButton(text, row);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        layout->addWidget(button, 1);
        return button;
    };
    _start_button = add(QStringLiteral("开始生成"));
    // The string does not select the action; run_action only prints it to stderr in front of the
    // error text.
    connect(_start_button, &QPushButton::clicked, this,
            [this] { run_action("start", [this] { start(); }); });
    _pause_button = add(QStringLiteral("暂停/继续"));
    // A form can be rebuilt while a job is paused, so the pause state is shown again once the new
    // button exists.
    _show_pause_state();
    connect(_pause_button, &QPushButton::clicked, this,
            [this] { run_action("toggle_pause", [this] { toggle_pause(); }); });
    _stop_button = add(QStringLiteral("停止生成"));
    connect(_stop_button, &QPushButton::clicked, this,
            [this] { run_action("stop", [this] { stop(); }); });
    QPushButton* save = add(QStringLiteral("保存配置"));
    connect(save, &QPushButton::clicked, this,
            [this] { run_action("save_config", [this] { save_config(); }); });
    QPushButton* open = add(QStringLiteral("打开保存目录"));
    connect(open, &QPushButton::clicked, this,
            [this] { run_action("open_current_output", [this] { open_current_output(); }); });
    // Row 20 lies far below the scroll area in row 0. The rows between are empty and take no
    // height.
    grid->addWidget(row, 20, 0, 1, 3);
}

QLineEdit* App::add_field(QWidget* parent, int row, const QString& label, const QString& key,
                          const QString& default_value, bool folder, bool file, bool save) {
    auto* grid = qobject_cast<QGridLayout*>(parent->layout());
    auto* caption = new QLabel(label, parent);
    caption->setContentsMargins(0, 5, 0, 5);
    grid->addWidget(caption, row, 0, Qt::AlignLeft | Qt::AlignVCenter);

    auto* line = new QLineEdit(_saved_field(key, default_value), parent);
    line->setAccessibleName(label);
    caption->setBuddy(line);
    grid->addWidget(line, row, 1);
    _register_field(key, line);

    // One flag is enough to get the button; without any, column 2 stays empty in this row. The
    // flags are combined in _pick_path.
    if (folder || file || save) {
        auto* pick = new QPushButton(QStringLiteral("选择"), parent);
        // These buttons all carry the same text, so the description tells a screen reader which
        // field each belongs to.
        pick->setAccessibleDescription(label);
        // The pointer turns null when the line edit is deleted, and a click handled after that
        // opens no dialog.
        const QPointer<QLineEdit> target(line);
        connect(pick, &QPushButton::clicked, this, [this, target, label, folder, file, save] {
            if (target) {
                _pick_path(target, label, folder, file, save);
            }
        });
        grid->addWidget(pick, row, 2);
    }
    return line;
}

QComboBox* App::add_choice(QWidget* parent, int row, const QString& label, const QString& key,
                           const QString& default_value, const QStringList& choices) {
    auto* grid = qobject_cast<QGridLayout*>(parent->layout());
    auto* caption = new QLabel(label, parent);
    caption->setContentsMargins(0, 5, 0, 5);
    grid->addWidget(caption, row, 0, Qt::AlignLeft | Qt::AlignVCenter);
    auto* combo = new QComboBox(parent);
    combo->setEditable(false);
    combo->addItems(choices);
    // A saved value that is no longer offered falls back to the default.
    const QString saved = _saved_field(key, default_value);
    // A combo box that is not editable ignores a text missing from its list. default_value must
    // therefore be one of the choices, or the first entry stays selected.
    combo->setCurrentText(choices.contains(saved) ? saved : default_value);
    combo->setAccessibleName(label);
    caption->setBuddy(combo);
    grid->addWidget(combo, row, 1, Qt::AlignLeft);
    _register_field(key, combo);
    return combo;
}

// Saving wins over the other flags. With file and folder both set, the file dialog comes first,
// and cancelling it leads to the folder dialog.
void App::_pick_path(QLineEdit* entry, const QString& label, bool folder, bool file, bool save) {
    QString path;
    if (save) {
        path = _dialogs.save_file(this, label, _paths.output_dir, QStringLiteral("txt"), QString());
    } else if (file && !folder) {
        path = _dialogs.open_file(this, label, QString());
    } else if (file && folder) {
        path = _dialogs.open_file(this, label, QString());
        if (path.isEmpty()) {
            path = _dialogs.choose_folder(this, label);
        }
    } else {
        path = _dialogs.choose_folder(this, label);
    }
    // An empty path means the choice was cancelled, and the field keeps its text. A chosen path
    // only changes the field; it reaches the settings when persist_values runs.
    if (!path.isEmpty()) {
        entry->setText(QDir::toNativeSeparators(path));
    }
}

// There is no key parameter: the box always loads and registers as "prompt". A second text field
// in one module would replace the first in _fields and share its saved value.
QPlainTextEdit* App::add_text(QWidget* parent, int row, const QString& label,
                              const QString& default_value) {
    auto* grid = qobject_cast<QGridLayout*>(parent->layout());
    auto* caption = new QLabel(label, parent);
    caption->setContentsMargins(0, 5, 0, 5);
    grid->addWidget(caption, row, 0, Qt::AlignLeft | Qt::AlignTop);

    auto* box = new PromptBox(parent);
    box->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    box->setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    box->setPlainText(_saved_field(QStringLiteral("prompt"), default_value));
    box->setAccessibleName(label);
    caption->setBuddy(box);
    // Spans columns 1 and 2, since a text field has no button beside it.
    grid->addWidget(box, row, 1, 1, 2);
    grid->setRowStretch(row, 1);
    _register_field(QStringLiteral("prompt"), box);
    return box;
}

// The setting key is module, dot, field key, so "output" is remembered separately for each module.
// persist_values builds the same key, and the two must change together.
QString App::_saved_field(const QString& key, const QString& default_value) const {
    return _store->setting(_current_module + QLatin1Char('.') + key, default_value);
}

// Keys stay unique: registering one again swaps the widget but keeps its position. The order of
// first registration is the order field_keys() and values() follow.
void App::_register_field(const QString& key, QWidget* holder) {
    for (auto& [existing, widget] : _fields) {
        if (existing == key) {
            widget = holder;
            return;
        }
    }
    _fields.emplace_back(key, holder);
}

QGroupBox* App::module_form() const {
    return _form;
}

QStringList App::field_keys() const {
    QStringList keys;
    for (const auto& [key, holder] : _fields) {
        keys.append(key);
    }
    return keys;
}

// Returns null for a key the current form does not have, so callers must check.
QWidget* App::field(const QString& key) const {
    for (const auto& [existing, holder] : _fields) {
        if (existing == key) {
            return holder;
        }
    }
    return nullptr;
}

// Trimming also strips blank lines and spaces around a prompt. A key whose widget is gone is still
// listed, with empty text.
FieldValues App::values() const {
    FieldValues result;
    for (const auto& [key, holder] : _fields) {
        result.set(key, holder ? holder_text(holder).trimmed() : QString());
    }
    return result;
}

// An empty argument means "read the form", so this cannot be used to clear settings. Values go
// under _current_module, which is why _launch calls it only when the job's module is the one on
// screen. Fields are written one by one, and an exception leaves the remaining ones unwritten.
void App::persist_values(const FieldValues& vals) {
    const FieldValues values_to_save = vals.empty() ? values() : vals;
    for (const auto& [key, value] : values_to_save) {
        _store->set_setting(_current_module + QLatin1Char('.') + key, value);
    }
}

void App::save_config() {
    // Caught here, before run_action's general handler, so the message can say that it was the
    // saving that failed.
    try {
        persist_values();
    } catch (const std::exception& e) {
        // A failed write must not look like a saved configuration.
        _dialogs.error(this, QStringLiteral("保存失败"),
                       QStringLiteral("配置保存失败：%1").arg(QString::fromUtf8(e.what())));
        return;
    }
    log(QStringLiteral("当前模块配置已保存"));
    info(QStringLiteral("配置保存成功"));
}

void App::open_current_output() {
    QString folder = values().value(QStringLiteral("output")).trimmed();
    if (folder.isEmpty()) {
        folder = _paths.output_dir;
    }
    // The field may hold native separators, as _pick_path writes them, while cleanPath works on
    // forward slashes.
    folder = QDir::cleanPath(QDir::fromNativeSeparators(folder));
    const QFileInfo given(folder);
    // Only the name is examined, not the disk. For D:/out/book.txt, once the suffix is recognised,
    // the folder to open becomes D:/out.
    if (last_component_has_suffix(given.fileName())) {
        folder = given.path();
    }
    // mkpath also succeeds when the folder already exists, so the button works before any job has
    // written there.
    if (!QDir().mkpath(folder)) {
        qWarning("cannot create the output folder %s", qUtf8Printable(folder));
        return;
    }
    // The canonical path resolves links and is empty if it cannot be determined; the absolute path
    // then stands in.
    QString path = QFileInfo(folder).canonicalFilePath();
    if (path.isEmpty()) {
        path = QFileInfo(folder).absoluteFilePath();
    }
    path = QDir::toNativeSeparators(path);
    try {
        // An opener that has been set replaces the system's file browser entirely.
        if (_folder_opener) {
            _folder_opener(path);
        } else {
            open_with_file_browser(path);
        }
    } catch (const std::exception& e) {
        info(QStringLiteral("打开保存目录失败：%1").arg(QString::fromUtf8(e.what())));
        return;
    }
    log(QStringLiteral("已打开保存目录：%1").arg(path));
}

}  // namespace pavro
