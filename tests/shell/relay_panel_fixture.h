// A window in a fresh folder for the relay and key panel and the relay
// dialog: the user's secret key kept in that folder, the catalog file written
// by the test, the panel's widgets, and boxes recorded with the widget they
// stand over.
#pragma once

#include "app_fixture.h"
#include "desktop_app/store/store.h"
#include "tests/platform/scoped_env.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/gtest_qt.h"

#include <QAbstractSpinBox>
#include <QPlainTextEdit>

#include <QComboBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace pavro::testing {

class BoxRecorder : public RecordingDialogs {
  public:
    std::vector<QPointer<QWidget>> parents;  // the widget each box of `shown` stood over

    void information(QWidget* parent, const QString& title, const QString& text) override {
        parents.emplace_back(parent);
        RecordingDialogs::information(parent, title, text);
    }
    void warning(QWidget* parent, const QString& title, const QString& text) override {
        parents.emplace_back(parent);
        RecordingDialogs::warning(parent, title, text);
    }
    void error(QWidget* parent, const QString& title, const QString& text) override {
        parents.emplace_back(parent);
        RecordingDialogs::error(parent, title, text);
    }
    bool ask_yes_no(QWidget* parent, const QString& title, const QString& text) override {
        parents.emplace_back(parent);
        return RecordingDialogs::ask_yes_no(parent, title, text);
    }
    int choose(QWidget* parent, const QString& kind, const QString& title, const QString& text,
               const QStringList& buttons) override {
        parents.emplace_back(parent);
        return RecordingDialogs::choose(parent, kind, title, text, buttons);
    }
};

// Answers of a fake relay that wait until the test releases them, one by one
// and in any order: a test of late answers decides which answer comes first
// instead of waiting real seconds for a slow relay.
class HeldAnswers {
  public:
    HeldAnswers() = default;
    HeldAnswers(const HeldAnswers&) = delete;
    HeldAnswers& operator=(const HeldAnswers&) = delete;
    // Lets every answer go, so that the server's threads can end.
    ~HeldAnswers() {
        std::lock_guard lock(_state->mutex);
        _state->all_released = true;
        _state->changed.notify_all();
    }

    // A route handler that answers `reply` once the test has released the
    // request (counted in arrival order from 0).
    test_support::FakeHttpServer::Handler hold(test_support::FakeReply reply) {
        return [state = _state, reply](const test_support::RecordedRequest&) {
            std::unique_lock lock(state->mutex);
            const std::size_t index = state->released.size();
            state->released.push_back(false);
            state->changed.notify_all();
            state->changed.wait(lock,
                                [&] { return state->all_released || state->released[index]; });
            return reply;
        };
    }

    std::size_t arrived() const {
        std::lock_guard lock(_state->mutex);
        return _state->released.size();
    }
    // Blocks (bounded) until `count` requests have arrived in all.
    bool wait_for_arrivals(std::size_t count) const {
        std::unique_lock lock(_state->mutex);
        return _state->changed.wait_for(lock, std::chrono::seconds(10),
                                        [&] { return _state->released.size() >= count; });
    }
    void release(std::size_t index) {
        std::lock_guard lock(_state->mutex);
        if (index < _state->released.size()) {
            _state->released[index] = true;
            _state->changed.notify_all();
        }
    }

  private:
    struct State {
        mutable std::mutex mutex;
        std::condition_variable changed;
        std::vector<bool> released;  // one per arrived request
        bool all_released = false;
    };
    std::shared_ptr<State> _state = std::make_shared<State>();
};

class RelayPanelTest : public AppTest {
  protected:
    App* start_window() {
        window = start_app(paths, boxes, [] { return true; }).app;
        return window;
    }

    App* restart() {
        window->close();
        process_events();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return start_window();
    }

    // Writes the catalog file and dates it `hours_ago`: file times are
    // coarse, so a rewrite gets a time of its own instead of a wait.
    void write_catalog(const std::string& bytes, int hours_ago = 1) {
        QDir().mkpath(paths.config_dir);
        QFile file(paths.relay_config_path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(bytes.data(), static_cast<qint64>(bytes.size()));
        file.close();
        std::filesystem::last_write_time(
            paths.relay_config_path.toStdString(),
            std::filesystem::file_time_type::clock::now() - std::chrono::hours(hours_ago));
    }

    // {"relays": [...]} with one record per (id, name, base_url).
    struct RelaySpec {
        RelaySpec(int id_, std::string name_, std::string url_ = "https://relay.example.com/v1",
                  std::string extra_ = {})
            : id(id_), name(std::move(name_)), url(std::move(url_)), extra(std::move(extra_)) {}
        int id;
        std::string name;
        std::string url;
        std::string extra;  // further members, JSON text starting with ", "
    };
    static std::string catalog(const std::vector<RelaySpec>& relays) {
        std::string body = R"({"version": 1, "relays": [)";
        for (std::size_t i = 0; i < relays.size(); ++i) {
            const RelaySpec& r = relays[i];
            body += (i ? ", " : "") + std::string(R"({"id": )") + std::to_string(r.id) +
                    R"(, "name": ")" + r.name + R"(", "base_url": ")" + r.url + "\"" + r.extra +
                    "}";
        }
        return body + "]}";
    }

