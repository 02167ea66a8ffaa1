// One HTTP exchange over libcurl, shared by the relay client and the web
// collection tool.
//
// Every call uses an easy handle of its own (nothing is pooled or shared, so
// any number of threads may call at once), verifies TLS against the system's
// trusted roots, honours the proxy settings of the environment (loopback
// addresses always go direct) and bounds each single wait by the time-out,
// not the exchange as a whole: a peer that keeps sending slowly is never cut
// off. Any HTTP status comes back as a response; only failures of the
// connection itself throw.
#pragma once

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/errors.h"

namespace pavro {

// Request headers in sending order; names are sent as written.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// Takes the body of a success answer (2xx) piece by piece as it arrives,
// in place of HttpResponse::body, so that an answer of any size costs no
// memory of its size. Its functions may throw: the transfer then stops and
// http_exchange passes the failure on. Error answers and redirects are
// collected into the body as usual.
class BodySink {
  public:
    virtual ~BodySink() = default;
    // Before the first piece: the answer's content type, as sent.
    virtual void begin(const std::string& content_type) = 0;
    virtual void write(std::string_view piece) = 0;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;  // http:// or https:// only
    HttpHeaders headers;
    std::string body;
    // Seconds allowed for connecting and for each wait for data while sending
    // or receiving; values below 1 count as 1.
    int timeout_seconds = 120;
    bool follow_redirects = true;
    // Headers that carry a credential: they are not sent on after a redirect
    // to another scheme, host or port ("Authorization" never is).
    std::vector<std::string> credential_headers;
    // Largest response body accepted, in bytes; 0 for no bound. A longer (or
    // longer announced) body stops the transfer with BodyTooLarge.
    std::size_t max_body_bytes = 0;
    // When set, the body of a success answer goes here (BodySink).
    BodySink* sink = nullptr;
};

struct HttpResponse {
    long status = 0;
    std::string body;
    std::string content_type;  // as the server sent it, parameters included
    std::string url;           // the URL that answered, after redirects
    HttpHeaders headers;       // of that answer, in arrival order
    // The body went to the request's sink piece by piece; `body` is empty.
    bool streamed = false;
    std::size_t body_bytes = 0;  // the body's length, also when streamed

    // The value of the first header of that name (without regard to case).
    std::optional<std::string> header(std::string_view name) const;
};

// A failure of the connection itself: the peer could not be reached, the
// exchange timed out or was cut off. `phase` tells whether the request had
// been sent in full when it happened.
class HttpFailure : public OperationFailed {
  public:
    enum class Kind { Timeout, Refused, Reset, Aborted, Other };
    enum class Phase { Sending, Receiving };

    HttpFailure(Kind kind, Phase phase, std::string url, std::string reason);

    Kind kind() const { return _kind; }
    Phase phase() const { return _phase; }
    const std::string& url() const { return _url; }
    // The connection layer's own description ("Could not resolve host: …").
    const std::string& reason() const { return _reason; }
    // A time-out or a refused, reset or aborted connection: worth another try.
    bool transient() const { return _kind != Kind::Other; }

  private:
    Kind _kind;
    Phase _phase;
    std::string _url;
    std::string _reason;
};

// The response body exceeded HttpRequest::max_body_bytes: reading stopped there.
class BodyTooLarge : public OperationFailed {
  public:
    BodyTooLarge(std::string url, std::size_t limit);

    const std::string& url() const { return _url; }
    std::size_t limit() const { return _limit; }

  private:
    std::string _url;
    std::size_t _limit;
};

// Performs the exchange. Throws HttpFailure when the connection fails and
// OperationFailed for a request that cannot be sent at all (a URL without an
// http or https scheme, a header name or value that would break the framing),
// and BodyTooLarge for an answer past the request's bound.
HttpResponse http_exchange(const HttpRequest& request);

// The seconds a "Retry-After" value asks to wait, at `now`: whole seconds as
// written, or the time until the HTTP date it names (0 for a date already
// past); none for a value that is neither.
std::optional<long long> retry_after_seconds(std::string_view value, std::time_t now);

// Whether `status` is a success (200 to 299).
inline bool http_success(long status) {
    return status >= 200 && status <= 299;
}

}  // namespace pavro
