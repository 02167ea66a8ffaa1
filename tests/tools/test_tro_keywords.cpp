// The keyword library file: its format (comments, categories, aliases, the
// ordinary words), lines that cannot be read named by their number while the
// rest still counts, the starter list and its first writing.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "backend/errors.h"
#include "desktop_app/tools/tro_keywords.h"
#include "desktop_app/tools/tro_scan.h"
#include "tests/support/gtest_qt.h"

using namespace pavro;

namespace {

// Flattens each term to "category:term=alias,alias", so a whole library compares as one list and a
// failure prints readable text. A term without a category begins with ":", and one without aliases
// ends in "=".
std::vector<std::string> described(const std::vector<TroTerm>& terms) {
    std::vector<std::string> out;
    for (const TroTerm& term : terms) {
        out.push_back(
            (term.category + u':' + term.term + u'=' + term.aliases.join(u',')).toStdString());
    }
    return out;
}

// Terms come out in lower case while aliases keep their case and blanks, as in "N I K E". Empty
// aliases vanish: "Dior|迪奥||  " leaves only 迪奥. The full-width 【】 and ｜ work like [] and |, and
// both kinds of line end may be mixed.
TEST(TroKeywords, FormatOfTheFile) {
    const QByteArray text =
        "\xEF\xBB\xBF# comment line\r\n"
        "Nike | 耐克 | N I K E\r\n"
        "\r\n"
        "   # an indented comment\n"
        "[品牌]\n"
        "Dior|迪奥||  \n"
        "【影视动漫角色】\n"
        "Star Wars ｜ 星球大战\n"
        "Godzilla\n"
        "[ 不算命中 ]\n"
        "blues | bluer\n"
        "gorilla\n"
        "[游戏]\n"
        "Sprunki";
    const TroLibrary library = parse_tro_library(text);
    // Nike stands before the first heading and so has no category. Words under "不算命中" are no terms
    // at all: "blues | bluer" gives two ordinary words, and a later heading ends that section.
    EXPECT_EQ(described(library.terms), (std::vector<std::string>{
                                            ":nike=耐克,N I K E",
                                            "品牌:dior=迪奥",
                                            "影视动漫角色:star wars=星球大战",
                                            "影视动漫角色:godzilla=",
                                            "游戏:sprunki=",
                                        }));
    EXPECT_EQ(library.ordinary_words, (QStringList{"blues", "bluer", "gorilla"}));
    EXPECT_TRUE(library.problems.isEmpty());
}

TEST(TroKeywords, LinesThatCannotBeReadAreNamedAndTheRestCounts) {
    QByteArray text =
        "[品牌\n"        // 1
        "Nike | 耐克\n"  // 2
        "| 阿迪达斯\n"   // 3
        "[]\n"           // 4
        "Adidas\n"       // 5
        "Pok\xE9mon\n"   // 6: Latin-1, not UTF-8
        "   |   \n"      // 7
        "Bluey\n";       // 8
    const TroLibrary library = parse_tro_library(text);
    EXPECT_EQ(described(library.terms),
              (std::vector<std::string>{":nike=耐克", ":adidas=", ":bluey="}));
    EXPECT_EQ(library.problems, (QStringList{
                                    "词库第1行无法读取：分类标题缺少“]”：[品牌",
                                    "词库第3行无法读取：“|”前缺少词语：| 阿迪达斯",
                                    "词库第4行无法读取：分类名称为空：[]",
                                    "词库第6行无法读取：不是 UTF-8 文本",
                                    "词库第7行无法读取：“|”前缺少词语：|",
                                }));
}

TEST(TroKeywords, StarterListHoldsTheFormsTermsAndItsDate) {
    const QByteArray bytes = tro_starter_library();
    const QString text = QString::fromUtf8(bytes);
    // section() counts from 0 and includes its end, so the date has to stand within the first five
    // lines.
    EXPECT_TRUE(text.section(u'\n', 0, 4).contains(QStringLiteral("2026-12")));
    const TroLibrary library = parse_tro_library(bytes);
    EXPECT_TRUE(library.problems.isEmpty());
    QHash<QString, TroTerm> by_term;
    for (const TroTerm& term : library.terms) {
        // Must come before the insert: QHash replaces the value of a key it holds already, and a
        // duplicate term would go unnoticed.
        EXPECT_FALSE(by_term.contains(term.term)) << term.term.toStdString();
        EXPECT_FALSE(term.category.isEmpty()) << term.term.toStdString();
        by_term.insert(term.term, term);
    }
    // The form's keywords go through tro_terms() first, so they are looked up in the form that a
    // scan gives them and not as typed.
    for (const QString& term :
         tro_terms(QStringLiteral("Disney, Marvel, Nike, Adidas, Pokémon, Star Wars, Ferrari, BMW, "
                                  "Mercedes, Godzilla, Poppy Playtime, Minions, DreamWorks, Bluey, "
                                  "Sprunki, Paw Patrol, Rainbow Friends, Naruto, NBA, Birkenstock, "
                                  "Dior"))) {
        EXPECT_TRUE(by_term.contains(term)) << term.toStdString();
    }
    const struct {
        const char* term;
        const char* alias;
    } chinese[] = {
        {"nike", "耐克"},      {"disney", "迪士尼"},      {"godzilla", "哥斯拉"},
        {"minions", "小黄人"}, {"naruto", "火影忍者"},    {"snoopy", "史努比"},
        {"pokemon", "宝可梦"}, {"pokemon", "精灵宝可梦"}, {"marvel", "漫威"},
    };
    // value() gives an empty TroTerm for a missing key, so an absent term fails here like an
    // absent alias.
    for (const auto& c : chinese) {
        EXPECT_TRUE(
            by_term.value(QString::fromUtf8(c.term)).aliases.contains(QString::fromUtf8(c.alias)))
            << c.term << " " << c.alias;
    }
}

TEST(TroKeywords, FirstWritingNeverReplacesTheUsersFile) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString path = tro_keyword_library_path(dir.path());
    EXPECT_EQ(path, QDir(dir.path()).filePath(QStringLiteral("tro_keywords.txt")));

