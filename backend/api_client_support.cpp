// Helpers of the relay client: header lists, answer decoding, media types,
// Base64 and image files written without ever sharing a name.
#include "backend/api_client_support.h"

#include "backend/answer_spool.h"
#include "backend/api_client_answers.h"
#include "backend/errors.h"
#include "backend/file_io.h"
#include "backend/json_text.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace pavro {

// Carries one relay call from header list to decoded JSON and supplies the small tools used around
// it. prepare_headers fills the request, exchange_for_answer sends it and turns the outcome into
// an answer or an exception, and rate_limit_delay and is_refused_connection read such exceptions
// afterwards. The current spool is a pointer kept per thread, which AnswerSpoolScope sets and puts
// back, so scopes must end on their own thread in reverse order of creation. The remaining
// functions stand alone: media types, Base64, time stamps and file output.
void set_header(RequestHeaders& headers, const QString& name, const QString& value) {
    for (auto& entry : headers) {
        if (entry.first.compare(name, Qt::CaseInsensitive) == 0) {
            // The name is replaced along with the value, so the caller's spelling wins. The
            // position in the list stays.
            entry = {name, value};
            return;
        }
    }
    headers.emplace_back(name, value);
}

bool json_truthy(const nlohmann::ordered_json& value) {
    if (value.is_null()) {
        return false;
    }
    if (value.is_boolean()) {
        return value.get<bool>();
    }
    if (value.is_number()) {
        return value.get<double>() != 0.0;
    }
    if (value.is_string()) {
        return !value.get_ref<const std::string&>().empty();
    }
    // Only arrays and objects get here. For a string or number the library's empty() is false, so
    // without the tests above "" and 0 would count as given.
    return !value.empty();
}

const nlohmann::ordered_json& json_member(const nlohmann::ordered_json& object, const char* key) {
    // Static because a reference to it is returned. A lookup in this null value gives null again,
    // so calls can be nested without checks between them. A member that is found lives only as
    // long as `object`, which therefore must not be a temporary.
    static const nlohmann::ordered_json null_value;
    if (!object.is_object()) {
        return null_value;
    }
    const auto it = object.find(key);
    return it == object.end() ? null_value : *it;
}

void prepare_headers(HttpRequest& request, const RequestHeaders& headers, const QString& api_key,
                     const QStringList& record_headers) {
    const std::string key = api_key.toStdString();
    for (const auto& [name, value] : headers) {
        request.headers.emplace_back(name.toStdString(), value.toStdString());
        // A substring search, so a value such as "Bearer " followed by the key is caught too. The
        // test for an empty key is needed because find("") succeeds in any string and would mark
        // every header.
        if ((!key.empty() && request.headers.back().second.find(key) != std::string::npos) ||
            record_headers.contains(name, Qt::CaseInsensitive)) {
            request.credential_headers.push_back(request.headers.back().first);
        }
    }
}

std::optional<int> rate_limit_delay(const EndpointError& error, int retries_done) {
    // With a limit of 3, retries_done of 0, 1 and 2 may wait again and 3 gives up.
    if (retries_done >= RATE_LIMIT_RETRIES || (error.status() != 429 && error.status() != 503)) {
        return std::nullopt;
    }
    std::optional<long long> asked;
    // A plain EndpointError carries no "Retry-After"; the cast then yields null and `asked` stays
    // empty.
    if (const auto* answer = dynamic_cast<const RelayErrorAnswer*>(&error);
        answer && answer->retry_after()) {
        asked = retry_after_seconds(*answer->retry_after(), std::time(nullptr));
    }
    if (!asked && error.status() != 429) {
        return std::nullopt;  // an unavailable relay that names no time is no rate limit
    }
    // Without a time from the relay the wait doubles: 2 << 0 is 2, 2 << 1 is 4, 2 << 2 is 8.
    const long long seconds = asked ? *asked : 2LL << retries_done;
    // Clamped while still long long, so a huge value cannot overflow the int: 300 becomes 60, and
    // a negative wait becomes 0.
    return static_cast<int>(std::clamp<long long>(seconds, 0, RATE_LIMIT_MAX_WAIT));
}

