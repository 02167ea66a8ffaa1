// The collection job builds its search address through the bound backend
// entry, so an external backend module replaces it for the tool as well.
#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

#include "backend/backend.h"
#include "desktop_app/tools/collect_images.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/gtest_qt.h"
#include "tests/tools/test_collect_images_fixture.h"

using namespace pavro;
using namespace pavro::test_support;

TEST(CollectImagesBackend, SearchAddressComesFromTheBoundEntry) {
    // Should the tool bypass the bound entry, the built-in one would aim at
    // the platform's real site: send any such request to a dead local port.
    const QByteArray dead = QByteArray("http://127.0.0.1:") + QByteArray::number(closed_port());
    for (const char* name :
         {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) {
        qputenv(name, dead);
    }
    qunsetenv("no_proxy");
    qunsetenv("NO_PROXY");

    // The module's builder answers "module://{platform}/{source}", which is not
    // a web address: the job runs its demonstration instead of a request.
    choose_backend(QFileInfo(QStringLiteral(PAVRO_GOOD_MODULE)).absolutePath());
    QTemporaryDir home;
    RecordingJob job(QStringLiteral("Pinterest"), home.path());
    const QString result = collect_images(
        job,
        FieldValues{{QStringLiteral("source"), QStringLiteral("cat mug")},
                    {QStringLiteral("output"), QDir(home.path()).filePath(QStringLiteral("o"))},
                    {QStringLiteral("count"), QStringLiteral("3")},
                    {QStringLiteral("threads"), QStringLiteral("2")}});
    choose_backend(home.path());  // no module there: the built-in entries again

    EXPECT_EQ(job.demos(), QStringList{QStringLiteral("图片采集")});
    EXPECT_EQ(result, QStringLiteral("演示任务完成；配置真实中转与 API Key 后将调用实际接口。"));
    EXPECT_EQ(&backend(), &builtin_backend());
}
