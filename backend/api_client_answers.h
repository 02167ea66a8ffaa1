// Reading what relays really answer to image and chat calls: the images of an
// answer in whichever shape the relay chose (images API, chat completions with
// markdown or parts, aggregators' "images", Gemini generate-content), the
// chunks of an event stream joined into one answer, and the member a strict
// upstream names as unknown in its refusal.
#pragma once

#include <QString>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/http.h"

namespace pavro {

class AnswerSpool;

// One image of an answer. The views point into the answer it was found in,
// which must outlive it: image texts are megabytes and are never copied.
struct AnswerImage {
    int number = 0;           // position for the file name, counted from 1
    std::string_view base64;  // Base64 text of the image, or empty
    std::string_view url;     // a data: or download address, or empty
    std::string url_text;     // an address that was not JSON text, written as text
    QString mime_type;        // as the answer names it; empty when it does not

    std::string_view address() const { return url_text.empty() ? url : url_text; }
};

struct AnswerImages {
    std::vector<AnswerImage> images;
    // The answer is the images API's with an empty "data" list: a relay that
    // says plainly it made none, which the caller reports itself.
    bool empty_data_list = false;
    // What the model wrote instead (texts of the message or of the parts).
    QString said;
    // Why the model made no image, in Chinese, when the answer names a reason
    // (a safety stop, a refusal); empty otherwise.
    QString stop_reason;
    // Where the first image was found, in words a user can pass on to the
    // relay's support ("chat 回答：文本中的 Markdown 图片"); empty without one.
    QString shape;
};

// The images of `answer` in every shape it holds, in this order: "data",
// a top-level "image_url", each choice's message (markdown images in its
// text, "image_url" parts, "images"), each candidate's parts (interim
// "thought" images skipped). Throws OperationFailed for an answer that is no
// object and for a "data" that is malformed.
AnswerImages find_answer_images(const nlohmann::ordered_json& answer);

// The failure of an image call whose answer holds no image: the reason the
// model gave, or what it said instead (its first 200 characters), or the
// start of the answer itself.
QString no_image_message(const AnswerImages& found, const nlohmann::ordered_json& answer);

// The file suffix (without dot) for a named media type; "png" for none or an
// unknown one.
QString image_suffix(const QString& mime_type);

// Whether a Content-Type is that of an event stream.
bool is_event_stream(std::string_view content_type);

// The chunks of an event stream joined into the answer the relay would have
// sent whole: chat deltas (texts, parts and images) into one message,
// Gemini parts into one candidate, image events and "data" into one list,
// the last usage. `url` names the answer in a parse failure.
nlohmann::ordered_json join_event_stream(std::string_view body, const QString& url);

// Reads an image answer as it arrives (the request's BodySink): a JSON
// answer with its long Base64 texts decoded into `spool` as they come, an
// event stream event by event, its chat texts joined as one (an image may be
// split across any number of chunks). answer() gives what join_event_stream
// or parse_answer would have, with markers of `spool` in place of the images.
class ImageAnswerReader : public BodySink {
  public:
    ImageAnswerReader(AnswerSpool& spool, QString url);
    ~ImageAnswerReader() override;
    ImageAnswerReader(const ImageAnswerReader&) = delete;
    ImageAnswerReader& operator=(const ImageAnswerReader&) = delete;

    void begin(const std::string& content_type) override;
    void write(std::string_view piece) override;
    // The answer, once the whole body has been written.
    nlohmann::ordered_json answer();

  private:
    struct State;
    std::unique_ptr<State> _state;
};

// The top-level member of a request that a 400 answer's `body` refuses as
// unknown or unsupported, when it names one of `members`; members without
// which no request makes sense are never named.
std::optional<std::string> unknown_parameter(const QString& body,
                                             const std::vector<std::string>& members);

}  // namespace pavro
