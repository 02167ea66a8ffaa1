// Lifting the long Base64 runs out of JSON strings, piece by piece, into the
// files of an AnswerSpool.
#include "backend/answer_lifter.h"

#include <QByteArray>
#include <cctype>
#include <charconv>
#include <cstring>

namespace pavro {
namespace {

// The cast matters: std::isxdigit is undefined for a negative char, and bytes of UTF-8 text can be
// negative.
bool is_hex(char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) != 0;
}

// Characters that end a markdown image's address (as the answer reader has it).
bool ends_address(char c) {
    return c == ')' || c == ' ' || c == '>';
}

// The same characters written as JSON escapes ("\n", "\"").
bool ends_address_escaped(char c) {
    return c == 'n' || c == 'r' || c == 't' || c == '"';
}

// Bounds _media: once 256 characters have gathered without a comma, _header takes the text for
// ordinary prose and goes back to looking for the next colon.
constexpr std::size_t HEADER_LIMIT = 256;

}  // namespace

// ---- Base64Lifter ----

Base64Lifter::Base64Lifter(AnswerSpool& spool, bool whole_values)
    : _spool(spool), _whole_values(whole_values) {
    begin();
}

// Resets the state for a new text. _index and _escape_text keep their old values, since
// _open_spool sets the one and the start of an escape clears the other before they are read.
void Base64Lifter::begin() {
    _state = _whole_values ? State::Start : State::Text;
    _held.clear();
    _tail.clear();
    _media.clear();
    _offset = 0;
    _whole = false;
    _percent = false;
    _backslash = false;
    _escape = Escape::None;
}

// Runs the handler of the current state until the piece is used up. A handler may return 0, but
// then it has switched to Text, and _text uses at least one character of what is left, so the loop
// ends.
void Base64Lifter::feed(std::string_view raw, std::string& out) {
    while (!raw.empty()) {
        std::size_t used = 0;
        switch (_state) {
            case State::Start:
                used = _start(raw, out);
                break;
            case State::Text:
                used = _text(raw, out);
                break;
            case State::Header:
                used = _header(raw, out);
                break;
            case State::Payload:
                used = _payload(raw, out);
                break;
            case State::Spooling:
                used = _spooling(raw, out);
                break;
        }
        // Advanced after the handler returns, so inside a handler _offset is still the position
        // where its piece began; _text counts on that.
        _offset += used;
        raw.remove_prefix(used);
    }
}

// Text and Header copy characters as they read them and owe nothing here. Start and Payload still
// hold a run that stayed too short, which goes out unchanged, while Spooling puts its marker in
// place of the run.
void Base64Lifter::end(std::string& out) {
    switch (_state) {
        case State::Start:
        case State::Payload:
            out += _held;
            break;
        case State::Spooling:
            _close_spool(out);
            break;
        case State::Text:
        case State::Header:
            break;
    }
    begin();
}

// Copies text and keeps its last five characters in _tail, so that _text recognises "data:" even
// when one piece ends in "da" and the next begins with "ta:".
void Base64Lifter::_emit(std::string_view raw, std::string& out) {
    out.append(raw);
    constexpr std::size_t KEPT = 5;  // "data:"
    if (raw.size() >= KEPT) {
        _tail.assign(raw.substr(raw.size() - KEPT));
    } else {
        _tail.append(raw);
        if (_tail.size() > KEPT) {
            _tail.erase(0, _tail.size() - KEPT);
        }
    }
}

// Starts a file and replays the held characters through _spooling. _percent and _whole must be set
// before the call, because the replay already reads them. An escape cut off at the end of the held
// text stays in _escape and is completed by the next piece.
void Base64Lifter::_open_spool(std::string& out) {
    _index = _spool.open();
    _state = State::Spooling;
    _escape = Escape::None;
    // The characters held so far are the run's start; none of them ends it.
    const std::string held = std::move(_held);
    _held.clear();
    _spooling(held, out);
}

// The unfinished escape is settled first, while the file still accepts characters. Clearing _tail
// keeps text before the run from joining text after the marker into a false "data:". The state is
// left to the caller.
void Base64Lifter::_close_spool(std::string& out) {
    _escape_abandon();
    _spool.close(_index);
    out += _spool.marker(_index);
    _tail.clear();
}

