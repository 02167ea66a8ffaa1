// Event-stream answers: some relays stream whatever was asked, so the chunks
// are joined into the one answer the relay would have sent whole.
#include <QByteArray>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>

#include "backend/answer_lifter.h"
#include "backend/answer_spool.h"
#include "backend/api_client_answers.h"
#include "backend/api_client_support.h"
#include "backend/errors.h"
#include "backend/relay_catalog.h"

namespace pavro {
namespace {

using Json = nlohmann::ordered_json;

// Gives null unless the value is a non-empty string. The pointer leads into the JSON value itself,
// so it holds only until that value is moved or changed.
const std::string* string_member(const Json& object, const char* key) {
    const Json& value = json_member(object, key);
    return value.is_string() && !value.get_ref<const std::string&>().empty()
               ? &value.get_ref<const std::string&>()
               : nullptr;
}

}  // namespace

// Compares the start alone, so "Text/Event-Stream; charset=utf-8" counts too. Just the header's
// characters are lowered, which means TYPE must stay in lower case.
bool is_event_stream(std::string_view content_type) {
    constexpr std::string_view TYPE = "text/event-stream";
    // The size test has to come first: std::equal reads as many characters from the header as TYPE
    // has, with no end of its own to stop at.
    return content_type.size() >= TYPE.size() &&
           std::equal(TYPE.begin(), TYPE.end(), content_type.begin(), [](char a, char b) {
               return a == std::tolower(static_cast<unsigned char>(b));
           });
}

namespace {

// The chunks of a stream, merged as they arrive.
class StreamJoiner {
  public:
    explicit StreamJoiner(const QString& url) : _url(url) {}

    // Takes one event's JSON and moves its pieces into the members that result() later assembles.
    // JSON that is no object is passed over; text that cannot be parsed, or a reported error,
    // throws and so ends the whole join.
    void add(std::string data) {
        Json chunk = parse_answer(std::move(data), _url);
        if (!chunk.is_object()) {
            return;
        }
        if (const Json& error = json_member(chunk, "error"); json_truthy(error)) {
            const Json& message = json_member(error, "message");
            throw OperationFailed(QStringLiteral("中转在流式回答中报告了错误（%1）：%2")
                                      .arg(_url, QString::fromStdString(relay_text(
                                                     message.is_null() ? error : message))));
        }
        // A later chunk replaces what an earlier one gave under the same key; nothing is added up.
        for (const char* key : {"usage", "usageMetadata", "promptFeedback", "output_format"}) {
            if (json_truthy(json_member(chunk, key))) {
                _tail[key] = std::move(chunk[key]);
            }
        }
        // operator[] adds a null member when the key is absent, which the is_array test then turns
        // away. Adding to an ordered_json object can move its other members, so the reference is
        // kept within this block and not used after the next lookup in chunk.
        if (Json& choices = chunk["choices"]; choices.is_array() && !choices.empty()) {
            _has_choice = true;
            Json& choice = choices.front();
            // A chunk may carry a whole "message" where others carry a "delta". Only the first
            // choice is read.
            Json* piece = &choice["delta"];
            if (!piece->is_object()) {
                piece = &choice["message"];
            }
            add_content(json_member(*piece, "content"));
            if (Json& images = (*piece)["images"]; images.is_array()) {
                for (Json& image : images) {
                    _images.push_back(std::move(image));
                }
            }
            if (json_truthy(json_member(choice, "finish_reason"))) {
                _finish_reason = std::move(choice["finish_reason"]);
            }
        }
        // Parts are collected as they come, without joining neighbouring texts. The finish reason
        // shares one member with the choices above, and the last one seen stays.
        if (Json& candidates = chunk["candidates"]; candidates.is_array() && !candidates.empty()) {
            _has_candidate = true;
            Json& candidate = candidates.front();
            if (Json& parts = candidate["content"]["parts"]; parts.is_array()) {
                for (Json& part : parts) {
                    _parts.push_back(std::move(part));
                }
            }
            if (json_truthy(json_member(candidate, "finishReason"))) {
                _finish_reason = std::move(candidate["finishReason"]);
            }
        }
        if (Json& data = chunk["data"]; data.is_array()) {
            for (Json& item : data) {
                _data.push_back(std::move(item));
            }
        }
        // The images API's own stream: partial images are previews, the
        // completed event carries the image itself.
        if (const std::string* type = string_member(chunk, "type");
            type && type->size() > 10 && type->ends_with(".completed") &&
            json_truthy(json_member(chunk, "b64_json"))) {
            // Wrapped like an item of a "data" array, so result() treats both sources alike.
            _data.push_back(Json{{"b64_json", std::move(chunk["b64_json"])}});
        }
    }

