// The two steps of the term check and the indexes behind them.
#include "desktop_app/tools/tro_match.h"

#include <QStringView>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdlib>
#include <tuple>
#include <utility>

namespace pavro {
namespace {

// The signs and digits that stand in for letters in disguised names. "1"
// and "l" both become "i", so that "N1ke", "Nlke" and "Nike" meet whichever
// of them the term is written with.
char16_t look_alike(char16_t c) {
    switch (c) {
        case u'0':
            return u'o';
        case u'1':
        case u'l':
            return u'i';
        case u'3':
            return u'e';
        case u'4':
            return u'a';
        case u'5':
            return u's';
        case u'7':
            return u't';
        case u'@':
            return u'a';
        case u'$':
            return u's';
        default:
            return c;
    }
}

// A letter or digit of a Latin word: what whole words are made of. Chinese
// and other scripts without spaces between words bound a Latin word.
bool latin_word(QChar c) {
    const char16_t u = c.unicode();
    if (u < 128) {
        return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9');
    }
    return c.isDigit() || (c.isLetter() && c.script() == QChar::Script_Latin);
}

// Text as the disguise check compares it, with where each of its units came
// from in the original, so that a match can be shown as it was written.
struct Folded {
    QString text;
    std::vector<qsizetype> from;
    std::vector<qsizetype> to;

    void add(QChar c, qsizetype start, qsizetype end) {
        char16_t u = c.unicode();
        if (u < 128) {
            if (u >= u'A' && u <= u'Z') {
                u = static_cast<char16_t>(u + (u'a' - u'A'));
            }
            u = look_alike(u);
        }
        text.append(QChar(u));
        from.push_back(start);
        to.push_back(end);
    }
};

// Compatibility forms (full-width letters, ligatures) become plain ones,
// case is folded, accents are dropped and look-alikes mapped. Plain ASCII,
// most of any title, takes the short way.
Folded fold(const QString& s) {
    Folded f;
    const qsizetype n = s.size();
    f.text.reserve(n);
    f.from.reserve(static_cast<std::size_t>(n));
    f.to.reserve(static_cast<std::size_t>(n));
    for (qsizetype i = 0; i < n;) {
        const QChar c = s.at(i);
        if (c.unicode() < 128) {
            f.add(c, i, i + 1);
            ++i;
            continue;
        }
        const qsizetype length =
            c.isHighSurrogate() && i + 1 < n && s.at(i + 1).isLowSurrogate() ? 2 : 1;
        const QString piece = s.mid(i, length)
                                  .normalized(QString::NormalizationForm_KC)
                                  .toCaseFolded()
                                  .normalized(QString::NormalizationForm_D);
        for (const QChar p : piece) {
            if (p.category() != QChar::Mark_NonSpacing) {
                f.add(p, i, i + length);
            }
        }
        i += length;
    }
    return f;
}

// Which letters a name holds, one bit each: one edit changes at most two
// bits, so names whose bits differ more cannot be near each other.
quint32 letters_mask(QStringView text) {
    quint32 mask = 0;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u >= u'a' && u <= u'z') {
            mask |= 1u << (u - u'a');
        } else if (u >= u'0' && u <= u'9') {
            mask |= 1u << 26;
        } else {
            mask |= 1u << 27;
        }
    }
    return mask;
}

quint32 pair_key(QStringView text, qsizetype at) {
    return (static_cast<quint32>(text.at(at).unicode()) << 16) | text.at(at + 1).unicode();
}

quint32 start_key(QChar first, qsizetype length) {
    return (static_cast<quint32>(first.unicode()) << 8) | static_cast<quint32>(length & 0xFF);
}

// The longest name the near check compares; longer ones match exactly only.
constexpr qsizetype NEAR_LIMIT = 63;

