// A tiny external backend module for the binding test: each entry is
// recognisably the module's own.
#include "backend/backend.h"

#include <QtGlobal>

namespace {

// Builds a backend whose answers can be told from the built-in ones. ModuleCatalog tags the
// records the base class lists, ModuleClient returns one fixed model name without a request, and
// the factories below hand both out through the table ENTRIES, which the exported C function
// returns by address.
class ModuleCatalog : public pavro::RelayCatalog {
  public:
    using RelayCatalog::RelayCatalog;
    std::vector<pavro::RelayRecord> list() const override {
        auto items = RelayCatalog::list();
        for (auto& item : items) {
            item["from_module"] = true;
        }
        return items;
    }
};

class ModuleClient : public pavro::APIClient {
  public:
    using APIClient::APIClient;
    QStringList list_models() const override { return {QStringLiteral("module-model")}; }
};

std::unique_ptr<pavro::RelayCatalog> catalog(const QString& path) {
    return std::make_unique<ModuleCatalog>(path);
}

std::unique_ptr<pavro::APIClient> client(const pavro::RelayRecord& relay, const QString& key,
                                         const QString& output_dir, std::optional<int>) {
    // Only base_url is read from the record, and a missing one gives an empty base; other paths,
    // headers and timeouts keep the constructor's defaults.
    return std::make_unique<ModuleClient>(QString::fromStdString(relay.value("base_url", "")), key,
                                          output_dir);
}

// Nothing refers to this function when PAVRO_MODULE_LACKS_ENTRY is defined, so the attribute
// prevents an unused-function warning there.
[[maybe_unused]] QString collect_url(const QString& platform, const QString& source) {
    return QStringLiteral("module://%1/%2").arg(platform, source);
}

#ifdef PAVRO_MODULE_LACKS_ENTRY
const pavro::BackendEntries ENTRIES{catalog, client, nullptr};
#else
const pavro::BackendEntries ENTRIES{catalog, client, collect_url};
#endif

}  // namespace

extern "C" Q_DECL_EXPORT const pavro::BackendEntries* pavro_backend_external() {
    return &ENTRIES;
}
