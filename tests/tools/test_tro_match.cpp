// Finding risk terms in names and listing titles: exact hits, disguised
// names, misspellings and aliases that must be caught, and ordinary words
// that must not be, as one table; the starter library against ordinary
// titles; the whole-word rule of listing text against file names.
#include <gtest/gtest.h>

#include "desktop_app/tools/tro_keywords.h"
#include "desktop_app/tools/tro_match.h"
#include "tests/support/gtest_qt.h"

using namespace pavro;

namespace {

std::vector<TroTerm> sample_terms() {
    return {
        {"nike", {"耐克"}, "品牌"},
        {"disney", {"迪士尼"}, "影视动漫角色"},
        {"marvel", {"漫威"}, "影视动漫角色"},
        {"pokémon", {"宝可梦", "精灵宝可梦"}, "影视动漫角色"},
        {"star wars", {"星球大战"}, "影视动漫角色"},
        {"godzilla", {"哥斯拉"}, "影视动漫角色"},
        {"minions", {"小黄人"}, "影视动漫角色"},
        {"naruto", {"火影忍者"}, "影视动漫角色"},
        {"snoopy", {"史努比", "Charlie Brown"}, "影视动漫角色"},
        {"lego", {}, "品牌"},
        {"bluey", {}, "影视动漫角色"},
        {"toy story", {}, "影视动漫角色"},
    };
}

struct Case {
    const char* text;
    // "term/kind/found" for each hit, in term order; kind as the report writes it.
    std::vector<const char*> hits;
};

std::vector<std::string> described(const std::vector<TroHit>& hits) {
    std::vector<std::string> out;
    for (const TroHit& hit : hits) {
        out.push_back(
            (hit.term + u'/' + tro_hit_kind_text(hit.kind) + u'/' + hit.found).toStdString());
    }
    return out;
}

void check(const TroMatcher& matcher, TroSource source, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        const QString text = QString::fromUtf8(c.text);
        SCOPED_TRACE(c.text);
        std::vector<std::string> expected(c.hits.begin(), c.hits.end());
        EXPECT_EQ(described(matcher.match(text, source)), expected);
    }
}

TEST(TroMatch, ListingTitles) {
    const TroMatcher matcher(sample_terms());
    check(matcher, TroSource::Text,
          {
              // Exact: the term itself as whole words, next to Chinese too.
              {"Nike Air running shoes", {"nike/精确/Nike"}},
              {"Disney 公主裙", {"disney/精确/Disney"}},
              {"Disney公主裙 儿童", {"disney/精确/Disney"}},
              {"STAR WARS poster, 60x90", {"star wars/精确/STAR WARS"}},
              // Disguised: digits and signs for letters, separators, full
              // width, accents left off, Chinese names.
              {"N1ke running shoes", {"nike/变形/N1ke"}},
              {"D1$ney princess dress", {"disney/变形/D1$ney"}},
              {"M4rv3l hero tee", {"marvel/变形/M4rv3l"}},
              {"p o k e m o n card sleeves", {"pokémon/变形/p o k e m o n"}},
              {"Star-Wars poster", {"star wars/变形/Star-Wars"}},
              {"star_wars mug", {"star wars/变形/star_wars"}},
              {"StarWars lamp", {"star wars/变形/StarWars"}},
              {"N.I.K.E socks", {"nike/变形/N.I.K.E"}},
              {"ＮＩＫＥ 运动鞋", {"nike/变形/ＮＩＫＥ"}},
              {"Pokemon plush", {"pokémon/变形/Pokemon"}},
              {"POKÉMON binder", {"pokémon/精确/POKÉMON"}},
              {"耐克运动鞋 男款", {"nike/变形/耐克"}},
              {"精灵宝可梦 卡牌收纳册", {"pokémon/变形/精灵宝可梦"}},
              {"哥 斯 拉 手办", {"godzilla/变形/哥 斯 拉"}},
              {"charlie-brown mug", {"snoopy/变形/charlie-brown"}},
              {"L3G0 compatible bricks", {"lego/变形/L3G0"}},
              // Near: a letter doubled, dropped, swapped or changed, within
              // what the term's length allows, first letter kept.
              {"Godzila figure", {"godzilla/近似/Godzila"}},
              {"Gozzila vs Kong", {"godzilla/近似/Gozzila"}},
              {"Minnions keychain", {"minions/近似/Minnions"}},
              {"Marvle hero tee", {"marvel/近似/Marvle"}},
              {"Narutoo headband", {"naruto/近似/Narutoo"}},
              {"Snoopyy blanket", {"snoopy/近似/Snoopyy"}},
              {"Toy Stori night lamp", {"toy story/近似/Toy Stori"}},
              {"m i n n i o n s keychain", {"minions/近似/m i n n i o n s"}},
              // So is an ordinary word one letter off a five-letter term,
              // unless it is listed as one (the next test).
              {"Bluer sky painting", {"bluey/近似/Bluer"}},
              // Several terms, each once, in term order, the strongest way.
              {"Marvel x N1ke, Nike", {"nike/精确/Nike", "marvel/精确/Marvel"}},
              {"小黄人 Minions", {"minions/精确/Minions"}},
              // Ordinary words: a term inside a longer word, a term's first
              // letter changed, misspellings a short term may not carry.
              {"snikers chocolate bar", {}},
              {"marvellous handmade mug", {}},
              {"unikernel sticker", {}},
              {"legolas bow", {}},
              {"disneyland trip planner", {}},
              {"Mike running shoes", {}},
              {"Nkie shoes", {}},
              {"blue sky painting", {}},
              {"Aboard the starship", {}},
              // Several ordinary words are near a name only word by word.
              {"toy toy box", {}},
              {"star wares", {}},
              {"", {}},
          });
}

