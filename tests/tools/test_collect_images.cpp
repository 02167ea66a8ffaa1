// The collection job against a loopback web server: page request, download
// list, the download pool with its checks, numbering and reporting, count and
// thread rules, the demonstration, page decoding, stop and pause.
#include <gtest/gtest.h>

#include <QDir>
#include <QRegularExpression>
#include <QStringDecoder>
#include <QTemporaryDir>

#include <cerrno>
#include <thread>

#include "backend/errors.h"
#include "backend/file_io.h"
#include "desktop_app/tools/collect_images.h"
#include "desktop_app/tools/page_charset.h"
#include "desktop_app/tools/tool_support.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/gtest_qt.h"
#include "tests/tools/test_collect_images_fixture.h"

using namespace pavro;
using namespace pavro::test_support;

namespace {

// The platform passed by the tests that need no site's own address rules. It comes back in the
// first log line as 平台=通用采集.
const QString GENERIC = QStringLiteral("通用采集");

// Gives each test its own server, home folder and form fields. A test scripts pages and images on
// `server`, calls run() and then compares three views of the same job: the returned line, what the
// RecordingJob noted and what the server received. `out` and `skip_collected` are read at the
// moment run() is called, so a test may change them between two runs.
class CollectImages : public ::testing::Test {
  protected:
    QTemporaryDir home;
    FakeHttpServer server;
    // Initialised from `home`, which therefore has to stay declared above it.
    QString out = QDir(home.path()).filePath(QStringLiteral("out"));
    // The field takes the form's own words, 是 for yes and 否 for no. A test that fetches the same
    // address into the same folder again sets 否.
    QString skip_collected = QStringLiteral("是");

    // Hands count and threads over as raw text, so that the job's own parsing and limits are what
    // is tested. Exceptions of the job pass through to the caller.
    QString run(RecordingJob& job, const QString& source,
                const QString& count = QStringLiteral("100"),
                const QString& threads = QStringLiteral("10")) {
        return collect_images(job, FieldValues{{QStringLiteral("source"), source},
                                               {QStringLiteral("output"), out},
                                               {QStringLiteral("count"), count},
                                               {QStringLiteral("threads"), threads},
                                               {QStringLiteral("skip_collected"), skip_collected},
                                               {QStringLiteral("prompt"), QStringLiteral("说明")}});
    }

    // All three values go into one arg() call, which fills the markers in a single pass. Chained
    // calls would search the inserted folder path for markers too, and a path containing %1 would
    // spoil the line.
    QString result_line(long long ok, long long failed) const {
        return QStringLiteral("采集完成：成功下载 %1 张，保存到 %2；失败 %3 张")
            .arg(QString::number(ok), QDir::toNativeSeparators(out), QString::number(failed));
    }

    // Returns the message of an OperationFailed for the caller to compare. An exception of another
    // type is not caught and fails the test through gtest; a job that ends normally adds a
    // failure, and the test goes on with a null string.
    QString failure_of(RecordingJob& job, const QString& source,
                       const QString& count = QStringLiteral("100")) {
        try {
            run(job, source, count);
        } catch (const OperationFailed& e) {
            return e.message();
        }
        ADD_FAILURE() << "the job did not fail";
        return {};
    }
};

}  // namespace

// File numbers come from the place in the page's list, not from the order in which the ten workers
// finish: a.png is listed first and is saved as collect_0001.png.
TEST_F(CollectImages, DownloadsTheListAndReportsEachCompletion) {
    // The explicit length keeps the NUL byte and the \xff after it. Built from the bare literal,
    // the string would end after eight bytes, and the byte comparison below would no longer show
    // that binary data survives.
    const std::string png("\x89PNG\r\n\x1a\n\0\xff", 10);
    server.on("GET", "/img/a.png", image(png, "image/png"));
    server.on("GET", "/img/b.jpg", image("jpeg-bytes"));
    server.on("GET", "/img/c.gif", image("GIF89a", "image/gif"));
    // Three ways to name an image: an address from the root, one relative to the page (img/b.jpg
    // seen from /page.html is /img/b.jpg) and the og:image of a meta tag.
    server.on(
        "GET", "/page.html",
        page(
            R"(<img src="/img/a.png"><img src="img/b.jpg"><meta property="og:image" content="/img/c.gif">)"));
    RecordingJob job(GENERIC, home.path());

    const QString result = run(job, server.qurl("/page.html"));

    EXPECT_EQ(result, result_line(3, 0));
    EXPECT_EQ(file_names(out),
              (QStringList{QStringLiteral("collect_0001.png"), QStringLiteral("collect_0002.jpg"),
                           QStringLiteral("collect_0003.gif")}));
    EXPECT_EQ(file_bytes(QDir(out).filePath(QStringLiteral("collect_0001.png"))),
              QByteArray(png.data(), static_cast<qsizetype>(png.size())));
    // The requested 100 is cut to the 3 images found, while the 10 threads are reported as
    // requested although there is less work than that.
    EXPECT_EQ(job.logs().first(),
              QStringLiteral("开始采集：平台=通用采集，尺寸=大图/原图，数量=3，并发=10"));
    // The success lines are sorted first because parallel downloads may finish in any order.
    QStringList successes = job.logs_starting(QStringLiteral("采集成功"));
    successes.sort();
    EXPECT_EQ(successes, (QStringList{QStringLiteral("采集成功 #1：collect_0001.png"),
                                      QStringLiteral("采集成功 #2：collect_0002.jpg"),
                                      QStringLiteral("采集成功 #3：collect_0003.gif")}));
    // The log says where each image's source address is kept.
    EXPECT_EQ(job.logs_starting(QStringLiteral("每张图片的来源地址")),
              QStringList{QStringLiteral("每张图片的来源地址记录在：") +
                          QDir::toNativeSeparators(QDir(out).filePath(".pavro_collect.txt"))});
    // The percentages grow in steps of 95/3 rounded down: 95/3 gives 31, 190/3 gives 63 and 285/3
    // gives 95. They are compared unsorted, so the updates must arrive in counting order even
    // though the downloads do not.
    EXPECT_EQ(job.statuses(),
              (std::vector<StatusUpdate>{{QStringLiteral("采集 1/3，并发 10"), 31},
                                         {QStringLiteral("采集 2/3，并发 10"), 63},
                                         {QStringLiteral("采集 3/3，并发 10"), 95}}));

    const auto page_request = server.requests_to("/page.html");
    ASSERT_EQ(page_request.size(), 1u);
    EXPECT_EQ(page_request[0].header("User-Agent"),
              "Mozilla/5.0 (Windows NT 10.0; Win64; x64) PavroAI/1.0");
    EXPECT_EQ(page_request[0].header("Accept"), "text/html,application/xhtml+xml");
    EXPECT_FALSE(page_request[0].has_header("Accept-Encoding"));
    // Image requests differ from the page request: a shorter User-Agent, and the page's address as
    // Referer, without which some sites refuse to serve their images.
    const auto image_request = server.requests_to("/img/b.jpg");
    ASSERT_EQ(image_request.size(), 1u);
    EXPECT_EQ(image_request[0].header("User-Agent"), "Mozilla/5.0");
    EXPECT_EQ(image_request[0].header("Referer"), server.url("/page.html"));
}