namespace {
thread_local AnswerSpool* g_current_spool = nullptr;
}  // namespace

AnswerSpool* current_answer_spool() {
    return g_current_spool;
}

// The former pointer is saved before it is replaced, so an inner scope hands the thread back to
// the outer one. The spool is borrowed and must outlive the scope.
AnswerSpoolScope::AnswerSpoolScope(AnswerSpool& spool) : _previous(g_current_spool) {
    g_current_spool = &spool;
}

AnswerSpoolScope::~AnswerSpoolScope() {
    g_current_spool = _previous;
}

nlohmann::ordered_json exchange_for_answer(HttpRequest request, const QString& url,
                                           TransientFailure transient, AnswerSpool* spool) {
    std::optional<ImageAnswerReader> reader;
    if (spool != nullptr) {
        // Emptied before the reader is attached, so texts left by a failed earlier attempt cannot
        // mix with this answer's.
        spool->discard();
        reader.emplace(*spool, url);
        // The request holds a bare pointer to the local reader, which is why the reader is
        // declared outside the block and lives until the function returns.
        request.sink = &*reader;
    }
    HttpResponse response;
    try {
        response = http_exchange(request);
    } catch (const HttpFailure& failure) {
        // Tested first: with AsTimeout, a refused connection that counts as transient leaves as
        // RequestTimeout, not with the message below. The HttpFailure travels along as its cause,
        // where is_refused_connection finds it.
        if (transient == TransientFailure::AsTimeout && failure.transient()) {
            throw RequestTimeout(url, std::current_exception());
        }
        if (failure.kind() == HttpFailure::Kind::Refused) {
            // Nesting keeps the HttpFailure inside the new exception, so the refusal can still be
            // recognised behind the user's message.
            std::throw_with_nested(OperationFailed(unreachable_relay_message(url)));
        }
        if (failure.phase() == HttpFailure::Phase::Sending) {
            throw OperationFailed(QStringLiteral("Connection failed to %1: %2")
                                      .arg(url, QString::fromStdString(failure.reason())));
        }
        throw;
    }
    // Checked before the encoding, so an error answer keeps its status and "Retry-After" for
    // rate_limit_delay even when its body is compressed.
    if (!http_success(response.status)) {
        throw RelayErrorAnswer(static_cast<int>(response.status), url,
                               QString::fromUtf8(response.body), response.header("Retry-After"));
    }
    // The client asks for no compression; an answer compressed all the same
    // cannot be read, whatever its bytes happen to look like.
    if (const std::optional<std::string> encoding = response.header("Content-Encoding");
        encoding && !encoding->empty() &&
        QString::fromStdString(*encoding).trimmed().compare(QStringLiteral("identity"),
                                                            Qt::CaseInsensitive) != 0) {
        throw OperationFailed(
            QStringLiteral(
                "中转返回的不是 JSON，而是未经请求的压缩数据（Content-Encoding: %1，%2 字节）：%3")
                .arg(QString::fromStdString(*encoding).trimmed())
                .arg(response.body_bytes)
                .arg(url));
    }
    if (response.streamed) {
        // Relies on `streamed` being set only when a sink was given; without a spool the optional
        // is empty and must not be dereferenced.
        return reader->answer();
    }
    // Some relays stream whatever was asked: the answer's own type decides.
    if (is_event_stream(response.content_type)) {
        return join_event_stream(response.body, url);
    }
    return parse_answer(std::move(response.body), url);
}

// Unwraps the error layer by layer, calling itself on each cause. A refusal wrapped in
// RequestTimeout, for example, fails the first test, has its cause rethrown and succeeds on the
// second pass.
bool is_refused_connection(const std::exception& error) {
    if (const auto* failure = dynamic_cast<const HttpFailure*>(&error)) {
        return failure->kind() == HttpFailure::Kind::Refused;
    }
    // The cause is checked because rethrowing a null exception_ptr is undefined.
    if (const auto* timeout = dynamic_cast<const RequestTimeout*>(&error);
        timeout && timeout->cause()) {
        try {
            std::rethrow_exception(timeout->cause());
        } catch (const std::exception& cause) {
            return is_refused_connection(cause);
        } catch (...) {
            return false;
        }
    }
    // The null check matters here as well: rethrow_nested() ends the program when nothing is
    // nested.
    if (const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
        nested && nested->nested_ptr()) {
        try {
            nested->rethrow_nested();
        } catch (const std::exception& cause) {
            return is_refused_connection(cause);
        } catch (...) {
            return false;
        }
    }
    return false;
}

