// Exceptions that carry the message shown to the user (UTF-8 in what()).
// Every failure of an operation is one of these; callers show what() as is.
#pragma once

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace pavro {

class OperationFailed : public std::runtime_error {
  public:
    explicit OperationFailed(const std::string& message)
        : std::runtime_error(without_nul(message)) {}
    explicit OperationFailed(const QString& message)
        : std::runtime_error(without_nul(message.toStdString())) {}
    QString message() const { return QString::fromUtf8(what()); }

  private:
    // what() ends at the first NUL, so a NUL from outside text (a relay's
    // error body, a page's charset) would cut off the rest of the message;
    // it is shown as U+FFFD instead.
    static std::string without_nul(std::string text) {
        for (std::size_t at = text.find('\0'); at != std::string::npos;
             at = text.find('\0', at + 3)) {
            text.replace(at, 1, "\xEF\xBF\xBD");
        }
        return text;
    }
};

// The relay answered with an HTTP error status. The four-line message (status
// line, URL, every URL tried, a hint on what to do) is built once here.
class EndpointError : public OperationFailed {
  public:
    EndpointError(int status, QString url, QString body, QStringList attempted = {});

    int status() const { return _status; }
    const QString& url() const { return _url; }
    const QString& body() const { return _body; }
    const QStringList& attempted() const { return _attempted; }

    // Whether the answer reads as the relay's rate limiting (429, or a detail
    // that says so in one of the usual phrases).
    static bool is_rate_limited(int status, const QString& detail);
    static QString compose_message(int status, const QString& url, const QString& body,
                                   const QStringList& attempted);
    // What the status line quotes of an error answer: the "error.message" of
    // a JSON error object when it has one, else the body as it came.
    static QString error_detail(const QString& body);
    // The last line of the message: what to do about this status.
    static QString hint_for(int status, const QString& detail);

  private:
    int _status;
    QString _url;
    QString _body;
    QStringList _attempted;
};

inline EndpointError::EndpointError(int status, QString url, QString body, QStringList attempted)
    : OperationFailed(compose_message(status, url, body, attempted)),
      _status(status),
      _url(std::move(url)),
      _body(std::move(body)),
      _attempted(std::move(attempted)) {
    if (_attempted.isEmpty()) {
        _attempted << _url;
    }
}

inline bool EndpointError::is_rate_limited(int status, const QString& detail) {
    if (status == 429) {
        return true;
    }
    // Relays behind Chinese gateways word it in Chinese as often as in English.
    static const char* const PHRASES[] = {"rate limit", "too many requests", "限流", "频率限制",
                                          "请求过于频繁"};
    const QString lowered = detail.toLower();
    for (const char* phrase : PHRASES) {
        if (lowered.contains(QString::fromUtf8(phrase))) {
            return true;
        }
    }
    return false;
}

inline QString EndpointError::error_detail(const QString& body) {
    // Relays wrap their reason in OpenAI's error object; the reason alone
    // is what a user can act on, the rest of the JSON only hides it.
    if (body.trimmed().startsWith(u'{')) {
        const QJsonDocument document = QJsonDocument::fromJson(body.toUtf8());
        const QJsonValue message = document.object().value(u"error").toObject().value(u"message");
        if (message.isString() && !message.toString().trimmed().isEmpty()) {
            return message.toString();
        }
    }
    return body;
}

inline QString EndpointError::hint_for(int status, const QString& detail) {
    // A gateway in front of the relay (Cloudflare's 524, a proxy's 504) gives
    // up on a long image call although the relay may still be working on it.
    if (status == 504 || status == 524) {
        return QStringLiteral(
            "修复提示：中转前面的网关等待超时，已断开连接（中转可能仍在生成）。"
            "请在中转设置中调长超时时间，或减少并发线程数后重试。");
    }
    if (is_rate_limited(status, detail)) {
        return QStringLiteral("修复提示：上游中转已返回频率限制，请稍后重试或切换中转。");
    }
    if (status == 401 || status == 403) {
        return QStringLiteral(
            "修复提示：中转拒绝了这个 API Key，或该 Key 没有调用此模型的权限；"
            "请检查 Key 是否填写完整、是否过期或余额不足。");
    }
    if (status >= 500 && status <= 599) {
        return QStringLiteral("修复提示：中转或其上游服务出现故障，请稍后重试，或切换到其他中转。");
    }
    return QStringLiteral(
        "修复提示：请在后台检查 endpoint 路径，或编辑 config/relays.json 后重新读取。");
}

inline QString EndpointError::compose_message(int status, const QString& url, const QString& body,
                                              const QStringList& attempted) {
    const QString source = error_detail(body);
    // Cut by characters, not UTF-16 units, so a cut never splits a surrogate pair.
    QString detail;
    int taken = 0;
    for (qsizetype i = 0; i < source.size() && taken < 500; ++taken) {
        const qsizetype width = source.at(i).isHighSurrogate() && i + 1 < source.size() ? 2 : 1;
        detail += source.mid(i, width);
        i += width;
    }
    detail = detail.trimmed();
    const QString tried = (attempted.isEmpty() ? QStringList{url} : attempted).join(u"; ");
    return QStringLiteral("HTTP %1 at %2: %3\n请求地址：%2\n尝试地址：%4\n%5")
        .arg(QString::number(status), url, detail, tried, hint_for(status, detail));
}

// One exchange with the relay timed out, or its connection was refused, reset
// or aborted: worth one more attempt. `cause` is the connection layer's failure.
class RequestTimeout : public OperationFailed {
  public:
    RequestTimeout(QString url, std::exception_ptr cause)
        : OperationFailed(QStringLiteral("Request timed out at %1").arg(url)),
          _url(std::move(url)),
          _cause(std::move(cause)) {}

    const QString& url() const { return _url; }
    const std::exception_ptr& cause() const { return _cause; }

  private:
    QString _url;
    std::exception_ptr _cause;
};

// The message for a relay that refused the connection: its host (and port
// when the address names one), which is what a user checks first.
inline QString unreachable_relay_message(const QString& url) {
    const QUrl parsed(url);
    QString host = parsed.host().isEmpty() ? url : parsed.host();
    if (!parsed.host().isEmpty() && parsed.port() != -1) {
        host += u':' + QString::number(parsed.port());
    }
    return QStringLiteral("无法连接到中转：%1").arg(host);
}

}  // namespace pavro
