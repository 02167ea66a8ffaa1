// Wall time of the image-to-text job: the real image_to_text ("AI图生文") on
// 200 images with 5 threads, against a fake relay in a child process that
// answers every vision request after 250 ms, once into a new table and once
// into a table that already holds 20,000 rows (the table is rewritten after
// every image, so its size is part of the cost).
//
// Reference: the ideal, ceil(200 / 5) x 250 ms (the relay's delay with
// perfect overlap). The two cases alternate (the order flips every run) and
// each goal is judged on the median of its runs; every run starts from fresh
// inputs and table and is checked for 200 new rows and 200 moved images.
//
// Usage: bench_image_to_text [--runs N] [--quick] [--images N] [--rows N]
//        (3 runs, 200 images, 20,000 existing rows)
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <cmath>
#include <cstdio>
#include <vector>

#include "bench/bench_job.h"
#include "bench/bench_support.h"
#include "desktop_app/tools/image_text_table.h"
#include "desktop_app/tools/image_to_text.h"
#include "desktop_app/tools/tool_support.h"

namespace {

constexpr int THREADS = 5;
constexpr auto RELAY_DELAY = std::chrono::milliseconds(250);
constexpr double GOAL_NEW = 1.10;
constexpr double GOAL_LARGE = 1.15;

std::string vision_answer() {
    nlohmann::ordered_json message;
    message["role"] = "assistant";
    message["content"] =
        "标题：北欧风陶瓷马克杯 大容量 办公室咖啡杯\n描述：简约线条，釉面光滑，适合日常使用，"
        "可微波加热，送礼自用皆宜。";
    nlohmann::ordered_json body;
    body["choices"] = nlohmann::ordered_json::array({nlohmann::ordered_json{{"message", message}}});
    return body.dump();
}

QByteArray small_png() {
    QImage image(96, 96, QImage::Format_RGB32);
    image.fill(QColor(60, 140, 200));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return png;
}

// A table as the job writes it, holding `rows` earlier results.
QByteArray existing_table(int rows) {
    QByteArray text = QByteArrayLiteral("\xEF\xBB\xBF") +
                      pavro::csv_row({QString::fromUtf16(pavro::IMAGE_TO_TEXT_NAME_COLUMN),
                                      QString::fromUtf16(pavro::IMAGE_TO_TEXT_RESULT_COLUMN)});
    for (int k = 1; k <= rows; ++k) {
        text += pavro::csv_row(
            {QStringLiteral("earlier_%1").arg(k, 5, 10, QChar(u'0')),
             QStringLiteral("标题：第 %1 款陶瓷马克杯 描述：简约线条，釉面光滑，适合日常使用。")
                 .arg(k)});
    }
    return text;
}

struct Case {
    Case(const char* label, int existing, double target)
        : name(label), rows(existing), goal(target) {}
    const char* name;
    int rows;  // existing rows in the table
    double goal;
    std::vector<double> walls;
    bool complete = true;
};

}  // namespace

