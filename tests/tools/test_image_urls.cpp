// Image address extraction and rewriting: the three passes over a page, the
// filters of the download list, each platform's rule, and the address
// helpers behind them (reference resolution, decoding, request encoding).
#include <gtest/gtest.h>

#include <QString>
#include <QStringList>

#include "desktop_app/tools/image_urls.h"
#include "desktop_app/tools/web_address.h"
#include "tests/support/gtest_qt.h"

using namespace pavro;

namespace pavro {
inline void PrintTo(const ImageAddress& address, std::ostream* out) {
    *out << '{' << address.request.toStdString() << " | " << address.decoded.toStdString() << '}';
}
}  // namespace pavro

namespace {

const QString BASE = QStringLiteral("http://shop.test/dir/page.html?x=1");
const QString GENERIC = QStringLiteral("通用采集");

// The addresses that would be requested.
QStringList extract(const QString& html, const QString& platform = GENERIC) {
    QStringList requests;
    for (const ImageAddress& address : _extract_image_urls(html, BASE, platform)) {
        requests.append(address.request);
    }
    return requests;
}

QStringList on_shop(std::initializer_list<const char*> paths) {
    QStringList list;
    for (const char* path : paths) {
        list.append(QStringLiteral("http://shop.test") + QString::fromUtf8(path));
    }
    return list;
}

struct Case {
    const char* name;
    const char* html;
    QStringList expected;
};

}  // namespace

TEST(ExtractImageUrls, PassesAndAttributeRules) {
    const Case cases[] = {
        {"data-src before src yields data-src twice, never src",
         R"(<img data-src="a.jpg" src="b.gif">)", on_shop({"/dir/a.jpg"})},
        {"src before data-src yields both", R"(<img src="b.gif" data-src="a.jpg">)",
         on_shop({"/dir/a.jpg", "/dir/b.gif"})},
        {"lazy-loading names in their fixed order",
         R"(<img data-url="u.jpg" data-original="o.jpg" data-image="i.jpg" data-lazy-src="l.jpg">)",
         on_shop({"/dir/o.jpg", "/dir/l.jpg", "/dir/u.jpg", "/dir/i.jpg"})},
        {"srcset takes the last piece", R"(<img srcset="a.jpg 1x, b.jpg 2x">)",
         on_shop({"/dir/b.jpg"})},
        {"srcset blank pieces and descriptors",
         R"(<img data-srcset=" x.jpg 320w,  y.jpg 640w , ">)", on_shop({"/dir/y.jpg"})},
        {"white space around the equals sign", R"(<img src = 'sp.jpg' >)",
         on_shop({"/dir/sp.jpg"})},
        {"unquoted values are not taken", R"(<img src=a.jpg>)", {}},
        {"a longer word is not a name", R"(<img xsrc="x.jpg" my_src="y.jpg">)", {}},
        {"letter case of tag and names", R"(<IMG SRC="/UP.JPG">)", on_shop({"/UP.JPG"})},
        {"<imgx is not an image tag", R"(<imgx src="a.jpg"><img/src="b.jpg">)",
         on_shop({"/dir/b.jpg"})},
        {"a tag runs to the next >", R"(<img alt=">" src="a.jpg">)", {}},
        {"og:image with property before content",
         R"(<meta property="og:image" content="/og.jpg"><meta name='og:image:secure_url' content='/s.png'>)",
         on_shop({"/og.jpg", "/s.png"})},
        {"og:image with content first is not found",
         R"(<meta content="/c.jpg" property="og:image">)",
         {}},
        {"og:image needs no space around its equals signs",
         R"(<meta property = "og:image" content="/x.jpg"><meta property="og:image" content = "/y.jpg">)",
         {}},
        {"og:image:width is another property",
         R"(<meta property="og:image:width" content="/w.jpg">)",
         {}},
        {"og:image in capitals", R"(<META PROPERTY="OG:IMAGE" CONTENT="/cap.jpg">)",
         on_shop({"/cap.jpg"})},
        {"script keys, longer words included",
         R"js(<script>{"image":"/s1.jpg","imageUrl": "/s2.png", "originalImage":'/s3.webp',
             style.backgroundImage = "/s4.gif", "MainImage" : "/s5.jpg", "thumbnailUrl":"/no.jpg"}</script>)js",
         on_shop({"/s1.jpg", "/s2.png", "/s3.webp", "/s4.gif", "/s5.jpg"})},
        {"passes run in order, not by position",
         R"(<script>var image = "/script.jpg";</script><meta property="og:image" content="/og.jpg"><img src="/tag.jpg">)",
         on_shop({"/tag.jpg", "/og.jpg", "/script.jpg"})},
        {"one image by tag, srcset and og:image is listed once",
         R"(<img src="/p.jpg" srcset="/p.jpg 2x"><meta property="og:image" content="http://shop.test/p.jpg">)",
         on_shop({"/p.jpg"})},
        {"data:, javascript:, blob: and other schemes are dropped",
         R"x(<img src="data:image/png;base64,AAAA"><img src="javascript:void('x.jpg')">)x"
         R"(<img src="blob:http://shop.test/1.jpg"><img src="ftp://shop.test/f.jpg"><img src="DATA:x.jpg">)",
         {}},
        {"references resolve against the requested address",
         R"(<img src="../up.jpg"><img src="//cdn.test/c.jpg"><img src="?q.jpg"><img src="https://other.test/o.png">)",
         QStringList{QStringLiteral("http://shop.test/up.jpg"),
                     QStringLiteral("http://cdn.test/c.jpg"),
                     QStringLiteral("http://shop.test/dir/page.html?q.jpg"),
                     QStringLiteral("https://other.test/o.png")}},
        {"acceptance by suffix",
         R"(<img src="/a.JPG?x=1"><img src="/b.avif#f"><img src="/c.jpeg">)"
         R"(<img src="/d.jpgx"><img src="/e.png.txt"><img src="/f.bmp">)",
         on_shop({"/a.JPG?x=1", "/b.avif#f", "/c.jpeg"})},
        {"acceptance by the five words",
         R"(<img src="/Photos/1"><img src="/get?id=IMAGE7"><img src="/thumbnail"><img src="/original/9">)"
         R"(<img src="//img.cdn.test/x"><img src="/plain/x">)",
         QStringList{QStringLiteral("http://shop.test/Photos/1"),
                     QStringLiteral("http://shop.test/get?id=IMAGE7"),
                     QStringLiteral("http://shop.test/thumbnail"),
                     QStringLiteral("http://shop.test/original/9"),
                     QStringLiteral("http://img.cdn.test/x")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extract(QString::fromUtf8(c.html)), c.expected);
    }
}

