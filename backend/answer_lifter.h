// Lifting the long Base64 runs out of an answer's JSON text as it arrives:
// each run is decoded into an AnswerSpool file and a marker stands in its
// place, so that what is kept of the answer stays small.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "backend/answer_spool.h"

namespace pavro {

// Lifts the long Base64 runs out of one JSON string's text (raw, escapes as
// written) and copies the rest: a text that is Base64 from its start (an
// image value), and the payload of each data URL ("data:…;base64,…") in it.
// Runs shorter than LONG_RUN are kept as they are.
class Base64Lifter {
  public:
    static constexpr std::size_t LONG_RUN = 64 * 1024;

    // `whole_values`: a text that is Base64 from its start, or one data URL
    // from its start, is an image in itself (a JSON value); otherwise only
    // data URLs inside a text count, each ending where a markdown address ends.
    Base64Lifter(AnswerSpool& spool, bool whole_values);

    // A new text starts.
    void begin();
    // The next piece of the text; what stays is appended to `out`.
    void feed(std::string_view raw, std::string& out);
    // The text has ended.
    void end(std::string& out);

  private:
    enum class State { Start, Text, Header, Payload, Spooling };
    std::size_t _start(std::string_view raw, std::string& out);
    std::size_t _text(std::string_view raw, std::string& out);
    std::size_t _header(std::string_view raw, std::string& out);
    std::size_t _payload(std::string_view raw, std::string& out);
    std::size_t _spooling(std::string_view raw, std::string& out);
    void _emit(std::string_view raw, std::string& out);
    void _open_spool(std::string& out);
    void _close_spool(std::string& out);

    AnswerSpool& _spool;
    bool _whole_values;
    State _state = State::Start;
    std::string _held;        // characters not yet known to stay or go
    std::string _tail;        // the last characters copied, for "data:" across pieces
    std::string _media;       // a data URL's media type and parameters
    std::size_t _offset = 0;  // characters of the text seen so far
    bool _whole = false;      // the current run ends only with the text
    bool _percent = false;    // the current run is a data URL's (percent escapes)
    bool _backslash = false;  // the last piece ended inside an escape
    std::size_t _index = 0;   // the spool file of the current run
    // An escape inside a run that is being spooled ("\u002B", "%2B"),
    // possibly cut by the end of a piece.
    enum class Escape { None, Backslash, Unicode, Percent };
    Escape _escape = Escape::None;
    std::string _escape_text;  // its characters after the "\\" or "%"
    void _escape_step(char c);
    void _escape_abandon();
};

// A JSON text read piece by piece into its retained form: every string value
// goes through a Base64Lifter; the rest is copied as it stands. `content`,
// when given, takes the string values of members named "content" instead,
// across texts (the chat deltas of an event stream, one text in pieces).
class JsonLifter {
  public:
    explicit JsonLifter(AnswerSpool& spool, Base64Lifter* content = nullptr);

    void feed(std::string_view raw);
    // The text kept so far (all of it, once the input has ended).
    std::string& text() { return _out; }

  private:
    Base64Lifter _own;
    Base64Lifter* _content;
    Base64Lifter* _active = nullptr;
    std::string _out;
    bool _in_string = false;
    bool _is_key = false;
    bool _escaped = false;
    bool _expect_key = false;
    std::vector<bool> _objects;  // the open containers: true for an object
    std::string _key, _last_key;
};

}  // namespace pavro
