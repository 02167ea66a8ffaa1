// The TRO scan's keyword library, a file users edit by hand, and the matcher
// built from it, run over the same bytes read as a title and as a file name.
// Every line that cannot be read must be named with its line number, and
// every hit must name a term of the library and a piece of the checked text.
// The starter list matches the bytes too, so that the disguise check also
// meets real terms and their aliases.
#include "desktop_app/tools/tro_keywords.h"
#include "desktop_app/tools/tro_match.h"
#include "fuzz/fuzz_support.h"

#include <QRegularExpression>

namespace {

void check_hits(const pavro::TroMatcher& matcher, const QString& text) {
    for (const pavro::TroSource source : {pavro::TroSource::FileName, pavro::TroSource::Text}) {
        for (const pavro::TroHit& hit : matcher.match(text, source)) {
            bool known = false;
            for (const pavro::TroTerm& term : matcher.terms()) {
                known = known || term.term == hit.term;
            }
            FUZZ_CHECK(known, hit.term);
            FUZZ_CHECK(!hit.found.isEmpty() && text.contains(hit.found, Qt::CaseInsensitive),
                       text + QStringLiteral(" -> ") + hit.found);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const pavro::TroLibrary starter = pavro::parse_tro_library(pavro::tro_starter_library());
    static const pavro::TroMatcher starter_matcher(starter.terms, starter.ordinary_words);
    static const QRegularExpression PROBLEM(QStringLiteral("^词库第[1-9][0-9]*行无法读取："));

    const QByteArray bytes = pavro::fuzz::bytes_of(data, size);
    const pavro::TroLibrary library = pavro::parse_tro_library(bytes);
    for (const QString& problem : library.problems) {
        FUZZ_CHECK(PROBLEM.match(problem).hasMatch(), problem);
    }
    const QString text = QString::fromUtf8(bytes);
    check_hits(pavro::TroMatcher(library.terms, library.ordinary_words), text);
    check_hits(starter_matcher, text);
    return 0;
}
