// The shapes in which relays return images and chat texts, read into one
// form; event streams joined; a strict upstream's refusal of a member read.
#include "backend/api_client_answers.h"

#include <QMap>
#include <algorithm>
#include <cctype>

#include "backend/api_client_support.h"
#include "backend/errors.h"
#include "backend/json_text.h"
#include "backend/relay_catalog.h"

namespace pavro {
namespace {

using Json = nlohmann::ordered_json;

// Counted in code points for quoted text. The limits in say() are multiples of it, so a change
// here moves those too.
constexpr int SAID_SHOWN = 200;

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    // The size check must come first: std::equal reads prefix.size() characters of `text` without
    // looking at its end.
    return text.size() >= prefix.size() &&
           std::equal(prefix.begin(), prefix.end(), text.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) ==
                      std::tolower(static_cast<unsigned char>(b));
           });
}

// Works byte by byte and keeps the length. The cast to unsigned char is needed because
// std::tolower is undefined for negative values, which UTF-8 bytes can be where char is signed.
std::string lower_ascii(std::string_view text) {
    std::string lowered(text);
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lowered;
}

// The media type a data: address names ("data:image/webp;base64,…").
QString data_url_type(std::string_view url) {
    if (!starts_with_nocase(url, "data:")) {
        return {};
    }
    // The 5 skips "data:". In "data:image/webp;base64,AAAA" the first separator is at 15, so
    // substr(5, 10) gives "image/webp". With neither ";" nor "," the type stays empty.
    const std::size_t end = url.find_first_of(";,", 5);
    return end == std::string_view::npos
               ? QString()
               : QString::fromUtf8(url.substr(5, end - 5)).trimmed().toLower();
}

// Whether `c` ends a markdown image's address.
bool ends_address(char c) {
    return c == ')' || c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '>' || c == '"';
}

// Gives null for a value that is not text and also for empty text, so callers need a single test.
// The pointer refers to the string inside the JSON value and is good only while that value lives
// unchanged.
const std::string* string_member(const Json& object, const char* key) {
    const Json& value = json_member(object, key);
    return value.is_string() && !value.get_ref<const std::string&>().empty()
               ? &value.get_ref<const std::string&>()
               : nullptr;
}

// Gathers images, and the words around them, from the different answer forms into one
// AnswerImages. It writes through a reference, so `found` must outlive it. Images keep the order
// in which they are read, and each add_ call uses up one number.
class Collector {
  public:
    explicit Collector(AnswerImages& found) : _found(found) {}

    // Lets the data list number images by their position, so an entry without an image leaves a
    // gap instead of shifting the later numbers.
    void set_next_number(int number) { _next = number; }
    // The shape the images found from now on are reported in.
    void set_shape(const char* shape) { _shape = shape; }

    void add_base64(std::string_view text, const QString& mime_type) {
        AnswerImage image;
        image.number = _next++;
        image.base64 = text;
        image.mime_type = mime_type;
        _push(std::move(image));
    }

    void add_url(std::string_view url, const QString& mime_type = {}) {
        AnswerImage image;
        image.number = _next++;
        image.url = url;
        // A type the caller knows wins. Otherwise only a data address can name one; for a download
        // address the type stays empty.
        image.mime_type = mime_type.isEmpty() ? data_url_type(url) : mime_type;
        _push(std::move(image));
    }

    // An "image_url" member: an object with "url", or the address as text.
    bool add_image_url(const Json& value) {
        // Empty text counts as no address, just as an object without a usable "url" does; nothing
        // is added then and the result is false.
        const std::string* url = value.is_string() && !value.get_ref<const std::string&>().empty()
                                     ? &value.get_ref<const std::string&>()
                                     : string_member(value, "url");
        if (url) {
            add_url(*url);
        }
        return url != nullptr;
    }

    void say(std::string_view text) {
        // The length is tested before appending, so the total may pass 400 by one last piece. Each
        // piece is cut to 1600 bytes, which still holds at least 400 code points because UTF-8
        // uses at most four bytes for one.
        if (!text.empty() && _found.said.size() < SAID_SHOWN * 2) {
            if (!_found.said.isEmpty()) {
                _found.said += u'\n';
            }
            _found.said += QString::fromUtf8(text.substr(0, SAID_SHOWN * 8));
        }
    }

