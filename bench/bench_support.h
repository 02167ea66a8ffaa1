// What the benchmarks share: the run-count option, medians of paired runs,
// the summary line that bench/run-all gathers into its closing table, a
// loopback HTTP server in a child process (so that the client under test and
// the server never share a process, nor its CPU time and memory), and the
// timing of a reference program run as a child. bench_job.h adds a job
// context for driving the tools.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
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
#include <QFileInfo>
#include <QString>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

inline double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

// User and system CPU seconds of `who` (RUSAGE_SELF, RUSAGE_THREAD, ...).
inline double cpu_seconds(int who = RUSAGE_SELF) {
    rusage usage{};
    getrusage(who, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

inline std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
inline std::string format(const char* pattern, ...) {
    char text[512];
    va_list args;
    va_start(args, pattern);
    std::vsnprintf(text, sizeof text, pattern, args);
    va_end(args);
    return text;
}

// `--name N` or `--name=N` among the arguments, else `fallback`.
inline int int_option(int argc, char** argv, const char* name, int fallback) {
    const std::string flag = std::string("--") + name;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == flag && i + 1 < argc) {
            return std::atoi(argv[i + 1]);
        }
        if (arg.rfind(flag + "=", 0) == 0) {
            return std::atoi(arg.c_str() + flag.size() + 1);
        }
    }
    return fallback;
}

inline bool flag_option(int argc, char** argv, const char* name) {
    const std::string flag = std::string("--") + name;
    for (int i = 1; i < argc; ++i) {
        if (flag == argv[i]) {
            return true;
        }
    }
    return false;
}

// How many paired runs to take: `--runs N`, else `--quick` (one), else the
// environment's BENCH_RUNS, else the benchmark's own default.
inline int runs_option(int argc, char** argv, int fallback) {
    int runs = fallback;
    if (const char* env = std::getenv("BENCH_RUNS"); env != nullptr && std::atoi(env) > 0) {
        runs = std::atoi(env);
    }
    if (flag_option(argc, argv, "quick")) {
        runs = 1;
    }
    return std::max(1, int_option(argc, argv, "runs", runs));
}

inline double median(std::vector<double> values) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2.0;
}

// One row of the closing table of bench/run-all:
// SUMMARY|benchmark|reference|goal|now|met or not met
inline void summary(const std::string& benchmark, const std::string& reference,
                    const std::string& goal, const std::string& now, bool met) {
    const auto field = [](std::string text) {
        std::replace(text.begin(), text.end(), '|', '/');
        std::replace(text.begin(), text.end(), '\n', ' ');
        return text;
    };
    std::printf("SUMMARY|%s|%s|%s|%s|%s\n", field(benchmark).c_str(), field(reference).c_str(),
                field(goal).c_str(), field(now).c_str(), met ? "met" : "not met");
    std::fflush(stdout);
}

// ---------------------------------------------------------------------------
// A reference program run as a child process.

// One side of a comparison (ours or a reference program) over the runs of a
// benchmark: its wall and CPU times, its per-run ratios, and whether every
// run produced all it should.
struct Side {
    explicit Side(const char* label) : name(label) {}
    const char* name;
    bool present = true;
    std::vector<double> walls, cpus, ratios;
    bool complete = true;
};

struct ChildRun {
    int status = -1;  // exit status; -1 when it could not start or was killed
    double wall = 0;
    double cpu = 0;  // user + system seconds of the child and its own children
};

// Runs `args` (found on PATH) with its standard output and error sent to the
// given files, and waits for it.
inline ChildRun run_program(const std::vector<std::string>& args,
                            const std::string& stdout_path = "/dev/null",
                            const std::string& stderr_path = "/dev/null") {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& arg : copy) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    ChildRun run;
    pid_t pid = 0;
    const auto start = Clock::now();
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return run;
    }
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) != pid) {
        return run;
    }
    run.wall = seconds_since(start);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    return run;
}

// Whether `program` is on PATH.
inline bool have_program(const std::string& program) {
    const char* path = std::getenv("PATH");
    if (path == nullptr) {
        return false;
    }
    const QStringList folders = QString::fromLocal8Bit(path).split(u':', Qt::SkipEmptyParts);
    for (const QString& folder : folders) {
        const QFileInfo candidate(QDir(folder).filePath(QString::fromStdString(program)));
        if (candidate.isFile() && candidate.isExecutable()) {
            return true;
        }
    }
    return false;
}

inline qsizetype file_count(const QString& folder) {
    return QDir(folder).entryList(QDir::Files).size();
}

// Empties and recreates `folder`, so that every run writes into a fresh one.
inline void fresh_folder(const QString& folder) {
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
}

