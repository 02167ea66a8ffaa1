// Throughput of the image collection job: a loopback server (in a child
// process, so each client's memory is its own) serves a page listing 600
// images of 200 KB, every answer after 100 ms; collect_images fetches them
// with 30 threads, then aria2c -j 30 fetches the same list.
//
// Figures: wall time of the job as ratios to the ideal (ceil(600 / 30) x
// 100 ms, the server's delay with perfect overlap) and to aria2c's wall
// time; the CPU time and peak resident memory of both clients.
//
// Usage: bench_collect [images]   (default 600)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "desktop_app/jobs/job_errors.h"
#include "desktop_app/tools/collect_images.h"

extern char** environ;

namespace {

constexpr int THREADS = 30;
constexpr auto SERVER_DELAY = std::chrono::milliseconds(100);
constexpr int IMAGE_BYTES = 200 * 1000;
constexpr double GOAL = 1.2;

using Clock = std::chrono::steady_clock;

// The job context of a run without a window: it counts what the job reports.
class BenchJob : public pavro::JobContext {
  public:
    explicit BenchJob(QString output) : _output(std::move(output)) {}
    void log(const QString&) override { ++logs; }
    void ui_status(const QString&, int value) override { last_status = value; }
    void checkpoint() override {
        if (stop.load())
            throw pavro::JobInterrupted();
    }
    bool stop_requested() const override { return stop.load(); }
    pavro::JobApi api() override { return {}; }
    QString demo(const QString& label, int steps) override {
        for (int i = 1; i <= steps; ++i) {
            checkpoint();
            ui_status(label, static_cast<int>(static_cast<double>(i) / steps * 95.0));
        }
        return QStringLiteral("demo");
    }
    QString _move_completed_input(const QString& source, const QString& completed) override {
        const QString target = QDir(completed).filePath(QFileInfo(source).fileName());
        QDir().mkpath(completed);
        QFile::rename(source, target);
        return target;
    }
    QString job_module() const override { return QStringLiteral("通用采集"); }
    QString output_dir() const override { return _output; }

    std::atomic<bool> stop{false};
    std::atomic<int> logs{0};
    std::atomic<int> last_status{0};

  private:
    QString _output;
};

// One answer per connection, as a plain HTTP/1.1 server with
// "Connection: close" does it.
void serve_connection(int fd, const std::string& page, const std::string& image) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            close(fd);
            return;
        }
        request.append(buffer, static_cast<size_t>(got));
    }
    const std::size_t start = request.find(' ') + 1;
    const std::string path = request.substr(start, request.find(' ', start) - start);
    const bool is_image = path.rfind("/img/", 0) == 0;
    if (is_image)
        std::this_thread::sleep_for(SERVER_DELAY);
    const std::string& body = is_image ? image : page;
    const std::string head = std::string("HTTP/1.1 200 OK\r\nContent-Type: ") +
                             (is_image ? "image/jpeg" : "text/html; charset=utf-8") +
                             "\r\nContent-Length: " + std::to_string(body.size()) +
                             "\r\nConnection: close\r\n\r\n";
    const std::string answer = head + body;
    for (std::size_t sent = 0; sent < answer.size();) {
        const ssize_t n = send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += static_cast<std::size_t>(n);
    }
    close(fd);
}

