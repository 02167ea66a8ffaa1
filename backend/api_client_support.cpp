// Helpers of the relay client: header lists, answer decoding, media types,
// Base64 and image files written without ever sharing a name.
#include "backend/api_client_support.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMimeDatabase>
#include <QSaveFile>
#include <array>
#include <chrono>

namespace pavro {

void set_header(RequestHeaders& headers, const QString& name, const QString& value) {
    for (auto& entry : headers) {
        if (entry.first.compare(name, Qt::CaseInsensitive) == 0) {
            entry = {name, value};
            return;
        }
    }
    headers.emplace_back(name, value);
}

void prepare_headers(HttpRequest& request, const RequestHeaders& headers, const QString& api_key) {
    const std::string key = api_key.toStdString();
    for (const auto& [name, value] : headers) {
        request.headers.emplace_back(name.toStdString(), value.toStdString());
        if (!key.empty() && request.headers.back().second.find(key) != std::string::npos)
            request.credential_headers.push_back(request.headers.back().first);
    }
}

nlohmann::ordered_json parse_answer(const std::string& body, const QString& url) {
    if (body.empty())
        return nlohmann::ordered_json::object();
    // The parser checks UTF-8 itself, so a clean body is parsed as it came;
    // only a body with broken bytes pays for the replacing decode.
    try {
        return nlohmann::ordered_json::parse(body);
    } catch (const nlohmann::json::exception&) {
    }
    try {
        return nlohmann::ordered_json::parse(QString::fromUtf8(body).toStdString());
    } catch (const nlohmann::json::exception& error) {
        throw OperationFailed(QStringLiteral("Invalid JSON answer from %1: %2")
                                  .arg(url, QString::fromUtf8(error.what())));
    }
}

QByteArray read_whole_file(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw OperationFailed(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        throw OperationFailed(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    return bytes;
}

QString media_type(const QString& path, const QString& fallback) {
    const QString name = QFileInfo(path).fileName();
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot < 0)
        return fallback;
    const QString extension = name.mid(dot + 1).toLower();
    // The image types by their registered names, independent of the
    // platform's MIME database (which some systems lack or word differently).
    static const QMap<QString, QString> IMAGE_TYPES = {
        {"png", "image/png"},   {"jpg", "image/jpeg"},    {"jpeg", "image/jpeg"},
        {"jpe", "image/jpeg"},  {"gif", "image/gif"},     {"webp", "image/webp"},
        {"bmp", "image/bmp"},   {"tif", "image/tiff"},    {"tiff", "image/tiff"},
        {"avif", "image/avif"}, {"svg", "image/svg+xml"}, {"ico", "image/vnd.microsoft.icon"},
        {"heic", "image/heic"}, {"heif", "image/heif"},
    };
    if (const auto known = IMAGE_TYPES.constFind(extension); known != IMAGE_TYPES.constEnd())
        return known.value();
    const QMimeType type = QMimeDatabase().mimeTypeForFile(QStringLiteral("x.") + extension,
                                                           QMimeDatabase::MatchExtension);
    return type.isValid() && !type.isDefault() ? type.name() : fallback;
}

QByteArray decode_base64(std::string_view text) {
    static const std::array<signed char, 256> VALUES = [] {
        std::array<signed char, 256> table{};
        table.fill(-1);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i)
            table[static_cast<unsigned char>(alphabet[i])] = static_cast<signed char>(i);
        table[static_cast<unsigned char>('=')] = -2;
        return table;
    }();
    QByteArray out;
    out.reserve(static_cast<qsizetype>(text.size() / 4 * 3 + 3));
    unsigned bits = 0;
    int bit_count = 0;
    long long data_chars = 0;
    for (const char c : text) {
        const int value = VALUES[static_cast<unsigned char>(c)];
        if (value == -1)
            continue;
        if (value == -2) {
            if (data_chars % 4 >= 2)
                break;  // padding closes the last group
            continue;
        }
        ++data_chars;
        bits = (bits << 6) | static_cast<unsigned>(value);
        bit_count += 6;
        if (bit_count >= 8) {
            bit_count -= 8;
            out.append(static_cast<char>((bits >> bit_count) & 0xFF));
        }
    }
    if (data_chars % 4 == 1)
        throw OperationFailed(
            QStringLiteral("Invalid base64-encoded string: number of data characters (%1) cannot "
                           "be 1 more than a multiple of 4")
                .arg(data_chars));
    return out;
}

QString microsecond_stamp() {
    using namespace std::chrono;
    const auto micros = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    const QDateTime local = QDateTime::fromSecsSinceEpoch(micros / 1'000'000);
    return local.toString(QStringLiteral("yyyyMMdd_HHmmss_")) +
           QStringLiteral("%1").arg(micros % 1'000'000, 6, 10, QLatin1Char('0'));
}

QString write_new_file(const QString& folder, const std::function<QString(int)>& name_for,
                       const QByteArray& bytes) {
    const QDir dir(folder);
    QString path;
    for (int attempt = 0;; ++attempt) {
        path = dir.filePath(name_for(attempt));
        QFile claim(path);
        if (claim.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            break;
        if (!QFileInfo::exists(path) || attempt >= 1'000'000)
            throw OperationFailed(
                QStringLiteral("Cannot write %1: %2").arg(path, claim.errorString()));
    }
    // The claimed (empty) file is replaced in one step by the complete one.
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit())
        return path;
    const QString reason = file.errorString();
    file.cancelWriting();
    QFile::remove(path);
    throw OperationFailed(QStringLiteral("Cannot write %1: %2").arg(path, reason));
}

}  // namespace pavro
