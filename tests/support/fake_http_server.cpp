// The loopback fake HTTP server of the tests: plain sockets, one thread per
// connection, one request per connection.
#include "tests/support/fake_http_server.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <httplib.h>
#ifdef PAVRO_TEST_TLS
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#endif
#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

namespace pavro::test_support {
namespace {

// The few socket calls that differ between Winsock and POSIX. Sockets are
// kept as int: Winsock's handles are small numbers too.
#ifdef _WIN32
struct WinsockStarted {
    // Winsock must be started before any socket call. The namespace-scope object below does that
    // once for the program, so no test has to.
    WinsockStarted() {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
    }
};
const WinsockStarted winsock_started;

void close_socket(int fd) {
    ::closesocket(static_cast<SOCKET>(fd));
}
void shutdown_socket(int fd) {
    ::shutdown(static_cast<SOCKET>(fd), SD_BOTH);
}
// True when a connection or data is waiting. A timeout gives 0 and an error a negative number, and
// both count as not readable.
bool wait_readable(int fd, int milliseconds) {
    WSAPOLLFD waiting{static_cast<SOCKET>(fd), POLLIN, 0};
    return ::WSAPoll(&waiting, 1, milliseconds) > 0;
}
int accept_socket(int fd) {
    const SOCKET accepted = ::accept(static_cast<SOCKET>(fd), nullptr, nullptr);
    // Maps Winsock's failure value to -1, so callers can test for a negative number on both
    // platforms.
    return accepted == INVALID_SOCKET ? -1 : static_cast<int>(accepted);
}
void set_flag(int fd, int level, int name) {
    const char yes = 1;
    ::setsockopt(static_cast<SOCKET>(fd), level, name, &yes, sizeof yes);
}
void set_receive_timeout(int fd, int seconds) {
    // Winsock takes this limit in milliseconds as a DWORD, where POSIX takes a timeval: 10 seconds
    // becomes 10000.
    const DWORD limit = static_cast<DWORD>(seconds) * 1000;
    ::setsockopt(static_cast<SOCKET>(fd), SOL_SOCKET, SO_RCVTIMEO,
                 reinterpret_cast<const char*>(&limit), sizeof limit);
}
// A blocking send on Windows returns only once all of its bytes are taken,
// and Wine's waited on forever for a large one whose peer had gone away; in
// pieces, a peer that closes is met at the next piece.
long send_some(int fd, std::string_view data) {
    const std::size_t piece = std::min<std::size_t>(data.size(), 64 * 1024);
    return ::send(static_cast<SOCKET>(fd), data.data(), static_cast<int>(piece), 0);
}
long receive_some(int fd, char* buffer, std::size_t size) {
    return ::recv(static_cast<SOCKET>(fd), buffer, static_cast<int>(size), 0);
}
#else
void close_socket(int fd) {
    ::close(fd);
}
void shutdown_socket(int fd) {
    ::shutdown(fd, SHUT_RDWR);
}
bool wait_readable(int fd, int milliseconds) {
    pollfd waiting{fd, POLLIN, 0};
    return ::poll(&waiting, 1, milliseconds) > 0;
}
int accept_socket(int fd) {
    return ::accept(fd, nullptr, nullptr);
}
void set_flag(int fd, int level, int name) {
    const int yes = 1;
    ::setsockopt(fd, level, name, &yes, sizeof yes);
}
void set_receive_timeout(int fd, int seconds) {
    timeval limit{seconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}
long send_some(int fd, std::string_view data) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE could
    // end the whole test program.
    return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
}
long receive_some(int fd, char* buffer, std::size_t size) {
    return ::recv(fd, buffer, size, 0);
}
#endif

std::string lower(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char matters because tolower is undefined for negative values, which
    // bytes above 127 can be where char is signed.
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Strips spaces and tabs from both ends. Text made only of these gives an empty string, which
// needs its own exit because there is no first character to cut from.
std::string trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) {
        return {};
    }
    const auto last = text.find_last_not_of(" \t");
    return std::string(text.substr(first, last - first + 1));
}

// Covers the codes listed here. Others still get a well-formed status line, with the word "Status"
// as the phrase.
const char* reason_phrase(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

// A send may take only part of the data, so this goes on with the rest until nothing is left.
// Empty data succeeds without a call; an error or a closed peer gives false.
bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const long sent = send_some(fd, data);
        if (sent <= 0) {
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Reads one request (head and Content-Length body); false when the peer went
// away or sent something that is not HTTP.
bool read_request(int fd, RecordedRequest& request) {
    std::string buffer;
    char chunk[65536];
    std::size_t head_end = std::string::npos;
    while ((head_end = buffer.find("\r\n\r\n")) == std::string::npos) {
        const long got = receive_some(fd, chunk, sizeof chunk);
        // Limits the head: once more than 1 MiB has been collected without a blank line, the
        // request is given up.
        if (got <= 0 || buffer.size() > (1u << 20)) {
            return false;
        }
        buffer.append(chunk, static_cast<std::size_t>(got));
    }
    const std::string head = buffer.substr(0, head_end);
    // The last receive may already hold the start of the body, which must be kept, since it cannot
    // be received again.
    std::string body = buffer.substr(head_end + 4);

    std::size_t line_end = head.find("\r\n");
    const std::string request_line = head.substr(0, line_end);
    const auto first_space = request_line.find(' ');
    // If there was no first space, npos + 1 wraps to 0 and the search finds nothing again, so the
    // check below covers both cases.
    const auto second_space = request_line.find(' ', first_space + 1);
    if (first_space == std::string::npos || second_space == std::string::npos) {
        return false;
    }
    request.method = request_line.substr(0, first_space);
    request.target = request_line.substr(first_space + 1, second_space - first_space - 1);
    // Routes are matched on the path without its query. "GET /v1/models?x=1 HTTP/1.1" has its
    // spaces at 3 and 18, giving the target "/v1/models?x=1" and the path "/v1/models". Without a
    // question mark the whole target is the path.
    request.path = request.target.substr(0, request.target.find('?'));

    std::size_t content_length = 0;
    // line_end is the break before the next header. It turns npos on the last header, or at once
    // when there are none, and the loop ends.
    while (line_end != std::string::npos && line_end < head.size()) {
        const std::size_t start = line_end + 2;
        line_end = head.find("\r\n", start);
        const std::string line = head.substr(
            start, line_end == std::string::npos ? std::string::npos : line_end - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos) {
            continue;
        }
        // The name keeps the spelling the client sent, and repeated headers stay separate entries,
        // so tests can check both.
        request.headers.emplace_back(line.substr(0, colon), trim(line.substr(colon + 1)));
        if (lower(line.substr(0, colon)) == "content-length") {
            content_length = std::stoull(trim(line.substr(colon + 1)));
        }
    }
    while (body.size() < content_length) {
        const long got = receive_some(fd, chunk, sizeof chunk);
        if (got <= 0) {
            return false;
        }
        body.append(chunk, static_cast<std::size_t>(got));
    }
    // Drops bytes beyond the declared length. A request without Content-Length is therefore
    // recorded with an empty body.
    body.resize(content_length);
    request.body = std::move(body);
    request.received = std::chrono::steady_clock::now();
    return true;
}

// Opens a listening socket that only this machine can reach. Port 0 lets the system choose a free
// port, and getsockname reads back which one. `port` is written only on success; failures throw,
// and a socket already opened is closed first.
int listen_on_loopback(int& port) {
    const auto created = ::socket(AF_INET, SOCK_STREAM, 0);
    const int fd = static_cast<int>(created);
    if (fd < 0) {
        throw std::runtime_error("socket() failed");
    }
    set_flag(fd, SOL_SOCKET, SO_REUSEADDR);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, 128) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        close_socket(fd);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port = ntohs(address.sin_port);
    return fd;
}

}  // namespace

FakeReply FakeReply::json(std::string body, int status) {
    FakeReply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

FakeReply FakeReply::text(std::string body, int status, std::string content_type) {
    FakeReply reply;
    reply.status = status;
    reply.body = std::move(body);
    reply.content_type = std::move(content_type);
    return reply;
}

// The server still reads and records the request, waits for `after`, then closes the connection
// without sending a byte.
FakeReply FakeReply::dropped(std::chrono::milliseconds after) {
    FakeReply reply;
    reply.drop = true;
    reply.delay = after;
    return reply;
}

// Compares names without regard to case and returns the first match. A missing header and an empty
// one both give an empty string; header_count() tells them apart.
std::string RecordedRequest::header(std::string_view name) const {
    const std::string wanted = lower(name);
    for (const auto& [key, value] : headers) {
        if (lower(key) == wanted) {
            return value;
        }
    }
    return {};
}

std::size_t RecordedRequest::header_count(std::string_view name) const {
    const std::string wanted = lower(name);
    return static_cast<std::size_t>(
        std::count_if(headers.begin(), headers.end(),
                      [&](const auto& entry) { return lower(entry.first) == wanted; }));
}

FakeHttpServer::FakeHttpServer() {
    // The fallback, the socket and the port must be set before the acceptor thread starts, since
    // that thread uses them at once.
    state_->fallback = FakeReply::text("no such route", 404);
    listen_fd_ = listen_on_loopback(port_);
    acceptor_ = std::thread([this] { accept_loop(); });
}

// Stops in a fixed order: set the flag and shut down open connections to end blocked reads and
// sends, wake pausing workers, then join the acceptor. Only after that is the worker list final,
// because the acceptor is what adds to it.
FakeHttpServer::~FakeHttpServer() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        for (const int fd : state_->open_fds) {
            shutdown_socket(fd);
        }
    }
    state_->wake.notify_all();
    shutdown_socket(listen_fd_);
    acceptor_.join();
    close_socket(listen_fd_);
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(state_->mutex);
        // The threads are moved out so that they can be joined without the lock. Each worker takes
        // this mutex as its last step, so joining while holding it would deadlock.
        workers.swap(state_->workers);
    }
    for (auto& worker : workers) {
        worker.join();
    }
}

