// APIClient: construction, URL resolution, headers, the JSON exchange and the
// request loop, and the calls that read from a relay (models, chat, vision).
// The image calls live in api_client_images.cpp.
#include "backend/api_client.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <thread>

#include "backend/api_client_answers.h"
#include "backend/api_client_support.h"
#include "backend/file_io.h"
#include "backend/http.h"
#include "backend/json_text.h"

namespace pavro {
namespace {

using Json = nlohmann::ordered_json;

// The pause before the one repeat that request() makes after a time-out or another passing
// failure.
constexpr auto RETRY_PAUSE = std::chrono::milliseconds(1500);
constexpr int MODEL_LIST_TIMEOUT = 45;

QString text_of(const Json& value) {
    return QString::fromStdString(relay_text(value));
}

// The fallback stands in for a missing member only; one that is present but empty keeps its own
// text.
QString text_key(const Json& map, const char* key, const QString& fallback) {
    return map.is_object() && map.contains(key) ? text_of(map[key]) : fallback;
}

[[noreturn]] void unexpected_answer(const char* what) {
    throw OperationFailed(std::string("中转返回的内容无法识别：") + what);
}

// Text of a chat message's content. Relays that answer with a list of parts
// get the texts of those parts joined; other values are written as JSON.
QString content_text(const Json& content) {
    if (content.is_null()) {
        return {};
    }
    if (content.is_string()) {
        return QString::fromStdString(content.get<std::string>());
    }
    if (content.is_array()) {
        QString joined;
        for (const Json& part : content) {
            // Parts without a text, such as images, are passed over.
            if (part.is_object() && part.contains("text")) {
                joined += text_of(part["text"]);
            }
        }
        return joined;
    }
    return QString::fromStdString(dump_request_json(content));
}

// Compares exactly: the constructor has already trimmed and lower-cased the adapter name.
bool is_gemini_adapter(const QString& adapter) {
    return adapter == u"gemini" || adapter == u"gemini_generate_content" ||
           adapter == u"gemini_native";
}

}  // namespace

// Paths that request() falls back on, by kind of call, in the order in which they are tried after
// the configured one.
const QMap<QString, QStringList> COMMON_PATHS = {
    {QStringLiteral("models"), {QStringLiteral("/models"), QStringLiteral("/api/models")}},
    {QStringLiteral("chat"),
     {QStringLiteral("/chat/completions"), QStringLiteral("/api/chat/completions")}},
    {QStringLiteral("image"),
     {QStringLiteral("/images/generations"), QStringLiteral("/api/images/generations"),
      QStringLiteral("/api/image/create"), QStringLiteral("/images/generate"),
      QStringLiteral("/api/images/create")}},
    {QStringLiteral("image_edit"),
     {QStringLiteral("/images/edits"), QStringLiteral("/api/images/edits"),
      QStringLiteral("/api/image/edit"), QStringLiteral("/images/edit")}},
};

APIClient::APIClient(QString base_url, QString api_key, QString output_dir, Json headers,
                     int timeout, const Json& paths)
    : _base(std::move(base_url)),
      _key(std::move(api_key)),
      _extra_headers(headers.is_object() ? std::move(headers) : Json::object()),
      // A time-out of 0 or less would fail every request at once.
      _default_timeout(timeout > 0 ? timeout : 120) {
    // Every path is appended with its own leading slash, so a base ending in one would double it.
    while (_base.endsWith(u'/')) {
        _base.chop(1);
    }
    _models_path = text_key(paths, "models_path", QStringLiteral("/models"));
    _chat_path = text_key(paths, "chat_path", QStringLiteral("/chat/completions"));
    _image_path = text_key(paths, "image_path", QStringLiteral("/images/generations"));
    _image_edit_path = text_key(paths, "image_edit_path", QStringLiteral("/images/edits"));
    _vision_adapter =
        text_key(paths, "vision_adapter", QStringLiteral("openai_chat")).trimmed().toLower();
    // Falls back on the chat path, so _chat_path must have been read before this line.
    _vision_path = text_key(paths, "vision_path", _chat_path);
    _image_adapter =
        text_key(paths, "image_adapter", QStringLiteral("openai_images")).trimmed().toLower();
    _auth_header = text_key(paths, "auth_header", QString()).trimmed();
    // Creates the folder and throws if that fails, in which case no client comes into being. An
    // empty name means "output" under the current directory.
    set_output_dir(output_dir.isEmpty() ? QDir::current().filePath(QStringLiteral("output"))
                                        : output_dir);
}

std::unique_ptr<APIClient> APIClient::from_relay(const RelayRecord& relay, const QString& api_key,
                                                 const QString& output_dir,
                                                 std::optional<int> timeout_cap) {
    // The conditional yields a temporary, which the reference keeps alive until the function
    // returns. A relay that is not an object is read as one without members, so the defaults
    // apply.
    const Json& record = relay.is_object() ? relay : Json::object();
    int timeout = 120;
    if (record.contains("timeout")) {
        const RelayId configured = relay_whole_number(record["timeout"], "timeout");
        // Clamped before the cast so that a huge number cannot overflow int. Zero and -1 come
        // through, and the constructor turns them into 120 seconds.
        timeout = static_cast<int>(std::clamp<RelayId>(configured, -1, 1'000'000));
    }
    if (timeout_cap) {
        timeout = std::min(timeout, *timeout_cap);
    }
    return std::make_unique<APIClient>(text_key(record, "base_url", QString()), api_key, output_dir,
                                       json_member(record, "headers"), timeout, record);
}

QString APIClient::output_dir() const {
    // Returns a copy made under the lock, as another thread may change the folder meanwhile.
    std::lock_guard lock(_state_mutex);
    return _output_dir;
}

void APIClient::set_output_dir(const QString& folder) {
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(folder.toStdU16String()), error);
    // create_directories may report no error though the path is not a usable folder, hence the
    // second check, which has no error code of its own and is reported as ENOTDIR.
    if (error || !QFileInfo(folder).isDir()) {
        QString reason = system_error_reason(error ? error.value() : ENOTDIR);
#ifdef _WIN32
        if (error && error.category() == std::system_category()) {
            reason = windows_error_reason(static_cast<unsigned long>(error.value()));
        }
#endif
        throw OperationFailed(
            QStringLiteral("无法创建文件夹 %1：%2").arg(QDir::toNativeSeparators(folder), reason));
    }
    // Stored only after the folder has proved to exist, so a failed change keeps the previous one.
    // The lock is not held during the disk work.
    std::lock_guard lock(_state_mutex);
    _output_dir = folder;
}

