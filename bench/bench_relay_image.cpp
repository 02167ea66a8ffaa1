// Throughput of `image` on one client shared by 30 worker threads, as the
// text-to-image job runs it, against a fake relay in a child process that
// answers every request after 200 ms with a 1 MB image as "b64_json".
//
// Reference, in the same run: `curl --parallel --parallel-max 30` posting the
// same request to the same relay and writing the same answers to files.
// curl runs with --parallel-immediate: without it, curl 7.88 holds each new
// transfer back in the hope of multiplexing it over a connection already
// open, which an HTTP/1.1 server never allows, so the transfers run nearly
// one after another and the reference would not be a 30-way client at all.
// The two alternate (the order flips every run) and the goal is judged on the
// median of the per-run ratios. Also printed: the ratio to the ideal (the
// relay's delay with perfect overlap), call latencies, and the CPU time of
// both clients (the relay's own CPU is in neither).
//
// A second row: the same calls over the chat path ("image_adapter"
// "openai_chat"), the relay answering each with the same image as a
// markdown data URL in the message text. Its goal is set against the
// images-shape figure of the same run: reading the chat shape may cost at
// most 10 % more than reading "b64_json".
//
// Usage: bench_relay_image [--runs N] [--quick] [--requests N]   (5 runs, 300 requests)
#include <QDir>
#include <QTemporaryDir>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "backend/api_client.h"
#include "bench/bench_support.h"

namespace {

constexpr int THREADS = 30;
constexpr auto RELAY_DELAY = std::chrono::milliseconds(200);
constexpr int IMAGE_BYTES = 1 << 20;
constexpr double GOAL = 1.10;
const std::string REQUEST_BODY =
    R"({"model":"gpt-image-1","prompt":"a cat","n":1,"size":"1024x1024"})";

std::string image_base64() {
    QByteArray image(IMAGE_BYTES, '\0');
    std::mt19937 random(42);
    for (char& byte : image) {
        byte = static_cast<char>(random() & 0xFF);
    }
    return image.toBase64().toStdString();
}

std::string image_answer() {
    return R"({"created": 1, "data": [{"b64_json": ")" + image_base64() +
           R"("}], "usage": {"total_tokens": 1}})";
}

std::string chat_image_answer() {
    return R"({"id": "c1", "object": "chat.completion", "choices": [{"index": 0, "message": )"
           R"({"role": "assistant", "content": "Here is your image:\n\n![image](data:image/png;base64,)" +
           image_base64() + R"j()"}, "finish_reason": "stop"}], "usage": {"total_tokens": 1}})j";
}

struct Ours {
    double wall = 0, cpu = 0;
    int answered = 0, failed = 0;
    std::vector<double> latencies;  // seconds per call, sorted
};