std::string FakeHttpServer::url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Replaces an earlier route for the same method and path, and its position starts again at the
// first reply. An empty list makes the route answer with the fallback.
void FakeHttpServer::on(const std::string& method, const std::string& path,
                        std::vector<FakeReply> replies) {
    std::lock_guard lock(state_->mutex);
    state_->routes[{method, path}] = Route{std::move(replies), 0, {}};
}

void FakeHttpServer::on(const std::string& method, const std::string& path, FakeReply reply) {
    on(method, path, std::vector<FakeReply>{std::move(reply)});
}

// The handler runs on the connection's thread without the server's lock. Requests that arrive
// together can run it at the same time, so state it shares needs its own protection.
void FakeHttpServer::on(const std::string& method, const std::string& path, Handler handler) {
    std::lock_guard lock(state_->mutex);
    state_->routes[{method, path}] = Route{{}, 0, std::move(handler)};
}

void FakeHttpServer::otherwise(FakeReply reply) {
    std::lock_guard lock(state_->mutex);
    state_->fallback = std::move(reply);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->recorded;
}

// Works on the copy made by requests(), so matches can be moved out of it and the lock is not held
// during the search.
std::vector<RecordedRequest> FakeHttpServer::requests_to(std::string_view path) const {
    std::vector<RecordedRequest> matching;
    for (auto& request : requests()) {
        if (request.path == path) {
            matching.push_back(std::move(request));
        }
    }
    return matching;
}

