// Logging throughput of the store under the program's real load: 30 worker
// threads logging at once through one Store, against one thread doing the same
// number of committed inserts straight through the SQLite API (same pragmas,
// same table, same time stamps, statement prepared once) as the reference.
//
// The disk's flush time, which dominates both sides, drifts a lot on a shared
// machine, so the two sides run interleaved in slices (1/10 of the work each,
// alternating which goes first) and see the same disk. Prints lines per second
// of both, their ratio (store / reference; goal >= 0.8) and every failed or
// lost line. Exit status 1 when a line failed or was lost.
//
// Usage: bench_logging [--quick]   (--quick, or --runs 1: 100 lines per thread instead of 500)
#include "desktop_app/store/store.h"

#include <sqlite3.h>

#include <QDateTime>
#include <QDir>
#include <QString>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_support.h"

namespace {

constexpr int THREADS = 30;
// 500 lines per thread; a quick run (--quick, or --runs 1) logs 100.
int lines_per_thread = 500;
constexpr int SLICES = 10;
int total_lines() {
    return THREADS * lines_per_thread;
}
int lines_per_thread_per_slice() {
    return lines_per_thread / SLICES;
}
int reference_lines_per_slice() {
    return total_lines() / SLICES;
}

using Clock = std::chrono::steady_clock;

QString log_line(int thread, int line) {
    return QStringLiteral("线程 %1 第 %2 行").arg(thread).arg(line);
}

long long count_rows(const QString& path) {
    sqlite3* db = nullptr;
    long long count = -1;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) ==
        SQLITE_OK) {
        sqlite3_stmt* statement = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM logs", -1, &statement, nullptr) ==
                SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW) {
            count = sqlite3_column_int64(statement, 0);
        }
        sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return count;
}

