// Reading, normalising and writing the relay catalog file.
#include "backend/relay_catalog.h"

#include <QDir>
#include <QFileInfo>
#include <QStringDecoder>
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include "backend/errors.h"
#include "backend/file_io.h"
#include "backend/json_text.h"

namespace pavro {
namespace {

using Json = nlohmann::ordered_json;

// Turns the catalog file into a list of normalised relay records and back. reload checks the path,
// parse_catalog_bytes turns the bytes into JSON, and each element goes through _normalize, which
// converts the known keys with relay_whole_number and relay_text. The records live in _items;
// list, get and reload hand out copies, so an edit to a copy counts only once save has stored it.
// save and remove change _items first and then call _write, which writes the whole file anew from
// it.
constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
constexpr RelayId DEFAULT_TIMEOUT = 120;

// Without with_paths the four path keys stay absent. reload puts these records into _items without
// normalising them, so code that reads a record must cope with absent keys.
RelayRecord make_default(RelayId id, const char* name, const char* base_url, bool with_paths) {
    RelayRecord record = Json::object();
    record["id"] = id;
    record["name"] = name;
    record["base_url"] = base_url;
    record["chat_model"] = "gpt-4o-mini";
    record["image_model"] = "gpt-image-1";
    record["timeout"] = DEFAULT_TIMEOUT;
    if (with_paths) {
        record["models_path"] = "/models";
        record["chat_path"] = "/chat/completions";
        record["image_path"] = "/images/generations";
        record["image_edit_path"] = "/images/edits";
    }
    record["headers"] = Json::object();
    return record;
}

std::string strip_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') {
        text.pop_back();
    }
    return text;
}

// The message of a nlohmann exception without its "[json.exception...] " tag.
std::string parser_message(const std::exception& error) {
    std::string_view text = error.what();
    if (text.starts_with("[json.exception.")) {
        const auto end = text.find("] ");
        if (end != std::string_view::npos) {
            text.remove_prefix(end + 2);
        }
    }
    return std::string(text);
}

Json parse_catalog_bytes(QByteArray bytes) {
    const QByteArray mark = QByteArray::fromRawData(UTF8_BOM.data(), UTF8_BOM.size());
    if (bytes.startsWith(mark)) {
        bytes.remove(0, static_cast<qsizetype>(UTF8_BOM.size()));
    }
    // The JSON reader would skip a second mark on its own; one is all the
    // file may carry.
    if (bytes.startsWith(mark)) {
        throw OperationFailed(std::string("文件开头有多个字节顺序标记（BOM）"));
    }
    // Stateless makes a sequence cut off at the end of the file an error; otherwise the decoder
    // would keep it and wait for more bytes.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // The target has to be a QString: decode returns a lazy object, and the conversion that sets
    // hasError runs only when that becomes a string. The text is not used further, since the
    // parser reads the bytes.
    const QString decoded = decoder.decode(bytes);
    if (decoder.hasError()) {
        throw OperationFailed(std::string("文件不是有效的 UTF-8 文本"));
    }
    // Reading, copying and writing a value recurse once per level: a hand-made
    // file nested a hundred thousand deep would overflow the stack.
    if (json_nesting_exceeds(
            std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())))) {
        throw OperationFailed(std::string("JSON 嵌套过深"));
    }
    try {
        // An empty file is a syntax error here and so is refused; it does not count as a catalog
        // without records.
        return Json::parse(bytes.constBegin(), bytes.constEnd());
    } catch (const Json::exception& error) {
        throw OperationFailed("JSON 格式错误：" + parser_message(error));
    }
}

// Gives nothing where relay_whole_number would throw, so get, save and remove pass over a record
// with an absent or unusable id and do not fail on it.
std::optional<RelayId> record_id(const RelayRecord& record) {
    if (!record.is_object() || !record.contains("id")) {
        return std::nullopt;
    }
    try {
        return relay_whole_number(record["id"], "id");
    } catch (const OperationFailed&) {
        return std::nullopt;
    }
}