    // Markdown images "![alt](address)" in a text: data addresses of images
    // and http(s) downloads. The rest of the text is what the model said.
    void read_text(std::string_view text) {
        // `said` collects the text between the images and `copied` marks where the part not yet
        // taken begins. In "Hi ![a](data:image/png,AB) ok" the address spans 8 to 25 and `copied`
        // becomes 26, which leaves "Hi " and " ok" as the words said.
        std::string said;
        std::size_t copied = 0;
        for (std::size_t at = text.find("!["); at != std::string_view::npos;
             at = text.find("![", at)) {
            const std::size_t close = text.find("](", at + 2);
            // Without a further "](" no complete image can follow, so the remaining text is kept
            // as words.
            if (close == std::string_view::npos) {
                break;
            }
            std::size_t start = close + 2;
            // Markdown allows the address to stand in angle brackets, so a leading "<" is skipped
            // here and ">" ends the address.
            while (start < text.size() && (text[start] == ' ' || text[start] == '<')) {
                ++start;
            }
            const std::string_view rest = text.substr(start);
            if (!starts_with_nocase(rest, "data:image/") && !starts_with_nocase(rest, "http://") &&
                !starts_with_nocase(rest, "https://")) {
                // Another kind of address, such as a relative path, is no image to fetch. `copied`
                // stays where it is, so this markup remains part of the words said.
                at = close + 2;
                continue;
            }
            // One pass over the address (a data URL of megabytes):
            // find_first_of would search its set once per character.
            std::size_t end = start;
            while (end < text.size() && !ends_address(text[end])) {
                ++end;
            }
            add_url(text.substr(start, end - start));
            said.append(text.substr(copied, at - copied));
            // A title may stand between the address and the closing bracket, so the bracket is
            // searched for from the end of the address. If it never comes, the rest of the text is
            // dropped with the image.
            const std::size_t after = text.find(')', end);
            copied = after == std::string_view::npos ? text.size() : after + 1;
            at = copied;
        }
        // Adds what follows the last image, which is the whole text when there was none. If only
        // white space remains, trimming empties it and say() ignores it.
        said.append(text.substr(std::min(copied, text.size())));
        const QString trimmed = QString::fromUtf8(said).trimmed();
        say(trimmed.toStdString());
    }

    // Reads plain text or a list of parts. Other content, such as null beside a separate image
    // list, adds nothing. The shape is set ahead of each read because _push() takes it from the
    // first image that really turns up.
    void read_content(const Json& content) {
        if (content.is_string()) {
            set_shape("chat 回答：文本中的 Markdown 图片");
            read_text(content.get_ref<const std::string&>());
            return;
        }
        if (!content.is_array()) {
            return;
        }
        for (const Json& part : content) {
            if (part.is_string()) {
                set_shape("chat 回答：文本中的 Markdown 图片");
                read_text(part.get_ref<const std::string&>());
            } else if (const Json& image_url = json_member(part, "image_url");
                       json_truthy(image_url)) {
                set_shape("chat 回答：content 中的 image_url 部分");
                add_image_url(image_url);
            } else if (const std::string* b64 = string_member(part, "b64_json")) {
                set_shape("chat 回答：content 中的 b64_json 部分");
                add_base64(*b64, {});
            } else if (const std::string* text = string_member(part, "text")) {
                set_shape("chat 回答：文本中的 Markdown 图片");
                read_text(*text);
            }
        }
    }

    // Content is read before "images", so its images get the lower numbers and decide the reported
    // shape. All three members are read, even when an earlier one already gave an image.
    void read_message(const Json& message) {
        read_content(json_member(message, "content"));
        if (const Json& images = json_member(message, "images"); images.is_array()) {
            set_shape("chat 回答：message.images");
            for (const Json& image : images) {
                if (image.is_string()) {
                    add_url(image.get_ref<const std::string&>());
                } else if (const Json& image_url = json_member(image, "image_url");
                           json_truthy(image_url)) {
                    add_image_url(image_url);
                } else if (const std::string* b64 = string_member(image, "b64_json")) {
                    add_base64(*b64, {});
                } else if (const std::string* url = string_member(image, "url")) {
                    add_url(*url);
                }
            }
        }
        if (const std::string* refusal = string_member(message, "refusal")) {
            say(*refusal);
        }
    }

