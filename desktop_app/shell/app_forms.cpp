// Module forms: the chosen module's form in the module host, its fields filled
// from the saved settings, read back as FieldValues, saved, and the action row.
// A form is rebuilt from scratch at every rendering, so what the user typed
// survives a module change only through the saved settings.
#include "backend/errors.h"
#include "desktop_app/shell/app.h"
#include "desktop_app/shell/dialogs.h"
#include "desktop_app/shell/text_metrics.h"
#include "desktop_app/store/store.h"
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
        return {base.width(), 6 * text_line_height(font()) + chrome_height()};
    }

  protected:
    void keyPressEvent(QKeyEvent* event) override {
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

enum class RowKind { Entry, Text, ImageSettings, ChatModel };

struct RowSpec {
    RowKind kind;
    QString label;
    QString key;
    QString default_value;
    bool folder = false;
    bool file = false;
    bool save = false;
};

RowSpec entry(const QString& label, const QString& key, const QString& default_value,
              bool folder = false, bool file = false, bool save = false) {
    return {RowKind::Entry, label, key, default_value, folder, file, save};
}

RowSpec text(const QString& label, const QString& default_value) {
    return {RowKind::Text, label, QStringLiteral("prompt"), default_value};
}

// The rows of a module's form, row 0 first. Every name that is not one of the
// named modules gets the conversion form.
QList<RowSpec> form_rows(const QString& name, const QString& output_dir) {
    const QString out = QDir::toNativeSeparators(output_dir);
    if (is_collection_module(name)) {
        return {
            entry(QStringLiteral("关键词 / URL"), QStringLiteral("source"),
                  QStringLiteral("输入关键词或网页地址")),
            entry(QStringLiteral("保存目录"), QStringLiteral("output"), out, true),
            entry(QStringLiteral("最大数量"), QStringLiteral("count"), QStringLiteral("100")),
            entry(QStringLiteral("线程数"), QStringLiteral("threads"), QStringLiteral("10")),
            text(QStringLiteral("采集说明"),
                 QStringLiteral("下载网页中公开可访问的图片，自动去重并保存。")),
        };
    }
    if (name == QStringLiteral("AI图生文")) {
        const QString table =
            QDir::toNativeSeparators(QDir(output_dir).filePath(QStringLiteral("图生文结果.csv")));
        return {
            entry(QStringLiteral("图片 / 文件夹"), QStringLiteral("input"),
                  QStringLiteral("选择图片或图片文件夹"), true, true),
            entry(QStringLiteral("输出表格"), QStringLiteral("output"), table, false, false, true),
            entry(QStringLiteral("线程数（最多5）"), QStringLiteral("threads"),
                  QStringLiteral("3")),
            {RowKind::ChatModel, {}, QStringLiteral("chat_model"), {}},
            text(QStringLiteral("提示词"),
                 QStringLiteral("请分析图片主体、材质、构图、色彩和适用场景，输出适合电商平台的"
                                "中文标题与描述。")),
        };
    }
    if (name == QStringLiteral("TRO检测")) {
        return {
            entry(QStringLiteral("检测目录"), QStringLiteral("input"),
                  QStringLiteral("选择待检测图片目录"), true),
            entry(QStringLiteral("结果目录"), QStringLiteral("output"), out, true),
            text(QStringLiteral("风险关键词"),
                 QStringLiteral("Disney, Marvel, Nike, Adidas, Pokémon, Star Wars, Ferrari, BMW, "
                                "Mercedes")),
        };
    }
    if (name == QStringLiteral("文本生图")) {
        return {
            entry(QStringLiteral("提示词文档"), QStringLiteral("input"),
                  QStringLiteral("可选择 TXT 文档"), false, true),
            entry(QStringLiteral("输出目录"), QStringLiteral("output"), out, true),
            text(QStringLiteral("提示词"),
                 QStringLiteral("创建一张高质量电商产品图，主体清晰，背景整洁，构图专业。")),
            {RowKind::ImageSettings, {}, {}, {}},
        };
    }
    if (name == QStringLiteral("图生印刷图")) {
        return {
            entry(QStringLiteral("输入图片/文件夹"), QStringLiteral("input"),
                  QStringLiteral("选择参考图片"), true, true),
            entry(QStringLiteral("输出图片/文件夹"), QStringLiteral("output"), out, true),
            text(QStringLiteral("提示词"),
                 QStringLiteral("提取参考图中的完整印刷图案主体，转换为平面印花，去除玻璃、汽车和"
                                "环境背景，保持主体完整。")),
            {RowKind::ImageSettings, {}, {}, {}},
        };
    }
    if (name == QStringLiteral("AI补视频")) {
        return {
            entry(QStringLiteral("视频文件"), QStringLiteral("input"),
                  QStringLiteral("选择视频文件"), false, true),
            entry(QStringLiteral("输出目录"), QStringLiteral("output"), out, true),
            text(QStringLiteral("任务要求"),
                 QStringLiteral("分析视频并给出补帧、扩展镜头和画面优化方案。")),
        };
    }
    return {
        entry(QStringLiteral("输入文件/目录"), QStringLiteral("input"),
              QStringLiteral("选择图片或目录"), true, true),
        entry(QStringLiteral("输出目录"), QStringLiteral("output"), out, true),
        entry(QStringLiteral("输出格式"), QStringLiteral("format"), QStringLiteral("png")),
        text(QStringLiteral("说明"), QStringLiteral("支持 PNG、JPG、WEBP 格式批量转换。")),
    };
}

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

// A file name has an extension when a dot stands after its first character
// and before its last one ("图生文结果.csv", "v1.2.backup").
bool looks_like_file(const QString& name) {
    for (qsizetype i = 1; i + 1 < name.size(); ++i) {
        if (name[i] == QLatin1Char('.')) {
            return true;
        }
    }
    return false;
}

void open_with_file_browser(const QString& path) {
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(path))) {
        throw OperationFailed(QStringLiteral("系统没有可以打开该目录的程序：%1").arg(path));
    }
}

}  // namespace