TEST(TroMatch, FileNamesFindTermsInsideWords) {
    // The exact check keeps finding a term anywhere in a file name; the
    // disguise check works on whole words there too.
    const TroMatcher matcher(sample_terms());
    check(matcher, TroSource::FileName,
          {
              {"disneyland_trip.png", {"disney/精确/disney"}},
              {"Nike_shoe.PNG", {"nike/精确/Nike"}},
              {"N1ke_shoe.png", {"nike/变形/N1ke"}},
              {"p-o-k-e-m-o-n.jpg", {"pokémon/变形/p-o-k-e-m-o-n"}},
              {"耐克.webp", {"nike/变形/耐克"}},
              {"Godzila.jpg", {"godzilla/近似/Godzila"}},
              {"snikers.jpg", {"nike/精确/nike"}},
              {"cat.jpg", {}},
          });
}

TEST(TroMatch, OrdinaryWordsAreNeverTakenForATerm) {
    const TroMatcher matcher(sample_terms(), {"bluer", "Godzila"});
    check(matcher, TroSource::Text,
          {
              {"Bluer sky painting", {}},
              {"Godzila figure", {}},
              {"B-l-u-e-r sky", {}},
              {"Bluey plush", {"bluey/精确/Bluey"}},
              {"Blu3y plush", {"bluey/变形/Blu3y"}},
          });
}

TEST(TroMatch, ATermGivenTwiceIsFoundTwice) {
    const TroMatcher matcher(std::vector<TroTerm>{{"nike", {}, {}}, {"nike", {"耐克"}, {}}});
    EXPECT_EQ(described(matcher.match(QStringLiteral("耐克 Nike"), TroSource::Text)),
              (std::vector<std::string>{"nike/精确/Nike", "nike/精确/Nike"}));
    EXPECT_EQ(described(matcher.match(QStringLiteral("耐克 运动鞋"), TroSource::Text)),
              (std::vector<std::string>{"nike/变形/耐克"}));
}

TEST(TroMatch, AllowedDistanceGrowsWithTheTermsLength) {
    const struct {
        qsizetype letters;
        int allowed;
    } cases[] = {{1, 0}, {4, 0}, {5, 1}, {7, 1}, {8, 2}, {20, 2}};
    for (const auto& c : cases) {
        EXPECT_EQ(tro_allowed_distance(c.letters), c.allowed) << c.letters;
    }
}

