// Peak memory of one image call whose answer carries one large image
// (256 MiB by default), for four shapes: "b64_json" of the images API, a
// chat answer with the image as a markdown data URL, the same chat answer as
// an event stream whose chunks split the image into pieces, and an images
// answer whose "url" the client downloads. The
// relay is a child process that makes each answer as it sends it (so that
// no copy of it lives anywhere but in the client under test), and each call
// runs in a fresh process of its own whose peak resident size the kernel
// reports (ru_maxrss).
//
// Reference, in the same run: the same call in the same kind of process for
// an image of 64 KiB, which gives the fixed part (the program, Qt, curl,
// buffers). The figure is (peak - fixed part) / image size; the goal is at
// most 1.5 times the image.
//
// Usage: bench_relay_memory [--runs N] [--quick] [--mib M]   (3 runs, 256 MiB)
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "backend/api_client.h"
#include "bench/bench_support.h"

namespace {

// The Base64 text alone is 4/3 of the image, about 341 MiB for 256 MiB. A limit of 1.5, here 384
// MiB, therefore has room for one whole copy of that text and about 43 MiB more, but not for the
// text and the decoded image together (7/3).
constexpr double GOAL = 1.5;
constexpr std::size_t SMALL_IMAGE = 64 * 1024;
// Must stay a multiple of 3. Base64 turns 3 bytes into 4 characters, so a full chunk encodes to
// exactly 4 MiB without "=" padding, and the texts of successive chunks join into one valid text.
// Only the last chunk of an image may end in padding.
constexpr std::size_t RAW_CHUNK = 3 << 20;     // bytes encoded at a time
constexpr std::size_t EVENT_PIECE = 48 << 10;  // Base64 characters per stream chunk

// Loops because send may take only part of the text. MSG_NOSIGNAL turns a peer that has hung up
// into a failed send, reported as false, instead of a SIGPIPE. Empty text counts as sent.
bool send_text(int fd, std::string_view text) {
    for (std::size_t sent = 0; sent < text.size();) {
        const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            return false;
        }
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// The image's bytes, the same for any reader: a xorshift sequence.
struct ImageBytes {
    // Must not be zero, since shifts and xors would then yield zeros for ever. The state carries
    // over from one fill to the next, so filling in chunks gives the same bytes as filling at
    // once, and a new object starts the sequence again.
    std::uint64_t state = 0x9E3779B97F4A7C15ULL;
    void fill(char* out, std::size_t size) {
        for (std::size_t i = 0; i < size; ++i) {
            state ^= state << 13;
            state ^= state >> 7;
            state ^= state << 17;
            out[i] = static_cast<char>(state >> 56);
        }
    }
};

// Sends the Base64 text of `size` image bytes, each piece through `wrap`.
bool send_base64(int fd, std::size_t size,
                 const std::function<std::string(std::string_view)>& wrap) {
    // Memory here stays at one raw chunk and its text, whatever the image size. A size of 0 sends
    // nothing and succeeds.
    ImageBytes bytes;
    std::string raw(RAW_CHUNK, '\0');
    for (std::size_t done = 0; done < size;) {
        const std::size_t now = std::min(RAW_CHUNK, size - done);
        bytes.fill(raw.data(), now);
        // fromRawData wraps the buffer without copying it; toBase64 then makes a text of its own,
        // so refilling `raw` in the next round cannot disturb it.
        const QByteArray text =
            QByteArray::fromRawData(raw.data(), static_cast<qsizetype>(now)).toBase64();
        const std::string_view view(text.constData(), static_cast<std::size_t>(text.size()));
        // 4 MiB of text is 85 full pieces of 49152 characters and a last one of 16384, which
        // substr cuts at the end of the view. Each piece goes through `wrap` before it is sent.
        for (std::size_t at = 0; at < view.size(); at += EVENT_PIECE) {
            if (!send_text(fd, wrap(view.substr(at, EVENT_PIECE)))) {
                return false;
            }
        }
        done += now;
    }
    return true;
}

// Serves one request on one connection and owns `fd`: each way out closes it. The path and query
// of the request choose the shape, and "bytes=" gives the image size.
void answer(int fd) {
    std::string request;
    char buffer[65536];
    std::size_t head_end = std::string::npos;
    // Reads until the blank line that ends the headers. The last read may already hold part of the
    // body, which stays in `request` and is counted below.
    while ((head_end = request.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            close(fd);
            return;
        }
        request.append(buffer, static_cast<std::size_t>(got));
    }
    std::string head = request.substr(0, head_end);
    // Header names may come in any case, so they are searched in a lowered copy. Lowering keeps
    // the length, so a position found there also holds in `head`.
    std::string lowered = head;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::size_t length = 0;
    if (const std::size_t at = lowered.find("\r\ncontent-length:"); at != std::string::npos) {
        // 17 is the length of "\r\ncontent-length:"; strtoul skips the space after it. Without the
        // header the length stays 0 and no body is awaited.
        length = std::strtoul(lowered.c_str() + at + 17, nullptr, 10);
    }
    // The body is read although its content is not used: closing a socket with unread input can
    // reset the connection and cost the client the end of its answer. The 4 is the blank line's
    // "\r\n\r\n", already found, so the subtraction cannot wrap.
    while (request.size() - head_end - 4 < length) {
        const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            break;
        }
        request.append(buffer, static_cast<std::size_t>(got));
    }
    // From "POST /v1/images/generations?bytes=65536 HTTP/1.1" this takes the text between the
    // first two spaces, starting at position 5.
    const std::size_t target = head.find(' ') + 1;
    const std::string path = head.substr(target, head.find(' ', target) - target);
    const std::size_t query = path.find("bytes=");
    const std::size_t size =
        query == std::string::npos ? 0 : std::strtoull(path.c_str() + query + 6, nullptr, 10);
    if (path.find("/files/") != std::string::npos) {
        // The image itself, as a file server sends it.
        send_text(fd, "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " +
                          std::to_string(size) + "\r\nConnection: close\r\n\r\n");
        // A new sequence from the same seed, so the downloaded file holds the same bytes that the
        // Base64 shapes encode.
        ImageBytes bytes;
        std::string raw(RAW_CHUNK, '\0');
        for (std::size_t done = 0; done < size;) {
            const std::size_t now = std::min(RAW_CHUNK, size - done);
            bytes.fill(raw.data(), now);
            if (!send_text(fd, std::string_view(raw.data(), now))) {
                break;
            }
            done += now;
        }
        shutdown(fd, SHUT_WR);
        close(fd);
        return;
    }
    if (path.find("url=1") != std::string::npos) {
        // The link is built from the Host header, so it leads back to this relay at the address
        // and port the client used. The download then arrives as another request, on the "/files/"
        // path above.
        const std::size_t host_at = lowered.find("\r\nhost:");
        // 7 is the length of "\r\nhost:". If Host is the last header, no line end follows it in
        // `head`, and substr simply runs to the end.
        std::string host = head.substr(host_at + 7, head.find("\r\n", host_at + 2) - host_at - 7);
        host.erase(0, host.find_first_not_of(' '));
        const std::string body = R"({"data": [{"url": "http://)" + host +
                                 "/files/image.png?bytes=" + std::to_string(size) + R"("}]})";
        send_text(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        shutdown(fd, SHUT_WR);
        close(fd);
        return;
    }
    const bool chat = path.find("/chat/") != std::string::npos;
    const bool stream = path.find("stream=1") != std::string::npos;
    const std::string type = stream ? "text/event-stream" : "application/json";
    // No Content-Length is given, so the end of the connection marks the end of the body, and the
    // image need not be encoded beforehand to learn its length.
    send_text(fd, "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nConnection: close\r\n\r\n");
    const auto same = [](std::string_view piece) { return std::string(piece); };
    if (!chat) {
        // The && chain stops at the first failed send, so nothing more is written to a client that
        // has gone.
        send_text(fd, R"({"created": 1, "data": [{"b64_json": ")") && send_base64(fd, size, same) &&
            send_text(fd, R"("}], "usage": {"total_tokens": 1}})");
    } else if (!stream) {
        send_text(fd, R"({"choices": [{"index": 0, "message": {"role": "assistant", "content": )"
                      R"("Here is your image:\n\n![image](data:image/png;base64,)") &&
            send_base64(fd, size, same) && send_text(fd, R"j()"}, "finish_reason": "stop"}]})j");
    } else {
        // Makes each piece a complete JSON event closed by a blank line, so the client has to join
        // the image from many deltas.
        const auto event = [](std::string_view content) {
            return R"(data: {"choices": [{"index": 0, "delta": {"content": ")" +
                   std::string(content) + "\"}}]}\r\n\r\n";
        };
        // The doubled backslashes put the two characters \n into the JSON, as its strings require;
        // a real line break there would be invalid.
        send_text(fd, event("Here is your image:\\n\\n![image](data:image/png;base64,")) &&
            send_base64(fd, size, event) && send_text(fd, event(")")) &&
            send_text(fd, "data: [DONE]\r\n\r\n");
    }
    shutdown(fd, SHUT_WR);
    close(fd);
}

