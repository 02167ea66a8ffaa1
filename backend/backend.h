// The three backend entry points the program uses: the relay catalog, the
// relay client and the collect-URL builder. They are bound once at start-up,
// all three from the same place: the built-in backend, or an external module
// named "backend" beside the executable (backend.dll / libbackend.so) that
// exports `pavro_backend_external`, returning its BackendEntries.
#pragma once

#include "backend/api_client.h"
#include "backend/relay_catalog.h"

#include <QString>

#include <memory>
#include <optional>

namespace pavro {

struct BackendEntries {
    std::unique_ptr<RelayCatalog> (*relay_catalog)(const QString& path);
    std::unique_ptr<APIClient> (*api_client)(const RelayRecord& relay, const QString& api_key,
                                             const QString& output_dir,
                                             std::optional<int> timeout_cap);
    QString (*build_collect_url)(const QString& platform, const QString& source);
};

// What an external module exports under EXTERNAL_BACKEND_SYMBOL.
using ExternalBackendFunction = const BackendEntries* (*)();
inline constexpr const char* EXTERNAL_BACKEND_MODULE = "backend";
inline constexpr const char* EXTERNAL_BACKEND_SYMBOL = "pavro_backend_external";

const BackendEntries& builtin_backend();

// The entries in force (the built-in ones until choose_backend binds others).
const BackendEntries& backend();

// Binds the external module of `base_dir` when there is one, else the built-in
// backend. Throws OperationFailed when the module cannot be loaded or lacks
// one of the three entries; nothing is bound then.
void choose_backend(const QString& base_dir);

// The file name an external module has beside the executable on this system.
QString external_backend_file_name();

// The path of the external module in `base_dir`, or empty text when there is none.
QString external_backend_path(const QString& base_dir);

}  // namespace pavro
