// Start-up benchmark: time from process start to the first painted window and
// peak memory of the real window, each as a ratio to a bare Qt window of the
// same size (the floor), and for information to that window with one line of
// Chinese text (the cost of the font system alone); all measured in turn in
// the same run.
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
    std::vector<double> app_ms, floor_ms, text_ms, app_rss, floor_rss, text_rss;
    int failures = 0;
    for (int i = 0; i < kRuns; ++i) {
        Sample a, f, t;
        if (run_once(probe, QStringLiteral("app"), &a) &&
            run_once(probe, QStringLiteral("floor"), &f) &&
            run_once(probe, QStringLiteral("text"), &t)) {
            app_ms.push_back(a.ms);
            floor_ms.push_back(f.ms);
            text_ms.push_back(t.ms);
            app_rss.push_back(static_cast<double>(a.rss_kib));
            floor_rss.push_back(static_cast<double>(f.rss_kib));
            text_rss.push_back(static_cast<double>(t.rss_kib));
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
    const double t_text = median(text_ms), m_text = median(text_rss);
    std::printf("startup: for information, vs a bare window with one line of Chinese text "
                "(%.1f ms, %.0f KiB): %.2fx time, %.2fx memory\n",
                t_text, m_text, t_app / t_text, m_app / m_text);
    std::printf("startup: %zu paired runs (median), %d failed\n", app_ms.size(), failures);
    return failures == 0 ? 0 : 1;
}
