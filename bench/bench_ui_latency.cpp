// UI responsiveness while a job reports as fast as it can: the real window in
// a temporary folder, a job built like the program's own (a tool that opens a
// pool of 30 threads, each calling log and ui_status in a loop for 10 s), and
// a 10 ms single-shot timer on the UI thread that is re-armed each time it
// fires. Prints how late the timer fired (p50, p99, max) with no job running
// and while the job runs, measured in the same run, and their ratios.
// Goal: p99 lateness under 50 ms and at most 3x the idle p99.
#include "desktop_app/jobs/activity.h"
#include "desktop_app/jobs/job.h"
#include "desktop_app/jobs/worker_pool.h"
#include "desktop_app/shell/app.h"
#include "desktop_app/shell/dialogs.h"
#include "desktop_app/shell/startup.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

namespace {

constexpr int POOL_THREADS = 30;
constexpr auto JOB_DURATION = std::chrono::seconds(10);
constexpr int TIMER_MS = 10;
constexpr double GOAL_P99_MS = 50.0;
constexpr double GOAL_RATIO = 3.0;

// Boxes must never block the run: the job's "完成" box is only counted.
class CountingDialogs : public pavro::Dialogs {
  public:
    int shown = 0;
    void information(QWidget*, const QString&, const QString&) override { ++shown; }
    void warning(QWidget*, const QString&, const QString&) override { ++shown; }
    void error(QWidget*, const QString&, const QString&) override { ++shown; }
    bool ask_yes_no(QWidget*, const QString&, const QString&) override { return false; }
    QString open_file(QWidget*, const QString&, const QString&) override { return {}; }
    QString save_file(QWidget*, const QString&, const QString&, const QString&,
                      const QString&) override {
        return {};
    }
    QString choose_folder(QWidget*, const QString&) override { return {}; }
};

struct Lateness {
    std::size_t samples = 0;
    double p50 = 0;
    double p99 = 0;
    double max = 0;
};

Lateness summarise(std::vector<double> late_ms) {
    Lateness out;
    out.samples = late_ms.size();
    if (late_ms.empty()) {
        return out;
    }
    std::sort(late_ms.begin(), late_ms.end());
    auto at = [&](double q) {
        const auto i = static_cast<std::size_t>(q * static_cast<double>(late_ms.size() - 1));
        return late_ms[i];
    };
    out.p50 = at(0.50);
    out.p99 = at(0.99);
    out.max = late_ms.back();
    return out;
}

// Runs the UI thread's event loop while `keep_going` holds, with a 10 ms
// single-shot timer that is re-armed on each firing; returns how late each
// firing came, in milliseconds, against the moment it was due.
std::vector<double> measure_timer(const std::function<bool()>& keep_going) {
    std::vector<double> late_ms;
    QEventLoop loop;
    QElapsedTimer clock;
    clock.start();
    qint64 due_ns = 0;
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    QObject::connect(&timer, &QTimer::timeout, &loop, [&] {
        const qint64 now = clock.nsecsElapsed();
        late_ms.push_back(static_cast<double>(std::max<qint64>(0, now - due_ns)) / 1e6);
        if (!keep_going()) {
            loop.quit();
            return;
        }
        due_ns = clock.nsecsElapsed() + TIMER_MS * 1000000LL;
        timer.start(TIMER_MS);
    });
    due_ns = clock.nsecsElapsed() + TIMER_MS * 1000000LL;
    timer.start(TIMER_MS);
    loop.exec();
    return late_ms;
}

// CPU seconds (user + system) of the calling thread, or of the whole process.
double cpu_seconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void print_row(const char* name, const Lateness& l) {
    std::printf("  %-10s p50 %8.2f ms   p99 %8.2f ms   max %8.2f ms   (%zu firings)\n", name, l.p50,
                l.p99, l.max, l.samples);
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication qapp(argc, argv);
    QTemporaryDir temp;
    if (!temp.isValid()) {
        std::fprintf(stderr, "bench_ui_latency: no temporary folder\n");
        return 1;
    }
    CountingDialogs dialogs;
    const pavro::StartResult started =
        pavro::start_app(pavro::AppPaths::beside(temp.path()), dialogs, [] { return true; });
    pavro::App* app = started.app;
    if (app == nullptr) {
        std::fprintf(stderr, "bench_ui_latency: the window did not start\n");
        return 1;
    }
    app->show();
    QCoreApplication::processEvents();

    std::printf(
        "bench_ui_latency: %d ms UI timer, idle window vs a job of %d pool threads "
        "calling log + ui_status for %lld s (QT_QPA_PLATFORM=%s)\n",
        TIMER_MS, POOL_THREADS, static_cast<long long>(JOB_DURATION.count()),
        qgetenv("QT_QPA_PLATFORM").constData());

    // Reference: the same window with nothing running, for as long as the job
    // runs, half before and half after it, so that a drift in the machine's
    // other load weighs on both sides alike.
    auto measure_idle = [](std::chrono::steady_clock::duration span) {
        const auto end = std::chrono::steady_clock::now() + span;
        return measure_timer([end] { return std::chrono::steady_clock::now() < end; });
    };
    std::vector<double> idle_ms = measure_idle(JOB_DURATION / 2);

    // The job: the real Job, reporting through the window's activity.
    std::atomic<long long> logged{0};
    std::atomic<long long> statuses{0};
    std::atomic<int> failures{0};
    pavro::ToolFunction tool = [&](pavro::JobContext& job, const pavro::FieldValues&) {
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + JOB_DURATION;
        pavro::WorkerPool<int> pool("pavro-bench", POOL_THREADS);
        for (int t = 0; t < POOL_THREADS; ++t) {
            pool.submit([&, t] {
                int i = 0;
                for (auto now = start; now < end; now = std::chrono::steady_clock::now()) {
                    // Progress as the pooled tools report it: the time done
                    // stands for the items done, in their range of 25 to 95.
                    const double done = std::chrono::duration<double>(now - start) / JOB_DURATION;
                    try {
                        job.log(QStringLiteral("线程 %1 第 %2 项完成").arg(t).arg(++i));
                        ++logged;
                        job.ui_status(QStringLiteral("线程 %1 第 %2 项").arg(t).arg(i),
                                      25 + static_cast<int>(done * 70.0));
                        ++statuses;
                    } catch (...) {
                        ++failures;
                    }
                }
                return i;
            });
        }
        while (pool.next_completed()) {
        }
        return QStringLiteral("完成 %1 行").arg(logged.load());
    };
    auto flags = std::make_shared<pavro::JobFlags>();
    pavro::JobSetup setup{QStringLiteral("通用采集"), QStringLiteral("基准"),
                          pavro::RelayRecord::object(), QString(), app->paths().output_dir};
    auto job = std::make_shared<pavro::Job>(std::move(setup), app->activity(), flags,
                                            [](const QString&, const QString&, const QString&) {});
    const double ui_cpu_before = cpu_seconds(RUSAGE_THREAD);
    const double all_cpu_before = cpu_seconds(RUSAGE_SELF);
    QElapsedTimer job_clock;
    job_clock.start();
    pavro::Job::launch(job, pavro::FieldValues(), tool);
    const Lateness busy = summarise(measure_timer([&] { return job->running(); }));
    const double job_seconds = static_cast<double>(job_clock.nsecsElapsed()) / 1e9;
    const double ui_busy = (cpu_seconds(RUSAGE_THREAD) - ui_cpu_before) / job_seconds;
    const double all_busy = (cpu_seconds(RUSAGE_SELF) - all_cpu_before) / job_seconds;

    // What the job left queued: the time until a marker posted now runs.
    QElapsedTimer drain_clock;
    drain_clock.start();
    bool drained = false;
    app->activity()->post([&] { drained = true; });
    while (!drained) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    const double drain_ms = static_cast<double>(drain_clock.nsecsElapsed()) / 1e6;

    const std::vector<double> idle_after = measure_idle(JOB_DURATION / 2);
    idle_ms.insert(idle_ms.end(), idle_after.begin(), idle_after.end());
    const Lateness idle = summarise(idle_ms);

    print_row("idle", idle);
    print_row("job", busy);
    std::printf(
        "  job: %lld lines logged and %lld status updates in %.1f s (%.0f lines/s), "
        "%d failed calls; queue left at its end drained in %.1f ms\n",
        logged.load(), statuses.load(), job_seconds,
        static_cast<double>(logged.load()) / job_seconds, failures.load(), drain_ms);
    std::printf(
        "  CPU during the job: UI thread %.0f%% of one core, whole process %.0f%% "
        "(%d cores)\n",
        ui_busy * 100, all_busy * 100, QThread::idealThreadCount());
    auto ratio = [](double busy_ms, double idle_ms) {
        return idle_ms > 0 ? busy_ms / idle_ms : 0.0;
    };
    const double p99_ratio = ratio(busy.p99, idle.p99);
    std::printf("  lateness ratio (job / idle): p50 %.2fx, p99 %.2fx, max %.2fx\n",
                ratio(busy.p50, idle.p50), p99_ratio, ratio(busy.max, idle.max));
    const bool ok = busy.p99 < GOAL_P99_MS && p99_ratio <= GOAL_RATIO;
    std::printf(
        "UI timer p99 lateness under the job: %.2f ms = %.2fx idle "
        "(goal < %.0f ms and <= %.0fx) %s\n",
        busy.p99, p99_ratio, GOAL_P99_MS, GOAL_RATIO, ok ? "ok" : "MISSED");

    app->close();
    // The window is gone; nothing of the job is left running.
    std::fflush(stdout);
    std::_Exit(failures.load() == 0 ? 0 : 1);
}
