// Candidate extraction and address rewriting of the collection tool.
//
// Pages can be many megabytes of markup and inline JSON, so every scan is
// linear: tags are located with plain searches and bounded by their closing
// ">", and the patterns run inside those bounds (or, for script keys, over
// the text once). A pattern never gets the chance to rescan the rest of the
// page from every start position.
#include "desktop_app/tools/image_urls.h"

#include "desktop_app/tools/web_address.h"

#include <QRegularExpression>
#include <QSet>

#include <array>
#include <string_view>

namespace pavro {
namespace {

constexpr auto CI = QRegularExpression::CaseInsensitiveOption;
constexpr auto UNICODE_CLASSES = QRegularExpression::UseUnicodePropertiesOption;

bool is_word_character(QChar c) {
    return c.isLetterOrNumber() || c == u'_';
}

// Whether `text` holds `name` (lower-case ASCII) at `at`, ignoring case as
// the Unicode case folding does (so "ſrc" is "src", as a caseless pattern
// would read it).
bool name_at(QStringView text, qsizetype at, std::u16string_view name) {
    if (at < 0 || at + static_cast<qsizetype>(name.size()) > text.size()) {
        return false;
    }
    for (std::size_t k = 0; k < name.size(); ++k) {
        if (text[at + static_cast<qsizetype>(k)].toCaseFolded().unicode() != name[k]) {
            return false;
        }
    }
    return true;
}

bool is_quote(QChar c) {
    return c == u'"' || c == u'\'';
}

// The names an image tag is read for, in the order their candidates are
// taken; the last is srcset.
constexpr std::array<std::u16string_view, 7> TAG_ATTRIBUTES = {
    u"data-original", u"data-src", u"data-lazy-src", u"data-url", u"data-image", u"src", u"srcset"};

// For each name of TAG_ATTRIBUTES, the value of its first place in `tag`
// where it stands with no word character on its left (a hyphen is a
// boundary, so "src" also matches "data-src"), then optional white space, an
// equals sign, optional white space, a quotation mark and one or more
// characters up to the next quotation mark of either kind. Such a place is
// found from its equals sign, and equals signs are met in the order of the
// places before them, so one pass over the tag serves every name.
std::array<QStringView, TAG_ATTRIBUTES.size()> tag_attributes(QStringView tag) {
    std::array<QStringView, TAG_ATTRIBUTES.size()> values{};
    std::size_t missing = values.size();
    for (qsizetype equals = tag.indexOf(u'='); equals >= 0 && missing > 0;
         equals = tag.indexOf(u'=', equals + 1)) {
        qsizetype open = equals + 1;
        while (open < tag.size() && tag[open].isSpace()) {
            ++open;
        }
        if (open >= tag.size() || !is_quote(tag[open])) {
            continue;
        }
        qsizetype close = open + 1;
        while (close < tag.size() && !is_quote(tag[close])) {
            ++close;
        }
        if (close >= tag.size() || close == open + 1) {
            continue;
        }
        qsizetype name_end = equals;
        while (name_end > 0 && tag[name_end - 1].isSpace()) {
            --name_end;
        }
        for (std::size_t k = 0; k < TAG_ATTRIBUTES.size(); ++k) {
            const qsizetype start = name_end - static_cast<qsizetype>(TAG_ATTRIBUTES[k].size());
            if (values[k].isNull() && name_at(tag, start, TAG_ATTRIBUTES[k]) &&
                (start == 0 || !is_word_character(tag[start - 1]))) {
                values[k] = tag.sliced(open + 1, close - open - 1);
                --missing;
            }
        }
    }
    return values;
}

QString last_srcset_entry(QStringView value) {
    QStringView last;
    for (const QStringView piece : value.tokenize(u',')) {
        const QStringView trimmed = piece.trimmed();
        if (trimmed.isEmpty()) {
            continue;
        }
        qsizetype end = 0;
        while (end < trimmed.size() && !trimmed[end].isSpace()) {
            ++end;
        }
        last = trimmed.first(end);
    }
    return last.toString();
}

// The next "<" + `word` (lower-case ASCII, any letter case in the page) at or
// after `from`, or -1. The search is for "<" alone, which the library does
// many characters at a time; a caseless search for the whole text would
// compare at every position of the page.
qsizetype find_tag(const QString& html, std::u16string_view word, qsizetype from) {
    for (qsizetype at = html.indexOf(u'<', from); at >= 0; at = html.indexOf(u'<', at + 1)) {
        if (name_at(html, at + 1, word)) {
            return at;
        }
    }
    return -1;
}

void scan_image_tags(const QString& html, QStringList& candidates) {
    qsizetype from = 0;
    for (;;) {
        const qsizetype start = find_tag(html, u"img", from);
        if (start < 0) {
            return;
        }
        const qsizetype after = start + 4;
        if (after < html.size() && is_word_character(html.at(after))) {
            from = after;
            continue;
        }
        const qsizetype close = html.indexOf(u'>', after);
        if (close < 0) {
            return;  // no tag can end any more
        }
        const std::array<QStringView, TAG_ATTRIBUTES.size()> values =
            tag_attributes(QStringView(html).sliced(start, close - start + 1));
        for (std::size_t k = 0; k + 1 < values.size(); ++k) {
            if (!values[k].isNull()) {
                candidates.append(values[k].toString());
            }
        }
        if (!values.back().isNull()) {
            const QString entry = last_srcset_entry(values.back());
            if (!entry.isEmpty()) {
                candidates.append(entry);
            }
        }
        from = close + 1;
    }
}

// <meta ... property="og:image" ... content="...": the property must come
// first, and neither part may cross the tag's ">" (the value may). The first
// fitting property is enough (taking a later one could only narrow the
// contents after it), and the greedy run before "content=" picks the last
// content of the tag, as a left-to-right reading of the pattern does. The
// pattern runs on the tag alone, so a page of many tags is still one pass.
void scan_open_graph(const QString& html, QStringList& candidates) {
    static const QRegularExpression META = [] {
        QRegularExpression pattern(
            QStringLiteral(R"(\A<meta(?>[^>]+?(?:property|name)=["']og:image(?::secure_url)?["']))"
                           R"([^>]+content=["'](?=[^"']))"),
            CI);
        pattern.optimize();
        return pattern;
    }();

    qsizetype from = 0;
    for (;;) {
        const qsizetype start = find_tag(html, u"meta", from);
        if (start < 0) {
            return;
        }
        const qsizetype close = html.indexOf(u'>', start);
        const qsizetype end = close < 0 ? html.size() : close + 1;
        const QRegularExpressionMatch match = META.match(html.mid(start, end - start));
        if (match.hasMatch()) {
            const qsizetype value = start + match.capturedEnd(0);
            qsizetype stop = value;
            while (stop < html.size() && html.at(stop) != u'"' && html.at(stop) != u'\'') {
                ++stop;
            }
            candidates.append(html.mid(value, stop - value));
            from = stop;
            continue;
        }
        // Every later "<meta" before the same ">" sees a part of what this one
        // saw, so none of them can match either.
        if (close < 0) {
            return;
        }
        from = close + 1;
    }
}

