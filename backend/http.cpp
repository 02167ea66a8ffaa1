// One HTTP exchange over libcurl: a handle per call, per-wait time-outs,
// redirects followed by hand (so credentials never travel to another origin)
// and connection failures sorted into the kinds the callers retry on.
#include "backend/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <exception>
#include <memory>
#include <mutex>

namespace pavro {
namespace {

// Counted in http_exchange: up to ten redirects are followed, so one call sends at most eleven
// requests, and the eleventh answer is returned even when it is another redirect.
constexpr int MAX_REDIRECTS = 10;
// 256 MiB: the most memory set aside on the strength of an announced length alone. A longer body
// still arrives in full, and the string then grows as the data comes in.
constexpr curl_off_t MAX_RESERVE = curl_off_t{256} << 20;
constexpr long RECEIVE_BUFFER = 256 * 1024;

#ifdef _WIN32
// On Windows the system error that curl reports is a Winsock number, which differs from the errno
// macros of the same meaning.
constexpr long ERR_REFUSED = 10061, ERR_RESET = 10054, ERR_ABORTED = 10053, ERR_TIMEDOUT = 10060;
// Matches no reported error, so the shared test in classify compiles on both platforms without
// ever taking this branch here.
constexpr long ERR_PIPE = -1;
#else
constexpr long ERR_REFUSED = ECONNREFUSED, ERR_RESET = ECONNRESET, ERR_ABORTED = ECONNABORTED,
               ERR_TIMEDOUT = ETIMEDOUT, ERR_PIPE = EPIPE;
#endif

// Runs ahead of each exchange; call_once makes threads that arrive together wait until the global
// set-up is complete before they create a handle.
void init_curl_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

bool same_name(const std::string& a, const std::string& b) {
    return lower(a) == lower(b);
}

bool has_http_scheme(const std::string& url) {
    const std::string head = lower(url.substr(0, 8));
    return head.rfind("http://", 0) == 0 || head.rfind("https://", 0) == 0;
}

bool is_token_char(unsigned char c) {
    static const std::string SPECIALS = "!#$%&'*+-.^_`|~";
    // The parameter is unsigned because std::isalnum is undefined for negative values, which a
    // plain char may hold for non-ASCII bytes. A NUL is refused as well: find searches only the
    // string's own characters, not its terminator.
    return std::isalnum(c) || SPECIALS.find(static_cast<char>(c)) != std::string::npos;
}

// A line break in a header taken from a hand-edited file would let it smuggle
// further headers (or a second request) onto the wire; refuse it outright.
void check_headers(const HttpHeaders& headers) {
    for (const auto& [name, value] : headers) {
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
                return is_token_char(static_cast<unsigned char>(c));
            })) {
            throw OperationFailed("HTTP 请求头名称无效：\"" + name + "\"");
        }
        // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the
        // string would end before it. A NUL matters because the header line later reaches curl as
        // a C string and would be cut there.
        if (value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
            throw OperationFailed("HTTP 请求头 " + name + " 的值含有换行符，不能发送");
        }
    }
}

struct UrlParts {
    std::string scheme, host, port;
};

// Gives the three parts that decide whether two URLs share an origin, in lower case so that they
// compare directly. All three stay empty when curl cannot parse the URL.
UrlParts split_origin(const std::string& url) {
    UrlParts parts;
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), &curl_url_cleanup);
    if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return parts;
    }
    const auto get = [&](CURLUPart part, unsigned flags) {
        char* text = nullptr;
        std::string out;
        if (curl_url_get(handle.get(), part, &text, flags) == CURLUE_OK && text) {
            out = text;
        }
        // The text belongs to curl and must be released with its own function, after the copy into
        // `out`.
        curl_free(text);
        return lower(out);
    };
    parts.scheme = get(CURLUPART_SCHEME, 0);
    parts.host = get(CURLUPART_HOST, 0);
    parts.port = get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    return parts;
}

// Expects the host as split_origin returns it: lower case, with an IPv6 address in brackets. The
// size test asks for something ahead of the ten characters of ".localhost", so "a.localhost"
// matches and a bare ".localhost" does not.
bool is_loopback_host(const std::string& host) {
    return host == "localhost" || host == "[::1]" || host.rfind("127.", 0) == 0 ||
           (host.size() > 10 && host.compare(host.size() - 10, 10, ".localhost") == 0);
}