// A relay in a child process that makes its answers as it sends them.
class StreamingRelay {
  public:
    // The child never returns from this constructor: it serves until it is killed. The parent
    // waits on the pipe for the port, so the listener is ready before the first call.
    StreamingRelay() {
        int channel[2];
        if (pipe(channel) != 0) {
            return;
        }
        _pid = fork();
        if (_pid != 0) {
            // With the parent's write end closed, a child that dies early makes the read return 0
            // instead of blocking for ever.
            close(channel[1]);
            if (_pid < 0 ||
                read(channel[0], &_port, sizeof _port) != static_cast<ssize_t>(sizeof _port)) {
                _port = -1;
            }
            close(channel[0]);
            return;
        }
        close(channel[0]);
        // Ends the relay with its parent even when the destructor does not run.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        signal(SIGPIPE, SIG_IGN);
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // The port is left at 0, so the kernel picks a free one, which getsockname reads back.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        int port = -1;
        if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            listen(listener, 16) == 0 &&
            getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
            port = ntohs(address.sin_port);
        }
        // A failed set-up is reported as -1, which makes ok() false. _exit skips the exit handlers
        // and stdio buffers inherited from the parent.
        if (write(channel[1], &port, sizeof port) < 0 || port <= 0) {
            _exit(1);
        }
        // Connections are answered one after another; a later one waits in the listen queue.
        for (;;) {
            const int fd = accept(listener, nullptr, nullptr);
            if (fd >= 0) {
                answer(fd);
            }
        }
    }
    ~StreamingRelay() {
        // The check matters: kill with -1 would signal every process it may reach. waitpid then
        // reaps the child.
        if (_pid > 0) {
            kill(_pid, SIGTERM);
            waitpid(_pid, nullptr, 0);
        }
    }
    bool ok() const { return _pid > 0 && _port > 0; }
    int port() const { return _port; }

  private:
    pid_t _pid = -1;
    int _port = -1;
};