    // A part yields one thing: inline data, else a file address, else text. Both the camelCase and
    // snake_case spellings are accepted, the second being tried only when the first is absent.
    void read_part(const Json& part) {
        if (json_truthy(json_member(part, "thought"))) {
            return;  // an interim image or the model's reasoning, not the answer
        }
        // A pointer, because a reference could not be turned to the other spelling afterwards.
        const Json* inline_data = &json_member(part, "inlineData");
        if (inline_data->is_null()) {
            inline_data = &json_member(part, "inline_data");
        }
        if (const std::string* data = string_member(*inline_data, "data")) {
            set_shape("Gemini 回答：inlineData");
            const std::string* type = string_member(*inline_data, "mimeType");
            if (!type) {
                type = string_member(*inline_data, "mime_type");
            }
            add_base64(*data, type ? QString::fromStdString(*type).toLower() : QString());
            return;
        }
        const Json* file_data = &json_member(part, "fileData");
        if (file_data->is_null()) {
            file_data = &json_member(part, "file_data");
        }
        const std::string* uri = string_member(*file_data, "fileUri");
        if (!uri) {
            uri = string_member(*file_data, "file_uri");
        }
        if (uri) {
            set_shape("Gemini 回答：fileData");
            add_url(*uri);
            return;
        }
        if (const std::string* text = string_member(part, "text")) {
            set_shape("Gemini 回答：文本中的 Markdown 图片");
            read_text(*text);
        }
    }

    // For an image the caller has already numbered. The counter does not move, so the caller must
    // set the next number itself, as the data loop does for each item.
    void push_text_address(AnswerImage image) { _push(std::move(image)); }

  private:
    void _push(AnswerImage image) {
        // Only the first image fixes the shape; later images found in other places do not change
        // it.
        if (_found.shape.isEmpty()) {
            _found.shape = QString::fromUtf8(_shape);
        }
        _found.images.push_back(std::move(image));
    }

    AnswerImages& _found;
    int _next = 1;
    const char* _shape = "";
};

// Why a model stopped without an image, as Gemini and OpenAI name it.
QString stop_reason_text(const QString& reason) {
    static const QMap<QString, QString> REASONS = {
        {"IMAGE_SAFETY", "图片被安全审核拦截"},
        {"IMAGE_PROHIBITED_CONTENT", "图片含有被禁止的内容"},
        {"IMAGE_RECITATION", "图片与受版权保护的内容过于相似"},
        {"IMAGE_OTHER", "图片因其他原因未能生成"},
        {"NO_IMAGE", "模型没有生成图片"},
        {"SAFETY", "内容被安全审核拦截"},
        {"PROHIBITED_CONTENT", "内容被禁止"},
        {"BLOCKLIST", "提示词含有屏蔽词"},
        {"SPII", "内容含有敏感个人信息"},
        {"RECITATION", "内容与受版权保护的内容过于相似"},
        {"MAX_TOKENS", "输出长度达到上限"},
        {"LENGTH", "输出长度达到上限"},
        {"MALFORMED_FUNCTION_CALL", "模型调用格式错误"},
        {"OTHER", "其他原因"},
        {"CONTENT_FILTER", "内容被安全审核拦截"},
    };
    // Upper case makes OpenAI's "content_filter" and Gemini's "SAFETY" fit one table. A known
    // reason keeps its name with the explanation in brackets; an unknown one is returned as the
    // upper-case name alone.
    const QString key = reason.trimmed().toUpper();
    // A normal end is not a reason for a missing image. The empty result also leaves room for
    // note_stop_reason() to record a later one.
    if (key.isEmpty() || key == u"STOP" || key == u"FINISH_REASON_UNSPECIFIED") {
        return {};
    }
    const auto known = REASONS.constFind(key);
    return known == REASONS.constEnd() ? key : QStringLiteral("%1（%2）").arg(key, known.value());
}

void note_stop_reason(AnswerImages& found, const Json& reason) {
    // The first reason that yields text is kept, so the order of the calls decides which one the
    // user sees.
    if (found.stop_reason.isEmpty() && reason.is_string()) {
        found.stop_reason = stop_reason_text(QString::fromStdString(reason.get<std::string>()));
    }
}

QString first_characters(const QString& text, int count) {
    // Counts code points rather than QChars, so a character stored as a surrogate pair is not cut
    // in half. The ellipsis comes on top of `count`.
    const QList<uint> points = text.toUcs4();
    if (points.size() <= count) {
        return text;
    }
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), count) +
           QStringLiteral("…");
}

}  // namespace

