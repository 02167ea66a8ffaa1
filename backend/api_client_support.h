// Helpers the relay client's calls share: header lists, the decoding of an
// answer, media types, Base64 and collision-free image files.
#pragma once

#include <QByteArray>
#include <QString>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "backend/api_client.h"
#include "backend/file_io.h"
#include "backend/http.h"

namespace pavro {

class AnswerSpool;

// Sets `name` to `value`, replacing an entry whose name differs only in case.
void set_header(RequestHeaders& headers, const QString& name, const QString& value);

// Whether a JSON value counts as given: not null, false, zero or empty.
bool json_truthy(const nlohmann::ordered_json& value);

// The member `key` of `object`; null when absent or when `object` is no object.
const nlohmann::ordered_json& json_member(const nlohmann::ordered_json& object, const char* key);

// Puts `headers` on `request` and marks as credentials, which must not follow
// a redirect to another origin, those that carry `api_key` (in any form) and
// those named in `record_headers` (the relay's own headers: they may hold a
// fixed secret of their own).
void prepare_headers(HttpRequest& request, const RequestHeaders& headers, const QString& api_key,
                     const QStringList& record_headers);

// The JSON value of a success body read as UTF-8 (undecodable bytes become
// U+FFFD); an empty body is an empty object. Throws OperationFailed naming
// `url` when the text is not JSON.
nlohmann::ordered_json parse_answer(std::string body, const QString& url);

// An error answer of the relay, with the "Retry-After" it sent (if any), so
// that the request loops can honour a rate limit.
class RelayErrorAnswer : public EndpointError {
  public:
    RelayErrorAnswer(int status, QString url, QString body, std::optional<std::string> retry_after)
        : EndpointError(status, std::move(url), std::move(body)),
          _retry_after(std::move(retry_after)) {}

    const std::optional<std::string>& retry_after() const { return _retry_after; }

  private:
    std::optional<std::string> _retry_after;
};

// At most this many waits for one rate-limited request, each at most
// RATE_LIMIT_MAX_WAIT seconds.
inline constexpr int RATE_LIMIT_RETRIES = 3;
inline constexpr int RATE_LIMIT_MAX_WAIT = 60;

// The seconds to wait before trying `error` again once more, after
// `retries_done` such waits; none when it is not retried: 429, with or
// without "Retry-After" (2, 4 and then 8 s without), and 503 that names a
// "Retry-After".
std::optional<int> rate_limit_delay(const EndpointError& error, int retries_done);

// How exchange_for_answer passes on a time-out or a refused, reset or aborted
// connection: as a RequestTimeout (the JSON calls, which retry it once) or as
// the HttpFailure itself (multipart uploads, which are never resent).
enum class TransientFailure { AsTimeout, AsIs };

// Performs `request` to `url` and returns its JSON answer. A connection that
// fails while the request is still being sent gives "Connection failed to
// {url}: {reason}" ("无法连接到中转：{host}" when it was refused); an answer
// outside 2xx gives RelayErrorAnswer.
// With `spool`, a success answer is read as it arrives (ImageAnswerReader):
// its long Base64 texts go into `spool` (emptied first: an exchange tried
// again starts afresh) and the answer holds their markers.
nlohmann::ordered_json exchange_for_answer(HttpRequest request, const QString& url,
                                           TransientFailure transient,
                                           AnswerSpool* spool = nullptr);

// The spool of the image call running on this thread, if any. An image call
// lends it to the exchanges it makes meanwhile, through the request loop
// whose interface every other call shares.
AnswerSpool* current_answer_spool();

class AnswerSpoolScope {
  public:
    explicit AnswerSpoolScope(AnswerSpool& spool);
    ~AnswerSpoolScope();
    AnswerSpoolScope(const AnswerSpoolScope&) = delete;
    AnswerSpoolScope& operator=(const AnswerSpoolScope&) = delete;

  private:
    AnswerSpool* _previous;
};

// Whether `error`, or a cause nested in it, is a connection the peer refused.
bool is_refused_connection(const std::exception& error);

// The registered media type of the file name's extension, `fallback` when
// the extension has none.
QString media_type(const QString& path, const QString& fallback);

// Standard Base64 with characters outside the alphabet (line breaks, blanks)
// skipped and missing padding tolerated. Throws OperationFailed for a text
// that cannot be Base64 (one character too many).
QByteArray decode_base64(std::string_view text);

// The local time as YYYYmmdd_HHMMSS_ffffff.
QString microsecond_stamp();

// Writes `bytes` under the first name that `name_for(0)`, `name_for(1)`, …
// gives which is free in `folder`, and returns the full path
// (publish_new_file). The whole temporary file is published under a name
// that must not exist yet, in one step, so concurrent callers (threads or
// processes) never share or overwrite a file, and the name holds all of
// `bytes` or, after a failure ("无法写入文件 {path}：{reason}") or a crash,
// does not exist.
QString write_new_file(const QString& folder, const std::function<QString(int)>& name_for,
                       const QByteArray& bytes);

}  // namespace pavro