// `requests` calls of `image` from THREADS threads sharing `client`.
Ours run_ours(pavro::APIClient& client, int requests) {
    Ours run;
    std::atomic<int> next{0}, answered{0}, failed{0};
    std::mutex latency_mutex;
    const double cpu_before = bench::cpu_seconds();
    const auto start = bench::Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < THREADS; ++t) {
        workers.emplace_back([&] {
            while (next++ < requests) {
                const auto call_start = bench::Clock::now();
                try {
                    const pavro::ImageResult result =
                        client.image(QStringLiteral("gpt-image-1"), QStringLiteral("a cat"));
                    answered += static_cast<int>(result.size());
                    const double took = bench::seconds_since(call_start);
                    std::lock_guard lock(latency_mutex);
                    run.latencies.push_back(took);
                } catch (const std::exception& error) {
                    if (failed++ == 0) {
                        std::fprintf(stderr, "request failed: %s\n", error.what());
                    }
                }
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    run.wall = bench::seconds_since(start);
    run.cpu = bench::cpu_seconds() - cpu_before;
    run.answered = answered.load();
    run.failed = failed.load();
    std::sort(run.latencies.begin(), run.latencies.end());
    return run;
}

// The curl configuration: one url and output pair per request.
QString write_curl_config(const QString& folder, const QString& url, const QString& target,
                          int requests) {
    QByteArray text;
    for (int k = 1; k <= requests; ++k) {
        text += QStringLiteral("url = \"%1?k=%2\"\noutput = \"%3/%2.json\"\n")
                    .arg(url)
                    .arg(k)
                    .arg(target)
                    .toUtf8();
    }
    const QString path = QDir(folder).filePath(QStringLiteral("curl.cfg"));
    bench::write_file(path, text);
    return path;
}

// Answers that curl wrote whole (each holds the image's base64 text).
int complete_answers(const QString& folder) {
    int complete = 0;
    for (const QFileInfo& file : QDir(folder).entryInfoList(QDir::Files)) {
        if (file.size() > IMAGE_BYTES) {
            ++complete;
        }
    }
    return complete;
}

double at(const std::vector<double>& sorted, double q) {
    return sorted.empty()
               ? 0.0
               : sorted[static_cast<std::size_t>(q * static_cast<double>(sorted.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = bench::runs_option(argc, argv, 5);
    const int requests = std::max(1, bench::int_option(argc, argv, "requests", 300));
    // The relay forks before any thread of this process exists.
    bench::LoopbackServer relay(
        {{"POST", "/v1/images/generations", false, RELAY_DELAY, "application/json", image_answer()},
         {"POST", "/v1/chat/completions", false, RELAY_DELAY, "application/json",
          chat_image_answer()}});
    if (!relay.ok()) {
        std::fprintf(stderr, "cannot start the fake relay\n");
        return 1;
    }
    const bool have_curl = bench::have_program("curl");
    QTemporaryDir work;
    const QString ours_dir = QDir(work.path()).filePath(QStringLiteral("ours"));
    const QString curl_dir = QDir(work.path()).filePath(QStringLiteral("curl"));
    const QString endpoint = relay.url(QStringLiteral("/v1/images/generations"));
    const QString config = write_curl_config(work.path(), endpoint, curl_dir, requests);
    pavro::APIClient client(relay.url(QStringLiteral("/v1")), QStringLiteral("sk-bench"), ours_dir);
    pavro::APIClient chat_client(relay.url(QStringLiteral("/v1")), QStringLiteral("sk-bench"),
                                 ours_dir, {}, 120,
                                 nlohmann::ordered_json{{"image_adapter", "openai_chat"}});

    const double ideal = std::ceil(static_cast<double>(requests) / THREADS) *
                         std::chrono::duration<double>(RELAY_DELAY).count();
    std::printf(
        "relay image: %d requests, %d threads, %d ms relay delay, 1 MB b64_json images, relay in "
        "a child process; %d paired runs\n",
        requests, THREADS, static_cast<int>(RELAY_DELAY.count()), runs);

    std::vector<double> ratios, ours_walls, curl_walls, ours_cpus, curl_cpus, latencies;
    std::vector<double> chat_ratios, chat_walls, chat_cpus;
    bool complete = true, chat_complete = true;
    for (int run = 0; run < runs; ++run) {
        Ours ours, chat;
        bench::ChildRun curl;
        int fetched = 0;
        const auto run_curl = [&] {
            bench::fresh_folder(curl_dir);
            curl = bench::run_program(
                {"curl", "--parallel", "--parallel-immediate", "--parallel-max",
                 std::to_string(THREADS), "--silent", "--show-error", "--fail", "-H",
                 "Content-Type: application/json", "-H", "Authorization: Bearer sk-bench",
                 "--data-binary", REQUEST_BODY, "--config", config.toStdString()});
            fetched = complete_answers(curl_dir);
        };
        qsizetype chat_files = 0;
        const auto run_chat = [&] {
            bench::fresh_folder(ours_dir);
            chat = run_ours(chat_client, requests);
            chat_files = bench::file_count(ours_dir);
        };
        const auto run_client = [&] {
            bench::fresh_folder(ours_dir);
            ours = run_ours(client, requests);
        };
        if (run % 2 == 0) {
            if (have_curl) {
                run_curl();
            }
            run_chat();
            run_client();
        } else {
            run_client();
            run_chat();
            if (have_curl) {
                run_curl();
            }
        }
        std::printf(
            "  run %d: chat shape %.3f s (%d images, %lld files, %d failed) -> %.3fx the "
            "images shape\n",
            run + 1, chat.wall, chat.answered, static_cast<long long>(chat_files), chat.failed,
            chat.wall / ours.wall);
        chat_complete = chat_complete && chat.failed == 0 && chat.answered == requests &&
                        chat_files == requests;
        chat_ratios.push_back(chat.wall / ours.wall);
        chat_walls.push_back(chat.wall);
        chat_cpus.push_back(chat.cpu);
        const qsizetype files = bench::file_count(ours_dir);
        std::printf("  run %d: ours %.3f s (%d images, %lld files, %d failed)", run + 1, ours.wall,
                    ours.answered, static_cast<long long>(files), ours.failed);
        if (have_curl) {
            std::printf(", curl %.3f s (%d answers, exit %d) -> %.3fx", curl.wall, fetched,
                        curl.status, ours.wall / curl.wall);
        }
        std::printf("\n");
        complete = complete && ours.failed == 0 && ours.answered == requests && files == requests;
        ours_walls.push_back(ours.wall);
        ours_cpus.push_back(ours.cpu);
        latencies.insert(latencies.end(), ours.latencies.begin(), ours.latencies.end());
        if (have_curl) {
            complete = complete && curl.status == 0 && fetched == requests;
            ratios.push_back(ours.wall / curl.wall);
            curl_walls.push_back(curl.wall);
            curl_cpus.push_back(curl.cpu);
        }
    }
    QDir(ours_dir).removeRecursively();
    QDir(curl_dir).removeRecursively();

    std::sort(latencies.begin(), latencies.end());
    const double ours_wall = bench::median(ours_walls);
    std::printf("  ideal                 %.3f s  (ceil(%d / %d) x %.0f ms)\n", ideal, requests,
                THREADS, std::chrono::duration<double, std::milli>(RELAY_DELAY).count());
    std::printf("  ours (median)         %.3f s = %.3fx ideal, CPU %.3f s\n", ours_wall,
                ours_wall / ideal, bench::median(ours_cpus));
    std::printf("  call latency, ours    median %.0f ms, p95 %.0f ms, max %.0f ms\n",
                at(latencies, 0.5) * 1000, at(latencies, 0.95) * 1000, at(latencies, 1.0) * 1000);
    // The client's own work, which the wall time of a busy machine hides.
    std::printf("  CPU, chat shape       %.3f s = %.3fx the images shape\n",
                bench::median(chat_cpus), bench::median(chat_cpus) / bench::median(ours_cpus));
    const double chat_ratio = bench::median(chat_ratios);
    const std::string chat_goal = bench::format("<= %.2fx images shape", GOAL);
    std::printf(
        "  chat shape (median)   %.3f s = %.3fx the images shape (median of %zu paired "
        "runs; goal %s: %s)\n",
        bench::median(chat_walls), chat_ratio, chat_ratios.size(), chat_goal.c_str(),
        chat_ratio <= GOAL ? "met" : "NOT met");
    bench::summary(bench::format("relay image calls, chat markdown shape (%d x 1 MB, %d threads, "
                                 "%d ms)",
                                 requests, THREADS, static_cast<int>(RELAY_DELAY.count())),
                   "the same calls answered as b64_json", chat_goal,
                   bench::format("%.2fx%s", chat_ratio, chat_complete ? "" : " (incomplete runs)"),
                   chat_complete && chat_ratio <= GOAL);
    complete = complete && chat_complete;
    const std::string goal = bench::format("<= %.2fx curl", GOAL);
    if (!have_curl) {
        std::printf("  curl                  not run (is the curl package installed?)\n");
        bench::summary("relay image calls (300 x 1 MB, 30 threads, 200 ms)",
                       "curl --parallel --parallel-immediate --parallel-max 30", goal,
                       "curl missing", false);
        return 1;
    }
    const double ratio = bench::median(ratios);
    std::printf("  curl (median)         %.3f s = %.3fx ideal, CPU %.3f s\n",
                bench::median(curl_walls), bench::median(curl_walls) / ideal,
                bench::median(curl_cpus));
    std::printf("  ours / curl           %.3fx (median of %zu paired runs; goal %s: %s)\n", ratio,
                ratios.size(), goal.c_str(), ratio <= GOAL ? "met" : "NOT met");
    bench::summary(bench::format("relay image calls (%d x 1 MB, %d threads, %d ms)", requests,
                                 THREADS, static_cast<int>(RELAY_DELAY.count())),
                   "curl --parallel --parallel-immediate --parallel-max 30", goal,
                   bench::format("%.2fx%s", ratio, complete ? "" : " (incomplete runs)"),
                   complete && ratio <= GOAL);
    return complete ? 0 : 1;
}
