// Content-Type and charset of a fetched page: the charset parameter in every
// spelling servers use, and the page decoded with it (or refused when the
// program has no such codec). Input: the Content-Type value up to the first
// line feed, then the page's bytes.
#include "backend/errors.h"
#include "desktop_app/tools/page_charset.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pavro;
    const auto [head, body] = pavro::fuzz::split_first_line(pavro::fuzz::bytes_of(data, size));
    // Header values reach the program as Latin-1 bytes of the HTTP layer.
    const QString content_type = QString::fromLatin1(head);

    const QString charset = charset_of(content_type);
    FUZZ_CHECK(charset == charset.trimmed(), charset);
    FUZZ_CHECK(!charset.contains(u';'), charset);
    FUZZ_CHECK(charset.isEmpty() || content_type.contains(charset, Qt::CaseSensitive),
               content_type + QStringLiteral(" -> ") + charset);

    try {
        const QString text = decode_page(body.toStdString(), content_type);
        FUZZ_CHECK(!text.contains(QChar(QChar::ReplacementCharacter)), text);
        // The web's tables for these two map no byte to a private-use character.
        if (charset.compare(u"big5", Qt::CaseInsensitive) == 0 ||
            charset.compare(u"euc-kr", Qt::CaseInsensitive) == 0) {
            for (const QChar c : text) {
                FUZZ_CHECK(c.unicode() < 0xE000 || c.unicode() > 0xF8FF, text);
            }
        }
    } catch (const OperationFailed& error) {
        // A NUL in a message is shown as U+FFFD (what() would end there).
        QString shown = charset;
        shown.replace(QChar(u'\0'), QChar(QChar::ReplacementCharacter));
        FUZZ_CHECK(QString::fromUtf8(error.what()) == QStringLiteral("页面编码不受支持：") + shown,
                   error.what());
        FUZZ_CHECK(!charset.isEmpty(), "UTF-8 is always available");
    }
    return 0;
}
