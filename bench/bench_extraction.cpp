// Throughput of finding the image addresses of a large page: the real
// _extract_image_urls on generated pages of 1, 5 and 10 MB (5,000 image tags
// and a 0.2 MB script block per MB, so the 10 MB page has 50,000 tags and a
// 2 MB script), each read from its file and decoded as the job does. The
// script is product data as marketplaces embed it: each product names its
// image under an "image" key with JSON's escaped slashes, so our side also
// unescapes those values and finds them to be the tags' addresses again
// (work the reference, which reads only the tags, does not do).
//
// Reference, in the same run and in turn with ours (the order flips every
// run): `xmllint --html --xpath '//img/@src'` on the same page file. The goal
// is judged on the 10 MB page (median of the per-run ratios of xmllint's time
// to ours); the user CPU time per MB at 1, 5 and 10 MB (least of the runs)
// shows whether the time grows linearly with the size.
//
// Usage: bench_extraction [--runs N] [--quick]   (5 runs)
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "desktop_app/tools/image_urls.h"

namespace {

constexpr double GOAL_SPEEDUP = 2.0;
// The time per MB of the largest page against the smallest: at most this
// much is still called linear (the smallest page also pays fixed costs).
constexpr double LINEAR_LIMIT = 1.3;
constexpr int TAGS_PER_MB = 5000;
constexpr int SCRIPT_BYTES_PER_MB = 200 * 1000;
constexpr int MEGABYTE = 1000 * 1000;
const QString BASE_URL = QStringLiteral("https://shop.test/list?page=1");

// A product listing: `tags` cards with one image each, and one script block
// of `script_bytes` of product data (each product with the escaped address
// of its card's image) halfway down, padded so that the whole page is about
// `megabytes` MB.
QByteArray listing_page(int megabytes) {
    const int tags = TAGS_PER_MB * megabytes;
    const int script_bytes = SCRIPT_BYTES_PER_MB * megabytes;
    const int card_budget = (megabytes * MEGABYTE - script_bytes) / tags;
    QByteArray html =
        "<!DOCTYPE html>\n<html lang=\"zh\"><head><meta charset=\"utf-8\">"
        "<title>商品列表</title></head>\n<body><div class=\"grid\">\n";
    QByteArray script = "<script>window.__LIST__ = [";
    for (int k = 0; script.size() < script_bytes; ++k) {
        script += QStringLiteral(
                      "{\"id\":%1,\"title\":\"商品标题 %1\",\"price\":\"%2.99\","
                      "\"image\":\"https:\\/\\/img.cdn.test\\/%1\\/photo_%1.jpg\","
                      "\"sku\":\"SKU-%1\",\"tags\":[\"home\",\"decor\"]},")
                      .arg(k % tags + 1)
                      .arg(k % 90 + 9)
                      .toUtf8();
    }
    script += "{}];</script>\n";
    for (int k = 1; k <= tags; ++k) {
        QByteArray card = QStringLiteral(
                              "<div class=\"card\"><a href=\"/item/%1\"><img src=\"https://"
                              "img.cdn.test/%1/photo_%1.jpg\" alt=\"商品 %1\" "
                              "loading=\"lazy\"></a><span>")
                              .arg(k)
                              .toUtf8();
        const QByteArray tail = "</span></div>\n";
        const int pad = card_budget - static_cast<int>(card.size() + tail.size());
        card += QByteArray(std::max(1, pad), 'x');
        html += card + tail;
        if (k == tags / 2) {
            html += script;
        }
    }
    html += "</div></body></html>\n";
    return html;
}

struct Timing {
    std::vector<double> ours, ours_cpu, ours_user, ours_faults, xmllint, ratios;
    // User and system time of each side: on a loaded machine the wall times
    // mix in the other programs' share of the cores, the CPU times do not.
    std::vector<double> cpu_ratios;
    qsizetype found = 0;
    qsizetype bytes = 0;
    int tags = 0;
    int xmllint_found = -1;
    int xmllint_status = 0;
};

// What one extraction cost this process: wall, user and system seconds, and
// the page faults it took (the kernel's share is mostly first touches of
// fresh memory for the page's buffers).
struct OursRun {
    double wall = 0;
    double cpu = 0;
    double user = 0;
    double faults = 0;
};

// Our side: read the file, decode it, extract.
OursRun run_ours(const QString& path, qsizetype& found) {
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    const auto start = bench::Clock::now();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    const QString html = QString::fromUtf8(file.readAll());
    const QList<pavro::ImageAddress> urls =
        pavro::_extract_image_urls(html, BASE_URL, QStringLiteral("通用采集"));
    OursRun run;
    run.wall = bench::seconds_since(start);
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    run.user = bench::seconds(after.ru_utime) - bench::seconds(before.ru_utime);
    run.cpu = run.user + bench::seconds(after.ru_stime) - bench::seconds(before.ru_stime);
    run.faults = static_cast<double>(after.ru_minflt - before.ru_minflt);
    found = urls.size();
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = bench::runs_option(argc, argv, 5);
    const bool have_xmllint = bench::have_program("xmllint");
    QTemporaryDir work;
    const std::vector<int> sizes = {1, 5, 10};
    std::vector<Timing> timings(sizes.size());
    std::vector<QString> pages;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const QByteArray html = listing_page(sizes[i]);
        pages.push_back(QDir(work.path()).filePath(QStringLiteral("page_%1mb.html").arg(sizes[i])));
        if (!bench::write_file(pages.back(), html)) {
            return 1;
        }
        timings[i].bytes = html.size();
        timings[i].tags = TAGS_PER_MB * sizes[i];
    }
    std::printf(
        "image address extraction: pages of 1, 5, 10 MB (%d image tags and %d KB of script per "
        "MB) read from file; xmllint --html --xpath '//img/@src' on the same files; %d runs\n",
        TAGS_PER_MB, SCRIPT_BYTES_PER_MB / 1000, runs);

