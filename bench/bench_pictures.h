// Pictures for the image benchmarks, and how close two results are.
#pragma once

#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPen>
#include <QRadialGradient>
#include <QRect>
#include <QString>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace bench {

// What a picture is made of: soft blobs, fine lines (detail that a poor
// filter turns into moiré) and sensor noise.
struct PictureDetail {
    int blobs = 40;
    int smallest_radius = 40;
    int radius_spread = 300;
    int lines = 0;
    double noise = 4.0;
};

// A photograph-like picture of `size`, the same for the same seed: soft
// gradients, shapes and noise, so that neither a scaler nor PNG or JPEG finds
// it trivial.
inline QImage photo_like(QSize size, int seed, const PictureDetail& detail) {
    const int w = size.width();
    const int h = size.height();
    QImage image(size, QImage::Format_RGB32);
    std::mt19937 random(static_cast<unsigned>(seed));
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient background(0, 0, w, h);
    background.setColorAt(0, QColor::fromHsv(static_cast<int>(random() % 360), 120, 230));
    background.setColorAt(1, QColor::fromHsv(static_cast<int>(random() % 360), 200, 90));
    painter.fillRect(image.rect(), background);
    for (int k = 0; k < detail.blobs; ++k) {
        const QPointF centre(random() % w, random() % h);
        const double radius = detail.smallest_radius + random() % detail.radius_spread;
        QRadialGradient blob(centre, radius);
        blob.setColorAt(0, QColor::fromHsv(static_cast<int>(random() % 360), 180, 250, 200));
        blob.setColorAt(1, QColor(0, 0, 0, 0));
        painter.setBrush(blob);
        painter.setPen(Qt::NoPen);
        painter.drawEllipse(centre, radius, radius);
    }
    for (int k = 0; k < detail.lines; ++k) {
        painter.setPen(QPen(QColor::fromHsv(static_cast<int>(random() % 360), 150, 200), 2));
        const QPointF from(random() % w, random() % h);
        painter.drawLine(from, from + QPointF(static_cast<int>(random() % 400) - 200,
                                              static_cast<int>(random() % 400) - 200));
    }
    painter.end();
    std::normal_distribution<double> noise(0.0, detail.noise);
    for (int y = 0; y < h; ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < w; ++x) {
            const int n = static_cast<int>(noise(random));
            const auto clamp = [n](int v) { return std::clamp(v + n, 0, 255); };
            line[x] = qRgb(clamp(qRed(line[x])), clamp(qGreen(line[x])), clamp(qBlue(line[x])));
        }
    }
    return image;
}

// PSNR of the image file `ours` against `theirs` over the RGB samples of
// `area` (the whole picture when empty); infinity when equal, 0 when the files
// differ in size or cannot be read.
inline double psnr(const QString& ours, const QString& theirs, QRect area = {}) {
    const QImage a = QImage(ours).convertToFormat(QImage::Format_RGB888);
    const QImage b = QImage(theirs).convertToFormat(QImage::Format_RGB888);
    if (area.isEmpty()) {
        area = a.rect();
    }
    if (a.isNull() || b.isNull() || a.size() != b.size() || !a.rect().contains(area)) {
        return 0.0;
    }
    double squares = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        const uchar* p = a.constScanLine(y) + 3 * area.left();
        const uchar* q = b.constScanLine(y) + 3 * area.left();
        for (int x = 0; x < area.width() * 3; ++x) {
            const double d = static_cast<double>(p[x]) - static_cast<double>(q[x]);
            squares += d * d;
        }
    }
    const double mse = squares / (static_cast<double>(area.width()) * area.height() * 3);
    return mse == 0 ? std::numeric_limits<double>::infinity()
                    : 10.0 * std::log10(255.0 * 255.0 / mse);
}

}  // namespace bench