    // Moves the members out, so it can be called once only, after the last chunk. A stream that
    // brought nothing usable gives an empty object, and several kinds of answer can stand side by
    // side.
    Json result() {
        Json answer = Json::object();
        if (!_data.empty()) {
            answer["data"] = std::move(_data);
        }
        // The flag, not the text, decides: a choice with no content still yields a message, while
        // text without any choice is left out.
        if (_has_choice) {
            Json message = Json::object();
            message["role"] = "assistant";
            if (_parts_content.empty()) {
                message["content"] = std::move(_text);
            } else {
                // Text that came after the last array is still waiting in _text and would be lost
                // if the parts were moved out first.
                flush_text();
                message["content"] = std::move(_parts_content);
            }
            if (!_images.empty()) {
                message["images"] = std::move(_images);
            }
            Json choice = Json::object();
            choice["index"] = 0;
            choice["message"] = std::move(message);
            choice["finish_reason"] = _finish_reason;
            answer["choices"] = Json::array({std::move(choice)});
        }
        if (_has_candidate) {
            Json candidate = Json::object();
            candidate["content"] = Json{{"role", "model"}, {"parts", std::move(_parts)}};
            candidate["finishReason"] = _finish_reason;
            answer["candidates"] = Json::array({std::move(candidate)});
        }
        for (auto& [key, value] : _tail.items()) {
            answer[key] = std::move(value);
        }
        return answer;
    }

    // Text that belongs at the end of the joined chat text.
    void append_text(std::string_view text) {
        if (_parts_content.empty()) {
            _text += text;
        } else {
            _parts_content.push_back(Json{{"type", "text"}, {"text", std::string(text)}});
        }
    }

  private:
    // Strings gather in _text until an array arrives; any other type is ignored. The chunks "a",
    // "b", [image], "c" end up as the text "ab", the image and the text "c".
    void add_content(const Json& content) {
        if (content.is_string()) {
            _text += content.get_ref<const std::string&>();
        } else if (content.is_array()) {
            // The waiting text was sent before these parts, so it has to become a part ahead of
            // them.
            flush_text();
            for (const Json& part : content) {
                _parts_content.push_back(part);
            }
        }
    }

    void flush_text() {
        if (!_text.empty()) {
            _parts_content.push_back(Json{{"type", "text"}, {"text", std::move(_text)}});
            // A moved-from string has no guaranteed content, so it is emptied before more text is
            // added.
            _text.clear();
        }
    }

    QString _url;
    bool _has_choice = false, _has_candidate = false;
    std::string _text;
    // Stays empty as long as content came as strings only; result() then writes one plain string
    // instead of an array.
    Json _parts_content = Json::array();
    Json _images = Json::array();
    // Starts as an array, not null, so that a candidate without parts still gets "parts": [].
    Json _parts = Json::array();
    Json _data = Json::array();
    Json _finish_reason;
    Json _tail = Json::object();
};

}  // namespace

Json join_event_stream(std::string_view body, const QString& url) {
    StreamJoiner joiner(url);
    std::string event;
    // Tells an event with an empty "data:" line from one with no data line at all: an empty first
    // line still puts a line break before the second.
    bool has_data = false;
    const auto dispatch = [&] {
        if (has_data) {
            // The trimmed copy serves the test only; the joiner gets the event as it was. "[DONE]"
            // is the end marker of chat streams and no JSON.
            const QByteArray trimmed = QByteArray::fromStdString(event).trimmed();
            if (!trimmed.isEmpty() && trimmed != "[DONE]") {
                joiner.add(std::move(event));
            }
        }
        event.clear();
        has_data = false;
    };
    std::size_t at = 0;
    while (at < body.size()) {
        std::size_t end = body.find('\n', at);
        if (end == std::string_view::npos) {
            // The last line may lack its line break; at then passes the size and the loop ends.
            end = body.size();
        }
        std::string_view line = body.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') {
            line.remove_suffix(1);
        }
        if (line.empty()) {
            dispatch();
        } else if (line.starts_with("data:")) {
            line.remove_prefix(5);
            // One space after the colon belongs to the format; further ones are part of the value.
            if (!line.empty() && line.front() == ' ') {
                line.remove_prefix(1);
            }
            if (has_data) {
                event += '\n';
            }
            event.append(line);
            has_data = true;
        }
    }
    // A body may end without the blank line that closes its last event.
    dispatch();
    return joiner.result();
}

// ---- Image answers read as they arrive ----

struct ImageAnswerReader::State {
    // The joiner is built from the member url, as url_ has been moved from by then. This relies on
    // url being declared before joiner.
    State(AnswerSpool& spool_, QString url_)
        : spool(spool_), url(std::move(url_)), joiner(url), content(spool_, false) {}

