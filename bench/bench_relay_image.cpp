// Throughput of `image` on one client shared by 30 worker threads, as the
// text-to-image job runs it, against an in-process fake relay that answers
// every request after 200 ms with a 1 MB image as "b64_json".
//
// Figures: wall time as a ratio to the ideal (requests / 30 x 200 ms, i.e.
// the relay's own delay with perfect overlap) and to a reference run in the
// same process whose answers carry no image (the harness's own floor), and
// the process CPU time per answered MB beyond that reference (client and
// fake relay together, since both run here).
//
// Usage: bench_relay_image [requests]   (default 300)
#include <httplib.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "backend/api_client.h"

namespace {

constexpr int THREADS = 30;
constexpr auto RELAY_DELAY = std::chrono::milliseconds(200);
constexpr int IMAGE_BYTES = 1 << 20;
constexpr double GOAL = 1.15;

// cpp-httplib 0.11 listens with a backlog of 5: thirty clients connecting at
// once overflow it and wait out SYN retransmits (a second each), which would
// measure the fake relay rather than the client. Widen the backlog of the
// listening socket on `port` (listen() again on a listening socket does that).
void widen_backlog(int port) {
    for (int fd = 3; fd < 4096; ++fd) {
        sockaddr_in address{};
        socklen_t length = sizeof address;
        int listening = 0;
        socklen_t flag_length = sizeof listening;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
            address.sin_family == AF_INET && ntohs(address.sin_port) == port &&
            getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_length) == 0 && listening)
            listen(fd, 256);
    }
}

double seconds(const timeval& t) {
    return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6;
}

double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double process_system_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return seconds(usage.ru_stime);
}

std::string image_answer() {
    QByteArray image(IMAGE_BYTES, '\0');
    std::mt19937 random(42);
    for (char& byte : image) byte = static_cast<char>(random() & 0xFF);
    return R"({"created": 1, "data": [{"b64_json": ")" + image.toBase64().toStdString() +
           R"("}], "usage": {"total_tokens": 1}})";
}

struct Phase {
    double wall = 0, cpu = 0, system = 0;
    int answered = 0, failed = 0;
    std::vector<double> latencies;  // seconds per call, sorted

    double latency_at(double q) const {
        return latencies.empty() ? 0.0
                                 : latencies[static_cast<std::size_t>(
                                       q * static_cast<double>(latencies.size() - 1))];
    }
    double mean_latency() const {
        double mean = 0;
        for (const double seconds : latencies)
            mean += seconds / static_cast<double>(latencies.size());
        return mean;
    }
};

// `requests` calls of `image` from THREADS threads sharing `client`.
Phase run_phase(pavro::APIClient& client, int requests) {
    Phase phase;
    std::atomic<int> next{0}, answered{0}, failed{0};
    std::mutex latency_mutex;
    const double cpu_before = process_cpu_seconds();
    const double system_before = process_system_seconds();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; ++t) {
        workers.emplace_back([&] {
            while (next++ < requests) {
                const auto call_start = std::chrono::steady_clock::now();
                try {
                    const pavro::ImageResult result =
                        client.image(QStringLiteral("gpt-image-1"), QStringLiteral("a cat"));
                    answered += static_cast<int>(result.size());
                    const std::chrono::duration<double> took =
                        std::chrono::steady_clock::now() - call_start;
                    std::lock_guard lock(latency_mutex);
                    phase.latencies.push_back(took.count());
                } catch (const std::exception& error) {
                    ++failed;
                    std::fprintf(stderr, "request failed: %s\n", error.what());
                }
            }
        });
    }
    for (auto& worker : workers) worker.join();
    phase.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    phase.cpu = process_cpu_seconds() - cpu_before;
    phase.system = process_system_seconds() - system_before;
    phase.answered = answered.load();
    phase.failed = failed.load();
    std::sort(phase.latencies.begin(), phase.latencies.end());
    return phase;
}

