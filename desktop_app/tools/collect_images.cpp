// The image collection job: page request and decoding, the download pool and
// the completion loop that reports each image as it finishes.
#include "desktop_app/tools/collect_images.h"

#include "backend/backend.h"
#include "backend/errors.h"
#include "backend/file_io.h"
#include "backend/http.h"
#include "desktop_app/jobs/job_errors.h"
#include "desktop_app/jobs/worker_pool.h"
#include "desktop_app/tools/collect_archive.h"
#include "desktop_app/tools/image_urls.h"
#include "desktop_app/tools/page_charset.h"
#include "desktop_app/tools/tool_support.h"
#include "desktop_app/tools/web_address.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <atomic>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

namespace pavro {
namespace {

const std::string PAGE_USER_AGENT = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) PavroAI/1.0";
const std::string PAGE_ACCEPT = "text/html,application/xhtml+xml";
const std::string IMAGE_USER_AGENT = "Mozilla/5.0";
constexpr long long DEFAULT_LIMIT = 100;
constexpr long long DEFAULT_WORKERS = 10;
constexpr long long MAX_WORKERS = 30;
// The suffixes a downloaded image keeps; any other address is saved as ".jpg".
const QStringList DOWNLOAD_SUFFIXES = {QStringLiteral(".jpg"), QStringLiteral(".jpeg"),
                                       QStringLiteral(".png"), QStringLiteral(".webp"),
                                       QStringLiteral(".gif"), QStringLiteral(".avif")};

long long read_limit(const QString& text) {
    if (text.isEmpty()) {
        return DEFAULT_LIMIT;
    }
    const std::optional<long long> value = whole_number(text);
    if (!value) {
        throw OperationFailed(QStringLiteral("最大数量必须是整数"));
    }
    return std::max(1LL, *value);
}

long long read_workers(const QString& text) {
    if (text.isEmpty()) {
        return DEFAULT_WORKERS;
    }
    const std::optional<long long> value = whole_number(text);
    if (!value) {
        throw OperationFailed(QStringLiteral("线程数必须是数字"));
    }
    return std::clamp(*value, 1LL, MAX_WORKERS);
}

QString mebibytes(std::size_t bytes) {
    return QStringLiteral("%1 MiB").arg(bytes >> 20);
}

// The collection log is read by the user: a failed connection is told in
// Chinese by its kind. Only a failure of no known kind names the connection
// layer's own description, the one detail that can tell what went wrong.
QString connection_failure(const HttpFailure& failure) {
    const QString url = QString::fromStdString(failure.url());
    switch (failure.kind()) {
        case HttpFailure::Kind::Timeout:
            return QStringLiteral("请求超时：%1（%2 秒内没有收到数据）")
                .arg(url)
                .arg(COLLECT_TIMEOUT_SECONDS);
        case HttpFailure::Kind::Refused:
            return QStringLiteral("连接被拒绝：%1").arg(url);
        case HttpFailure::Kind::Reset:
            return QStringLiteral("连接被对方断开：%1").arg(url);
        case HttpFailure::Kind::Aborted:
            return QStringLiteral("连接中断：%1").arg(url);
        case HttpFailure::Kind::Other:
            break;
    }
    return QStringLiteral("无法访问 %1：%2").arg(url, QString::fromStdString(failure.reason()));
}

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
    } catch (const HttpFailure& failure) {
        throw OperationFailed(connection_failure(failure));
    }
    if (!http_success(response.status)) {
        throw OperationFailed(QStringLiteral("HTTP %1 at %2").arg(response.status).arg(address));
    }
    return response;
}

// The suffix of the last path segment, decoded, when it is one of the image
// suffixes, ".jpg" otherwise. The path is cut from the address as sent: in
// its decoded form an escaped "#" or "?" would end the path early.
QString image_suffix(const QString& request) {
    const QString path = address_path(request);
    const QString segment = percent_decode(path.mid(path.lastIndexOf(u'/') + 1));
    const QString suffix = file_suffix(segment).toLower();
    return DOWNLOAD_SUFFIXES.contains(suffix) ? suffix : QStringLiteral(".jpg");
}

// Where the download threads publish their images. The publication and its
// journal line happen under one lock, so that the journal's lines follow the
// order of the publications.
struct Publisher {
    Publisher(JobContext& job_context, QString folder, std::string page,
              std::optional<FolderImages> held_images)
        : job(&job_context),
          out(std::move(folder)),
          referer(std::move(page)),
          held(std::move(held_images)),
          journal(out) {}