std::string to_utf8(const QString& text) {
    return text.toStdString();
}

}  // namespace

// The addresses carry no slash at the end, because is_placeholder_relay strips slashes from the
// record's side only. The vector is filled during static initialisation, so static initialisers in
// other source files must not count on it.
const std::vector<RelayRecord> DEFAULT_RELAYS = {
    make_default(1, "Pavro API", "https://pavro-api.example.com/v1", true),
    make_default(2, "云雾中转", "https://yunwu-relay.example.com/v1", false),
    make_default(3, "兼容中转", "https://compat-relay.example.com/v1", false),
    make_default(4, "测试中转", "https://test-relay.example.com/v1", false),
};

RelayId relay_whole_number(const Json& value, std::string_view key) {
    const auto fail = [&]() -> OperationFailed {
        return OperationFailed(std::string(key) + " 不是整数：" + dump_request_json(value));
    };
    switch (value.type()) {
        case Json::value_t::number_integer:
            return value.get<std::int64_t>();
        // The JSON parser stores whole numbers without a minus sign as unsigned, so an ordinary id
        // such as 3 from the file takes this branch. Only values above 2^63 - 1 do not fit and are
        // refused.
        case Json::value_t::number_unsigned: {
            const auto number = value.get<std::uint64_t>();
            if (number > static_cast<std::uint64_t>(std::numeric_limits<RelayId>::max())) {
                throw fail();
            }
            return static_cast<RelayId>(number);
        }
        case Json::value_t::number_float: {
            // 2.9 becomes 2 and -2.9 becomes -2. The range has to be checked before the cast,
            // since casting a double outside the target's range is undefined; the negated form of
            // the test also refuses NaN, for which both comparisons are false.
            const double truncated = std::trunc(value.get<double>());
            // 2^63 is exactly representable; anything at or past it is not a RelayId.
            if (!(truncated >= -9223372036854775808.0 && truncated < 9223372036854775808.0)) {
                throw fail();
            }
            return static_cast<RelayId>(truncated);
        }
        case Json::value_t::boolean:
            return value.get<bool>() ? 1 : 0;
        case Json::value_t::string: {
            const std::string text =
                QString::fromStdString(value.get<std::string>()).trimmed().toStdString();
            std::string_view digits = text;
            bool negative = false;
            if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
                negative = digits.front() == '-';
                digits.remove_prefix(1);
            }
            // Just one sign has been removed, so "+-5" fails here, as do "", "-", "1.5" and "1e3".
            // A JSON number 1.5 is truncated, but the same value as text is refused.
            if (digits.empty() || !std::all_of(digits.begin(), digits.end(),
                                               [](char c) { return c >= '0' && c <= '9'; })) {
                throw fail();
            }
            // Parse with the sign attached so that the most negative value fits.
            const std::string signed_digits = (negative ? "-" : "") + std::string(digits);
            RelayId number = 0;
            // from_chars accepts a minus but no plus, which is why "+7" arrives as "7". Since the
            // text holds nothing but digits behind the sign, a failure here means overflow, as
            // with "9223372036854775808".
            const auto [end, error] = std::from_chars(
                signed_digits.data(), signed_digits.data() + signed_digits.size(), number);
            if (error != std::errc() || end != signed_digits.data() + signed_digits.size()) {
                throw fail();
            }
            return number;
        }
        default:
            throw fail();
    }
}

std::string relay_text(const Json& value) {
    switch (value.type()) {
        case Json::value_t::string:
            return value.get<std::string>();
        case Json::value_t::null:
            return std::string();
        case Json::value_t::boolean:
            return value.get<bool>() ? "true" : "false";
        default:
            return dump_request_json(value);
    }
}

QString relay_field(const Json& record, const char* key) {
    if (!record.is_object()) {
        return {};
    }
    const auto found = record.find(key);
    return found == record.end() ? QString() : QString::fromStdString(relay_text(*found));
}

