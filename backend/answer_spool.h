// Image answers read as they arrive: the long Base64 texts of an answer
// (a "b64_json", Gemini's inline data, a data URL in a value or inside a
// chat text) are decoded straight into temporary files beside the images'
// destination, and the answer keeps only a short marker in their place. The
// small rest is parsed as usual; saving an image whose text is a marker
// publishes its file instead of decoding anything. So an answer of any size
// costs memory for its small rest and a few buffers, never for its images.
#pragma once

#include <QString>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pavro {

// Standard Base64 read piece by piece, as lenient as relays need: characters
// outside the alphabet (line breaks, blanks) are skipped, padding closes the
// text (the rest is ignored) and missing padding is tolerated.
class Base64Decoder {
  public:
    // The decoded bytes of one or more characters fill at most this many bytes.
    static constexpr std::size_t room_for(std::size_t characters) { return characters / 4 * 3 + 3; }
    // Decodes the leading characters of `text` that are in the alphabet and
    // returns how many it used; `write` moves past the bytes written (it must
    // have room_for(size) bytes). Uses none once padding has closed the text.
    std::size_t decode_run(const char* text, std::size_t size, char*& write);
    // One character outside the alphabet: padding after two or three
    // characters of a group closes the text; anything else is skipped.
    void other(char c);
    bool closed() const { return _closed; }
    // Writes the bytes of a last, short group (at most 2). Throws
    // OperationFailed for a text that ends one character into a group.
    void finish(char*& write);

  private:
    unsigned _bits = 0;
    int _pending = 0;  // data characters of the current group of four
    long long _data_chars = 0;
    bool _closed = false;
};

// Whether `c` belongs to the Base64 alphabet (padding not included).
bool is_base64_char(char c);

// The temporary image files of one answer, in the folder its images go to.
// Whatever is not published when it is destroyed (an image the answer does
// not use, a failed call) is removed with it.
class AnswerSpool {
  public:
    explicit AnswerSpool(QString folder);
    ~AnswerSpool();
    AnswerSpool(const AnswerSpool&) = delete;
    AnswerSpool& operator=(const AnswerSpool&) = delete;

    const QString& folder() const { return _folder; }

    // A new image file; returns its index.
    std::size_t open();
    // Decodes the leading characters of `text` that are in the Base64
    // alphabet into the image and returns how many it used.
    std::size_t decode_run(std::size_t index, std::string_view text);
    // One character of the image's text as JSON (and a data URL) read it:
    // one of the alphabet is decoded, any other is padding or skipped.
    void put(std::size_t index, char c);
    // The image's text has ended. A text that cannot be Base64 is not
    // refused here but when the image is published, so that one the answer
    // does not use fails nothing.
    void close(std::size_t index);

    // The text that stands for the image in the answer: letters, digits and
    // hyphens only, unique to this spool.
    std::string marker(std::size_t index) const;
    // The image that `text` stands for, if it is a marker of this spool.
    std::optional<std::size_t> find(std::string_view text) const;
    // Publishes the image under the first free name of name_for(0),
    // name_for(1), ... (AtomicFile::commit_new) and returns its path. Throws
    // OperationFailed when its text was no Base64, or held no image at all.
    QString publish(std::size_t index, const std::function<QString(int)>& name_for);

    // Removes every file not yet published (an exchange that is tried again).
    void discard();
    std::size_t size() const { return _entries.size(); }

  private:
    struct Entry;
    Entry& _entry(std::size_t index) const;
    void _drain(Entry& entry);

    QString _folder;
    std::string _nonce;
    std::vector<std::unique_ptr<Entry>> _entries;
};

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