// The edit distance of `a` and `b` (insertions, deletions, substitutions and
// swaps of neighbours), or `limit` + 1 once it is certain to pass `limit`.
int distance_within(QStringView a, QStringView b, int limit) {
    const auto n = static_cast<int>(a.size());
    const auto m = static_cast<int>(b.size());
    if (std::abs(n - m) > limit || n > NEAR_LIMIT || m > NEAR_LIMIT) {
        return limit + 1;
    }
    std::array<int, NEAR_LIMIT + 1> before{};
    std::array<int, NEAR_LIMIT + 1> previous{};
    std::array<int, NEAR_LIMIT + 1> current{};
    for (int j = 0; j <= m; ++j) {
        previous[static_cast<std::size_t>(j)] = j;
    }
    for (int i = 1; i <= n; ++i) {
        current[0] = i;
        int best = i;
        for (int j = 1; j <= m; ++j) {
            const auto uj = static_cast<std::size_t>(j);
            const int cost = a.at(i - 1) == b.at(j - 1) ? 0 : 1;
            int value = std::min({previous[uj] + 1, current[uj - 1] + 1, previous[uj - 1] + cost});
            if (i > 1 && j > 1 && a.at(i - 1) == b.at(j - 2) && a.at(i - 2) == b.at(j - 1)) {
                value = std::min(value, before[uj - 2] + 1);
            }
            current[uj] = value;
            best = std::min(best, value);
        }
        if (best > limit) {
            return limit + 1;
        }
        before = previous;
        previous = current;
    }
    return std::min(previous[static_cast<std::size_t>(m)], limit + 1);
}

// The letters and digits of a name once folded; whether they are all Latin.
std::pair<QString, bool> compact_name(const QString& name) {
    std::pair<QString, bool> result{QString(), true};
    for (const QChar c : fold(name).text) {
        if (c.isLetterOrNumber()) {
            result.second = result.second && latin_word(c);
            result.first.append(c);
        }
    }
    return result;
}

}  // namespace

QString tro_hit_kind_text(TroHitKind kind) {
    switch (kind) {
        case TroHitKind::Exact:
            return QStringLiteral("精确");
        case TroHitKind::Disguised:
            return QStringLiteral("变形");
        case TroHitKind::Near:
            return QStringLiteral("近似");
    }
    return {};
}

int tro_allowed_distance(qsizetype letters) {
    if (letters < 5) {
        return 0;
    }
    return letters < 8 ? 1 : 2;
}

TroMatcher::TroMatcher(std::vector<TroTerm> terms, const QStringList& ordinary_words)
    : _terms(std::move(terms)) {
    for (const QString& word : ordinary_words) {
        _ordinary.insert(compact_name(word).first);
    }
    for (int t = 0; t < static_cast<int>(_terms.size()); ++t) {
        const TroTerm& term = _terms[static_cast<std::size_t>(t)];
        const QString lowered = term.term.toLower();
        _lowered.push_back(lowered);
        if (lowered.size() == 1) {
            _exact_short.append(t);
        } else if (lowered.size() > 1) {
            _exact_by_pair[pair_key(lowered, 0)].append(t);
        }

        QStringList names = term.aliases;
        names.prepend(term.term);
        for (const QString& name : names) {
            Pattern pattern;
            pattern.term = t;
            std::tie(pattern.compact, pattern.latin) = compact_name(name);
            QString word;
            for (const QChar c : fold(name).text + u' ') {
                if (c.isLetterOrNumber()) {
                    word.append(c);
                } else if (!word.isEmpty()) {
                    pattern.words.append(word);
                    word.clear();
                }
            }
            if (pattern.compact.isEmpty()) {
                continue;
            }
            const int index = static_cast<int>(_patterns.size());
            if (pattern.latin) {
                pattern.letters_mask = letters_mask(pattern.compact);
                pattern.allowed = tro_allowed_distance(pattern.compact.size());
                _latin_by_compact[pattern.compact].append(index);
                if (pattern.allowed > 0 && pattern.compact.size() <= NEAR_LIMIT) {
                    _near_by_start[start_key(pattern.compact.at(0), pattern.compact.size())].append(
                        index);
                }
                _longest_latin = std::max(_longest_latin, pattern.compact.size());
            } else if (pattern.compact.size() == 1) {
                _other_short.append(index);
            } else {
                _other_by_pair[pair_key(pattern.compact, 0)].append(index);
            }
            _patterns.push_back(std::move(pattern));
        }
    }
}