void print_latency(const char* label, const Phase& phase) {
    std::printf("  %-21s mean %.0f ms, median %.0f ms, p95 %.0f ms, max %.0f ms\n", label,
                phase.mean_latency() * 1000, phase.latency_at(0.5) * 1000,
                phase.latency_at(0.95) * 1000, phase.latency_at(1.0) * 1000);
}

}  // namespace

int main(int argc, char** argv) {
    const int requests = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
    const std::string answer = image_answer();
    const std::string empty_answer = R"({"created": 1, "data": []})";

    httplib::Server relay;
    relay.new_task_queue = [] { return new httplib::ThreadPool(64); };
    relay.set_tcp_nodelay(true);  // headers and body go out at once, no delayed-ACK stall
    const auto serve = [&](const std::string& text) {
        return [&text](const httplib::Request&, httplib::Response& response) {
            std::this_thread::sleep_for(RELAY_DELAY);
            // Served from the one shared text, so the fake relay costs little CPU.
            response.set_content_provider(
                text.size(), "application/json",
                [&text](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                    return sink.write(text.data() + offset, std::min(length, text.size() - offset));
                });
        };
    };
    relay.Post("/v1/images/generations", serve(answer));
    relay.Post("/empty/images/generations", serve(empty_answer));
    const int port = relay.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::fprintf(stderr, "cannot start the fake relay\n");
        return 1;
    }
    widen_backlog(port);
    std::thread serving([&] { relay.listen_after_bind(); });

    QTemporaryDir out;
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(port);
    pavro::APIClient client(base + QStringLiteral("/v1"), QStringLiteral("sk-bench"), out.path());
    pavro::APIClient empty_client(base + QStringLiteral("/empty"), QStringLiteral("sk-bench"),
                                  out.path());

    // Reference measured in the same run: the same calls with answers that
    // carry no image, i.e. the relay delay plus the harness's own overhead.
    const Phase reference = run_phase(empty_client, requests);
    const Phase images = run_phase(client, requests);
    relay.stop();
    serving.join();

    const double ideal = std::ceil(static_cast<double>(requests) / THREADS) *
                         std::chrono::duration<double>(RELAY_DELAY).count();
    const double megabytes = images.answered * (IMAGE_BYTES / 1048576.0);
    const qsizetype files = QDir(out.path()).entryList(QDir::Files).size();
    const double ratio = images.wall / ideal;

    std::printf("relay image: %d requests, %d threads, %d ms relay delay, 1 MB b64_json images\n",
                requests, THREADS, static_cast<int>(RELAY_DELAY.count()));
    std::printf("  answered images       %d (failed %d, files on disk %lld)\n", images.answered,
                images.failed + reference.failed, static_cast<long long>(files));
    std::printf("  ideal                 %.3f s  (requests / %d x %.0f ms)\n", ideal, THREADS,
                std::chrono::duration<double, std::milli>(RELAY_DELAY).count());
    std::printf("  wall, no images       %.3f s  (%.3fx ideal: the harness alone)\n",
                reference.wall, reference.wall / ideal);
    std::printf("  wall, 1 MB images     %.3f s\n", images.wall);
    std::printf("  wall / ideal          %.3fx  (goal <= %.2fx: %s)\n", ratio, GOAL,
                ratio <= GOAL ? "met" : "NOT met");
    std::printf("  wall / no-image wall  %.3fx\n", images.wall / reference.wall);
    print_latency("call latency, images", images);
    print_latency("call latency, empty", reference);
    std::printf(
        "  process CPU, images   %.3f s, of it %.3f s in the kernel  (client and fake relay; "
        "%.3f s without images)\n",
        images.cpu, images.system, reference.cpu);
    std::printf("  CPU per answered MB   %.2f ms\n",
                megabytes > 0 ? (images.cpu - reference.cpu) / megabytes * 1000 : 0.0);
    const bool complete =
        images.failed == 0 && reference.failed == 0 && images.answered == requests;
    return complete ? 0 : 1;
}