// One thread, one connection, the store's pragmas and table, one prepared insert.
class Reference {
  public:
    explicit Reference(const QString& path) {
        sqlite3_open_v2(path.toUtf8().constData(), &_db,
                        SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                        nullptr);
        sqlite3_busy_timeout(_db, 10000);
        sqlite3_exec(_db, "PRAGMA busy_timeout = 3000", nullptr, nullptr, nullptr);
        sqlite3_exec(_db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr);
        sqlite3_exec(_db,
                     "CREATE TABLE IF NOT EXISTS logs (id INTEGER PRIMARY KEY, created_at TEXT, "
                     "message TEXT)",
                     nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(_db, "INSERT INTO logs (created_at, message) VALUES (?, ?)", -1,
                           &_insert, nullptr);
    }
    ~Reference() {
        sqlite3_finalize(_insert);
        sqlite3_close(_db);
    }

    // Returns the seconds taken; counts failed inserts.
    double run_slice(int first, int& failed) {
        const auto start = Clock::now();
        for (int i = first; i < first + reference_lines_per_slice(); ++i) {
            const QByteArray stamp = QDateTime::currentDateTime()
                                         .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                                         .toUtf8();
            const QByteArray message = log_line(i % THREADS, i / THREADS).toUtf8();
            sqlite3_bind_text(_insert, 1, stamp.constData(), static_cast<int>(stamp.size()),
                              SQLITE_TRANSIENT);
            sqlite3_bind_text(_insert, 2, message.constData(), static_cast<int>(message.size()),
                              SQLITE_TRANSIENT);
            if (sqlite3_step(_insert) != SQLITE_DONE) {
                ++failed;
            }
            sqlite3_reset(_insert);
        }
        return std::chrono::duration<double>(Clock::now() - start).count();
    }

  private:
    sqlite3* _db = nullptr;
    sqlite3_stmt* _insert = nullptr;
};

// 30 threads logging at once through one Store; timed from the moment all of
// them are ready until the last one is done.
double run_store_slice(pavro::Store& store, int slice, std::atomic<int>& failed,
                       std::string& first_error, std::mutex& error_mutex) {
    std::atomic<int> waiting{THREADS};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            --waiting;
            while (!go.load()) {
                std::this_thread::yield();
            }
            const int first = slice * lines_per_thread_per_slice();
            for (int i = first; i < first + lines_per_thread_per_slice(); ++i) {
                try {
                    store.add_log(log_line(t, i));
                } catch (const std::exception& e) {
                    if (failed++ == 0) {
                        const std::lock_guard lock(error_mutex);
                        first_error = e.what();
                    }
                }
            }
        });
    }
    while (waiting.load() > 0) {
        std::this_thread::yield();
    }
    const auto start = Clock::now();
    go = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (bench::runs_option(argc, argv, 2) == 1) {
        lines_per_thread = 100;
    }
    QTemporaryDir temp;
    if (!temp.isValid()) {
        std::fprintf(stderr, "bench_logging: no temporary folder\n");
        return 1;
    }
    const QString reference_path = temp.filePath(QStringLiteral("reference.db"));
    const QString store_path = temp.filePath(QStringLiteral("store.db"));
    std::printf(
        "bench_logging: %d threads x %d add_log on one Store vs %d committed inserts on one "
        "thread\n",
        THREADS, lines_per_thread, total_lines());
    std::printf("  WAL, SQLite's default synchronous, %d interleaved slices, databases in %s\n",
                SLICES, QDir::toNativeSeparators(temp.path()).toLocal8Bit().constData());

    double reference_seconds = 0;
    double store_seconds = 0;
    int reference_failed = 0;
    std::atomic<int> store_failed{0};
    std::string first_error;
    std::mutex error_mutex;
    std::vector<double> slice_ratios;
    {
        Reference reference(reference_path);
        pavro::Store store(store_path, temp.filePath(QStringLiteral("config/relays.json")));
        for (int slice = 0; slice < SLICES; ++slice) {
            double r = 0;
            double s = 0;
            if (slice % 2 == 0) {
                r = reference.run_slice(slice * reference_lines_per_slice(), reference_failed);
                s = run_store_slice(store, slice, store_failed, first_error, error_mutex);
            } else {
                s = run_store_slice(store, slice, store_failed, first_error, error_mutex);
                r = reference.run_slice(slice * reference_lines_per_slice(), reference_failed);
            }
            reference_seconds += r;
            store_seconds += s;
            slice_ratios.push_back(r / s);
        }
    }
    const long long store_lost = total_lines() - count_rows(store_path);
    const long long reference_lost = total_lines() - count_rows(reference_path);
    const double reference_rate = total_lines() / reference_seconds;
    const double store_rate = total_lines() / store_seconds;
    const double ratio = store_rate / reference_rate;
    std::sort(slice_ratios.begin(), slice_ratios.end());
    std::printf("  reference: %9.0f lines/s (%.2f s), failed %d, lost %lld\n", reference_rate,
                reference_seconds, reference_failed, reference_lost);
    std::printf("  store:     %9.0f lines/s (%.2f s), failed %d, lost %lld\n", store_rate,
                store_seconds, store_failed.load(), store_lost);
    std::printf("  per-slice ratios: min %.2fx, median %.2fx, max %.2fx\n", slice_ratios.front(),
                slice_ratios[slice_ratios.size() / 2], slice_ratios.back());
    std::printf("logging throughput ratio (store / reference): %.2fx (goal >= 0.80x) %s\n", ratio,
                ratio >= 0.8 ? "ok" : "BELOW GOAL");
    if (!first_error.empty()) {
        std::printf("first failure: %s\n", first_error.c_str());
    }
    const bool whole =
        store_failed.load() == 0 && reference_failed == 0 && store_lost == 0 && reference_lost == 0;
    bench::summary("logging, 30 threads through one Store", "one thread, prepared SQLite inserts",
                   ">= 0.80x lines/s",
                   bench::format("%.2fx%s", ratio, whole ? "" : " (lines failed or lost)"),
                   whole && ratio >= 0.8);
    return whole ? 0 : 1;
}