// Ten addresses, five of which fail, each for a different reason: a 404, an HTML answer, an empty
// body, a refused content type and a refused connection. The five saved files keep their list
// numbers 1, 5, 6, 7 and 9, so failures leave gaps instead of moving later images up.
TEST_F(CollectImages, FailedDownloadsAreCountedAndNumbersFollowTheList) {
    server.on("GET", "/1.jpg", image("one"));
    server.on("GET", "/2.jpg", FakeReply::text("gone", 404));
    server.on("GET", "/3.jpg", image("<html>", "text/html"));
    server.on("GET", "/4.jpg", image(""));
    // An answer without a content type is accepted; the file still becomes a .png because the
    // address ends that way.
    server.on("GET", "/5.png", image("five", ""));
    // The .bmp ending is not kept: the file is expected as collect_0006.jpg with its bytes
    // unchanged.
    server.on("GET", "/photo/6.bmp", image("BM-six", "image/bmp"));
    // The bare type application/octet-stream passes as an image, but the same type with a
    // parameter, as for number 8, is refused.
    server.on("GET", "/7.jpg", image("seven", "application/octet-stream"));
    server.on("GET", "/8.jpg", image("eight", "application/octet-stream; x=1"));
    // The type is compared without regard to case. It does not choose the file's ending either:
    // /9.jpg is saved as .jpg although it is announced as PNG.
    server.on("GET", "/9.jpg", image("nine", "IMAGE/PNG"));
    const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/10.jpg";
    // Number 7 is written as /photos/../7.jpg. The server matches the raw path, so the image is
    // found only if the job resolves the dots before it sends the request.
    server.on(
        "GET", "/page.html",
        page(
            R"(<img src="/1.jpg"><img src="/2.jpg"><img src="/3.jpg"><img src="/4.jpg">)"
            R"(<img src="/5.png"><img src="/photo/6.bmp"><img src="/photos/../7.jpg"><img src="/8.jpg">)"
            R"(<img src="/9.jpg"><img src=")" +
            refused + R"(">)"));
    RecordingJob job(GENERIC, home.path());

    // With failed items the result line is read from `end.message`, and `end.names` holds the
    // number and address of each failed item.
    const PartialEnd end = partial_end([&] { run(job, server.qurl("/page.html")); });

    EXPECT_EQ(end.message, result_line(5, 5));
    QStringList names = end.names;
    // Sorting as text puts #10 before #2, which is why the refused address leads the expected
    // list.
    names.sort();
    EXPECT_EQ(names, (QStringList{QStringLiteral("#10 ") + QString::fromStdString(refused),
                                  QStringLiteral("#2 ") + server.qurl("/2.jpg"),
                                  QStringLiteral("#3 ") + server.qurl("/3.jpg"),
                                  QStringLiteral("#4 ") + server.qurl("/4.jpg"),
                                  QStringLiteral("#8 ") + server.qurl("/8.jpg")}));
    EXPECT_EQ(job.failed.size(), 5);
    EXPECT_EQ(job.counts.done, 5);
    EXPECT_EQ(job.counts.failed, 5);
    EXPECT_EQ(file_names(out),
              (QStringList{QStringLiteral("collect_0001.jpg"), QStringLiteral("collect_0005.png"),
                           QStringLiteral("collect_0006.jpg"), QStringLiteral("collect_0007.jpg"),
                           QStringLiteral("collect_0009.jpg")}));
    EXPECT_EQ(file_bytes(QDir(out).filePath(QStringLiteral("collect_0006.jpg"))),
              QByteArray("BM-six"));
    const QStringList failures = job.logs_starting(QStringLiteral("采集失败"));
    EXPECT_EQ(failures.size(), 5);
    EXPECT_TRUE(failures.contains(
        QStringLiteral("采集失败 #2：HTTP 404 at %1").arg(server.qurl("/2.jpg"))));
    EXPECT_TRUE(failures.contains(QStringLiteral("采集失败 #3：响应类型不是图片：text/html")));
    EXPECT_TRUE(failures.contains(QStringLiteral("采集失败 #4：响应为空")));
    EXPECT_TRUE(failures.contains(
        QStringLiteral("采集失败 #8：响应类型不是图片：application/octet-stream; x=1")));
    EXPECT_TRUE(failures.contains(
        QStringLiteral("采集失败 #10：连接被拒绝：%1").arg(QString::fromStdString(refused))));
    // The status counts finished attempts, not saved files: it reaches 10/10 although only five
    // images were stored.
    EXPECT_EQ(job.statuses().back(), (StatusUpdate{QStringLiteral("采集 10/10，并发 10"), 95}));
}

