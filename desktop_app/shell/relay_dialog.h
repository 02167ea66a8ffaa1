// The relay management dialog ("中转站管理"): the catalog's relays in a table,
// a form to add or change one, deletion with its saved keys, re-reading the
// catalog file, opening it for hand editing, and a connection test.
//
// Every action is a public method, so a test drives the dialog directly
// without running it modally.
#pragma once

#include "backend/relay_catalog.h"

#include <QDialog>
#include <QString>

#include <array>
#include <functional>
#include <optional>

class QLineEdit;
class QTreeWidget;

namespace pavro {

class Dialogs;
class Store;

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
        // Tests the relay at `url` with the key in use; the answer's box
        // stands over `over`.
        std::function<void(const QString& url, QWidget* over)> test_connection;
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
    // "测试连接".
    void test_connection();

    std::optional<RelayId> editing_id() const { return _editing; }
    QTreeWidget* table() const { return _table; }
    QLineEdit* name_entry() const { return _name; }
    QLineEdit* url_entry() const { return _url; }
    QLineEdit* chat_entry() const { return _chat; }
    QLineEdit* image_entry() const { return _image; }
    // The form values that no widget shows: the time-out and the endpoint
    // paths (models_path, chat_path, image_path, image_edit_path).
    QString timeout_value() const { return _timeout; }
    QString path_value(const QString& key) const;

    static const std::array<const char*, 4> PATH_KEYS;

  private:
    void _build();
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
    QString _timeout;
    std::array<QString, 4> _paths;
};

}  // namespace pavro