// A text that may be Base64 from its start: held until it is long enough to
// be an image, or shows a character that Base64 never has.
std::size_t Base64Lifter::_start(std::string_view raw, std::string& out) {
    // The JSON escapes that Base64 text may contain: "\/" is the alphabet's slash, "\n" and "\r"
    // are line breaks between its lines.
    const auto allowed_escape = [](char c) { return c == '/' || c == 'n' || c == 'r'; };
    std::size_t i = 0;
    if (_backslash) {
        _backslash = false;
        // The previous piece ended in a backslash that is already in _held, so raw[0] is the
        // escaped character. If it rules Base64 out, the held text is released and this character
        // is left for _text.
        if (!allowed_escape(raw[0])) {
            _emit(_held, out);
            _held.clear();
            _state = State::Text;
            return 0;
        }
        i = 1;
    }
    const std::size_t size = raw.size();
    while (i < size) {
        const char c = raw[i];
        if (is_base64_char(c) || c == '=') {
            ++i;
            continue;
        }
        if (c == '\\') {
            if (i + 1 == size) {
                _held.append(raw);
                _backslash = true;
                return size;
            }
            if (allowed_escape(raw[i + 1])) {
                i += 2;
                continue;
            }
        }
        break;
    }
    _held.append(raw.substr(0, i));
    // The length counts raw characters, escapes included, against 65536. From here on the run ends
    // only with the text, so a character that Base64 lacks no longer sends it back to Text.
    if (_held.size() >= LONG_RUN) {
        _whole = true;
        _percent = false;
        _open_spool(out);
        return i;
    }
    // Something Base64 lacks came too early, so this is ordinary text. With "data:image/png" the
    // letters "data" are held, the colon stops the scan at 4, and _emit leaves "data" in _tail,
    // where _text completes it with the colon.
    if (i < size) {
        _emit(_held, out);
        _held.clear();
        _state = State::Text;
    }
    return i;
}

std::size_t Base64Lifter::_text(std::string_view raw, std::string& out) {
    const auto* colon = static_cast<const char*>(std::memchr(raw.data(), ':', raw.size()));
    if (colon == nullptr) {
        _emit(raw, out);
        return raw.size();
    }
    // Copies up to and including the colon, so that a match shows as exactly "data:" at the end of
    // _tail. Anything may stand before it, as in a markdown image's "(data:".
    const std::size_t used = static_cast<std::size_t>(colon - raw.data()) + 1;
    _emit(raw.substr(0, used), out);
    if (_tail.size() == 5 &&
        QByteArrayView(_tail.data(), 4).compare("data", Qt::CaseInsensitive) == 0) {
        _state = State::Header;
        _media.clear();
        // "data:" at the very start: the whole value is one address.
        _whole = _whole_values && _offset + used == 5;
    }
    return used;
}

// Gathers what stands between "data:" and the comma in _media, copying it as it goes, so the
// address keeps its header in front of the marker.
std::size_t Base64Lifter::_header(std::string_view raw, std::string& out) {
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (c == ',') {
            _emit(raw.substr(0, i + 1), out);
            // "image/png;base64" leads to Payload; a header without that ending, or an empty one,
            // goes back to Text. The comparison is made on a trimmed, lower-cased copy, and the
            // copied text keeps its spelling.
            const QByteArray header = QByteArray::fromStdString(_media).trimmed().toLower();
            _state = header.endsWith(";base64") ? State::Payload : State::Text;
            _held.clear();
            _percent = true;
            return i + 1;
        }
        // None of these belongs to a header. The character is not used up, so that a colon gets
        // its chance in _text: in "data:data:image/png" the second "data:" is still found.
        if (c == '\\' || c == '"' || c == ':' || ends_address(c) || _media.size() >= HEADER_LIMIT) {
            _emit(raw.substr(0, i), out);
            _state = State::Text;
            return i;
        }
        _media += c;
    }
    _emit(raw, out);
    return raw.size();
}

