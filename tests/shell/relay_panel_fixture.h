// A window in a fresh folder for the relay and key panel and the relay
// dialog: the user's secret key kept in that folder, the catalog file written
// by the test, the panel's widgets, and boxes recorded with the widget they
// stand over.
#pragma once

#include "app_fixture.h"
#include "desktop_app/store/store.h"
#include "tests/platform/scoped_env.h"
#include "tests/support/gtest_qt.h"

#include <QComboBox>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>

#include <chrono>
#include <filesystem>
#include <functional>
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

    // What the user's choice in a drop-down does.
    static void choose(QComboBox* combo, const QString& text) {
        const int index = combo->findText(text);
        ASSERT_GE(index, 0) << text.toStdString();
        combo->setCurrentIndex(index);
        emit combo->activated(index);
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

}  // namespace pavro::testing
