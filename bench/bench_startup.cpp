// Start-up benchmark: time from process start to the first painted window and
// peak memory of the real window, each as a ratio to a bare Qt window of the
// same size (the floor), both measured alternately in the same run.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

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

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication core(argc, argv);
    const QString probe = QCoreApplication::applicationDirPath() + QStringLiteral("/bench_startup_probe");
    constexpr int kRuns = 15;
    std::vector<double> app_ms, floor_ms, app_rss, floor_rss;
    int failures = 0;
    for (int i = 0; i < kRuns; ++i) {
        Sample a, f;
        if (run_once(probe, QStringLiteral("app"), &a) &&
            run_once(probe, QStringLiteral("floor"), &f)) {
            app_ms.push_back(a.ms);
            floor_ms.push_back(f.ms);
            app_rss.push_back(static_cast<double>(a.rss_kib));
            floor_rss.push_back(static_cast<double>(f.rss_kib));
        } else {
            ++failures;
        }
    }
    if (app_ms.empty()) {
        std::printf("startup: every run failed\n");
        return 1;
    }
    const double t_app = median(app_ms), t_floor = median(floor_ms);
    const double m_app = median(app_rss), m_floor = median(floor_rss);
    std::printf("startup: first window %.1f ms vs bare Qt window %.1f ms -> %.2fx (goal <= 1.5x)\n",
                t_app, t_floor, t_app / t_floor);
    std::printf("startup: peak memory %.0f KiB vs bare Qt window %.0f KiB -> %.2fx (goal <= 1.5x)\n",
                m_app, m_floor, m_app / m_floor);
    std::printf("startup: %zu paired runs (median), %d failed\n", app_ms.size(), failures);
    return failures == 0 ? 0 : 1;
}
