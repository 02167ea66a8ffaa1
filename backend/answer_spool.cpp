// Image answers read as they arrive: Base64 decoded piece by piece and the
// temporary image files of an answer.
#include "backend/answer_spool.h"

#include <QDir>
#include <QRandomGenerator>
#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>

#include "backend/errors.h"
#include "backend/file_io.h"

namespace pavro {
namespace {

const std::array<signed char, 256>& base64_values() {
    static const std::array<signed char, 256> VALUES = [] {
        // 'A' is 0 and '/' is 63. Both the filler and the padding mark are negative, so a single
        // sign test tells data characters from the rest.
        std::array<signed char, 256> table{};
        table.fill(-1);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i) {
            table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
        }
        table[static_cast<unsigned char>('=')] = -2;
        return table;
    }();
    return VALUES;
}

// Two characters at a time: their twelve bits, or a flag bit when either
// lies outside the alphabet (padding included).
const std::vector<std::uint16_t>& base64_pairs() {
    static const std::vector<std::uint16_t> PAIRS = [] {
        const auto& values = base64_values();
        // One entry for each pair of bytes, 65536 in all, indexed by the first byte shifted left
        // by 8 plus the second. Built on first use and read-only afterwards.
        std::vector<std::uint16_t> pairs(1 << 16);
        for (int first = 0; first < 256; ++first) {
            for (int second = 0; second < 256; ++second) {
                const int a = values[static_cast<std::size_t>(first)];
                const int b = values[static_cast<std::size_t>(second)];
                // "TW" gives 19 << 6 | 22 = 1238. The highest clean value is 4095, so the flag
                // 0x8000 cannot be mistaken for data.
                pairs[static_cast<std::size_t>(first << 8 | second)] =
                    a < 0 || b < 0 ? 0x8000 : static_cast<std::uint16_t>(a << 6 | b);
            }
        }
        return pairs;
    }();
    return PAIRS;
}

constexpr std::string_view MARKER_PREFIX = "pavro-spooled-";
constexpr std::size_t BUFFER_BYTES = 256 << 10;

}  // namespace

bool is_base64_char(char c) {
    return base64_values()[static_cast<unsigned char>(c)] >= 0;
}

// ---- Base64Decoder ----

std::size_t Base64Decoder::decode_run(const char* text, std::size_t size, char*& write) {
    if (_closed) {
        return 0;
    }
    const auto& values = base64_values();
    const auto& pairs = base64_pairs();
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    std::size_t i = 0;
    for (;;) {
        // Whole groups of four clean characters, the common case, in one step.
        if (_pending == 0) {
            // "TWFu" gives the pairs 1238 and 366, together 0x4D616E, the bytes of "Man". A group
            // that contains any other character is left to the single steps below, which take the
            // clean characters in front of it.
            while (i + 4 <= size) {
                const std::uint32_t high =
                    pairs[static_cast<std::size_t>(bytes[i] << 8 | bytes[i + 1])];
                const std::uint32_t low =
                    pairs[static_cast<std::size_t>(bytes[i + 2] << 8 | bytes[i + 3])];
                if ((high | low) & 0x8000) {
                    break;
                }
                const std::uint32_t group = high << 12 | low;
                write[0] = static_cast<char>(group >> 16);
                write[1] = static_cast<char>(group >> 8 & 0xFF);
                write[2] = static_cast<char>(group & 0xFF);
                write += 3;
                _data_chars += 4;
                i += 4;
            }
        }
        if (i >= size) {
            return i;
        }
        const int value = values[bytes[i]];
        if (value < 0) {
            return i;
        }
        ++i;
        ++_data_chars;
        // Collects six bits at a time. A group may begin in one call and end in another, which is
        // why _bits and _pending are members. Once the group is complete the loop returns to the
        // fast path.
        _bits = _bits << 6 | static_cast<unsigned>(value);
        if (++_pending == 4) {
            write[0] = static_cast<char>(_bits >> 16 & 0xFF);
            write[1] = static_cast<char>(_bits >> 8 & 0xFF);
            write[2] = static_cast<char>(_bits & 0xFF);
            write += 3;
            _pending = 0;
            _bits = 0;
        }
    }
}

// Padding with fewer than two characters pending cannot end a group and is skipped like a line
// break. After closing, decode_run uses nothing more.
void Base64Decoder::other(char c) {
    if (c == '=' && _pending >= 2) {
        _closed = true;  // padding closes the last group
    }
}

void Base64Decoder::finish(char*& write) {
    // One leftover character carries six bits, too few for a byte. This throws before anything is
    // written, so the caller's write pointer has not moved.
    if (_pending == 1) {
        throw OperationFailed(
            QStringLiteral("Base64 数据无效：有效字符数（%1）不能比 4 的倍数多 1，图片数据不完整")
                .arg(_data_chars));
    }
    // Two characters hold 12 bits, the upper 8 of which are the byte; three hold 18 bits and give
    // two bytes. "TWE" is 79236: shifted by 10 it gives 77, "M", and by 2 the low byte 97, "a".
    if (_pending == 2) {
        *write++ = static_cast<char>(_bits >> 4 & 0xFF);
    } else if (_pending == 3) {
        *write++ = static_cast<char>(_bits >> 10 & 0xFF);
        *write++ = static_cast<char>(_bits >> 2 & 0xFF);
    }
    _pending = 0;
    _bits = 0;
    _closed = true;
}

// ---- AnswerSpool ----

struct AnswerSpool::Entry {
    std::unique_ptr<AtomicFile> file;
    Base64Decoder decoder;
    // Left uninitialised on purpose; only the first `buffered` bytes hold anything.
    std::unique_ptr<char[]> buffer = std::make_unique_for_overwrite<char[]>(BUFFER_BYTES);
    std::size_t buffered = 0;
    bool closed = false;
    bool published = false;
    QString error;  // why its text is no Base64, found when it closed
};

