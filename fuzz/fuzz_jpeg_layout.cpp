// The segment walk that tells the listing tool whether a JPEG is CMYK and
// whether its data is stored inverted, run against libjpeg through Qt on the
// same bytes: whatever the decoder accepts, the walk must have found the
// same frame header (one channel for a grey picture, three or four for
// colour), or the tool would misjudge the colours of a file it can read.
#include "desktop_app/tools/jpeg_layout.h"
#include "fuzz/fuzz_support.h"

#include <QBuffer>
#include <QImage>
#include <QImageReader>

namespace {
constexpr qint64 MAX_PIXELS = 4096 * 4096;
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    QByteArray bytes = pavro::fuzz::bytes_of(data, size);
    const pavro::JpegLayout layout = pavro::jpeg_layout(bytes);
    FUZZ_CHECK(layout.components >= 0 && layout.components <= 255,
               std::to_string(layout.components));

    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "jpeg");
    reader.setDecideFormatFromContent(false);
    // A small scaled size lets libjpeg decode at 1/8: the frame header is
    // what matters here, not the pixels. A frame that claims a huge picture
    // says no more about the walk than a small one, and decoding even an
    // eighth of it takes seconds: such inputs stop at the walk.
    const QSize stored = reader.size();
    if (!stored.isValid() || qint64{stored.width()} * stored.height() > MAX_PIXELS) {
        return 0;
    }
    reader.setScaledSize(QSize(std::max(1, stored.width() / 8), std::max(1, stored.height() / 8)));
    const QImage image = reader.read();
    if (image.isNull()) {
        return 0;
    }
    const std::string detail = "components " + std::to_string(layout.components) +
                               ", image format " + std::to_string(static_cast<int>(image.format()));
    FUZZ_CHECK(layout.components == 1 || layout.components == 3 || layout.components == 4, detail);
    FUZZ_CHECK((layout.components == 1) == (image.format() == QImage::Format_Grayscale8), detail);
    return 0;
}