TEST(ExtractImageUrls, DuplicatesAreFoundAfterDecodingAndThePlatformRule) {
    const QString html = QStringLiteral(
        R"(<img src="https://i.pin.test/236x/ab/c.jpg"><img src="https://i.pin.test/736x/ab/c.jpg">)"
        R"(<img src="https://i.pin.test/originals/ab/c.jpg"><img src="/a%20b.jpg"><img src="/a b.jpg">)"
        R"(<img src="/%E7%8C%AB.png"><img src="/猫.png">)");
    EXPECT_EQ(_extract_image_urls(html, BASE, QStringLiteral("Pinterest")),
              (QList<ImageAddress>{{QStringLiteral("https://i.pin.test/originals/ab/c.jpg"),
                                    QStringLiteral("https://i.pin.test/originals/ab/c.jpg")},
                                   {QStringLiteral("http://shop.test/a%20b.jpg"),
                                    QStringLiteral("http://shop.test/a b.jpg")},
                                   {QStringLiteral("http://shop.test/%E7%8C%AB.png"),
                                    QStringLiteral("http://shop.test/猫.png")}}));
}

TEST(ExtractImageUrls, EscapesAreRequestedAsWrittenAndReadDecoded) {
    struct Entry {
        const char* written;
        const char* request;
        const char* decoded;
    };
    const Entry entries[] = {
        // An escaped "#", "?", "+", "/" or "&" is requested as written: its
        // decoded form would split the address differently.
        {"/img/C%23-logo.png", "http://shop.test/img/C%23-logo.png",
         "http://shop.test/img/C#-logo.png"},
        {"a%3Fb.png", "http://shop.test/dir/a%3Fb.png", "http://shop.test/dir/a?b.png"},
        {"/r.png?text=a%2Bb", "http://shop.test/r.png?text=a%2Bb",
         "http://shop.test/r.png?text=a+b"},
        // Accepted by its decoded form, whose suffix ends the nested address.
        {"/p?url=https%3A%2F%2Fcdn%2Fa.jpg%3Fv%3D1%26s%3D2",
         "http://shop.test/p?url=https%3A%2F%2Fcdn%2Fa.jpg%3Fv%3D1%26s%3D2",
         "http://shop.test/p?url=https://cdn/a.jpg?v=1&s=2"},
        // Only what may not stand in an address is escaped on the way out;
        // the letter case of escapes is the page's.
        {"/a b%2fc.jpg", "http://shop.test/a%20b%2fc.jpg", "http://shop.test/a b/c.jpg"},
        {"/100%25.webp", "http://shop.test/100%25.webp", "http://shop.test/100%.webp"},
        {"/50%off.jpg", "http://shop.test/50%25off.jpg", "http://shop.test/50%off.jpg"},
        {"//图片.例子/猫.gif", "http://xn--wcsw84d.xn--fsqu00a/%E7%8C%AB.gif",
         "http://xn--wcsw84d.xn--fsqu00a/猫.gif"},
    };
    QString html;
    QList<ImageAddress> expected;
    for (const Entry& e : entries) {
        html += QStringLiteral("<img src=\"%1\">").arg(QString::fromUtf8(e.written));
        expected.append({QString::fromUtf8(e.request), QString::fromUtf8(e.decoded)});
    }
    EXPECT_EQ(_extract_image_urls(html, BASE, GENERIC), expected);
}

