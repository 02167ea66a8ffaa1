// Page decoding of the collection tool; see page_charset.h.
//
// Qt's decoders (ICU's converters) read two East Asian charsets differently
// from browsers, whose reading the WHATWG encoding tables fix:
// - "Big5" is plain Big5 there: the ETEN and HKSCS characters that pages in
//   the wild use (Hiragana, Cyrillic, circled numbers, HKSCS ideographs)
//   come out as private-use code points. Browsers read every Big5 label as
//   Big5-HKSCS, which ICU also has; where that converter still answers with
//   a private-use code point, the table maps a few to real characters (and
//   four to a letter with a combining mark) and has no character for the
//   rest, the user-defined rows.
// - "EUC-KR" is the bare KS X 1001 there, without the euro and registered
//   signs and without the Unified Hangul Code syllables. Browsers read it as
//   Windows-949, which ICU also has; the table adds U+327E at A2 E8 and has
//   no character for the user-defined rows that ICU maps to private use.
#include "desktop_app/tools/page_charset.h"

#include "backend/errors.h"
#include "desktop_app/store/text_decoding.h"

#include <QStringDecoder>

#include <algorithm>
#include <array>
#include <iterator>
#include <string_view>

namespace pavro {
namespace {

const QStringList GB2312_LABELS = {QStringLiteral("gb2312"), QStringLiteral("gb_2312-80"),
                                   QStringLiteral("csgb2312"), QStringLiteral("euc-cn"),
                                   QStringLiteral("x-gbk")};
const QStringList BIG5_LABELS = {QStringLiteral("big5"), QStringLiteral("big5-hkscs"),
                                 QStringLiteral("cn-big5"), QStringLiteral("csbig5"),
                                 QStringLiteral("x-x-big5")};
const QStringList EUC_KR_LABELS = {
    QStringLiteral("cseuckr"),        QStringLiteral("csksc56011987"),
    QStringLiteral("euc-kr"),         QStringLiteral("iso-ir-149"),
    QStringLiteral("korean"),         QStringLiteral("ks_c_5601-1987"),
    QStringLiteral("ks_c_5601-1989"), QStringLiteral("ksc5601"),
    QStringLiteral("ksc_5601"),       QStringLiteral("windows-949")};

struct Correction {
    char16_t private_use;
    std::u16string_view text;  // empty: the table has no character there
};

// The private-use answers of ICU's Big5-HKSCS that the Big5 table reads as
// characters (the bytes in the comments), ordered for a binary search.
constexpr std::array<Correction, 36> BIG5_CORRECTIONS = {{
    {0xF303, u"\u31C0"},        // 88 40: CJK strokes
    {0xF304, u"\u31C1"},        // 88 41
    {0xF305, u"\u31C2"},        // 88 42
    {0xF306, u"\u31C3"},        // 88 43
    {0xF307, u"\u31C4"},        // 88 44
    {0xF309, u"\u31C5"},        // 88 46
    {0xF30C, u"\u31C6"},        // 88 49
    {0xF30D, u"\u31C7"},        // 88 4A
    {0xF310, u"\u31C8"},        // 88 4D
    {0xF312, u"\u31C9"},        // 88 4F
    {0xF313, u"\u31CA"},        // 88 50
    {0xF314, u"\u31CB"},        // 88 51
    {0xF315, u"\u31CC"},        // 88 52
    {0xF317, u"\u31CD"},        // 88 54
    {0xF318, u"\u31CE"},        // 88 55
    {0xF325, u"\u00CA\u0304"},  // 88 62: Ê with macron
    {0xF327, u"\u00CA\u030C"},  // 88 64: Ê with caron
    {0xF344, u"\u00EA\u0304"},  // 88 A3: ê with macron
    {0xF346, u"\u00EA\u030C"},  // 88 A5: ê with caron
    {0xF34A, u"\u23DA"},        // 88 A9
    {0xF34B, u"\u23DB"},        // 88 AA
    {0xF57A, u"\u9FA6"},        // 8C 43
    {0xF5A4, u"\u9FA7"},        // 8C 6D
    {0xF5AB, u"\u9FA8"},        // 8C 74
    {0xF5CC, u"\u9FA9"},        // 8C B7
    {0xF5CE, u"\u9FAA"},        // 8C B9
    {0xF5D0, u"\u9FAB"},        // 8C BB
    {0xF5D5, u"\u9FAC"},        // 8C C0
    {0xF5EC, u"\u9FAD"},        // 8C D7
    {0xF5ED, u"\u9FAE"},        // 8C D8
    {0xF5EF, u"\u9FAF"},        // 8C DA
    {0xF602, u"\u9FB2"},        // 8C ED
    {0xF61C, u"\u9FB3"},        // 8D 48
    {0xF7E5, u"\u31CF"},        // C8 79
    {0xF7EB, u"\u9FB0"},        // C8 A1
    {0xF7ED, u"\u9FB1"},        // C8 A3
}};

bool is_private_use(char16_t unit) {
    return unit >= 0xE000 && unit <= 0xF8FF;
}

// Reads the private-use answers of the converter as the table does: a
// character where `corrections` names one, nothing otherwise.
template <std::size_t N>
QString follow_table(QString text, const std::array<Correction, N>& corrections) {
    if (std::none_of(text.cbegin(), text.cend(),
                     [](QChar c) { return is_private_use(c.unicode()); })) {
        return text;
    }
    QString out;
    out.reserve(text.size());
    for (const QChar c : text) {
        if (!is_private_use(c.unicode())) {
            out += c;
            continue;
        }
        const auto found = std::lower_bound(
            corrections.begin(), corrections.end(), c.unicode(),
            [](const Correction& entry, char16_t unit) { return entry.private_use < unit; });
        if (found != corrections.end() && found->private_use == c.unicode()) {
            out += QStringView(found->text.data(), static_cast<qsizetype>(found->text.size()));
        }
    }
    return out;
}

// `bytes` read in `name` by Qt's converter or else the system's; `charset`
// is the page's own label, for the message when neither has one.
QString decode_known(QByteArrayView bytes, const QString& name, const QString& charset) {
    DecodedText decoded = decode_text(bytes, name);
    if (!decoded.known) {
        throw OperationFailed(QStringLiteral("页面编码不受支持：%1").arg(charset));
    }
    return std::move(decoded.text);
}

// Windows-949 bytes, with the one pair that the Korean table reads and the
// converters do not (A2 E8, U+327E) read here. The pairs are found as the
// table's decoder finds them: a lead byte 81..FE takes the next byte with it
// unless that byte is ASCII, which then stands on its own. The pieces between
// are cut at pairs, so no character is split: one Qt converter reads them all
// where Qt has one (with ICU), else the system's reads each.
QString decode_korean(QByteArrayView bytes, const QString& charset) {
    QStringDecoder korean("windows-949");
    const auto decode = [&](QByteArrayView piece) {
        return korean.isValid() ? korean.decode(piece)
                                : decode_known(piece, QStringLiteral("windows-949"), charset);
    };
    QString text;
    qsizetype from = 0;
    qsizetype i = 0;
    while (i + 1 < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        if (lead < 0x81 || lead == 0xFF) {
            ++i;
            continue;
        }
        const auto trail = static_cast<unsigned char>(bytes[i + 1]);
        if (lead == 0xA2 && trail == 0xE8) {
            text += decode(bytes.sliced(from, i - from));
            text += QChar(u'\u327E');
            i += 2;
            from = i;
            continue;
        }
        i += trail < 0x80 ? 1 : 2;
    }
    text += decode(bytes.sliced(from));
    return follow_table(std::move(text), std::array<Correction, 0>{});
}

}  // namespace

QString charset_of(const QString& content_type) {
    const QStringList parts = content_type.split(u';');
    for (qsizetype i = 1; i < parts.size(); ++i) {
        const QString parameter = parts.at(i).trimmed();
        if (!parameter.startsWith(u"charset", Qt::CaseInsensitive)) {
            continue;
        }
        const QString rest = parameter.mid(7).trimmed();
        if (!rest.startsWith(u'=')) {
            continue;
        }
        QString value = rest.mid(1).trimmed();
        if (value.size() >= 2 && (value.startsWith(u'"') || value.startsWith(u'\'')) &&
            value.endsWith(value.at(0))) {
            value = value.mid(1, value.size() - 2).trimmed();
        }
        return value;
    }
    return {};
}

QString decode_page(const std::string& body, const QString& content_type) {
    const QString charset = charset_of(content_type);
    QString name = charset.isEmpty() ? QStringLiteral("UTF-8") : charset;
    const QString label = name.toLower();
    const QByteArrayView bytes(body.data(), static_cast<qsizetype>(body.size()));
    QString text;
    if (BIG5_LABELS.contains(label)) {
        text = follow_table(decode_known(bytes, QStringLiteral("Big5-HKSCS"), charset),
                            BIG5_CORRECTIONS);
    } else if (EUC_KR_LABELS.contains(label)) {
        text = decode_korean(bytes, charset);
    } else {
        // Pages labelled GB2312 routinely carry GBK characters; GBK reads both.
        if (GB2312_LABELS.contains(label)) {
            name = QStringLiteral("GBK");
        }
        text = decode_known(bytes, name, charset);
    }
    // Bytes that do not decode are dropped rather than shown as U+FFFD.
    text.remove(QChar(QChar::ReplacementCharacter));
    return text;
}

}  // namespace pavro
