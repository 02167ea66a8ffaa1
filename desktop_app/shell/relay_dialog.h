// The relay management dialog ("中转站管理"): the catalog's relays in a table,
// a form to add or change one (with its API key and the request styles of
// its image and vision calls), deletion with its saved keys, re-reading the
// catalog file, opening it for hand editing, a connection test and a trial
// image, both on the values as typed.
//
// Every action is a public method, so a test drives the dialog directly
// without running it modally.
#pragma once

#include "backend/relay_catalog.h"

#include <QDialog>
#include <QImage>
#include <QString>

#include <array>
#include <functional>
#include <memory>
#include <optional>

class QComboBox;
class QLabel;
class QLineEdit;
class QTreeWidget;

namespace pavro {

class Activity;
class Dialogs;
class Store;
struct ImageTrial;

class RelayDialog : public QDialog {
  public:
    // What the dialog uses of the window around it.
    struct Services {
        Store& store;      // the catalog and the saved keys
        Dialogs& dialogs;  // its boxes
        // The catalog changed: the window offers the relays again.
        std::function<void()> catalog_changed;
        std::function<void(const QString& message)> log;
        // Opens the catalog file; throws OperationFailed with the reason.
        std::function<void()> open_config_file;
        // Where the checks' answers are posted back to the UI thread.
        std::shared_ptr<Activity> activity;
        // The main window's key in use and selected relay: what a check uses
        // when the dialog's own entries leave it open.
        std::function<QString()> key_in_use;
        std::function<std::optional<RelayRecord>()> selected_relay;
        // The relay client's output folder for the connection test.
        QString scratch_dir;
    };

    RelayDialog(Services services, QWidget* parent);

    // The catalog's relays, again; the relay being edited stays selected.
    void fill_table();
    // What choosing a table row does: that relay becomes the one being edited
    // and the form shows its values.
    void select_relay(RelayId rid);
    // "新增": no relay is being edited; the form holds the defaults.
    void new_relay();
    // "保存中转".
    void save_relay();
    // "删除".
    void delete_relay();
    // "打开配置文件".
    void open_config_file();
    // "重新读取".
    void reload_config();
    // "测试连接": the model list of the relay as typed (address, key,
    // models), answered in a box naming the step that failed.
    void test_connection();
    // "生图测试": after a confirmation, one image from the relay as typed;
    // the answer comes as a box and, on success, a thumbnail in the dialog.
    void test_image();

    std::optional<RelayId> editing_id() const { return _editing; }
    QTreeWidget* table() const { return _table; }
    QLineEdit* name_entry() const { return _name; }
    QLineEdit* url_entry() const { return _url; }
    QLineEdit* chat_entry() const { return _chat; }
    QLineEdit* image_entry() const { return _image; }
    QLineEdit* key_entry() const { return _key; }
    QComboBox* image_adapter_combo() const { return _image_adapter; }
    QComboBox* vision_adapter_combo() const { return _vision_adapter; }
    // What the last trial image reported, and its thumbnail (null until one
    // arrived).
    QString image_test_text() const;
    QImage image_test_thumbnail() const;
    // The form values that no widget shows: the time-out and the endpoint
    // paths (models_path, chat_path, image_path, image_edit_path).
    QString timeout_value() const { return _timeout; }
    QString path_value(const QString& key) const;

    static const std::array<const char*, 4> PATH_KEYS;

  private:
    void _build();
    // The record and key the checks use: the form's values over the edited
    // relay (or the main window's selected relay); nothing, after a box that
    // says why, when the form cannot be checked.
    struct CheckTarget {
        RelayRecord relay;
        QString key;
    };
    std::optional<CheckTarget> _check_target();
    void _show_trial(const ImageTrial& trial);
    // Saves the typed key for `rid` the way the key panel does.
    void _save_typed_key(RelayId rid);
    void _fill_form(const RelayRecord& record);
    void _on_table_selection();
    // Runs a button's action; a failure is shown in an error box titled `title`.
    void _run(const QString& title, const std::function<void()>& action);

    Services _services;
    std::optional<RelayId> _editing;
    QTreeWidget* _table = nullptr;
    QLineEdit* _name = nullptr;
    QLineEdit* _url = nullptr;
    QLineEdit* _chat = nullptr;
    QLineEdit* _image = nullptr;
    QLineEdit* _key = nullptr;
    QComboBox* _image_adapter = nullptr;
    QComboBox* _vision_adapter = nullptr;
    QLabel* _trial_text = nullptr;
    QLabel* _trial_image = nullptr;
    QString _timeout;
    std::array<QString, 4> _paths;
};

}  // namespace pavro
