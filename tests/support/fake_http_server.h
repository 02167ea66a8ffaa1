// A loopback HTTP server for tests, scripted per route.
//
// Each route (method and path) answers with a scripted reply: status, body,
// content type, extra headers, a delay before the answer, a connection
// dropped without an answer, or a body sent slowly in pieces. Every request
// is recorded exactly as it arrived (method, raw target, headers in order,
// body bytes) so tests can assert on what the client really sent.
//
// It speaks plain HTTP/1.1 over its own sockets, one connection per request
// ("Connection: close"), so that request bodies of any kind, multipart
// included, are recorded byte for byte. FakeTlsServer below covers HTTPS.
#pragma once

#include <QString>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace pavro::test_support {

using namespace std::chrono_literals;

struct FakeReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};          // before the answer starts
    bool drop = false;                           // after the delay, close without a word
    std::size_t drip_bytes = 0;                  // > 0: send the body in pieces of this size
    std::chrono::milliseconds drip_interval{0};  // pause before each piece
    // When set: the pause after the head before the first piece, instead of
    // drip_interval (a relay that answers at once but starts its body late).
    std::optional<std::chrono::milliseconds> drip_start = std::nullopt;
    // When set: the connection closes after this many bytes of the body,
    // which the head still announces whole (an answer cut off midway).
    std::optional<std::size_t> cut_after = std::nullopt;

    static FakeReply json(std::string body, int status = 200);
    static FakeReply text(std::string body, int status = 200,
                          std::string content_type = "text/plain; charset=utf-8");
    static FakeReply dropped(std::chrono::milliseconds after = 0ms);
};

struct RecordedRequest {
    std::string method;
    std::string target;  // as sent: path and query, escapes kept
    std::string path;    // the target without its query
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::string body;
    std::chrono::steady_clock::time_point received;

    // The first header of that name (case-insensitive); empty when absent.
    std::string header(std::string_view name) const;
    std::size_t header_count(std::string_view name) const;
    bool has_header(std::string_view name) const { return header_count(name) > 0; }
};

class FakeHttpServer {
  public:
    using Handler = std::function<FakeReply(const RecordedRequest&)>;

    // Starts listening on 127.0.0.1 at a free port.
    FakeHttpServer();
    // Stops, waking delayed and dripping answers, and waits for them.
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:{port}" followed by `path`.
    std::string url(std::string_view path = {}) const;
    QString qurl(std::string_view path = {}) const { return QString::fromStdString(url(path)); }

    // Scripts the answers of `method` on `path` (the raw path, without query):
    // each request takes the next reply, the last one repeats.
    void on(const std::string& method, const std::string& path, std::vector<FakeReply> replies);
    void on(const std::string& method, const std::string& path, FakeReply reply);
    // A route whose answer is computed from the request.
    void on(const std::string& method, const std::string& path, Handler handler);
    // The answer of every unscripted route (404 with a short body by default).
    void otherwise(FakeReply reply);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(std::string_view path) const;
    std::size_t request_count() const;

  private:
    struct Route {
        std::vector<FakeReply> replies;
        std::size_t next = 0;
        Handler handler;
    };

    void accept_loop();
    void serve(int fd);
    FakeReply reply_for(const RecordedRequest& request);
    bool pause(std::chrono::milliseconds duration);  // false when stopping
    void send_reply(int fd, const FakeReply& reply);

    // What the connection threads share. It lives on the heap so that its
    // mutex dies with the server: a thread sanitizer keeps the state of a
    // mutex at a stack address alive for whatever object lands there next.
    struct State {
        std::mutex mutex;
        std::condition_variable wake;
        std::atomic<bool> stopping{false};
        std::map<std::pair<std::string, std::string>, Route> routes;
        FakeReply fallback;
        std::vector<RecordedRequest> recorded;
        std::vector<std::thread> workers;
        std::vector<int> open_fds;
    };

    int listen_fd_ = -1;
    int port_ = 0;
    std::unique_ptr<State> state_ = std::make_unique<State>();
    std::thread acceptor_;
};

// An HTTPS server on 127.0.0.1 with a freshly made self-signed certificate,
// answering every GET and POST with 200 and "{}". Counts the requests that
// got through the TLS handshake.
class FakeTlsServer {
  public:
    // False in a build without OpenSSL (the Windows build): the tests that
    // need the server skip with UNSUPPORTED as their reason.
    static bool supported();
    static constexpr const char* UNSUPPORTED =
        "no TLS test server in this build: the Windows build has no OpenSSL to make its "
        "certificate (curl there uses Schannel)";
    FakeTlsServer();
    ~FakeTlsServer();
    FakeTlsServer(const FakeTlsServer&) = delete;
    FakeTlsServer& operator=(const FakeTlsServer&) = delete;

    bool ok() const { return port_ > 0; }
    std::string url(std::string_view path = {}) const;
    std::size_t request_count() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

// A port on 127.0.0.1 on which nothing listens: connections are refused.
int closed_port();

}  // namespace pavro::test_support
