// Speed of the TRO term check on listing titles: 10,000 generated titles
// (ordinary product words, one in ten carrying a term, plainly, disguised,
// misspelt or by its Chinese name) against a library of 2,000 terms (the
// starter list and made-up brand names, half with a Chinese alias), through
// TroMatcher: its index built, then both steps on every title.
//
// Reference, in the same run and in turn with ours (the order flips every
// run): the plain exact scan, each title lower-cased once and searched for
// each term with QString::contains, which finds no disguise at all. The goal
// is the whole check in under 2 s (median of the runs); the ratio to the
// reference, and the time per title at 5,000 and 10,000 titles (which shows
// whether the cost grows linearly), are printed beside it.
//
// Usage: bench_tro [--runs N] [--quick]   (5 runs)
#include <QString>
#include <QStringList>

#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_support.h"
#include "desktop_app/tools/tro_keywords.h"
#include "desktop_app/tools/tro_match.h"

namespace {

constexpr double GOAL_SECONDS = 2.0;
constexpr int TITLES = 10000;
constexpr int TERMS = 2000;
// The time per title at 10,000 titles against 5,000: at most this much is
// still called linear.
constexpr double LINEAR_LIMIT = 1.3;

// A small linear congruential generator: the same input on every run.
class Random {
  public:
    unsigned next(unsigned bound) {
        _state = _state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<unsigned>(_state >> 33) % bound;
    }