    QComboBox* relay_combo() const { return window->findChild<QComboBox*>("relay_combo"); }
    QComboBox* saved_combo() const { return window->findChild<QComboBox*>("saved_key_combo"); }
    QLineEdit* api_entry() const { return window->findChild<QLineEdit*>("api_key_entry"); }
    QLineEdit* name_entry() const { return window->findChild<QLineEdit*>("key_name_entry"); }

    static QPushButton* button_in(QWidget* parent, const QString& text) {
        for (QPushButton* button : parent->findChildren<QPushButton*>()) {
            if (button->text() == text) {
                return button;
            }
        }
        ADD_FAILURE() << "no button " << text.toStdString();
        return nullptr;
    }
    void click(const QString& text) {
        if (QPushButton* button = button_in(window->relay_panel_frame(), text)) {
            button->click();
        }
    }

    // What typing into a field of the form on screen does.
    void set_field(const QString& key, const QString& text) {
        QWidget* holder = window->field(key);
        if (auto* line = qobject_cast<QLineEdit*>(holder)) {
            line->setText(text);
        } else if (auto* box = qobject_cast<QPlainTextEdit*>(holder)) {
            box->setPlainText(text);
        } else if (auto* combo = qobject_cast<QComboBox*>(holder)) {
            combo->setEditText(text);
        } else if (auto* spin = qobject_cast<QAbstractSpinBox*>(holder)) {
            spin->findChild<QLineEdit*>()->setText(text);
        } else {
            ADD_FAILURE() << "no field " << key.toStdString();
        }
    }

    // What the user's choice in a drop-down does.
    // `text` is an entry's text or its data (the relay drop-down's entries
    // hold the relay's name as data and may show it with a mark).
    static void choose(QComboBox* combo, const QString& text) {
        int index = combo->findData(text);
        if (index < 0) {
            index = combo->findText(text);
        }
        ASSERT_GE(index, 0) << text.toStdString();
        combo->setCurrentIndex(index);
        emit combo->activated(index);
    }

    // The relay drop-down's entries for the four shipped relays, each marked
    // as a placeholder.
    static QStringList shipped_relay_entries() {
        QStringList entries;
        for (const char* name : {"Pavro API", "云雾中转", "兼容中转", "测试中转"}) {
            entries << QString::fromUtf8(name) + QStringLiteral("（示例，需要填写真实地址）");
        }
        return entries;
    }

    static QStringList items_of(const QComboBox* combo) {
        QStringList items;
        for (int i = 0; i < combo->count(); ++i) {
            items << combo->itemText(i);
        }
        return items;
    }

    QStringList messages() const {
        QStringList result;
        for (const LogRow& row : window->store().logs()) {
            result << row.message;
        }
        return result;
    }
    // The log lines written after the first `from` ones.
    QStringList messages_since(qsizetype from) const { return messages().mid(from); }

    // Processes events until `done` holds; false when it did not within the bound.
    static bool wait_until(const std::function<bool()>& done, int bound_ms = 10000) {
        QDeadlineTimer deadline(bound_ms);
        while (!done()) {
            if (deadline.hasExpired()) {
                return false;
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        return true;
    }

    ScopedEnv data_home{"XDG_DATA_HOME", dir.path().toStdString() + "/data-home"};
    BoxRecorder boxes;
};

// A window whose catalog points at a fake relay on loopback, which the test
// scripts route by route.
class FakeRelayTest : public RelayPanelTest {
  protected:
    // The catalog: one relay per (id, name), the relay with id N at the fake
    // relay's "/vN".
    void use_fake_relays(const std::vector<std::pair<int, std::string>>& relays,
                         int hours_ago = 1) {
        std::vector<RelaySpec> specs;
        for (const auto& [id, name] : relays) {
            specs.emplace_back(id, name, server.url("/v" + std::to_string(id)));
        }
        write_catalog(catalog(specs), hours_ago);
    }

    test_support::FakeHttpServer server;
    HeldAnswers held;  // declared after the server: releases its threads first
};

}  // namespace pavro::testing
