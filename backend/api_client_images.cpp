// APIClient's image calls: generation (JSON through the request loop),
// editing (a multipart form of its own, never retried) and the saving of the
// images an answer carries.
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QUrl>
#include <algorithm>
#include <functional>

#include "backend/answer_spool.h"
#include "backend/api_client.h"
#include "backend/api_client_answers.h"
#include "backend/api_client_support.h"
#include "backend/file_io.h"
#include "backend/http.h"
#include "backend/json_text.h"

namespace pavro {
namespace {

using Json = nlohmann::ordered_json;

constexpr int DOWNLOAD_TIMEOUT_CAP = 120;

// The last path component without its last extension ("a.b" -> "a"; a
// leading dot starts no extension).
QString stem_of(const QString& output_stem) {
    QString name = output_stem;
    const qsizetype slash = std::max(name.lastIndexOf(u'/'), name.lastIndexOf(u'\\'));
    name = name.mid(slash + 1);
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot > 0 && dot < name.size() - 1) {
        name.truncate(dot);
    }
    return name;
}

// A file name goes into a quoted header parameter: the characters that would
// end the quote or the header line are escaped the way browsers do it.
QByteArray quoted_file_name(const QString& name) {
    QByteArray bytes = name.toUtf8();
    bytes.replace('"', "%22").replace('\r', "%0D").replace('\n', "%0A");
    return bytes;
}

bool is_data_url(std::string_view url) {
    return url.size() >= 5 &&
           QByteArrayView(url.data(), 5).compare("data:", Qt::CaseInsensitive) == 0;
}

// The bytes of a "data:[<media type>][;base64],<data>" address. Relays that
// answer this way send their images Base64-encoded; anything else in a data
// address is refused like an image that cannot be fetched.
QByteArray decode_data_url(std::string_view url) {
    const std::size_t comma = url.find(',');
    if (comma == std::string_view::npos) {
        throw OperationFailed(QStringLiteral("data: 地址格式不正确（缺少逗号）"));
    }
    const QByteArray header =
        QByteArray(url.data() + 5, static_cast<qsizetype>(comma - 5)).trimmed();
    if (!header.toLower().endsWith(";base64")) {
        throw OperationFailed(QStringLiteral("data: 地址不是 Base64 编码"));
    }
    // Percent-decoding copies the whole text; the Base64 of relays' answers
    // has no "%" and is read where it stands.
    const QByteArray raw = QByteArray::fromRawData(url.data() + comma + 1,
                                                   static_cast<qsizetype>(url.size() - comma - 1));
    const QByteArray payload = raw.contains('%') ? QByteArray::fromPercentEncoding(raw) : raw;
    QByteArray bytes = decode_base64(
        std::string_view(payload.constData(), static_cast<std::size_t>(payload.size())));
    if (bytes.isEmpty()) {
        throw OperationFailed(QStringLiteral("data: 地址不含图片数据"));
    }
    return bytes;
}

// How an image address appears in a message: a data address may hold
// megabytes, of which the start says enough.
QString shown_address(std::string_view url) {
    constexpr std::size_t SHOWN = 64;
    if (!is_data_url(url) || url.size() <= SHOWN) {
        return QString::fromUtf8(url.data(), static_cast<qsizetype>(url.size()));
    }
    return QString::fromUtf8(url.data(), SHOWN) + QStringLiteral("…");
}

// A downloaded image goes into its temporary file as it arrives: an image of
// any size costs no memory of its size.
class FileSink : public BodySink {
  public:
    explicit FileSink(AtomicFile& file) : _file(file) {}
    void begin(const std::string&) override {}
    void write(std::string_view piece) override {
        _file.write(QByteArrayView(piece.data(), static_cast<qsizetype>(piece.size())));
    }