QString media_type(const QString& path, const QString& fallback) {
    // Only the file name is searched, so a dot in a folder name is not taken for the start of an
    // extension.
    const QString name = QFileInfo(path).fileName();
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot < 0) {
        return fallback;
    }
    const QString extension = name.mid(dot + 1).toLower();
    // The image types by their registered names, independent of the
    // platform's MIME database (which some systems lack or word differently).
    static const QMap<QString, QString> IMAGE_TYPES = {
        {"png", "image/png"},   {"jpg", "image/jpeg"},    {"jpeg", "image/jpeg"},
        {"jpe", "image/jpeg"},  {"gif", "image/gif"},     {"webp", "image/webp"},
        {"bmp", "image/bmp"},   {"tif", "image/tiff"},    {"tiff", "image/tiff"},
        {"avif", "image/avif"}, {"svg", "image/svg+xml"}, {"ico", "image/vnd.microsoft.icon"},
        {"heic", "image/heic"}, {"heif", "image/heif"},
    };
    if (const auto known = IMAGE_TYPES.constFind(extension); known != IMAGE_TYPES.constEnd()) {
        return known.value();
    }
    // Matches the made-up name "x.<extension>" by extension alone, so no file is opened. The
    // default type means that nothing matched and gives way to `fallback`.
    const QMimeType type = QMimeDatabase().mimeTypeForFile(QStringLiteral("x.") + extension,
                                                           QMimeDatabase::MatchExtension);
    return type.isValid() && !type.isDefault() ? type.name() : fallback;
}

QByteArray decode_base64(std::string_view text) {
    QByteArray out(static_cast<qsizetype>(Base64Decoder::room_for(text.size())), Qt::Uninitialized);
    char* write = out.data();
    Base64Decoder decoder;
    // Each pass decodes a run of alphabet characters and then hands over the one character that
    // stopped it, so `i` always advances. Input after the decoder has closed is not read.
    for (std::size_t i = 0; i < text.size() && !decoder.closed();) {
        i += decoder.decode_run(text.data() + i, text.size() - i, write);
        if (i < text.size()) {
            decoder.other(text[i++]);  // outside the alphabet: line breaks, padding
        }
    }
    // Must come before truncate(): it can still move `write`, and the distance from the start is
    // the final size of a buffer allocated uninitialized.
    decoder.finish(write);
    out.truncate(write - out.data());
    return out;
}

QString microsecond_stamp() {
    using namespace std::chrono;
    // One clock reading supplies both parts, so the seconds and the fraction cannot disagree. A
    // remainder of 42 is padded to "000042", which keeps stamps of the same second in order as
    // text.
    const auto micros = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    QDateTime local;
    {
        // The C library guards its time-zone state with a lock of its own that
        // thread sanitizers cannot see; one lock here keeps their runs clean.
        static std::mutex zone_mutex;
        std::lock_guard lock(zone_mutex);
        local = QDateTime::fromSecsSinceEpoch(micros / 1'000'000);
    }
    return local.toString(QStringLiteral("yyyyMMdd_HHmmss_")) +
           QStringLiteral("%1").arg(micros % 1'000'000, 6, 10, QLatin1Char('0'));
}

QString write_new_file(const QString& folder, const std::function<QString(int)>& name_for,
                       const QByteArray& bytes) {
    // Written whole to a temporary file and only then published under a
    // name nobody holds: a crash never leaves an empty or partial image, and
    // a taken name (another call's image) moves on to the next counter.
    return publish_new_file(folder, name_for, bytes);
}

}  // namespace pavro
