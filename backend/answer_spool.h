// Image answers read as they arrive: the long Base64 texts of an answer
// (a "b64_json", Gemini's inline data, a data URL in a value or inside a
// chat text) are decoded straight into temporary files beside the images'
// destination (AnswerSpool), and the answer keeps only a short marker in
// their place (answer_lifter.h). The small rest is parsed as usual; saving an
// image whose text is a marker publishes its file instead of decoding
// anything. So an answer of any size costs memory for its small rest and a
// few buffers, never for its images.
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

}  // namespace pavro