    JobContext* job;
    QString out;
    std::string referer;
    // The images the folder held when the run began, set when saved images
    // are skipped: what an earlier run saved but could not note.
    const std::optional<FolderImages> held;
    CollectJournal journal;
    std::mutex mutex;
    std::atomic<bool> journal_failed{false};
};

// A finished download: the file it saved, or the file of the folder that
// already held its bytes.
struct Saved {
    QString name;
    bool existed = false;
};

// Writes `body` as collect_{nnnn}{suffix} with {nnnn} = `number`; should an
// entry of that name exist, this one takes the first free collect_{nnnn}_{k}.
// The bytes are written whole to a temporary file and only then published
// under a name that must still be free, so a killed or failed write leaves
// no empty or truncated image that a later run would take for a whole one.
// The journal line follows the publication at once.
Saved save_image(Publisher& publisher, long long number, const QString& suffix,
                 const QString& request, const std::string& body) {
    const QString stem =
        QStringLiteral("collect_") + QString::number(number).rightJustified(4, u'0');
    const auto name_for = [&stem, &suffix](int k) {
        return k == 0 ? stem + suffix
                      : QStringLiteral("%1_%2%3").arg(stem, QString::number(k), suffix);
    };
    const QByteArrayView bytes(body.data(), static_cast<qsizetype>(body.size()));
    if (publisher.held) {
        if (QString same = publisher.held->find(bytes); !same.isEmpty()) {
            return {same, true};
        }
    }
    AtomicFile file(QDir(publisher.out).filePath(name_for(0)), AtomicFile::Mode::New);
    file.write(bytes);
    file.flush();
    QString name;
    {
        std::lock_guard lock(publisher.mutex);
        name = QFileInfo(file.commit_new(name_for)).fileName();
        try {
            publisher.journal.append(name, request);
        } catch (const OperationFailed& e) {
            if (!publisher.journal_failed.exchange(true)) {
                publisher.job->log(QStringLiteral("采集记录保存失败：%1").arg(e.message()));
            }
        }
    }
    publisher.journal.sync();
    return {name, false};
}

Saved download(Publisher& publisher, long long number, const ImageAddress& address) {
    publisher.job->checkpoint();
    const JobItem item = publisher.job->item_started(address.decoded);
    const HttpResponse response =
        fetch(address.request, {{"User-Agent", IMAGE_USER_AGENT}, {"Referer", publisher.referer}},
              COLLECT_IMAGE_LIMIT, QStringLiteral("图片过大"));
    if (response.body.empty()) {
        throw OperationFailed(QStringLiteral("响应为空"));
    }
    const QString content_type = QString::fromStdString(response.content_type).toLower();
    if (!content_type.isEmpty() && !content_type.startsWith(u"image/") &&
        content_type != u"application/octet-stream") {
        throw OperationFailed(QStringLiteral("响应类型不是图片：%1").arg(content_type));
    }
    const Saved saved = save_image(publisher, number, image_suffix(address.request),
                                   address.request, response.body);
    if (!saved.existed) {
        publisher.job->image_written(QDir(publisher.out).filePath(saved.name));
    }
    return saved;
}

// The download list of a job: the addresses, the place of each in the
// page's list (its "#n" in the log) and, for a retry, the number each file
// was to get in the run that failed it.
struct DownloadList {
    QList<ImageAddress> addresses;
    QList<qsizetype> positions;
    QList<long long> numbers;  // empty for an ordinary job
};

// A failed download as a retry reads it back: "{position} {number}
// {address as sent}" (an address as sent holds no blank).
QString retry_item(qsizetype position, long long number, const QString& request) {
    return QStringLiteral("%1 %2 %3").arg(position).arg(number).arg(request);
}

// The downloads a retry names, in its order; items that do not read back
// are left out.
DownloadList retried_downloads(const QStringList& items) {
    DownloadList list;
    for (const QString& item : items) {
        const std::optional<long long> position = whole_number(item.section(u' ', 0, 0));
        const std::optional<long long> number = whole_number(item.section(u' ', 1, 1));
        const QString request = item.section(u' ', 2);
        if (!position || !number || *position < 1 || *number < 1 || !is_web_address(request)) {
            continue;
        }
        list.addresses.append({request, percent_decode(request)});
        list.positions.append(static_cast<qsizetype>(*position));
        list.numbers.append(*number);
    }
    return list;
}

struct Planned {
    qsizetype index;  // position in the download list
    long long number;
};

