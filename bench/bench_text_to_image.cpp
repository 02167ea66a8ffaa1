// Wall time of the text-to-image job: the real generate_images ("文本生图")
// with a prompt document of 60 lines and 30 threads, against a fake relay in
// a child process that answers every image request after 300 ms with a small
// image as "b64_json". The document marking is part of the job and of the
// time: every line gets its "已生成" mark as its image is saved.
//
// Reference: the ideal, ceil(60 / 30) x 300 ms (the relay's delay with
// perfect overlap). The goal is judged on the median of the runs; each run
// starts from a fresh document and output folder and is checked for 60
// images and 60 marked lines.
//
// Usage: bench_text_to_image [--runs N] [--quick] [--lines N]   (7 runs, 60 lines)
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
#include "desktop_app/tools/generate_images.h"

namespace {

constexpr int THREADS = 30;
constexpr auto RELAY_DELAY = std::chrono::milliseconds(300);
constexpr double GOAL = 1.10;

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

QByteArray prompt_document(int lines) {
    QByteArray text;
    for (int k = 1; k <= lines; ++k) {
        text += QStringLiteral("第 %1 款马克杯，白底，正面图，柔和光线\n").arg(k).toUtf8();
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = bench::runs_option(argc, argv, 7);
    const int lines = std::max(1, bench::int_option(argc, argv, "lines", 60));
    bench::LoopbackServer relay({{"POST", "/v1/images/generations", false, RELAY_DELAY,
                                  "application/json", small_image_answer()}});
    if (!relay.ok()) {
        std::fprintf(stderr, "cannot start the fake relay\n");
        return 1;
    }
    QTemporaryDir work;
    const QString document = QDir(work.path()).filePath(QStringLiteral("提示词.txt"));
    const QString output = QDir(work.path()).filePath(QStringLiteral("images"));
    const QByteArray text = prompt_document(lines);
    pavro::RelayRecord record = pavro::RelayRecord::object();
    record["base_url"] = relay.url(QStringLiteral("/v1")).toStdString();
    record["image_model"] = "gpt-image-1";

    const double ideal = std::ceil(static_cast<double>(lines) / THREADS) *
                         std::chrono::duration<double>(RELAY_DELAY).count();
    std::printf(
        "text-to-image: generate_images with a %d-line prompt document, %d threads, relay in a "
        "child process answering after %d ms; ideal %.3f s; %d runs\n",
        lines, THREADS, static_cast<int>(RELAY_DELAY.count()), ideal, runs);
    std::vector<double> walls;
    bool complete = true;
    for (int run = 0; run < runs; ++run) {
        bench::fresh_folder(output);
        bench::write_file(document, text);
        bench::BenchJob job(QStringLiteral("文本生图"), output);
        job.use_relay(record, QStringLiteral("sk-bench"));
        QString result;
        bool ok = true;
        const auto start = bench::Clock::now();
        try {
            result = pavro::generate_images(
                job, pavro::FieldValues{{QStringLiteral("input"), document},
                                        {QStringLiteral("output"), output},
                                        {QStringLiteral("prompt"), QStringLiteral("电商主图")},
                                        {QStringLiteral("image_model"), QString()},
                                        {QStringLiteral("size"), QStringLiteral("1024x1024")},
                                        {QStringLiteral("n"), QStringLiteral("1")},
                                        {QStringLiteral("threads"), QString::number(THREADS)},
                                        {QStringLiteral("quality"), QString()},
                                        {QStringLiteral("aspect_ratio"), QString()}});
        } catch (const std::exception& error) {
            ok = false;
            result = QString::fromUtf8(error.what());
        }
        const double wall = bench::seconds_since(start);
        walls.push_back(wall);
        const qsizetype images = bench::file_count(output);
        int marked = 0;
        for (const QString& line : pavro::_read_prompt_lines(document)) {
            if (line.startsWith(pavro::PROMPT_DONE_MARK)) {
                ++marked;
            }
        }
        const bool whole = ok && job.demos == 0 && images == lines && marked == lines;
        complete = complete && whole;
        std::printf("  run %d: %.3f s = %.3fx ideal, %lld images, %d of %d lines marked%s%s\n",
                    run + 1, wall, wall / ideal, static_cast<long long>(images), marked, lines,
                    whole ? "" : "; ", whole ? "" : result.left(200).toStdString().c_str());
    }
    QDir(output).removeRecursively();
    const double ratio = bench::median(walls) / ideal;
    std::printf("  median %.3f s = %.3fx ideal (goal <= %.2fx: %s)\n", bench::median(walls), ratio,
                GOAL, ratio <= GOAL ? "met" : "NOT met");
    bench::summary(bench::format("text-to-image (%d document lines, %d threads, %d ms)", lines,
                                 THREADS, static_cast<int>(RELAY_DELAY.count())),
                   bench::format("ideal ceil(%d/%d) x %d ms", lines, THREADS,
                                 static_cast<int>(RELAY_DELAY.count())),
                   bench::format("<= %.2fx ideal", GOAL),
                   bench::format("%.2fx%s", ratio, complete ? "" : " incomplete"),
                   complete && ratio <= GOAL);
    return complete ? 0 : 1;
}
