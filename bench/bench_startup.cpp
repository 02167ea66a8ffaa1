// Start-up benchmark: time from process start to the first painted window and
// peak memory of the real window, each as a ratio to a bare Qt window of the
// same size showing one line of Chinese text (which pays the font system's
// start-up as the real window does), and for information to the bare window
// without text. The three start in turn in every run; the goal is judged on
// the medians of the per-run ratios.
//
// Usage: bench_startup [--runs N] [--quick]   (9 runs)
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "bench/bench_support.h"

namespace {

struct Sample {
    double ms = 0;
    long rss_kib = 0;
};

bool run_once(const QString& probe, const QString& mode, Sample* out) {
    QTemporaryDir dir;
    QProcess process;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.path());
    env.insert(QStringLiteral("XDG_DATA_HOME"), dir.path());
    process.setProcessEnvironment(env);
    QElapsedTimer timer;
    timer.start();
    process.start(probe, {mode, dir.path()});
    if (!process.waitForFinished(60000)) {
        process.kill();
        return false;
    }
    const double elapsed = static_cast<double>(timer.nsecsElapsed()) / 1e6;
    const QByteArray line = process.readAllStandardOutput().trimmed();
    if (!line.startsWith("shown ")) {
        std::fprintf(stderr, "%s run failed: %s\n", qPrintable(mode),
                     process.readAllStandardError().constData());
        return false;
    }
    out->ms = elapsed;
    out->rss_kib = line.mid(6).toLong();
    return true;
}

constexpr double GOAL = 1.3;

}  // namespace

int main(int argc, char** argv) {
    const int runs = bench::runs_option(argc, argv, 9);
    QCoreApplication core(argc, argv);
    const QString probe =
        QCoreApplication::applicationDirPath() + QStringLiteral("/bench_startup_probe");
    std::vector<double> time_ratios, memory_ratios, floor_time_ratios, floor_memory_ratios;
    std::vector<double> app_ms, text_ms, floor_ms, app_rss, text_rss, floor_rss;
    int failures = 0;
    const QString modes[] = {QStringLiteral("app"), QStringLiteral("text"),
                             QStringLiteral("floor")};
    for (int i = 0; i < runs; ++i) {
        Sample samples[3];
        bool ok = true;
        // Rotate who starts first, so that a drift of the machine's load
        // weighs on every side alike.
        for (int step = 0; step < 3 && ok; ++step) {
            const int m = (i + step) % 3;
            ok = run_once(probe, modes[m], &samples[m]);
        }
        if (!ok) {
            ++failures;
            continue;
        }
        const Sample& a = samples[0];
        const Sample& t = samples[1];
        const Sample& f = samples[2];
        app_ms.push_back(a.ms);
        text_ms.push_back(t.ms);
        floor_ms.push_back(f.ms);
        app_rss.push_back(static_cast<double>(a.rss_kib));
        text_rss.push_back(static_cast<double>(t.rss_kib));
        floor_rss.push_back(static_cast<double>(f.rss_kib));
        time_ratios.push_back(a.ms / t.ms);
        memory_ratios.push_back(static_cast<double>(a.rss_kib) / static_cast<double>(t.rss_kib));
        floor_time_ratios.push_back(a.ms / f.ms);
        floor_memory_ratios.push_back(static_cast<double>(a.rss_kib) /
                                      static_cast<double>(f.rss_kib));
    }
    const std::string name = "start-up, first painted window";
    const std::string reference = "bare window with one line of Chinese text";
    const std::string goal = bench::format("<= %.1fx time and peak memory", GOAL);
    if (app_ms.empty()) {
        std::printf("startup: every run failed\n");
        bench::summary(name, reference, goal, "every run failed", false);
        return 1;
    }
    const double time_ratio = bench::median(time_ratios);
    const double memory_ratio = bench::median(memory_ratios);
    std::printf(
        "startup: first window %.1f ms vs bare window with Chinese text %.1f ms -> %.2fx "
        "(goal <= %.1fx: %s)\n",
        bench::median(app_ms), bench::median(text_ms), time_ratio, GOAL,
        time_ratio <= GOAL ? "met" : "NOT met");
    std::printf(
        "startup: peak memory %.0f KiB vs bare window with Chinese text %.0f KiB -> %.2fx "
        "(goal <= %.1fx: %s)\n",
        bench::median(app_rss), bench::median(text_rss), memory_ratio, GOAL,
        memory_ratio <= GOAL ? "met" : "NOT met");
    std::printf(
        "startup: for information, vs the bare window without text (%.1f ms, %.0f KiB): "
        "%.2fx time, %.2fx memory\n",
        bench::median(floor_ms), bench::median(floor_rss), bench::median(floor_time_ratios),
        bench::median(floor_memory_ratios));
    std::printf("startup: %zu runs (medians of per-run ratios), %d failed\n", app_ms.size(),
                failures);
    bench::summary(name, reference, goal,
                   bench::format("time %.2fx, memory %.2fx%s", time_ratio, memory_ratio,
                                 failures == 0 ? "" : " (failed runs)"),
                   failures == 0 && time_ratio <= GOAL && memory_ratio <= GOAL);
    return failures == 0 ? 0 : 1;
}