// The state of one perform call, handed to the three callbacks as their user pointer. The pointers
// lead into that call's response, and curl runs the callbacks inside curl_easy_perform on the same
// thread, so nothing here needs a lock.
struct Transfer {
    CURL* handle = nullptr;
    std::string* body = nullptr;
    HttpHeaders* headers = nullptr;
    // Set at the first piece of the body, whether or not memory gets reserved: it makes the checks
    // at the top of on_data run once.
    bool reserved = false;
    std::chrono::steady_clock::time_point last_activity;
    // Sum of both directions at the last progress call; on_progress compares against it to see
    // whether anything moved.
    curl_off_t bytes_seen = 0;
    int timeout_seconds = 0;
    bool idle_timed_out = false;
    std::size_t max_body = 0;  // 0: no bound
    bool too_large = false;
    BodySink* sink = nullptr;
    bool* streamed = nullptr;
    std::size_t* body_bytes = nullptr;
    // Holds what the sink threw until curl has returned; perform then throws it again.
    std::exception_ptr sink_failure;
};

// Returning anything but the length received makes curl fail the transfer. Each early `return 0`
// first records its cause in the Transfer, because curl's own error code would not tell a sink
// failure from an oversized body.
size_t on_data(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const size_t length = size * count;
    if (!transfer->reserved) {
        transfer->reserved = true;
        long status = 0;
        curl_easy_getinfo(transfer->handle, CURLINFO_RESPONSE_CODE, &status);
        // The status is known by now, since the head precedes the body. Only a 2xx answer is
        // streamed, so the body of a redirect or an error never reaches the sink.
        if (transfer->sink != nullptr && http_success(status)) {
            *transfer->streamed = true;
            const char* type = nullptr;
            curl_easy_getinfo(transfer->handle, CURLINFO_CONTENT_TYPE, &type);
            try {
                transfer->sink->begin(type != nullptr ? type : "");
            } catch (...) {
                transfer->sink_failure = std::current_exception();
                return 0;
            }
        }
        // Stays negative when the server announces no length, as with a chunked answer; then only
        // the running check below limits the size.
        curl_off_t expected = -1;
        if (curl_easy_getinfo(transfer->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &expected) ==
                CURLE_OK &&
            expected > 0) {
            // An announced length past the bound ends the transfer before any
            // memory is spent on it.
            if (transfer->max_body > 0 && static_cast<std::size_t>(expected) > transfer->max_body) {
                transfer->too_large = true;
                return 0;
            }
            if (!*transfer->streamed) {
                transfer->body->reserve(static_cast<size_t>(std::min(expected, MAX_RESERVE)));
            }
        }
    }
    // Subtracting avoids the overflow that adding to the count could cause, and cannot wrap
    // because body_bytes never passes max_body. With a bound of 100 and 90 bytes taken, a piece of
    // 10 still fits and one of 11 ends the transfer.
    if (transfer->max_body > 0 && length > transfer->max_body - *transfer->body_bytes) {
        transfer->too_large = true;
        return 0;  // curl stops reading and fails the transfer
    }
    *transfer->body_bytes += length;
    if (*transfer->streamed) {
        try {
            transfer->sink->write(std::string_view(data, length));
        } catch (...) {
            transfer->sink_failure = std::current_exception();
            return 0;  // no exception may cross curl's C frames
        }
        return length;
    }
    transfer->body->append(data, length);
    return length;
}

// Any header line is a sign of life too: a relay may answer its head at once
// and start the body much later, or the other way round.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    transfer->last_activity = std::chrono::steady_clock::now();
    const size_t length = size * count;
    // curl does not end the line with a NUL, so the view must take its size from `length`.
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
        line.remove_suffix(1);
    }
    if (line.rfind("HTTP/", 0) == 0) {
        transfer->headers->clear();  // a new answer begins (after an interim one)
    } else if (const auto colon = line.find(':'); colon != std::string_view::npos && colon > 0 &&
                                                  line.front() != ' ' && line.front() != '\t') {
        // Lines that begin with a blank are continuations of an earlier header and are skipped,
        // not read as a name. Repeated names each get an entry of their own, in arrival order.
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.remove_prefix(1);
        }
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
            value.remove_suffix(1);
        }
        transfer->headers->emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    return length;
}