// The starter library keeps ordinary product titles clear, and still
// catches the properties it was written for, under their disguises.
TEST(TroMatch, StarterLibraryOnTitles) {
    const TroLibrary library = parse_tro_library(tro_starter_library());
    ASSERT_TRUE(library.problems.isEmpty()) << library.problems.join(u'\n').toStdString();
    const TroMatcher matcher(library.terms, library.ordinary_words);
    const char* ordinary[] = {
        "Blue sky canvas print, living room wall art",
        "Blues guitar poster vintage",
        "Gorilla family in the jungle, nursery print",
        "Salted peanuts gift box",
        "Cross stitch pattern, flowers",
        "One piece swimsuit for women",
        "Frozen lake at dawn photo",
        "Marvellous handmade ceramic mug",
        "Snikers style running shoe lace",
        "Apple pie recipe card",
        "Champion trophy cake topper",
        "Sunset over the ocean, beach house decor",
        "Cute cat sticker pack, kawaii",
        "Minimalist line art, abstract woman face",
        "Dragon scale pattern fabric",
        "Mario's pizza shop sign",
        "Halloween pumpkin door hanger",
        "Blueberry muffin tin",
        "Pop art poster, bold colours",
        "Channel letter sign for shops",
        "Pet carrier bag",
        "Crock pot liner",
        "Great Lakes map print",
        "Maria name necklace",
        "Toy store window display",
        "Strange things happen here, funny sign",
        "Barcelona travel poster",
        "纯棉T恤 男款 夏季 宽松",
        "北欧风 客厅装饰画 抽象",
        "骏马 装饰画 客厅",
    };
    for (const char* title : ordinary) {
        const std::vector<TroHit> hits = matcher.match(QString::fromUtf8(title), TroSource::Text);
        std::vector<std::string> allowed_review;
        for (const TroHit& hit : hits) {
            EXPECT_NE(hit.kind, TroHitKind::Exact) << title << ": " << hit.term.toStdString();
            allowed_review.push_back(hit.term.toStdString());
        }
        // "Mario's" is a name as well as a character: sent for review only.
        if (std::string(title).rfind("Mario", 0) == 0) {
            EXPECT_EQ(allowed_review, std::vector<std::string>{"super mario"}) << title;
        } else {
            EXPECT_TRUE(hits.empty()) << title << ": " << described(hits).front();
        }
    }
    const struct {
        const char* title;
        const char* term;
        TroHitKind kind;
    } caught[] = {
        {"Godzilla vs Kong poster", "godzilla", TroHitKind::Exact},
        {"G0dzilla figure", "godzilla", TroHitKind::Disguised},
        {"Poppy Playtime plush", "poppy playtime", TroHitKind::Exact},
        {"Huggy Wuggy plush", "poppy playtime", TroHitKind::Disguised},
        {"小黄人 钥匙扣", "minions", TroHitKind::Disguised},
        {"DreamWorks style dragon", "dreamworks", TroHitKind::Exact},
        {"Bluey and Bingo cake topper", "bluey", TroHitKind::Exact},
        {"Sprunkii phone case", "sprunki", TroHitKind::Near},
        {"汪汪队 生日派对", "paw patrol", TroHitKind::Disguised},
        {"Rainbow-Friends blue plush", "rainbow friends", TroHitKind::Disguised},
        {"火影忍者 头带", "naruto", TroHitKind::Disguised},
        {"史努比 睡衣", "snoopy", TroHitKind::Disguised},
        {"NBA team jersey", "nba", TroHitKind::Exact},
        {"Birkenstok style sandals", "birkenstock", TroHitKind::Near},
        {"迪士尼 公主", "disney", TroHitKind::Disguised},
        {"精灵宝可梦 卡片", "pokemon", TroHitKind::Disguised},
        {"漫威 英雄", "marvel", TroHitKind::Disguised},
    };
    for (const auto& c : caught) {
        SCOPED_TRACE(c.title);
        const std::vector<TroHit> hits = matcher.match(QString::fromUtf8(c.title), TroSource::Text);
        const auto hit = std::find_if(hits.begin(), hits.end(),
                                      [&](const TroHit& h) { return h.term == c.term; });
        ASSERT_NE(hit, hits.end());
        EXPECT_EQ(hit->kind, c.kind);
    }
}

}  // namespace