int hex_value(QChar c) {
    if (c >= u'0' && c <= u'9') {
        return c.unicode() - u'0';
    }
    if (c >= u'a' && c <= u'f') {
        return c.unicode() - u'a' + 10;
    }
    if (c >= u'A' && c <= u'F') {
        return c.unicode() - u'A' + 10;
    }
    return -1;
}

// The code unit of a "\uXXXX" escape at `at`, or -1 when none stands there.
int unicode_escape(const QString& text, qsizetype at) {
    if (at + 6 > text.size() || text.at(at) != u'\\' || text.at(at + 1) != u'u') {
        return -1;
    }
    int value = 0;
    for (qsizetype k = at + 2; k < at + 6; ++k) {
        const int digit = hex_value(text.at(k));
        if (digit < 0) {
            return -1;
        }
        value = value * 16 + digit;
    }
    return value;
}

// Script data writes its strings the JSON way: "https:\/\/host\/a.jpg",
// "\u002F", "\\". Undoes those escapes once, left to right, and says
// whether there was one; a backslash that starts no valid escape stays as
// written, and half a surrogate pair becomes the replacement character.
bool unescape_once(const QString& text, QString& out) {
    bool changed = false;
    out.clear();
    out.reserve(text.size());
    qsizetype i = 0;
    while (i < text.size()) {
        const QChar c = text.at(i);
        if (c != u'\\' || i + 1 >= text.size()) {
            out += c;
            ++i;
            continue;
        }
        const char16_t next = text.at(i + 1).unicode();
        static constexpr std::u16string_view SIMPLE = u"/\\\"bfnrt";
        static constexpr std::u16string_view MEANING = u"/\\\"\b\f\n\r\t";
        if (const std::size_t k = SIMPLE.find(next); k != std::u16string_view::npos) {
            out += QChar(MEANING[k]);
            i += 2;
            changed = true;
            continue;
        }
        const int unit = unicode_escape(text, i);
        if (unit < 0) {
            out += c;
            ++i;
            continue;
        }
        i += 6;
        changed = true;
        const QChar first(static_cast<char16_t>(unit));
        if (first.isHighSurrogate()) {
            const int low = unicode_escape(text, i);
            if (low >= 0 && QChar(static_cast<char16_t>(low)).isLowSurrogate()) {
                out += first;
                out += QChar(static_cast<char16_t>(low));
                i += 6;
                continue;
            }
        }
        out += first.isSurrogate() ? QChar(QChar::ReplacementCharacter) : first;
    }
    return changed;
}