// The client side, in a process of its own: one image call, its one image
// checked for its size. Exit status 0 when it saved what was sent.
int run_client(int argc, char** argv) {
    // The arguments are in the order `measure` lays out: base address, adapter, path with query,
    // output folder, expected size.
    QCoreApplication app(argc, argv);
    const std::string base = argv[2], adapter = argv[3], path = argv[4], folder = argv[5];
    const std::size_t size = std::strtoull(argv[6], nullptr, 10);
    nlohmann::ordered_json record = {
        {"image_adapter", adapter}, {"image_path", path}, {"chat_path", path}};
    pavro::APIClient client(QString::fromStdString(base), QStringLiteral("sk-bench"),
                            QString::fromStdString(folder), {}, 120, record);
    try {
        const pavro::ImageResult result = client.image(QStringLiteral("m"), QStringLiteral("p"));
        // The count is tested first, so result[0] is read only when there is exactly one image.
        if (result.size() != 1 || QFileInfo(result[0]).size() != static_cast<qint64>(size)) {
            std::fprintf(stderr, "the call saved %lld images, not one of %zu bytes\n",
                         static_cast<long long>(result.size()), size);
            return 1;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "the call failed: %s\n", error.what());
        return 1;
    }
    return 0;
}

struct Peak {
    bool ok = false;
    double mib = 0;
};

// Starts this program again as a client and returns its peak. A failed spawn or wait gives the
// default Peak, with ok false and 0 MiB.
Peak measure(const std::string& self, int port, const char* adapter, const std::string& path,
             std::size_t size, const QString& folder) {
    bench::fresh_folder(folder);
    const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/v1";
    // "/images/generations" gets "?bytes=65536", while "/chat/completions?stream=1" gets
    // "&bytes=65536".
    const std::string full =
        path + (path.find('?') == std::string::npos ? "?" : "&") + "bytes=" + std::to_string(size);
    std::vector<std::string> args = {
        self, "--client", base, adapter, full, folder.toStdString(), std::to_string(size)};
    // These pointers lead into the strings of `args`, which must stay unchanged until the spawn;
    // the null pointer ends the list.
    std::vector<char*> argv;
    for (std::string& arg : args) {
        argv.push_back(arg.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        return {};
    }
    int status = 0;
    rusage usage{};
    // wait4 gives the usage of this one child. RUSAGE_CHILDREN would keep the largest peak of all
    // children so far and spoil each later small call.
    if (wait4(pid, &status, 0, &usage) != pid) {
        return {};
    }
    QDir(folder).removeRecursively();
    // Linux gives ru_maxrss in KiB, so 409600 becomes 400 MiB.
    return {WIFEXITED(status) && WEXITSTATUS(status) == 0,
            static_cast<double>(usage.ru_maxrss) / 1024.0};
}

}  // namespace