// Failed downloads are the job's failed items; a retry downloads exactly
// those addresses (without asking the page again) into the same folder under
// the numbers they were to get, records them, and leaves the images of the
// first run as they are. Run with skipping on and off.
TEST_F(CollectImages, ARetryDownloadsExactlyTheFailedAddressesUnderTheirNumbers) {
    // Both settings must give the same outcome: neither the record kept for skipping nor its
    // absence may change what a retry downloads.
    for (const char* skip : {"是", "否"}) {
        SCOPED_TRACE(skip);
        QTemporaryDir folder;
        out = folder.path();
        skip_collected = QString::fromUtf8(skip);
        // Hides the fixture's server, so that the reply sequences and request counts start afresh
        // in each pass. run() still works, since it learns the server only from the address it is
        // given.
        FakeHttpServer server;
        server.on(
            "GET", "/page.html",
            page(R"(<img src="/a.jpg"><img src="/b.jpg"><img src="/c.jpg"><img src="/d.jpg">)"));
        server.on("GET", "/a.jpg", image("A"));
        // The first run uses up the 500 and the retry gets the image. This relies on one request
        // per address and run: if the job asked again by itself, the first run would already have
        // saved the image.
        server.on("GET", "/b.jpg",
                  std::vector<FakeReply>{FakeReply::text("busy", 500), image("B")});
        server.on("GET", "/c.jpg", image("C"));
        server.on("GET", "/d.jpg",
                  std::vector<FakeReply>{FakeReply::text("busy", 503), image("D")});
        RecordingJob first(GENERIC, home.path());
        const PartialEnd end = partial_end([&] { run(first, server.qurl("/page.html")); });
        EXPECT_EQ(end.message, result_line(2, 2));
        EXPECT_EQ(first.failed.size(), 2);
        EXPECT_EQ(first.counts.done, 2);
        EXPECT_EQ(first.counts.failed, 2);
        EXPECT_EQ(file_names(out), (QStringList{"collect_0001.jpg", "collect_0003.jpg"}));

        // The page lists other images by now: the retry does not look.
        server.on("GET", "/page.html", page(R"(<img src="/new.jpg">)"));
        RecordingJob retry(GENERIC, home.path());
        // The failed items go in exactly as the first run reported them, so this also checks that
        // the job can read its own item names back.
        retry.retry = first.failed;
        EXPECT_EQ(run(retry, server.qurl("/page.html")), result_line(2, 0));
        // The one page request is that of the first run.
        EXPECT_EQ(server.requests_to("/page.html").size(), 1u);
        EXPECT_TRUE(server.requests_to("/new.jpg").empty());
        EXPECT_EQ(server.requests_to("/a.jpg").size(), 1u);
        // One request in each run; /a.jpg above stays at one because it had already succeeded.
        EXPECT_EQ(server.requests_to("/b.jpg").size(), 2u);
        // The page is not fetched again, yet its address must still reach the image request as
        // Referer.
        EXPECT_EQ(server.requests_to("/b.jpg").back().header("Referer"), server.url("/page.html"));
        EXPECT_TRUE(retry.failed.isEmpty());
        EXPECT_EQ(retry.counts.done, 2);
        EXPECT_EQ(file_names(out), (QStringList{"collect_0001.jpg", "collect_0002.jpg",
                                                "collect_0003.jpg", "collect_0004.jpg"}));
        // A and C show that the first run's files were not overwritten, B and D that the new bytes
        // went under the numbers left free.
        for (const auto& [name, bytes] :
             {std::pair{"collect_0001.jpg", "A"}, std::pair{"collect_0002.jpg", "B"},
              std::pair{"collect_0003.jpg", "C"}, std::pair{"collect_0004.jpg", "D"}}) {
            EXPECT_EQ(file_bytes(QDir(out).filePath(QString::fromUtf8(name))), QByteArray(bytes));
        }
        QStringList saved = retry.logs_starting(QStringLiteral("采集成功"));
        saved.sort();
        EXPECT_EQ(saved, (QStringList{QStringLiteral("采集成功 #2：collect_0002.jpg"),
                                      QStringLiteral("采集成功 #4：collect_0004.jpg")}));
        // The collection record knows all four, so a later run skips them.
        const QByteArray record = file_bytes(QDir(out).filePath(".pavro_collect.txt"));
        for (const char* path : {"/a.jpg", "/b.jpg", "/c.jpg", "/d.jpg"}) {
            EXPECT_TRUE(record.contains(server.url(path).c_str())) << path;
        }

        // Nothing of a retry that reads back leaves nothing to retry.
        RecordingJob nothing(GENERIC, home.path());
        nothing.retry = {QStringLiteral("not an item")};
        EXPECT_EQ(failure_of(nothing, server.qurl("/page.html")), NOTHING_LEFT_TO_RETRY);
    }
}

TEST_F(CollectImages, CountAndThreadsRules) {
    // 120 images are more than the default count of 100, so the empty count visibly stops at 100
    // while the huge one runs on to the end of the page.
    serve_numbered_images(server, 120);
    struct Case {
        const char* count;
        const char* threads;
        int listed;
        int workers;
    };
    // A count below 1 becomes 1, and an empty field means 100 images or 10 threads. Threads are
    // kept within 1 to 30: 0 and -4 give 1, 50 gives 30. The twenty-digit count is too large for a
    // 64-bit integer, yet it must act as "no less than the page offers" and list all 120 instead
    // of failing.
    const Case cases[] = {
        {"0", "10", 1, 10}, {"-3", "5", 1, 5},  {"", "", 100, 10},
        {"+2", "0", 2, 1},  {"7", "50", 7, 30}, {"99999999999999999999", "-4", 120, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("count ") + c.count + ", threads " + c.threads);
        // Each case needs a new folder: skipping is on, and the record left by one case would make
        // the next one pass over the same images.
        QTemporaryDir folder;
        out = folder.path();
        RecordingJob job(GENERIC, home.path());
        const QString result = run(job, server.qurl("/page.html"), QString::fromUtf8(c.count),
                                   QString::fromUtf8(c.threads));
        EXPECT_EQ(result, result_line(c.listed, 0));
        EXPECT_EQ(job.logs().first(),
                  QStringLiteral("开始采集：平台=通用采集，尺寸=大图/原图，数量=%1，并发=%2")
                      .arg(c.listed)
                      .arg(c.workers));
        EXPECT_EQ(file_names(out).size(), c.listed);
        // The first arg() fills both %1 markers, the second the thread count, which is the limited
        // number of workers and not the number typed.
        EXPECT_EQ(job.statuses().back().text,
                  QStringLiteral("采集 %1/%1，并发 %2").arg(c.listed).arg(c.workers));
    }
}