// JSON inside a JavaScript string is escaped twice ('{"image":
// "https:\\/\\/host\\/a.jpg"}'), and pages nest deeper still: the escapes
// are undone until none is left. Each round shortens the text, and the
// rounds are bounded so that a crafted value cannot cost a pass per
// character.
constexpr int MAX_ESCAPE_ROUNDS = 16;

QString unescape_script_string(const QString& text) {
    QString current = text;
    QString next;
    for (int round = 0; round < MAX_ESCAPE_ROUNDS && current.contains(u'\\'); ++round) {
        if (!unescape_once(current, next)) {
            break;
        }
        current.swap(next);
    }
    return current;
}

void scan_script_keys(const QString& html, QStringList& candidates) {
    static const QRegularExpression KEY = [] {
        QRegularExpression pattern(
            QStringLiteral(
                R"((?:image|imageUrl|originalImage|mainImage)["']?\s*[:=]\s*["']([^"']+))"),
            CI | UNICODE_CLASSES);
        pattern.optimize();
        return pattern;
    }();
    QRegularExpressionMatchIterator it = KEY.globalMatch(html);
    while (it.hasNext()) {
        candidates.append(unescape_script_string(it.next().captured(1)));
    }
}

bool looks_like_image(const QString& address) {
    static const QRegularExpression SUFFIX(
        QStringLiteral(R"(\.(?:png|jpg|jpeg|webp|gif|avif)(?:[?#]|\z))"), CI);
    if (SUFFIX.match(address).hasMatch()) {
        return true;
    }
    const QString lower = address.toLower();
    for (const char16_t* word : {u"image", u"img", u"photo", u"thumbnail", u"original"}) {
        if (lower.contains(QStringView(word))) {
            return true;
        }
    }
    return false;
}

QString strip_quotes(const QString& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    const auto quote = [](QChar c) { return c == u'"' || c == u'\''; };
    while (begin < end && quote(text.at(begin))) {
        ++begin;
    }
    while (end > begin && quote(text.at(end - 1))) {
        --end;
    }
    return text.mid(begin, end - begin);
}

QRegularExpression rule(const char16_t* pattern, QRegularExpression::PatternOptions options =
                                                     QRegularExpression::NoPatternOption) {
    QRegularExpression expression(QString::fromUtf16(pattern), options);
    expression.optimize();
    return expression;
}

void remove_size_words(QString& address) {
    static const QRegularExpression SIZE_WORDS =
        rule(u"(?:_thumbnail|_small|_middle|_medium)(?=\\.)", CI);
    address.remove(SIZE_WORDS);
}

void apply_platform_rule(QString& address, const QString& platform) {
    if (platform == u"Pinterest") {
        static const QRegularExpression SIZES = rule(u"/(?:236x|474x|564x|736x|1200x)/");
        address.replace(SIZES, QStringLiteral("/originals/"));
    } else if (platform == u"Etsy") {
        // The whole size token goes: "il_680x540" must not leave its "540"
        // behind, which would name an image that does not exist.
        static const QRegularExpression SIZES =
            rule(u"il_(?:(?:570|680|794)x(?:\\d+|N)|fullxfull)(?![A-Za-z0-9])");
        address.replace(SIZES, QStringLiteral("il_fullxfull"));
    } else if (platform == u"Amazon") {
        static const QRegularExpression SIZES = rule(u"\\._[^./]+_\\.");
        address.replace(SIZES, QStringLiteral("._SL1500_."));
    } else if (platform == u"Temu") {
        static const QRegularExpression THUMB = rule(u"/thumb(?:/|_)", CI);
        remove_size_words(address);
        address.replace(THUMB, QStringLiteral("/original/"));
    } else if (platform == u"Shein") {
        remove_size_words(address);
        address.remove(QStringLiteral("_webp"));
    } else if (platform == u"Redbubble") {
        static const QRegularExpression SIDES = rule(u"/sleeve/|/front/|/back/", CI);
        address.replace(SIDES, QStringLiteral("/"));
        if (address.contains(u"/i/") && !address.contains(u"/eco/")) {
            address.replace(QStringLiteral("/i/"), QStringLiteral("/i/eco/"));
        }
    } else if (platform == u"Displate") {
        static const QRegularExpression SIZES = rule(u"/(?:small|medium|large)/", CI);
        address.replace(SIZES, QStringLiteral("/large/"));
    } else if (platform == u"Midjourney") {
        address.replace(QStringLiteral("?w=256"), QStringLiteral("?w=2048"));
        address.replace(QStringLiteral("?w=512"), QStringLiteral("?w=2048"));
    }
}

}  // namespace

