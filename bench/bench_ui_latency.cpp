// UI responsiveness while a job reports as fast as it can: the real window in
// a temporary folder, a job built like the program's own (a tool that opens a
// pool of 30 threads, each calling log, ui_status and image_written in a loop
// for 10 s: the log, the status line and the results strip all fill), and
// a 10 ms single-shot timer on the UI thread that is re-armed each time it
// fires. Prints how late the timer fired (p50, p99, max) with no job running
// (the reference, half before and half after the job) and while the job
// runs, the CPU share of the UI thread and of the whole process during the
// job, whether every line the job logged was stored and shown, and whether
// the strip ended with the thumbnails it keeps (the newest, up to its cap).
// Goal: UI thread <= 25 % of one core, p99 lateness <= one frame (16 ms),
// every line stored and shown; judged on the medians of the runs.
//
// Usage: bench_ui_latency [--runs N] [--quick] [--seconds S] [--no-images]
//   (3 runs of 10 s; --no-images: the job only logs and reports status)
#include "desktop_app/jobs/activity.h"
#include "desktop_app/jobs/job.h"
#include "desktop_app/jobs/worker_pool.h"
#include "desktop_app/shell/app.h"
#include "desktop_app/shell/dialogs.h"
#include "desktop_app/shell/results_strip.h"

#include <QApplication>
#include <QColor>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QImage>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <sqlite3.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "bench/bench_support.h"
#include "bench/bench_window.h"