    const std::string listing =
        QDir(work.path()).filePath(QStringLiteral("xmllint.txt")).toStdString();
    for (int run = 0; run < runs; ++run) {
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            Timing& timing = timings[i];
            OursRun ours;
            bench::ChildRun reference;
            const auto mine = [&] { ours = run_ours(pages[i], timing.found); };
            const auto theirs = [&] {
                // The first run keeps xmllint's answer to count it; later
                // runs send it to /dev/null.
                reference = bench::run_program(
                    {"xmllint", "--html", "--xpath", "//img/@src", pages[i].toStdString()},
                    run == 0 ? listing : "/dev/null");
                if (run == 0) {
                    QFile file(QString::fromStdString(listing));
                    timing.xmllint_found = file.open(QIODevice::ReadOnly)
                                               ? static_cast<int>(file.readAll().count(" src=\""))
                                               : -1;
                }
                timing.xmllint_status = std::max(timing.xmllint_status, reference.status);
            };
            if (run % 2 == 0) {
                mine();
                if (have_xmllint) {
                    theirs();
                }
            } else {
                if (have_xmllint) {
                    theirs();
                }
                mine();
            }
            timing.ours.push_back(ours.wall);
            timing.ours_cpu.push_back(ours.cpu);
            timing.ours_user.push_back(ours.user);
            timing.ours_faults.push_back(ours.faults);
            if (have_xmllint) {
                timing.xmllint.push_back(reference.wall);
                timing.ratios.push_back(reference.wall / ours.wall);
                timing.cpu_ratios.push_back(reference.cpu / ours.cpu);
            }
        }
    }

    bool complete = true;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const Timing& timing = timings[i];
        const double ours = bench::median(timing.ours);
        const double mb = static_cast<double>(timing.bytes) / MEGABYTE;
        std::printf(
            "  %2d MB page (%.2f MB, %d tags): ours %.1f ms (%.1f ms/MB, %.1f MB/s), %lld "
            "addresses",
            sizes[i], mb, timing.tags, ours * 1000, ours * 1000 / mb, mb / ours,
            static_cast<long long>(timing.found));
        if (have_xmllint) {
            std::printf(
                "; xmllint %.1f ms (%.1f MB/s), %d addresses, exit %d; xmllint / ours "
                "%.2fx (CPU time %.2fx)",
                bench::median(timing.xmllint) * 1000, mb / bench::median(timing.xmllint),
                timing.xmllint_found, timing.xmllint_status, bench::median(timing.ratios),
                bench::median(timing.cpu_ratios));
        }
        std::printf("\n");
        complete =
            complete && timing.found == timing.tags &&
            (!have_xmllint || (timing.xmllint_found == timing.tags && timing.xmllint_status == 0));
    }
    // Growth is judged on the user CPU time of the least disturbed run of
    // each size. Wall time of a 15 ms run moves with whatever else the
    // machine does in those 15 ms; on a busy machine even the CPU time of one
    // run moves by a third (shared caches). System time is left out of the
    // judgement but shown: it is the kernel handing out fresh pages for the
    // page's buffers, which the allocator recycles for a 1 MB page and takes
    // anew from the system for some larger ones (the fault count says which),
    // a cost of the allocator, not of how the page is read.
    const auto per_mb = [&](std::size_t i, const std::vector<double>& values) {
        return *std::min_element(values.begin(), values.end()) /
               (static_cast<double>(timings[i].bytes) / MEGABYTE);
    };
    const std::size_t last = sizes.size() - 1;
    const double growth = per_mb(last, timings[last].ours_user) / per_mb(0, timings[0].ours_user);
    const double cpu_growth = per_mb(last, timings[last].ours_cpu) / per_mb(0, timings[0].ours_cpu);
    const double wall_growth = per_mb(last, timings[last].ours) / per_mb(0, timings[0].ours);
    const bool linear = growth <= LINEAR_LIMIT;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        const double mb = static_cast<double>(timings[i].bytes) / MEGABYTE;
        std::printf(
            "  %2d MB page: user CPU time %.1f ms/MB, user and system %.1f ms/MB (least of the "
            "runs); %.0f page faults/MB (median)\n",
            sizes[i], per_mb(i, timings[i].ours_user) * 1000, per_mb(i, timings[i].ours_cpu) * 1000,
            bench::median(timings[i].ours_faults) / mb);
    }
    std::printf(
        "  user CPU time per MB, 10 MB page / 1 MB page: %.2fx (with system time %.2fx, wall time "
        "%.2fx; linear when <= %.1fx: %s)\n",
        growth, cpu_growth, wall_growth, LINEAR_LIMIT, linear ? "yes" : "NO");
    const std::string name = "extraction of image addresses (10 MB page, 50,000 tags)";
    const std::string reference = "xmllint --html --xpath '//img/@src'";
    const std::string goal =
        bench::format(">= %.1fx xmllint throughput, linear in size", GOAL_SPEEDUP);
    if (!have_xmllint) {
        std::printf("  xmllint not run (is the libxml2-utils package installed?)\n");
        bench::summary(name, reference, goal, "xmllint missing", false);
        return 1;
    }
    const double speedup = bench::median(timings.back().ratios);
    std::printf("  10 MB page: %.2fx xmllint's throughput (goal >= %.1fx: %s)\n", speedup,
                GOAL_SPEEDUP, speedup >= GOAL_SPEEDUP ? "met" : "NOT met");
    bench::summary(
        name, reference, goal,
        bench::format(
            "%.2fx (CPU time %.2fx); per-MB user CPU time 10/1 MB %.2fx (with system %.2fx)%s",
            speedup, bench::median(timings.back().cpu_ratios), growth, cpu_growth,
            complete ? "" : "; wrong count"),
        complete && linear && speedup >= GOAL_SPEEDUP);
    return complete ? 0 : 1;
}
