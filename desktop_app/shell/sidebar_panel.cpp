// The sidebar: six collapsible groups of module buttons in a scrollable list.
#include "desktop_app/shell/sidebar_panel.h"

#include "desktop_app/tools/modules.h"

#include <QEvent>
#include <QGridLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QStyle>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>

namespace pavro {

namespace {

// _build and toggle_group both take the header text from here, so the arrow always follows the
// group's `expanded` flag.
QString group_header_text(const SidebarPanel::NavGroup& group) {
    return (group.expanded ? QStringLiteral("▾  ") : QStringLiteral("▸  ")) + group.title;
}

// Style sheet rules that select on a property are not applied again when it changes; unpolish and
// polish force that. The early return spares unchanged widgets the cost, which matters because
// mark_current passes every button through here.
void set_style_class(QWidget* widget, const QString& style) {
    if (widget->property("class").toString() == style) {
        return;
    }
    widget->setProperty("class", style);
    widget->style()->unpolish(widget);
    widget->style()->polish(widget);
}

}  // namespace

SidebarPanel::SidebarPanel(QWidget* parent) : QFrame(parent) {
    setFrameShape(QFrame::NoFrame);
    setObjectName(QStringLiteral("sidebar_shell"));
    setMinimumWidth(168);
    _build();
}

// Lays out three rows: the title, the scrollable list, which takes all spare height, and the mode
// label. The maps filled here are what toggle_group, expand_for_module and mark_current work on
// later.
void SidebarPanel::_build() {
    auto* grid = new QGridLayout(this);
    grid->setContentsMargins(6, 6, 6, 6);
    grid->setSpacing(0);
    grid->setColumnStretch(0, 1);
    grid->setRowStretch(1, 1);

    auto* title = new QLabel(QStringLiteral("功能列表"), this);
    title->setProperty("class", QStringLiteral("Title"));
    title->setContentsMargins(0, 0, 0, 6);
    grid->addWidget(title, 0, 0, Qt::AlignLeft);

    _canvas = new QScrollArea(this);
    _canvas->setObjectName(QStringLiteral("sidebar_canvas"));
    _canvas->setFrameShape(QFrame::NoFrame);
    _canvas->setFocusPolicy(Qt::NoFocus);
    _canvas->setWidgetResizable(true);  // the content always spans the visible width
    _canvas->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // A bar that is always there keeps the content width the same when opening or closing a group
    // changes its height.
    _canvas->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Wheel events reach the viewport, not the scroll area itself, so the filter has to sit there.
    _canvas->viewport()->installEventFilter(this);
    grid->addWidget(_canvas, 1, 0, 1, 2);

    _content = new QWidget();
    auto* content_layout = new QVBoxLayout(_content);
    content_layout->setContentsMargins(0, 0, 0, 0);
    content_layout->setSpacing(0);

    // The first group, the collection modules, starts open; the others closed.
    const std::vector<ModuleGroup> groups = module_groups();
    for (std::size_t index = 0; index < groups.size(); ++index) {
        const ModuleGroup& spec = groups[index];
        // The key comes from the position, "group_0" for the first, so two groups with the same
        // title would still stay apart.
        const QString key = QStringLiteral("group_%1").arg(index);
        NavGroup group;
        group.title = spec.title;
        group.expanded = index == 0;
        group.frame = new QFrame(_content);
        auto* frame_layout = new QVBoxLayout(group.frame);
        frame_layout->setContentsMargins(0, 3, 0, 0);
        frame_layout->setSpacing(0);
        content_layout->addWidget(group.frame);
        content_layout->addSpacing(2);

        group.header = new QPushButton(group_header_text(group), group.frame);
        group.header->setProperty("class", QStringLiteral("Group"));
        // Captures the key, not the group: `group` is a local that ends with this pass of the
        // loop, while the key finds the stored copy.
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
            connect(button, &QPushButton::clicked, this,
                    [this, module] { emit moduleChosen(module); });
            items_layout->addWidget(button);
            // The map only points at the button; its parent frame owns it. A module name listed
            // twice would keep just its later button and group here.
            _nav[module] = button;
            group.buttons.push_back(button);
            _nav_group_of[module] = key;
        }
        group.items_frame->setVisible(group.expanded);
        // The map gets a copy, so every field must be filled in before this line.
        _nav_groups[key] = group;
    }
    // Takes up the height left over, so that the groups stay together at the top when they do not
    // fill the list.
    content_layout->addStretch(1);
    // The scroll area takes ownership of the content, which was created without a parent. Its
    // layout is set before this call, as QScrollArea requires for the content to be shown.
    _canvas->setWidget(_content);