namespace {

constexpr int POOL_THREADS = 30;
constexpr int TIMER_MS = 10;
constexpr int IMAGE_FILES = 40;
constexpr double GOAL_P99_MS = 16.0;
constexpr double GOAL_UI_SHARE = 0.25;

// Boxes must never block the run: the job's "完成" box is only counted.
class CountingDialogs : public pavro::Dialogs {
  public:
    int shown = 0;
    void information(QWidget*, const QString&, const QString&) override { ++shown; }
    void warning(QWidget*, const QString&, const QString&) override { ++shown; }
    void error(QWidget*, const QString&, const QString&) override { ++shown; }
    bool ask_yes_no(QWidget*, const QString&, const QString&) override { return false; }
    QString open_file(QWidget*, const QString&, const QString&, const QString&) override {
        return {};
    }
    QString save_file(QWidget*, const QString&, const QString&, const QString&,
                      const QString&) override {
        return {};
    }
    QString choose_folder(QWidget*, const QString&, const QString&) override { return {}; }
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

void print_row(const char* name, const Lateness& l) {
    std::printf("  %-10s p50 %8.2f ms   p99 %8.2f ms   max %8.2f ms   (%zu firings)\n", name, l.p50,
                l.p99, l.max, l.samples);
}

// The log lines in the database whose message begins with `prefix`, read
// through a connection of its own.
long long stored_lines(const QString& db_path, const QString& prefix) {
    sqlite3* db = nullptr;
    long long count = -1;
    if (sqlite3_open_v2(db_path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
        sqlite3_busy_timeout(db, 5000);
        sqlite3_stmt* statement = nullptr;
        const QByteArray pattern = (prefix + u'%').toUtf8();
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM logs WHERE message LIKE ?", -1, &statement,
                               nullptr) == SQLITE_OK &&
            sqlite3_bind_text(statement, 1, pattern.constData(), static_cast<int>(pattern.size()),
                              SQLITE_TRANSIENT) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            count = sqlite3_column_int64(statement, 0);
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return count;
}

struct Run {
    Lateness idle, busy;
    double ui_share = 0, process_share = 0, job_seconds = 0, drain_ms = 0;
    long long logged = 0, statuses = 0, stored = 0, shown = 0, images = 0, thumbnails = 0;
    double strip_settle_ms = 0;
    int failures = 0;
};

// One run: idle reference (half), the job, the drain of what it queued,
// idle reference (other half). Lines carry "R{run}:" so that each run
// counts its own in the database and in the log box.
Run run_once(pavro::App* app, const QStringList& images, int run_index,
             std::chrono::milliseconds duration) {
    Run run;
    app->clear_results();
    auto measure_idle = [](std::chrono::steady_clock::duration span) {
        const auto end = std::chrono::steady_clock::now() + span;
        return measure_timer([end] { return std::chrono::steady_clock::now() < end; });
    };
    std::vector<double> idle_ms = measure_idle(duration / 2);

    // The job: the real Job, reporting through the window's activity.
    const QString tag = QStringLiteral("R%1:").arg(run_index);
    std::atomic<long long> logged{0};
    std::atomic<long long> statuses{0};
    std::atomic<long long> written{0};
    std::atomic<int> failures{0};
    pavro::ToolFunction tool = [&](pavro::JobContext& job, const pavro::FieldValues&) {
        const auto start = std::chrono::steady_clock::now();
        const auto end = start + duration;
        pavro::WorkerPool<int> pool("pavro-bench", POOL_THREADS);
        for (int t = 0; t < POOL_THREADS; ++t) {
            pool.submit([&, t] {
                int i = 0;
                for (auto now = start; now < end; now = std::chrono::steady_clock::now()) {
                    // Progress as the pooled tools report it: the time done
                    // stands for the items done, in their range of 25 to 95.
                    const double done = std::chrono::duration<double>(now - start) / duration;
                    try {
                        job.log(QStringLiteral("%1线程 %2 第 %3 项完成").arg(tag).arg(t).arg(++i));
                        ++logged;
                        job.ui_status(QStringLiteral("线程 %1 第 %2 项").arg(t).arg(i),
                                      25 + static_cast<int>(done * 70.0));
                        ++statuses;
                        if (!images.isEmpty()) {
                            job.image_written(images.at(i % images.size()));
                            ++written;
                        }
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
    const double ui_cpu_before = bench::cpu_seconds(RUSAGE_THREAD);
    const double all_cpu_before = bench::cpu_seconds(RUSAGE_SELF);
    QElapsedTimer job_clock;
    job_clock.start();
    pavro::Job::launch(job, pavro::FieldValues(), tool);
    run.busy = summarise(measure_timer([&] { return job->running(); }));
    run.job_seconds = static_cast<double>(job_clock.nsecsElapsed()) / 1e9;
    run.ui_share = (bench::cpu_seconds(RUSAGE_THREAD) - ui_cpu_before) / run.job_seconds;
    run.process_share = (bench::cpu_seconds(RUSAGE_SELF) - all_cpu_before) / run.job_seconds;

    // What the job left queued: the time until a marker posted now runs.
    QElapsedTimer drain_clock;
    drain_clock.start();
    bool drained = false;
    app->activity()->post([&] { drained = true; });
    while (!drained) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    run.drain_ms = static_cast<double>(drain_clock.nsecsElapsed()) / 1e6;
    // The strip decodes its last thumbnails in the background.
    auto* strip = app->findChild<pavro::ResultsStrip*>(QStringLiteral("results_strip"));
    QElapsedTimer strip_clock;
    strip_clock.start();
    while (strip != nullptr && strip->busy() && strip_clock.elapsed() < 30000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    run.strip_settle_ms = static_cast<double>(strip_clock.nsecsElapsed()) / 1e6;
    run.thumbnails = strip != nullptr ? strip->count() : -1;

    const std::vector<double> idle_after = measure_idle(duration / 2);
    idle_ms.insert(idle_ms.end(), idle_after.begin(), idle_after.end());
    run.idle = summarise(idle_ms);

    run.logged = logged.load();
    run.statuses = statuses.load();
    run.images = written.load();
    run.failures = failures.load();
    run.stored = stored_lines(app->paths().db_path, tag);
    const QString shown_mark = QStringLiteral(">>>") + tag;
    run.shown = app->log_box_text().count(shown_mark);
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = bench::runs_option(argc, argv, 3);
    const auto duration = std::chrono::milliseconds(
        static_cast<long long>(1000 * std::max(1, bench::int_option(argc, argv, "seconds", 10))));
    bench::offscreen_unless_named();
    QApplication qapp(argc, argv);
    QTemporaryDir temp;
    CountingDialogs dialogs;
    pavro::App* app = bench::start_window(temp, dialogs, "bench_ui_latency");
    if (app == nullptr) {
        return 1;
    }
    app->show();
    QCoreApplication::processEvents();

    // Small images for the job to report, as a collection writes them.
    QStringList images;
    const QDir image_dir(temp.filePath(QStringLiteral("images")));
    image_dir.mkpath(QStringLiteral("."));
    const int image_files = bench::flag_option(argc, argv, "no-images") ? 0 : IMAGE_FILES;
    for (int i = 0; i < image_files; ++i) {
        QImage image(320, 240, QImage::Format_RGB32);
        image.fill(QColor::fromHsv((i * 360) / image_files, 160, 220));
        const QString path =
            image_dir.filePath(QStringLiteral("collect_%1.png").arg(i, 4, 10, QLatin1Char('0')));
        if (!image.save(path)) {
            std::fprintf(stderr, "bench_ui_latency: cannot write %s\n", qPrintable(path));
            return 1;
        }
        images << path;
    }

    std::printf(
        "bench_ui_latency: %d ms UI timer, idle window vs a job of %d pool threads "
        "calling log + ui_status + image_written for %.0f s; %d runs (QT_QPA_PLATFORM=%s, %d "
        "cores)\n",
        TIMER_MS, POOL_THREADS, std::chrono::duration<double>(duration).count(), runs,
        qgetenv("QT_QPA_PLATFORM").constData(), QThread::idealThreadCount());

    std::vector<double> busy_p99, idle_p99, ui_shares, process_shares;
    bool every_line = true;
    int failures = 0;
    for (int r = 1; r <= runs; ++r) {
        const Run run = run_once(app, images, r, duration);
        std::printf(" run %d\n", r);
        print_row("idle", run.idle);
        print_row("job", run.busy);
        std::printf(
            "  job: %lld lines logged and %lld status updates in %.1f s (%.0f lines/s), "
            "%d failed calls; queue left at its end drained in %.1f ms\n",
            run.logged, run.statuses, run.job_seconds,
            static_cast<double>(run.logged) / run.job_seconds, run.failures, run.drain_ms);
        std::printf("  lines stored %lld, shown in the log box %lld, of %lld logged\n", run.stored,
                    run.shown, run.logged);
        const long long kept = std::min<long long>(run.images, pavro::ResultsStrip::MAX_THUMBNAILS);
        std::printf(
            "  images reported %lld, thumbnails in the strip %lld (keeps the newest %d), "
            "strip settled %.1f ms after the queue\n",
            run.images, run.thumbnails, pavro::ResultsStrip::MAX_THUMBNAILS, run.strip_settle_ms);
        std::printf("  CPU during the job: UI thread %.1f%% of one core, whole process %.1f%%\n",
                    run.ui_share * 100, run.process_share * 100);
        busy_p99.push_back(run.busy.p99);
        idle_p99.push_back(run.idle.p99);
        ui_shares.push_back(run.ui_share);
        process_shares.push_back(run.process_share);
        every_line = every_line && run.stored == run.logged && run.shown == run.logged &&
                     run.thumbnails == kept;
        failures += run.failures;
    }

    const double p99 = bench::median(busy_p99);
    const double ui_share = bench::median(ui_shares);
    const double process_share = bench::median(process_shares);
    std::printf(
        "  medians: UI timer p99 lateness %.2f ms under the job (idle %.2f ms; goal <= %.0f "
        "ms: %s)\n",
        p99, bench::median(idle_p99), GOAL_P99_MS, p99 <= GOAL_P99_MS ? "met" : "NOT met");
    std::printf(
        "  medians: UI thread %.1f%% of one core (goal <= %.0f%%: %s), whole process "
        "%.1f%%\n",
        ui_share * 100, GOAL_UI_SHARE * 100, ui_share <= GOAL_UI_SHARE ? "met" : "NOT met",
        process_share * 100);
    std::printf("  every line stored and shown, strip full: %s\n", every_line ? "yes" : "NO");
    bench::summary(
        "UI thread under a 30-thread logging and image flood", "idle window, same run",
        bench::format("UI <= %.0f%% core, p99 <= %.0f ms, every line stored+shown, strip full",
                      GOAL_UI_SHARE * 100, GOAL_P99_MS),
        bench::format("UI %.0f%%, process %.0f%%, p99 %.1f ms, lines %s", ui_share * 100,
                      process_share * 100, p99, every_line ? "all" : "MISSING"),
        every_line && failures == 0 && ui_share <= GOAL_UI_SHARE && p99 <= GOAL_P99_MS);

    app->close();
    // The window is gone; nothing of the job is left running.
    std::fflush(stdout);
    std::_Exit(failures == 0 && every_line ? 0 : 1);
}
