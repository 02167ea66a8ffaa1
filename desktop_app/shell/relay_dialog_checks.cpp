// The relay dialog's checks on the values as typed (the connection test and
// the trial image, both off the UI thread) and the saving of its key; see
// relay_dialog.h.
#include "desktop_app/jobs/background.h"
#include "desktop_app/jobs/job.h"
#include "desktop_app/shell/dialogs.h"
#include "desktop_app/shell/relay_checks.h"
#include "desktop_app/shell/relay_dialog.h"
#include "desktop_app/store/store.h"

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPointer>

#include <exception>
#include <utility>

namespace pavro {

namespace {

// Both checks take the same path: _check_target freezes the form into a relay record and key on
// the UI thread, run_then_post hands copies of them to a background job, and the answer comes back
// through the activity as a box. The jobs touch no widgets, and the answers hold the dialog only
// through a QPointer, so it may be closed while a request runs. A failure thrown inside a job is
// turned into an ordinary negative result, so it reaches the user the same way.
const QString UNNAMED_KEY = QStringLiteral("未命名密钥");

}  // namespace

// An empty entry leaves the saved keys alone. With no saved key the typed one goes under
// UNNAMED_KEY, the same text the key panel uses for a blank name, so both places address the same
// entry.
void RelayDialog::_save_typed_key(RelayId rid) {
    const QString typed = _key->text().trimmed();
    if (typed.isEmpty()) {
        return;
    }
    // The key goes in place of the relay's first saved key (the one in use
    // for it), as the key panel's 保存KEY replaces a key of the same name.
    QString name = UNNAMED_KEY;
    const QList<KeyRow> rows = _services.store.keys(rid);
    if (!rows.isEmpty()) {
        name = rows.first().name;
        try {
            // An unchanged key is neither written again nor logged.
            if (_services.store.decode(rows.first()) == typed) {
                return;
            }
        } catch (const std::exception&) {
            // Unreadable here: the typed key replaces it.
        }
    }
    _services.store.save_key(rid, name, typed);
    _services.log(QStringLiteral("API Key 已保存到本地数据库"));
}

std::optional<RelayDialog::CheckTarget> RelayDialog::_check_target() {
    // A relay being edited that the store no longer returns falls through to the main window's
    // selection, just as when nothing is being edited.
    std::optional<RelayRecord> base = _editing ? _services.store.relay(*_editing) : std::nullopt;
    if (!base) {
        base = _services.selected_relay();
    }
    // Starting from the whole stored record keeps the fields the form doesn't set; only those
    // assigned below are replaced.
    RelayRecord relay = base ? *base : RelayRecord::object();
    const QString typed_url = _url->text().trimmed();
    const QString url = typed_url.isEmpty() ? relay_field(relay, "base_url") : typed_url;
    QString key = _key->text().trimmed();
    if (key.isEmpty()) {
        key = _services.key_in_use().trimmed();
    }
    // Tested before the address is validated, so a missing key brings up this box even when the
    // address is malformed too.
    if (key.isEmpty() || url.contains(DEMO_RELAY_DOMAIN)) {
        _services.dialogs.information(
            this, QStringLiteral("提示"),
            QStringLiteral("这是演示中转；填写真实地址和 API Key 后可进行网络测试"));
        return std::nullopt;
    }
    if (const QString problem = relay_address_problem(url); !problem.isEmpty()) {
        _services.dialogs.warning(this, QStringLiteral("提示"),
                                  QStringLiteral("接口地址无效：%1").arg(problem));
        return std::nullopt;
    }
    relay["base_url"] = url.toStdString();
    // Unlike the address, an empty model entry does not fall back to the stored relay: the empty
    // text replaces its value.
    relay["chat_model"] = _chat->text().trimmed().toStdString();
    relay["image_model"] = _image->text().trimmed().toStdString();
    bool whole = false;
    const int timeout = _timeout.trimmed().toInt(&whole);
    // Text that isn't a whole number gives 120: "90" becomes 90, while "", "abc" and "1.5" all
    // become 120.
    relay["timeout"] = whole ? timeout : 120;
    for (std::size_t i = 0; i < PATH_KEYS.size(); ++i) {
        // _paths is parallel to PATH_KEYS: entry i holds the value for key i, so the two must keep
        // the same order.
        relay[PATH_KEYS[i]] = _paths[i].trimmed().toStdString();
    }
    relay["image_adapter"] = _image_adapter->currentData().toString().toStdString();
    relay["vision_adapter"] = _vision_adapter->currentData().toString().toStdString();
    return CheckTarget{std::move(relay), key};
}

void RelayDialog::test_connection() {
    std::optional<CheckTarget> target = _check_target();
    if (!target) {
        return;
    }
    // Read here because widgets may be used only on the UI thread; the job gets the copy.
    const QStringList models = {_chat->text().trimmed(), _image->text().trimmed()};
    const QString scratch = _services.scratch_dir;
    const QPointer<RelayDialog> self(this);
    const QPointer<QWidget> fallback(parentWidget());
    Dialogs* dialogs = &_services.dialogs;
    run_then_post<ConnectionVerdict>(
        _services.activity,
        [target = std::move(*target), models, scratch] {
            try {
                return check_connection(target.relay, target.key, models, scratch);
            } catch (const std::exception& e) {
                // Caught inside the job, so the exception text arrives as a failed verdict and
                // still gets its box.
                return ConnectionVerdict{false, QString::fromUtf8(e.what())};
            }
        },
        [self, fallback, dialogs](const ConnectionVerdict& verdict) {
            // A dialog closed in the meantime: the box stands over the window.
            QWidget* over = self ? static_cast<QWidget*>(self.data()) : fallback.data();
            if (verdict.ok) {
                dialogs->information(over, QStringLiteral("连接成功"), verdict.text);
            } else {
                dialogs->error(over, QStringLiteral("连接失败"), verdict.text);
            }
        });
}

void RelayDialog::test_image() {
    const QString model = _image->text().trimmed();
    // Checked first, so a missing model is reported before any complaint about the key or address.
    if (model.isEmpty()) {
        _services.dialogs.warning(this, QStringLiteral("提示"), QStringLiteral("请先填写图片模型"));
        return;
    }
    std::optional<CheckTarget> target = _check_target();
    if (!target) {
        return;
    }
    // Asked only once the target is known to be usable; declining leaves the previous trial's text
    // and thumbnail in place.
    if (!_services.dialogs.ask_yes_no(
            this, QStringLiteral("确认"),
            QStringLiteral(
                "生图测试会请求中转用模型 %1 生成 1 张图片，将消耗 1 次图片额度。确定继续吗？")
                .arg(model))) {
        return;
    }
    // Drops the earlier result, so image_test_thumbnail() is null while the new request runs.
    _trial_image->hide();
    _trial_image->clear();
    _trial_text->setText(QStringLiteral("正在请求中转生成 1 张图片…"));
    const QPointer<RelayDialog> self(this);
    const QPointer<QWidget> fallback(parentWidget());
    Dialogs* dialogs = &_services.dialogs;
    run_then_post<ImageTrial>(
        _services.activity,
        [target = std::move(*target), model] {
            try {
                return try_one_image(target.relay, target.key, model);
            } catch (const std::exception& e) {
                ImageTrial failed;
                // Only the reason is filled in; the rest, ok included, keeps ImageTrial's
                // defaults.
                failed.reason = QString::fromUtf8(e.what());
                return failed;
            }
        },
        [self, fallback, dialogs](const ImageTrial& trial) {
            // The dialog is updated before the box opens, so the result already shows behind it.
            if (self) {
                self->_show_trial(trial);
            }
            QWidget* over = self ? static_cast<QWidget*>(self.data()) : fallback.data();
            if (trial.ok) {
                dialogs->information(over, QStringLiteral("生图测试成功"), describe_trial(trial));
            } else {
                dialogs->error(over, QStringLiteral("生图测试失败"), describe_trial(trial));
            }
        });
}

void RelayDialog::_show_trial(const ImageTrial& trial) {
    _trial_text->setText(describe_trial(trial));
    // A successful trial without a thumbnail takes the other branch: its text is shown and the
    // picture stays hidden.
    if (trial.ok && !trial.thumbnail.isNull()) {
        _trial_image->setPixmap(QPixmap::fromImage(trial.thumbnail));
        _trial_image->show();
    } else {
        _trial_image->hide();
        _trial_image->clear();
    }
}

QString RelayDialog::image_test_text() const {
    return _trial_text->text();
}

QImage RelayDialog::image_test_thumbnail() const {
    // isHidden() reports the label's own hidden flag, so a thumbnail is returned even when the
    // dialog itself was never shown; isVisible() would be false then.
    return _trial_image->isHidden() ? QImage() : _trial_image->pixmap().toImage();
}

}  // namespace pavro