  private:
    unsigned long long _state = 42;
};

const char* const SYLLABLES[] = {"ka",  "lo",  "mi",  "ren", "sto", "vex", "dar", "quin",
                                 "bel", "tor", "zan", "fi",  "gro", "hul", "jet", "nov",
                                 "pra", "sil", "tru", "wen", "yor", "cal", "dre", "mon"};
const char* const HANZI[] = {"星", "光", "龙", "宝", "乐", "美",
                             "奇", "梦", "福", "飞", "雅", "盛"};
const char* const WORDS[] = {
    "handmade", "ceramic",  "mug",      "vintage", "poster", "wall",    "art",      "cotton",
    "shirt",    "women",    "men",      "kids",    "summer", "dress",   "gift",     "for",
    "her",      "him",      "cute",     "cat",     "dog",    "sticker", "pack",     "canvas",
    "print",    "living",   "room",     "decor",   "boho",   "floral",  "pillow",   "cover",
    "phone",    "case",     "wooden",   "sign",    "custom", "name",    "necklace", "silver",
    "earrings", "keychain", "birthday", "party",   "banner", "tote",    "bag",      "minimalist",
    "abstract", "line",     "drawing",  "sunset",  "ocean",  "beach",   "house",    "warm",
    "blanket",  "soft",     "plush",    "toy",     "家居",   "装饰画",  "纯棉",     "男款",
    "夏季",     "宽松",     "礼物",     "创意",    "北欧风", "客厅"};

QString made_up_name(Random& random) {
    QString name;
    const unsigned syllables = 2 + random.next(3);
    for (unsigned s = 0; s < syllables; ++s) {
        name += QString::fromLatin1(SYLLABLES[random.next(std::size(SYLLABLES))]);
    }
    if (random.next(5) == 0) {
        name += u' ';
        name += QString::fromLatin1(SYLLABLES[random.next(std::size(SYLLABLES))]) +
                QString::fromLatin1(SYLLABLES[random.next(std::size(SYLLABLES))]);
    }
    return name;
}

std::vector<pavro::TroTerm> library_terms() {
    std::vector<pavro::TroTerm> terms =
        pavro::parse_tro_library(pavro::tro_starter_library()).terms;
    Random random;
    while (terms.size() < static_cast<std::size_t>(TERMS)) {
        pavro::TroTerm term{made_up_name(random), {}, QStringLiteral("品牌")};
        if (random.next(2) == 0) {
            term.aliases.append(QString::fromUtf8(HANZI[random.next(std::size(HANZI))]) +
                                QString::fromUtf8(HANZI[random.next(std::size(HANZI))]) +
                                QString::fromUtf8(HANZI[random.next(std::size(HANZI))]));
        }
        terms.push_back(term);
    }
    return terms;
}

// A term as an infringing title might show it.
QString shown(const pavro::TroTerm& term, Random& random) {
    QString name = term.term;
    switch (random.next(5)) {
        case 0:  // plain
            return name;
        case 1:  // a look-alike digit
            return name.replace(u'o', u'0').replace(u'e', u'3');
        case 2: {  // letters spread apart
            QStringList letters;
            for (const QChar c : name) {
                letters.append(QString(c));
            }
            return letters.join(u' ');
        }
        case 3:  // a letter doubled
            return name.insert(name.size() / 2, name.at(name.size() / 2));
        default:
            return term.aliases.isEmpty() ? name : term.aliases.first();
    }
}

QStringList titles(const std::vector<pavro::TroTerm>& terms, int count) {
    Random random;
    QStringList out;
    for (int t = 0; t < count; ++t) {
        QStringList words;
        const unsigned length = 6 + random.next(8);
        for (unsigned w = 0; w < length; ++w) {
            words.append(QString::fromUtf8(WORDS[random.next(std::size(WORDS))]));
        }
        if (random.next(10) == 0) {
            words.insert(static_cast<qsizetype>(random.next(static_cast<unsigned>(words.size()))),
                         shown(terms[random.next(static_cast<unsigned>(terms.size()))], random));
        }
        out.append(words.join(u' '));
    }
    return out;
}

struct Outcome {
    double seconds = 0;
    std::size_t hits = 0;
};

Outcome ours(const std::vector<pavro::TroTerm>& terms, const QStringList& input) {
    const auto start = bench::Clock::now();
    const pavro::TroMatcher matcher(terms);
    Outcome outcome;
    for (const QString& title : input) {
        outcome.hits += matcher.match(title, pavro::TroSource::Text).size();
    }
    outcome.seconds = bench::seconds_since(start);
    return outcome;
}

Outcome plain_exact_scan(const std::vector<pavro::TroTerm>& terms, const QStringList& input) {
    const auto start = bench::Clock::now();
    QStringList lowered;
    for (const pavro::TroTerm& term : terms) {
        lowered.append(term.term.toLower());
    }
    Outcome outcome;
    for (const QString& title : input) {
        const QString low = title.toLower();
        for (const QString& term : lowered) {
            outcome.hits += low.contains(term) ? 1 : 0;
        }
    }
    outcome.seconds = bench::seconds_since(start);
    return outcome;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = bench::runs_option(argc, argv, 5);
    const std::vector<pavro::TroTerm> terms = library_terms();
    const QStringList full = titles(terms, TITLES);
    const QStringList half = full.mid(0, TITLES / 2);
    std::printf(
        "bench_tro: %d titles against %zu terms; reference: plain exact scan "
        "(QString::contains per title and term); %d runs\n",
        TITLES, terms.size(), runs);

    std::vector<double> ours_full;
    std::vector<double> ours_half;
    std::vector<double> reference;
    std::vector<double> ratios;
    Outcome last_ours;
    Outcome last_reference;
    for (int run = 0; run < runs; ++run) {
        Outcome mine;
        Outcome plain;
        if (run % 2 == 0) {
            mine = ours(terms, full);
            plain = plain_exact_scan(terms, full);
        } else {
            plain = plain_exact_scan(terms, full);
            mine = ours(terms, full);
        }
        ours_half.push_back(ours(terms, half).seconds);
        ours_full.push_back(mine.seconds);
        reference.push_back(plain.seconds);
        ratios.push_back(mine.seconds / plain.seconds);
        last_ours = mine;
        last_reference = plain;
        std::printf("  run %d: ours %.3f s (%zu hits), plain exact scan %.3f s (%zu hits)\n",
                    run + 1, mine.seconds, mine.hits, plain.seconds, plain.hits);
    }
    const double seconds = bench::median(ours_full);
    const double ratio = bench::median(ratios);
    const double per_title_full = seconds / TITLES;
    const double per_title_half = bench::median(ours_half) / (TITLES / 2);
    const double growth = per_title_full / per_title_half;
    std::printf(
        "ours: %.3f s for %d titles (%.1f µs a title; %.1f µs at %d titles, growth "
        "%.2f), plain exact scan %.3f s, ours/plain %.2f\n",
        seconds, TITLES, per_title_full * 1e6, per_title_half * 1e6, TITLES / 2, growth,
        bench::median(reference), ratio);
    const bool met = seconds < GOAL_SECONDS && growth <= LINEAR_LIMIT;
    bench::summary(
        "tro", "plain exact scan (contains)",
        bench::format("%d titles x %d terms < %.0f s, linear", TITLES, TERMS, GOAL_SECONDS),
        bench::format("%.2f s, %.2fx plain, growth %.2f", seconds, ratio, growth), met);
    return met ? 0 : 1;
}