int main(int argc, char** argv) {
    // Must come before the relay is created, or each client process would fork a relay of its own.
    if (argc >= 7 && std::strcmp(argv[1], "--client") == 0) {
        return run_client(argc, argv);
    }
    const int runs = bench::runs_option(argc, argv, 3);
    // At least 1, because the ratio divides by it.
    const std::size_t mib =
        static_cast<std::size_t>(std::max(1, bench::int_option(argc, argv, "mib", 256)));
    const std::size_t size = mib << 20;
    StreamingRelay relay;
    if (!relay.ok()) {
        std::fprintf(stderr, "cannot start the fake relay\n");
        return 1;
    }
    // posix_spawn does not search PATH, so it gets an absolute path.
    const std::string self =
        QFileInfo(QString::fromLocal8Bit(argv[0])).absoluteFilePath().toStdString();
    QTemporaryDir work;
    const QString folder = QDir(work.path()).filePath(QStringLiteral("out"));
    std::printf(
        "relay image memory: one %zu MiB image per answer, relay in a child process, each "
        "call in a fresh process; %d runs\n",
        mib, runs);

    struct Shape {
        const char* name;
        const char* adapter;
        std::string path;
    };
    const std::vector<Shape> shapes = {
        {"b64_json", "openai_images", "/images/generations"},
        {"chat markdown data URL", "openai_chat", "/chat/completions"},
        {"chat event stream, image split over chunks", "openai_chat", "/chat/completions?stream=1"},
        {"images url, downloaded", "openai_images", "/images/generations?url=1"},
    };
    // Turns 1 when any shape has a failed call or misses the goal, and stays so while the
    // remaining shapes are still measured.
    int status = 0;
    for (const Shape& shape : shapes) {
        std::vector<double> ratios, peaks, fixed_parts;
        bool complete = true;
        for (int run = 0; run < runs; ++run) {
            const Peak small =
                measure(self, relay.port(), shape.adapter, shape.path, SMALL_IMAGE, folder);
            const Peak large = measure(self, relay.port(), shape.adapter, shape.path, size, folder);
            complete = complete && small.ok && large.ok;
            // With peaks of 420 and 36 MiB for a 256 MiB image this is 384 / 256 = 1.5, just
            // within the goal.
            const double ratio = (large.mib - small.mib) / static_cast<double>(mib);
            std::printf("  %s, run %d: peak %.1f MiB, fixed part %.1f MiB -> %.3fx the image%s\n",
                        shape.name, run + 1, large.mib, small.mib, ratio,
                        small.ok && large.ok ? "" : " (a call failed)");
            // Figures of failed calls enter the medians too; `complete` keeps such a shape from
            // counting as met.
            ratios.push_back(ratio);
            peaks.push_back(large.mib);
            fixed_parts.push_back(small.mib);
        }
        const double ratio = bench::median(ratios);
        const std::string goal = bench::format("<= %.1fx the image + fixed part", GOAL);
        std::printf(
            "  %s (median): peak %.1f MiB for a %zu MiB image, fixed part %.1f MiB -> "
            "%.3fx the image (goal %s: %s)\n",
            shape.name, bench::median(peaks), mib, bench::median(fixed_parts), ratio, goal.c_str(),
            complete && ratio <= GOAL ? "met" : "NOT met");
        bench::summary(
            bench::format("relay image peak memory, %s (%zu MiB image)", shape.name, mib),
            "the same call for a 64 KiB image (fixed part)", goal,
            bench::format("%.3fx%s", ratio, complete ? "" : " (failed calls)"),
            complete && ratio <= GOAL);
        if (!complete || ratio > GOAL) {
            status = 1;
        }
    }
    return status;
}