// A data URL's payload: held until it is long enough to be an image, or ends.
std::size_t Base64Lifter::_payload(std::string_view raw, std::string& out) {
    const auto finish_short = [&]() {
        _emit(_held, out);
        _held.clear();
        _state = State::Text;
    };
    std::size_t i = 0;
    if (_backslash) {
        _backslash = false;
        if (!_whole && ends_address_escaped(raw[0])) {
            finish_short();  // the held backslash starts the text after the address
            return 0;
        }
        i = 1;
    }
    const std::size_t size = raw.size();
    // Where the address ends within this piece; size means that it goes on. A whole value skips
    // the search, as only the end of the text ends it.
    std::size_t end = size;
    if (!_whole) {
        for (; i < size; ++i) {
            const char c = raw[i];
            if (ends_address(c)) {
                end = i;
                break;
            }
            // An escape is stepped over as a pair, so that in an escaped backslash followed by "n"
            // the "n" is not taken for a line break. A backslash that is the last character waits
            // for the next piece to be judged.
            if (c == '\\') {
                if (i + 1 == size) {
                    _held.append(raw);
                    _backslash = true;
                    return size;
                }
                if (ends_address_escaped(raw[i + 1])) {
                    end = i;
                    break;
                }
                ++i;
            }
        }
    }
    _held.append(raw.substr(0, end));
    if (end < size) {
        // The whole run is known and long enough: it is spooled and closed in one go. The state is
        // set afterwards because _open_spool leaves it at Spooling. The ending character is not
        // used up and becomes ordinary text.
        if (_held.size() >= LONG_RUN) {
            _open_spool(out);
            _close_spool(out);
            _state = State::Text;
        } else {
            finish_short();
        }
        return end;
    }
    if (_held.size() >= LONG_RUN) {
        _open_spool(out);
    }
    return size;
}

void Base64Lifter::_escape_abandon() {
    // What did not complete an escape is read as it stands: a lone "%" is
    // skipped and the characters after it count, as a percent-decoder that
    // leaves bad escapes alone would pass them on.
    if (_escape == Escape::Percent) {
        for (const char c : _escape_text) {
            _spool.put(_index, c);
        }
    }
    _escape = Escape::None;
    _escape_text.clear();
}

void Base64Lifter::_escape_step(char c) {
    _escape_text += c;
    const std::size_t digits = _escape == Escape::Unicode ? 4 : 2;
    if (_escape_text.size() < digits) {
        return;
    }
    unsigned value = 0;
    std::from_chars(_escape_text.data(), _escape_text.data() + digits, value, 16);
    _spool.put(_index, value < 0x80 ? static_cast<char>(value) : '\0');
    _escape = Escape::None;
    _escape_text.clear();
}

std::size_t Base64Lifter::_spooling(std::string_view raw, std::string& out) {
    const std::size_t size = raw.size();
    std::size_t i = 0;
    while (i < size) {
        const char c = raw[i];
        if (_escape == Escape::Backslash) {
            if (c == 'u') {
                _escape = Escape::Unicode;
                _escape_text.clear();
                ++i;
                continue;
            }
            // The backslash may have come with an earlier piece and has been used up, so when it
            // turns out to end the address it is written out again after the marker. The character
            // behind it is left for _text.
            _escape = Escape::None;
            if (!_whole && ends_address_escaped(c)) {
                _close_spool(out);
                _emit("\\", out);
                _state = State::Text;
                return i;
            }
            _spool.put(_index, c == '/' ? '/' : '\0');
            ++i;
            continue;
        }
        if (_escape != Escape::None) {
            if (is_hex(c)) {
                _escape_step(c);
                ++i;
            } else {
                // The character is not used up: in "%2G" the "2" goes to the decoder and "G" is
                // then read again as an ordinary character of the run.
                _escape_abandon();
            }
            continue;
        }
        // The fast path: everything up to the first character outside the alphabet in one call.
        // Once padding has closed the decoder this uses none, and the rest is stepped through
        // singly, so that the end of an address is still noticed.
        i += _spool.decode_run(_index, raw.substr(i));
        if (i == size) {
            break;
        }
        const char other = raw[i];
        if (other == '\\') {
            _escape = Escape::Backslash;
        } else if (other == '%' && _percent) {
            _escape = Escape::Percent;
            _escape_text.clear();
        } else if (!_whole && ends_address(other)) {
            _close_spool(out);
            _state = State::Text;
            return i;
        } else {
            _spool.put(_index, other);
        }
        ++i;
    }
    return size;
}