Json APIClient::last_usage() const {
    std::lock_guard lock(_state_mutex);
    return _last_usage;
}

// Joins a path to the base address without repeating what the base already contains. With a base
// path of /v1, "/models" becomes /v1/models, "/v1/models" stays as it is, and "/api/models" starts
// at the host. A complete address is returned unchanged.
QString APIClient::resolve_url(const QString& path) const {
    if (path.startsWith(u"http://") || path.startsWith(u"https://")) {
        return path;
    }
    // scheme://host-part/path?query#fragment, split as written.
    QString scheme, host_part, rest = _base;
    const qsizetype marker = _base.indexOf(u"://");
    if (marker >= 0) {
        scheme = _base.left(marker);
        rest = _base.mid(marker + 3);
        qsizetype end = rest.size();
        // The host part ends at whichever of the three comes first; a base with no path may go
        // straight on to a query.
        for (const QChar stop : {u'/', u'?', u'#'}) {
            if (const qsizetype at = rest.indexOf(stop); at >= 0) {
                end = std::min(end, at);
            }
        }
        host_part = rest.left(end);
        rest = rest.mid(end);
    }
    qsizetype path_end = rest.size();
    for (const QChar stop : {u'?', u'#'}) {
        if (const qsizetype at = rest.indexOf(stop); at >= 0) {
            path_end = std::min(path_end, at);
        }
    }
    QString base_path = rest.left(path_end);
    while (base_path.endsWith(u'/')) {
        base_path.chop(1);
    }

    QString clean = path;
    // Brings the path to exactly one leading slash, so that "models", "/models" and "//models" are
    // treated alike by the prefix tests below.
    while (clean.startsWith(u'/')) {
        clean.remove(0, 1);
    }
    clean.prepend(u'/');

    const QString root = scheme + QStringLiteral("://") + host_part;
    // These prefixes count from the host, whatever path the base has.
    if (clean.startsWith(u"/api/") || clean.startsWith(u"/v1beta/")) {
        return root + clean;
    }
    // The slash in the comparison makes it match whole segments: with a base path of /v1,
    // "/v1/models" matches and "/v10/models" does not.
    if (!base_path.isEmpty() && (clean == base_path || clean.startsWith(base_path + u'/'))) {
        return root + clean;
    }
    return _base + clean;
}

