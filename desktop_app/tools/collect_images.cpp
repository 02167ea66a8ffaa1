// The image collection job: page request and decoding, the download pool and
// the completion loop that reports each image as it finishes.
#include "desktop_app/tools/collect_images.h"

#include "backend/backend.h"
#include "backend/errors.h"
#include "desktop_app/tools/tool_support.h"
#include "backend/http.h"
#include "desktop_app/jobs/job_errors.h"
#include "desktop_app/jobs/worker_pool.h"
#include "desktop_app/tools/image_urls.h"
#include "desktop_app/tools/web_address.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringDecoder>

#include <algorithm>
#include <limits>

namespace pavro {
namespace {

const std::string PAGE_USER_AGENT = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) PavroAI/1.0";
const std::string PAGE_ACCEPT = "text/html,application/xhtml+xml";
const std::string IMAGE_USER_AGENT = "Mozilla/5.0";
constexpr long long DEFAULT_LIMIT = 100;
constexpr long long DEFAULT_WORKERS = 10;
constexpr long long MAX_WORKERS = 30;
const QStringList IMAGE_SUFFIXES = {QStringLiteral(".jpg"), QStringLiteral(".jpeg"),
                                    QStringLiteral(".png"), QStringLiteral(".webp"),
                                    QStringLiteral(".gif"), QStringLiteral(".avif")};

// A decimal whole number with an optional sign; one too large for 64 bits is
// held at the nearest end, which every caller clamps anyway.
std::optional<long long> whole_number(const QString& text) {
    static const QRegularExpression FORM(QStringLiteral(R"(\A[+-]?[0-9]+\z)"));
    if (!FORM.match(text).hasMatch())
        return std::nullopt;
    bool ok = false;
    const long long value = text.toLongLong(&ok);
    if (ok)
        return value;
    return text.startsWith(u'-') ? std::numeric_limits<long long>::min()
                                 : std::numeric_limits<long long>::max();
}

long long read_limit(const QString& text) {
    if (text.isEmpty())
        return DEFAULT_LIMIT;
    const std::optional<long long> value = whole_number(text);
    if (!value)
        throw OperationFailed(QStringLiteral("最大数量必须是整数"));
    return std::max(1LL, *value);
}

long long read_workers(const QString& text) {
    if (text.isEmpty())
        return DEFAULT_WORKERS;
    const std::optional<long long> value = whole_number(text);
    if (!value)
        throw OperationFailed(QStringLiteral("线程数必须是数字"));
    return std::clamp(*value, 1LL, MAX_WORKERS);
}

QString mebibytes(std::size_t bytes) {
    return QStringLiteral("%1 MiB").arg(bytes >> 20);
}

}  // namespace

QString charset_of(const QString& content_type) {
    const QStringList parts = content_type.split(u';');
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QString parameter = parts.at(i).trimmed();
        if (!parameter.startsWith(u"charset", Qt::CaseInsensitive))
            continue;
        const QString rest = parameter.mid(7).trimmed();
        if (!rest.startsWith(u'='))
            continue;
        QString value = rest.mid(1).trimmed();
        if (value.size() >= 2 && (value.startsWith(u'"') || value.startsWith(u'\'')) &&
            value.endsWith(value.at(0)))
            value = value.mid(1, value.size() - 2).trimmed();
        return value;
    }
    return {};
}

QString decode_page(const std::string& body, const QString& content_type) {
    const QString charset = charset_of(content_type);
    QString name = charset.isEmpty() ? QStringLiteral("UTF-8") : charset;
    // Pages labelled GB2312 routinely carry GBK characters; GBK reads both.
    static const QStringList GB2312_LABELS = {
        QStringLiteral("gb2312"), QStringLiteral("gb_2312-80"), QStringLiteral("csgb2312"),
        QStringLiteral("euc-cn"), QStringLiteral("x-gbk")};
    if (GB2312_LABELS.contains(name.toLower()))
        name = QStringLiteral("GBK");
    QStringDecoder decoder(name.toLatin1().constData());
    if (!decoder.isValid())
        throw OperationFailed(QStringLiteral("页面编码不受支持：%1").arg(charset));
    QString text = decoder.decode(QByteArrayView(body.data(), static_cast<qsizetype>(body.size())));
    // Bytes that do not decode are dropped rather than shown as U+FFFD.
    text.remove(QChar(QChar::ReplacementCharacter));
    return text;
}

namespace {

HttpResponse fetch(const QString& address, HttpHeaders headers, std::size_t limit,
                   const QString& too_large) {
    HttpRequest request;
    request.url = address.toStdString();
    request.headers = std::move(headers);
    request.timeout_seconds = COLLECT_TIMEOUT_SECONDS;
    request.max_body_bytes = limit;
    HttpResponse response;
    try {
        response = http_exchange(request);
    } catch (const BodyTooLarge&) {
        throw OperationFailed(QStringLiteral("%1：超过 %2").arg(too_large, mebibytes(limit)));
    }
    if (!http_success(response.status))
        throw OperationFailed(QStringLiteral("HTTP %1 at %2").arg(response.status).arg(address));
    return response;
}

// The suffix of the last path segment when it is one of the image suffixes,
// ".jpg" otherwise.
QString image_suffix(const QString& address) {
    const QString path = address_path(address);
    const QString segment = path.mid(path.lastIndexOf(u'/') + 1);
    const qsizetype dot = segment.lastIndexOf(u'.');
    if (dot > 0 && dot < segment.size() - 1) {
        const QString suffix = segment.mid(dot).toLower();
        if (IMAGE_SUFFIXES.contains(suffix))
            return suffix;
    }
    return QStringLiteral(".jpg");
}

// Writes `body` as collect_{nnnn}{suffix}; an image of an earlier run under
// that name is kept and this one takes the first free collect_{nnnn}_{k}.
QString save_image(const QString& out, qsizetype index, const QString& suffix,
                   const std::string& body) {
    const QString stem =
        QStringLiteral("collect_") + QString::number(index + 1).rightJustified(4, u'0');
    for (qsizetype k = 0;; ++k) {
        const QString name = k == 0
                                 ? stem + suffix
                                 : QStringLiteral("%1_%2%3").arg(stem, QString::number(k), suffix);
        const QString path = QDir(out).filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            const QFileInfo info(path);
            if (info.exists() || info.isSymLink())
                continue;
            throw OperationFailed(QStringLiteral("无法写入文件 %1：%2")
                                      .arg(QDir::toNativeSeparators(path), file.errorString()));
        }
        const qint64 size = static_cast<qint64>(body.size());
        if (file.write(body.data(), size) != size || !file.flush()) {
            const QString reason = file.errorString();
            file.close();
            file.remove();
            throw OperationFailed(
                QStringLiteral("无法写入文件 %1：%2").arg(QDir::toNativeSeparators(path), reason));
        }
        file.close();
        return path;
    }
}