std::size_t FakeHttpServer::request_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->recorded.size();
}

void FakeHttpServer::accept_loop() {
    while (!state_->stopping) {
        // The wait is limited to 100 ms, so the stop flag is looked at regularly even when no
        // client connects.
        if (!wait_readable(listen_fd_, 100)) {
            continue;
        }
        const int fd = accept_socket(listen_fd_);
        if (fd < 0) {
            continue;
        }
        // Sends small pieces at once instead of letting TCP gather them, which matters for replies
        // sent in drips.
        set_flag(fd, IPPROTO_TCP, TCP_NODELAY);
        std::lock_guard lock(state_->mutex);
        // The destructor may have gone through the open connections just before this lock was
        // taken. A connection added now would miss that shutdown, so it is closed instead.
        if (state_->stopping) {
            close_socket(fd);
            break;
        }
        // Listed before its thread starts, under the same lock, so the worker always finds its
        // entry when it removes it at the end.
        state_->open_fds.push_back(fd);
        state_->workers.emplace_back([this, fd] { serve(fd); });
    }
}

FakeReply FakeHttpServer::reply_for(const RecordedRequest& request) {
    Handler handler;
    {
        std::lock_guard lock(state_->mutex);
        // Recorded before a route is looked up, so requests that match nothing are counted too.
        state_->recorded.push_back(request);
        const auto route = state_->routes.find({request.method, request.path});
        if (route == state_->routes.end()) {
            return state_->fallback;
        }
        if (!route->second.handler) {
            auto& replies = route->second.replies;
            if (replies.empty()) {
                return state_->fallback;
            }
            // Replies are used in order and the last one repeats: with two replies, four requests
            // get indexes 0, 1, 1 and 1.
            const std::size_t index = std::min(route->second.next, replies.size() - 1);
            ++route->second.next;
            return replies[index];
        }
        // Copied so that it can be called after the lock is released. A handler may then call
        // requests() or on(), which take the same mutex, and a slow one does not hold up other
        // connections.
        handler = route->second.handler;
    }
    return handler(request);
}

