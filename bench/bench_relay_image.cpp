// Throughput of `image` on one client shared by 30 worker threads, as the
// text-to-image job runs it, against an in-process fake relay that answers
// every request after 200 ms with a 1 MB image as "b64_json".
//
// Figures: wall time as a ratio to the ideal (requests / 30 x 200 ms, i.e.
// the relay's own delay with perfect overlap) and the process CPU time per
// answered MB (client and fake relay together, since both run here).
//
// Usage: bench_relay_image [requests]   (default 300)
#include <httplib.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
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

double process_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

std::string image_answer() {
    QByteArray image(IMAGE_BYTES, '\0');
    std::mt19937 random(42);
    for (char& byte : image) byte = static_cast<char>(random() & 0xFF);
    return R"({"created": 1, "data": [{"b64_json": ")" + image.toBase64().toStdString() +
           R"("}], "usage": {"total_tokens": 1}})";
}

}  // namespace

int main(int argc, char** argv) {
    const int requests = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
    const std::string answer = image_answer();

    httplib::Server relay;
    relay.new_task_queue = [] { return new httplib::ThreadPool(64); };
    relay.set_tcp_nodelay(true);  // headers and body go out at once, no delayed-ACK stall
    relay.Post("/v1/images/generations", [&](const httplib::Request&, httplib::Response& response) {
        std::this_thread::sleep_for(RELAY_DELAY);
        // Served from the one shared text, so the fake relay costs little CPU.
        response.set_content_provider(
            answer.size(), "application/json",
            [&](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                return sink.write(answer.data() + offset, std::min(length, answer.size() - offset));
            });
    });
    const int port = relay.bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        std::fprintf(stderr, "cannot start the fake relay\n");
        return 1;
    }
    widen_backlog(port);
    std::thread serving([&] { relay.listen_after_bind(); });

    QTemporaryDir out;
    pavro::APIClient client(QStringLiteral("http://127.0.0.1:%1/v1").arg(port),
                            QStringLiteral("sk-bench"), out.path());

    std::atomic<int> next{0}, answered{0}, failed{0};
    const double cpu_before = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; ++t) {
        workers.emplace_back([&] {
            while (next++ < requests) {
                try {
                    const pavro::ImageResult result =
                        client.image(QStringLiteral("gpt-image-1"), QStringLiteral("a cat"));
                    answered += static_cast<int>(result.size());
                } catch (const std::exception& error) {
                    ++failed;
                    std::fprintf(stderr, "request failed: %s\n", error.what());
                }
            }
        });
    }
    for (auto& worker : workers) worker.join();
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = process_cpu_seconds() - cpu_before;

    relay.stop();
    serving.join();

    const double ideal = std::ceil(static_cast<double>(requests) / THREADS) *
                         std::chrono::duration<double>(RELAY_DELAY).count();
    const double megabytes = answered.load() * (IMAGE_BYTES / 1048576.0);
    const qsizetype files = QDir(out.path()).entryList(QDir::Files).size();
    const double ratio = wall / ideal;

    std::printf("relay image: %d requests, %d threads, %d ms relay delay, 1 MB b64_json images\n",
                requests, THREADS, static_cast<int>(RELAY_DELAY.count()));
    std::printf("  answered images       %d (failed %d, files on disk %lld)\n", answered.load(),
                failed.load(), static_cast<long long>(files));
    std::printf("  wall time             %.3f s\n", wall);
    std::printf("  ideal (reference)     %.3f s  (requests / %d x %.0f ms)\n", ideal, THREADS,
                std::chrono::duration<double, std::milli>(RELAY_DELAY).count());
    std::printf("  wall / ideal          %.3fx  (goal <= %.2fx: %s)\n", ratio, GOAL,
                ratio <= GOAL ? "met" : "NOT met");
    std::printf("  process CPU           %.3f s  (client and fake relay)\n", cpu);
    std::printf("  CPU per answered MB   %.2f ms\n", megabytes > 0 ? cpu / megabytes * 1000 : 0.0);
    return failed.load() == 0 && answered.load() == requests ? 0 : 1;
}