std::vector<TroHit> TroMatcher::match(const QString& text, TroSource source) const {
    std::vector<Found> found(_terms.size());
    _exact_step(text, source, found);
    if (std::any_of(found.begin(), found.end(), [](const Found& f) { return !f.any; })) {
        _disguise_step(text, found);
    }
    std::vector<TroHit> hits;
    for (std::size_t t = 0; t < found.size(); ++t) {
        if (found[t].any) {
            hits.push_back({_terms[t].term, found[t].kind, found[t].text});
        }
    }
    return hits;
}

void TroMatcher::_exact_step(const QString& text, TroSource source,
                             std::vector<Found>& found) const {
    const QString low = text.toLower();
    // Lower-casing keeps the length of nearly every text; where it does not,
    // the match is shown lower-cased.
    const QString& shown = low.size() == text.size() ? text : low;
    const qsizetype n = low.size();
    const auto try_term = [&](int t, qsizetype at) {
        Found& slot = found[static_cast<std::size_t>(t)];
        const QString& term = _lowered[static_cast<std::size_t>(t)];
        if (slot.any || !QStringView(low).sliced(at).startsWith(term)) {
            return;
        }
        const qsizetype end = at + term.size();
        if (source == TroSource::Text) {
            if (latin_word(term.front()) && at > 0 && latin_word(low.at(at - 1))) {
                return;
            }
            if (latin_word(term.back()) && end < n && latin_word(low.at(end))) {
                return;
            }
        }
        slot = {TroHitKind::Exact, shown.mid(at, term.size()), true};
    };
    for (qsizetype at = 0; at < n; ++at) {
        for (const int t : _exact_short) {
            try_term(t, at);
        }
        if (at + 1 < n) {
            const auto bucket = _exact_by_pair.constFind(pair_key(low, at));
            if (bucket != _exact_by_pair.constEnd()) {
                for (const int t : *bucket) {
                    try_term(t, at);
                }
            }
        }
    }
}