// The handlers count how many requests are being answered at the same moment, which shows from the
// server's side how many downloads really overlap.
TEST_F(CollectImages, DownloadsRunAtMostThreadsAtATime) {
    serve_numbered_images(server, 6);
    // Atomic because the handlers run on the server's connection threads, several at a time.
    std::atomic<int> active{0};
    std::atomic<int> most{0};
    for (int k = 1; k <= 6; ++k) {
        // Takes the place of the plain image route set up above. `k` is captured by value, since
        // the loop variable is gone by the time the handler runs.
        server.on("GET", "/img/" + std::to_string(k) + ".jpg", [&, k](const RecordedRequest&) {
            const int now = ++active;
            int seen = most.load();
            // Raises `most` to `now` unless another thread has stored a higher value. A failed
            // exchange reloads `seen`, so the loop ends as soon as the stored maximum is at least
            // `now`.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            // Holding each answer for a while makes neighbouring downloads overlap; instant
            // answers could hide that two were allowed.
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            --active;
            return image("jpeg-" + std::to_string(k));
        });
    }
    RecordingJob job(GENERIC, home.path());
    EXPECT_EQ(run(job, server.qurl("/page.html"), QStringLiteral("6"), QStringLiteral("2")),
              result_line(6, 0));
    // Equality checks both sides: a third download at the same time would give 3, and a pool
    // working one by one would give 1.
    EXPECT_EQ(most.load(), 2);
}

