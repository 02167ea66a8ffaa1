// Binding of the backend entry points; see backend.h.
#include "backend/backend.h"

#include "backend/collect_url.h"
#include "backend/errors.h"

#include <QDir>
#include <QFileInfo>
#include <QLibrary>

#include <atomic>

namespace pavro {

namespace {

// Decides which table of three function pointers callers get from backend(): the built-in one or
// that of a module found in a given folder. choose_backend locates the file, loads it, asks its
// exported function for a table and swaps the shared pointer only once all three entries are
// present. The pointer starts at the built-in table, so backend() works even before any choice is
// made.
std::unique_ptr<RelayCatalog> builtin_relay_catalog(const QString& path) {
    return std::make_unique<RelayCatalog>(path);
}

std::unique_ptr<APIClient> builtin_api_client(const RelayRecord& relay, const QString& api_key,
                                              const QString& output_dir,
                                              std::optional<int> timeout_cap) {
    return APIClient::from_relay(relay, api_key, output_dir, timeout_cap);
}

QString builtin_build_collect_url(const QString& platform, const QString& source) {
    return build_collect_url(platform, source);
}

// Filled by position, so the order must follow the fields of BackendEntries.
const BackendEntries BUILTIN{builtin_relay_catalog, builtin_api_client, builtin_build_collect_url};

// Written once on the UI thread before any other thread exists.
std::atomic<const BackendEntries*> g_bound{&BUILTIN};

}  // namespace

const BackendEntries& builtin_backend() {
    return BUILTIN;
}

const BackendEntries& backend() {
    return *g_bound.load();
}

QString external_backend_file_name() {
#ifdef _WIN32
    return QStringLiteral("backend.dll");
#elif defined(__APPLE__)
    return QStringLiteral("libbackend.dylib");
#else
    return QStringLiteral("libbackend.so");
#endif
}

QString external_backend_path(const QString& base_dir) {
    const QString path = QDir(base_dir).filePath(external_backend_file_name());
    // A folder that happens to bear the module's name does not count.
    return QFileInfo(path).isFile() ? path : QString();
}

void choose_backend(const QString& base_dir) {
    const QString path = external_backend_path(base_dir);
    if (path.isEmpty()) {
        // Stored explicitly, so a call that finds no module also undoes an earlier external
        // binding.
        g_bound.store(&BUILTIN);
        return;
    }
    // The module stays loaded for the life of the process.
    auto* library = new QLibrary(path);
    if (!library->load()) {
        // Read before the delete, since the text comes from the library object.
        const QString reason = library->errorString();
        delete library;
        throw OperationFailed(QStringLiteral("无法加载外部后端模块 %1：%2")
                                  .arg(QDir::toNativeSeparators(path), reason));
    }
    auto entry =
        reinterpret_cast<ExternalBackendFunction>(library->resolve(EXTERNAL_BACKEND_SYMBOL));
    // A missing symbol and a function that returns null both end as a null table, which the next
    // test rejects before it looks at the fields.
    const BackendEntries* entries = entry != nullptr ? entry() : nullptr;
    if (entries == nullptr || entries->relay_catalog == nullptr || entries->api_client == nullptr ||
        entries->build_collect_url == nullptr) {
        // Deleting a QLibrary does not unload the module, so this is done first. `entries` may
        // point into the module and must not be used afterwards.
        library->unload();
        delete library;
        throw OperationFailed(
            QStringLiteral(
                "外部后端模块 %1 缺少入口（需要 RelayCatalog、APIClient 和 build_collect_url）")
                .arg(QDir::toNativeSeparators(path)));
    }
    // Reached only with a complete table; the failures above throw first and leave the former
    // binding in force.
    g_bound.store(entries);
}

}  // namespace pavro
