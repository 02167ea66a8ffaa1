// Repair of log text once stored as GBK bytes read as Latin-1.
#include "desktop_app/platform/system_charsets.h"
#include "desktop_app/store/repair_legacy_text.h"
#include "tests/store/store_fixture.h"

#include <gtest/gtest.h>

#include <QStringDecoder>

namespace pavro {
namespace {

// Each case gives a stored text and what the repair must make of it. In the first, the characters
// C8 D5 D6 BE become four bytes again, which GBK reads in pairs: C8 D5 is 日 and D6 BE is 志.
TEST(RepairLegacyText, RepairsOnlyGbkReadAsLatin1) {
    struct Case {
        const char* what;
        QString value;
        QString expected;
    };
    // The cases whose expected text equals the value mark the limits of the repair: a lead byte
    // needs a valid trail byte after it, the decoded text must hold an ideograph, and one
    // character above U+00FF keeps the whole text as it is.
    const Case cases[] = {
        {"GBK of 日志 read as Latin-1", QString::fromUtf16(u"\u00C8\u00D5\u00D6\u00BE"), "日志"},
        {"mixed with ASCII", QString::fromUtf16(u"[OK] \u00CD\u00EA\u00B3\u00C9"), "[OK] 完成"},
        {"already Chinese", "日志已保存", "日志已保存"},
        {"plain ASCII", "plain ASCII log 123", "plain ASCII log 123"},
        {"empty", "", ""},
        {"invalid GBK: lead byte at the end", QString::fromUtf16(u"abc\u0081"),
         QString::fromUtf16(u"abc\u0081")},
        {"invalid GBK: lead byte before a space", QString::fromUtf16(u"\u00C8 x"),
         QString::fromUtf16(u"\u00C8 x")},
        {"Latin-1 text that is not GBK", "café", "café"},
        {"valid GBK without ideographs", QString::fromUtf16(u"\u00A1\u00A1"),
         QString::fromUtf16(u"\u00A1\u00A1")},
        {"a character above U+00FF", QString::fromUtf16(u"\u00C8\u00D5\u00D6\u00BE\u20AC"),
         QString::fromUtf16(u"\u00C8\u00D5\u00D6\u00BE\u20AC")},
        {"legacy bytes next to Chinese", QString::fromUtf16(u"\u00C8\u00D5\u00D6\u00BE日"),
         QString::fromUtf16(u"\u00C8\u00D5\u00D6\u00BE日")},
        {"outside the BMP", QString::fromUtf16(u"\u00C8\u00D5 \U0001F511"),
         QString::fromUtf16(u"\u00C8\u00D5 \U0001F511")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(repair_legacy_text(c.value), c.expected) << c.what;
        // Repairing twice must equal repairing once, so text that is already right can pass
        // through again unharmed.
        EXPECT_EQ(repair_legacy_text(repair_legacy_text(c.value)), c.expected)
            << c.what << " (twice)";
    }
}

TEST(RepairLegacyText, UsesARealGbkDecoder) {
    // Without one the repair silently does nothing; make that a visible failure.
#ifdef _WIN32
    // Windows' Qt has no ICU: GBK is read through the system's code page.
    ASSERT_TRUE(decode_with_system_charset("GBK", "\xD6\xD0").has_value());
#else
    QStringDecoder gbk("GBK", QStringDecoder::Flag::Stateless);
    // A decoder made for a name that Qt does not know is still an object, only an invalid one, so
    // it has to be asked.
    ASSERT_TRUE(gbk.isValid());
#endif
    // D6 D0 is 中 and CE C4 is 文 in GBK.
    EXPECT_EQ(repair_legacy_text(QString::fromUtf16(u"\u00D6\u00D0\u00CE\u00C4")), "中文");
}

}  // namespace
}  // namespace pavro
