#include <gtest/gtest.h>

#include <QBuffer>
#include <QImage>
#include <QImageWriter>

#include "desktop_app/tools/jpeg_layout.h"

namespace {

QByteArray encoded_jpeg(QImage::Format format, bool progressive = false) {
    QImage image(16, 16, format);
    image.fill(QColor(200, 30, 40));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setProgressiveScanWrite(progressive);
    EXPECT_TRUE(writer.write(image));
    return bytes;
}

QByteArray segment(char marker, const QByteArray& body) {
    const auto length = static_cast<int>(body.size() + 2);
    return QByteArray("\xFF", 1) + marker + static_cast<char>(length >> 8) +
           static_cast<char>(length & 0xFF) + body;
}

const QByteArray SOI("\xFF\xD8", 2);
const QByteArray ADOBE = segment('\xEE', QByteArray("Adobe\x00\x64\x00\x00\x00\x00\x02", 12));
// A baseline frame header of 16 x 16 with `count` components.
QByteArray frame(int count) {
    QByteArray body("\x08\x00\x10\x00\x10", 5);
    body += static_cast<char>(count);
    for (int k = 1; k <= count; ++k) {
        body += QByteArray(1, static_cast<char>(k)) + QByteArray("\x11\x00", 2);
    }
    return segment('\xC0', body);
}

struct LayoutCase {
    const char* name;
    QByteArray bytes;
    int components;
    bool adobe;
};

TEST(JpegLayout, FindsTheFirstFrameHeaderAndTheAdobeSegment) {
    const QByteArray rgb = encoded_jpeg(QImage::Format_RGB32);
    const std::vector<LayoutCase> cases = {
        {"grey picture from Qt", encoded_jpeg(QImage::Format_Grayscale8), 1, false},
        {"colour picture from Qt", rgb, 3, false},
        {"progressive", encoded_jpeg(QImage::Format_RGB32, true), 3, false},
        {"CMYK behind an Adobe segment", SOI + ADOBE + frame(4), 4, true},
        {"CMYK without one", SOI + frame(4), 4, false},
        // Fill bytes may stand before any marker.
        {"fill bytes", rgb.left(2) + QByteArray("\xFF\xFF\xFF", 3) + rgb.mid(2), 3, false},
        // A segment is skipped by its length, even when its body looks like markers.
        {"marker bytes inside an APP segment",
         SOI + segment('\xE5', QByteArray("\xFF\xC0\x00\x0B\x08\x00\x10\x00\x10\x01", 10)) +
             frame(3),
         3, false},
        // DHT, JPG and DAC share the frame markers' range and are no frame.
        {"huffman table before the frame",
         SOI + segment('\xC4', QByteArray("\x00\x00\x00\x00\x04", 5)) + frame(3), 3, false},
        {"restart markers and TEM carry no length",
         SOI + QByteArray("\xFF\xD0\xFF\x01", 4) + frame(1), 1, false},
        // Stray FF 00 between segments is passed over as libjpeg does, not
        // read as a segment whose length would jump over the frame.
        {"stuffed zero between segments",
         SOI + QByteArray("\xFF\xFF\xFF\x00\x01\x00", 6) + frame(3), 3, false},
        {"frame header cut short", SOI + frame(3).left(8), 0, false},
        {"Adobe segment cut short", SOI + ADOBE.left(7), 0, false},
        {"no frame at all", SOI + ADOBE + QByteArray("\xFF\xD9", 2), 0, true},
        {"empty", QByteArray(), 0, false},
        {"a zero length cannot stall the walk", SOI + QByteArray("\xFF\xE0\x00\x00", 4) + frame(3),
         3, false},
    };
    for (const LayoutCase& c : cases) {
        const pavro::JpegLayout layout = pavro::jpeg_layout(c.bytes);
        EXPECT_EQ(layout.components, c.components) << c.name;
        EXPECT_EQ(layout.adobe, c.adobe) << c.name;
    }
}

}  // namespace