// Runs the image server in a forked child, so that each client's memory and
// CPU are its own; returns its pid and port. The server queues pending
// connections as production servers do (nginx: 511) and sends without
// Nagle's delay.
pid_t start_server(int images, int& port) {
    int channel[2];
    if (pipe(channel) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid != 0) {
        close(channel[1]);
        if (read(channel[0], &port, sizeof port) != static_cast<ssize_t>(sizeof port))
            port = -1;
        close(channel[0]);
        return pid;
    }
    close(channel[0]);
    prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the benchmark
    std::string image(IMAGE_BYTES, '\0');
    std::mt19937 random(7);
    for (char& byte : image) byte = static_cast<char>(random() & 0xFF);
    std::string page = "<html><body>";
    for (int k = 1; k <= images; ++k) page += "<img src=\"/img/" + std::to_string(k) + ".jpg\">\n";
    page += "</body></html>";

    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    int bound = -1;
    if (listener >= 0 &&
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        listen(listener, 511) == 0 &&
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        bound = ntohs(address.sin_port);
    if (write(channel[1], &bound, sizeof bound) < 0 || bound <= 0)
        _exit(1);
    close(channel[1]);
    for (;;) {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0)
            continue;
        const int on = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        std::thread(serve_connection, fd, std::cref(page), std::cref(image)).detach();
    }
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

double cpu_seconds(const rusage& usage) {
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

struct ChildRun {
    int status = -1;
    double wall = 0;
    double cpu = 0;
    long peak_kib = 0;
};

ChildRun run_aria2c(const QString& list, const QString& folder) {
    const std::string list_path = list.toStdString();
    const std::string dir = folder.toStdString();
    std::vector<std::string> args = {"aria2c",
                                     "-j",
                                     std::to_string(THREADS),
                                     "-i",
                                     list_path,
                                     "-d",
                                     dir,
                                     "--quiet=true",
                                     "--allow-overwrite=true",
                                     "--auto-file-renaming=false",
                                     "--file-allocation=none"};
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ChildRun run;
    pid_t pid = 0;
    const auto start = Clock::now();
    if (posix_spawnp(&pid, "aria2c", nullptr, nullptr, argv.data(), environ) != 0)
        return run;
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    run.wall = seconds_since(start);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.peak_kib = usage.ru_maxrss;
    run.cpu = cpu_seconds(usage);
    return run;
}

}  // namespace

int main(int argc, char** argv) {
    const int images = argc > 1 ? std::max(1, std::atoi(argv[1])) : 600;
    int port = -1;
    const pid_t server = start_server(images, port);
    if (server < 0 || port <= 0) {
        std::fprintf(stderr, "cannot start the image server\n");
        return 1;
    }
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(port);

    QTemporaryDir work;
    const QString ours = QDir(work.path()).filePath(QStringLiteral("collect"));
    const QString theirs = QDir(work.path()).filePath(QStringLiteral("aria2c"));
    BenchJob job(QDir(work.path()).filePath(QStringLiteral("output")));

    const auto start = Clock::now();
    QString result;
    try {
        result = pavro::collect_images(
            job, pavro::FieldValues{{QStringLiteral("source"), base + QStringLiteral("/page.html")},
                                    {QStringLiteral("output"), ours},
                                    {QStringLiteral("count"), QString::number(images)},
                                    {QStringLiteral("threads"), QString::number(THREADS)}});
    } catch (const std::exception& error) {
        std::fprintf(stderr, "collect_images failed: %s\n", error.what());
    }
    const double wall = seconds_since(start);
    rusage self{};
    getrusage(RUSAGE_SELF, &self);
    const qsizetype collected = QDir(ours).entryList(QDir::Files).size();

    const QString list = QDir(work.path()).filePath(QStringLiteral("list.txt"));
    {
        QFile file(list);
        if (!file.open(QIODevice::WriteOnly))
            return 1;
        for (int k = 1; k <= images; ++k)
            file.write((base + QStringLiteral("/img/%1.jpg\n").arg(k)).toUtf8());
    }
    QDir().mkpath(theirs);
    const ChildRun aria2c = run_aria2c(list, theirs);
    const qsizetype fetched = QDir(theirs).entryList(QDir::Files).size();

    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);

    const double ideal = std::ceil(static_cast<double>(images) / THREADS) *
                         std::chrono::duration<double>(SERVER_DELAY).count();
    const double ratio = wall / ideal;
    std::printf("image collection: %d images of %d KB, %d threads, %d ms per answer\n", images,
                IMAGE_BYTES / 1000, THREADS, static_cast<int>(SERVER_DELAY.count()));
    std::printf("  collect_images        %.3f s, %lld files  (%s)\n", wall,
                static_cast<long long>(collected), result.toStdString().c_str());
    std::printf("  ideal (reference)     %.3f s  (ceil(%d / %d) x %.0f ms)\n", ideal, images,
                THREADS, std::chrono::duration<double, std::milli>(SERVER_DELAY).count());
    std::printf("  wall / ideal          %.3fx  (goal <= %.2fx: %s)\n", ratio, GOAL,
                ratio <= GOAL ? "met" : "NOT met");
    if (aria2c.status < 0) {
        std::printf("  aria2c                not run (is the aria2 package installed?)\n");
    } else {
        std::printf("  aria2c -j %d          %.3f s, %lld files, exit %d\n", THREADS, aria2c.wall,
                    static_cast<long long>(fetched), aria2c.status);
        std::printf("  wall / aria2c         %.3fx  (goal < 1: %s)\n", wall / aria2c.wall,
                    wall < aria2c.wall ? "met" : "NOT met");
    }
    std::printf("  CPU time              collect_images %.3f s, aria2c %.3f s\n", cpu_seconds(self),
                aria2c.cpu);
    std::printf("  peak memory           collect_images process %.1f MiB, aria2c %.1f MiB\n",
                self.ru_maxrss / 1024.0, aria2c.peak_kib / 1024.0);
    return collected == images ? 0 : 1;
}
