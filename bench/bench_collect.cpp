// Throughput of the image collection job: a loopback server in a child
// process (so each client's memory and CPU are its own) serves a page listing
// 600 images of 200 KB, every image after 100 ms; collect_images fetches them
// with 30 threads.
//
// References, in the same run and in turn with the job (the order rotates
// every run): `curl --parallel --parallel-max 30` and `aria2c -j 30` fetching
// the same list of addresses from the same server. The goal is judged on the
// median of the per-run ratios to curl; aria2c and the ideal (ceil(600 / 30)
// x 100 ms, the server's delay with perfect overlap) are printed beside it.
// curl runs with --parallel-immediate: without it, curl 7.88 holds each new
// transfer back in the hope of multiplexing it over a connection already
// open, which an HTTP/1.1 server never allows, so the transfers run nearly
// one after another and the reference would not be a 30-way client at all.
//
// Usage: bench_collect [--runs N] [--quick] [--images N]   (5 runs, 600 images)
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "bench/bench_job.h"
#include "bench/bench_support.h"
#include "desktop_app/tools/collect_images.h"

namespace {

// Measures how long collect_images takes to fetch a page of images from a loopback server and sets
// that against curl and aria2c, where they are installed. main starts the server, writes the
// address lists and then lets the clients take turns in each run, each with its own folder. Their
// times gather in vectors, and each run adds a ratio of two times measured in that same run. The
// report at the end is built from the medians.
constexpr int THREADS = 30;
constexpr auto SERVER_DELAY = std::chrono::milliseconds(100);
// Counted in units of 1000, so the division by 1000 in the report gives exactly 200.
constexpr int IMAGE_BYTES = 200 * 1000;
constexpr double GOAL = 1.0;

// The fixed seed makes the bytes the same each time the benchmark starts. They are noise and do
// not form a real JPEG.
std::string random_image() {
    std::string image(IMAGE_BYTES, '\0');
    std::mt19937 random(7);
    for (char& byte : image) {
        byte = static_cast<char>(random() & 0xFF);
    }
    return image;
}

// The numbers 1 to images match the addresses that main writes into the lists for curl and aria2c,
// so the clients fetch the same set.
std::string page(int images) {
    std::string text = "<html><body>";
    for (int k = 1; k <= images; ++k) {
        text += "<img src=\"/img/" + std::to_string(k) + ".jpg\">\n";
    }
    return text + "</body></html>";
}

struct Ours {
    double wall = 0, cpu = 0;
    qsizetype files = 0;
    QString result;
};

Ours run_ours(const QString& base, const QString& folder, int images) {
    bench::fresh_folder(folder);
    bench::BenchJob job(QStringLiteral("通用采集"), folder);
    Ours run;
    // The collection job runs inside this process, so its CPU time is the difference between two
    // readings; curl and aria2c run as children and get theirs from ChildRun.
    const double cpu_before = bench::cpu_seconds();
    const auto start = bench::Clock::now();
    try {
        run.result = pavro::collect_images(
            job, pavro::FieldValues{{QStringLiteral("source"), base + QStringLiteral("/page.html")},
                                    {QStringLiteral("output"), folder},
                                    {QStringLiteral("count"), QString::number(images)},
                                    {QStringLiteral("threads"), QString::number(THREADS)}});
    } catch (const std::exception& error) {
        // A failure is kept as text so that the other runs go on; files missing from the folder
        // then mark the benchmark as incomplete.
        run.result = QStringLiteral("failed: %1").arg(QString::fromUtf8(error.what()));
    }
    run.wall = bench::seconds_since(start);
    run.cpu = bench::cpu_seconds() - cpu_before;
    run.files = bench::file_count(folder);
    return run;
}

struct Reference {
    explicit Reference(const char* label) : name(label) {}
    const char* name;
    bool present = false;
    std::vector<double> walls, cpus, ratios;
    // Starts true and can only turn false, so one bad run marks the reference for good.
    bool complete = true;
};

}  // namespace

