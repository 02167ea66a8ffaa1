// The image-to-text job ("AI图生文", the real image_to_text), three ways:
//
// 1. Overlap: 200 images, 5 threads, against a fake relay in a child process
//    that answers every vision request after 250 ms, into a new table.
//    Reference: the ideal, ceil(200 / 5) x 250 ms. Goal <= 1.10x.
// 2. Scale: 2,000 images, 5 threads, against a relay that answers at once, so
//    that the job's own work sets the pace; once into an empty table and once
//    into a table of 100,000 earlier rows (about 9 MB). The time per image
//    runs from the first request to the end of the job (the table's reading
//    at the start is measured in 3). Reference: the empty table's time per
//    image in the same run. Goal <= 1.2x: a table rewritten per image would
//    make the large case many times slower.
// 3. Reading: ImageToTextTable::load of 100,000 rows against 10,000 rows, per
//    row. Reference: the 10,000-row table. Goal <= 1.2x (linear).
//
// The cases of 2 alternate (the order flips every run) and each goal is
// judged on medians; every run starts from fresh inputs and table and is
// checked for all its rows and moved images.
//
// Usage: bench_image_to_text [--runs N] [--quick] [--images N] [--rows N]
//        (3 runs; 2,000 images and 100,000 rows in 2)
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include "bench/bench_job.h"
#include "bench/bench_support.h"
#include "desktop_app/tools/image_text_table.h"
#include "desktop_app/tools/image_to_text.h"
#include "desktop_app/tools/tool_support.h"

namespace {

constexpr int THREADS = 5;
constexpr auto RELAY_DELAY = std::chrono::milliseconds(250);
constexpr int OVERLAP_IMAGES = 200;
constexpr double GOAL_OVERLAP = 1.10;
constexpr double GOAL_SCALE = 1.20;
constexpr double GOAL_READ = 1.20;
constexpr int SMALL_READ_ROWS = 10000;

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
            {QStringLiteral("earlier_%1").arg(k, 6, 10, QChar(u'0')),
             QStringLiteral("标题：第 %1 款陶瓷马克杯 描述：简约线条，釉面光滑，适合日常使用。")
                 .arg(k)});
    }
    return text;
}

struct Job {
    double wall = 0;      // the whole job
    double requests = 0;  // from the first request to the end
    bool whole = false;   // every row written and every image moved
    QString result;
};

// One run of the job on `images` fresh images into `table` (holding `table_bytes`
// first, or missing when empty).
Job run_job(const QDir& root, const pavro::RelayRecord& record, int images, const QByteArray& png,
            const QString& table, const QByteArray& table_bytes, int table_rows) {
    const QString input = root.filePath(QStringLiteral("images"));
    const QString done = QDir(input).filePath(QStringLiteral("已读取"));
    bench::fresh_folder(input);
    for (int k = 1; k <= images; ++k) {
        bench::write_file(
            QDir(input).filePath(QStringLiteral("mug_%1.png").arg(k, 5, 10, QChar(u'0'))), png);
    }
    QFile::remove(table);
    if (!table_bytes.isEmpty()) {
        bench::write_file(table, table_bytes);
    }
    bench::BenchJob job(QStringLiteral("AI图生文"), root.filePath(QStringLiteral("output")));
    job.use_relay(record, QStringLiteral("sk-bench"));
    std::mutex mutex;
    std::optional<bench::Clock::time_point> first_request;
    job.on_log = [&](const QString& message) {
        if (message.startsWith(QStringLiteral("处理图片"))) {
            std::lock_guard lock(mutex);
            if (!first_request) {
                first_request = bench::Clock::now();
            }
        }
    };
    Job run;
    bool ok = true;
    const auto start = bench::Clock::now();
    try {
        run.result = pavro::image_to_text(
            job, pavro::FieldValues{{QStringLiteral("input"), input},
                                    {QStringLiteral("output"), table},
                                    {QStringLiteral("threads"), QString::number(THREADS)},
                                    {QStringLiteral("chat_model"), QString()},
                                    {QStringLiteral("prompt"),
                                     QStringLiteral("为这张商品图写一个标题和一段描述")}});
    } catch (const std::exception& error) {
        ok = false;
        run.result = QString::fromUtf8(error.what());
    }
    const auto end = bench::Clock::now();
    run.wall = std::chrono::duration<double>(end - start).count();
    run.requests = first_request ? std::chrono::duration<double>(end - *first_request).count() : 0;
    pavro::ImageToTextTable written(table);
    std::size_t rows = 0;
    try {
        written.load();
        rows = written.rows().size();
    } catch (const std::exception&) {
    }
    run.whole = ok && job.demos == 0 && bench::file_count(done) == images &&
                rows == static_cast<std::size_t>(images + table_rows);
    return run;
}

