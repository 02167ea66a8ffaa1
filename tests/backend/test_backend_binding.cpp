// Start-up binds the three backend entries together: the built-in ones, or
// those of a module "backend" beside the executable.
#include "backend/backend.h"
#include "backend/errors.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace pavro;

namespace {

// Checks how choose_backend decides what backend() returns for the whole process: the built-in
// entries for a folder without a module, the module's entries when one lies there, and an
// OperationFailed when the module cannot be used. place_module copies a test module into a
// temporary folder under the name that choose_backend looks for. Because the binding outlives a
// test, the fixture chooses again from an empty folder after each one.
QString place_module(const QTemporaryDir& dir, const QString& module_file) {
    const QString target = QDir(dir.path()).filePath(external_backend_file_name());
    EXPECT_TRUE(QFile::copy(module_file, target));
    return target;
}

class BackendBinding : public ::testing::Test {
  protected:
    void TearDown() override {
        QTemporaryDir empty;
        choose_backend(empty.path());
    }
};

}  // namespace

TEST_F(BackendBinding, WithoutAModuleTheBuiltInEntriesAreBound) {
    QTemporaryDir base;
    choose_backend(base.path());
    // Compares addresses: the very same object must be bound, not one that behaves alike.
    EXPECT_EQ(&backend(), &builtin_backend());
    EXPECT_TRUE(external_backend_path(base.path()).isEmpty());
}

TEST_F(BackendBinding, AModuleBesideTheExecutableReplacesAllThreeEntries) {
    QTemporaryDir base;
    place_module(base, QStringLiteral(PAVRO_GOOD_MODULE));
    choose_backend(base.path());
    // Stops the test here if the module was not bound, since the checks below would then run
    // against the built-in entries.
    ASSERT_NE(&backend(), &builtin_backend());

    EXPECT_EQ(backend().build_collect_url(QStringLiteral("Pinterest"), QStringLiteral("cat")),
              QStringLiteral("module://Pinterest/cat"));

    RelayRecord relay = {{"base_url", "http://127.0.0.1:9/v1"}};
    // client and catalog are destroyed when the test body ends, before TearDown binds the built-in
    // entries again.
    auto client = backend().api_client(relay, QStringLiteral("k"), base.path(), std::nullopt);
    EXPECT_EQ(client->list_models(), QStringList{QStringLiteral("module-model")});

    auto catalog =
        backend().relay_catalog(QDir(base.path()).filePath(QStringLiteral("relays.json")));
    const auto relays = catalog->list();
    // front() on an empty list is undefined, so an empty one has to end the test.
    ASSERT_FALSE(relays.empty());
    // The default is false, so a record without the key fails the check instead of throwing.
    EXPECT_EQ(relays.front().value("from_module", false), true);
}

TEST_F(BackendBinding, ABrokenModuleEndsStartUpWithAClearMessage) {
    struct Case {
        const char* what;
        std::function<void(const QTemporaryDir&)> prepare;
        QString expected;
    };
    const std::vector<Case> cases = {
        {"a module that lacks an entry",
         [](const QTemporaryDir& d) { place_module(d, QStringLiteral(PAVRO_LACKING_MODULE)); },
         QStringLiteral("缺少入口")},
        {"a file that is no loadable module",
         [](const QTemporaryDir& d) {
             // The file closes when the lambda returns, so its text is written out before
             // choose_backend tries to load it.
             QFile f(QDir(d.path()).filePath(external_backend_file_name()));
             ASSERT_TRUE(f.open(QIODevice::WriteOnly));
             f.write("not a shared library");
         },
         QStringLiteral("无法加载外部后端模块")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir base;
        c.prepare(base);
        try {
            choose_backend(base.path());
            ADD_FAILURE() << "no error";
        } catch (const OperationFailed& e) {
            EXPECT_TRUE(e.message().contains(c.expected)) << e.what();
            EXPECT_TRUE(e.message().contains(external_backend_file_name())) << e.what();
        }
        // A failed choice must leave the built-in entries bound, not a half-loaded module.
        EXPECT_EQ(&backend(), &builtin_backend());
    }
}