int main(int argc, char** argv) {
    const int runs = bench::runs_option(argc, argv, 5);
    // At least one image keeps ideal above zero, which the report divides by.
    const int images = std::max(1, bench::int_option(argc, argv, "images", 600));
    bench::LoopbackServer server(
        {{"GET", "/page.html", false, {}, "text/html; charset=utf-8", page(images)},
         {"GET", "/img/", true, SERVER_DELAY, "image/jpeg", random_image()}});
    if (!server.ok()) {
        std::fprintf(stderr, "cannot start the image server\n");
        return 1;
    }
    const QString base = server.url();

    QTemporaryDir work;
    const QString ours_dir = QDir(work.path()).filePath(QStringLiteral("collect"));
    const QString list = QDir(work.path()).filePath(QStringLiteral("list.txt"));
    const QString curl_dir = QDir(work.path()).filePath(QStringLiteral("curl"));
    const QString aria_dir = QDir(work.path()).filePath(QStringLiteral("aria2c"));
    const QString curl_config = QDir(work.path()).filePath(QStringLiteral("curl.cfg"));
    {
        QByteArray addresses, config;
        for (int k = 1; k <= images; ++k) {
            const QString url = base + QStringLiteral("/img/%1.jpg").arg(k);
            addresses += (url + u'\n').toUtf8();
            // The first arg call fills %1 and %2 together, the second puts k into %3, the lowest
            // marker left. For k = 7 the pair saves /img/7.jpg as 7.jpg in curl_dir.
            config += QStringLiteral("url = \"%1\"\noutput = \"%2/%3.jpg\"\n")
                          .arg(url, curl_dir)
                          .arg(k)
                          .toUtf8();
        }
        if (!bench::write_file(list, addresses) || !bench::write_file(curl_config, config)) {
            return 1;
        }
    }

    Reference curl("curl"), aria("aria2c");
    curl.present = bench::have_program("curl");
    aria.present = bench::have_program("aria2c");
    const auto run_curl = [&] {
        bench::fresh_folder(curl_dir);
        // --fail turns an HTTP error into a non-zero exit status, where curl would otherwise save
        // the error page as a file and the count would look right.
        const bench::ChildRun run =
            bench::run_program({"curl", "--parallel", "--parallel-immediate", "--parallel-max",
                                std::to_string(THREADS), "--silent", "--show-error", "--fail",
                                "--config", curl_config.toStdString()});
        const qsizetype files = bench::file_count(curl_dir);
        std::printf("  curl   %.3f s, %lld files, exit %d\n", run.wall,
                    static_cast<long long>(files), run.status);
        curl.complete = curl.complete && run.status == 0 && files == images;
        curl.walls.push_back(run.wall);
        curl.cpus.push_back(run.cpu);
    };
    const auto run_aria = [&] {
        bench::fresh_folder(aria_dir);
        // With renaming off, a name that is already taken does not lead to a second file that
        // would upset the count; file-allocation=none keeps aria2c from reserving disk space
        // beforehand.
        const bench::ChildRun run = bench::run_program(
            {"aria2c", "-j", std::to_string(THREADS), "-i", list.toStdString(), "-d",
             aria_dir.toStdString(), "--quiet=true", "--allow-overwrite=true",
             "--auto-file-renaming=false", "--file-allocation=none"});
        const qsizetype files = bench::file_count(aria_dir);
        std::printf("  aria2c %.3f s, %lld files, exit %d\n", run.wall,
                    static_cast<long long>(files), run.status);
        aria.complete = aria.complete && run.status == 0 && files == images;
        aria.walls.push_back(run.wall);
        aria.cpus.push_back(run.cpu);
    };

    std::printf(
        "image collection: %d images of %d KB, %d threads, %d ms per image, server in a child "
        "process; %d runs\n",
        images, IMAGE_BYTES / 1000, THREADS, static_cast<int>(SERVER_DELAY.count()), runs);
    std::vector<double> ours_walls, ours_cpus;
    bool complete = true;
    for (int run = 0; run < runs; ++run) {
        std::printf(" run %d\n", run + 1);
        // Declared outside the loop over the steps, because the ratios need it after all three
        // clients have had their turn.
        Ours ours;
        // Rotate who goes first, so that a drift of the machine's load
        // weighs on every side alike.
        for (int step = 0; step < 3; ++step) {
            // Run 0 goes ours, curl, aria2c; run 1 goes curl, aria2c, ours; run 2 goes aria2c,
            // ours, curl; then the pattern repeats.
            switch ((run + step) % 3) {
                case 0:
                    ours = run_ours(base, ours_dir, images);
                    std::printf("  ours   %.3f s, %lld files (%s)\n", ours.wall,
                                static_cast<long long>(ours.files),
                                ours.result.toStdString().c_str());
                    break;
                case 1:
                    if (curl.present) {
                        run_curl();
                    }
                    break;
                default:
                    if (aria.present) {
                        run_aria();
                    }
                    break;
            }
        }
        complete = complete && ours.files == images;
        ours_walls.push_back(ours.wall);
        ours_cpus.push_back(ours.cpu);
        if (curl.present) {
            // run_curl has added exactly one time in this run, so back() is the partner of
            // ours.wall. 2.2 s against 2.0 s gives 1.1, slower than curl.
            curl.ratios.push_back(ours.wall / curl.walls.back());
        }
        if (aria.present) {
            aria.ratios.push_back(ours.wall / aria.walls.back());
        }
    }
    for (const QString& folder : {ours_dir, curl_dir, aria_dir}) {
        QDir(folder).removeRecursively();
    }

    rusage self{};
    // RUSAGE_SELF leaves out child processes, so the server, curl and aria2c do not count. On
    // Linux ru_maxrss is in KiB, and dividing by 1024 gives MiB.
    getrusage(RUSAGE_SELF, &self);
    // The cast keeps the division from dropping the remainder before ceil sees it: 600 images make
    // 20 rounds and 2.0 s, 601 make 21 rounds and 2.1 s.
    const double ideal = std::ceil(static_cast<double>(images) / THREADS) *
                         std::chrono::duration<double>(SERVER_DELAY).count();
    const double wall = bench::median(ours_walls);
    std::printf("  ideal                 %.3f s  (ceil(%d / %d) x %.0f ms)\n", ideal, images,
                THREADS, std::chrono::duration<double, std::milli>(SERVER_DELAY).count());
    std::printf(
        "  collect_images        %.3f s median = %.3fx ideal, CPU %.3f s, peak %.1f MiB "
        "(whole benchmark process)\n",
        wall, wall / ideal, bench::median(ours_cpus), self.ru_maxrss / 1024.0);
    for (const Reference* reference : {&curl, &aria}) {
        // An absent program has empty vectors, so it is skipped before any median is taken.
        if (!reference->present) {
            std::printf("  %-21s not run (not installed)\n", reference->name);
            continue;
        }
        std::printf(
            "  %-21s %.3f s median, CPU %.3f s; ours / %s %.3fx (median of paired "
            "runs)%s\n",
            reference->name, bench::median(reference->walls), bench::median(reference->cpus),
            reference->name, bench::median(reference->ratios),
            reference->complete ? "" : " (incomplete)");
    }
    const std::string name =
        bench::format("collection (%d x %d KB, %d ms, %d threads)", images, IMAGE_BYTES / 1000,
                      static_cast<int>(SERVER_DELAY.count()), THREADS);
    const std::string goal = bench::format("<= %.2fx curl", GOAL);
    // Without curl there is no ratio to judge, so the goal counts as not reached and the program
    // ends with failure.
    if (!curl.present) {
        bench::summary(name, "curl --parallel --parallel-immediate --parallel-max 30", goal,
                       "curl missing", false);
        return 1;
    }
    const double ratio = bench::median(curl.ratios);
    std::printf("  ours / curl           %.3fx (goal %s: %s)\n", ratio, goal.c_str(),
                ratio <= GOAL ? "met" : "NOT met");
    // aria2c stays out of this: a failed aria2c run is only marked on its own line of the report.
    const bool all = complete && curl.complete;
    bench::summary(
        name, "curl --parallel --parallel-immediate --parallel-max 30", goal,
        bench::format("%.2fx (aria2c %.2fx)%s", ratio,
                      aria.present ? bench::median(aria.ratios) : 0.0, all ? "" : " incomplete"),
        all && ratio <= GOAL);
    // A missed goal does not change the exit status, which tells only whether the files arrived.
    return all ? 0 : 1;
}