int main(int argc, char** argv) {
    const int runs = bench::runs_option(argc, argv, 3);
    const int images = std::max(1, bench::int_option(argc, argv, "images", 200));
    const int rows = std::max(0, bench::int_option(argc, argv, "rows", 20000));
    bench::LoopbackServer relay({{"POST", "/v1/chat/completions", false, RELAY_DELAY,
                                  "application/json", vision_answer()}});
    if (!relay.ok()) {
        std::fprintf(stderr, "cannot start the fake relay\n");
        return 1;
    }
    QTemporaryDir work;
    const QDir root(work.path());
    const QString input = root.filePath(QStringLiteral("images"));
    const QString done = QDir(input).filePath(QStringLiteral("已读取"));
    const QString table = root.filePath(QStringLiteral("tables/图生文结果.csv"));
    const QByteArray png = small_png();
    const QByteArray large_table = existing_table(rows);
    pavro::RelayRecord record = pavro::RelayRecord::object();
    record["base_url"] = relay.url(QStringLiteral("/v1")).toStdString();
    record["chat_model"] = "gpt-4o-mini";

    const double ideal = std::ceil(static_cast<double>(images) / THREADS) *
                         std::chrono::duration<double>(RELAY_DELAY).count();
    std::printf(
        "image-to-text: image_to_text on %d images, %d threads, relay in a child process "
        "answering after %d ms; ideal %.3f s; a new table and one of %d rows (%.1f MB); %d runs\n",
        images, THREADS, static_cast<int>(RELAY_DELAY.count()), ideal, rows,
        static_cast<double>(large_table.size()) / 1e6, runs);

    Case fresh("new table", 0, GOAL_NEW), large("existing table", rows, GOAL_LARGE);
    const auto run_case = [&](Case& c) {
        bench::fresh_folder(input);
        for (int k = 1; k <= images; ++k) {
            bench::write_file(
                QDir(input).filePath(QStringLiteral("mug_%1.png").arg(k, 4, 10, QChar(u'0'))), png);
        }
        QFile::remove(table);
        if (c.rows > 0) {
            bench::write_file(table, large_table);
        }
        bench::BenchJob job(QStringLiteral("AI图生文"), root.filePath(QStringLiteral("output")));
        job.use_relay(record, QStringLiteral("sk-bench"));
        QString result;
        bool ok = true;
        const auto start = bench::Clock::now();
        try {
            result = pavro::image_to_text(
                job, pavro::FieldValues{{QStringLiteral("input"), input},
                                        {QStringLiteral("output"), table},
                                        {QStringLiteral("threads"), QString::number(THREADS)},
                                        {QStringLiteral("chat_model"), QString()},
                                        {QStringLiteral("prompt"),
                                         QStringLiteral("为这张商品图写一个标题和一段描述")}});
        } catch (const std::exception& error) {
            ok = false;
            result = QString::fromUtf8(error.what());
        }
        const double wall = bench::seconds_since(start);
        c.walls.push_back(wall);
        pavro::ImageToTextTable written(table);
        std::size_t table_rows = 0;
        try {
            written.load();
            table_rows = written.rows().size();
        } catch (const std::exception&) {
        }
        const qsizetype moved = bench::file_count(done);
        const bool whole = ok && job.demos == 0 && moved == images &&
                           table_rows == static_cast<std::size_t>(images + c.rows);
        c.complete = c.complete && whole;
        std::printf("  %-15s %.3f s = %.3fx ideal, %zu rows, %lld images moved%s%s\n", c.name, wall,
                    wall / ideal, table_rows, static_cast<long long>(moved), whole ? "" : "; ",
                    whole ? "" : result.left(200).toStdString().c_str());
    };
    for (int run = 0; run < runs; ++run) {
        std::printf(" run %d\n", run + 1);
        if (run % 2 == 0) {
            run_case(fresh);
            run_case(large);
        } else {
            run_case(large);
            run_case(fresh);
        }
    }

    bool complete = true;
    for (Case* c : {&fresh, &large}) {
        const double ratio = bench::median(c->walls) / ideal;
        std::printf("  %-15s median %.3f s = %.3fx ideal (goal <= %.2fx: %s)\n", c->name,
                    bench::median(c->walls), ratio, c->goal, ratio <= c->goal ? "met" : "NOT met");
        const std::string name =
            c->rows == 0 ? bench::format("image-to-text (%d images, %d threads, %d ms)", images,
                                         THREADS, static_cast<int>(RELAY_DELAY.count()))
                         : bench::format("image-to-text, existing %d-row table", c->rows);
        bench::summary(name,
                       bench::format("ideal ceil(%d/%d) x %d ms", images, THREADS,
                                     static_cast<int>(RELAY_DELAY.count())),
                       bench::format("<= %.2fx ideal", c->goal),
                       bench::format("%.2fx%s", ratio, c->complete ? "" : " incomplete"),
                       c->complete && ratio <= c->goal);
        complete = complete && c->complete;
    }
    return complete ? 0 : 1;
}
