// The header bar and the sidebar: six collapsible groups of module buttons in
// a scrollable list that can be hidden from the header.
#include "desktop_app/shell/app.h"
#include "desktop_app/tools/modules.h"

#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>

namespace pavro {

namespace {

// Builds the header bar and the sidebar, and keeps the sidebar's state as the user opens groups,
// hides the list or changes module. build_sidebar fills three maps that the later methods depend
// on: module to button, module to group key, and group key to group. A click on a module button
// calls render_module, while navigate_to records the current module, opens its group and marks its
// button. Wheel events over the list are intercepted and turned into scroll bar steps.
QString group_header_text(const App::NavGroup& group) {
    return (group.expanded ? QStringLiteral("▾  ") : QStringLiteral("▸  ")) + group.title;
}

// A style sheet that selects on the class property is not applied again when the property changes,
// so the widget is unpolished and polished by hand. The early return spares that work for
// unchanged buttons, as navigate_to calls this for every module button.
void set_style_class(QWidget* widget, const QString& style) {
    if (widget->property("class").toString() == style) {
        return;
    }
    widget->setProperty("class", style);
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}

}  // namespace

void App::build_header(QFrame* header) {
    // The header must arrive with a QHBoxLayout already set: the cast gives null for another kind,
    // and the rest of the method relies on it.
    auto* layout = qobject_cast<QHBoxLayout*>(header->layout());
    _toggle_button = new QPushButton(QStringLiteral("☰  功能栏"), header);
    // Ten average characters plus 12 pixels: with an average of 7 pixels the button is at least 82
    // wide.
    _toggle_button->setMinimumWidth(_toggle_button->fontMetrics().averageCharWidth() * 10 + 12);
    connect(_toggle_button, &QPushButton::clicked, this, [this] { toggle_sidebar(); });
    layout->addWidget(_toggle_button);
    layout->addSpacing(10);

    auto* name = new QLabel(APP_NAME, header);
    QFont name_font(QStringLiteral("Segoe UI"), 11);
    name_font.setBold(true);
    name->setFont(name_font);
    layout->addWidget(name);

    auto* version = new QLabel(QStringLiteral("版本 %1").arg(VERSION), header);
    version->setContentsMargins(28, 0, 28, 0);
    layout->addWidget(version);
    layout->addStretch(1);

    auto* update = new QPushButton(QStringLiteral("检查更新"), header);
    connect(update, &QPushButton::clicked, this,
            [this] { info(QStringLiteral("当前已是最新桌面版本")); });
    layout->addWidget(update);
}

void App::build_sidebar(QFrame* shell) {
    // A widget does not accept a new layout while it still has one, so the old one must go first.
    // Deleting a layout leaves the widgets it arranged alive.
    delete shell->layout();
    auto* grid = new QGridLayout(shell);
    grid->setContentsMargins(6, 6, 6, 6);
    grid->setSpacing(0);
    grid->setColumnStretch(0, 1);
    // Row 1 holds the scroll area and takes all spare height; the title above and the mode label
    // below keep their own.
    grid->setRowStretch(1, 1);

    auto* title = new QLabel(QStringLiteral("功能列表"), shell);
    title->setProperty("class", QStringLiteral("Title"));
    title->setContentsMargins(0, 0, 0, 6);
    grid->addWidget(title, 0, 0, Qt::AlignLeft);

    _canvas = new QScrollArea(shell);
    _canvas->setObjectName(QStringLiteral("sidebar_canvas"));
    _canvas->setFrameShape(QFrame::NoFrame);
    _canvas->setFocusPolicy(Qt::NoFocus);
    _canvas->setWidgetResizable(true);  // the content always spans the visible width
    _canvas->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _canvas->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    _canvas->setStyleSheet(
        QStringLiteral("QScrollArea, QScrollArea > QWidget > QWidget { background: #f7f8fa; }"));
    // The wheel events arrive at the viewport, not at the scroll area itself, so the filter is
    // installed there and eventFilter compares against it.
    _canvas->viewport()->installEventFilter(this);
    grid->addWidget(_canvas, 1, 0, 1, 2);

    // The content has no parent until setWidget below hands it to the scroll area, which then owns
    // it.
    _sidebar_content = new QWidget();
    auto* content_layout = new QVBoxLayout(_sidebar_content);
    content_layout->setContentsMargins(0, 0, 0, 0);
    content_layout->setSpacing(0);

    // The first group, the collection modules, starts open; the others closed.
    const std::vector<ModuleGroup> groups = module_groups();
    for (std::size_t index = 0; index < groups.size(); ++index) {
        const ModuleGroup& spec = groups[index];
        // Keys follow the position, "group_0" for the first group, and link _nav_group_of to
        // _nav_groups.
        const QString key = QStringLiteral("group_%1").arg(index);
        NavGroup group;
        group.title = spec.title;
        group.expanded = index == 0;
        group.frame = new QFrame(_sidebar_content);
        auto* frame_layout = new QVBoxLayout(group.frame);
        frame_layout->setContentsMargins(0, 3, 0, 0);
        frame_layout->setSpacing(0);
        content_layout->addWidget(group.frame);
        content_layout->addSpacing(2);

        group.header = new QPushButton(group_header_text(group), group.frame);
        group.header->setProperty("class", QStringLiteral("Group"));
        // The key is captured rather than the group, because `group` is a local that is gone by
        // the time of a click. The module name below is copied for the same reason.
        connect(group.header, &QPushButton::clicked, this, [this, key] { toggle_group(key); });
        frame_layout->addWidget(group.header);

        group.items_frame = new QFrame(group.frame);
        auto* items_layout = new QVBoxLayout(group.items_frame);
        items_layout->setContentsMargins(0, 0, 0, 0);
        items_layout->setSpacing(0);
        frame_layout->addWidget(group.items_frame);

        for (const QString& module : spec.modules) {
            auto* button = new QPushButton(module, group.items_frame);
            button->setProperty("class", QStringLiteral("Nav"));
            connect(button, &QPushButton::clicked, this, [this, module] { render_module(module); });
            items_layout->addWidget(button);
            _nav[module] = button;
            group.buttons.push_back(button);
            _nav_group_of[module] = key;
        }
        group.items_frame->setVisible(group.expanded);
        // The group is stored only when complete, since this is a copy: buttons added to the local
        // afterwards would not reach the map. From here on the map's entry holds the valid
        // expanded state.
        _nav_groups[key] = group;
    }
    // The stretch takes the spare height at the end, so a short list of groups stays at the top.
    content_layout->addStretch(1);
    _canvas->setWidget(_sidebar_content);

    auto* mode = new QLabel(QStringLiteral("●  本地桌面模式"), shell);
    mode->setStyleSheet(QStringLiteral("color: #299b5f;"));
    mode->setContentsMargins(0, 7, 0, 7);
    grid->addWidget(mode, 2, 0, 1, 2, Qt::AlignLeft);

    // The zero timer puts the refresh off until control is back in the event loop; with `this` as
    // context it is dropped if the window is destroyed first.
    QTimer::singleShot(0, this, [this] { _refresh_sidebar_layout(); });
}

void App::toggle_sidebar() {
    if (_sidebar_hidden) {
        _main_pane->insertWidget(0, _sidebar_shell);
        _sidebar_shell->show();
        // Index 0 is the sidebar and 1 the main content only once the sidebar is back in the
        // splitter. Extra width on a resize then goes to the main content.
        _main_pane->setStretchFactor(0, 0);
        _main_pane->setStretchFactor(1, 1);
        _sidebar_hidden = false;
        _toggle_button->setText(QStringLiteral("☰  功能栏"));
    } else {
        // Taken out of the paned window but kept alive with its state.
        _sidebar_shell->hide();
        // The new parent takes the sidebar out of the splitter and makes the window its owner, so
        // it is still deleted with the window if never shown again.
        _sidebar_shell->setParent(this);
        _sidebar_shell->hide();
        _sidebar_hidden = true;
        _toggle_button->setText(QStringLiteral("☰  显示功能"));
    }
}

void App::toggle_group(const QString& key) {
    auto it = _nav_groups.find(key);
    if (it == _nav_groups.end()) {
        return;
    }
    // This has to be a reference, so that the flipped flag lands in the map and not in a copy.
    NavGroup& group = it->second;
    group.expanded = !group.expanded;
    group.header->setText(group_header_text(group));
    group.items_frame->setVisible(group.expanded);
    QTimer::singleShot(0, this, [this] { _refresh_sidebar_layout(); });
}

void App::expand_for_module(const QString& name) {
    const auto it = _nav_group_of.find(name);
    if (it == _nav_group_of.end()) {
        return;
    }
    // toggle_group flips the state, so calling it for a group that is already open would close it.
    // A module that belongs to no group changes nothing.
    if (!_nav_groups[it->second].expanded) {
        toggle_group(it->second);
    }
}

void App::_scroll_sidebar(int wheel_delta) {
    if (_canvas == nullptr) {
        return;
    }
    // A delta of 240 gives -2 and scrolls two single steps up, -120 gives 1 and scrolls one down,
    // and 60 gives 0. The scroll bar itself keeps the value within its range.
    const int units = -wheel_delta / 120;  // integer division truncates toward zero
    QScrollBar* bar = _canvas->verticalScrollBar();
    bar->setValue(bar->value() + units * bar->singleStep());
}

void App::_refresh_sidebar_layout() {
    if (_canvas == nullptr || _sidebar_content == nullptr) {
        return;
    }
    _sidebar_content->adjustSize();
    if (QLayout* layout = _sidebar_content->layout()) {
        // Activating the layout makes it compute the new geometry now instead of at a later event.
        layout->activate();
    }
    _canvas->widget()->updateGeometry();
}

bool App::eventFilter(QObject* watched, QEvent* event) {
    if (_canvas != nullptr && watched == _canvas->viewport() && event->type() == QEvent::Wheel) {
        _scroll_sidebar(static_cast<QWheelEvent*>(event)->angleDelta().y());
        // Returning true consumes the event; otherwise the scroll area would handle the same wheel
        // turn as well.
        return true;
    }
    return QMainWindow::eventFilter(watched, event);
}

void App::navigate_to(const QString& name) {
    // The footer text written by _show_status takes the module name from here.
    _current_module = name;
    expand_for_module(name);
    // Every button is visited so that the one active before goes back to the plain style. A name
    // without a button leaves none marked.
    for (const auto& [module, button] : _nav) {
        set_style_class(button,
                        module == name ? QStringLiteral("Active.Nav") : QStringLiteral("Nav"));
    }
}

}  // namespace pavro