TEST_F(CollectImages, CountThatIsNotAWholeNumberFailsBeforeAnyRequest) {
    serve_numbered_images(server, 2);
    // The full-width １ is a digit to Unicode-aware checks, and 1e3 and 0x10 are numbers in other
    // notations; all of them must be refused like plain text.
    for (const char* count : {"abc", "1.5", "1e3", "１", "--1", "0x10"}) {
        SCOPED_TRACE(count);
        RecordingJob job(GENERIC, home.path());
        EXPECT_EQ(failure_of(job, server.qurl("/page.html"), QString::fromUtf8(count)),
                  QStringLiteral("最大数量必须是整数"));
    }
    // The count is checked before the page is asked for, so none of the six texts may cause a
    // request.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(CollectImages, KeywordWithoutSearchAddressRunsTheDemonstration) {
    // The second text has the shape of an address, with its scheme in capitals, yet it must run
    // the demonstration just as the plain words do.
    for (const QString& source :
         {QStringLiteral("cat mug"),
          QString::fromStdString("HTTPS://127.0.0.1:" + std::to_string(server.port()) + "/p")}) {
        SCOPED_TRACE(source.toStdString());
        // None of these nested folders exists on the first pass. The job has to create the whole
        // path even though the demonstration saves no image.
        out = QDir(home.path()).filePath(QStringLiteral("deep/er/out"));
        RecordingJob job(GENERIC, home.path());
        const QString result = run(job, source);
        EXPECT_EQ(result,
                  QStringLiteral("演示任务完成；配置真实中转与 API Key 后将调用实际接口。"));
        EXPECT_EQ(job.demos(), QStringList{QStringLiteral("图片采集")});
        EXPECT_TRUE(QFileInfo(out).isDir());
        EXPECT_TRUE(file_names(out).isEmpty());
        EXPECT_EQ(job.api_calls.load(), 0);
    }
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(CollectImages, EmptyOutputUsesTheProgramsOutputFolder) {
    serve_numbered_images(server, 1);
    // Differs from the fixture's `out`, so images saved in the wrong folder would be noticed.
    const QString fallback = QDir(home.path()).filePath(QStringLiteral("output"));
    RecordingJob job(GENERIC, fallback);
    // Calls the job directly because run() always fills in `output`. The fields `skip_collected`
    // and `prompt` are left out entirely, so the job must also cope with absent fields.
    const QString result =
        collect_images(job, FieldValues{{QStringLiteral("source"), server.qurl("/page.html")},
                                        {QStringLiteral("output"), QString()},
                                        {QStringLiteral("count"), QStringLiteral("1")},
                                        {QStringLiteral("threads"), QString()}});
    EXPECT_EQ(file_names(fallback), QStringList{QStringLiteral("collect_0001.jpg")});
    EXPECT_TRUE(result.contains(QDir::toNativeSeparators(fallback)));
}

// The platform's rule for larger images applies to a page address typed by the user as well. For
// Amazon the size part _AC_UL320_ becomes _SL1500_; for Pinterest the folder /236x/ becomes
// /originals/.
TEST_F(CollectImages, GivenAddressKeepsThePlatformRule) {
    // Only the large versions get a route. A job that asked for the small address as listed would
    // receive a 404 and miss the expected result line.
    server.on("GET", "/s", page(R"(<img src="/images/I/81x._AC_UL320_.jpg">)"));
    server.on("GET", "/images/I/81x._SL1500_.jpg", image("large"));
    server.on("GET", "/pins", page(R"(<img src="/236x/ab/cd.jpg">)"));
    server.on("GET", "/originals/ab/cd.jpg", image("original"));
    RecordingJob amazon(QStringLiteral("Amazon"), home.path());
    EXPECT_EQ(run(amazon, server.qurl("/s?k=cat+mug")), result_line(1, 0));
    RecordingJob pinterest(QStringLiteral("Pinterest"), home.path());
    // A second folder lets the Pinterest image be collect_0001.jpg too, apart from the Amazon one.
    QTemporaryDir second;
    out = second.path();
    EXPECT_EQ(run(pinterest, server.qurl("/pins")), result_line(1, 0));

    ASSERT_EQ(server.requests_to("/s").size(), 1u);
    // The given query is sent as typed: the + is neither escaped nor turned into %20.
    EXPECT_EQ(server.requests_to("/s")[0].target, "/s?k=cat+mug");
    EXPECT_EQ(server.requests_to("/images/I/81x._SL1500_.jpg").size(), 1u);
    EXPECT_TRUE(server.requests_to("/images/I/81x._AC_UL320_.jpg").empty());
    EXPECT_EQ(file_bytes(QDir(out).filePath(QStringLiteral("collect_0001.jpg"))),
              QByteArray("original"));
    EXPECT_EQ(pinterest.logs().first(),
              QStringLiteral("开始采集：平台=Pinterest，尺寸=大图/原图，数量=1，并发=10"));
}

// The server compares raw paths, so a route is hit only when the request carries exactly these
// escapes. /100%25.webp is the sharpest case: decoded it would hold a bare %, and escaped once
// more it would read %2525.
TEST_F(CollectImages, EscapedAddressesAreSentEncoded) {
    server.on("GET", "/%E6%90%9C%E7%B4%A2", page(R"(<img src="/a%20b.jpg">)"));
    server.on("GET", "/a%20b.jpg", image("space"));
    server.on("GET", "/%E7%8C%AB.png", image("cat", "image/png"));
    server.on("GET", "/100%25.webp", image("percent", "image/webp"));
    server.on("GET", "/page.html",
              page(R"(<img src="/a%20b.jpg"><img src="/%E7%8C%AB.png"><img src="/100%25.webp">)"));
    RecordingJob job(GENERIC, home.path());

    EXPECT_EQ(run(job, server.qurl("/page.html")), result_line(3, 0));
    EXPECT_EQ(file_names(out),
              (QStringList{QStringLiteral("collect_0001.jpg"), QStringLiteral("collect_0002.png"),
                           QStringLiteral("collect_0003.webp")}));

    // A page address typed with Chinese text is sent, and named as Referer, escaped.
    QTemporaryDir second;
    // The search page lists /a%20b.jpg, which the first run has already recorded in the first
    // folder; in a new folder it is not skipped.
    out = second.path();
    RecordingJob search(GENERIC, home.path());
    EXPECT_EQ(run(search, server.qurl("/搜索?q=猫 杯")), result_line(1, 0));
    const auto pages = server.requests_to("/%E6%90%9C%E7%B4%A2");
    ASSERT_EQ(pages.size(), 1u);
    // The typed space becomes %20 and not +, while the ? and = that structure the address stay as
    // they are.
    EXPECT_EQ(pages[0].target, "/%E6%90%9C%E7%B4%A2?q=%E7%8C%AB%20%E6%9D%AF");
    // back() picks the request of the second run, since the first run asked for the same image
    // with another Referer.
    EXPECT_EQ(server.requests_to("/a%20b.jpg").back().header("Referer"),
              server.url("/%E6%90%9C%E7%B4%A2?q=%E7%8C%AB%20%E6%9D%AF"));
}

TEST_F(CollectImages, EscapedReservedCharactersAreRequestedAsWritten) {
    // Each escape here stands for a character that would mean something else
    // unescaped: a fragment, a query, a space in a form value, nested query
    // parts, a path separator.
    struct Case {
        const char* written;  // the src of the page
        const char* path;     // the route of the server
        const char* target;   // what must arrive
        // The ending follows the path and not the query: /render.png?text=a%2Bb gives .png, while
        // /proxy/image has no ending and is saved as .jpg.
        const char* file;
    };
    // Decoding would change what is asked for. With a bare # the first address would end at
    // /img/C; a%2Bb would arrive as a+b, which a form reader takes for "a b"; and the nested
    // %26s%3D2 would become a parameter of the proxy itself. `path` and `target` differ only where
    // there is a query, because routes are matched without it.
    const Case cases[] = {
        {"/img/C%23-logo.png", "/img/C%23-logo.png", "/img/C%23-logo.png", "collect_0001.png"},
        {"/img/a%3Fb.png", "/img/a%3Fb.png", "/img/a%3Fb.png", "collect_0002.png"},
        {"/render.png?text=a%2Bb", "/render.png", "/render.png?text=a%2Bb", "collect_0003.png"},
        {"/proxy/image?url=https%3A%2F%2Fcdn%2Fa.jpg%3Fv%3D1%26s%3D2", "/proxy/image",
         "/proxy/image?url=https%3A%2F%2Fcdn%2Fa.jpg%3Fv%3D1%26s%3D2", "collect_0004.jpg"},
        {"/img/x%2Fy.webp", "/img/x%2Fy.webp", "/img/x%2Fy.webp", "collect_0005.webp"},
    };
    std::string html;
    for (const Case& c : cases) {
        html += std::string("<img src=\"") + c.written + "\">";
        server.on("GET", c.path, image(std::string("bytes of ") + c.written));
    }
    server.on("GET", "/page.html", page(html));
    RecordingJob job(GENERIC, home.path());

    EXPECT_EQ(run(job, server.qurl("/page.html")), result_line(5, 0));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.written);
        const auto requests = server.requests_to(c.path);
        ASSERT_EQ(requests.size(), 1u);
        EXPECT_EQ(requests[0].target, c.target);
        EXPECT_EQ(file_bytes(QDir(out).filePath(QString::fromUtf8(c.file))),
                  QByteArray("bytes of ") + c.written);
    }
    // One page request and one per image: no address was tried a second time in another spelling.
    EXPECT_EQ(server.request_count(), 1u + std::size(cases));
}

TEST_F(CollectImages, ScriptDataAddressesAreUnescapedBeforeTheRequest) {
    // Marketplace pages keep their product images in JSON inside scripts.
    const std::string origin = server.url();
    std::string escaped_origin;
    for (const char c : origin) {
        if (c == '/') {
            escaped_origin += "\\/";
        } else {
            escaped_origin += c;
        }
    }
    server.on("GET", "/page.html",
              page(R"(<script type="application/json">{"product":{"image":")" + escaped_origin +
                   R"(\/img\/a.jpg","mainImage":"\u002Fimg\u002Fb.png"}}</script>)"));
    server.on("GET", "/img/a.jpg", image("a"));
    server.on("GET", "/img/b.png", image("b", "image/png"));
    RecordingJob job(GENERIC, home.path());

    EXPECT_EQ(run(job, server.qurl("/page.html"), QStringLiteral("2")), result_line(2, 0));
    EXPECT_EQ(file_bytes(QDir(out).filePath(QStringLiteral("collect_0001.jpg"))), QByteArray("a"));
    EXPECT_EQ(file_bytes(QDir(out).filePath(QStringLiteral("collect_0002.png"))), QByteArray("b"));
}