QStringList APIClient::_candidates(const QString& kind, const QString& configured) const {
    QStringList result;
    // The configured path comes first and is not tried twice when it is also a common one. An
    // unknown kind adds nothing, so the list is empty if the configured path is empty too.
    for (const QString& path : QStringList{configured} + COMMON_PATHS.value(kind)) {
        if (!path.isEmpty() && !result.contains(path)) {
            result << path;
        }
    }
    return result;
}

// Sets the headers in layers: the fixed ones, the one that carries the key, the relay record's own
// and last those of the single call.
RequestHeaders APIClient::_headers(const RequestHeaders& extra) const {
    RequestHeaders headers;
    set_header(headers, QStringLiteral("Content-Type"), QStringLiteral("application/json"));
    set_header(headers, QStringLiteral("User-Agent"), QString::fromLatin1(USER_AGENT));

    // A working copy, because the entry that carries the key is taken out of it below.
    RequestHeaders extras;
    for (auto it = _extra_headers.begin(); it != _extra_headers.end(); ++it) {
        extras.emplace_back(QString::fromStdString(it.key()), text_of(it.value()));
    }

    QString auth_name = _auth_header;
    // Without a configured name, a key header among the record's own shows how the relay wants the
    // key. Its spelling is kept, since the search below compares names exactly.
    if (auth_name.isEmpty()) {
        for (const auto& [name, value] : extras) {
            const QString lowered = name.toLower();
            if (lowered == u"x-goog-api-key" || lowered == u"x-api-key" || lowered == u"api-key") {
                auth_name = name;
                break;
            }
        }
    }
    if (!auth_name.isEmpty()) {
        const auto taken = std::find_if(extras.begin(), extras.end(), [&](const auto& entry) {
            return entry.first == auth_name;
        });
        QString value = _key;
        if (taken != extras.end()) {
            static const QStringList PLACEHOLDERS = {QStringLiteral("${API_KEY}"),
                                                     QStringLiteral("{API_KEY}"),
                                                     QStringLiteral("<API_KEY>"), QString()};
            // A placeholder or an empty value stands for the client's key; any other value was
            // written out in the record and is sent as it is.
            if (!PLACEHOLDERS.contains(taken->second)) {
                value = taken->second;
            }
            // Taken out so that the loop over the extras does not set the same header a second
            // time.
            extras.erase(taken);
        }
        set_header(headers, auth_name, value);
    } else {
        set_header(headers, QStringLiteral("Authorization"), QStringLiteral("Bearer ") + _key);
    }
    for (const auto& [name, value] : extras) {
        QString filled = value;
        // The order counts: "${API_KEY}" contains "{API_KEY}", so replacing the shorter form first
        // would leave a "$" in front of the key. Placeholders are filled in anywhere in a value,
        // as in "Token ${API_KEY}".
        filled.replace(QStringLiteral("${API_KEY}"), _key)
            .replace(QStringLiteral("{API_KEY}"), _key)
            .replace(QStringLiteral("<API_KEY>"), _key);
        set_header(headers, name, filled);
    }
    for (const auto& [name, value] : extra) {
        set_header(headers, name, value);
    }
    return headers;
}

void APIClient::set_rate_limit_hooks(WaitFunction wait, LogFunction log) {
    std::lock_guard lock(_state_mutex);
    _rate_limit_wait = std::move(wait);
    _rate_limit_log = std::move(log);
}

// Copies the hooks under the lock and calls them without it, so a long wait does not block other
// threads, and a hook may call back into the client.
void APIClient::_wait_for_rate_limit(int seconds, int retry) const {
    WaitFunction wait;
    LogFunction log;
    {
        std::lock_guard lock(_state_mutex);
        wait = _rate_limit_wait;
        log = _rate_limit_log;
    }
    if (log) {
        log(QStringLiteral("中转限流，%1 秒后重试（第 %2 次）").arg(seconds).arg(retry));
    }
    if (wait) {
        wait(seconds);
    } else {
        // Without a hook the calling thread simply sleeps, with no way to cut the wait short.
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
    }
}

