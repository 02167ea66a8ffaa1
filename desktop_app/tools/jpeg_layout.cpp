#include "desktop_app/tools/jpeg_layout.h"

#include <cstdint>

namespace pavro {

JpegLayout jpeg_layout(const QByteArray& b) {
    JpegLayout layout;
    const qsizetype n = b.size();
    qsizetype at = 2;
    while (at + 4 <= n) {
        if (static_cast<std::uint8_t>(b[at]) != 0xFF) {
            ++at;
            continue;
        }
        const auto marker = static_cast<std::uint8_t>(b[at + 1]);
        if (marker == 0xFF) {
            ++at;  // fill byte
            continue;
        }
        // FF 00 is a stuffed data byte, not a marker (decoders pass over it
        // as stray data); TEM and the restart and start/end markers carry no
        // length.
        if (marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD9)) {
            at += 2;
            continue;
        }
        const qsizetype length = static_cast<qsizetype>(static_cast<std::uint8_t>(b[at + 2])) << 8 |
                                 static_cast<std::uint8_t>(b[at + 3]);
        const qsizetype body = at + 4;
        if (marker == 0xEE && length >= 7 && b.mid(body, 5) == QByteArrayLiteral("Adobe")) {
            layout.adobe = true;
        }
        // SOF0..SOF15 except DHT (C4), JPG (C8) and DAC (CC), which share the range.
        const bool frame =
            marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (frame && body + 5 < n) {
            layout.components = static_cast<std::uint8_t>(b[body + 5]);
            return layout;
        }
        at += 2 + length;
    }
    return layout;
}

}  // namespace pavro