    // The chunks of an event stream: one field line at a time, the values of
    // "data" lines straight into the event's JsonLifter.
    void stream(std::string_view piece) {
        // A piece may end anywhere, even inside a field name, so all progress is kept in members:
        // "da" followed by "ta: x" reads like "data: x".
        std::size_t i = 0;
        while (i < piece.size()) {
            if (line == Line::Field) {
                const char c = piece[i++];
                if (c == '\n') {
                    if (!field.empty() && field.back() == '\r') {
                        field.pop_back();
                    }
                    if (field.empty()) {
                        dispatch();
                    }
                    field.clear();
                } else if (c == ':') {
                    // A line that starts with a colon has an empty name here and is skipped as a
                    // comment.
                    line = field == "data" ? Line::Value : Line::Skip;
                    if (line == Line::Value) {
                        start_data_line();
                    }
                    field.clear();
                } else if (field.size() < 16) {
                    field += c;
                } else {
                    // A name this long cannot be "data", so the rest of the line is skipped and
                    // field never grows past 16 characters.
                    line = Line::Skip;
                    field.clear();
                }
                continue;
            }
            const auto* newline =
                static_cast<const char*>(std::memchr(piece.data() + i, '\n', piece.size() - i));
            const std::size_t end =
                newline ? static_cast<std::size_t>(newline - piece.data()) : piece.size();
            if (line == Line::Value) {
                std::string_view value = piece.substr(i, end - i);
                // The last piece ended in a CR. If this one starts with LF, the CR was part of the
                // line end and is dropped; otherwise it belongs to the value: "x\r" then "y" gives
                // "x\ry".
                if (held_return) {
                    held_return = false;
                    if (!value.empty() || newline == nullptr) {
                        event->feed("\r");
                    }
                }
                // The flag waits for the first character of the value, since "data:" and its space
                // may come in different pieces.
                if (skip_space && !value.empty()) {
                    skip_space = false;
                    if (value.front() == ' ') {
                        value.remove_prefix(1);
                    }
                }
                if (!value.empty() && value.back() == '\r') {
                    // A line end in CR LF, unless the LF does not follow.
                    value.remove_suffix(1);
                    held_return = newline == nullptr;
                }
                event->feed(value);
            }
            if (newline == nullptr) {
                return;
            }
            line = Line::Field;
            held_return = false;
            i = end + 1;
        }
    }

    // A further data line of the same event continues it after a line break; the first one opens a
    // new lifter. Each event's lifter is given the same content.
    void start_data_line() {
        skip_space = true;
        held_return = false;
        if (event) {
            event->feed("\n");
        } else {
            event = std::make_unique<JsonLifter>(spool, &content);
        }
    }

    void dispatch() {
        if (event) {
            std::string& text = event->text();
            const QByteArray trimmed = QByteArray::fromStdString(text).trimmed();
            if (!trimmed.isEmpty() && trimmed != "[DONE]") {
                joiner.add(std::move(text));
            }
            event.reset();
        }
    }

    enum class Line { Field, Value, Skip };

    AnswerSpool& spool;
    QString url;
    bool event_stream = false;
    std::unique_ptr<JsonLifter> json;
    StreamJoiner joiner;
    Base64Lifter content;  // the chat text of all chunks, as one
    // Null between events. Declared after content, whose address it is given, so it is destroyed
    // first.
    std::unique_ptr<JsonLifter> event;
    Line line = Line::Field;
    std::string field;
    bool skip_space = false;
    bool held_return = false;
};

ImageAnswerReader::ImageAnswerReader(AnswerSpool& spool, QString url)
    : _state(std::make_unique<State>(spool, std::move(url))) {}

ImageAnswerReader::~ImageAnswerReader() = default;

// Must run before write() and answer(): it picks the mode and creates the lifter that both use for
// a plain JSON body.
void ImageAnswerReader::begin(const std::string& content_type) {
    _state->event_stream = is_event_stream(content_type);
    if (!_state->event_stream) {
        _state->json = std::make_unique<JsonLifter>(_state->spool);
    }
}

void ImageAnswerReader::write(std::string_view piece) {
    if (_state->event_stream) {
        _state->stream(piece);
    } else {
        _state->json->feed(piece);
    }
}

// Call once, after the last piece, as it moves the collected text out.
Json ImageAnswerReader::answer() {
    State& state = *_state;
    if (!state.event_stream) {
        return parse_answer(std::move(state.json->text()), state.url);
    }
    // Closes an event that no blank line ended, so its chunk is joined before the remaining text
    // is appended.
    state.dispatch();
    std::string tail;
    state.content.end(tail);
    if (!tail.empty()) {
        // The lifter keeps the text as JSON wrote it: read its escapes.
        const Json text = parse_answer('"' + tail + '"', state.url);
        if (text.is_string()) {
            state.joiner.append_text(text.get_ref<const std::string&>());
        }
    }
    return state.joiner.result();
}

}  // namespace pavro