  private:
    AtomicFile& _file;
};

QString download_image(std::string_view url, int timeout, const QString& folder,
                       const std::function<QString(int)>& name_for) {
    AtomicFile file(QDir(folder).filePath(name_for(0)), AtomicFile::Mode::New);
    FileSink sink(file);
    HttpRequest request;
    request.url = std::string(url);
    request.headers = {{"User-Agent", USER_AGENT}};
    request.timeout_seconds = timeout;
    request.sink = &sink;
    const HttpResponse response = http_exchange(request);
    if (!http_success(response.status)) {
        throw OperationFailed("服务器返回 HTTP " + std::to_string(response.status));
    }
    return file.commit_new(name_for);
}

}  // namespace

QString APIClient::_relay_quality(const QString& value) {
    const QString upper = value.toUpper();
    if (upper == u"1K") {
        return QStringLiteral("standard");
    }
    if (upper == u"2K") {
        return QStringLiteral("hd");
    }
    if (upper == u"4K") {
        return QStringLiteral("xhigh");
    }
    return value;
}

ImageResult APIClient::image(const QString& model, const QString& prompt, int n,
                             const QString& size, const QString& quality, const QString& resolution,
                             const QString& aspect_ratio, const QString& image_size) {
    if (image_adapter() == u"openai_chat" || image_adapter() == u"gemini") {
        return _image_by_adapter(model, prompt, {}, aspect_ratio,
                                 image_size.isEmpty() ? quality : image_size, {});
    }
    Json body = Json::object();
    body["model"] = model.toStdString();
    body["prompt"] = prompt.toStdString();
    body["n"] = n;
    body["size"] = size.toStdString();
    if (!quality.isEmpty()) {
        body["quality"] = _relay_quality(quality).toStdString();
    }
    if (!resolution.isEmpty()) {
        body["resolution"] = resolution.toStdString();
    }
    Json image_config = Json::object();
    if (const QString wanted = image_size.isEmpty() ? quality : image_size; !wanted.isEmpty()) {
        image_config["imageSize"] = wanted.toStdString();
    }
    if (!aspect_ratio.isEmpty()) {
        image_config["aspectRatio"] = aspect_ratio.toStdString();
    }
    if (!image_config.empty()) {
        body["generationConfig"] = Json{{"imageConfig", std::move(image_config)}};
    }

    AnswerSpool spool(output_dir());
    Json answer;
    {
        const AnswerSpoolScope lent(spool);
        answer = request(image_path(), body, QStringLiteral("POST"), default_timeout(), {},
                         QStringLiteral("image"));
    }
    return _save_answer(answer, QStringLiteral("image"), {}, &spool);
}