// Reads every known place in turn, not just the first that matches. A wrong outer form or a
// malformed data list throws, while an answer without images returns normally with the words and
// stop reason that no_image_message() needs.
AnswerImages find_answer_images(const Json& answer) {
    if (!answer.is_object()) {
        throw OperationFailed(QStringLiteral("中转返回的内容无法识别：图片的回答不是 JSON 对象"));
    }
    AnswerImages found;
    Collector collect(found);

    // The images API names one format for all its images ("png", "jpeg", "webp").
    QString named_type;
    if (const std::string* format = string_member(answer, "output_format")) {
        named_type = QStringLiteral("image/") + QString::fromStdString(*format).toLower();
    }
    const Json& data = json_member(answer, "data");
    // Chat and Gemini answers carry no "data", so a null value is accepted; only a value of
    // another type is an error.
    if (!data.is_null() && !data.is_array()) {
        throw OperationFailed(QStringLiteral("中转返回的内容无法识别：\"data\" 不是列表"));
    }
    if (data.is_array()) {
        // Keeps an empty list apart from an answer that has no list at all, since both end without
        // images.
        found.empty_data_list = data.empty();
        int idx = 0;
        for (const Json& item : data) {
            // The number is the position counted from 1. If the second of three items holds only a
            // revised prompt, the images are numbered 1 and 3.
            collect.set_next_number(++idx);
            if (!item.is_object()) {
                throw OperationFailed(
                    QStringLiteral("中转返回的内容无法识别：第 %1 张图片不是对象").arg(idx));
            }
            const Json& b64 = json_member(item, "b64_json");
            const Json& url = json_member(item, "url");
            // Embedded data is preferred when an item has both members, as it needs no download.
            if (json_truthy(b64)) {
                collect.set_shape("images 接口：data[].b64_json");
                if (!b64.is_string()) {
                    throw OperationFailed(
                        QStringLiteral("中转返回的内容无法识别：第 %1 张图片的 b64_json 不是文本")
                            .arg(idx));
                }
                collect.add_base64(b64.get_ref<const std::string&>(), named_type);
            } else if (json_truthy(url)) {
                collect.set_shape("images 接口：data[].url");
                if (url.is_string()) {
                    collect.add_url(url.get_ref<const std::string&>(), named_type);
                } else {
                    // An address that is not text is kept in text form in `url_text` instead of
                    // ending the whole read, unlike a b64_json of the wrong type.
                    AnswerImage image;
                    image.number = idx;
                    image.url_text = relay_text(url);
                    collect.push_text_address(std::move(image));
                }
            } else if (const std::string* text = string_member(item, "revised_prompt")) {
                collect.say(*text);
            }
        }
        // Images found outside the list go on after its last position: after three items the next
        // number is 4.
        collect.set_next_number(idx + 1);
    }
    if (const Json& image_url = json_member(answer, "image_url"); json_truthy(image_url)) {
        collect.set_shape("顶层 image_url");
        collect.add_image_url(image_url);
    }
    if (const Json& choices = json_member(answer, "choices"); choices.is_array()) {
        for (const Json& choice : choices) {
            const Json* message = &json_member(choice, "message");
            // Streamed chunks carry their content in "delta" where a complete answer has
            // "message".
            if (message->is_null()) {
                message = &json_member(choice, "delta");
            }
            collect.read_message(*message);
            note_stop_reason(found, json_member(choice, "finish_reason"));
        }
    }
    if (const Json& candidates = json_member(answer, "candidates"); candidates.is_array()) {
        for (const Json& candidate : candidates) {
            if (const Json& parts = json_member(json_member(candidate, "content"), "parts");
                parts.is_array()) {
                for (const Json& part : parts) {
                    collect.read_part(part);
                }
            }
            note_stop_reason(found, json_member(candidate, "finishReason"));
            note_stop_reason(found, json_member(candidate, "finish_reason"));
        }
    }
    // Gemini gives this when it blocks the prompt itself, often without any candidate. It is noted
    // last, so a candidate's own reason takes precedence.
    note_stop_reason(found, json_member(json_member(answer, "promptFeedback"), "blockReason"));
    if (const Json& error = json_member(answer, "error"); json_truthy(error)) {
        // An error may be an object with a message or a bare value. It does not throw here but
        // joins the words said, so images in the same answer are still returned.
        const Json& message = json_member(error, "message");
        collect.say(relay_text(message.is_null() ? error : message));
    }
    return found;
}