// Waits for the duration and returns true, or returns false as soon as the server is stopping. A
// zero duration still checks the flag.
bool FakeHttpServer::pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(state_->mutex);
    return !state_->wake.wait_for(lock, duration, [this] { return state_->stopping.load(); });
}

void FakeHttpServer::send_reply(int fd, const FakeReply& reply) {
    std::string head =
        "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_phrase(reply.status) + "\r\n";
    if (!reply.content_type.empty()) {
        head += "Content-Type: " + reply.content_type + "\r\n";
    }
    // States the full body size even when cut_after shortens what is sent. A 10-byte body cut
    // after 4 announces 10, sends 4 and closes, which the client sees as a broken transfer.
    head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
    head += "Connection: close\r\n";
    // These are added to the lines above and do not replace them. To send a different
    // Content-Type, set content_type.
    for (const auto& [name, value] : reply.headers) {
        head += name + ": " + value + "\r\n";
    }
    head += "\r\n";
    if (!send_all(fd, head)) {
        return;
    }
    const std::string_view body =
        std::string_view(reply.body).substr(0, reply.cut_after.value_or(reply.body.size()));
    // Zero means no dripping. It must leave here, because the loop below would never advance with
    // a step of zero.
    if (reply.drip_bytes == 0) {
        send_all(fd, body);
        return;
    }
    // A 10-byte body with drip_bytes 4 goes out as 4, 4 and 2 bytes. Each piece has a pause before
    // it, and drip_start, when set, replaces the first one.
    for (std::size_t offset = 0; offset < body.size(); offset += reply.drip_bytes) {
        if (!pause(offset == 0 && reply.drip_start ? *reply.drip_start : reply.drip_interval)) {
            return;
        }
        if (!send_all(fd, body.substr(offset, reply.drip_bytes))) {
            return;
        }
    }
}

void FakeHttpServer::serve(int fd) {
    // A client that connects and then sends nothing ends the read after 10 seconds instead of
    // holding its thread.
    set_receive_timeout(fd, 10);
    RecordedRequest request;
    if (read_request(fd, request)) {
        const FakeReply reply = reply_for(request);
        if (pause(reply.delay) && !reply.drop) {
            send_reply(fd, reply);
        }
    }
    // Closing and unlisting happen under one lock. Otherwise the system could reuse the number for
    // a new socket, and the destructor would shut that one down through the stale entry.
    std::lock_guard lock(state_->mutex);
    shutdown_socket(fd);
    close_socket(fd);
    std::erase(state_->open_fds, fd);
}