ImageResult APIClient::image_edit(const QString& model, const QString& prompt,
                                  const QString& image_path, int n, const QString& size,
                                  const QString& quality, const QString& resolution,
                                  const QString& aspect_ratio, const QString& image_size,
                                  const QString& output_stem) {
    if (image_adapter() == u"openai_chat" || image_adapter() == u"gemini") {
        return _image_by_adapter(model, prompt, image_path, aspect_ratio,
                                 image_size.isEmpty() ? quality : image_size, output_stem);
    }
    const QByteArray image_bytes = read_whole_file(image_path);
    const QString file_name = QFileInfo(image_path).fileName();

    std::vector<std::pair<QByteArray, QByteArray>> fields = {
        {"model", model.toUtf8()},
        {"prompt", prompt.toUtf8()},
        {"n", QByteArray::number(n)},
        {"size", size.toUtf8()},
    };
    if (!quality.isEmpty()) {
        fields.emplace_back("quality", _relay_quality(quality).toUtf8());
    }
    if (!resolution.isEmpty()) {
        fields.emplace_back("resolution", resolution.toUtf8());
    }
    if (!aspect_ratio.isEmpty() || !image_size.isEmpty()) {
        Json image_config = Json::object();
        if (!image_size.isEmpty()) {
            image_config["imageSize"] = image_size.toStdString();
        }
        if (!aspect_ratio.isEmpty()) {
            image_config["aspectRatio"] = aspect_ratio.toStdString();
        }
        fields.emplace_back(
            "generationConfig",
            QByteArray::fromStdString(dump_request_json(Json{{"imageConfig", image_config}})));
    }

    // Parts a strict upstream refused are left out, now and for later calls.
    const auto leave_out = [&](const std::string& name) {
        fields.erase(std::remove_if(fields.begin(), fields.end(),
                                    [&](const auto& field) { return field.first == name.c_str(); }),
                     fields.end());
    };
    for (const std::string& name : _refused_members()) {
        leave_out(name);
    }

    QByteArray boundary;
    std::vector<QByteArray> chunks;
    const auto build_form = [&] {
        // The boundary must not occur inside any part, or the form would end early.
        qint64 stamp = QDateTime::currentMSecsSinceEpoch();
        const auto occurs = [&](const QByteArray& candidate) {
            return image_bytes.contains(candidate) ||
                   std::any_of(fields.begin(), fields.end(),
                               [&](const auto& field) { return field.second.contains(candidate); });
        };
        do {
            boundary = "----PavroAIBoundary" + QByteArray::number(stamp++);
        } while (occurs(boundary));

        chunks.clear();
        for (const auto& [name, value] : fields) {
            chunks.push_back("--" + boundary + "\r\nContent-Disposition: form-data; name=\"" +
                             name + "\"\r\n\r\n" + value + "\r\n");
        }
        chunks.push_back(
            "--" + boundary + "\r\nContent-Disposition: form-data; name=\"image\"; filename=\"" +
            quoted_file_name(file_name) + "\"\r\nContent-Type: " +
            media_type(file_name, QStringLiteral("application/octet-stream")).toUtf8() +
            "\r\n\r\n");
        chunks.push_back(image_bytes);
        chunks.push_back("\r\n--" + boundary + "--\r\n");
    };
    build_form();

    const QStringList candidates = _candidates(QStringLiteral("image_edit"), image_edit_path());
    AnswerSpool spool(output_dir());
    QStringList attempted;
    int rate_limit_waits = 0;
    for (qsizetype index = 0; index < candidates.size();) {
        Json answer;
        try {
            const AnswerSpoolScope lent(spool);
            answer = _multipart_once(candidates[index], chunks, boundary);
        } catch (const EndpointError& error) {
            std::vector<std::string> members;
            for (const auto& field : fields) {
                members.push_back(field.first.toStdString());
            }
            // The same path again, one part fewer each time.
            if (const auto refused = _refused_member(error, members)) {
                leave_out(*refused);
                build_form();
                continue;
            }
            // The same body goes to the same path again once the rate limit allows.
            if (const auto delay = rate_limit_delay(error, rate_limit_waits)) {
                _wait_for_rate_limit(*delay, ++rate_limit_waits);
                continue;
            }
            attempted << resolve_url(candidates[index]);
            if ((error.status() == 404 || error.status() == 405) && index + 1 < candidates.size()) {
                ++index;
                continue;
            }
            throw EndpointError(error.status(), error.url(), error.body(), attempted);
        }
        return _save_answer(answer, QStringLiteral("image_edit"),
                            output_stem.isEmpty() ? QString() : stem_of(output_stem), &spool);
    }
    throw OperationFailed(QStringLiteral("No endpoint candidates configured"));
}

