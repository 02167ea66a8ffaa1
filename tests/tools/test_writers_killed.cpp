// Each writer of a user's file, killed at a random moment of its rewrite a few
// dozen times: the file is always the old version or the new one, whole.
#include "desktop_app/tools/collect_images.h"
#include "desktop_app/tools/convert_images.h"
#include "desktop_app/tools/generate_images.h"
#include "desktop_app/tools/image_text_table.h"
#include "desktop_app/tools/tool_support.h"
#include "desktop_app/tools/tro_scan.h"
#include "tests/support/kill_trials.h"
#include "tests/support/relay_fixture.h"
#include "tests/tools/file_fault_cases.h"
#include "tests/tools/test_collect_images_fixture.h"

#include <gtest/gtest.h>

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace pavro {
namespace {

using namespace std::chrono_literals;
using test_support::RecordingJob;

constexpr int TRIALS = 30;

using testing::read_all;

// A PNG of random pixels (large: it barely compresses), different per seed.
QByteArray noise_png(int side, quint32 seed) {
    QImage noise(side, side, QImage::Format_RGB32);
    QRandomGenerator random(seed);
    for (int y = 0; y < noise.height(); ++y) {
        for (int x = 0; x < noise.width(); ++x) {
            noise.setPixel(x, y, random.generate());
        }
    }
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    noise.save(&buffer, "PNG");
    return png;
}

// Checks that every image of `folder` is one of the images served, whole (the
// bytes `served_for` gives for its name), and decodes; the only other entries
// are the hidden temporary files of killed writes, and none is left when
// `after_next_run` is set (the collection's own record aside).
// Trials only add images, so an image found whole is read again only when its
// file changed (another inode, size or time), and each served image is decoded
// once: reading and decoding every image after every trial made the trials
// quadratic in their number.
class WholeImages {
  public:
    WholeImages(QString folder, std::function<QByteArray(const QString&)> served_for)
        : _folder(std::move(folder)), _served_for(std::move(served_for)) {}

    void check(bool after_next_run) {
        for (const QString& name : test_support::all_entries(_folder)) {
            if (name == QStringLiteral(".pavro_collect.txt") ||
                (!after_next_run && name == QStringLiteral(".pavro_collect.journal"))) {
                continue;
            }
            if (name.startsWith(u'.')) {
                EXPECT_FALSE(after_next_run) << "left behind: " << name.toStdString();
                EXPECT_TRUE(name.endsWith(QStringLiteral(".tmp"))) << name.toStdString();
                continue;
            }
            const QString path = QDir(_folder).filePath(name);
            const Stamp stamp = stamp_of(path);
            const auto seen = _whole.find(name);
            if (seen != _whole.end() && seen->second == stamp) {
                continue;
            }
            const QByteArray bytes = read_all(path);
            const QByteArray served = _served_for(name);
            ASSERT_FALSE(served.isEmpty()) << "unexpected entry " << name.toStdString();
            EXPECT_EQ(bytes.size(), served.size()) << name.toStdString();
            if (bytes != served) {
                ADD_FAILURE() << "not the served bytes: " << name.toStdString();
                continue;
            }
            if (_decoded.insert(served.constData()).second) {
                EXPECT_FALSE(QImage::fromData(served, "PNG").isNull()) << name.toStdString();
            }
            _whole[name] = stamp;
        }
    }

  private:
    struct Stamp {
        ino_t inode = 0;
        off_t size = -1;
        long long seconds = 0;
        long nanoseconds = 0;
        bool operator==(const Stamp&) const = default;
    };

    static Stamp stamp_of(const QString& path) {
        struct stat info {};
        if (::stat(QFile::encodeName(path).constData(), &info) != 0) {
            return {};
        }
        return {info.st_ino, info.st_size, info.st_mtim.tv_sec, info.st_mtim.tv_nsec};
    }

    QString _folder;
    std::function<QByteArray(const QString&)> _served_for;
    std::map<QString, Stamp> _whole;
    std::set<const char*> _decoded;
};

// Kills `run`, given a fake server that `serve` set up, at random moments of
// its work and calls `check(false)` after each kill; then runs it once to its
// end and calls `check(true)`.
void kill_while_serving(const std::function<void(bool after_next_run)>& check,
                        const std::function<void(test_support::FakeHttpServer&)>& serve,
                        const std::function<void(test_support::FakeHttpServer&)>& run) {
    // Each forked child starts its own server on its first round: this
    // process must have one thread while it forks.
    std::optional<test_support::FakeHttpServer> child_server;
    testing::kill_during(
        TRIALS, 150ms,
        [&] {
            if (!child_server) {
                child_server.emplace();
                serve(*child_server);
            }
            run(*child_server);
        },
        [&](int) { check(false); });

    test_support::FakeHttpServer server;
    serve(server);
    run(server);
    check(true);
}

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

// A TRO scan with AI reviews, killed at random moments: once the scan has
// begun its report is there and whole (the header and whole rows, each the
// row of its entry, in entry order), and it lacks at most the rows of the
// last interval of its pace. The scan's time here is its own: one second per
// row done, a new version of the report every three; the rows done are
// counted in a file of their own, one byte each, as they end.
TEST(WritersKilled, ATroReportIsWholeAndLacksOnlyTheLastRows) {
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("in"));
    const QString out = dir.filePath(QStringLiteral("out"));
    const QString progress = dir.filePath(QStringLiteral("rows-done"));
    QDir().mkpath(in);
    for (int i = 0; i < 80; ++i) {
        QFile file(QDir(in).filePath(QStringLiteral("Disney_%1.png").arg(i)));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    QByteArray expected = "\xEF\xBB\xBF" + csv_row(TRO_REPORT_HEADER);
    std::vector<qsizetype> ends{expected.size()};  // where the report ends after each row
    for (const QString& entry : tro_entries(in)) {
        expected += csv_row({QDir::toNativeSeparators(entry), "高风险", "disney", "未发现明显风险",
                             "精确", QFileInfo(entry).fileName().left(6)});
        ends.push_back(expected.size());
    }

    class ReviewingJob : public RecordingJob {
      public:
        ReviewingJob(const QString& out, test_support::FakeHttpServer& server, QString progress)
            : RecordingJob(QStringLiteral("TRO检测"), out),
              _server(server),
              _progress(std::move(progress)) {}
        JobApi api() override {
            JobApi result;
            result.relay =
                nlohmann::ordered_json{{"base_url", _server.url("/v1")}, {"timeout", 10}};
            result.client =
                APIClient::from_relay(result.relay, QStringLiteral("sk-test"), output_dir());
            return result;
        }
        void ui_status(const QString& text, int value) override {
            RecordingJob::ui_status(text, value);
            ++rows_done;
            QFile file(_progress);
            if (file.open(QIODevice::Append | QIODevice::Unbuffered)) {
                file.write("+");
            }
        }
        std::atomic<int> rows_done{0};

      private:
        test_support::FakeHttpServer& _server;
        QString _progress;
    };
    constexpr int INTERVAL_ROWS = 3;
    std::optional<test_support::FakeHttpServer> child_server;
    testing::kill_during(
        TRIALS, 150ms,
        [&] {
            child_server.emplace();
            test_support::FakeReply answer = test_support::FakeReply::json(
                R"({"choices": [{"message": {"content": "未发现明显风险"}}]})");
            answer.delay = 3ms;
            child_server->on("POST", "/v1/chat/completions", answer);
            ReviewingJob job(out, *child_server, progress);
            TroReportPacing pacing;
            pacing.interval = std::chrono::seconds(INTERVAL_ROWS);
            pacing.now = [&job] {
                return std::chrono::steady_clock::time_point(std::chrono::seconds(job.rows_done));
            };
            tro_scan_paced(job,
                           FieldValues{{QStringLiteral("input"), in},
                                       {QStringLiteral("output"), out},
                                       {QStringLiteral("prompt"), QStringLiteral("Disney, Nike")}},
                           pacing);
            // A scan that ends before the kill waits for it.
            for (;;) {
                ::pause();
            }
        },
        [&](int) {
            const QByteArray marks = read_all(progress);
            const qsizetype done = marks == "<missing>" ? 0 : marks.size();
            const QStringList reports =
                QDir(out).entryList({QStringLiteral("TRO检测_*.csv")}, QDir::Files);
            ASSERT_LE(reports.size(), 1);
            if (reports.isEmpty()) {
                EXPECT_EQ(done, 0) << "rows done, but no report";
                return;
            }
            const QByteArray report = read_all(QDir(out).filePath(reports.first()));
            const auto whole = std::find(ends.begin(), ends.end(), report.size());
            ASSERT_NE(whole, ends.end()) << "a report of " << report.size() << " bytes";
            EXPECT_EQ(report, expected.left(report.size()));
            const auto rows = static_cast<qsizetype>(whole - ends.begin());
            EXPECT_GE(rows, done - INTERVAL_ROWS) << done << " rows done";
            EXPECT_LE(rows, done + 1) << done << " rows done";
            QDir(out).removeRecursively();
            QFile::remove(progress);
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

// Collected images are published whole under a free name: a kill while the
// pool writes leaves collect_{nnnn}[_k].png files that are each one of the
// served images, never an empty or partial one, and the next run removes
// the temporary files of the killed writes.
TEST(WritersKilled, EveryCollectedImageIsWhole) {
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("out"));
    std::vector<QByteArray> served;
    for (quint32 k = 1; k <= 4; ++k) {
        served.push_back(noise_png(300, k));
    }
    const auto serve = [&served](test_support::FakeHttpServer& server) {
        std::string html = "<html><body>";
        for (std::size_t k = 1; k <= served.size(); ++k) {
            const std::string path = "/img/" + std::to_string(k) + ".png";
            html += "<img src=\"" + path + "\">";
            server.on("GET", path, test_support::image(served[k - 1].toStdString(), "image/png"));
        }
        server.on("GET", "/page.html", test_support::page(html + "</body></html>"));
    };
    const auto collect = [&out](const test_support::FakeHttpServer& server) {
        RecordingJob job(QStringLiteral("通用采集"), out);
        collect_images(job, FieldValues{{QStringLiteral("source"), server.qurl("/page.html")},
                                        {QStringLiteral("output"), out},
                                        {QStringLiteral("count"), QStringLiteral("100")},
                                        {QStringLiteral("threads"), QStringLiteral("4")},
                                        {QStringLiteral("skip_collected"), QStringLiteral("否")}});
    };
    static const QRegularExpression NAME(QStringLiteral(R"(^collect_000(\d)(_\d+)?\.png$)"));
    const auto served_for = [&served](const QString& name) {
        const QRegularExpressionMatch match = NAME.match(name);
        const int k = match.hasMatch() ? match.captured(1).toInt() : 0;
        return k >= 1 && k <= static_cast<int>(served.size()) ? served[k - 1] : QByteArray();
    };
    WholeImages images(out, served_for);
    kill_while_serving([&images](bool after) { images.check(after); }, serve, collect);
}

// A collection killed again and again, each run resuming with skipping on:
// whenever it is killed, at the end of its run or at any moment before, no
// image is in the folder twice, and once a run ends the folder holds every
// served image exactly once.
TEST(WritersKilled, AResumedCollectionSavesNoImageTwice) {
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("out"));
    constexpr int IMAGES = 24;
    std::map<QByteArray, int> served;  // bytes -> image number
    for (int k = 1; k <= IMAGES; ++k) {
        served.emplace(noise_png(24, static_cast<quint32>(100 + k)), k);
    }
    ASSERT_EQ(served.size(), std::size_t{IMAGES});
    const auto serve = [&served](test_support::FakeHttpServer& server) {
        std::string html = "<html><body>";
        for (const auto& [bytes, k] : served) {
            const std::string path = "/img/" + std::to_string(k) + ".png";
            html += "<img src=\"" + path + "\">";
            test_support::FakeReply reply = test_support::image(bytes.toStdString(), "image/png");
            reply.delay = 25ms;  // a run takes longer than the shortest kills
            server.on("GET", path, reply);
        }
        server.on("GET", "/page.html", test_support::page(html + "</body></html>"));
    };
    const auto collect = [&out](const test_support::FakeHttpServer& server) {
        RecordingJob job(QStringLiteral("通用采集"), out);
        collect_images(job, FieldValues{{QStringLiteral("source"), server.qurl("/page.html")},
                                        {QStringLiteral("output"), out},
                                        {QStringLiteral("threads"), QStringLiteral("6")},
                                        {QStringLiteral("skip_collected"), QStringLiteral("是")}});
    };
    const auto check = [&](bool after_next_run) {
        std::map<int, QStringList> found;  // image number -> files holding it
        for (const QString& name : QDir(out).entryList(QDir::Files, QDir::Name)) {
            const auto image = served.find(read_all(QDir(out).filePath(name)));
            ASSERT_NE(image, served.end()) << "not a served image: " << name.toStdString();
            found[image->second].append(name);
        }
        for (const auto& [k, names] : found) {
            EXPECT_EQ(names.size(), 1)
                << "image " << k << " saved as " << names.join(u' ').toStdString();
        }
        if (after_next_run) {
            EXPECT_EQ(found.size(), std::size_t{IMAGES});
        }
    };
    kill_while_serving(check, serve, collect);
}

// The same for generated images, which the relay client publishes as
// image_{stamp}_{n}[_k].png.
TEST(WritersKilled, EveryGeneratedImageIsWhole) {
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("out"));
    const QByteArray served = noise_png(400, 9);
    class RelayJob : public RecordingJob {
      public:
        RelayJob(const QString& out, test_support::FakeHttpServer& server)
            : RecordingJob(QStringLiteral("文本生图"), out), _server(server) {}
        JobApi api() override {
            JobApi result;
            result.relay =
                nlohmann::ordered_json{{"base_url", _server.url("/v1")}, {"timeout", 10}};
            result.client =
                APIClient::from_relay(result.relay, QStringLiteral("sk-test"), output_dir());
            return result;
        }

      private:
        test_support::FakeHttpServer& _server;
    };
    const auto serve = [&served](test_support::FakeHttpServer& server) {
        server.on("POST", "/v1/images/generations",
                  test_support::FakeReply::json(test_support::b64_answer({served})));
    };
    const auto generate = [&out](test_support::FakeHttpServer& server) {
        RelayJob job(out, server);
        generate_images(job, FieldValues{{QStringLiteral("output"), out},
                                         {QStringLiteral("prompt"), QStringLiteral("a cat")},
                                         {QStringLiteral("n"), QStringLiteral("3")},
                                         {QStringLiteral("threads"), QStringLiteral("3")}});
    };
    static const QRegularExpression NAME(
        QStringLiteral(R"(^image_\d{8}_\d{6}_\d{6}_1(_\d+)?\.png$)"));
    const auto served_for = [&served](const QString& name) {
        return NAME.match(name).hasMatch() ? served : QByteArray();
    };
    WholeImages images(out, served_for);
    kill_while_serving([&images](bool after) { images.check(after); }, serve, generate);
}

}  // namespace
}  // namespace pavro
