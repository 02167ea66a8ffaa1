// Search addresses of the collection platforms.
#include "backend/collect_url.h"

#include <QByteArray>
#include <QUrl>

namespace pavro {
namespace {

// Form encoding: unreserved characters stay, a space becomes "+", every other
// byte of the UTF-8 text is escaped.
QString form_encode(const QString& text) {
    // Turns what the user typed into the address to fetch. build_collect_url passes a web address
    // through, and otherwise looks up the platform's template and puts the form-encoded keyword in
    // place of "{q}".
    const QByteArray escaped = QUrl::toPercentEncoding(text);
    // A typed percent sign is already "%25" and a typed plus "%2B", so only real spaces change
    // here: "red cat" becomes "red+cat".
    return QString::fromLatin1(escaped).replace(QStringLiteral("%20"), QStringLiteral("+"));
}

}  // namespace

const QMap<QString, QString> COLLECT_URLS = {
    {QStringLiteral("Pinterest"), QStringLiteral("https://www.pinterest.com/search/pins/?q={q}")},
    {QStringLiteral("Temu"),
     QStringLiteral("https://www.temu.com/search_result.html?search_key={q}")},
    {QStringLiteral("Etsy"), QStringLiteral("https://www.etsy.com/search?q={q}")},
    {QStringLiteral("Redbubble"), QStringLiteral("https://www.redbubble.com/shop/?query={q}")},
    {QStringLiteral("Midjourney"), QStringLiteral("https://www.midjourney.com/explore?search={q}")},
    {QStringLiteral("Displate"), QStringLiteral("https://displate.com/sr-artworks/{q}")},
    {QStringLiteral("Amazon"), QStringLiteral("https://www.amazon.com/s?k={q}")},
    {QStringLiteral("Shein"), QStringLiteral("https://www.shein.com/pdsearch/{q}")},
};

QString build_collect_url(const QString& platform, const QString& source) {
    const QString text = source.trimmed();
    if (text.startsWith(QStringLiteral("http://")) || text.startsWith(QStringLiteral("https://"))) {
        return text;
    }
    // The key must match exactly, including case.
    const auto entry = COLLECT_URLS.constFind(platform);
    if (entry == COLLECT_URLS.constEnd() || text.isEmpty()) {
        return text;
    }
    // A copy, because replace() edits in place and the table is const. For " red cat " a template
    // ending in "q={q}" gives "q=red+cat".
    QString address = entry.value();
    return address.replace(QStringLiteral("{q}"), form_encode(text));
}

}  // namespace pavro
