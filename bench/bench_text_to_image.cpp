// Wall time of the text-to-image job (the real generate_images, "文本生图")
// with a prompt document, against fake relays in child processes that answer
// every image request with a small image as "b64_json". The document's
// marking is part of the job and of the time: every line gets its "已生成"
// mark once its image is saved.
//
// 1. Overlap: 60 lines, 30 threads, a relay answering after 300 ms.
//    Reference: the ideal, ceil(60 / 30) x 300 ms. Goal <= 1.10x.
// 2. Scale: the same number of pending lines (1,000) in a document of 1,000
//    lines and in one of 50,000 lines (the others marked by an earlier run,
//    the pending ones spread over the whole document), 30 threads, a relay
//    answering at once, so that the job's own work sets the pace. Time per
//    pending line; reference: the 1,000-line document in the same run.
//    Goal <= 1.2x: a document rewritten per completion would make the large
//    case many times slower.
//
// Medians decide; each run starts from a fresh document and output folder
// and is checked for its images and marked lines.
//
// Usage: bench_text_to_image [--runs N] [--quick] [--lines N] [--pending N]
//        (7 runs of 1 and 3 of 2; 50,000 lines with 1,000 pending in 2)
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "bench/bench_job.h"
#include "bench/bench_support.h"
#include "desktop_app/tools/generate_images.h"

namespace {

constexpr int THREADS = 30;
constexpr auto RELAY_DELAY = std::chrono::milliseconds(300);
constexpr int OVERLAP_LINES = 60;
constexpr double GOAL = 1.10;
constexpr double GOAL_SCALE = 1.20;

std::string small_image_answer() {
    QImage image(64, 64, QImage::Format_RGB32);
    image.fill(QColor(220, 120, 40));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return R"({"created": 1, "data": [{"b64_json": ")" + png.toBase64().toStdString() +
           R"("}], "usage": {"total_tokens": 1}})";
}

// A document of `lines` lines of which `pending` (spread evenly) wait for
// their images and the rest carry an earlier run's mark.
QByteArray prompt_document(int lines, int pending) {
    QByteArray text;
    const int step = std::max(1, lines / std::max(1, pending));
    int left = pending;
    for (int k = 1; k <= lines; ++k) {
        const QString prompt = QStringLiteral("第 %1 款马克杯，白底，正面图，柔和光线").arg(k);
        if (left > 0 && (k - 1) % step == 0) {
            text += prompt.toUtf8() + '\n';
            --left;
        } else {
            text += (pavro::PROMPT_DONE_MARK + QStringLiteral("  ") + prompt).toUtf8() + '\n';
        }
    }
    return text;
}

struct Run {
    double wall = 0;
    bool whole = false;
    QString result;
};

Run run_job(const pavro::RelayRecord& record, const QString& document, const QByteArray& text,
            const QString& output, int lines, int copies) {
    bench::fresh_folder(output);
    bench::write_file(document, text);
    bench::BenchJob job(QStringLiteral("文本生图"), output);
    job.use_relay(record, QStringLiteral("sk-bench"));
    Run run;
    bool ok = true;
    const auto start = bench::Clock::now();
    try {
        run.result = pavro::generate_images(
            job, pavro::FieldValues{{QStringLiteral("input"), document},
                                    {QStringLiteral("output"), output},
                                    {QStringLiteral("prompt"), QStringLiteral("电商主图")},
                                    {QStringLiteral("image_model"), QString()},
                                    {QStringLiteral("size"), QStringLiteral("1024x1024")},
                                    {QStringLiteral("n"), QString::number(copies)},
                                    {QStringLiteral("threads"), QString::number(THREADS)},
                                    {QStringLiteral("quality"), QString()},
                                    {QStringLiteral("aspect_ratio"), QString()}});
    } catch (const std::exception& error) {
        ok = false;
        run.result = QString::fromUtf8(error.what());
    }
    run.wall = bench::seconds_since(start);
    const qsizetype images = bench::file_count(output);
    int marked = 0;
    const QStringList written = pavro::_read_prompt_lines(document);
    for (const QString& line : written) {
        if (line.startsWith(pavro::PROMPT_DONE_MARK)) {
            ++marked;
        }
    }
    const int pending = static_cast<int>(text.count('\n')) -
                        static_cast<int>(QString::fromUtf8(text).count(pavro::PROMPT_DONE_MARK));
    run.whole = ok && job.demos == 0 && images == pending * copies && marked == lines &&
                written.size() == lines;
    return run;
}

QString relay_url(const bench::LoopbackServer& relay) {
    return relay.url(QStringLiteral("/v1"));
}

}  // namespace