// The rules run on the address as written, the form that is requested: an
// escaped "%3Fw%3D256" in a path is no width query, and what a rule rewrites
// must be what the server receives.
QString _upgrade_image_url(const QString& url, const QString& platform) {
    QString address = strip_quotes(url.trimmed());
    if (address.isEmpty() || address.startsWith(u"data:") || address.startsWith(u"javascript:") ||
        address.startsWith(u"blob:")) {
        return {};
    }
    apply_platform_rule(address, platform);
    return address;
}

QList<ImageAddress> _extract_image_urls(const QString& html, const QString& base_url,
                                        const QString& platform) {
    QStringList candidates;
    scan_image_tags(html, candidates);
    scan_open_graph(html, candidates);
    scan_script_keys(html, candidates);

    QList<ImageAddress> accepted;
    QSet<QString> seen;
    for (const QString& candidate : candidates) {
        const QString address =
            _upgrade_image_url(resolve_reference(base_url, candidate), platform);
        if (address.isEmpty()) {
            continue;
        }
        const QString scheme = address_scheme(address);
        if (scheme != u"http" && scheme != u"https") {
            continue;
        }
        ImageAddress entry;
        entry.request = encode_for_request(address);
        entry.decoded = percent_decode(entry.request);
        if (seen.contains(entry.decoded) || !looks_like_image(entry.decoded)) {
            continue;
        }
        seen.insert(entry.decoded);
        accepted.append(std::move(entry));
    }
    return accepted;
}

}  // namespace pavro