std::set<std::string> APIClient::_refused_members() const {
    std::lock_guard lock(_state_mutex);
    return _refused;
}

std::optional<std::string> APIClient::_refused_member(
    const EndpointError& error, const std::vector<std::string>& members) const {
    // Only a 400 is searched for the name of a member the relay does not know; other statuses are
    // left to the caller.
    if (error.status() != 400) {
        return std::nullopt;
    }
    auto name = unknown_parameter(error.body(), members);
    if (!name) {
        return std::nullopt;
    }
    LogFunction log;
    {
        std::lock_guard lock(_state_mutex);
        // Remembered for the life of the client: request() leaves the member out of later payloads
        // from the start, so the refusal is not provoked again.
        _refused.insert(*name);
        log = _rate_limit_log;
    }
    if (log) {
        log(QStringLiteral("中转不支持参数 %1，已去掉后重试").arg(QString::fromStdString(*name)));
    }
    return name;
}

QStringList APIClient::_record_header_names() const {
    QStringList names;
    for (auto it = _extra_headers.begin(); it != _extra_headers.end(); ++it) {
        names << QString::fromStdString(it.key());
    }
    if (!_auth_header.isEmpty()) {
        names << _auth_header;
    }
    return names;
}

Json APIClient::_request_once(const QString& path, const std::optional<Json>& payload,
                              const QString& method, std::optional<int> timeout,
                              const RequestHeaders& extra_headers) const {
    const QString url = resolve_url(path);
    HttpRequest request;
    request.method = method.toStdString();
    request.url = url.toStdString();
    if (payload) {
        request.body = dump_request_json(*payload);
    }
    prepare_headers(request, _headers(extra_headers), _key, _record_header_names());
    // Both a missing time-out and 0 mean the client's default.
    request.timeout_seconds = timeout && *timeout != 0 ? *timeout : _default_timeout;

    return exchange_for_answer(std::move(request), url, TransientFailure::AsTimeout,
                               current_answer_spool());
}

// Whether trying again may help: for a time-out, for a failure marked as transient, or for an
// exception that wraps one of these at any depth.
bool APIClient::_retryable(const std::exception& error) {
    if (dynamic_cast<const RequestTimeout*>(&error)) {
        return true;
    }
    if (const auto* failure = dynamic_cast<const HttpFailure*>(&error)) {
        return failure->transient();
    }
    // The pointer is checked because rethrow_nested ends the program when no exception is stored.
    // Rethrowing is the way to see the cause's type; a cause that is no std::exception counts as
    // final.
    if (const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
        nested && nested->nested_ptr()) {
        try {
            nested->rethrow_nested();
        } catch (const std::exception& cause) {
            return _retryable(cause);
        } catch (...) {
        }
    }
    return false;
}

