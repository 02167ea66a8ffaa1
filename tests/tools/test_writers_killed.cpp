// Each writer of a user's file, killed at a random moment of its rewrite a few
// dozen times: the file is always the old version or the new one, whole.
#include "desktop_app/tools/convert_images.h"
#include "desktop_app/tools/generate_images.h"
#include "desktop_app/tools/image_text_table.h"
#include "desktop_app/tools/tro_scan.h"
#include "tests/support/kill_trials.h"
#include "tests/tools/test_collect_images_fixture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImage>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <chrono>

namespace pavro {
namespace {

using namespace std::chrono_literals;
using test_support::RecordingJob;

constexpr int TRIALS = 30;

using testing::read_all;

TEST(WritersKilled, ThePromptDocumentIsOldOrNew) {
    QTemporaryDir dir;
    const QString document = dir.filePath(QStringLiteral("提示词.txt"));
    QStringList pending, marked;
    for (int i = 0; i < 2000; ++i) {
        pending << QStringLiteral("一只猫在窗台上晒太阳，第 %1 张").arg(i);
        marked << pending.back() + QStringLiteral(" ") + PROMPT_DONE_MARK;
    }
    const QByteArray marked_bytes = _write_prompt_progress(document, marked);
    const QByteArray pending_bytes = _write_prompt_progress(document, pending);
    bool flip = false;
    testing::kill_during(
        TRIALS, 20ms,
        [&] {
            flip = !flip;
            _write_prompt_progress(document, flip ? marked : pending);
        },
        [&](int) {
            const QByteArray now = read_all(document);
            EXPECT_TRUE(now == pending_bytes || now == marked_bytes) << now.size() << " bytes";
        });
}

TEST(WritersKilled, TheImageToTextTableIsOldOrNew) {
    QTemporaryDir dir;
    const QString target = dir.filePath(QStringLiteral("图生文结果.csv"));
    ImageToTextTable table(target);
    for (int i = 0; i < 3000; ++i) {
        table.record_table_row(
            QStringLiteral("图片%1").arg(i),
            QStringLiteral("标题：蓝色陶瓷杯\n描述：适合办公室，编号 %1").arg(i));
    }
    table.record_table_row(QStringLiteral("最后"), QStringLiteral("旧"));
    table.write_table();
    const QByteArray old_bytes = read_all(target);
    table.record_table_row(QStringLiteral("最后"), QStringLiteral("新"));
    table.write_table();
    const QByteArray new_bytes = read_all(target);
    bool flip = false;
    testing::kill_during(
        TRIALS, 20ms,
        [&] {
            flip = !flip;
            table.record_table_row(QStringLiteral("最后"),
                                   flip ? QStringLiteral("旧") : QStringLiteral("新"));
            table.write_table();
        },
        [&](int) {
            const QByteArray now = read_all(target);
            EXPECT_TRUE(now == old_bytes || now == new_bytes) << now.size() << " bytes";
        });
}

TEST(WritersKilled, EveryTroReportIsWhole) {
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("in"));
    const QString out = dir.filePath(QStringLiteral("out"));
    QDir().mkpath(in);
    constexpr int FILES = 400;
    for (int i = 0; i < FILES; ++i) {
        QFile file(QDir(in).filePath(QStringLiteral("Disney_%1.png").arg(i)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    const FieldValues values{{QStringLiteral("input"), in},
                             {QStringLiteral("output"), out},
                             {QStringLiteral("prompt"), QStringLiteral("Disney, Nike")}};
    testing::kill_during(
        TRIALS, 40ms,
        [&] {
            RecordingJob job(QStringLiteral("TRO检测"), out);
            tro_scan(job, values);
        },
        [&](int) {
            for (const QString& name :
                 QDir(out).entryList({QStringLiteral("*.csv")}, QDir::Files)) {
                const QByteArray report = read_all(QDir(out).filePath(name));
                // The header and one row per file, each ended by CR LF.
                EXPECT_EQ(report.count("\r\n"), FILES + 1) << name.toStdString();
                EXPECT_TRUE(report.endsWith("\r\n")) << name.toStdString();
            }
        });
}

TEST(WritersKilled, AConvertedImageIsWholeOrAbsent) {
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("in"));
    const QString out = dir.filePath(QStringLiteral("out"));
    QDir().mkpath(in);
    QImage noise(1200, 1200, QImage::Format_RGB32);
    QRandomGenerator random(7);
    for (int y = 0; y < noise.height(); ++y) {
        for (int x = 0; x < noise.width(); ++x) {
            noise.setPixel(x, y, random.generate());
        }
    }
    ASSERT_TRUE(noise.save(QDir(in).filePath(QStringLiteral("a.png"))));
    const FieldValues values{{QStringLiteral("input"), in},
                             {QStringLiteral("output"), out},
                             {QStringLiteral("format"), QStringLiteral("jpg")}};
    RecordingJob first(QStringLiteral("格式转换"), out);
    convert_images(first, values);
    const QString converted = QDir(out).filePath(QStringLiteral("a.jpg"));
    const QByteArray whole = read_all(converted);
    ASSERT_GT(whole.size(), 1000);
    testing::kill_during(
        TRIALS, 150ms,
        [&] {
            RecordingJob job(QStringLiteral("格式转换"), out);
            convert_images(job, values);
        },
        [&](int) { EXPECT_EQ(read_all(converted), whole); });
}

}  // namespace
}  // namespace pavro