// ---- JsonLifter ----

JsonLifter::JsonLifter(AnswerSpool& spool, Base64Lifter* content)
    : _own(spool, true), _content(content) {}

// Alternates between the structure outside strings and the strings themselves. All position is
// kept in members, so a piece may end anywhere, even inside an escape.
void JsonLifter::feed(std::string_view raw) {
    const std::size_t size = raw.size();
    std::size_t i = 0;
    while (i < size) {
        if (!_in_string) {
            const auto* quote =
                static_cast<const char*>(std::memchr(raw.data() + i, '"', size - i));
            const std::size_t stop = quote ? static_cast<std::size_t>(quote - raw.data()) : size;
            for (std::size_t j = i; j < stop; ++j) {
                switch (raw[j]) {
                    case '{':
                        _objects.push_back(true);
                        _expect_key = true;
                        // A container forgets the key before it: in {"content":["x"]} the "x" is
                        // an array element and goes to _own, not to _content. A colon leaves
                        // _last_key alone, since the value it names comes next.
                        _last_key.clear();
                        break;
                    case '[':
                        _objects.push_back(false);
                        _expect_key = false;
                        _last_key.clear();
                        break;
                    case '}':
                    case ']':
                        if (!_objects.empty()) {
                            _objects.pop_back();
                        }
                        _expect_key = false;
                        _last_key.clear();
                        break;
                    case ',':
                        // After a comma a string is a key inside an object and a value inside an
                        // array.
                        _expect_key = !_objects.empty() && _objects.back();
                        _last_key.clear();
                        break;
                    case ':':
                        _expect_key = false;
                        break;
                    default:
                        break;
                }
            }
            _out.append(raw.substr(i, stop - i));
            if (quote == nullptr) {
                return;
            }
            _out += '"';
            i = stop + 1;
            _in_string = true;
            _escaped = false;
            _is_key = _expect_key;
            if (_is_key) {
                _key.clear();
            } else if (_content != nullptr && _last_key == "content") {
                // The shared lifter is neither begun nor ended here, so a data URL cut across
                // several "content" values is still read as one run.
                _active = _content;
            } else {
                _active = &_own;
                _own.begin();
            }
            continue;
        }
        // Inside a string: up to its closing quote, escapes skipped.
        std::size_t j = i;
        if (_escaped) {
            _escaped = false;
            ++j;
        }
        while (j < size) {
            const auto* quote =
                static_cast<const char*>(std::memchr(raw.data() + j, '"', size - j));
            const std::size_t quote_at =
                quote ? static_cast<std::size_t>(quote - raw.data()) : size;
            const auto* slash =
                static_cast<const char*>(std::memchr(raw.data() + j, '\\', quote_at - j));
            if (slash == nullptr) {
                j = quote_at;
                break;
            }
            // Skips the backslash and the character it escapes, so an escaped quote does not end
            // the string. If the backslash is the piece's last character, j passes size by one,
            // and _escaped makes the next piece skip its first character.
            j = static_cast<std::size_t>(slash - raw.data()) + 2;
            if (j > size) {
                j = size;
                _escaped = true;
            }
        }
        const std::string_view piece = raw.substr(i, std::min(j, size) - i);
        if (_is_key) {
            // Bounds the memory a key can take: at most 63 characters plus 64 more. The key itself
            // is copied out in full, and one cut short is too long to equal "content".
            if (_key.size() < 64) {
                _key.append(piece.substr(0, 64));
            }
            _out.append(piece);
        } else {
            _active->feed(piece, _out);
        }
        if (j >= size) {
            return;
        }
        if (_is_key) {
            _last_key = _key;
            _expect_key = false;
        } else {
            if (_active == &_own) {
                _own.end(_out);
            }
            _last_key.clear();
        }
        _out += '"';
        _in_string = false;
        i = j + 1;
    }
}

}  // namespace pavro