Json APIClient::request(const QString& path, const std::optional<Json>& payload,
                        const QString& method, std::optional<int> timeout,
                        const RequestHeaders& extra_headers, const QString& kind) const {
    const QStringList candidates = kind.isEmpty() ? QStringList{path} : _candidates(kind, path);
    // Members a strict upstream refused are left out; the payload is copied
    // only when one has to go.
    const std::optional<Json>* sent = &payload;
    std::optional<Json> trimmed;
    const auto leave_out = [&](const std::string& name) {
        if (!trimmed) {
            trimmed = **sent;
        }
        trimmed->erase(name);
        sent = &trimmed;
    };
    if (payload && payload->is_object()) {
        // Members refused in earlier requests go before the first attempt.
        for (const std::string& name : _refused_members()) {
            if (payload->contains(name)) {
                leave_out(name);
            }
        }
    }
    QStringList attempted;
    // Counted across all candidates, so moving on to another path does not start the growing
    // pauses afresh.
    int rate_limit_waits = 0;
    for (qsizetype index = 0; index < candidates.size(); ++index) {
        const QString& candidate = candidates[index];
        const QString url = resolve_url(candidate);
        attempted << url;
        const bool last = index + 1 == candidates.size();
        // Time-outs are counted for each candidate. The loop has no condition: it is left by an
        // answer, by an exception, or by the break to the next path.
        for (int timeouts = 0;;) {
            try {
                return _request_once(candidate, *sent, method, timeout, extra_headers);
            } catch (const EndpointError& error) {
                // The path does not exist here or does not take this method, so the next one is
                // tried. On the last path the error goes on to the checks below and is reported.
                if ((error.status() == 404 || error.status() == 405) && !last) {
                    break;
                }
                // Each retry sends one member fewer, so this ends.
                if (*sent && (*sent)->is_object()) {
                    std::vector<std::string> members;
                    // The names are taken from what was just sent, so a member already left out
                    // cannot be found a second time.
                    for (const auto& item : (*sent)->items()) {
                        members.push_back(item.key());
                    }
                    if (const auto refused = _refused_member(error, members)) {
                        leave_out(*refused);
                        continue;
                    }
                }
                // A rate-limited relay is asked again on the same path once
                // the time it named (or a growing pause) has passed.
                if (const auto delay = rate_limit_delay(error, rate_limit_waits)) {
                    // The count is raised before the call, so the first wait is logged as retry 1.
                    // The delay was computed from the count before that.
                    _wait_for_rate_limit(*delay, ++rate_limit_waits);
                    continue;
                }
                // Thrown anew to add every address tried so far to the relay's own status and
                // body.
                throw EndpointError(error.status(), error.url(), error.body(), attempted);
            } catch (const std::exception& error) {
                // A bare throw passes the failure on with its own type.
                if (!_retryable(error)) {
                    throw;
                }
                // The first failure is repeated on the same path after the pause; the second ends
                // the whole request. Other paths are not tried, as they belong to the same relay.
                // The original exception stays nested as the cause.
                if (++timeouts == 1) {
                    std::this_thread::sleep_for(RETRY_PAUSE);
                    continue;
                }
                // A relay that refused twice is not slow but absent: its
                // address or port is wrong, or it is not running.
                std::throw_with_nested(OperationFailed(
                    is_refused_connection(error)
                        ? unreachable_relay_message(url)
                        : QStringLiteral("请求超时：%1（已自动重试 1 次）").arg(url)));
            }
        }
    }
    // Reached only when the candidate list is empty, since the last path leaves the loop by
    // returning or throwing.
    throw OperationFailed(QStringLiteral("No endpoint candidates configured"));
}

Json APIClient::test() const {
    // No payload is sent. As the kind is "models", a relay without the configured path is also
    // asked on the common ones.
    return request(_models_path, std::nullopt, QStringLiteral("GET"), MODEL_LIST_TIMEOUT, {},
                   QStringLiteral("models"));
}

QStringList APIClient::list_models() const {
    const Json answer = test();
    const Json& data = json_member(answer, "data");
    QStringList ids;
    if (data.is_array()) {
        for (const Json& item : data) {
            const Json& id = json_member(item, "id");
            // Entries without a usable id are passed over, and an id listed twice is kept once, at
            // its first place.
            if (!json_truthy(id)) {
                continue;
            }
            const QString text = text_of(id);
            if (!ids.contains(text)) {
                ids << text;
            }
        }
    }
    // By the lower-cased form, code point by code point; equal forms keep
    // their order of appearance.
    std::stable_sort(ids.begin(), ids.end(), [](const QString& a, const QString& b) {
        // Code points rather than UTF-16 units, because surrogate pairs would otherwise sort
        // before characters such as U+FF01. Lower-casing puts "gpt-a" before "gpt-B".
        return a.toLower().toUcs4() < b.toLower().toUcs4();
    });
    return ids;
}

