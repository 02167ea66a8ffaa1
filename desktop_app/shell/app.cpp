// The main window: construction in start-up order, the frame, and shutdown.
#include "desktop_app/shell/app.h"

#include "desktop_app/jobs/activity.h"
#include "desktop_app/jobs/job.h"
#include "desktop_app/shell/dialogs.h"
#include "desktop_app/store/store.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDialog>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QSplitter>
#include <QStyleFactory>
#include <QVBoxLayout>

namespace pavro {

namespace {

const QString STYLE_SHEET = QStringLiteral(R"(
QPushButton { font-family: "Microsoft YaHei UI"; font-size: 9pt; padding: 5px; }
QPushButton[class="Nav"] { padding: 7px 14px; text-align: left; background: #f7f8fa; }
QPushButton[class="Active.Nav"] { padding: 7px 14px; text-align: left; background: #dcecff; color: #075fb9; }
QPushButton[class="Group"] { padding: 7px 8px; text-align: left; background: #e9eef5; color: #334155; }
QLabel[class="Title"] { font-family: "Microsoft YaHei UI"; font-size: 10pt; font-weight: bold; }
)");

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
      _job_flags(std::make_shared<JobFlags>()) {
    _store = std::make_shared<Store>(_paths.db_path, _paths.relay_config_path);
    _activity = std::make_shared<Activity>(_store);

    setWindowTitle(QStringLiteral("%1  %2").arg(APP_NAME, VERSION));
    resize(1180, 790);
    setMinimumSize(980, 690);
    setStyleSheet(QStringLiteral("QMainWindow { background: #eef1f5; }"));

    _current_module = QStringLiteral("图生印刷图");
    _model_refresh_generation = {{QStringLiteral("image"), 0}, {QStringLiteral("chat"), 0}};

    configure_style();
    build();
    _activity->attach(
        this,
        [this](std::uint64_t sequence, const QString& line) { append_log_line(sequence, line); },
        [this](const QString& text, int value) { apply_status(text, value); });

    load_relays();
    start_relay_watcher();

    render_module(_current_module);
    render_logs();
    log(QStringLiteral("桌面软件启动成功 → system.db"));
}

App::~App() {
    if (_activity) {
        _activity->detach();
    }
}

void App::configure_style() {
    const QStringList themes = QStyleFactory::keys();
    const QString theme = themes.contains(QStringLiteral("windowsvista"), Qt::CaseInsensitive)
                              ? QStringLiteral("windowsvista")
                              : QStringLiteral("Fusion");
    QApplication::setStyle(QStyleFactory::create(theme));
    qApp->setStyleSheet(STYLE_SHEET);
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

    _sidebar_shell = plain_frame(_main_pane);
    _sidebar_shell->setObjectName(QStringLiteral("sidebar_shell"));
    _sidebar_shell->setMinimumWidth(168);
    auto* sidebar_layout = new QVBoxLayout(_sidebar_shell);
    sidebar_layout->setContentsMargins(6, 6, 6, 6);

    auto* right = plain_frame(_main_pane);
    auto* right_layout = new QVBoxLayout(right);
    right_layout->setContentsMargins(0, 0, 0, 0);
    right_layout->setSpacing(0);

    _relay_frame = new QGroupBox(QStringLiteral("apikey"), right);
    auto* relay_layout = new QVBoxLayout(_relay_frame);
    relay_layout->setContentsMargins(8, 8, 8, 8);
    right_layout->addWidget(_relay_frame);
    build_relay_panel(_relay_frame);

    right_layout->addSpacing(6);
    _module_host = plain_frame(right);
    _module_host->setObjectName(QStringLiteral("module_host"));
    _module_host->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    right_layout->addWidget(_module_host, 1);

    right_layout->addSpacing(6);
    auto* bottom = plain_frame(right);
    bottom->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    right_layout->addWidget(bottom);

    right_layout->addSpacing(4);
    _footer = new QLabel(right);
    right_layout->addWidget(_footer);
    build_bottom_area(bottom, _footer);
    build_header(_header_bar);
    build_sidebar(_sidebar_shell);

    _main_pane->addWidget(_sidebar_shell);
    _main_pane->addWidget(right);
    _main_pane->setStretchFactor(0, 0);
    _main_pane->setStretchFactor(1, 1);
    _main_pane->setSizes({168, 1180 - 168});
}

void App::closeEvent(QCloseEvent* event) {
    event->accept();
    if (_dialogs.closed()) {
        return;  // closed already; a second request changes nothing
    }
    // No question and no waiting: a running job sees the stop flag at its
    // next checkpoint; anything it reports from now on is dropped.
    _job_flags->set_stop(true);
    _activity->detach();
    _store->close();
    _dialogs.close();
    if (_dialogs.depth() == 0) {
        setAttribute(Qt::WA_DeleteOnClose);
        return;
    }
    // A box or dialog is open (a logout or `kill` does not wait for the user
    // to close it). It runs its own event loop inside the handler that opened
    // it and may live on that handler's stack, so deleting the window from in
    // here would free it under its own loop. The loops are ended instead, and
    // the window is deleted once the last of them has returned.
    for (QDialog* dialog : findChildren<QDialog*>()) {
        if (dialog->isVisible()) {
            dialog->done(QDialog::Rejected);
        }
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
    for (QWidget* region :
         {static_cast<QWidget*>(_header_bar), static_cast<QWidget*>(_sidebar_shell),
          static_cast<QWidget*>(_relay_frame), static_cast<QWidget*>(_module_host),
          _log_text->parentWidget()}) {
        order += tab_stops(this, region);
    }
    for (qsizetype i = 0; i + 1 < order.size(); ++i) {
        QWidget::setTabOrder(order[i], order[i + 1]);
    }
}

}  // namespace pavro