// The downloads to run, in list order, with the number of each file. With
// `skip_saved` an entry whose image the folder already holds is logged and
// counted in `skipped` instead, and new files are numbered after the highest
// collect_{n} of the folder; without it entry i is numbered i+1. A retry's
// entries keep the numbers they were given when they failed.
std::vector<Planned> plan_downloads(JobContext& job, const DownloadList& list,
                                    const CollectArchive& archive, const QString& out,
                                    bool skip_saved, long long& skipped) {
    std::vector<Planned> plan;
    long long last_number = skip_saved ? highest_collect_number(out) : 0;
    const bool retry = !list.numbers.isEmpty();
    for (qsizetype i = 0; i < list.addresses.size(); ++i) {
        if (!skip_saved) {
            plan.push_back({i, retry ? list.numbers.at(i) : static_cast<long long>(i) + 1});
            continue;
        }
        const QString saved = archive.saved_file(list.addresses.at(i).decoded);
        if (saved.isEmpty()) {
            plan.push_back({i, retry ? list.numbers.at(i) : ++last_number});
            continue;
        }
        ++skipped;
        job.log(QStringLiteral("已存在，跳过 #%1：%2").arg(list.positions.at(i)).arg(saved));
    }
    return plan;
}

// A record that cannot be written costs the next run its skipping, never
// this run its images.
void save_archive(JobContext& job, CollectArchive& archive) {
    try {
        archive.save();
    } catch (const OperationFailed& e) {
        job.log(QStringLiteral("采集记录保存失败：%1").arg(e.message()));
    }
}

bool stopped_by_user(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const JobInterrupted&) {
        return true;
    } catch (...) {
        return false;
    }
}

struct Tally {
    long long ok = 0;
    long long failed = 0;      // stopped ones included
    long long stopped = 0;     // not begun when the user stopped the job
    long long skipped = 0;     // recognised by their bytes after the download
    QStringList failed_names;  // "#{position} {address}" of each failure but the stopped
};

// Runs the planned downloads in a pool and, on this thread, logs and reports
// each as it finishes (`done` counts on from the entries already settled) and
// records the saved ones in `archive`; the journal has noted each already.
Tally run_downloads(Publisher& publisher, const DownloadList& list,
                    const std::vector<Planned>& plan, long long workers, CollectArchive& archive,
                    const std::function<void(qsizetype)>& report, qsizetype done) {
    JobContext& job = *publisher.job;
    const QList<ImageAddress>& addresses = list.addresses;
    Tally tally;
    run_completion_loop<Saved>(
        "pavro-collect", static_cast<std::size_t>(workers), plan.size(),
        [&publisher, &plan, &addresses](std::size_t k) {
            return download(publisher, plan[k].number, addresses.at(plan[k].index));
        },
        [&](CompletedBatch<Saved>& batch, WorkerPool<Saved>&) {
            for (WorkerPool<Saved>::Completed& completed : batch) {
                ++done;
                const qsizetype index = plan[completed.index].index;
                const qsizetype position = list.positions.at(index);
                if (completed.value) {
                    const Saved& saved = *completed.value;
                    if (saved.existed) {
                        ++tally.skipped;
                        job.log(
                            QStringLiteral("已存在，跳过 #%1：%2").arg(position).arg(saved.name));
                    } else {
                        ++tally.ok;
                        job.log(QStringLiteral("采集成功 #%1：%2").arg(position).arg(saved.name));
                    }
                    archive.record(addresses.at(index).request, saved.name);
                } else {
                    ++tally.failed;
                    const bool stopped = completed.cancelled || stopped_by_user(completed.error);
                    const QString message = completed.cancelled ? QStringLiteral("任务已停止")
                                                                : error_message(completed.error);
                    job.log(QStringLiteral("采集失败 #%1：%2").arg(position).arg(message));
                    // What the user's stop left undone is no failure of its
                    // image: a retry is for the images that went wrong.
                    if (stopped) {
                        ++tally.stopped;
                    } else {
                        job.item_failed(retry_item(position, plan[completed.index].number,
                                                   addresses.at(index).request));
                        tally.failed_names.append(QStringLiteral("#%1 %2").arg(position).arg(
                            addresses.at(index).decoded));
                    }
                }
                report(done);
            }
        });
    return tally;
}

// The images the page at `page_address` shows, at most `limit` of them.
QList<ImageAddress> page_images(const std::string& page_address, const QString& src,
                                const QString& platform, long long limit) {
    HttpResponse page;
    try {
        page = fetch(QString::fromStdString(page_address),
                     {{"User-Agent", PAGE_USER_AGENT}, {"Accept", PAGE_ACCEPT}}, COLLECT_PAGE_LIMIT,
                     QStringLiteral("页面过大"));
    } catch (const OperationFailed& e) {
        throw OperationFailed(QStringLiteral("页面请求失败：%1").arg(e.message()));
    }
    QList<ImageAddress> addresses;
    {
        const QString html = decode_page(page.body, QString::fromStdString(page.content_type));
        page.body = std::string();
        addresses = _extract_image_urls(html, src, platform);
    }
    if (static_cast<long long>(addresses.size()) > limit) {
        addresses.resize(static_cast<qsizetype>(limit));
    }
    if (addresses.isEmpty()) {
        throw OperationFailed(
            QStringLiteral("页面未发现可下载图片，请确认页面公开提供图片源或改用具体页面地址"));
    }
    return addresses;
}

}  // namespace