QString APIClient::chat(const QString& model, const QString& prompt,
                        const QString& image_path) const {
    Json content = prompt.toStdString();
    // A path that is empty or names no file is not an error here: the prompt goes out alone, as a
    // plain string instead of a list of parts.
    if (!image_path.isEmpty() && QFileInfo(image_path).isFile()) {
        const QByteArray bytes = read_whole_file(image_path);
        // Both values go into one arg call, which fills the two places at once, so nothing inside
        // the first value can be taken for a place mark.
        const QString data_url = QStringLiteral("data:%1;base64,%2")
                                     .arg(media_type(image_path, QStringLiteral("image/png")),
                                          QString::fromLatin1(bytes.toBase64()));
        // Json::array is spelled out because nlohmann may read a bare brace list as an object;
        // each inner list of name and value pairs is meant to become one.
        content = Json::array(
            {Json{{"type", "text"}, {"text", prompt.toStdString()}},
             Json{{"type", "image_url"}, {"image_url", Json{{"url", data_url.toStdString()}}}}});
    }
    Json body = Json::object();
    body["model"] = model.toStdString();
    body["messages"] = Json::array({Json{{"role", "user"}, {"content", std::move(content)}}});
    body["temperature"] = 0.5;

    const Json answer = request(_chat_path, body, QStringLiteral("POST"), _default_timeout, {},
                                QStringLiteral("chat"));
    if (!answer.is_object()) {
        unexpected_answer("对话的回答不是 JSON 对象");
    }
    const Json& choices = json_member(answer, "choices");
    // An answer without choices gives an empty text, while one of the wrong shape throws. This
    // test also has to turn an empty list away, because front() below is undefined on one.
    if (!json_truthy(choices)) {
        return {};
    }
    if (!choices.is_array()) {
        unexpected_answer("\"choices\" 不是列表");
    }
    const Json& first = choices.front();
    if (!first.is_object()) {
        unexpected_answer("第一个 choice 不是对象");
    }
    const Json& message = json_member(first, "message");
    // A choice without a message counts as an empty answer, like missing choices.
    if (!json_truthy(message)) {
        return {};
    }
    if (!message.is_object()) {
        unexpected_answer("\"message\" 不是对象");
    }
    return content_text(json_member(message, "content"));
}

QString APIClient::vision(const QString& model, const QString& prompt,
                          const QString& image_path) const {
    // Every adapter that is not one of the Gemini names is served by chat(), which sends the
    // picture as a data URL.
    if (!is_gemini_adapter(_vision_adapter)) {
        return chat(model, prompt, image_path);
    }

    QString path = _vision_path;
    // Encoded so that the name stays one path segment: "a/b" becomes "a%2Fb". A path without the
    // place mark is used as configured.
    path.replace(QStringLiteral("{model}"), QString::fromLatin1(QUrl::toPercentEncoding(model)));
    // Unlike chat(), this does not check first whether the file exists; the picture is a required
    // part of the request.
    const QByteArray bytes = read_whole_file(image_path);
    Json inline_data = Json::object();
    inline_data["mimeType"] = media_type(image_path, QStringLiteral("image/png")).toStdString();
    inline_data["data"] = bytes.toBase64().toStdString();
    Json parts = Json::array(
        {Json{{"text", prompt.toStdString()}}, Json{{"inlineData", std::move(inline_data)}}});
    Json body = Json::object();
    body["contents"] = Json::array({Json{{"role", "user"}, {"parts", std::move(parts)}}});

    // No kind is given, so only this path is asked: the common chat paths expect a body of another
    // shape.
    const Json answer = request(path, body, QStringLiteral("POST"), _default_timeout);
    if (!answer.is_object()) {
        unexpected_answer("识图的回答不是 JSON 对象");
    }
    const Json& candidates = json_member(answer, "candidates");
    // The same rule as in chat(): what is missing gives an empty text, what has the wrong shape
    // throws, and an empty list must not reach front().
    if (!json_truthy(candidates)) {
        return {};
    }
    if (!candidates.is_array()) {
        unexpected_answer("\"candidates\" 不是列表");
    }
    const Json& first = candidates.front();
    if (!first.is_object()) {
        unexpected_answer("第一个 candidate 不是对象");
    }
    const Json& content = json_member(first, "content");
    if (!json_truthy(content)) {
        return {};
    }
    if (!content.is_object()) {
        unexpected_answer("candidate 的 \"content\" 不是对象");
    }
    QString joined;
    // The answer may be split over several parts, which are joined in order with nothing between
    // them. If "parts" is no list, the result is empty.
    if (const Json& answer_parts = json_member(content, "parts"); answer_parts.is_array()) {
        for (const Json& part : answer_parts) {
            if (part.is_object()) {
                joined += text_of(json_member(part, "text"));
            }
        }
    }
    return joined.trimmed();
}

}  // namespace pavro