#ifdef PAVRO_TEST_TLS
namespace {

// A fresh self-signed certificate for 127.0.0.1 with its key, made in
// process (a child process would disturb thread sanitizer runs).
struct SelfSigned {
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;

    SelfSigned() {
        key = EVP_EC_gen("P-256");
        cert = X509_new();
        if (!key || !cert) {
            return;
        }
        // The field counts from zero, so 2 means X.509 version 3, the version that allows the
        // extension added below.
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        // Valid from one hour ago until one day from now.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
        // The issuer is the subject itself, which makes the certificate self-signed.
        X509_set_issuer_name(cert, name);
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        X509V3_set_ctx(&context, cert, cert, nullptr, nullptr, 0);
        if (X509_EXTENSION* san =
                X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1")) {
            X509_add_ext(cert, san, -1);
            // X509_add_ext stores a copy, so this one still has to be freed.
            X509_EXTENSION_free(san);
        }
        // Signing comes last because the signature covers the fields set above. On failure the
        // certificate is dropped, so ok() reports false.
        if (X509_sign(cert, key, EVP_sha256()) == 0) {
            X509_free(cert);
            cert = nullptr;
        }
    }
    ~SelfSigned() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
    bool ok() const { return key && cert; }
};

}  // namespace

struct FakeTlsServer::Impl {
    std::atomic<std::size_t> requests{0};
    std::unique_ptr<httplib::SSLServer> server;
    std::thread thread;
};

// Each early return leaves the thread unstarted and port_ at its initial value. The identity can
// go when the constructor ends, since OpenSSL's context holds its own references to the
// certificate and key.
FakeTlsServer::FakeTlsServer() : impl_(std::make_unique<Impl>()) {
    const SelfSigned identity;
    if (!identity.ok()) {
        return;
    }
    impl_->server = std::make_unique<httplib::SSLServer>(identity.cert, identity.key);
    if (!impl_->server->is_valid()) {
        return;
    }
    const auto answer = [this](const httplib::Request&, httplib::Response& response) {
        // Counted atomically, since the library may answer requests on several threads. A client
        // that rejects the certificate during the handshake never gets here and leaves the count
        // unchanged.
        ++impl_->requests;
        response.set_content("{}", "application/json");
    };
    impl_->server->Get(".*", answer);
    impl_->server->Post(".*", answer);
    // Binding before the thread starts means the port is known, and url() usable, when the
    // constructor returns.
    const int port = impl_->server->bind_to_any_port("127.0.0.1");
    if (port <= 0) {
        return;
    }
    port_ = port;
    impl_->thread = std::thread([this] { impl_->server->listen_after_bind(); });
}

FakeTlsServer::~FakeTlsServer() {
    // The thread is joinable only if the whole constructor succeeded, so a server that never
    // started has nothing to stop.
    if (impl_->thread.joinable()) {
        impl_->server->stop();
        impl_->thread.join();
    }
}

bool FakeTlsServer::supported() {
    return true;
}

std::size_t FakeTlsServer::request_count() const {
    return impl_->requests.load();
}

#else
// Without OpenSSL (the Windows build) there is nothing to make a certificate
// and serve TLS with: the server never starts.
struct FakeTlsServer::Impl {};

FakeTlsServer::FakeTlsServer() : impl_(std::make_unique<Impl>()) {}

FakeTlsServer::~FakeTlsServer() = default;

// Lets a test find out that this build cannot serve TLS, instead of connecting to a server that
// never starts.
bool FakeTlsServer::supported() {
    return false;
}

std::size_t FakeTlsServer::request_count() const {
    return 0;
}
#endif

std::string FakeTlsServer::url(std::string_view path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

// Gives a port that was free a moment ago, for tests of refused connections. Nothing reserves it
// after the close, so it should be used soon.
int closed_port() {
    int port = 0;
    const int fd = listen_on_loopback(port);
    close_socket(fd);
    return port;
}

}  // namespace pavro::test_support