    EXPECT_TRUE(create_tro_keyword_library(dir.path()));
    // Only the number of terms is compared; the starter list's content has its own test.
    EXPECT_EQ(read_tro_library(path).terms.size(),
              parse_tro_library(tro_starter_library()).terms.size());

    // The user's edit is a single term, so a second writing of the starter list would show at
    // once. The file is closed before the next call so that its bytes are on disk.
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write("Bluey\n");
    file.close();
    EXPECT_FALSE(create_tro_keyword_library(dir.path()));
    EXPECT_EQ(described(read_tro_library(path).terms), std::vector<std::string>{":bluey="});
}

// The message has to carry the path in the platform's own notation, since that is what the user
// sees.
TEST(TroKeywords, ALibraryThatCannotBeReadFailsWithItsName) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString missing = QDir(dir.path()).filePath(QStringLiteral("none.txt"));
    try {
        read_tro_library(missing);
        ADD_FAILURE() << "read a missing file";
    } catch (const OperationFailed& e) {
        EXPECT_TRUE(e.message().contains(QDir::toNativeSeparators(missing)))
            << e.message().toStdString();
    }
    // A folder in the file's place: the first start cannot write the list.
    ASSERT_TRUE(QDir(dir.path()).mkdir(TRO_KEYWORD_FILE_NAME));
    // False means "nothing written", here as for a file that exists already; only the read below
    // shows that there is no usable library.
    EXPECT_FALSE(create_tro_keyword_library(dir.path()));
    EXPECT_THROW(read_tro_library(tro_keyword_library_path(dir.path())), OperationFailed);
}

}  // namespace
