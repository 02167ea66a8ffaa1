// The main window: construction in start-up order, the frame, and shutdown.
#include "desktop_app/shell/app.h"

#include "desktop_app/jobs/activity.h"
#include "desktop_app/jobs/job.h"
#include "desktop_app/shell/close_requests.h"
#include "desktop_app/shell/dialogs.h"
#include "desktop_app/shell/ui_fonts.h"
#include "desktop_app/store/store.h"
#include "desktop_app/tools/modules.h"

#include <QAction>
#include <QApplication>
#include <QByteArray>
#include <QCloseEvent>
#include <QDialog>
#include <QFrame>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeySequence>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScreen>
#include <QSplitter>
#include <QStyleFactory>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>

namespace pavro {

namespace {

// The named styles, in the families this platform really has (ui_fonts.h),
// and the window's own colours. One sheet for the whole application: a
// widget with a sheet of its own gets a style of its own, parsed and matched
// apart from the others, which made start-up noticeably slower.
QString style_sheet(const UiFonts& fonts) {
    return QStringLiteral(R"(
QMainWindow { background: #eef1f5; }
QPushButton { font-family: "%1"; font-size: 9pt; padding: 5px; }
QPushButton[class="Nav"] { padding: 7px 14px; text-align: left; background: #f7f8fa; }
QPushButton[class="Active.Nav"] { padding: 7px 14px; text-align: left; background: #dcecff; color: #075fb9; }
QPushButton[class="Group"] { padding: 7px 8px; text-align: left; background: #e9eef5; color: #334155; }
QLabel[class="Title"] { font-family: "%1"; font-size: 10pt; font-weight: bold; }
QLabel#status_label, QLabel#footer_label { color: #667085; }
QLabel#local_mode_label { color: #299b5f; }
QScrollArea#sidebar_canvas, QScrollArea#sidebar_canvas > QWidget > QWidget { background: #f7f8fa; }
QLineEdit#api_key_entry { lineedit-password-character: 9679; }
QPlainTextEdit#log_text { background: #030504; color: #00f276; }
QListWidget#results_strip { background: #ffffff; border: 1px solid #d0d5dd; }
)")
        .arg(fonts.text);
}

QFrame* plain_frame(QWidget* parent) {
    auto* frame = new QFrame(parent);
    frame->setFrameShape(QFrame::NoFrame);
    return frame;
}

}  // namespace

App::App(const AppPaths& paths, Dialogs& dialogs)
    : QMainWindow(nullptr),
      _paths(paths),
      // Once closed with a box open, the window goes when the box's loop has returned.
      _dialogs(dialogs, [this] { deleteLater(); }),
      _job_flags(std::make_shared<JobFlags>()),
      _notifier(std::make_unique<SystemNotifier>([this] { bring_to_front(); })) {
    _store = std::make_shared<Store>(_paths.db_path, _paths.relay_config_path);
    _activity = std::make_shared<Activity>(_store);

    setWindowTitle(QStringLiteral("%1  %2").arg(APP_NAME, VERSION));
    resize(DEFAULT_SIZE);
    setMinimumSize(MINIMUM_SIZE);

    // The module of the last session, when there was one.
    _current_module = QStringLiteral("图生印刷图");
    const QString last_module = _store->setting(LAST_MODULE_SETTING);
    if (MODULES.contains(last_module)) {
        _current_module = last_module;
    }

    configure_style();
    build();
    _activity->attach(
        this,
        [this](std::uint64_t sequence, const QString& line) { append_log_line(sequence, line); },
        [this](const QString& text, int value) { apply_status(text, value); });

    load_relays();
    _relay_panel->start_relay_watcher();

    render_module(_current_module);
    _place_window();
    render_logs();
    log(QStringLiteral("桌面软件启动成功 → system.db"));
    _close_requests = std::make_unique<CloseRequestFilter>(this);
}

App::~App() {
    // First of all: the listener's thread posts to this window.
    _activation.reset();
    if (_activity) {
        _activity->detach();
    }
}

void App::_place_window() {
    const QByteArray saved = QByteArray::fromBase64(_store->setting(GEOMETRY_SETTING).toLatin1());
    const bool restored = !saved.isEmpty() && restoreGeometry(saved);
    QScreen* display = screen() != nullptr ? screen() : QGuiApplication::primaryScreen();
    if (display == nullptr) {
        return;
    }
    // The frame the window system adds is not known before the window is
    // shown; this much room is left for it, so the frame too is on screen.
    const QRect area = display->availableGeometry();
    const QSize room =
        (area.size() - QSize(FRAME_ALLOWANCE, 2 * FRAME_ALLOWANCE)).expandedTo(minimumSize());
    resize(size().boundedTo(room).expandedTo(minimumSize()));
    const QRect inside = area.adjusted(0, 0, -width(), -height());
    if (!restored || !area.contains(geometry().topLeft())) {
        move(area.center() - QPoint(width() / 2, height() / 2 + FRAME_ALLOWANCE / 2));
    }
    const QPoint at(std::clamp(x(), inside.left(), std::max(inside.left(), inside.right())),
                    std::clamp(y(), inside.top(), std::max(inside.top(), inside.bottom())));
    move(at);
}

void App::_remember_window() {
    try {
        _store->set_setting(GEOMETRY_SETTING, QString::fromLatin1(saveGeometry().toBase64()));
        _store->set_setting(LAST_MODULE_SETTING, _current_module);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "remember window: %s\n", e.what());
    }
}

void App::configure_style() {
    const QStringList themes = QStyleFactory::keys();
    const QString theme = themes.contains(QStringLiteral("windowsvista"), Qt::CaseInsensitive)
                              ? QStringLiteral("windowsvista")
                              : QStringLiteral("Fusion");
    QApplication::setStyle(QStyleFactory::create(theme));
    qApp->setStyleSheet(style_sheet(ui_fonts()));
}

void App::build() {
    auto* central = new QWidget(this);
    auto* outer = new QVBoxLayout(central);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    setCentralWidget(central);

    _header_bar = plain_frame(central);
    _header_bar->setObjectName(QStringLiteral("header_bar"));
    auto* header_layout = new QHBoxLayout(_header_bar);
    header_layout->setContentsMargins(8, 6, 8, 6);
    auto* header_holder = new QVBoxLayout();
    header_holder->setContentsMargins(6, 6, 6, 0);
    header_holder->addWidget(_header_bar);
    outer->addLayout(header_holder);

    _main_pane = new QSplitter(Qt::Horizontal, central);
    _main_pane->setObjectName(QStringLiteral("main_pane"));
    _main_pane->setChildrenCollapsible(false);
    auto* body_holder = new QVBoxLayout();
    body_holder->setContentsMargins(6, 6, 6, 6);
    body_holder->addWidget(_main_pane, 1);
    outer->addLayout(body_holder, 1);

    _sidebar = new SidebarPanel(_main_pane);

    auto* right = plain_frame(_main_pane);
    auto* right_layout = new QVBoxLayout(right);
    right_layout->setContentsMargins(0, 0, 0, 0);
    right_layout->setSpacing(0);

    _relay_panel = new RelayPanel(_store, _activity, _dialogs, _paths, right);
    right_layout->addWidget(_relay_panel);

    right_layout->addSpacing(6);
    _forms = new ModuleFormPanel(_store, _activity, _dialogs, _paths.output_dir, right);
    _forms->set_config_dir(_paths.config_dir);
    right_layout->addWidget(_forms, 1);

    right_layout->addSpacing(6);
    auto* bottom = plain_frame(right);
    bottom->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    right_layout->addWidget(bottom);

    right_layout->addSpacing(4);
    _footer = new QLabel(right);
    right_layout->addWidget(_footer);
    build_bottom_area(bottom, _footer);
    build_header(_header_bar);
    connect_panels();

    _main_pane->addWidget(_sidebar);
    _main_pane->addWidget(right);
    _main_pane->setStretchFactor(0, 0);
    _main_pane->setStretchFactor(1, 1);
    _main_pane->setSizes({168, 1180 - 168});
}

void App::connect_panels() {
    connect(_sidebar, &SidebarPanel::moduleChosen, this,
            [this](const QString& name) { render_module(name); });

    // The model pickers follow the relay panel: what it selects and what is
    // in its key entry, and a new fetch whenever it takes a relay or a key
    // into use.
    connect(_relay_panel, &RelayPanel::relayChanged, _forms, &ModuleFormPanel::set_relay);
    connect(_relay_panel, &RelayPanel::keyChanged, _forms, &ModuleFormPanel::set_key);
    connect(_relay_panel, &RelayPanel::modelRefreshRequested, _forms, [this] {
        _forms->refresh_model_choices();
        _forms->refresh_chat_model_choices();
    });

    connect(_forms, &ModuleFormPanel::startRequested, this,
            [this] { run_action("start", [this] { start(); }); });
    connect(_forms, &ModuleFormPanel::pauseRequested, this,
            [this] { run_action("toggle_pause", [this] { toggle_pause(); }); });
    connect(_forms, &ModuleFormPanel::stopRequested, this,
            [this] { run_action("stop", [this] { stop(); }); });
    connect(_forms, &ModuleFormPanel::formRendered, this, [this] { _arrange_tab_order(); });
    _add_shortcuts();
}

void App::_add_shortcuts() {
    const auto add = [this](const QString& name, const QList<QKeySequence>& keys,
                            const std::function<void()>& action) {
        auto* shortcut = new QAction(name, this);
        shortcut->setObjectName(name);
        shortcut->setShortcuts(keys);
        shortcut->setShortcutContext(Qt::WindowShortcut);
        connect(shortcut, &QAction::triggered, this,
                [this, name, action] { run_action(qPrintable(name), action); });
        addAction(shortcut);
    };
    add(QStringLiteral("start"),
        {QKeySequence(Qt::CTRL | Qt::Key_Return), QKeySequence(Qt::CTRL | Qt::Key_Enter)},
        [this] { start(); });
    // Esc is pressed by accident more often than a button: it asks first.
    add(QStringLiteral("stop"), {QKeySequence(Qt::Key_Escape)}, [this] {
        if (job_running() && _dialogs.ask_yes_no(this, QStringLiteral("停止确认"),
                                                 QStringLiteral("确定停止当前任务吗？"))) {
            stop();
        }
    });
    add(QStringLiteral("refresh_models"), {QKeySequence(Qt::Key_F5)}, [this] {
        _forms->refresh_model_choices();
        _forms->refresh_chat_model_choices();
    });
    add(QStringLiteral("clear_logs"), {QKeySequence(Qt::CTRL | Qt::Key_L)},
        [this] { clear_logs(); });
}

void App::render_module(const QString& name) {
    _current_module = name;
    _sidebar->mark_current(name);
    _forms->render_module(name);
}

void App::build_header(QFrame* header) {
    auto* layout = qobject_cast<QHBoxLayout*>(header->layout());
    _toggle_button = new QPushButton(QStringLiteral("☰  功能栏"), header);
    _toggle_button->setMinimumWidth(_toggle_button->fontMetrics().averageCharWidth() * 10 + 12);
    connect(_toggle_button, &QPushButton::clicked, this, [this] { toggle_sidebar(); });
    layout->addWidget(_toggle_button);
    layout->addSpacing(10);

    auto* name = new QLabel(APP_NAME, header);
    QFont name_font(ui_fonts().title, 11);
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

void App::toggle_sidebar() {
    if (_sidebar_hidden) {
        _main_pane->insertWidget(0, _sidebar);
        _sidebar->show();
        _main_pane->setStretchFactor(0, 0);
        _main_pane->setStretchFactor(1, 1);
        _sidebar_hidden = false;
        _toggle_button->setText(QStringLiteral("☰  功能栏"));
    } else {
        // Taken out of the paned window but kept alive with its state.
        _sidebar->hide();
        _sidebar->setParent(this);
        _sidebar->hide();
        _sidebar_hidden = true;
        _toggle_button->setText(QStringLiteral("☰  显示功能"));
    }
}

void App::bring_to_front() {
    if (isMinimized()) {
        showNormal();
    } else {
        show();
    }
    raise();
    activateWindow();
}

void App::listen_for_later_starts(const ActivationListen& listen) {
    _activation = listen([this] {
        // On the listener's thread: the window is reached through its event loop.
        QMetaObject::invokeMethod(
            this, [this] { bring_to_front(); }, Qt::QueuedConnection);
    });
}

void App::changeEvent(QEvent* event) {
    QMainWindow::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow() && _notifier != nullptr) {
        _notifier->window_activated();
    }
}

void App::closeEvent(QCloseEvent* event) {
    if (_dialogs.closed()) {
        event->accept();
        return;  // closed already; a second request changes nothing
    }
    // A running job is the user's work: closing asks first. A close that
    // comes while a box is open is a logout or the window manager ending the
    // program, which does not wait for an answer.
    if (job_running() && _dialogs.depth() == 0 &&
        !_dialogs.ask_yes_no(this, QStringLiteral("退出确认"),
                             QStringLiteral("任务正在运行，确定退出吗？"))) {
        event->ignore();
        return;
    }
    event->accept();
    // A later start from now on finds no window to bring forward and says
    // that the program runs.
    _activation.reset();
    _remember_window();
    // The running job sees the stop flag at once; nothing more is shown and
    // anything it reports from now on is dropped.
    _job_flags->set_stop(true);
    _dialogs.close();
    _activity->detach();
    // Closed before the window hides: hiding moves the focus out of an entry,
    // and what an entry does on leaving it (taking a typed key into use,
    // saving a value) must find the store closed, not act on it.
    _store->close();
    // A box or dialog may be open (a logout, `kill` or the window manager
    // does not wait for the user to close it). It runs its own event loop
    // inside the handler that opened it and may live on that handler's
    // stack, so deleting the window from in here would free it under its own
    // loop. The loops are ended instead, and the window is deleted once the
    // last of them has returned.
    for (QDialog* dialog : findChildren<QDialog*>()) {
        if (dialog->isVisible()) {
            dialog->done(QDialog::Rejected);
        }
    }
    // A running job unwinds by its stop path while the window is already
    // gone from the screen: what its tool finished is published before the
    // process ends. Its reports are dropped and it never needs the store.
    if (_worker != nullptr && _worker->running()) {
        hide();
        _worker->wait_until_finished(CLOSE_JOB_GRACE);
    }
    if (_dialogs.depth() == 0) {
        setAttribute(Qt::WA_DeleteOnClose);
    }
}

namespace {

// The controls of `region` that Tab stops at, in the order the window's
// focus chain holds them now. The editor inside a spin box is reached
// through the spin box, so it is not a stop of its own.
QList<QWidget*> tab_stops(QWidget* window, QWidget* region) {
    QList<QWidget*> stops;
    QWidget* widget = window->nextInFocusChain();
    for (int guard = 0; widget != window && widget != nullptr && guard < 100000; ++guard) {
        if (region->isAncestorOf(widget) && (widget->focusPolicy() & Qt::TabFocus) != 0) {
            bool inside_compound = false;
            for (QWidget* parent = widget->parentWidget(); parent != nullptr && parent != region;
                 parent = parent->parentWidget()) {
                if (parent->focusProxy() != nullptr && stops.contains(parent)) {
                    inside_compound = true;
                    break;
                }
            }
            if (!inside_compound) {
                stops.append(widget);
            }
        }
        widget = widget->nextInFocusChain();
    }
    return stops;
}

}  // namespace

void App::_arrange_tab_order() {
    // A form is built long after the panels around it, so on its own it
    // would come last, after the log; the order is set again for each form.
    QList<QWidget*> order;
    for (QWidget* region : {static_cast<QWidget*>(_header_bar), static_cast<QWidget*>(_sidebar),
                            static_cast<QWidget*>(_relay_panel), static_cast<QWidget*>(_forms),
                            _log_text->parentWidget()}) {
        order += tab_stops(this, region);
    }
    for (qsizetype i = 0; i + 1 < order.size(); ++i) {
        QWidget::setTabOrder(order[i], order[i + 1]);
    }
}

}  // namespace pavro