bool is_placeholder_relay(const Json& record) {
    // Blanks go first, since one behind the last slash would hide that slash from
    // strip_trailing_slashes. The comparison is case-sensitive, and an empty address matches none
    // of the defaults.
    const std::string address =
        strip_trailing_slashes(relay_field(record, "base_url").trimmed().toStdString());
    return std::any_of(DEFAULT_RELAYS.begin(), DEFAULT_RELAYS.end(),
                       [&](const RelayRecord& shipped) {
                           return shipped["base_url"].get<std::string>() == address;
                       });
}

const std::array<const char*, 3> IMAGE_ADAPTERS = {"openai_images", "openai_chat", "gemini"};

RelayRecord normalize_relay(const Json& item, RelayId fallback_id) {
    if (!item.is_object()) {
        throw OperationFailed(std::string("中转记录不是 JSON 对象：") + item.type_name());
    }
    RelayRecord record = item;
    const auto text_or = [&](const char* key, std::string fallback) {
        // An assignment evaluates its right side first, so contains is asked before record[key] on
        // the left can create the member. A key that is present but null becomes empty text and
        // does not get the fallback.
        record[key] = record.contains(key) ? relay_text(record[key]) : std::move(fallback);
    };
    record["id"] = record.contains("id") ? relay_whole_number(record["id"], "id") : fallback_id;
    text_or("name", "未命名中转");
    record["base_url"] =
        strip_trailing_slashes(record.contains("base_url") ? relay_text(record["base_url"]) : "");
    text_or("chat_model", "gpt-4o-mini");
    text_or("image_model", "gpt-image-1");
    record["timeout"] = record.contains("timeout")
                            ? relay_whole_number(record["timeout"], "timeout")
                            : DEFAULT_TIMEOUT;
    text_or("models_path", "/models");
    text_or("chat_path", "/chat/completions");
    text_or("image_path", "/images/generations");
    text_or("image_edit_path", "/images/edits");
    // Must follow the conversion of chat_model above, which guarantees that the key exists and
    // holds a string; get would throw otherwise.
    text_or("vision_model", record["chat_model"].get<std::string>());
    text_or("vision_adapter", "openai_chat");
    text_or("vision_path", "/chat/completions");
    // A style the client does not know would send requests no relay answers;
    // it reads as the images API, and the file is written with that.
    const std::string adapter = record.contains("image_adapter")
                                    ? QString::fromStdString(relay_text(record["image_adapter"]))
                                          .trimmed()
                                          .toLower()
                                          .toStdString()
                                    : std::string();
    record["image_adapter"] =
        std::find(IMAGE_ADAPTERS.begin(), IMAGE_ADAPTERS.end(), adapter) != IMAGE_ADAPTERS.end()
            ? adapter
            : std::string(IMAGE_ADAPTERS.front());
    if (!record.contains("headers") || !record["headers"].is_object()) {
        record["headers"] = Json::object();
    }
    return record;
}

// The delegated constructor creates the folder before reload may write into it. A virtual call
// made during construction reaches RelayCatalog's own reload, not an override, so a subclass that
// loads differently starts from the NoRead constructor and does its own reading.
RelayCatalog::RelayCatalog(QString path) : RelayCatalog(std::move(path), NoRead{}) {
    reload();
}

RelayCatalog::RelayCatalog(QString path, NoRead) : _path(std::move(path)) {
    const QString folder = QFileInfo(_path).absolutePath();
    std::error_code error;
    std::filesystem::create_directories(QFileInfo(folder).filesystemAbsoluteFilePath(), error);
    // An existing folder is no error for create_directories. The second test covers an entry of
    // that name that is no folder although no error was reported; ENOTDIR then supplies the
    // reason.
    if (error || !QFileInfo(folder).isDir()) {
#ifdef _WIN32
        const QString reason = error
                                   ? windows_error_reason(static_cast<unsigned long>(error.value()))
                                   : system_error_reason(ENOTDIR);
#else
        const QString reason = system_error_reason(error ? error.value() : ENOTDIR);
#endif
        throw OperationFailed(
            QStringLiteral("无法创建文件夹 %1：%2").arg(QDir::toNativeSeparators(folder), reason));
    }
}

