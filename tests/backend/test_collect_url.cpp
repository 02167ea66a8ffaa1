// Search addresses of the collection platforms and the form encoding of the keyword.
#include <gtest/gtest.h>

#include <QUrl>

#include "backend/collect_url.h"
#include "tests/support/gtest_qt.h"

using namespace pavro;

// Checks build_collect_url, which turns a platform and the user's text into an address, and the
// COLLECT_URLS table of search templates behind it. The text is trimmed and form-encoded into the
// platform's template, unless it is an address already or the platform has no template; then it
// comes back trimmed.
TEST(CollectUrl, BuildCollectUrl) {
    struct Case {
        const char* platform;
        const char* source;
        const char* expected;
    };
    const Case cases[] = {
        {"Pinterest", "cat mug", "https://www.pinterest.com/search/pins/?q=cat+mug"},
        {"Displate", "cat mug", "https://displate.com/sr-artworks/cat+mug"},
        {"Temu", "  phone case ", "https://www.temu.com/search_result.html?search_key=phone+case"},
        {"Etsy", "a&b=c/d?e#f", "https://www.etsy.com/search?q=a%26b%3Dc%2Fd%3Fe%23f"},
        {"Redbubble", "Keep_it.-~", "https://www.redbubble.com/shop/?query=Keep_it.-~"},
        {"Midjourney", "猫 mug", "https://www.midjourney.com/explore?search=%E7%8C%AB+mug"},
        {"Amazon", "100% cotton+silk", "https://www.amazon.com/s?k=100%25+cotton%2Bsilk"},
        {"Shein", "summer dress", "https://www.shein.com/pdsearch/summer+dress"},
        {"Amazon", " https://www.amazon.com/dp/B0 ", "https://www.amazon.com/dp/B0"},
        {"通用采集", "http://shop.test/page", "http://shop.test/page"},
        {"Pinterest", "HTTPS://Shop.test/x",
         "https://www.pinterest.com/search/pins/?q=HTTPS%3A%2F%2FShop.test%2Fx"},
        {"通用采集", " a keyword ", "a keyword"},
        {"Unknown", "cat", "cat"},
        {"Etsy", "   ", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.platform) + " / " + c.source);
        EXPECT_EQ(build_collect_url(QString::fromUtf8(c.platform), QString::fromUtf8(c.source)),
                  QString::fromUtf8(c.expected));
    }
}

TEST(CollectUrl, EveryPlatformSearchesItsOwnSecureSite) {
    const QStringList platforms = {"Pinterest",  "Temu",     "Etsy",   "Redbubble",
                                   "Midjourney", "Displate", "Amazon", "Shein"};
    // The equal size, together with the lookups below, means the table holds these eight platforms
    // and no others.
    EXPECT_EQ(COLLECT_URLS.size(), platforms.size());
    EXPECT_FALSE(COLLECT_URLS.contains(QStringLiteral("通用采集")));
    for (const QString& platform : platforms) {
        SCOPED_TRACE(platform.toStdString());
        ASSERT_TRUE(COLLECT_URLS.contains(platform));
        const QUrl url(COLLECT_URLS.value(platform));
        EXPECT_EQ(url.scheme(), QStringLiteral("https"));
        EXPECT_TRUE(url.host().contains(platform.toLower())) << url.host().toStdString();
        // The keyword has exactly one place to go; a template without {q} would search for
        // nothing.
        EXPECT_EQ(COLLECT_URLS.value(platform).count(QStringLiteral("{q}")), 1);
    }
}
