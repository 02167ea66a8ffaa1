// The relay catalog file, which users edit by hand: any bytes must read as
// records or as the catalog's own error, records read back the same after
// the catalog writes them, and a client can be built from every record.
#include "backend/api_client.h"
#include "backend/errors.h"
#include "backend/relay_catalog.h"
#include "fuzz/fuzz_support.h"

#include <QHash>

namespace {

using namespace pavro;
using pavro::fuzz::work_dir;
using Json = nlohmann::ordered_json;

// Gives the write-back to the target, which the catalog does after changes.
class WritableCatalog : public RelayCatalog {
  public:
    using RelayCatalog::RelayCatalog;
    void write_back() const { _write(); }
};

const char* const TEXT_KEYS[] = {"name",         "base_url",       "chat_model", "image_model",
                                 "models_path",  "chat_path",      "image_path", "image_edit_path",
                                 "vision_model", "vision_adapter", "vision_path"};

std::string shown(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void check_record(const RelayRecord& record) {
    FUZZ_CHECK(record.is_object(), shown(record));
    FUZZ_CHECK(record.contains("id") && record["id"].is_number_integer(), shown(record));
    FUZZ_CHECK(record.contains("timeout") && record["timeout"].is_number_integer(), shown(record));
    for (const char* key : TEXT_KEYS) {
        FUZZ_CHECK(record.contains(key) && record[key].is_string(), key + (": " + shown(record)));
    }
    FUZZ_CHECK(!record["base_url"].get<std::string>().ends_with('/'), shown(record));
    FUZZ_CHECK(record.contains("headers") && record["headers"].is_object(), shown(record));
    // Normalising is done once, on reading: a normal record stays as it is.
    FUZZ_CHECK(normalize_relay(record, 0) == record, shown(record));
}

void check_client(const RelayRecord& record) {
    const auto client = APIClient::from_relay(record, QStringLiteral("sk-fuzz"),
                                              work_dir() + QStringLiteral("/out"));
    const RequestHeaders headers = client->_headers();
    QHash<QString, int> names;
    for (const auto& [name, value] : headers) {
        (void)value;
        FUZZ_CHECK(++names[name.toLower()] == 1, "header sent twice: " + name.toStdString());
    }
    for (const QString& kind : {QStringLiteral("models"), QStringLiteral("chat"),
                                QStringLiteral("image"), QStringLiteral("image_edit")}) {
        const QStringList candidates = client->_candidates(kind, client->chat_path());
        FUZZ_CHECK(QStringList(candidates).removeDuplicates() == 0, kind);
        for (const QString& candidate : candidates) {
            (void)client->resolve_url(candidate);
        }
    }
    (void)client->resolve_url(client->vision_path());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const QString path = work_dir() + QStringLiteral("/config/relays.json");
    pavro::fuzz::write_bytes(path, pavro::fuzz::bytes_of(data, size));

    std::vector<RelayRecord> records;
    try {
        WritableCatalog catalog(path);
        records = catalog.list();
        FUZZ_CHECK(!records.empty(), "a catalog always has relays");
        // Read as written: only an unchanged catalog never rewrites the file.
        FUZZ_CHECK(pavro::fuzz::read_bytes(path) == pavro::fuzz::bytes_of(data, size),
                   "reading changed the file");
        if (records == DEFAULT_RELAYS) {
            return 0;
        }
        for (const RelayRecord& record : records) {
            check_record(record);
            check_client(record);
        }
        catalog.write_back();
    } catch (const OperationFailed& error) {
        FUZZ_CHECK(QString::fromUtf8(error.what()).startsWith(QStringLiteral("中转配置读取失败：")),
                   error.what());
        return 0;
    }

    // What the catalog writes, it reads back as the same records.
    std::vector<RelayRecord> again;
    try {
        again = WritableCatalog(path).list();
    } catch (const OperationFailed& error) {
        FUZZ_CHECK(false, std::string("the written catalog does not read back: ") + error.what());
    }
    FUZZ_CHECK(again.size() == records.size(), pavro::fuzz::read_bytes(path).toStdString());
    for (std::size_t i = 0; i < records.size(); ++i) {
        FUZZ_CHECK(again[i] == records[i],
                   shown(records[i]) + "\nread back as\n" + shown(again[i]));
    }
    return 0;
}