TEST_F(CollectImages, PageIsDecodedWithItsCharacterSet) {
    // <title>猫杯</title><img alt="中文" src="/图/猫.jpg"> in GBK (Qt without ICU
    // has no encoder for it).
    const QByteArray body(
        "<title>\xC3\xA8\xB1\xAD</title><img alt=\"\xD6\xD0\xCE\xC4\" "
        "src=\"/\xCD\xBC/\xC3\xA8.jpg\">");
    // The charset name arrives quoted and in capitals. The address has to be decoded from GBK and
    // then escaped as UTF-8: 猫 is C3 A8 in the page but %E7%8C%AB in the request, so a job that
    // escaped the page's bytes directly would miss the route.
    server.on("GET", "/gbk.html", page(body.toStdString(), "text/html; charset=\"GBK\""));
    server.on("GET", "/%E5%9B%BE/%E7%8C%AB.jpg", image("gbk-cat"));
    server.on("GET", "/odd.html", page("<img src=\"/a.jpg\">", "text/html; charset=x-klingon"));
    RecordingJob job(GENERIC, home.path());

    EXPECT_EQ(run(job, server.qurl("/gbk.html")), result_line(1, 0));
    EXPECT_EQ(file_bytes(QDir(out).filePath(QStringLiteral("collect_0001.jpg"))),
              QByteArray("gbk-cat"));
    RecordingJob odd(GENERIC, home.path());
    // An unknown charset fails the job with its name, although this page is plain ASCII and could
    // have been read by guessing.
    EXPECT_EQ(failure_of(odd, server.qurl("/odd.html")),
              QStringLiteral("页面编码不受支持：x-klingon"));
}

// Big5 and EUC-KR pages read as browsers read them (the WHATWG tables), not
// as the plain charsets of the converter: no private-use characters where the
// page means kana, Cyrillic or HKSCS characters, the euro sign and the
// Unified Hangul Code syllables kept, user-defined rows dropped.
TEST(PageCharset, Big5AndEucKrFollowTheWebTables) {
    struct Case {
        const char* charset;
        const char* hex;
        QString expected;
        bool extension = false;  // an ETEN or HKSCS addition to plain Big5
    };
    // The names vary in case and include aliases, so the lookup of the charset is tested along
    // with the tables. Letters next to a dropped pair show that exactly two bytes vanish: in 41
    // 8140 42 both A and B must survive.
    const Case cases[] = {
        {"big5", "c6e8", QStringLiteral("\u3042"), true},          // あ
        {"Big5", "c85c", QStringLiteral("\u0436"), true},          // ж
        {"big5", "c6a6", QStringLiteral("\u2465"), true},          // ⑥, not U+F6B6
        {"big5", "c7cf", QStringLiteral("\u30D3"), true},          // ビ, not U+F77C
        {"big5", "8840", QStringLiteral("\u31C0")},                // a CJK stroke
        {"big5", "8862", QStringLiteral("\u00CA\u0304")},          // Ê̄: two code points
        {"big5", "a3e1", QStringLiteral("\u20AC")},                // €
        {"big5", "8745", QString::fromUcs4(U"\U00027267"), true},  // outside the basic plane
        {"big5", "41814042", QStringLiteral("AB")},                // a user-defined row
        {"x-x-big5", "a4a4c6e8", QStringLiteral("\u4E2D\u3042"), true},
        {"big5-hkscs", "c6e7", QStringLiteral("\u3041"), true},
        {"euc-kr", "a2e6", QStringLiteral("\u20AC")},            // €
        {"EUC-KR", "a2e7", QStringLiteral("\u00AE")},            // ®
        {"euc-kr", "41a2e842", QStringLiteral("A\u327EB")},      // ㉾
        {"euc-kr", "8141b0a1", QStringLiteral("\uAC02\uAC00")},  // 갂 (Unified Hangul Code) 가
        {"euc-kr", "c9a141", QStringLiteral("A")},               // a user-defined row
        {"ks_c_5601-1987", "a2e6", QStringLiteral("\u20AC")},
        {"windows-949", "8141", QStringLiteral("\uAC02")},
    };
    QStringList left_out;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.charset) + " " + c.hex);
        // Asks the running Qt for the converter instead of testing the platform, so a build with
        // ICU checks these cases wherever it runs. The cases passed over are collected for the
        // message at the end.
        if (c.extension && !QStringDecoder("Big5-HKSCS").isValid()) {
            left_out << QString::fromLatin1(c.hex);
            continue;
        }
        const QByteArray bytes = QByteArray::fromHex(c.hex);
        // Calls the decoder directly with a content type as a server would send it, so no request
        // is involved.
        EXPECT_EQ(decode_page(bytes.toStdString(),
                              QStringLiteral("text/html; charset=%1").arg(c.charset)),
                  c.expected);
    }
    // The skip waits until the loop is over because GTEST_SKIP returns from the test; inside the
    // loop it would end at the very first case and leave the plain ones unchecked.
    if (!left_out.isEmpty()) {
        GTEST_SKIP() << "without ICU (the Windows build) Big5 pages are read by the system's "
                        "code page 950, which has none of the ETEN and HKSCS additions; not "
                        "checked: "
                     << left_out.join(u' ').toStdString();
    }
}