// How the form maps onto the two other request styles:
//
// | Form     | "openai_chat"                         | "gemini"                                |
// |----------|---------------------------------------|-----------------------------------------|
// | 比例     | "image_config" "aspect_ratio"         | "imageConfig" "aspectRatio"             |
// | 质量     | "image_config" "image_size" (1K/2K/4K)| "imageConfig" "imageSize" (1K/2K/4K)    |
// | 尺寸     | not sent: the ratio and size name it  | not sent: the ratio and size name it    |
// | 数量 (n) | not sent: one message, its images     | not sent: one candidate, its images     |
//
// The quality is sent as the image size of these styles (the form offers
// 1K, 2K and 4K), never mapped to "standard"/"hd". A relay that refuses
// "image_config" or "generationConfig" has it left out (the request loop).
// The reference image of an edit goes in as a data-URL "image_url" part or
// as inline data; the answer is read in whichever shape it comes.
ImageResult APIClient::_image_by_adapter(const QString& model, const QString& prompt,
                                         const QString& image_path, const QString& aspect_ratio,
                                         const QString& image_size, const QString& output_stem) {
    std::optional<QByteArray> image_bytes;
    QString mime;
    if (!image_path.isEmpty()) {
        image_bytes = read_whole_file(image_path);
        mime = media_type(image_path, QStringLiteral("image/png"));
    }
    AnswerSpool spool(output_dir());
    const AnswerSpoolScope lent(spool);
    Json answer;
    if (image_adapter() == u"gemini") {
        Json parts = Json::array({Json{{"text", prompt.toStdString()}}});
        if (image_bytes) {
            Json inline_data = Json::object();
            inline_data["mimeType"] = mime.toStdString();
            inline_data["data"] = image_bytes->toBase64().toStdString();
            parts.push_back(Json{{"inlineData", std::move(inline_data)}});
        }
        Json config = Json::object();
        config["responseModalities"] = Json::array({"TEXT", "IMAGE"});
        Json image_config = Json::object();
        if (!aspect_ratio.isEmpty()) {
            image_config["aspectRatio"] = aspect_ratio.toStdString();
        }
        if (!image_size.isEmpty()) {
            image_config["imageSize"] = image_size.toUpper().toStdString();
        }
        if (!image_config.empty()) {
            config["imageConfig"] = std::move(image_config);
        }
        Json body = Json::object();
        body["contents"] = Json::array({Json{{"role", "user"}, {"parts", std::move(parts)}}});
        body["generationConfig"] = std::move(config);
        // The image path when it names the model, else the vision path when it
        // does (the relay's generate-content route), else Google's own.
        QString path = QStringLiteral("/v1beta/models/{model}:generateContent");
        for (const QString& configured : {this->image_path(), vision_path()}) {
            if (configured.contains(QStringLiteral("{model}"))) {
                path = configured;
                break;
            }
        }
        path.replace(QStringLiteral("{model}"),
                     QString::fromLatin1(QUrl::toPercentEncoding(model)));
        answer = request(path, body, QStringLiteral("POST"), default_timeout());
    } else {
        Json content = prompt.toStdString();
        if (image_bytes) {
            const std::string data_url =
                "data:" + mime.toStdString() + ";base64," + image_bytes->toBase64().toStdString();
            content =
                Json::array({Json{{"type", "text"}, {"text", prompt.toStdString()}},
                             Json{{"type", "image_url"}, {"image_url", Json{{"url", data_url}}}}});
        }
        Json body = Json::object();
        body["model"] = model.toStdString();
        body["messages"] = Json::array({Json{{"role", "user"}, {"content", std::move(content)}}});
        body["modalities"] = Json::array({"image", "text"});
        Json image_config = Json::object();
        if (!aspect_ratio.isEmpty()) {
            image_config["aspect_ratio"] = aspect_ratio.toStdString();
        }
        if (!image_size.isEmpty()) {
            image_config["image_size"] = image_size.toUpper().toStdString();
        }
        if (!image_config.empty()) {
            body["image_config"] = std::move(image_config);
        }
        answer = request(chat_path(), body, QStringLiteral("POST"), default_timeout(), {},
                         QStringLiteral("chat"));
    }
    if (image_path.isEmpty()) {
        return _save_answer(answer, QStringLiteral("image"), {}, &spool);
    }
    return _save_answer(answer, QStringLiteral("image_edit"),
                        output_stem.isEmpty() ? QString() : stem_of(output_stem), &spool);
}