// Puts the stop reason first, when there is one, then the model's own words. The raw answer is
// quoted only when nothing was said; either quotation is cut to 200 characters.
QString no_image_message(const AnswerImages& found, const Json& answer) {
    QString message = found.stop_reason.isEmpty()
                          ? QStringLiteral("中转的回答里没有图片")
                          : QStringLiteral("模型没有生成图片，原因：%1").arg(found.stop_reason);
    if (!found.said.trimmed().isEmpty()) {
        return message + QStringLiteral("。模型回复：") +
               first_characters(found.said.trimmed(), SAID_SHOWN);
    }
    return message + QStringLiteral("。回答内容：") +
           first_characters(QString::fromStdString(dump_request_json(answer)), SAID_SHOWN);
}

QString image_suffix(const QString& mime_type) {
    static const QMap<QString, QString> SUFFIXES = {
        {"image/png", "png"},   {"image/jpeg", "jpg"}, {"image/jpg", "jpg"},
        {"image/webp", "webp"}, {"image/gif", "gif"},  {"image/avif", "avif"},
    };
    // An empty or unlisted type falls back to "png".
    return SUFFIXES.value(mime_type.trimmed().toLower(), QStringLiteral("png"));
}

// Works in two steps: the body must contain a phrase of refusal, then the member named earliest in
// it is chosen. For "Unknown parameter: 'quality'" with members size and quality, the name is
// found at 20 between two quotes. Without a phrase or a recognisable name the result is nullopt.
std::optional<std::string> unknown_parameter(const QString& body,
                                             const std::vector<std::string>& members) {
    static const char* const PHRASES[] = {
        "unknown parameter",
        "unknown name",
        "unknown field",
        "unrecognized request argument",
        "unrecognized parameter",
        "unrecognized field",
        "unsupported parameter",
        "unknown_parameter",
        "extra inputs are not permitted",
        "additional properties are not allowed",
        "extra_forbidden",
        "不支持的参数",
        "未知参数",
    };
    const std::string text = body.toStdString();
    // Only the phrases are matched in lower case; member names are searched in the original text
    // and must match exactly.
    const std::string lowered = lower_ascii(text);
    if (std::none_of(std::begin(PHRASES), std::end(PHRASES), [&](const char* phrase) {
            return lowered.find(phrase) != std::string::npos;
        })) {
        return std::nullopt;
    }
    // A request makes no sense without these, so they are never reported as members that could be
    // left out.
    static const std::vector<std::string> ESSENTIAL = {"model", "prompt", "messages", "contents",
                                                       "image"};
    // Quotes, also the escaped ones of an error text inside JSON.
    const auto is_quote = [](char c) { return c == '\'' || c == '"' || c == '`' || c == '\\'; };
    // Keeps a longer name from passing as a member: "quality_level" or "size.width" after a colon
    // is not read as "quality" or "size".
    const auto is_name_char = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.';
    };
    std::optional<std::string> earliest;
    std::size_t earliest_at = std::string::npos;
    for (const std::string& member : members) {
        if (member.empty() ||
            std::find(ESSENTIAL.begin(), ESSENTIAL.end(), member) != ESSENTIAL.end()) {
            continue;
        }
        // The bound on `earliest_at` stops the search once a hit could no longer come first, so
        // the place in the text decides and not the order of `members`.
        for (std::size_t at = text.find(member); at != std::string::npos && at < earliest_at;
             at = text.find(member, at + 1)) {
            const std::size_t after = at + member.size();
            // The ends of the text count as spaces, so a name that closes the message can still be
            // accepted after a colon.
            const char before_char = at > 0 ? text[at - 1] : ' ';
            const char after_char = after < text.size() ? text[after] : ' ';
            // Both neighbours must be quotes, since a bare word like "size" may be ordinary prose.
            // In escaped JSON the character after the name is the backslash, which is why that
            // counts as a quote.
            const bool quoted = is_quote(before_char) && is_quote(after_char);
            // "Unrecognized request argument supplied: quality"
            const bool listed =
                at >= 2 && text.compare(at - 2, 2, ": ") == 0 && !is_name_char(after_char);
            if (quoted || listed) {
                earliest = member;
                earliest_at = at;
                break;
            }
        }
    }
    return earliest;
}

}  // namespace pavro