RelayCatalog::~RelayCatalog() = default;

namespace {

// Why a symbolic link at `path` that leads to nothing readable cannot be
// read; nothing when it leads to an existing entry (which is then read, or
// refused, for what that entry is).
std::optional<QString> broken_link_reason(const QString& path) {
    const QFileInfo info(path);
    if (!info.isSymLink()) {
        return std::nullopt;
    }
    std::error_code error;
    [[maybe_unused]] const auto status =
        std::filesystem::status(info.filesystemAbsoluteFilePath(), error);
    if (!error) {
        return std::nullopt;
    }
    if (error == std::errc::too_many_symbolic_link_levels) {
        return QStringLiteral("这是一个指向自身或形成循环的符号链接");
    }
    if (error == std::errc::no_such_file_or_directory) {
        return QStringLiteral("这是一个符号链接，它指向的 %1 不存在")
            .arg(QDir::toNativeSeparators(info.symLinkTarget()));
    }
#ifdef _WIN32
    return QStringLiteral("这是一个无法打开的符号链接");
#else
    return QStringLiteral("这是一个无法打开的符号链接（%1）")
        .arg(system_error_reason(error.value()));
#endif
}

}  // namespace

std::vector<RelayRecord> RelayCatalog::reload() {
    // Only a path with nothing at all there is a missing catalog: a link
    // that leads nowhere is the user's and is refused like any entry that
    // is no plain file, never replaced by the defaults.
    if (const std::optional<QString> reason = broken_link_reason(_path)) {
        throw OperationFailed(QStringLiteral("中转配置读取失败：无法读取文件 %1：%2")
                                  .arg(QDir::toNativeSeparators(_path), *reason));
    }
    // exists follows links and is false for a broken one too, so without the check above a broken
    // link would end in the defaults being written.
    if (!QFileInfo::exists(_path)) {
        _items = DEFAULT_RELAYS;
        _write();
        return _items;
    }
    std::vector<RelayRecord> loaded;
    try {
        Json value = parse_catalog_bytes(read_whole_file(_path, FolderReason::NotAFile));
        // Both an object with "relays" and a bare list at the top level are accepted.
        if (value.is_object() && value.contains("relays")) {
            Json relays = std::move(value["relays"]);
            value = std::move(relays);
        }
        if (value.is_array()) {
            RelayId position = 0;
            for (const Json& element : value) {
                // Counts from 1 and serves both the messages and the fallback id: a third element
                // without an id gets 3, even if another record has it. Ids may thus repeat; get
                // returns the first match, while save and remove act on each match.
                ++position;
                if (!element.is_object()) {
                    throw OperationFailed("第 " + std::to_string(position) +
                                          " 个中转不是 JSON 对象：" + dump_request_json(element));
                }
                try {
                    loaded.push_back(_normalize(element, position));
                } catch (const OperationFailed& error) {
                    throw OperationFailed("第 " + std::to_string(position) + " 个中转的 " +
                                          error.what());
                }
            }
        }
    } catch (const std::exception& error) {
        throw OperationFailed(std::string("中转配置读取失败：") + error.what());
    }
    // Reached only when each element has been converted; until here the records are gathered in
    // loaded, so a throw leaves _items alone.
    _items = loaded.empty() ? DEFAULT_RELAYS : std::move(loaded);
    return _items;
}

RelayRecord RelayCatalog::_normalize(const Json& item, RelayId fallback_id) const {
    return normalize_relay(item, fallback_id);
}

void RelayCatalog::_write() const {
    Json document = Json::object();
    document["version"] = 1;
    document["relays"] = Json::array();
    for (const RelayRecord& record : _items) {
        document["relays"].push_back(record);
    }
    const std::string text = dump_file_json(document);
    // Through a temporary file beside it: a full disk or a crash leaves the
    // old catalog whole, and the reason comes in the user's language.
    replace_file(_path, QByteArrayView(text.data(), static_cast<qsizetype>(text.size())));
}

