// The relay dialog's checks of a relay as typed; see relay_checks.h.
#include "desktop_app/shell/relay_checks.h"

#include "backend/backend.h"
#include "backend/errors.h"

#include <QElapsedTimer>
#include <QImageReader>
#include <QTemporaryDir>
#include <QUrl>

#include <exception>
#include <memory>
#include <optional>

namespace pavro {

namespace {

// Small and plain, so that any image model makes it and a refusal for its
// content is unlikely.
const QString TRIAL_PROMPT = QStringLiteral("白色背景上的一个红苹果，简洁的产品照片");

// An EndpointError means that the relay did answer, with an HTTP status. Other errors are told
// apart by how their message begins, so the prefixes here must stay in step with the wording of
// whatever throws them; a message that matches none of them is reported as an answer that was not
// understood.
QString failure_text(const std::exception& error, const QString& url) {
    const QString message = QString::fromUtf8(error.what());
    if (const auto* answer = dynamic_cast<const EndpointError*>(&error)) {
        if (answer->status() == 401 || answer->status() == 403) {
            // The message is filled in last. Put in earlier, a "%2" inside it would be taken for a
            // place to fill.
            return QStringLiteral(
                       "密钥被拒绝（HTTP %1）：中转不接受这个 API Key，或它没有权限。\n%2")
                .arg(answer->status())
                .arg(message);
        }
        return QStringLiteral("中转返回错误（HTTP %1）：\n%2").arg(answer->status()).arg(message);
    }
    // This message is already a full sentence for the user, so it is passed on unchanged.
    if (message.startsWith(QStringLiteral("无法连接到中转"))) {
        return message;
    }
    // Not answered at all: a time-out, a name that does not resolve, TLS.
    if (message.startsWith(QStringLiteral("请求超时")) ||
        message.startsWith(QStringLiteral("Connection failed"))) {
        return unreachable_relay_message(url) + u'\n' + message;
    }
    return QStringLiteral("中转的回答无法识别：%1").arg(message);
}

}  // namespace

QString relay_display_name(const RelayRecord& relay) {
    const QString name = relay_field(relay, "name");
    // The mark belongs to the display only; the record keeps the bare name.
    return is_placeholder_relay(relay) ? name + PLACEHOLDER_MARK : name;
}

// The first test that fails decides the message, so the order goes from the plainest mistake to
// the finest: "host/v1" has no scheme and stops at the scheme test, before its missing host is
// looked at.
QString relay_address_problem(const QString& url) {
    const QString text = url.trimmed();
    if (text.isEmpty()) {
        return QStringLiteral("接口地址为空");
    }
    // Strict mode makes the parser refuse bad characters where the tolerant mode would quietly
    // repair them.
    const QUrl parsed(text, QUrl::StrictMode);
    const QString scheme = parsed.scheme().toLower();
    if (scheme != u"http" && scheme != u"https") {
        return QStringLiteral("接口地址必须以 http:// 或 https:// 开头：%1").arg(text);
    }
    if (!parsed.isValid() || text.contains(u' ')) {
        return QStringLiteral("接口地址含有不允许的字符：%1").arg(text);
    }
    if (parsed.host().isEmpty()) {
        return QStringLiteral("接口地址缺少主机名（例如 https://中转域名/v1）：%1").arg(text);
    }
    return {};
}

// `ok` stays false until the last step, so each early return only has to set the text. An
// exception from making the client or from the call becomes a verdict too.
ConnectionVerdict check_connection(const RelayRecord& relay, const QString& key,
                                   const QStringList& models, const QString& scratch_dir) {
    const QString url = relay_field(relay, "base_url");
    ConnectionVerdict verdict;
    nlohmann::ordered_json answer;
    try {
        const std::unique_ptr<APIClient> client =
            backend().api_client(relay, key, scratch_dir, std::nullopt);
        answer = client->test();
    } catch (const std::exception& e) {
        verdict.text = failure_text(e, url);
        return verdict;
    }
    // find is called on an object only. For any other answer the test below stops at is_object,
    // before `data` is compared or followed.
    const auto data = answer.is_object() ? answer.find("data") : answer.end();
    if (!answer.is_object() || data == answer.end() || !data->is_array()) {
        verdict.text =
            QStringLiteral("中转的回答不是模型列表（缺少 \"data\" 列表），请检查接口地址。");
        return verdict;
    }
    QStringList ids;
    for (const nlohmann::ordered_json& item : *data) {
        // Entries without an "id" are passed over here but still count in data->size(), so a list
        // of five with four ids is reported as five.
        if (item.is_object() && item.contains("id")) {
            ids << QString::fromStdString(relay_text(item.at("id")));
        }
    }
    // An empty list says nothing about the models: many relays list none.
    QStringList missing;
    // Empty names and repeats are left out: with ids a and b, the models a, c, "", c give just c
    // as missing.
    for (const QString& model : models) {
        if (!ids.isEmpty() && !model.isEmpty() && !ids.contains(model) &&
            !missing.contains(model)) {
            missing << model;
        }
    }
    if (!missing.isEmpty()) {
        verdict.text =
            QStringLiteral(
                "模型不存在：中转的模型列表（共 %1 个）里没有 %2。请填写中转提供的模型名。")
                .arg(data->size())
                .arg(missing.join(QStringLiteral("、")));
        return verdict;
    }
    verdict.ok = true;
    verdict.text = QStringLiteral("连接成功，发现 %1 个模型").arg(data->size());
    return verdict;
}

ImageTrial try_one_image(const RelayRecord& relay, const QString& key, const QString& model) {
    ImageTrial trial;
    // The folder is removed when this function returns, so the image has to be read into memory
    // before then. The trial carries the thumbnail and no path.
    QTemporaryDir folder;
    if (!folder.isValid()) {
        trial.reason = QStringLiteral("无法创建临时文件夹：%1").arg(folder.errorString());
        return trial;
    }
    QElapsedTimer clock;
    clock.start();
    try {
        const std::unique_ptr<APIClient> client =
            backend().api_client(relay, key, folder.path(), std::nullopt);
        // The images API takes a size; chat and Gemini styles take a ratio
        // and their smallest size class.
        const bool images_api = client->image_adapter() == u"openai_images";
        const ImageResult result =
            images_api ? client->image(model, TRIAL_PROMPT, 1, QStringLiteral("1024x1024"))
                       : client->image(model, TRIAL_PROMPT, 1, QStringLiteral("1024x1024"), {}, {},
                                       QStringLiteral("1:1"), QStringLiteral("1K"));
        // Taken before the file is decoded, so the time covers the client and its call but not the
        // making of the thumbnail.
        trial.elapsed_ms = clock.elapsed();
        trial.shape = result.shape;
        if (result.empty()) {
            trial.reason = QStringLiteral("中转回答了一个空的图片列表（没有生成图片）");
            return trial;
        }
        QImageReader reader(result[0]);
        // Turns the picture as its orientation tag says, so that size and thumbnail match what a
        // viewer shows.
        reader.setAutoTransform(true);
        const QImage image = reader.read();
        if (image.isNull()) {
            trial.reason = QStringLiteral("中转返回的图片无法打开：%1").arg(reader.errorString());
            return trial;
        }
        trial.size = image.size();
        // The longer side becomes THUMBNAIL_EDGE: 1536×1024 gives 96×64. A picture smaller than
        // that is enlarged.
        trial.thumbnail = image.scaled(THUMBNAIL_EDGE, THUMBNAIL_EDGE, Qt::KeepAspectRatio,
                                       Qt::SmoothTransformation);
        trial.ok = true;
    } catch (const std::exception& e) {
        trial.elapsed_ms = clock.elapsed();
        trial.reason = failure_text(e, relay_field(relay, "base_url"));
    }
    return trial;
}

QString describe_trial(const ImageTrial& trial) {
    // Milliseconds to seconds with one decimal: 12340 becomes "12.3".
    const QString seconds = QString::number(static_cast<double>(trial.elapsed_ms) / 1000.0, 'f', 1);
    if (!trial.ok) {
        // Both values go in with one call, so percent signs in the reason are not taken for places
        // to fill.
        return QStringLiteral("生图失败（用时 %1 秒）：%2").arg(seconds, trial.reason);
    }
    return QStringLiteral("生图成功：用时 %1 秒，图片 %2×%3，图片位置：%4")
        .arg(seconds)
        .arg(trial.size.width())
        .arg(trial.size.height())
        .arg(trial.shape);
}

}  // namespace pavro