TEST_F(CollectImages, PageFailuresFailTheJob) {
    server.on("GET", "/missing.html", FakeReply::text("no", 404, "text/html"));
    // None of the three counts as a downloadable image: one is inline data, and the other two have
    // no path the job recognises. The ending .bmp alone is not enough, whereas /photo/6.bmp in an
    // earlier test was accepted.
    server.on(
        "GET", "/empty.html",
        page(R"(<img src="data:image/png;base64,AAAA"><img src="/plain/a.bmp"><img src="/x">)"));
    RecordingJob job(GENERIC, home.path());

    EXPECT_EQ(failure_of(job, server.qurl("/missing.html")),
              QStringLiteral("页面请求失败：HTTP 404 at %1").arg(server.qurl("/missing.html")));
    const QString dead =
        QString::fromStdString("http://127.0.0.1:" + std::to_string(closed_port()) + "/p");
    // The page's failure keeps the reason known from image downloads and puts 页面请求失败 in front of
    // it.
    EXPECT_EQ(failure_of(job, dead), QStringLiteral("页面请求失败：连接被拒绝：%1").arg(dead));
    EXPECT_EQ(failure_of(job, server.qurl("/empty.html")),
              QStringLiteral("页面未发现可下载图片，请确认页面公开提供图片源或改用具体页面地址"));
    // The opening line 开始采集 states the number of images, so it can only be logged once a list
    // exists. All three failures come earlier and leave the log empty.
    EXPECT_TRUE(job.logs().isEmpty());
}

TEST_F(CollectImages, ConnectionFailuresOfImagesAreToldInChinese) {
    server.on("GET", "/cut.jpg", FakeReply::dropped());
    server.on("GET", "/fine.jpg", image("fine"));
    const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/r.jpg";
    // Ports end at 65535, so this address fails before a connection can be tried.
    const std::string bad_port = "http://127.0.0.1:99999/p.jpg";
    server.on("GET", "/page.html",
              page("<img src=\"/cut.jpg\"><img src=\"" + refused + "\"><img src=\"" + bad_port +
                   "\"><img src=\"/fine.jpg\">"));
    RecordingJob job(GENERIC, home.path());

    EXPECT_EQ(partial_end([&] { run(job, server.qurl("/page.html")); }).message, result_line(1, 3));
    QStringList failures = job.logs_starting(QStringLiteral("采集失败"));
    // Completion order is not fixed; with numbers below ten, text order equals list order.
    failures.sort();
    ASSERT_EQ(failures.size(), 3);
    EXPECT_EQ(failures[0],
              QStringLiteral("采集失败 #1：连接被对方断开：%1").arg(server.qurl("/cut.jpg")));
    EXPECT_EQ(failures[1],
              QStringLiteral("采集失败 #2：连接被拒绝：%1").arg(QString::fromStdString(refused)));
    // An address the connection layer rejects is named with its own description.
    EXPECT_TRUE(failures[2].startsWith(
        QStringLiteral("采集失败 #3：无法访问 %1：").arg(QString::fromStdString(bad_port))))
        << failures[2].toStdString();
}

TEST_F(CollectImages, ImageThatCannotBeWrittenIsLoggedWithAChineseReason) {
    struct Case {
        FileStep step;
        int error;
        const char* reason;
    };
    // One fault before the file is open, one while its bytes are written and one at the final
    // rename, each with the Chinese reason expected in the log.
    const Case cases[] = {
        {FileStep::Open, EACCES, "没有权限"},
        {FileStep::Write, ENOSPC, "磁盘空间不足"},
        {FileStep::Rename, EISDIR, "这是一个文件夹"},
    };
    serve_numbered_images(server, 3);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason);
        QTemporaryDir folder;
        out = folder.path();
        // The name suffix limits the fault to the second image, so its neighbours must still be
        // saved. The 3 is the fault's `after_bytes`, which matters for the write case: the image
        // breaks off partway, and a leftover would show in the listing below. The fault lives for
        // one pass of the loop.
        ScopedFileFault fault({c.step, 3, c.error, QStringLiteral("collect_0002.jpg")});
        RecordingJob job(GENERIC, home.path());

        const PartialEnd end = partial_end([&] { run(job, server.qurl("/page.html")); });
        EXPECT_EQ(end.message, result_line(2, 1));
        EXPECT_EQ(end.names, QStringList{QStringLiteral("#2 ") + server.qurl("/img/2.jpg")});
        // Shows that the failure came from the planned step and not from something else that
        // happened to leave two images.
        EXPECT_TRUE(fault.fired());
        EXPECT_EQ(job.logs_starting(QStringLiteral("采集失败")),
                  QStringList{QStringLiteral("采集失败 #2：无法写入文件 %1：%2")
                                  .arg(QDir::toNativeSeparators(
                                           QDir(out).filePath(QStringLiteral("collect_0002.jpg"))),
                                       QString::fromUtf8(c.reason))});
        // Nothing half-written stays behind, not even a temporary file.
        EXPECT_EQ(
            QDir(out).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name),
            (QStringList{QStringLiteral(".pavro_collect.txt"), QStringLiteral("collect_0001.jpg"),
                         QStringLiteral("collect_0003.jpg")}));
    }
}

TEST_F(CollectImages, OversizedAnswersAreRefusedAtTheirBound) {
    // One byte above the limit is the smallest page that must be refused; the huge image below is
    // made in the same way.
    server.on("GET", "/big.html", page(std::string(COLLECT_PAGE_LIMIT + 1, ' ')));
    server.on("GET", "/page.html", page(R"(<img src="/huge.jpg"><img src="/fine.jpg">)"));
    server.on("GET", "/huge.jpg", image(std::string(COLLECT_IMAGE_LIMIT + 1, 'x')));
    server.on("GET", "/fine.jpg", image(std::string(1 << 20, 'y')));
    RecordingJob job(GENERIC, home.path());

    // A page that is too large fails the whole job, since without it there is no list.
    EXPECT_EQ(failure_of(job, server.qurl("/big.html")),
              QStringLiteral("页面请求失败：页面过大：超过 32 MiB"));
    // An image that is too large is just one failed item: its neighbour of 1 MiB is still saved,
    // under its own number 2.
    EXPECT_EQ(partial_end([&] { run(job, server.qurl("/page.html")); }).message, result_line(1, 1));
    EXPECT_EQ(job.logs_starting(QStringLiteral("采集失败")),
              QStringList{QStringLiteral("采集失败 #1：图片过大：超过 64 MiB")});
    EXPECT_EQ(file_names(out), QStringList{QStringLiteral("collect_0002.jpg")});
}