    auto* mode = new QLabel(QStringLiteral("●  本地桌面模式"), this);
    mode->setObjectName(QStringLiteral("local_mode_label"));
    mode->setContentsMargins(0, 7, 0, 7);
    grid->addWidget(mode, 2, 0, 1, 2, Qt::AlignLeft);

    _schedule_layout_refresh();
}

// A zero timer runs once control is back in the event loop, after the present change of visibility
// is complete. With `this` as context, the call is dropped if the panel is destroyed first.
void SidebarPanel::_schedule_layout_refresh() {
    QTimer::singleShot(0, this, [this] { _refresh_sidebar_layout(); });
}

// The flag is flipped first, since both the header text and the visibility are taken from it. An
// unknown key changes nothing.
void SidebarPanel::toggle_group(const QString& key) {
    auto it = _nav_groups.find(key);
    if (it == _nav_groups.end()) {
        return;
    }
    NavGroup& group = it->second;
    group.expanded = !group.expanded;
    group.header->setText(group_header_text(group));
    group.items_frame->setVisible(group.expanded);
    _schedule_layout_refresh();
}

void SidebarPanel::expand_for_module(const QString& name) {
    const auto it = _nav_group_of.find(name);
    if (it == _nav_group_of.end()) {
        return;
    }
    // Looking up with [] adds no entry here: each key in _nav_group_of was also stored in
    // _nav_groups by _build.
    if (!_nav_groups[it->second].expanded) {
        toggle_group(it->second);
    }
}

// For a name that is no module, no group opens and every button goes back to the plain style, so
// nothing is marked.
void SidebarPanel::mark_current(const QString& name) {
    expand_for_module(name);
    for (const auto& [module, button] : _nav) {
        set_style_class(button,
                        module == name ? QStringLiteral("Active.Nav") : QStringLiteral("Nav"));
    }
}

void SidebarPanel::_scroll_sidebar(int wheel_delta) {
    if (_canvas == nullptr) {
        return;
    }
    // One notch of a common wheel is 120, positive when turned away from the user. A delta of 120
    // gives -1, one step up; -240 gives 2, two steps down. setValue keeps the result within the
    // bar's range.
    const int units = -wheel_delta / 120;  // integer division truncates toward zero
    QScrollBar* bar = _canvas->verticalScrollBar();
    bar->setValue(bar->value() + units * bar->singleStep());
}

// Lets the content take its new size after a group opened or closed, then has the layout place the
// children at once instead of at a later event.
void SidebarPanel::_refresh_sidebar_layout() {
    if (_canvas == nullptr || _content == nullptr) {
        return;
    }
    _content->adjustSize();
    if (QLayout* layout = _content->layout()) {
        layout->activate();
    }
    _canvas->widget()->updateGeometry();
}

bool SidebarPanel::eventFilter(QObject* watched, QEvent* event) {
    if (_canvas != nullptr && watched == _canvas->viewport() && event->type() == QEvent::Wheel) {
        _scroll_sidebar(static_cast<QWheelEvent*>(event)->angleDelta().y());
        // Returning true ends the event here; otherwise the scroll area would scroll a second time
        // by its own rule.
        return true;
    }
    return QFrame::eventFilter(watched, event);
}

}  // namespace pavro
