// The relay catalog: the list of OpenAI-compatible relays kept in
// config/relays.json, which users may also edit by hand.
//
// RelayCatalog reads the file, normalises its records, hands out copies of
// them and writes the file back after every change. It is used on the UI
// thread only; other threads work on copies of its records.
#pragma once

#include <QString>
#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <vector>

namespace pavro {

// One relay: a JSON object whose members keep their order and which keeps
// every key it was given, known or not. A reader treats an absent key as its
// documented default (see normalize_relay).
using RelayRecord = nlohmann::ordered_json;
using RelayId = std::int64_t;

// The four relays a new catalog starts with. All of them point at placeholder
// hosts under example.com, so the AI tools run as demonstrations until the
// user enters a real relay. They carry only the keys listed here; a reader
// fills in the rest with the defaults of normalize_relay.
extern const std::vector<RelayRecord> DEFAULT_RELAYS;

// Whether `record` still points at the placeholder address one of
// DEFAULT_RELAYS was shipped with: a relay the user has not configured yet.
bool is_placeholder_relay(const nlohmann::ordered_json& record);

// The request styles of image calls (`image_adapter`), the default first.
extern const std::array<const char*, 3> IMAGE_ADAPTERS;

// A copy of `item` (which must be a JSON object) with every known key present
// and converted: id, name, base_url, chat_model, image_model, timeout,
// models_path, chat_path, image_path, image_edit_path, vision_model,
// vision_adapter, vision_path, image_adapter (trimmed and lower-cased; a style
// not in IMAGE_ADAPTERS becomes the default), headers. Present keys keep their place; missing
// ones are appended in that order. `fallback_id` becomes the id when the item
// has none. Throws OperationFailed when the item is not an object or its id or
// timeout is not a whole number.
RelayRecord normalize_relay(const nlohmann::ordered_json& item, RelayId fallback_id);

// `value` as a whole number: integers as they are, other numbers truncated
// toward zero, true/false as 1/0, text holding a decimal integer (optional
// sign, blanks around it). Throws OperationFailed naming `key` otherwise.
RelayId relay_whole_number(const nlohmann::ordered_json& value, std::string_view key);

// `value` as text: text unchanged, numbers as their decimal digits, null as
// empty text, true/false as "true"/"false", arrays and objects as JSON text.
std::string relay_text(const nlohmann::ordered_json& value);

// The member `key` of a relay record as text (relay_text); empty when the
// record is no object or has no such member.
QString relay_field(const nlohmann::ordered_json& record, const char* key);

class RelayCatalog {
  public:
    // Creates the file's folder when missing and reads the file (creating it
    // with DEFAULT_RELAYS when it does not exist). Read failures propagate.
    explicit RelayCatalog(QString path);
    virtual ~RelayCatalog();
    RelayCatalog(const RelayCatalog&) = delete;
    RelayCatalog& operator=(const RelayCatalog&) = delete;

    QString path() const { return _path; }

    // Reads the file again and returns the records. A file without records
    // (empty list, no "relays", not a list) gives DEFAULT_RELAYS in memory
    // only. On failure throws OperationFailed "中转配置读取失败：{e}" and the
    // records held before stay.
    virtual std::vector<RelayRecord> reload();

    virtual RelayRecord _normalize(const nlohmann::ordered_json& item, RelayId fallback_id) const;

    // Copies of all records, in catalog order.
    virtual std::vector<RelayRecord> list() const;

    // A copy of the first record with this id; nothing for an absent id or
    // when no record has it.
    virtual std::optional<RelayRecord> get(std::optional<RelayId> rid) const;

    // Without `rid` (or with 0) adds a relay with the next free id; otherwise
    // changes every record with that id (throws when there is none). `timeout`
    // must be a whole number (or text holding one). `headers` absent keeps a
    // changed relay's headers, an empty object clears them. `paths` (an
    // object) sets further keys, normally the endpoint paths, in its order.
    // Writes the file.
    virtual void save(std::optional<RelayId> rid, const QString& name, const QString& url,
                      const QString& chat, const QString& image,
                      const nlohmann::ordered_json& timeout = 120,
                      const std::optional<nlohmann::ordered_json>& headers = std::nullopt,
                      const std::optional<nlohmann::ordered_json>& paths = std::nullopt);

    // Removes every record with this id and writes the file, even when none
    // was removed.
    virtual void remove(RelayId rid);

  protected:
    struct NoRead {};
    // For subclasses that read their records in their own way: remembers the
    // path and creates its folder, but reads nothing.
    RelayCatalog(QString path, NoRead);

    // Writes all records to the file; throws OperationFailed when the file
    // system refuses. The file is replaced in one step, so a crash or a full
    // disk never leaves a half-written catalog behind.
    virtual void _write() const;

    QString _path;
    std::vector<RelayRecord> _items;
};

}  // namespace pavro
