// Page text to image addresses: the three passes over the page, reference
// resolution against the requested address, the platform rules, the encoding
// of an address for its request, and the search address built from a keyword.
//
// Input: the first byte picks the platform, the rest up to the first line
// feed is the requested address (and the keyword), the remainder the page.
#include "backend/collect_url.h"
#include "desktop_app/tools/image_urls.h"
#include "desktop_app/tools/web_address.h"
#include "fuzz/fuzz_support.h"

#include <QSet>
#include <QUrl>

namespace {

using namespace pavro;

const QString PLATFORMS[] = {
    QStringLiteral("通用采集"), QStringLiteral("Pinterest"), QStringLiteral("Temu"),
    QStringLiteral("Etsy"),     QStringLiteral("Redbubble"), QStringLiteral("Midjourney"),
    QStringLiteral("Displate"), QStringLiteral("Amazon"),    QStringLiteral("Shein"),
};

bool is_hex(QChar c) {
    return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// What a web client can send: URI characters only, and "%" only as an escape.
void check_sendable(const QString& address, const QString& encoded) {
    static const QString ALLOWED = QStringLiteral("-._~:/?#@!$&'()*+,;=[]%");
    for (qsizetype i = 0; i < encoded.size(); ++i) {
        const QChar c = encoded.at(i);
        const bool plain = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
                           (c >= u'0' && c <= u'9') || ALLOWED.contains(c);
        FUZZ_CHECK(plain, address + QStringLiteral("\nencoded as\n") + encoded);
        if (c == u'%') {
            FUZZ_CHECK(
                i + 2 < encoded.size() && is_hex(encoded.at(i + 1)) && is_hex(encoded.at(i + 2)),
                address + QStringLiteral("\nencoded as\n") + encoded);
        }
    }
}

// The search address: a web address as given, otherwise the platform's
// address with the form-encoded keyword, which decodes back to the keyword.
void check_search_address(const QString& platform, const QString& source) {
    const QString address = build_collect_url(platform, source);
    const QString keyword = source.trimmed();
    const auto entry = COLLECT_URLS.constFind(platform);
    if (keyword.startsWith(u"http://") || keyword.startsWith(u"https://") ||
        entry == COLLECT_URLS.constEnd() || keyword.isEmpty()) {
        FUZZ_CHECK(address == keyword, address);
        return;
    }
    const QString prefix = entry->left(entry->indexOf(QStringLiteral("{q}")));
    FUZZ_CHECK(entry->endsWith(QStringLiteral("{q}")) && address.startsWith(prefix), address);
    QString encoded = address.mid(prefix.size());
    for (const QChar c : encoded) {
        FUZZ_CHECK((c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z') ||
                       (c >= u'0' && c <= u'9') || QStringLiteral("_.-~+%").contains(c),
                   address);
    }
    encoded.replace(u'+', u' ');
    FUZZ_CHECK(QUrl::fromPercentEncoding(encoded.toLatin1()) == keyword, address);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const QString& platform = PLATFORMS[data[0] % std::size(PLATFORMS)];
    const auto [first_line, page] =
        pavro::fuzz::split_first_line(pavro::fuzz::bytes_of(data + 1, size - 1));
    const QString base = QString::fromUtf8(first_line);
    const QString html = QString::fromUtf8(page);

    check_search_address(platform, base);
    check_sendable(base, encode_for_request(base));

    const QList<ImageAddress> found = _extract_image_urls(html, base, platform);
    QSet<QString> seen;
    for (const ImageAddress& address : found) {
        FUZZ_CHECK(!seen.contains(address.decoded),
                   QStringLiteral("listed twice: ") + address.decoded);
        seen.insert(address.decoded);
        const QString scheme = address_scheme(address.request);
        FUZZ_CHECK(scheme == u"http" || scheme == u"https", address.request);
        check_sendable(address.request, encode_for_request(address.request));
    }
    // Every line of the page as a reference of its own, as the passes would take it.
    for (const QString& reference : html.split(u'\n').mid(0, 16)) {
        const QString resolved = resolve_reference(base, reference);
        (void)_upgrade_image_url(resolved, platform);
        (void)percent_decode(reference);
    }
    return 0;
}