Json APIClient::_multipart_once(const QString& candidate, const std::vector<QByteArray>& chunks,
                                const QByteArray& boundary, std::optional<int> timeout) const {
    const QString url = resolve_url(candidate);
    RequestHeaders headers;
    set_header(headers, QStringLiteral("Authorization"), QStringLiteral("Bearer ") + key());
    set_header(headers, QStringLiteral("Content-Type"),
               QStringLiteral("multipart/form-data; boundary=") + QString::fromLatin1(boundary));
    set_header(headers, QStringLiteral("User-Agent"), QString::fromLatin1(USER_AGENT));
    // Sent exactly as stored: the edit endpoint has always taken the key as a bearer.
    const Json& extras = extra_headers();
    for (auto it = extras.begin(); it != extras.end(); ++it) {
        set_header(headers, QString::fromStdString(it.key()),
                   QString::fromStdString(relay_text(it.value())));
    }

    HttpRequest request;
    request.method = "POST";
    request.url = url.toStdString();
    prepare_headers(request, headers, key(), _record_header_names());
    qsizetype total = 0;
    for (const QByteArray& chunk : chunks) {
        total += chunk.size();
    }
    request.body.reserve(static_cast<size_t>(total));
    for (const QByteArray& chunk : chunks) {
        request.body.append(chunk.constData(), static_cast<size_t>(chunk.size()));
    }
    request.timeout_seconds = timeout && *timeout != 0 ? *timeout : default_timeout();

    return exchange_for_answer(std::move(request), url, TransientFailure::AsIs,
                               current_answer_spool());
}

ImageResult APIClient::_save_answer(const Json& answer, const QString& prefix, const QString& stem,
                                    AnswerSpool* spool) {
    const AnswerImages found = find_answer_images(answer);
    Json usage = Json::object();
    for (const char* key : {"usage", "token_usage", "usageMetadata"}) {
        if (const Json& reported = json_member(answer, key); json_truthy(reported)) {
            usage = reported;
            break;
        }
    }
    {
        std::lock_guard lock(_state_mutex);
        _last_usage = usage.is_object() ? usage : Json::object();
    }
    if (found.images.empty() && !found.empty_data_list) {
        throw OperationFailed(no_image_message(found, answer));
    }

    const QString folder = output_dir();
    QStringList saved;
    for (const AnswerImage& image : found.images) {
        const int idx = image.number;
        const QString stamp = stem.isEmpty() ? microsecond_stamp() : QString();
        const QString number = QString::number(idx);
        // The suffix follows the type the answer names; ".png" when it names none.
        const QString suffix = u'.' + image_suffix(image.mime_type);
        const auto name_for = [&](int attempt) {
            const QString& base = stem.isEmpty() ? prefix : stem;
            QString tail = stem.isEmpty() ? u'_' + stamp + u'_' + number
                           : idx == 1     ? QString()
                                          : u'_' + number;
            // A taken name gets a counter: never overwrite another call's image.
            if (attempt > 0) {
                if (!stem.isEmpty() && idx == 1) {
                    tail = u'_' + number;
                }
                tail += u'_' + QString::number(attempt);
            }
            // The stem of a long input name gives way to the counters, so
            // that the image can always be saved.
            return fitted_name(base, tail + suffix);
        };

        if (!image.base64.empty()) {
            if (const auto spooled = spool ? spool->find(image.base64) : std::nullopt) {
                saved << spool->publish(*spooled, name_for);
            } else {
                saved << write_new_file(folder, name_for, decode_base64(image.base64));
            }
            continue;
        }
        const std::string_view address = image.address();
        try {
            // A data URL read as the answer arrived names its file by a marker.
            const std::size_t comma =
                is_data_url(address) ? address.find(',') : std::string_view::npos;
            if (const auto spooled = spool && comma != std::string_view::npos
                                         ? spool->find(address.substr(comma + 1))
                                         : std::nullopt) {
                saved << spool->publish(*spooled, name_for);
                continue;
            }
            if (is_data_url(address)) {
                saved << write_new_file(folder, name_for, decode_data_url(address));
            } else {
                saved << download_image(address, std::min(DOWNLOAD_TIMEOUT_CAP, default_timeout()),
                                        folder, name_for);
            }
        } catch (const std::exception& error) {
            throw OperationFailed(
                QStringLiteral("结果下载失败：%1：%2")
                    .arg(shown_address(address), QString::fromUtf8(error.what())));
        }
    }
    ImageResult result(saved, usage);
    result.shape = found.shape;
    return result;
}

}  // namespace pavro