TEST_F(CollectImages, WithoutSkippingASecondRunKeepsTheImagesOfTheFirst) {
    skip_collected = QStringLiteral("否");
    server.on("GET", "/page.html", page(R"(<img src="/a.jpg">)"));
    // Each run takes the next reply, so the contents of a file tell which run wrote it.
    server.on("GET", "/a.jpg",
              std::vector<FakeReply>{image("first"), image("second"), image("third")});
    for (int run_number = 1; run_number <= 3; ++run_number) {
        RecordingJob job(GENERIC, home.path());
        EXPECT_EQ(run(job, server.qurl("/page.html")), result_line(1, 0));
        // The first run gets the plain name, the second the suffix _1 and the third _2. The number
        // stays 0001 because it is the image's place in the list.
        const QString expected = run_number == 1
                                     ? QStringLiteral("collect_0001.jpg")
                                     : QStringLiteral("collect_0001_%1.jpg").arg(run_number - 1);
        EXPECT_EQ(job.logs_starting(QStringLiteral("采集成功")),
                  QStringList{QStringLiteral("采集成功 #1：%1").arg(expected)});
    }
    EXPECT_EQ(file_bytes(QDir(out).filePath(QStringLiteral("collect_0001.jpg"))),
              QByteArray("first"));
    EXPECT_EQ(file_bytes(QDir(out).filePath(QStringLiteral("collect_0001_1.jpg"))),
              QByteArray("second"));
    EXPECT_EQ(file_bytes(QDir(out).filePath(QStringLiteral("collect_0001_2.jpg"))),
              QByteArray("third"));
}

TEST_F(CollectImages, StopDuringTheDownloadsEndsWithTheResultLine) {
    serve_numbered_images(server, 100);
    RecordingJob job(GENERIC, home.path());
    // The stop arrives while the fifth image is on its way: it and the others
    // in flight finish, every download not yet begun fails at its checkpoint.
    server.on("GET", "/img/5.jpg", [&job](const RecordedRequest&) {
        // Set from a server thread while the job waits for this very answer, so the fifth image is
        // certain to be in flight when the stop arrives.
        job.stop = true;
        return image("jpeg-5");
    });

    // A stopped run returns its result line normally, even though that line counts downloads as
    // failed.
    const QString result =
        run(job, server.qurl("/page.html"), QStringLiteral("100"), QStringLiteral("4"));

    // How many images were finished when the stop took hold depends on timing. The counts are
    // therefore read from the line, and the checks below hold for whatever split comes out.
    const QRegularExpressionMatch counts =
        QRegularExpression(
            QStringLiteral("^采集完成：成功下载 (\\d+) 张，保存到 .+；失败 (\\d+) 张$"))
            .match(result);
    ASSERT_TRUE(counts.hasMatch()) << result.toStdString();
    const int ok = counts.captured(1).toInt();
    const int failed = counts.captured(2).toInt();
    EXPECT_EQ(ok + failed, 100);
    // At least the fifth image must be saved; its file is checked by name below.
    EXPECT_GE(ok, 1);
    EXPECT_GT(failed, 0);
    EXPECT_TRUE(QFileInfo::exists(QDir(out).filePath(QStringLiteral("collect_0005.jpg"))));
    EXPECT_EQ(job.logs_starting(QStringLiteral("采集失败")).size(), failed);
    for (const QString& line : job.logs_starting(QStringLiteral("采集失败"))) {
        EXPECT_TRUE(line.endsWith(QStringLiteral("：任务已停止"))) << line.toStdString();
    }
    EXPECT_EQ(static_cast<int>(file_names(out).size()), ok);
    // One request for the page and one per saved image: the stopped downloads never reached the
    // server.
    EXPECT_EQ(static_cast<int>(server.request_count()), 1 + ok);
    // What the stop left undone is no failed item.
    EXPECT_TRUE(job.failed.isEmpty());
    EXPECT_EQ(job.counts.done, ok);
    // The two tallies differ on purpose: the result line reports the stopped downloads as failed,
    // while the job's own count stays at 0, so they are not offered for a retry.
    EXPECT_EQ(job.counts.failed, 0);
    // Stopped downloads move the progress on too, so it still ends at 100/100.
    EXPECT_EQ(job.statuses().back(), (StatusUpdate{QStringLiteral("采集 100/100，并发 4"), 95}));
}

TEST_F(CollectImages, PauseHoldsTheDownloadsNotYetBegun) {
    serve_numbered_images(server, 3);
    RecordingJob job(GENERIC, home.path());
    server.on("GET", "/img/1.jpg", [&job](const RecordedRequest&) {
        job.pause = true;
        return image("jpeg-1");
    });
    QString result;
    // run() does not return while the pause lasts, so it gets its own thread and this one can lift
    // the pause. The checks before join() are EXPECTs: an ASSERT would leave the test early, and
    // destroying a thread that is still joinable terminates the program.
    std::thread runner([&] {
        // With a single worker the order is certain: image 2 is the next download after image 1.
        // `result` is read only after join(), which makes the access from two threads sound.
        result = run(job, server.qurl("/page.html"), QStringLiteral("3"), QStringLiteral("1"));
    });

    // The download in flight when the pause came finishes and is saved ...
    EXPECT_TRUE(wait_until([&] { return !job.statuses().empty(); }));
    // The wait above ends with the first status, so this line relies on the job logging a success
    // before it updates the status.
    EXPECT_EQ(job.logs_starting(QStringLiteral("采集成功")),
              QStringList{QStringLiteral("采集成功 #1：collect_0001.jpg")});
    // ... and the next one waits at its checkpoint while the pause lasts.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // That nothing was sent can only be seen by waiting a while; the unchanged number of statuses
    // confirms that the worker stood still.
    EXPECT_TRUE(server.requests_to("/img/2.jpg").empty());
    EXPECT_EQ(job.statuses().size(), 1u);
    // Must come before join(), which would otherwise wait for a job that cannot go on.
    job.pause = false;
    runner.join();

    EXPECT_EQ(result, result_line(3, 0));
    EXPECT_EQ(server.requests_to("/img/2.jpg").size(), 1u);
}
