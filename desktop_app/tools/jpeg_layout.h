// What the segments of a JPEG file say about its colours, read before the
// decoder runs: the decoder hides both the channel count of a CMYK file and
// whether its data is stored inverted.
#pragma once

#include <QByteArray>

namespace pavro {

struct JpegLayout {
    int components = 0;  // of the first frame header; 0 when none was found
    bool adobe = false;  // an Adobe APP14 segment: CMYK data stored inverted, as Photoshop does
};

// Walks the segments of `bytes` up to the first frame header. Any bytes at
// all are safe to give: a damaged file yields what was found before the
// damage.
JpegLayout jpeg_layout(const QByteArray& bytes);

}  // namespace pavro