TEST(ExtractImageUrls, PlatformRulesRunOnTheAddressAsWritten) {
    // The rule rewrites what is sent; an escaped "?w=256" is a name, no width.
    const QString html = QStringLiteral(
        R"(<img src="https://cdn.test/a%20b.webp?w=256"><img src="https://cdn.test/x%3Fw%3D256.webp">)");
    EXPECT_EQ(_extract_image_urls(html, BASE, QStringLiteral("Midjourney")),
              (QList<ImageAddress>{{QStringLiteral("https://cdn.test/a%20b.webp?w=2048"),
                                    QStringLiteral("https://cdn.test/a b.webp?w=2048")},
                                   {QStringLiteral("https://cdn.test/x%3Fw%3D256.webp"),
                                    QStringLiteral("https://cdn.test/x?w=256.webp")}}));
}

TEST(ExtractImageUrls, ScriptValuesLoseTheirStringEscapes) {
    const Case cases[] = {
        {"escaped slashes", R"js({"image":"https:\/\/i.example\/a.jpg"})js",
         QStringList{QStringLiteral("https://i.example/a.jpg")}},
        {"unicode escapes, either letter case",
         R"js({"mainImage":"https:\u002F\u002fi.example\u002Fb.png?x=1\u0026y=2"})js",
         QStringList{QStringLiteral("https://i.example/b.png?x=1&y=2")}},
        {"a character outside the basic plane as a surrogate pair",
         R"js({"imageUrl":"\/\ud83d\ude00.gif"})js",
         QStringList{QStringLiteral("http://shop.test/%F0%9F%98%80.gif")}},
        {"an escaped backslash that starts an escape is undone as well",
         R"js({"image":"\/a\\u002F.jpg"})js",
         QStringList{QStringLiteral("http://shop.test/a/.jpg")}},
        {"broken escapes stay as written", R"js({"image":"\/a\q\u12.jpg"})js",
         QStringList{QStringLiteral("http://shop.test/a%5Cq%5Cu12.jpg")}},
        {"a lone surrogate becomes the replacement character", R"js({"image":"\/\ud83d.jpg"})js",
         QStringList{QStringLiteral("http://shop.test/%EF%BF%BD.jpg")}},
        {"the same image written both ways is listed once",
         R"js(<img src="https://i.example/c.jpg"><script>{"image":"https:\/\/i.example\/c.jpg"}</script>)js",
         QStringList{QStringLiteral("https://i.example/c.jpg")}},
        {"image tags keep their backslashes", R"(<img src="\/tag\/d.jpg">)",
         QStringList{QStringLiteral("http://shop.test/dir/%5C/tag%5C/d.jpg")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extract(QString::fromUtf8(c.html)), c.expected);
    }
}

// JSON inside a JavaScript string (JSON.parse('...')) is escaped twice, and
// some pages nest it deeper: every round of escapes is undone, for absolute
// and relative addresses alike.
TEST(ExtractImageUrls, ScriptValuesEscapedTwiceOrMoreAreUndoneToTheEnd) {
    const Case cases[] = {
        {"absolute, slashes escaped twice",
         R"js(<script>JSON.parse('{"image":"https:\\/\\/cdn.example\\/a.jpg"}')</script>)js",
         QStringList{QStringLiteral("https://cdn.example/a.jpg")}},
        {"relative, slashes escaped twice", R"js('{"mainImage":"\\/img\\/a.jpg"}')js",
         on_shop({"/img/a.jpg"})},
        {"unicode escapes escaped twice",
         R"js('{"imageUrl":"https:\\u002F\\u002Fcdn.example\\u002Fb.png"}')js",
         QStringList{QStringLiteral("https://cdn.example/b.png")}},
        {"relative unicode escapes escaped twice", R"js('{"image":"\\u002Fimg\\u002Fc.webp"}')js",
         on_shop({"/img/c.webp"})},
        {"a query joined by an escaped ampersand",
         R"js('{"image":"https:\\/\\/cdn.example\\/d.jpg?w=1\\u0026h=2"}')js",
         QStringList{QStringLiteral("https://cdn.example/d.jpg?w=1&h=2")}},
        {"escaped three times",
         R"js({"originalImage":"https:\\\\\\\/\\\\\\\/cdn.example\\\\\\\/e.gif"})js",
         QStringList{QStringLiteral("https://cdn.example/e.gif")}},
        {"escaped once and twice in one value", R"js({"image":"https:\/\\/cdn.example\/f.jpg"})js",
         QStringList{QStringLiteral("https://cdn.example/f.jpg")}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(extract(QString::fromUtf8(c.html)), c.expected);
    }
}

TEST(ExtractImageUrls, HugePagesAreScannedInOnePass) {
    // Unclosed tags and unterminated values that a naive pattern would rescan
    // from every start position, then the one real image at the end.
    QString html;
    html.reserve(11 << 20);
    for (int i = 0; i < 200000; ++i) {
        html += QStringLiteral("<meta property=\"og:image\" ");
    }
    for (int i = 0; i < 200000; ++i) {
        html += QStringLiteral("<img <img data-src=");
    }
    html += QStringLiteral("> \"image\": \"");
    html += QString(2 << 20, u'x');
    html += QStringLiteral("\" <img src=\"/last.jpg\">");
    // Many ordinary tags, each of which starts a search of its own.
    for (int i = 0; i < 100000; ++i) {
        html += QStringLiteral("<meta name=\"k%1\" content=\"v\"><img alt=\"%1\">").arg(i);
    }
    html += QStringLiteral("<meta property=\"og:image\" content=\"/og.png\">");
    ASSERT_GT(html.size(), 10 << 20);

    const QStringList found = extract(html);
    EXPECT_EQ(found, (QStringList{QStringLiteral("http://shop.test/last.jpg"),
                                  QStringLiteral("http://shop.test/og.png")}));
}

TEST(UpgradeImageUrl, PlatformRules) {
    struct Rule {
        const char* platform;
        const char* in;
        const char* out;
    };
    const Rule rules[] = {
        {"Pinterest", "https://i.pinimg.com/236x/ab/cd.jpg",
         "https://i.pinimg.com/originals/ab/cd.jpg"},
        {"Pinterest", "https://i.pinimg.com/1200x/ab/cd.jpg",
         "https://i.pinimg.com/originals/ab/cd.jpg"},
        {"Pinterest", "https://i.pinimg.com/236X/ab.jpg", "https://i.pinimg.com/236X/ab.jpg"},
        {"Pinterest", "https://i.pinimg.com/x236x/ab.jpg", "https://i.pinimg.com/x236x/ab.jpg"},
        {"Etsy", "https://i.etsystatic.com/1/r/il/ab/2/il_680x540.2_x.jpg",
         "https://i.etsystatic.com/1/r/il/ab/2/il_fullxfull.2_x.jpg"},
        {"Etsy", "https://i.etsystatic.com/il_570xN.3_y.jpg",
         "https://i.etsystatic.com/il_fullxfull.3_y.jpg"},
        {"Etsy", "https://i.etsystatic.com/il_794xN.4.jpg",
         "https://i.etsystatic.com/il_fullxfull.4.jpg"},
        {"Etsy", "https://i.etsystatic.com/il_fullxfull.5.jpg",
         "https://i.etsystatic.com/il_fullxfull.5.jpg"},
        {"Etsy", "https://i.etsystatic.com/IL_570xN.6.jpg",
         "https://i.etsystatic.com/IL_570xN.6.jpg"},
        {"Amazon", "https://m.media.test/images/I/81x._AC_UL320_.jpg",
         "https://m.media.test/images/I/81x._SL1500_.jpg"},
        {"Amazon", "https://m.media.test/images/I/81x.jpg",
         "https://m.media.test/images/I/81x.jpg"},
        {"Temu", "https://img.test/a_thumbnail.jpg", "https://img.test/a.jpg"},
        {"Temu", "https://img.test/a_SMALL.png", "https://img.test/a.png"},
        {"Temu", "https://img.test/a_medium_x.jpg", "https://img.test/a_medium_x.jpg"},
        {"Temu", "https://img.test/Thumb_a.jpg", "https://img.test/original/a.jpg"},
        {"Temu", "https://img.test/thumb/a_middle.jpg", "https://img.test/original/a.jpg"},
        {"Shein", "https://img.test/a_Medium.webp", "https://img.test/a.webp"},
        {"Shein", "https://img.test/a_thumbnail_webp.jpg", "https://img.test/a_thumbnail.jpg"},
        {"Shein", "https://img.test/a_WEBP.jpg", "https://img.test/a_WEBP.jpg"},
        {"Redbubble", "https://ih1.rb.test/i/front/a.jpg", "https://ih1.rb.test/i/eco/a.jpg"},
        {"Redbubble", "https://ih1.rb.test/x/BACK/i/a/i/b.jpg",
         "https://ih1.rb.test/x/i/eco/a/i/eco/b.jpg"},
        {"Redbubble", "https://ih1.rb.test/eco/i/a.jpg", "https://ih1.rb.test/eco/i/a.jpg"},
        {"Redbubble", "https://ih1.rb.test/front/back/a.jpg", "https://ih1.rb.test/back/a.jpg"},
        {"Displate", "https://static.test/small/a.jpg", "https://static.test/large/a.jpg"},
        {"Displate", "https://static.test/Medium/a.jpg", "https://static.test/large/a.jpg"},
        {"Midjourney", "https://cdn.test/a.webp?w=256", "https://cdn.test/a.webp?w=2048"},
        {"Midjourney", "https://cdn.test/a.webp?w=512&q=1", "https://cdn.test/a.webp?w=2048&q=1"},
        {"Midjourney", "https://cdn.test/a.webp?w=1024", "https://cdn.test/a.webp?w=1024"},
        {"通用采集", "https://i.pinimg.com/236x/a_thumbnail._AC_.jpg",
         "https://i.pinimg.com/236x/a_thumbnail._AC_.jpg"},
    };
    for (const Rule& r : rules) {
        SCOPED_TRACE(std::string(r.platform) + " " + r.in);
        EXPECT_EQ(_upgrade_image_url(QString::fromUtf8(r.in), QString::fromUtf8(r.platform)),
                  QString::fromUtf8(r.out));
    }
}

TEST(UpgradeImageUrl, CleansKeepsEscapesAndDrops) {
    const QString generic = GENERIC;
    EXPECT_EQ(_upgrade_image_url(QStringLiteral("  \"'https://a.test/b%20c.jpg'\" "), generic),
              QStringLiteral("https://a.test/b%20c.jpg"));
    EXPECT_EQ(_upgrade_image_url(QStringLiteral("https://a.test/%E7%8C%AB.png"), generic),
              QStringLiteral("https://a.test/%E7%8C%AB.png"));
    for (const char* dropped : {"", "  ", "\"\"", "data:image/png;base64,AA", "javascript:x()",
                                "blob:https://a.test/1", " 'data:x' "}) {
        SCOPED_TRACE(dropped);
        EXPECT_EQ(_upgrade_image_url(QString::fromUtf8(dropped), generic), QString());
    }
    // Only the lower-case prefixes are dropped here; other schemes fall later.
    EXPECT_EQ(_upgrade_image_url(QStringLiteral("DATA:x"), generic), QStringLiteral("DATA:x"));
}

TEST(WebAddress, ReferenceResolutionFollowsRfc3986) {
    // RFC 3986, section 5.4, with the base "http://a/b/c/d;p?q".
    const QString base = QStringLiteral("http://a/b/c/d;p?q");
    const std::pair<const char*, const char*> cases[] = {
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {";x", "http://a/b/c/;x"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../g", "http://a/g"},
        {"../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"  g.jpg ", "http://a/b/c/g.jpg"},
        {"HTTPS://X.test/A.jpg", "https://X.test/A.jpg"},
    };
    for (const auto& [reference, expected] : cases) {
        SCOPED_TRACE(reference);
        EXPECT_EQ(resolve_reference(base, QString::fromUtf8(reference)),
                  QString::fromUtf8(expected));
    }
    EXPECT_EQ(resolve_reference(QStringLiteral("https://h.test?x"), QStringLiteral("a.jpg")),
              QStringLiteral("https://h.test/a.jpg"));
}

TEST(WebAddress, PercentDecoding) {
    const std::pair<const char*, const char*> cases[] = {
        {"b%20c.jpg", "b c.jpg"}, {"%E7%8C%AB.png", "猫.png"},
        {"a%2Bb%2fc", "a+b/c"},   {"50%off%2", "50%off%2"},
        {"%zz%", "%zz%"},         {"100%25.webp", "100%.webp"},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(percent_decode(QString::fromUtf8(text)), QString::fromUtf8(expected));
    }
    const QString broken = percent_decode(QStringLiteral("%E7%8C.png"));
    EXPECT_TRUE(broken.contains(QChar(QChar::ReplacementCharacter))) << broken.toStdString();
    EXPECT_TRUE(broken.endsWith(QStringLiteral(".png")));
}

TEST(WebAddress, EncodingForTheRequest) {
    const std::pair<const char*, const char*> cases[] = {
        {"http://h.test/a b.jpg", "http://h.test/a%20b.jpg"},
        {"http://h.test/猫.png", "http://h.test/%E7%8C%AB.png"},
        {"http://h.test/100%.jpg?q=50%25", "http://h.test/100%25.jpg?q=50%25"},
        {"http://h.test/😀.gif", "http://h.test/%F0%9F%98%80.gif"},
        {"http://h.test/a%20b?q=猫 狗", "http://h.test/a%20b?q=%E7%8C%AB%20%E7%8B%97"},
        {"http://h.test/50%off%2", "http://h.test/50%25off%252"},
        {"http://h.test/C%23%3f%2B%26%2F.png?u=a%3Db",
         "http://h.test/C%23%3f%2B%26%2F.png?u=a%3Db"},
        {"http://h.test/a\tb\x7f.jpg", "http://h.test/a%09b%7F.jpg"},
        {"http://h.test/a\"<>{}|\\^`[].jpg",
         "http://h.test/a%22%3C%3E%7B%7D%7C%5C%5E%60%5B%5D.jpg"},
        {"http://user@例子.测试:8080/a", "http://user@xn--fsqu00a.xn--0zwm56d:8080/a"},
        {"http://[::1]:8080/a-b_c.~!$&'()*+,;=:@", "http://[::1]:8080/a-b_c.~!$&'()*+,;=:@"},
    };
    for (const auto& [address, expected] : cases) {
        SCOPED_TRACE(address);
        EXPECT_EQ(encode_for_request(QString::fromUtf8(address)), QString::fromUtf8(expected));
    }
}

TEST(WebAddress, WebAddressesAreLowerCaseHttpOrHttps) {
    EXPECT_TRUE(is_web_address(QStringLiteral("http://a")));
    EXPECT_TRUE(is_web_address(QStringLiteral("https://a")));
    EXPECT_FALSE(is_web_address(QStringLiteral("HTTPS://a")));
    EXPECT_FALSE(is_web_address(QStringLiteral(" https://a")));
    EXPECT_FALSE(is_web_address(QStringLiteral("ftp://a")));
    EXPECT_FALSE(is_web_address(QStringLiteral("cat mug")));
}
