// A window in a fresh folder for the form tests: file dialogs that record
// what was asked, a folder opener that records instead of launching a file
// browser, and the relay and key the model pickers are told of.
#pragma once

#include "app_fixture.h"

#include "backend/errors.h"
#include "desktop_app/store/store.h"

#include <QComboBox>
#include <QGridLayout>
#include <QGroupBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>

#include <vector>

namespace pavro::testing {

struct FileRequest {
    QString kind;  // "open", "save", "folder"
    QString directory;
    QString suffix;
    QString filter;
};

// Records which file dialogs the window asked for, then answers from the script.
class FileDialogs : public RecordingDialogs {
  public:
    std::vector<FileRequest> requests;

    QString open_file(QWidget* parent, const QString& title, const QString& directory,
                      const QString& filter) override {
        requests.push_back({QStringLiteral("open"), directory, {}, filter});
        return RecordingDialogs::open_file(parent, title, directory, filter);
    }
    QString save_file(QWidget* parent, const QString& title, const QString& directory,
                      const QString& suffix, const QString& filter) override {
        requests.push_back({QStringLiteral("save"), directory, suffix, filter});
        return RecordingDialogs::save_file(parent, title, directory, suffix, filter);
    }
    QString choose_folder(QWidget* parent, const QString& title,
                          const QString& directory) override {
        requests.push_back({QStringLiteral("folder"), directory, {}, {}});
        return RecordingDialogs::choose_folder(parent, title, directory);
    }
};

class FormsTest : public AppTest {
  protected:
    App* start_window() {
        StartResult result = start_app(paths, file_dialogs, [] { return true; });
        window = result.app;
        if (window) {
            window->set_folder_opener([this](const QString& path) {
                if (!opener_failure.isEmpty()) {
                    throw OperationFailed(opener_failure);
                }
                opened.push_back(path);
            });
        }
        return result.app;
    }

    App* restart() {
        window->close();
        process_events();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        return start_window();
    }

    QLineEdit* line(const QString& key) { return qobject_cast<QLineEdit*>(window->field(key)); }
    QPlainTextEdit* prompt() {
        return qobject_cast<QPlainTextEdit*>(window->field(QStringLiteral("prompt")));
    }
    QComboBox* combo(const QString& key) { return qobject_cast<QComboBox*>(window->field(key)); }

    QStringList messages() {
        QStringList result;
        for (const LogRow& row : window->store().logs()) {
            result.append(row.message);
        }
        return result;
    }

    QPushButton* picker_of(const QString& key) {
        // The grid of the form's field rows: the one that holds the field.
        auto* grid = qobject_cast<QGridLayout*>(window->field(key)->parentWidget()->layout());
        int row = 0, column = 0, row_span = 0, column_span = 0;
        grid->getItemPosition(grid->indexOf(window->field(key)), &row, &column, &row_span,
                              &column_span);
        QLayoutItem* item = grid->itemAtPosition(row, 2);
        return item != nullptr ? qobject_cast<QPushButton*>(item->widget()) : nullptr;
    }

    // Waits (bounded) for the refresh that a picker schedules after it is built.
    void wait_for_refresh(const QString& kind, int generation_before) {
        wait_for_signal(
            window->module_forms(), &ModuleFormPanel::modelRefreshStarted,
            [&] { return window->model_refresh_generation(kind) != generation_before; }, 3000);
        ASSERT_GT(window->model_refresh_generation(kind), generation_before) << kind.toStdString();
    }

    // The selected relay and the key in use as the pickers hear of them from
    // the relay panel.
    void use_relay(const RelayRecord& relay) { window->module_forms()->set_relay(relay); }
    void use_key(const QString& key) { window->module_forms()->set_key(key); }

    FileDialogs file_dialogs;
    std::vector<QString> opened;
    QString opener_failure;
};

inline QStringList items_of(const QComboBox* box) {
    QStringList result;
    for (int i = 0; i < box->count(); ++i) {
        result.append(box->itemText(i));
    }
    return result;
}

}  // namespace pavro::testing
