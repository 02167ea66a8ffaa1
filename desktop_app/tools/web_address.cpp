// Web address handling for the collection tool; see web_address.h.
#include "desktop_app/tools/web_address.h"

#include <QByteArray>
#include <QUrl>

#include <string_view>

namespace pavro {
namespace {

struct AddressParts {
    QString scheme;
    QString authority;
    QString path;
    QString query;
    QString fragment;
    bool has_scheme = false;
    bool has_authority = false;
    bool has_query = false;
    bool has_fragment = false;
};

bool is_ascii_alpha(QChar c) {
    return (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

bool is_ascii_digit(QChar c) {
    return c >= u'0' && c <= u'9';
}

bool is_hex_digit(QChar c) {
    return is_ascii_digit(c) || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
}

// The first of `stops` at or after `from`, or the end of the text. Called per
// address part on every candidate of a page: the stops are compared directly,
// since asking the library whether a character is among them searches a
// string each time.
qsizetype find_any(const QString& text, qsizetype from, std::u16string_view stops) {
    const QChar* units = text.constData();
    for (qsizetype i = from; i < text.size(); ++i) {
        for (const char16_t stop : stops) {
            if (units[i].unicode() == stop) {
                return i;
            }
        }
    }
    return text.size();
}

// The five components of RFC 3986, appendix B.
AddressParts split_address(const QString& text) {
    AddressParts parts;
    qsizetype i = 0;
    const qsizetype n = text.size();
    // A scheme must start with a letter and run up to a colon. In "images/a.png" the scan stops at
    // the slash, so i stays 0 and the whole text is read again as a path.
    if (n > 0 && is_ascii_alpha(text.at(0))) {
        qsizetype j = 1;
        while (j < n && (is_ascii_alpha(text.at(j)) || is_ascii_digit(text.at(j)) ||
                         text.at(j) == u'+' || text.at(j) == u'-' || text.at(j) == u'.')) {
            ++j;
        }
        if (j < n && text.at(j) == u':') {
            parts.scheme = text.left(j).toLower();
            parts.has_scheme = true;
            i = j + 1;
        }
    }
    if (QStringView(text).mid(i, 2) == u"//") {
        const qsizetype end = find_any(text, i + 2, u"/?#");
        parts.authority = text.mid(i + 2, end - i - 2);
        parts.has_authority = true;
        i = end;
    }
    // Whichever of "?" and "#" comes first ends the path. In "/a#b?c" that is "#", so the query
    // step is passed over and the fragment is "b?c".
    qsizetype end = find_any(text, i, u"?#");
    parts.path = text.mid(i, end - i);
    i = end;
    if (i < n && text.at(i) == u'?') {
        end = find_any(text, i + 1, u"#");
        parts.query = text.mid(i + 1, end - i - 1);
        parts.has_query = true;
        i = end;
    }
    if (i < n && text.at(i) == u'#') {
        parts.fragment = text.mid(i + 1);
        parts.has_fragment = true;
    }
    return parts;
}

// Undoes split_address, except that the scheme stays in lower case.
QString compose(const AddressParts& parts) {
    QString text;
    if (parts.has_scheme) {
        text += parts.scheme + u':';
    }
    if (parts.has_authority) {
        text += QStringLiteral("//") + parts.authority;
    }
    text += parts.path;
    if (parts.has_query) {
        text += u'?' + parts.query;
    }
    if (parts.has_fragment) {
        text += u'#' + parts.fragment;
    }
    return text;
}

// Cuts the last segment together with its slash, "/a/b" to "/a". Output without a slash becomes
// empty, so surplus ".." segments cannot climb above the root.
void drop_last_segment(QString& output) {
    const qsizetype slash = output.lastIndexOf(u'/');
    output.truncate(slash < 0 ? 0 : slash);
}

// RFC 3986, section 5.2.4. The input is consumed through a view, so a path
// of many segments costs one pass.
QString remove_dot_segments(const QString& path) {
    QStringView input(path);
    QString output;
    output.reserve(path.size());
    // For "/a/b/../c" the output grows to "/a/b", then "/../" cuts it back to "/a" and leaves "/c"
    // as input, which gives "/a/c".
    while (!input.isEmpty()) {
        if (input.startsWith(u"../")) {
            input = input.mid(3);
        } else if (input.startsWith(u"./")) {
            input = input.mid(2);
        } else if (input.startsWith(u"/./")) {
            // Two characters go, not three: the second slash has to stay, as it opens the next
            // segment.
            input = input.mid(2);
        } else if (input == u"/.") {
            input = u"/";
        } else if (input.startsWith(u"/../")) {
            input = input.mid(3);
            drop_last_segment(output);
        } else if (input == u"/..") {
            input = u"/";
            drop_last_segment(output);
        } else if (input == u"." || input == u"..") {
            input = {};
        } else {
            // The search skips a leading slash. Found at index 0, it would give a length of zero,
            // and the loop would never end.
            const qsizetype next = input.indexOf(u'/', input.startsWith(u'/') ? 1 : 0);
            const qsizetype length = next < 0 ? input.size() : next;
            output += input.left(length);
            input = input.mid(length);
        }
    }
    return output;
}

QString merge_paths(const AddressParts& base, const QString& reference_path) {
    if (base.has_authority && base.path.isEmpty()) {
        return u'/' + reference_path;
    }
    const qsizetype slash = base.path.lastIndexOf(u'/');
    return base.path.left(slash + 1) + reference_path;
}

// Characters that may stand in a URI as they are (RFC 3986, section 2).
bool is_uri_character(char16_t c) {
    if (c >= 0x80) {
        return false;
    }
    if (is_ascii_alpha(QChar(c)) || is_ascii_digit(QChar(c))) {
        return true;
    }
    // "%" and the square brackets are left out because escape decides on them by their context.
    static constexpr std::u16string_view ALLOWED = u"-._~:/?#@!$&'()*+,;=";
    return ALLOWED.find(c) != std::u16string_view::npos;
}

// Brackets are kept only for the authority, where they enclose an IPv6 host; in a path, query or
// fragment they become %5B and %5D.
QString escape(const QString& text, bool keep_brackets) {
    QString out;
    out.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar c = text.at(i);
        // Only the "%" depends on this test; its two digits pass as plain characters on the next
        // rounds. In "50%" no digits follow, so the sign is written as %25.
        const bool kept_escape = c == u'%' && i + 2 < text.size() && is_hex_digit(text.at(i + 1)) &&
                                 is_hex_digit(text.at(i + 2));
        if (kept_escape || is_uri_character(c.unicode()) ||
            (keep_brackets && (c == u'[' || c == u']'))) {
            out += c;
            continue;
        }
        // A surrogate pair is one character: encode both halves together.
        qsizetype width = 1;
        if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            width = 2;
        }
        const QByteArray bytes = QStringView(text).mid(i, width).toUtf8();
        // The cast keeps bytes from 0x80 up from turning negative where char is signed. "é" is C3
        // A9 in UTF-8 and comes out as "%C3%A9"; a line feed is padded to "%0A".
        for (const char byte : bytes) {
            out += QStringLiteral("%%1")
                       .arg(static_cast<unsigned char>(byte), 2, 16, QLatin1Char('0'))
                       .toUpper();
        }
        i += width - 1;
    }
    return out;
}

bool has_non_ascii(const QString& text) {
    for (const QChar c : text) {
        if (c.unicode() >= 0x80) {
            return true;
        }
    }
    return false;
}

QString encode_authority(const QString& authority) {
    if (!has_non_ascii(authority)) {
        return escape(authority, true);
    }
    // user keeps its "@" and port its ":", so the three pieces join again without separators.
    // Without an "@" the index is -1, and mid(0) takes the whole authority as host.
    const qsizetype at = authority.lastIndexOf(u'@');
    const QString user = at >= 0 ? authority.left(at + 1) : QString();
    QString host = authority.mid(at + 1);
    QString port;
    const qsizetype colon = host.lastIndexOf(u':');
    // A bracketed host has colons of its own, which must not be taken for the start of a port.
    if (colon >= 0 && !host.startsWith(u'[')) {
        port = host.mid(colon);
        host.truncate(colon);
    }
    const QByteArray ace = QUrl::toAce(host);
    // toAce returns an empty result for a host it cannot convert; the host is then percent-encoded
    // instead.
    const QString ascii_host = ace.isEmpty() ? escape(host, true) : QString::fromLatin1(ace);
    return escape(user, true) + ascii_host + escape(port, true);
}

}  // namespace

bool is_web_address(const QString& text) {
    return text.startsWith(u"http://") || text.startsWith(u"https://");
}

QString resolve_reference(const QString& base, const QString& reference) {
    const AddressParts r = split_address(reference.trimmed());
    if (r.has_scheme) {
        AddressParts target = r;
        target.path = remove_dot_segments(r.path);
        return compose(target);
    }
    const AddressParts b = split_address(base);
    AddressParts target;
    target.scheme = b.scheme;
    target.has_scheme = b.has_scheme;
    if (r.has_authority) {
        target.authority = r.authority;
        target.has_authority = true;
        target.path = remove_dot_segments(r.path);
        target.query = r.query;
        target.has_query = r.has_query;
    } else {
        target.authority = b.authority;
        target.has_authority = b.has_authority;
        if (r.path.isEmpty()) {
            target.path = b.path;
            target.query = r.has_query ? r.query : b.query;
            target.has_query = r.has_query || b.has_query;
        } else {
            // Merging comes before the dot segments are removed, so that ".." can act on the
            // base's folders: "/a/b" with "../c" becomes "/a/../c", then "/c".
            target.path =
                remove_dot_segments(r.path.startsWith(u'/') ? r.path : merge_paths(b, r.path));
            target.query = r.query;
            target.has_query = r.has_query;
        }
    }
    // The base's fragment is never carried over, even for an empty reference.
    target.fragment = r.fragment;
    target.has_fragment = r.has_fragment;
    return compose(target);
}

QString address_scheme(const QString& address) {
    return split_address(address).scheme;
}

QString address_path(const QString& address) {
    return split_address(address).path;
}

QString percent_decode(const QString& text) {
    if (!text.contains(u'%')) {
        return text;
    }
    QString out;
    out.reserve(text.size());
    // Collects the bytes of adjacent escapes, because one character may span several: "%E4%B8%AD"
    // is a single ideograph and would be three invalid sequences if decoded byte by byte.
    QByteArray run;
    qsizetype i = 0;
    while (i < text.size()) {
        if (text.at(i) == u'%' && i + 2 < text.size() && is_hex_digit(text.at(i + 1)) &&
            is_hex_digit(text.at(i + 2))) {
            run.append(static_cast<char>(QStringView(text).mid(i + 1, 2).toUInt(nullptr, 16)));
            i += 3;
            continue;
        }
        // A plain character ends the run, which must be written out first to keep the order.
        // Decoded text is not scanned again, so "%2541" gives "%41" and not "A".
        if (!run.isEmpty()) {
            out += QString::fromUtf8(run);
            run.clear();
        }
        out += text.at(i);
        ++i;
    }
    if (!run.isEmpty()) {
        out += QString::fromUtf8(run);
    }
    return out;
}

QString encode_for_request(const QString& address) {
    const AddressParts parts = split_address(address);
    QString text;
    if (parts.has_scheme) {
        text += parts.scheme + u':';
    }
    if (parts.has_authority) {
        text += QStringLiteral("//") + encode_authority(parts.authority);
    }
    text += escape(parts.path, false);
    if (parts.has_query) {
        text += u'?' + escape(parts.query, false);
    }
    if (parts.has_fragment) {
        text += u'#' + escape(parts.fragment, false);
    }
    return text;
}

}  // namespace pavro
