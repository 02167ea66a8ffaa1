// Relay answers: any body a relay sends must be read as JSON (or joined as an
// event stream) or refused with the parser's failure, and every call that interprets an answer
// (model list, chat, vision, image generation) must give its result or its own failure. Error
// bodies must make the four-line message of EndpointError.
//
// "@BIG@" in the input stands for 64 KiB of Base64 text, so that the fast
// path for long image strings (which a short input never reaches) is fuzzed
// against the plain parser too. Image addresses in answers are never fetched:
// the target turns their scheme into one the HTTP client refuses, so no
// request leaves the machine.
#include "backend/api_client.h"
#include "backend/api_client_answers.h"
#include "backend/api_client_support.h"
#include "backend/errors.h"
#include "fuzz/fuzz_support.h"

#include <QDir>
#include <QFileInfo>

namespace {

using namespace pavro;
using pavro::fuzz::work_dir;
using Json = nlohmann::ordered_json;

const QString ANSWER_URL = QStringLiteral("http://127.0.0.1:9/v1/chat/completions");
constexpr std::size_t BIG = 64 * 1024;

std::string shown(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string expanded(std::string body) {
    static const std::string MARK = "@BIG@";
    for (std::size_t at = body.find(MARK); at != std::string::npos; at = body.find(MARK, at)) {
        const std::string text(BIG + at % 4, 'A');  // every length modulo 4
        body.replace(at, MARK.size(), text);
        at += text.size();
    }
    return body;
}

bool valid_utf8(const std::string& bytes) {
    const QByteArray raw = QByteArray::fromStdString(bytes);
    return QString::fromUtf8(raw).toUtf8() == raw;
}

// A client whose every exchange returns the answer under test.
class AnswerClient : public APIClient {
  public:
    AnswerClient(const Json& paths, Json answer)
        : APIClient(QStringLiteral("http://127.0.0.1:9/v1"), QStringLiteral("sk-fuzz"),
                    work_dir() + QStringLiteral("/images"), Json::object(), 5, paths),
          answer_(std::move(answer)) {}

    Json _request_once(const QString&, const std::optional<Json>&, const QString&,
                       std::optional<int>, const RequestHeaders&) const override {
        return answer_;
    }

  private:
    Json answer_;
};

bool is_unexpected_answer(const OperationFailed& error) {
    return QString::fromUtf8(error.what()).startsWith(QStringLiteral("中转返回的内容无法识别："));
}

void check_model_list(const Json& answer) {
    const AnswerClient client(Json::object(), answer);
    const QStringList ids = client.list_models();
    FUZZ_CHECK(QStringList(ids).removeDuplicates() == 0, ids.join(u'\n'));
    for (qsizetype i = 1; i < ids.size(); ++i) {
        FUZZ_CHECK(!(ids[i].toLower().toUcs4() < ids[i - 1].toLower().toUcs4()), ids.join(u'\n'));
    }
    for (const QString& id : ids) {
        FUZZ_CHECK(!id.isEmpty(), ids.join(u'\n'));
    }
}

void check_chat_and_vision(const Json& answer) {
    const AnswerClient chat(Json::object(), answer);
    try {
        (void)chat.chat(QStringLiteral("m"), QStringLiteral("p"));
    } catch (const OperationFailed& error) {
        FUZZ_CHECK(is_unexpected_answer(error), error.what());
    }
    static const QString image = [] {
        const QString path = work_dir() + QStringLiteral("/input.png");
        pavro::fuzz::write_bytes(path, QByteArray("\x89PNG\r\n\x1a\n", 8));
        return path;
    }();
    const AnswerClient gemini(Json{{"vision_adapter", "gemini"}, {"vision_path", "/{model}"}},
                              answer);
    try {
        const QString text = gemini.vision(QStringLiteral("m"), QStringLiteral("p"), image);
        FUZZ_CHECK(text == text.trimmed(), text);
    } catch (const OperationFailed& error) {
        FUZZ_CHECK(is_unexpected_answer(error), error.what());
    }
}

// The same answer with every address made unfetchable, wherever it stands
// (image lists, markdown in a message, parts): every "://" becomes
// "+offline://", a scheme the HTTP client refuses before any connection.
Json offline(Json answer) {
    if (answer.is_string()) {
        std::string text = answer.get<std::string>();
        for (std::size_t at = text.find("://"); at != std::string::npos;
             at = text.find("://", at + 11)) {
            text.replace(at, 3, "+offline://");
        }
        return text;
    }
    if (answer.is_structured()) {
        for (Json& child : answer) {
            child = offline(std::move(child));
        }
    }
    return answer;
}

void remove_images() {
    QDir dir(work_dir() + QStringLiteral("/images"));
    for (const QString& name : dir.entryList(QDir::Files | QDir::Hidden)) {
        dir.remove(name);
    }
}

// Standard Base64 without padding or skipped characters reads as Qt reads it.
void check_base64(const std::string& text) {
    QByteArray alphabet_only;
    for (const char c : text) {
        if (c == '=') {
            return;
        }
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '+' || c == '/') {
            alphabet_only += c;
        }
    }
    if (alphabet_only.size() % 4 == 1) {
        return;
    }
    FUZZ_CHECK(decode_base64(text) == QByteArray::fromBase64(alphabet_only), text);
}

void check_images(const Json& answer) {
    AnswerClient client(Json::object(), offline(answer));
    std::vector<QByteArray> expected;
    // Only an answer in the images shape alone has its images predicted here.
    const bool data_only = answer.is_object() && json_member(answer, "data").is_array() &&
                           !answer.contains("choices") && !answer.contains("candidates") &&
                           !answer.contains("image_url");
    if (data_only) {
        for (const Json& item : json_member(answer, "data")) {
            const Json& b64 = json_member(item, "b64_json");
            if (json_truthy(b64) && b64.is_string()) {
                check_base64(b64.get<std::string>());
                try {
                    expected.push_back(decode_base64(b64.get<std::string>()));
                } catch (const OperationFailed&) {
                    expected.clear();
                    break;
                }
            }
        }
    }
    try {
        const ImageResult result = client.image(QStringLiteral("m"), QStringLiteral("p"));
        FUZZ_CHECK(!data_only || static_cast<std::size_t>(result.size()) == expected.size(),
                   shown(answer));
        for (qsizetype i = 0; data_only && i < result.size(); ++i) {
            FUZZ_CHECK(pavro::fuzz::read_bytes(result[i]) == expected[static_cast<std::size_t>(i)],
                       shown(answer));
        }
        FUZZ_CHECK(result.usage.is_object() ? client.last_usage() == result.usage
                                            : client.last_usage() == Json::object(),
                   shown(answer));
    } catch (const OperationFailed& error) {
        const QString message = QString::fromUtf8(error.what());
        FUZZ_CHECK(is_unexpected_answer(error) ||
                       message.startsWith(QStringLiteral("中转的回答里没有图片。")) ||
                       message.startsWith(QStringLiteral("模型没有生成图片，原因：")) ||
                       message.startsWith(QStringLiteral("结果下载失败：")) ||
                       message.startsWith(QStringLiteral("Base64 数据无效")),
                   error.what());
    }
    remove_images();
}

// Any body read as an event stream joins into an object that the image
// reader takes or refuses with its own message.
void check_event_stream(const std::string& body) {
    Json joined;
    try {
        joined = join_event_stream(body, ANSWER_URL);
    } catch (const OperationFailed& error) {
        const QString message = QString::fromUtf8(error.what());
        FUZZ_CHECK(message.startsWith(QStringLiteral("中转")) && message.contains(ANSWER_URL),
                   error.what());
        return;
    }
    FUZZ_CHECK(joined.is_object(), shown(joined));
    try {
        (void)find_answer_images(joined);
    } catch (const OperationFailed& error) {
        FUZZ_CHECK(is_unexpected_answer(error), error.what());
    }
}

// The message of an error answer: the status line with the body's first 500
// characters, then the address, the addresses tried and the hint.
void check_error_message(const QString& body, int status) {
    const QString url = QStringLiteral("http://127.0.0.1:9/v1/images/generations");
    const QStringList attempted = {QStringLiteral("http://127.0.0.1:9/v1/a"), url};
    const EndpointError error(status, url, body, attempted);
    const QString message = error.message();
    const QString head = QStringLiteral("HTTP %1 at %2: ").arg(status).arg(url);
    const QString tail_start = QStringLiteral("\n请求地址：") + url +
                               QStringLiteral("\n尝试地址：") +
                               attempted.join(QStringLiteral("; ")) + u'\n';
    FUZZ_CHECK(message.startsWith(head), message);
    const qsizetype tail = message.lastIndexOf(tail_start);
    FUZZ_CHECK(tail >= head.size(), message);
    const QString hint = message.mid(tail + tail_start.size());
    const bool gateway = status == 504 || status == 524;
    FUZZ_CHECK(gateway == hint.startsWith(QStringLiteral("修复提示：中转前面的网关等待超时")),
               message);
    FUZZ_CHECK(
        gateway ||
            hint == QStringLiteral("修复提示：上游中转已返回频率限制，请稍后重试或切换中转。") ||
            hint == EndpointError::hint_for(status, QString()),
        message);
    const QString detail = message.mid(head.size(), tail - head.size());
    FUZZ_CHECK(detail == detail.trimmed(), message);
    FUZZ_CHECK(detail.toUcs4().size() <= 500, message);
    // A NUL in a message is shown as U+FFFD (what() would end there).
    QString shown_body = body;
    shown_body.replace(QChar(u'\0'), QChar(QChar::ReplacementCharacter));
    // A JSON error object is quoted by its "error.message".
    QString quoted = EndpointError::error_detail(body);
    quoted.replace(QChar(u'\0'), QChar(QChar::ReplacementCharacter));
    FUZZ_CHECK(shown_body.trimmed().startsWith(detail) || quoted.trimmed().startsWith(detail),
               message);
    FUZZ_CHECK(detail.isEmpty() || !detail.back().isHighSurrogate(), message);
    FUZZ_CHECK(status != 429 || hint.contains(QStringLiteral("频率限制")), message);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body = expanded(pavro::fuzz::string_of(data, size));

    static const int STATUSES[] = {400, 401, 403, 404, 405, 429, 500, 502, 503, 504, 524};
    check_error_message(QString::fromUtf8(body), STATUSES[size % std::size(STATUSES)]);
    check_event_stream(body);

    Json answer;
    try {
        answer = parse_answer(body, ANSWER_URL);
    } catch (const OperationFailed& error) {
        const QString message = QString::fromUtf8(error.what());
        FUZZ_CHECK(message.startsWith(QStringLiteral("中转返回的")) && message.contains(ANSWER_URL),
                   error.what());
        FUZZ_CHECK(!body.empty(), "an empty body is an empty object");
        return 0;
    }
    // The fast path for long strings and the repair of broken bytes must not
    // change what a clean body means, nor accept one the parser refuses.
    try {
        const Json plain = Json::parse(body);
        FUZZ_CHECK(answer == plain, shown(answer) + "\nparsed plainly as\n" + shown(plain));
    } catch (const Json::exception&) {
        FUZZ_CHECK(body.empty() || !valid_utf8(body), "accepted a body the parser refuses");
    }
    if (body.empty()) {
        FUZZ_CHECK(answer == Json::object(), shown(answer));
    }

    check_model_list(answer);
    check_chat_and_vision(answer);
    check_images(answer);
    return 0;
}
