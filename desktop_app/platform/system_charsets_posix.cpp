// Legacy character sets through iconv, which every C library here carries.
#ifndef _WIN32

#include "desktop_app/platform/system_charsets.h"

#include <iconv.h>

#include <cerrno>
#include <string>

namespace pavro {

namespace {

class Converter {
  public:
    explicit Converter(const std::string& from) : _handle(iconv_open("UTF-16LE", from.c_str())) {}
    ~Converter() {
        if (valid()) {
            iconv_close(_handle);
        }
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    bool valid() const { return _handle != reinterpret_cast<iconv_t>(-1); }
    iconv_t handle() const { return _handle; }

  private:
    iconv_t _handle;
};

void append_utf16le(std::u16string& text, const char* bytes, std::size_t size) {
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                             static_cast<unsigned char>(bytes[i + 1]) << 8));
    }
}

}  // namespace

std::optional<SystemDecodedText> decode_with_system_charset(std::string_view charset,
                                                            std::string_view bytes) {
    Converter converter{std::string(charset)};
    if (!converter.valid()) {
        return std::nullopt;
    }
    SystemDecodedText decoded;
    decoded.text.reserve(bytes.size());
    // iconv's input pointer is not const on every C library.
    std::string input(bytes);
    char* in = input.data();
    std::size_t in_left = input.size();
    char buffer[16384];
    while (in_left > 0) {
        char* out = buffer;
        std::size_t out_left = sizeof buffer;
        const std::size_t result = iconv(converter.handle(), &in, &in_left, &out, &out_left);
        append_utf16le(decoded.text, buffer, sizeof buffer - out_left);
        if (result != static_cast<std::size_t>(-1)) {
            continue;
        }
        if (errno == E2BIG) {
            continue;
        }
        // EILSEQ: a byte that starts no character; EINVAL: a character cut
        // off by the end of the input. Either way one byte becomes U+FFFD.
        decoded.had_errors = true;
        decoded.text.push_back(u'\uFFFD');
        if (errno != EILSEQ && errno != EINVAL) {
            break;
        }
        ++in;
        --in_left;
    }
    return decoded;
}

}  // namespace pavro

#endif