void App::render_module(const QString& name) {
    navigate_to(name);
    for (QObject* child : _module_host->children()) {
        if (child->isWidgetType()) {
            delete child;
        }
    }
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
    frame_grid->setRowStretch(0, 1);

    auto* scroller = new QScrollArea(_form);
    scroller->setObjectName(QStringLiteral("form_scroller"));
    scroller->setFrameShape(QFrame::NoFrame);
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
    scroller->setWidget(rows);
    frame_grid->addWidget(scroller, 0, 0, 1, 3);
    host_layout->addWidget(_form);

    _fields.clear();
    _build_form(rows, name);
    _add_action_row(_form);
    _arrange_tab_order();
    log(QStringLiteral("已选择功能：%1").arg(name));
}

void App::_build_form(QWidget* form, const QString& name) {
    const QList<RowSpec> rows = form_rows(name, _paths.output_dir);
    for (int row = 0; row < rows.size(); ++row) {
        const RowSpec& spec = rows[row];
        switch (spec.kind) {
            case RowKind::Entry:
                add_field(form, row, spec.label, spec.key, spec.default_value, spec.folder,
                          spec.file, spec.save);
                break;
            case RowKind::Text:
                add_text(form, row, spec.label, spec.default_value);
                break;
            case RowKind::ImageSettings:
                image_settings(form, row);
                break;
            case RowKind::ChatModel:
                chat_model_settings(form, row);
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
    const auto add = [&](const QString& text) {
        auto* button = new QPushButton(text, row);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        layout->addWidget(button, 1);
        return button;
    };
    _start_button = add(QStringLiteral("开始生成"));
    connect(_start_button, &QPushButton::clicked, this, [this] { run_action("start", [this] { start(); }); });
    _pause_button = add(QStringLiteral("暂停/继续"));
    _show_pause_state();
    connect(_pause_button, &QPushButton::clicked, this,
            [this] { run_action("toggle_pause", [this] { toggle_pause(); }); });
    _stop_button = add(QStringLiteral("停止生成"));
    connect(_stop_button, &QPushButton::clicked, this, [this] { run_action("stop", [this] { stop(); }); });
    QPushButton* save = add(QStringLiteral("保存配置"));
    connect(save, &QPushButton::clicked, this, [this] { run_action("save_config", [this] { save_config(); }); });
    QPushButton* open = add(QStringLiteral("打开保存目录"));
    connect(open, &QPushButton::clicked, this,
            [this] { run_action("open_current_output", [this] { open_current_output(); }); });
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

    if (folder || file || save) {
        auto* pick = new QPushButton(QStringLiteral("选择"), parent);
        pick->setAccessibleDescription(label);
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
    if (!path.isEmpty()) {
        entry->setText(QDir::toNativeSeparators(path));
    }
}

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
    grid->addWidget(box, row, 1, 1, 2);
    grid->setRowStretch(row, 1);
    _register_field(QStringLiteral("prompt"), box);
    return box;
}

QString App::_saved_field(const QString& key, const QString& default_value) const {
    return _store->setting(_current_module + QLatin1Char('.') + key, default_value);
}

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

QWidget* App::field(const QString& key) const {
    for (const auto& [existing, holder] : _fields) {
        if (existing == key) {
            return holder;
        }
    }
    return nullptr;
}

FieldValues App::values() const {
    FieldValues result;
    for (const auto& [key, holder] : _fields) {
        result.set(key, holder ? holder_text(holder).trimmed() : QString());
    }
    return result;
}

void App::persist_values(const FieldValues& vals) {
    const FieldValues values_to_save = vals.empty() ? values() : vals;
    for (const auto& [key, value] : values_to_save) {
        _store->set_setting(_current_module + QLatin1Char('.') + key, value);
    }
}

void App::save_config() {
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
    folder = QDir::cleanPath(QDir::fromNativeSeparators(folder));
    const QFileInfo given(folder);
    if (looks_like_file(given.fileName())) {
        folder = given.path();
    }
    if (!QDir().mkpath(folder)) {
        qWarning("cannot create the output folder %s", qUtf8Printable(folder));
        return;
    }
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
        return;
    }
    log(QStringLiteral("已打开保存目录：%1").arg(path));
}

}  // namespace pavro