inline bool write_file(const QString& path, const QByteArray& bytes) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// ---------------------------------------------------------------------------
// A loopback HTTP/1.1 server in a forked child process: one answer per
// connection ("Connection: close"), as plain servers give, each after the
// route's delay. Pending connections queue as on production servers (nginx:
// 511), and answers go out without Nagle's delay.

struct Route {
    std::string method;   // "GET", "POST"
    std::string path;     // compared without the query
    bool prefix = false;  // `path` is a prefix of the paths it answers
    std::chrono::milliseconds delay{0};
    std::string content_type = "application/json";
    std::string body;
};

class LoopbackServer {
  public:
    // Forks at once: construct it before the benchmark starts any thread.
    explicit LoopbackServer(std::vector<Route> routes) {
        int channel[2];
        if (pipe(channel) != 0) {
            return;
        }
        _pid = fork();
        if (_pid < 0) {
            close(channel[0]);
            close(channel[1]);
            return;
        }
        if (_pid != 0) {
            close(channel[1]);
            if (read(channel[0], &_port, sizeof _port) != static_cast<ssize_t>(sizeof _port)) {
                _port = -1;
            }
            close(channel[0]);
            return;
        }
        close(channel[0]);
        prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the benchmark
        signal(SIGPIPE, SIG_IGN);
        serve(channel[1], std::move(routes));
    }
    ~LoopbackServer() {
        if (_pid > 0) {
            kill(_pid, SIGTERM);
            waitpid(_pid, nullptr, 0);
        }
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    bool ok() const { return _pid > 0 && _port > 0; }
    int port() const { return _port; }
    QString url(const QString& path = {}) const {
        return QStringLiteral("http://127.0.0.1:%1").arg(_port) + path;
    }

  private:
    [[noreturn]] static void serve(int channel, std::vector<Route> routes) {
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        int bound = -1;
        if (listener >= 0 &&
            bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            listen(listener, 511) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
            bound = ntohs(address.sin_port);
        }
        if (write(channel, &bound, sizeof bound) < 0 || bound <= 0) {
            _exit(1);
        }
        close(channel);
        const std::vector<Route>& table = routes;
        for (;;) {
            const int fd = accept(listener, nullptr, nullptr);
            if (fd < 0) {
                continue;
            }
            const int on = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            std::thread(answer, fd, std::cref(table)).detach();
        }
    }

    static bool send_all(int fd, const char* data, std::size_t size, int flags = 0) {
        for (std::size_t sent = 0; sent < size;) {
            const ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL | flags);
            if (n <= 0) {
                return false;
            }
            sent += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Reads the whole request (its body too: closing on unread bytes would
    // reset the connection under the answer), then answers it.
    static void answer(int fd, const std::vector<Route>& routes) {
        std::string request;
        char buffer[65536];
        std::size_t header_end = std::string::npos;
        while ((header_end = request.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                close(fd);
                return;
            }
            request.append(buffer, static_cast<std::size_t>(got));
        }
        std::string head = request.substr(0, header_end);
        for (char& c : head) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        std::size_t body_length = 0;
        if (const std::size_t at = head.find("\r\ncontent-length:"); at != std::string::npos) {
            body_length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
        }
        const std::size_t body_start = header_end + 4;
        if (head.find("\r\nexpect: 100-continue") != std::string::npos &&
            request.size() - body_start < body_length) {
            static const char go_on[] = "HTTP/1.1 100 Continue\r\n\r\n";
            send_all(fd, go_on, sizeof go_on - 1);
        }
        while (request.size() - body_start < body_length) {
            const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) {
                break;
            }
            request.append(buffer, static_cast<std::size_t>(got));
        }

        const std::size_t method_end = request.find(' ');
        const std::string method = request.substr(0, method_end);
        const std::size_t target_end = request.find(' ', method_end + 1);
        std::string path = request.substr(method_end + 1, target_end - method_end - 1);
        path = path.substr(0, path.find('?'));
        const Route* route = nullptr;
        for (const Route& candidate : routes) {
            if (candidate.method == method &&
                (candidate.prefix ? path.rfind(candidate.path, 0) == 0 : path == candidate.path)) {
                route = &candidate;
                break;
            }
        }
        static const std::string missing = "not found";
        if (route != nullptr && route->delay.count() > 0) {
            std::this_thread::sleep_for(route->delay);
        }
        const std::string& body = route != nullptr ? route->body : missing;
        const std::string status = route != nullptr ? "200 OK" : "404 Not Found";
        const std::string type = route != nullptr ? route->content_type : "text/plain";
        const std::string header = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                                   "\r\nContent-Length: " + std::to_string(body.size()) +
                                   "\r\nConnection: close\r\n\r\n";
        if (send_all(fd, header.data(), header.size(), MSG_MORE)) {
            send_all(fd, body.data(), body.size());
        }
        shutdown(fd, SHUT_WR);
        close(fd);
    }

    pid_t _pid = -1;
    int _port = -1;
};

}  // namespace bench
