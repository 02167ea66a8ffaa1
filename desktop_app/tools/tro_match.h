// Finding risk terms in a file name or a listing title. Two steps: the exact
// check (the lower-cased term in the lower-cased text) and, for the terms it
// did not find, a check that sees through the disguises infringing listings
// use: look-alike digits and signs, full-width letters, accents, letters
// spread apart by separators, small misspellings, and other names (aliases,
// Chinese ones included) under which a property is sold.
//
// Terms are indexed once, so that checking a text costs about its length and
// not the number of terms: a scan of ten thousand titles against a library of
// thousands of terms stays quick.
#pragma once

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <utility>
#include <vector>

namespace pavro {

// One risk term and the other names that count as it.
struct TroTerm {
    QString term;         // as the report names it (lower-cased)
    QStringList aliases;  // as written
    QString category;     // the library's heading; empty for the form's keywords
};

enum class TroHitKind {
    Exact,      // the term itself, as the exact check finds it
    Disguised,  // the term or an alias once look-alikes, accents and separators are undone
    Near,       // a misspelling of the term or an alias within the distance its length allows
};

// "精确", "变形" or "近似".
QString tro_hit_kind_text(TroHitKind kind);

struct TroHit {
    QString term;
    TroHitKind kind = TroHitKind::Exact;
    QString found;  // the piece of the checked text that matched, as written there
    bool operator==(const TroHit&) const = default;
};

// What is checked. In a file name the exact check finds a term anywhere; in
// listing text a term that begins or ends with a Latin letter or digit is
// found there only as whole words ("marvellous" holds no Marvel). The
// disguise check always works on whole words.
enum class TroSource { FileName, Text };

// The misspellings a term of `letters` letters may carry and still count:
// none below five, one up to seven, two from eight on. A word of fewer than
// five letters is never taken for a misspelling either.
int tro_allowed_distance(qsizetype letters);

class TroMatcher {
  public:
    // `ordinary_words` are Latin words that the disguise check never takes
    // for a term ("blues" is no Bluey); the exact check still finds a term
    // that is one of them.
    explicit TroMatcher(std::vector<TroTerm> terms, const QStringList& ordinary_words = {});

    // The terms found in `text`, each once, in term order (a term given twice
    // is found twice); each with the strongest way it was found.
    std::vector<TroHit> match(const QString& text, TroSource source) const;

    const std::vector<TroTerm>& terms() const { return _terms; }

  private:
    // A name (a term or an alias) as the disguise check compares it.
    struct Pattern {
        int term = 0;
        QString compact;    // folded, separators dropped
        QStringList words;  // the compact name's words, for a near match word by word
        bool latin = true;
        quint32 letters_mask = 0;
        int allowed = 0;
    };
    struct Found {
        TroHitKind kind = TroHitKind::Exact;
        QString text;
        bool any = false;
    };

    void _exact_step(const QString& text, TroSource source, std::vector<Found>& found) const;
    void _disguise_step(const QString& text, std::vector<Found>& found) const;
    // Whether the run of `run` words from `first_word` on (`joined` once
    // put together) is a misspelling of `pattern`.
    bool _near(const Pattern& pattern, const QString& folded,
               const std::vector<std::pair<qsizetype, qsizetype>>& words, std::size_t first_word,
               qsizetype run, bool spread, const QString& joined) const;

    std::vector<TroTerm> _terms;
    std::vector<QString> _lowered;              // each term lower-cased, for the exact check
    QHash<quint32, QList<int>> _exact_by_pair;  // first two units of a term -> terms
    QList<int> _exact_short;                    // terms of one unit
    std::vector<Pattern> _patterns;
    QHash<QString, QList<int>> _latin_by_compact;  // compact Latin name -> patterns
    QHash<quint32, QList<int>> _near_by_start;     // first letter and length -> patterns
    QHash<quint32, QList<int>> _other_by_pair;  // first two units of a non-Latin name -> patterns
    QList<int> _other_short;
    qsizetype _longest_latin = 0;
    QSet<QString> _ordinary;  // folded, separators dropped
};

}  // namespace pavro