int main(int argc, char** argv) {
    const int overlap_runs = bench::runs_option(argc, argv, 7);
    const int scale_runs = bench::runs_option(argc, argv, 3);
    const int lines = std::max(2, bench::int_option(argc, argv, "lines", 50000));
    const int pending = std::clamp(bench::int_option(argc, argv, "pending", 1000), 1, lines);
    const int copies = std::clamp(bench::int_option(argc, argv, "copies", 3), 1, 10);
    bench::LoopbackServer slow_relay({{"POST", "/v1/images/generations", false, RELAY_DELAY,
                                       "application/json", small_image_answer()}});
    bench::LoopbackServer fast_relay(
        {{"POST", "/v1/images/generations", false, std::chrono::milliseconds(0), "application/json",
          small_image_answer()}});
    if (!slow_relay.ok() || !fast_relay.ok()) {
        std::fprintf(stderr, "cannot start the fake relays\n");
        return 1;
    }
    QTemporaryDir work;
    const QString document = QDir(work.path()).filePath(QStringLiteral("提示词.txt"));
    const QString output = QDir(work.path()).filePath(QStringLiteral("images"));
    const auto record_for = [](const bench::LoopbackServer& relay) {
        pavro::RelayRecord record = pavro::RelayRecord::object();
        record["base_url"] = relay_url(relay).toStdString();
        record["image_model"] = "gpt-image-1";
        return record;
    };

    // 1. Overlap.
    const QByteArray overlap_text = prompt_document(OVERLAP_LINES, OVERLAP_LINES);
    const double ideal = std::ceil(static_cast<double>(OVERLAP_LINES) / THREADS) *
                         std::chrono::duration<double>(RELAY_DELAY).count();
    std::printf(
        "text-to-image, overlap: a %d-line prompt document, %d threads, relay in a child process "
        "answering after %d ms; ideal %.3f s; %d runs\n",
        OVERLAP_LINES, THREADS, static_cast<int>(RELAY_DELAY.count()), ideal, overlap_runs);
    std::vector<double> walls;
    bool complete = true;
    for (int run = 0; run < overlap_runs; ++run) {
        const Run r =
            run_job(record_for(slow_relay), document, overlap_text, output, OVERLAP_LINES, 1);
        walls.push_back(r.wall);
        complete = complete && r.whole;
        std::printf("  run %d: %.3f s = %.3fx ideal%s%s\n", run + 1, r.wall, r.wall / ideal,
                    r.whole ? "" : "; ", r.whole ? "" : r.result.left(200).toStdString().c_str());
    }
    const double ratio = bench::median(walls) / ideal;
    std::printf("  median %.3f s = %.3fx ideal (goal <= %.2fx: %s)\n", bench::median(walls), ratio,
                GOAL, ratio <= GOAL ? "met" : "NOT met");
    bench::summary(bench::format("text-to-image (%d document lines, %d threads, %d ms)",
                                 OVERLAP_LINES, THREADS, static_cast<int>(RELAY_DELAY.count())),
                   bench::format("ideal ceil(%d/%d) x %d ms", OVERLAP_LINES, THREADS,
                                 static_cast<int>(RELAY_DELAY.count())),
                   bench::format("<= %.2fx ideal", GOAL),
                   bench::format("%.2fx%s", ratio, complete ? "" : " incomplete"),
                   complete && ratio <= GOAL);

    // 2. Scale.
    const int small_lines = std::min(lines, 1000);
    const QByteArray small_text = prompt_document(small_lines, std::min(pending, small_lines));
    const QByteArray large_text = prompt_document(lines, pending);
    std::printf(
        "text-to-image, scale: %d pending lines in a document of %d lines and in one of %d lines "
        "(%.1f MB), %d images per line, %d threads, relay answering at once; %d runs\n",
        std::min(pending, small_lines), small_lines, lines,
        static_cast<double>(large_text.size()) / 1e6, copies, THREADS, scale_runs);
    std::vector<double> small_per_line, large_per_line;
    bool scale_complete = true;
    const auto scale_case = [&](bool large) {
        const Run r = run_job(record_for(fast_relay), document, large ? large_text : small_text,
                              output, large ? lines : small_lines, copies);
        const double per_line = r.wall / (large ? pending : std::min(pending, small_lines));
        (large ? large_per_line : small_per_line).push_back(per_line);
        scale_complete = scale_complete && r.whole;
        std::printf("  %-16s %.3f s, %.3f ms per pending line%s%s\n",
                    large ? "large document" : "small document", r.wall, per_line * 1e3,
                    r.whole ? "" : "; ", r.whole ? "" : r.result.left(200).toStdString().c_str());
    };
    for (int run = 0; run < scale_runs; ++run) {
        std::printf(" run %d\n", run + 1);
        scale_case(run % 2 != 0);
        scale_case(run % 2 == 0);
    }
    QDir(output).removeRecursively();
    const double scale_ratio = bench::median(large_per_line) / bench::median(small_per_line);
    std::printf(
        "  median per pending line: %d lines %.3f ms, %d lines %.3f ms = %.3fx (goal <= "
        "%.2fx: %s)\n",
        small_lines, bench::median(small_per_line) * 1e3, lines,
        bench::median(large_per_line) * 1e3, scale_ratio, GOAL_SCALE,
        scale_ratio <= GOAL_SCALE ? "met" : "NOT met");
    bench::summary(
        bench::format("text-to-image per line, %d-line document (%d pending)", lines, pending),
        bench::format("%d-line document, same run", small_lines),
        bench::format("<= %.2fx", GOAL_SCALE),
        bench::format("%.2fx%s", scale_ratio, scale_complete ? "" : " incomplete"),
        scale_complete && scale_ratio <= GOAL_SCALE);
    return complete && scale_complete ? 0 : 1;
}