QString collect_images(JobContext& job, const FieldValues& vals) {
    const QString platform = job.job_module();
    const QString src = backend().build_collect_url(platform, vals.value(QStringLiteral("source")));

    const QString output = vals.value(QStringLiteral("output")).trimmed();
    const QString out = output.isEmpty() ? job.output_dir() : output;
    make_output_folder(out);

    const long long limit = read_limit(vals.value(QStringLiteral("count")).trimmed());
    const long long workers = read_workers(vals.value(QStringLiteral("threads")).trimmed());

    if (!is_web_address(src)) {
        return job.demo(QStringLiteral("图片采集"));
    }

    const std::string page_address = encode_for_request(src).toStdString();
    const QStringList retry = job.retry_items();
    // A retry fetches exactly the images that failed, from the addresses the
    // earlier run found, without asking the page again: it may list other
    // images by now.
    DownloadList list = retried_downloads(retry);
    if (!retry.isEmpty() && list.addresses.isEmpty()) {
        throw_nothing_left_to_retry();
    }
    if (retry.isEmpty()) {
        list.addresses = page_images(page_address, src, platform, limit);
        for (qsizetype i = 1; i <= list.addresses.size(); ++i) {
            list.positions.append(i);
        }
    }
    const QList<ImageAddress>& addresses = list.addresses;

    const qsizetype n = addresses.size();
    job.log(QStringLiteral("%1：平台=%2，尺寸=大图/原图，数量=%3，并发=%4")
                .arg(retry.isEmpty() ? QStringLiteral("开始采集")
                                     : QStringLiteral("重试采集失败的图片"),
                     platform, QString::number(n), QString::number(workers)));
    const std::function<void(qsizetype)> report = [&job, n, workers](qsizetype done) {
        const double fraction = static_cast<double>(done) / static_cast<double>(n);
        job.ui_status(QStringLiteral("采集 %1/%2，并发 %3").arg(done).arg(n).arg(workers),
                      static_cast<int>(fraction * 95.0));
    };

    // The folder's archive is kept up to date in either mode; only with
    // skipping on does it decide what is fetched and how new files are named.
    QString notice;
    CollectArchive archive = CollectArchive::load(out, notice);
    if (!notice.isEmpty()) {
        job.log(notice);
    }
    const bool skip_saved = vals.value(QStringLiteral("skip_collected")) != u"否";
    // Folds the journal of a run that ended early into the record, so this
    // run's journal starts empty.
    if (archive.changed()) {
        save_archive(job, archive);
    }
    long long skipped = 0;
    const std::vector<Planned> plan = plan_downloads(job, list, archive, out, skip_saved, skipped);
    job.plan_items(static_cast<qsizetype>(plan.size()));
    if (skipped > 0) {
        report(static_cast<qsizetype>(skipped));
    }

    Tally tally;
    if (!plan.empty()) {
        // Closes the journal before the record replaces it.
        Publisher publisher(job, out, page_address,
                            skip_saved ? std::optional(FolderImages::scan(out)) : std::nullopt);
        tally = run_downloads(publisher, list, plan, workers, archive, report,
                              static_cast<qsizetype>(skipped));
    }
    skipped += tally.skipped;
    if (archive.changed()) {
        save_archive(job, archive);
    }
    const QString record = QDir(out).filePath(QString::fromUtf16(COLLECT_ARCHIVE_NAME));
    if (QFileInfo::exists(record)) {
        job.log(QStringLiteral("每张图片的来源地址记录在：%1")
                    .arg(QDir::toNativeSeparators(QDir::cleanPath(record))));
    }

    QString result =
        QStringLiteral("采集完成：成功下载 %1 张，保存到 %2；失败 %3 张")
            .arg(QString::number(tally.ok), QDir::toNativeSeparators(QDir::cleanPath(out)),
                 QString::number(tally.failed));
    if (skipped > 0) {
        result += QStringLiteral("；跳过已存在 %1 张").arg(skipped);
    }
    job.count_items({tally.ok, tally.failed - tally.stopped, skipped});
    if (!tally.failed_names.isEmpty()) {
        throw ItemsFailed(result, tally.failed_names);
    }
    return result;
}

}  // namespace pavro