// The time-out counts from the last byte that moved in either direction, so it
// bounds each wait rather than the whole exchange. This is the only idle check:
// curl's low-speed limit averages the rate over several seconds and so drops a
// relay that keeps the connection alive with a blank now and then while it
// renders an image for minutes.
int on_progress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
    auto* transfer = static_cast<Transfer*>(user);
    const auto now = std::chrono::steady_clock::now();
    const curl_off_t seen = downloaded + uploaded;
    // curl also calls this regularly while nothing moves, which is what lets a silent connection
    // be noticed at all. Any change in the sum restarts the wait.
    if (seen != transfer->bytes_seen) {
        transfer->bytes_seen = seen;
        transfer->last_activity = now;
        return 0;
    }
    if (now - transfer->last_activity > std::chrono::seconds(transfer->timeout_seconds)) {
        // A non-zero return aborts with CURLE_ABORTED_BY_CALLBACK; the flag is what lets classify
        // report that as a time-out.
        transfer->idle_timed_out = true;
        return 1;
    }
    return 0;
}

// Sorts a failed transfer by curl's code first, then by the system error, and last by the wording
// of the reason. What stays Other is not `transient`, so a new case here also changes what callers
// see as worth retrying.
HttpFailure::Kind classify(CURLcode code, long os_error, bool idle_timed_out,
                           const std::string& reason) {
    using Kind = HttpFailure::Kind;
    // Used only for the codes that say that connecting, sending or receiving failed but not why.
    // An error number of 0 or one not listed gives Other.
    const auto by_errno = [&]() {
        if (os_error == ERR_REFUSED) {
            return Kind::Refused;
        }
        if (os_error == ERR_RESET || os_error == ERR_PIPE) {
            return Kind::Reset;
        }
        if (os_error == ERR_ABORTED) {
            return Kind::Aborted;
        }
        if (os_error == ERR_TIMEDOUT) {
            return Kind::Timeout;
        }
        return Kind::Other;
    };
    Kind kind = Kind::Other;
    switch (code) {
        case CURLE_OPERATION_TIMEDOUT:
            kind = Kind::Timeout;
            break;
        case CURLE_ABORTED_BY_CALLBACK:
            kind = idle_timed_out ? Kind::Timeout : Kind::Aborted;
            break;
        case CURLE_GOT_NOTHING:  // the peer closed the connection without a word
            kind = Kind::Reset;
            break;
        case CURLE_COULDNT_CONNECT:
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
            kind = by_errno();
            break;
        default:
            break;
    }
    // Catches time-outs that curl reports under another code and names only in its message. It
    // applies to Other alone, so a kind found above is never overridden.
    if (kind == Kind::Other && lower(reason).find("timed out") != std::string::npos) {
        kind = Kind::Timeout;
    }
    return kind;
}

// Owns the header list. curl keeps the pointer without copying the list, so this object has to
// live until the transfer is over.
struct CurlHeaders {
    curl_slist* list = nullptr;
    ~CurlHeaders() { curl_slist_free_all(list); }
    void add(const std::string& line) {
        // A failed append returns null and leaves the old list intact. Assigning only on success
        // therefore keeps that list reachable for the destructor.
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (!grown) {
            throw std::bad_alloc();
        }
        list = grown;
    }
};

// What the next request will send; http_exchange alters it between redirects. The body is only
// pointed to, which spares a copy per hop but requires the string to outlive the loop.
struct Hop {
    std::string method;
    std::string url;
    HttpHeaders headers;
    const std::string* body;
};