std::vector<RelayRecord> RelayCatalog::list() const {
    return _items;
}

std::optional<RelayRecord> RelayCatalog::get(std::optional<RelayId> rid) const {
    if (!rid) {
        return std::nullopt;
    }
    for (const RelayRecord& record : _items) {
        if (record_id(record) == rid) {
            return record;
        }
    }
    return std::nullopt;
}

// Adding runs the new record through _normalize, while changing edits a copy from get directly,
// which is why that branch strips the slashes and converts the time-out itself. Both branches do
// what can throw on bad input before touching _items.
void RelayCatalog::save(std::optional<RelayId> rid, const QString& name, const QString& url,
                        const QString& chat, const QString& image, const Json& timeout,
                        const std::optional<Json>& headers, const std::optional<Json>& paths) {
    if (headers && !headers->is_object()) {
        throw OperationFailed(std::string("headers 必须是 JSON 对象"));
    }
    if (paths && !paths->is_object()) {
        throw OperationFailed(std::string("paths 必须是 JSON 对象"));
    }

    if (rid && *rid != 0) {
        std::optional<RelayRecord> found = get(rid);
        if (!found) {
            throw OperationFailed(QStringLiteral("中转不存在：%1").arg(*rid));
        }
        // Converted before anything changes, so a bad time-out leaves the catalog as it was.
        const RelayId whole_timeout = relay_whole_number(timeout, "timeout");
        RelayRecord& record = *found;
        Json kept_headers =
            headers ? *headers
                    : (record.contains("headers") ? Json(record["headers"]) : Json::object());
        record["name"] = to_utf8(name);
        record["chat_model"] = to_utf8(chat);
        record["image_model"] = to_utf8(image);
        record["base_url"] = strip_trailing_slashes(to_utf8(url));
        record["timeout"] = whole_timeout;
        record["headers"] = std::move(kept_headers);
        if (paths) {
            // Comes after the fixed fields, so a key given in paths overrides the value just set;
            // values are stored as they are.
            for (auto it = paths->begin(); it != paths->end(); ++it) {
                record[it.key()] = it.value();
            }
        }
        for (RelayRecord& item : _items) {
            if (record_id(item) == rid) {
                item = record;
            }
        }
    } else {
        // An empty optional marks that no usable id was seen, so negative ids count as well. Ids
        // 1, 2 and 7 give 8, leaving the gap unfilled; an empty catalog gives 1.
        std::optional<RelayId> largest;
        for (const RelayRecord& item : _items) {
            if (const auto id = record_id(item)) {
                largest = std::max(largest.value_or(*id), *id);
            }
        }
        // Tested before adding 1 because signed overflow is undefined. An empty optional does not
        // equal the limit and passes.
        if (largest == std::numeric_limits<RelayId>::max()) {
            throw OperationFailed(std::string("中转编号已达上限，无法新增"));
        }
        const RelayId next_id = largest ? *largest + 1 : 1;
        RelayRecord record = Json::object();
        record["id"] = next_id;
        record["name"] = to_utf8(name);
        record["base_url"] = to_utf8(url);
        record["chat_model"] = to_utf8(chat);
        record["image_model"] = to_utf8(image);
        record["timeout"] = timeout;
        record["headers"] = headers ? *headers : Json::object();
        if (paths) {
            for (auto it = paths->begin(); it != paths->end(); ++it) {
                record[it.key()] = it.value();
            }
        }
        // _normalize converts the raw time-out and strips the slashes of the address; it throws
        // before push_back runs, so a bad value adds nothing.
        _items.push_back(_normalize(record, next_id));
    }
    _write();
}

void RelayCatalog::remove(RelayId rid) {
    // Once the last record is gone the file holds an empty list, for which the next reload puts
    // DEFAULT_RELAYS into memory.
    std::erase_if(_items, [&](const RelayRecord& record) { return record_id(record) == rid; });
    _write();
}

}  // namespace pavro
