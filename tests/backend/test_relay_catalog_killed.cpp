// The relay catalog rewritten and killed at random moments: the file always
// reads back as the catalog before or after the save, never a broken one
// that would stop the next start.
#include "backend/relay_catalog.h"
#include "tests/support/kill_trials.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QTemporaryDir>

#include <chrono>

namespace pavro {
namespace {

using namespace std::chrono_literals;

using testing::read_all;

// Two saves that differ in one name give the only two contents the file may hold, and their bytes
// are kept before the killing starts. testing::kill_during then repeats a save that switches
// between these names, while its check compares the file byte for byte with both and opens a new
// catalog on it. A cut-off or mixed file would match neither.
TEST(RelayCatalogKilled, TheFileIsTheCatalogBeforeOrAfterTheSave) {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("config/relays.json"));
    RelayRecord long_headers = RelayRecord::object();
    for (int i = 0; i < 2000; ++i) {
        // Two thousand headers with non-ASCII values make the saved record large, so that writing
        // it takes longer and covers more than plain ASCII.
        long_headers["X-Header-" + std::to_string(i)] = "值 " + std::to_string(i);
    }
    {
        RelayCatalog catalog(path);
        catalog.save(std::nullopt, QStringLiteral("大中转"),
                     QStringLiteral("https://relay.test/v1"), QStringLiteral("gpt-4o-mini"),
                     QStringLiteral("gpt-image-1"), 120, long_headers);
    }
    RelayCatalog catalog(path);
    const RelayId changed = catalog.list().back().at("id").get<RelayId>();
    catalog.save(changed, QStringLiteral("旧名字"), QStringLiteral("https://relay.test/v1"),
                 QStringLiteral("gpt-4o-mini"), QStringLiteral("gpt-image-1"));
    const QByteArray before = read_all(path);
    catalog.save(changed, QStringLiteral("新名字"), QStringLiteral("https://relay.test/v1"),
                 QStringLiteral("gpt-4o-mini"), QStringLiteral("gpt-image-1"));
    const QByteArray after = read_all(path);
    ASSERT_NE(before, after);

    bool flip = false;
    testing::kill_during(
        30, 20ms,
        [&] {
            // Toggled before use, so successive saves in one process write 旧名字, then 新名字, and so
            // on.
            flip = !flip;
            catalog.save(changed, flip ? QStringLiteral("旧名字") : QStringLiteral("新名字"),
                         QStringLiteral("https://relay.test/v1"), QStringLiteral("gpt-4o-mini"),
                         QStringLiteral("gpt-image-1"));
        },
        [&](int) {
            const QByteArray now = read_all(path);
            EXPECT_TRUE(now == before || now == after) << now.size() << " bytes";
            EXPECT_NO_THROW(RelayCatalog{path});
        });
}

}  // namespace
}  // namespace pavro