// Sends one request without following redirects; fills `location` with the
// absolute target of a redirect answer.
HttpResponse perform(const Hop& hop, int timeout_seconds, std::size_t max_body, BodySink* sink,
                     std::string& location) {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
    if (!easy) {
        throw OperationFailed("无法发起到 " + hop.url + " 的 HTTP 请求");
    }
    CURL* h = easy.get();
    HttpResponse response;
    Transfer transfer;
    transfer.handle = h;
    transfer.body = &response.body;
    transfer.headers = &response.headers;
    transfer.timeout_seconds = timeout_seconds;
    transfer.max_body = max_body;
    transfer.sink = sink;
    transfer.streamed = &response.streamed;
    transfer.body_bytes = &response.body_bytes;
    // The idle clock must start now: left at the clock's epoch, the first progress call could
    // already see the time-out as passed.
    transfer.last_activity = std::chrono::steady_clock::now();
    char error_text[CURL_ERROR_SIZE] = {};

    CurlHeaders headers;
    bool has_expect = false;
    for (const auto& [name, value] : hop.headers) {
        // "Name;" is curl's way to send a header with an empty value.
        headers.add(value.empty() ? name + ";" : name + ": " + value);
        has_expect = has_expect || same_name(name, "Expect");
    }
    if (!has_expect) {
        headers.add("Expect:");  // no 100-continue round trip before large bodies
    }

    curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps curl from using signals for its time-outs, which would not be safe with several
    // threads making calls.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);
    // Redirects are left to http_exchange, which drops credentials between hops.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeout_seconds));
    // Progress calls are off by default; without this line on_progress would never run and a
    // silent peer would not be timed out.
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &transfer);
    curl_easy_setopt(h, CURLOPT_BUFFERSIZE, RECEIVE_BUFFER);  // fewer calls for image answers
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_data);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
#ifdef _WIN32
    curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
#endif
    if (is_loopback_host(split_origin(hop.url).host)) {
        // "*" turns the proxy off for every host. That is no wider than needed, as the handle
        // serves this single URL and a redirect gets a new one.
        curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    }

    const std::string& body = *hop.body;
    // A GET that does carry a body goes to the last branch, where the body is sent under the
    // custom method name.
    if (hop.method == "GET" && body.empty()) {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (hop.method == "HEAD") {
        // Tells curl that no body follows. With the method name alone it would wait for the bytes
        // that the answer's Content-Length announces.
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        if (hop.method == "POST") {
            curl_easy_setopt(h, CURLOPT_POST, 1L);
        } else {
            // Replaces only the method word; the POSTFIELDS options below still make curl send the
            // body, as for a PUT.
            curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
        }
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
        // The explicit size lets a body contain NUL bytes, and an empty one is sent with length 0.
        // POSTFIELDS does not copy, so hop.body must stay unchanged until the transfer ends.
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }

    const CURLcode code = curl_easy_perform(h);
    // This and the size check come before the test of `code`: both make curl report a write error,
    // which would otherwise surface as an HttpFailure.
    if (transfer.sink_failure) {
        std::rethrow_exception(transfer.sink_failure);
    }
    if (transfer.too_large) {
        throw BodyTooLarge(hop.url, max_body);
    }
    if (code != CURLE_OK) {
        long os_error = 0;
        curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_error);
        curl_off_t pretransfer = 0, uploaded = 0;
        curl_easy_getinfo(h, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
        curl_easy_getinfo(h, CURLINFO_SIZE_UPLOAD_T, &uploaded);
        // Sent means that the connection got as far as the request and the whole body went out.
        // With 600 of 1000 bytes uploaded the phase is Sending; with an empty body the first
        // condition alone decides.
        const bool sent = pretransfer > 0 && uploaded >= static_cast<curl_off_t>(body.size());
        std::string reason = error_text[0] ? error_text : curl_easy_strerror(code);
        if (code == CURLE_PARTIAL_FILE) {
            reason = "回答不完整：连接在传完之前断开（" + reason + "）";
        }
        if (transfer.idle_timed_out) {
            // Replaces curl's text, which would speak only of an aborted callback.
            reason = "等待数据超时（" + std::to_string(timeout_seconds) + " 秒内没有收到任何数据）";
        }
        const auto kind = classify(code, os_error, transfer.idle_timed_out, reason);
        throw HttpFailure(kind, sent ? HttpFailure::Phase::Receiving : HttpFailure::Phase::Sending,
                          hop.url, reason);
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    const char* content_type = nullptr;
    if (curl_easy_getinfo(h, CURLINFO_CONTENT_TYPE, &content_type) == CURLE_OK && content_type) {
        response.content_type = content_type;
    }
    const char* redirect = nullptr;
    // curl has already resolved a relative Location against the request's URL. The string belongs
    // to the handle, so it is copied before the handle is freed on return.
    if (curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &redirect) == CURLE_OK && redirect) {
        location = redirect;
    }
    response.url = hop.url;
    return response;
}