const char* incomplete(bool complete) {
    return complete ? "" : " incomplete";
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = bench::runs_option(argc, argv, 3);
    const int images = std::max(1, bench::int_option(argc, argv, "images", 2000));
    const int rows = std::max(SMALL_READ_ROWS + 1, bench::int_option(argc, argv, "rows", 100000));
    bench::LoopbackServer slow_relay({{"POST", "/v1/chat/completions", false, RELAY_DELAY,
                                       "application/json", vision_answer()}});
    bench::LoopbackServer fast_relay(
        {{"POST", "/v1/chat/completions", false, std::chrono::milliseconds(0), "application/json",
          vision_answer()}});
    if (!slow_relay.ok() || !fast_relay.ok()) {
        std::fprintf(stderr, "cannot start the fake relays\n");
        return 1;
    }
    QTemporaryDir work;
    const QDir root(work.path());
    const QString table = root.filePath(QStringLiteral("tables/图生文结果.csv"));
    const QByteArray png = small_png();
    const QByteArray large_table = existing_table(rows);
    const QByteArray small_table = existing_table(SMALL_READ_ROWS);
    const auto relay_record = [](const bench::LoopbackServer& relay) {
        pavro::RelayRecord record = pavro::RelayRecord::object();
        record["base_url"] = relay.url(QStringLiteral("/v1")).toStdString();
        record["chat_model"] = "gpt-4o-mini";
        return record;
    };
    bool complete = true;

    // 1. Overlap.
    const double ideal = std::ceil(static_cast<double>(OVERLAP_IMAGES) / THREADS) *
                         std::chrono::duration<double>(RELAY_DELAY).count();
    std::printf(
        "image-to-text, overlap: %d images, %d threads, relay in a child process answering "
        "after %d ms; ideal %.3f s; %d runs\n",
        OVERLAP_IMAGES, THREADS, static_cast<int>(RELAY_DELAY.count()), ideal, runs);
    std::vector<double> overlap;
    bool overlap_complete = true;
    for (int run = 0; run < runs; ++run) {
        const Job job = run_job(root, relay_record(slow_relay), OVERLAP_IMAGES, png, table, {}, 0);
        overlap.push_back(job.wall);
        overlap_complete = overlap_complete && job.whole;
        std::printf("  run %d: %.3f s = %.3fx ideal%s%s\n", run + 1, job.wall, job.wall / ideal,
                    job.whole ? "" : "; ",
                    job.whole ? "" : job.result.left(200).toStdString().c_str());
    }
    const double overlap_ratio = bench::median(overlap) / ideal;
    std::printf("  median %.3f s = %.3fx ideal (goal <= %.2fx: %s)\n", bench::median(overlap),
                overlap_ratio, GOAL_OVERLAP, overlap_ratio <= GOAL_OVERLAP ? "met" : "NOT met");
    bench::summary(bench::format("image-to-text (%d images, %d threads, %d ms)", OVERLAP_IMAGES,
                                 THREADS, static_cast<int>(RELAY_DELAY.count())),
                   bench::format("ideal ceil(%d/%d) x %d ms", OVERLAP_IMAGES, THREADS,
                                 static_cast<int>(RELAY_DELAY.count())),
                   bench::format("<= %.2fx ideal", GOAL_OVERLAP),
                   bench::format("%.2fx%s", overlap_ratio, incomplete(overlap_complete)),
                   overlap_complete && overlap_ratio <= GOAL_OVERLAP);
    complete = complete && overlap_complete;

    // 2. Scale.
    std::printf(
        "image-to-text, scale: %d images, %d threads, relay answering at once; an empty table "
        "and one of %d rows (%.1f MB); %d runs\n",
        images, THREADS, rows, static_cast<double>(large_table.size()) / 1e6, runs);
    std::vector<double> empty_per_image, large_per_image;
    bool scale_complete = true;
    const auto scale_case = [&](bool large) {
        const Job job = run_job(root, relay_record(fast_relay), images, png, table,
                                large ? large_table : QByteArray(), large ? rows : 0);
        const double per_image = job.requests / images;
        (large ? large_per_image : empty_per_image).push_back(per_image);
        scale_complete = scale_complete && job.whole;
        std::printf("  %-13s %.3f s in all, %.3f ms per image after the first request%s%s\n",
                    large ? "large table" : "empty table", job.wall, per_image * 1e3,
                    job.whole ? "" : "; ",
                    job.whole ? "" : job.result.left(200).toStdString().c_str());
    };
    for (int run = 0; run < runs; ++run) {
        std::printf(" run %d\n", run + 1);
        scale_case(run % 2 != 0);
        scale_case(run % 2 == 0);
    }
    const double scale_ratio = bench::median(large_per_image) / bench::median(empty_per_image);
    std::printf("  median per image: empty %.3f ms, %d rows %.3f ms = %.3fx (goal <= %.2fx: %s)\n",
                bench::median(empty_per_image) * 1e3, rows, bench::median(large_per_image) * 1e3,
                scale_ratio, GOAL_SCALE, scale_ratio <= GOAL_SCALE ? "met" : "NOT met");
    bench::summary(bench::format("image-to-text per image, %d-row table (%d images)", rows, images),
                   "empty table, same run", bench::format("<= %.2fx", GOAL_SCALE),
                   bench::format("%.2fx%s", scale_ratio, incomplete(scale_complete)),
                   scale_complete && scale_ratio <= GOAL_SCALE);
    complete = complete && scale_complete;

    // 3. Reading.
    std::vector<double> small_per_row, large_per_row;
    bool read_complete = true;
    const auto read_case = [&](const QByteArray& bytes, int count, std::vector<double>& per_row) {
        bench::write_file(table, bytes);
        pavro::ImageToTextTable loaded(table);
        const auto start = bench::Clock::now();
        try {
            loaded.load();
        } catch (const std::exception&) {
        }
        per_row.push_back(bench::seconds_since(start) / count);
        read_complete = read_complete && loaded.rows().size() == static_cast<std::size_t>(count);
    };
    for (int run = 0; run < runs; ++run) {
        read_case(small_table, SMALL_READ_ROWS, small_per_row);
        read_case(large_table, rows, large_per_row);
    }
    const double read_ratio = bench::median(large_per_row) / bench::median(small_per_row);
    std::printf(
        "image-to-text, reading the table: %d rows %.3f us per row, %d rows %.3f us per row = "
        "%.3fx (goal <= %.2fx: %s)\n",
        SMALL_READ_ROWS, bench::median(small_per_row) * 1e6, rows,
        bench::median(large_per_row) * 1e6, read_ratio, GOAL_READ,
        read_ratio <= GOAL_READ ? "met" : "NOT met");
    bench::summary(bench::format("image-to-text table read per row, %d rows", rows),
                   bench::format("%d rows, same run", SMALL_READ_ROWS),
                   bench::format("<= %.2fx", GOAL_READ),
                   bench::format("%.2fx%s", read_ratio, incomplete(read_complete)),
                   read_complete && read_ratio <= GOAL_READ);
    complete = complete && read_complete;
    return complete ? 0 : 1;
}