void TroMatcher::_disguise_step(const QString& text, std::vector<Found>& found) const {
    const Folded f = fold(text);
    // `first` and `last` are units of the folded text, `last` included.
    const auto offer = [&](int p, TroHitKind kind, qsizetype first, qsizetype last) {
        Found& slot = found[static_cast<std::size_t>(_patterns[static_cast<std::size_t>(p)].term)];
        if (slot.any && slot.kind <= kind) {
            return;
        }
        const qsizetype start = f.from[static_cast<std::size_t>(first)];
        slot = {kind, text.mid(start, f.to[static_cast<std::size_t>(last)] - start), true};
    };

    // Latin names: whole words, and runs of words read as one, so that
    // letters spread apart by separators ("p o k e m o n", "star-wars") meet.
    std::vector<std::pair<qsizetype, qsizetype>> words;
    for (qsizetype i = 0; i < f.text.size();) {
        if (!latin_word(f.text.at(i))) {
            ++i;
            continue;
        }
        const qsizetype start = i;
        while (i < f.text.size() && latin_word(f.text.at(i))) {
            ++i;
        }
        words.emplace_back(start, i);
    }
    const qsizetype longest = _longest_latin + 2;
    for (std::size_t s = 0; s < words.size() && !_latin_by_compact.isEmpty(); ++s) {
        QString joined;
        // Whether every word of the run so far is a single letter, as in
        // "p o k e m o n": such a run is misspelt as one word is.
        bool spread = true;
        for (std::size_t k = s; k < words.size(); ++k) {
            const QStringView word =
                QStringView(f.text).sliced(words[k].first, words[k].second - words[k].first);
            joined += word;
            spread = spread && word.size() == 1;
            if (joined.size() > longest) {
                break;
            }
            if (_ordinary.contains(joined)) {
                continue;
            }
            const qsizetype first = words[s].first;
            const qsizetype last = words[k].second - 1;
            const auto same = _latin_by_compact.constFind(joined);
            if (same != _latin_by_compact.constEnd()) {
                for (const int p : *same) {
                    offer(p, TroHitKind::Disguised, first, last);
                }
            }
            const auto run = static_cast<qsizetype>(k - s + 1);
            const qsizetype length = joined.size();
            const quint32 mask = letters_mask(joined);
            for (qsizetype other = std::max<qsizetype>(5, length - 2);
                 length >= 5 && other <= length + 2; ++other) {
                const auto bucket = _near_by_start.constFind(start_key(joined.at(0), other));
                if (bucket == _near_by_start.constEnd()) {
                    continue;
                }
                for (const int p : *bucket) {
                    const Pattern& pattern = _patterns[static_cast<std::size_t>(p)];
                    const Found& slot = found[static_cast<std::size_t>(pattern.term)];
                    if ((slot.any && slot.kind <= TroHitKind::Near) ||
                        std::abs(length - other) > pattern.allowed ||
                        std::popcount(mask ^ pattern.letters_mask) > 2 * pattern.allowed ||
                        joined == pattern.compact) {
                        continue;
                    }
                    if (_near(pattern, f.text, words, s, run, spread, joined)) {
                        offer(p, TroHitKind::Near, first, last);
                    }
                }
            }
        }
    }

    // Names in scripts written without spaces (Chinese ones): anywhere in
    // the letters of the text, separators between them dropped.
    if (_other_by_pair.isEmpty() && _other_short.isEmpty()) {
        return;
    }
    QString letters;
    std::vector<qsizetype> at_folded;
    for (qsizetype i = 0; i < f.text.size(); ++i) {
        if (f.text.at(i).isLetterOrNumber()) {
            letters.append(f.text.at(i));
            at_folded.push_back(i);
        }
    }
    const auto try_pattern = [&](int p, qsizetype at) {
        const QString& compact = _patterns[static_cast<std::size_t>(p)].compact;
        if (QStringView(letters).sliced(at).startsWith(compact)) {
            offer(p, TroHitKind::Disguised, at_folded[static_cast<std::size_t>(at)],
                  at_folded[static_cast<std::size_t>(at + compact.size() - 1)]);
        }
    };
    for (qsizetype at = 0; at < letters.size(); ++at) {
        for (const int p : _other_short) {
            try_pattern(p, at);
        }
        if (at + 1 < letters.size()) {
            const auto bucket = _other_by_pair.constFind(pair_key(letters, at));
            if (bucket != _other_by_pair.constEnd()) {
                for (const int p : *bucket) {
                    try_pattern(p, at);
                }
            }
        }
    }
}

bool TroMatcher::_near(const Pattern& pattern, const QString& folded,
                       const std::vector<std::pair<qsizetype, qsizetype>>& words,
                       std::size_t first_word, qsizetype run, bool spread,
                       const QString& joined) const {
    if (run == 1 || spread) {
        return distance_within(joined, pattern.compact, pattern.allowed) <= pattern.allowed;
    }
    // Several words are near a name of as many words only word by word, each
    // within what its own length allows: "Poppy Playtme" is near Poppy
    // Playtime, while "for tote" is not near Fortnite, nor "toy toy" near
    // Toy Story.
    if (run != pattern.words.size()) {
        return false;
    }
    int total = 0;
    for (qsizetype w = 0; w < run; ++w) {
        const auto& [start, end] = words[first_word + static_cast<std::size_t>(w)];
        const QStringView word = QStringView(folded).sliced(start, end - start);
        const QString& expected = pattern.words.at(w);
        const int allowed = tro_allowed_distance(std::min(word.size(), expected.size()));
        const int distance = distance_within(word, expected, allowed);
        if (distance > allowed) {
            return false;
        }
        total += distance;
    }
    return total <= pattern.allowed;
}

}  // namespace pavro