bool is_redirect(long status) {
    // Other 3xx answers, such as 304, go back to the caller as they are.
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void drop_headers(HttpHeaders& headers, const std::vector<std::string>& names) {
    // Removes every header with a listed name, repeated ones included.
    std::erase_if(headers, [&](const auto& header) {
        return std::any_of(names.begin(), names.end(),
                           [&](const std::string& name) { return same_name(header.first, name); });
    });
}

}  // namespace

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (same_name(key, std::string(name))) {
            return value;
        }
    }
    return std::nullopt;
}

std::optional<long long> retry_after_seconds(std::string_view value, std::time_t now) {
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
    }
    // Needed ahead of the digit test: all_of is true for an empty range, so a blank value would
    // otherwise read as 0 seconds.
    if (value.empty()) {
        return std::nullopt;
    }
    if (std::all_of(value.begin(), value.end(),
                    [](unsigned char c) { return std::isdigit(c) != 0; })) {
        // Any number past a day means "much later"; no need to read it exactly.
        constexpr long long DAY = 86400;
        long long seconds = 0;
        for (const char digit : value) {
            seconds = seconds * 10 + (digit - '0');
            // Stopping here also keeps a long run of digits from overflowing. "90000" passes 9000,
            // reaches 90000 and returns 86400; "120" runs through and returns 120.
            if (seconds > DAY) {
                return DAY;
            }
        }
        return seconds;
    }
    // curl reads all three date forms HTTP allows (IMF-fixdate, RFC 850, asctime).
    const std::string text(value);
    const std::time_t at = curl_getdate(text.c_str(), nullptr);
    if (at == static_cast<std::time_t>(-1)) {
        return std::nullopt;
    }
    // The one-day cap above applies to plain numbers only; a date further ahead gives its full
    // distance.
    return at > now ? static_cast<long long>(at - now) : 0LL;
}

HttpFailure::HttpFailure(Kind kind, Phase phase, std::string url, std::string reason)
    : OperationFailed("与 " + url + " 的 HTTP 通信失败：" + reason),
      _kind(kind),
      _phase(phase),
      _url(std::move(url)),
      _reason(std::move(reason)) {}

BodyTooLarge::BodyTooLarge(std::string url, std::size_t limit)
    : OperationFailed(url + " 的响应超过 " + std::to_string(limit) + " 字节的上限"),
      _url(std::move(url)),
      _limit(limit) {}

HttpResponse http_exchange(const HttpRequest& request) {
    if (!has_http_scheme(request.url)) {
        throw OperationFailed("不支持的地址（只能是 http:// 或 https:// 地址）：" + request.url);
    }
    check_headers(request.headers);
    init_curl_once();
    const int timeout = std::max(1, request.timeout_seconds);

    // Declared outside the loop because hop.body may point to it for all later hops.
    const std::string no_body;
    Hop hop{request.method, request.url, request.headers, &request.body};
    for (int redirects = 0;; ++redirects) {
        // Fresh for each hop: perform writes it only when the answer names a target, so an older
        // target must not linger.
        std::string location;
        HttpResponse response =
            perform(hop, timeout, request.max_body_bytes, request.sink, location);
        if (!request.follow_redirects || redirects >= MAX_REDIRECTS ||
            !is_redirect(response.status) || location.empty() || !has_http_scheme(location)) {
            return response;
        }
        // For 301, 302 and 303 a POST goes on as a GET without its body, and the headers
        // describing that body go too. 307 and 308 repeat the method and body unchanged, and a
        // HEAD stays a HEAD.
        if (response.status != 307 && response.status != 308 && hop.method != "GET" &&
            hop.method != "HEAD") {
            hop.method = "GET";
            hop.body = &no_body;
            drop_headers(hop.headers, {"Content-Type", "Content-Length"});
        }
        // Compares neighbouring hops, not the first and last. Since hop.headers carries over,
        // credentials dropped on the way from A to B stay dropped if B redirects back to A.
        const UrlParts from = split_origin(hop.url), to = split_origin(location);
        if (from.scheme != to.scheme || from.host != to.host || from.port != to.port) {
            std::vector<std::string> credentials = request.credential_headers;
            // These two are dropped even when the caller lists no credential headers. A move from
            // http to https on the same host already counts as another origin.
            credentials.insert(credentials.end(), {"Authorization", "Cookie"});
            drop_headers(hop.headers, credentials);
        }
        hop.url = location;
    }
}

}  // namespace pavro
