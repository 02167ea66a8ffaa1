// The bound on a response body: an answer up to the bound arrives whole, one
// past it (announced or streamed without a length) stops the exchange with
// BodyTooLarge, and the transfer ends there instead of reading on.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <string>
#include <thread>

#include "backend/http.h"
#include "tests/support/fake_http_server.h"

using namespace pavro;
using namespace pavro::test_support;

namespace {

HttpRequest get(const std::string& url, std::size_t limit) {
    HttpRequest request;
    request.url = url;
    request.timeout_seconds = 5;
    request.max_body_bytes = limit;
    return request;
}

}  // namespace

TEST(HttpBodyLimit, AnnouncedBodiesUpToTheBoundPassAndLongerOnesAreRefused) {
    FakeHttpServer server;
    server.on("GET", "/body", FakeReply::text(std::string(1000, 'a')));

    EXPECT_EQ(http_exchange(get(server.url("/body"), 1000)).body.size(), 1000u);
    EXPECT_EQ(http_exchange(get(server.url("/body"), 0)).body.size(), 1000u);  // no bound
    try {
        http_exchange(get(server.url("/body"), 999));
        ADD_FAILURE() << "a body past the bound was accepted";
    } catch (const BodyTooLarge& e) {
        EXPECT_EQ(e.limit(), 999u);
        EXPECT_EQ(e.url(), server.url("/body"));
        EXPECT_NE(std::string(e.what()).find("999 字节"), std::string::npos);
    }
}

TEST(HttpBodyLimit, StreamedBodyStopsAtTheBound) {
    // Chunked, so no length is announced: the bound must be kept while reading.
    constexpr std::size_t CHUNK = 16 * 1024;
    constexpr int CHUNKS = 4096;  // 64 MiB if it were read to the end
    std::atomic<int> sent{0};
    httplib::Server server;
    server.Get("/stream", [&](const httplib::Request&, httplib::Response& response) {
        response.set_chunked_content_provider(
            "application/octet-stream", [&](size_t, httplib::DataSink& sink) {
                const std::string piece(CHUNK, 'z');
                if (sent.load() >= CHUNKS || !sink.write(piece.data(), piece.size())) {
                    sink.done();
                    return sent.load() < CHUNKS;
                }
                ++sent;
                return true;
            });
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    std::thread serving([&] { server.listen_after_bind(); });

    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/stream";
    EXPECT_THROW(http_exchange(get(url, 10 * CHUNK + 1)), BodyTooLarge);
    server.stop();
    serving.join();
    // The client hung up near the bound: the server could not push the rest.
    EXPECT_LT(sent.load(), CHUNKS / 2);
}

TEST(HttpBodyLimit, BoundAppliesToTheAnswerAfterRedirects) {
    FakeHttpServer server;
    FakeReply moved = FakeReply::text("", 302);
    moved.headers = {{"Location", "/big"}};
    server.on("GET", "/old", moved);
    server.on("GET", "/big", FakeReply::text(std::string(5000, 'b')));
    EXPECT_THROW(http_exchange(get(server.url("/old"), 4096)), BodyTooLarge);
    EXPECT_EQ(http_exchange(get(server.url("/old"), 5000)).body.size(), 5000u);
}