struct DownloadSetup {
    JobContext* job;
    QString out;
    std::string referer;
};

QString download(const DownloadSetup& setup, qsizetype index, const QString& address) {
    setup.job->checkpoint();
    // The address was percent-decoded for comparison; the request needs it
    // escaped again, or names with spaces and Chinese text could not be sent.
    const HttpResponse response =
        fetch(encode_for_request(address, true),
              {{"User-Agent", IMAGE_USER_AGENT}, {"Referer", setup.referer}}, COLLECT_IMAGE_LIMIT,
              QStringLiteral("图片过大"));
    if (response.body.empty())
        throw OperationFailed(QStringLiteral("响应为空"));
    const QString content_type = QString::fromStdString(response.content_type).toLower();
    if (!content_type.isEmpty() && !content_type.startsWith(u"image/") &&
        content_type != u"application/octet-stream")
        throw OperationFailed(QStringLiteral("响应类型不是图片：%1").arg(content_type));
    return save_image(setup.out, index, image_suffix(address), response.body);
}


}  // namespace

QString collect_images(JobContext& job, const FieldValues& vals) {
    const QString platform = job.job_module();
    const QString src = backend().build_collect_url(platform, vals.value(QStringLiteral("source")));

    const QString output = vals.value(QStringLiteral("output")).trimmed();
    const QString out = output.isEmpty() ? job.output_dir() : output;
    if (!QDir().mkpath(out))
        throw OperationFailed(
            QStringLiteral("无法创建输出文件夹：%1").arg(QDir::toNativeSeparators(out)));

    const long long limit = read_limit(vals.value(QStringLiteral("count")).trimmed());
    const long long workers = read_workers(vals.value(QStringLiteral("threads")).trimmed());

    if (!is_web_address(src))
        return job.demo(QStringLiteral("图片采集"));

    const std::string page_address = encode_for_request(src, false).toStdString();
    HttpResponse page;
    try {
        page = fetch(QString::fromStdString(page_address),
                     {{"User-Agent", PAGE_USER_AGENT}, {"Accept", PAGE_ACCEPT}}, COLLECT_PAGE_LIMIT,
                     QStringLiteral("页面过大"));
    } catch (const OperationFailed& e) {
        throw OperationFailed(QStringLiteral("页面请求失败：%1").arg(e.message()));
    }
    QStringList addresses;
    {
        const QString html = decode_page(page.body, QString::fromStdString(page.content_type));
        page.body = std::string();
        addresses = _extract_image_urls(html, src, platform);
    }
    if (static_cast<long long>(addresses.size()) > limit)
        addresses.resize(static_cast<qsizetype>(limit));
    if (addresses.isEmpty())
        throw OperationFailed(
            QStringLiteral("页面未发现可下载图片，请确认页面公开提供图片源或改用具体页面地址"));

    const qsizetype n = addresses.size();
    job.log(QStringLiteral("开始采集：平台=%1，尺寸=大图/原图，数量=%2，并发=%3")
                .arg(platform, QString::number(n), QString::number(workers)));

    const DownloadSetup setup{&job, out, page_address};
    long long ok = 0;
    long long failed = 0;
    {
        WorkerPool<QString> pool("pavro-collect",
                                 static_cast<std::size_t>(std::min<long long>(workers, n)));
        for (qsizetype i = 0; i < n; ++i)
            pool.submit(
                [&setup, i, address = addresses.at(i)] { return download(setup, i, address); });

        qsizetype done = 0;
        while (std::optional<WorkerPool<QString>::Completed> completed = pool.next_completed()) {
            ++done;
            const qsizetype number = static_cast<qsizetype>(completed->index) + 1;
            if (completed->value) {
                ++ok;
                job.log(QStringLiteral("采集成功 #%1：%2")
                            .arg(number)
                            .arg(QFileInfo(*completed->value).fileName()));
            } else {
                ++failed;
                const QString message = completed->cancelled ? QStringLiteral("任务已停止")
                                                             : error_message(completed->error);
                job.log(QStringLiteral("采集失败 #%1：%2").arg(number).arg(message));
            }
            const double fraction = static_cast<double>(done) / static_cast<double>(n);
            job.ui_status(QStringLiteral("采集 %1/%2，并发 %3").arg(done).arg(n).arg(workers),
                          static_cast<int>(fraction * 95.0));
        }
    }
    return QStringLiteral("采集完成：成功下载 %1 张，保存到 %2；失败 %3 张")
        .arg(QString::number(ok), QDir::toNativeSeparators(QDir::cleanPath(out)),
             QString::number(failed));
}

}  // namespace pavro