AnswerSpool::AnswerSpool(QString folder) : _folder(std::move(folder)) {
    const quint64 random = QRandomGenerator::global()->generate64();
    // Padded with zeros to 16 hexadecimal digits, so that find can rely on a fixed length. The
    // random part keeps a text of the answer, or a marker of another spool, from being taken for
    // one of this spool's.
    _nonce = QStringLiteral("%1").arg(random, 16, 16, QLatin1Char('0')).toStdString();
}

// Defined here, where Entry is complete, as the unique_ptrs in _entries need to destroy it.
AnswerSpool::~AnswerSpool() = default;

AnswerSpool::Entry& AnswerSpool::_entry(std::size_t index) const {
    return *_entries.at(index);
}

// The entry joins the list once its file exists, so a failure leaves no half-made image behind.
// Entries are held by pointer and keep their address while the list grows.
std::size_t AnswerSpool::open() {
    auto entry = std::make_unique<Entry>();
    // The name only places the temporary file; the image's own name is
    // chosen when it is published.
    entry->file = std::make_unique<AtomicFile>(QDir(_folder).filePath(QStringLiteral("image.png")),
                                               AtomicFile::Mode::New);
    _entries.push_back(std::move(entry));
    return _entries.size() - 1;
}

void AnswerSpool::_drain(Entry& entry) {
    if (entry.buffered > 0) {
        entry.file->write(
            QByteArrayView(entry.buffer.get(), static_cast<qsizetype>(entry.buffered)));
        entry.buffered = 0;
    }
}

std::size_t AnswerSpool::decode_run(std::size_t index, std::string_view text) {
    Entry& entry = _entry(index);
    // 174760 characters, at most 131073 bytes decoded: a little over half the buffer, so after a
    // drain there is room for a whole chunk.
    constexpr std::size_t CHUNK = (BUFFER_BYTES / 2) / 3 * 4;
    std::size_t used = 0;
    while (used < text.size()) {
        const std::size_t chunk = std::min(CHUNK, text.size() - used);
        if (BUFFER_BYTES - entry.buffered < Base64Decoder::room_for(chunk)) {
            _drain(entry);
        }
        char* write = entry.buffer.get() + entry.buffered;
        const std::size_t taken = entry.decoder.decode_run(text.data() + used, chunk, write);
        entry.buffered = static_cast<std::size_t>(write - entry.buffer.get());
        used += taken;
        // A character outside the alphabet, or a closed decoder. The caller learns the position
        // from the count and decides what the character means.
        if (taken < chunk) {
            break;
        }
    }
    return used;
}

void AnswerSpool::put(std::size_t index, char c) {
    if (is_base64_char(c)) {
        decode_run(index, std::string_view(&c, 1));
    } else {
        _entry(index).decoder.other(c);
    }
}

void AnswerSpool::close(std::size_t index) {
    Entry& entry = _entry(index);
    // Calling it twice is allowed, and happens: the lifter closes a run at its end and publish
    // closes it again.
    if (entry.closed) {
        return;
    }
    // finish writes two bytes at most, and nothing else checks for their room.
    if (BUFFER_BYTES - entry.buffered < 3) {
        _drain(entry);
    }
    char* write = entry.buffer.get() + entry.buffered;
    try {
        entry.decoder.finish(write);
    } catch (const OperationFailed& error) {
        entry.error = QString::fromUtf8(error.what());
    }
    entry.buffered = static_cast<std::size_t>(write - entry.buffer.get());
    _drain(entry);
    entry.closed = true;
}

std::string AnswerSpool::marker(std::size_t index) const {
    return std::string(MARKER_PREFIX) + _nonce + '-' + std::to_string(index);
}

std::optional<std::size_t> AnswerSpool::find(std::string_view text) const {
    // 14 characters of prefix, 16 of nonce and a hyphen: 31. Requiring more than that leaves at
    // least one digit and keeps the accesses below within the text.
    const std::size_t head = MARKER_PREFIX.size() + _nonce.size() + 1;
    if (text.size() <= head || text.substr(0, MARKER_PREFIX.size()) != MARKER_PREFIX ||
        text.substr(MARKER_PREFIX.size(), _nonce.size()) != _nonce || text[head - 1] != '-') {
        return std::nullopt;
    }
    std::size_t index = 0;
    const char* end = text.data() + text.size();
    const auto parsed = std::from_chars(text.data() + head, end, index);
    // The whole remainder must be a number, so "0x" behind the hyphen is no match, and the number
    // must name an entry that exists now.
    if (parsed.ec != std::errc() || parsed.ptr != end || index >= _entries.size()) {
        return std::nullopt;
    }
    return index;
}

QString AnswerSpool::publish(std::size_t index, const std::function<QString(int)>& name_for) {
    Entry& entry = _entry(index);
    // Closing writes the last bytes and finds out whether the text was Base64, so it has to come
    // before the error check and the commit.
    close(index);
    if (!entry.error.isEmpty()) {
        throw OperationFailed(entry.error);
    }
    if (entry.published) {
        throw OperationFailed(QStringLiteral("中转的回答把同一张图片列出了两次"));
    }
    // Set before the commit, so a second call is refused even when the commit fails.
    entry.published = true;
    return entry.file->commit_new(name_for);
}

// Numbering starts again at 0 with the same nonce, so markers handed out earlier must not be
// looked up afterwards.
void AnswerSpool::discard() {
    _entries.clear();
}

}  // namespace pavro
