// Reading and first writing of the TRO keyword library.
#include "desktop_app/tools/tro_keywords.h"

#include "backend/errors.h"
#include "backend/file_io.h"

#include <QDir>
#include <QFileInfo>
#include <QStringDecoder>

namespace pavro {
namespace {

// The names come from public reporting on "Schedule A" suits against
// marketplace sellers over the last two years (the brands, studios, games
// and artists most often named as plaintiffs or properties), plus the
// form's default keywords. Chinese names are those under which such
// products are commonly listed. Ordinary words that happen to be a
// property's name (peanuts, stitch, frozen, one piece) are left out as
// terms, so that a title about salted peanuts is not marked at all; the
// property is still found by its other names.
constexpr char STARTER_LIBRARY[] = R"(# Pavro AI TRO 检测词库（UTF-8 文本，可用任何文本编辑器修改）
# 编制日期：2026-12
# 来源：近两年公开报道中 Schedule A 类诉讼常见的品牌、影视动漫、游戏与艺术家名称，以及表单默认的风险关键词。
#       仅供上架前筛查参考，不构成法律意见；新的诉讼对象请自行补充。
#
# 写法：
#   每行一个词；别名写在 "|" 之后，多个别名用 "|" 分开，别名（含中文名）命中时按该词计算。
#   以 "#" 开头的行是注释；"[分类]" 一行开始一个分类，下面的词都属于它。
#   词本身在标题里以完整单词出现时判为“高风险”；别名、变形写法（N1ke、p o k e m o n、全角字母、
#   去掉重音）和近似拼写只判为“需复核”。
#   像 peanuts、stitch、frozen、one piece 这样本身是普通英文单词的名称不单列为词，以免误报。
#   [不算命中] 下列出的是与某个词只差一两个字母的普通英文单词（如 blues 之于 Bluey），
#   它们不会被当作变形或近似命中；误报时把该单词加到这里即可。

[品牌]
Nike | 耐克
Adidas | 阿迪达斯
Puma | 彪马
New Balance | 新百伦
Converse | 匡威
Under Armour | 安德玛
Birkenstock | 勃肯
Crocs | 卡骆驰
Dior | 迪奥 | Christian Dior
Chanel | 香奈儿
Louis Vuitton | 路易威登
Gucci | 古驰
Hermès | Hermes | 爱马仕
Prada | 普拉达
Versace | 范思哲
Burberry | 博柏利
Fendi | 芬迪
Balenciaga | 巴黎世家
Rolex | 劳力士
Cartier | 卡地亚
Tiffany | 蒂芙尼
Lululemon | 露露乐蒙
Carhartt | 卡哈特
Stanley | 史丹利
Yeti | 雪人杯
Ray-Ban | 雷朋
Oakley | 欧克利
Swarovski | 施华洛世奇
Coca-Cola | 可口可乐
Starbucks | 星巴克
Jack Daniel's | 杰克丹尼
Harley-Davidson | 哈雷戴维森
John Deere | 约翰迪尔
Playboy | 花花公子
Ferrari | 法拉利
BMW | 宝马
Mercedes | Mercedes-Benz | 梅赛德斯 | 奔驰
Porsche | 保时捷
Lamborghini | 兰博基尼
Jeep | 吉普
Sanrio | 三丽鸥
Hello Kitty | 凯蒂猫
Kuromi | 库洛米
My Melody | 美乐蒂
Cinnamoroll | 玉桂狗 | 大耳狗
Pop Mart | 泡泡玛特
Labubu | 拉布布
Squishmallows
Jellycat

[影视动漫角色]
Disney | 迪士尼
Marvel | 漫威
Star Wars | 星球大战 | 星战
Pokémon | 精灵宝可梦
Pokemon | 宝可梦 | 精灵宝可梦 | 神奇宝贝 | 口袋妖怪
Pikachu | 皮卡丘
Mickey Mouse | Mickey | 米老鼠 | 米奇
Minnie Mouse | 米妮
Winnie the Pooh | 小熊维尼 | 维尼熊
Lilo & Stitch | Lilo and Stitch | 史迪奇 | 星际宝贝
冰雪奇缘 | Frozen Elsa
Toy Story | 玩具总动员
Minions | 小黄人
Despicable Me | 神偷奶爸
DreamWorks | 梦工厂
Shrek | 史莱克
Kung Fu Panda | 功夫熊猫
How to Train Your Dragon | 驯龙高手
Godzilla | 哥斯拉
King Kong
Bluey | 布鲁伊
Paw Patrol | 汪汪队 | 汪汪队立大功
Peppa Pig | 小猪佩奇
Snoopy | 史努比 | Charlie Brown | 查理布朗 | Peanuts Gang
Garfield | 加菲猫
SpongeBob | 海绵宝宝
Sesame Street | 芝麻街
Looney Tunes | 乐一通
Bugs Bunny | 兔八哥
Tom and Jerry | 猫和老鼠
Scooby-Doo | 史酷比
Care Bears | 爱心熊
Miffy | 米菲
Naruto | 火影忍者 | 鸣人
海贼王 | 航海王 | 路飞 | Luffy
Dragon Ball | 龙珠 | 七龙珠
Demon Slayer | 鬼灭之刃
Jujutsu Kaisen | 咒术回战
Attack on Titan | 进击的巨人
My Hero Academia | 我的英雄学院
Sailor Moon | 美少女战士
Spider-Man | Spiderman | 蜘蛛侠
Batman | 蝙蝠侠
Superman
Harry Potter | 哈利波特 | 哈利·波特
Hogwarts | 霍格沃茨
Barbie | 芭比
Transformers | 变形金刚
Teenage Mutant Ninja Turtles | Ninja Turtles | 忍者神龟
Stranger Things | 怪奇物语
The Simpsons | 辛普森一家
Rick and Morty | 瑞克和莫蒂
Squid Game | 鱿鱼游戏
Smiling Critters

[游戏]
Poppy Playtime | 波比的游戏时间 | Huggy Wuggy | 哈吉瓦吉
Sprunki | Incredibox
Rainbow Friends | 彩虹朋友
Five Nights at Freddy's | FNAF | 玩具熊的五夜后宫
Super Mario | Mario | 超级马里奥 | 马里奥
Nintendo | 任天堂
Zelda | 塞尔达
Kirby | 星之卡比
Sonic the Hedgehog | 索尼克
Minecraft
Fortnite | 堡垒之夜
Roblox | 罗布乐思
Among Us
Genshin Impact | 原神
Call of Duty | 使命召唤
Hollow Knight | 空洞骑士
Cuphead | 茶杯头

[体育]
NBA | 美职篮
NFL
MLB
NHL
FIFA
WWE
Los Angeles Lakers | Lakers | 湖人
Chicago Bulls | 芝加哥公牛
Real Madrid | 皇家马德里 | 皇马
Manchester United | 曼联
FC Barcelona | 巴萨

[艺术家]
Keith Haring | 凯斯·哈林 | 凯斯哈林
Andy Warhol | 安迪·沃霍尔 | 沃霍尔
Jean-Michel Basquiat | Basquiat | 巴斯奎特
Yayoi Kusama | 草间弥生
Takashi Murakami | 村上隆
Frida Kahlo | 弗里达·卡罗 | 弗里达
Bob Ross
KAWS

[不算命中]
blues | bluer
gorilla
cross | crops | crock | crocks
channel
carrier
shred
lakes
maria | marie
pop art
toy store | toy stores
strange things
transformer
blueberry
)";

// Where a heading or a term line goes wrong, in words for the log.
QString heading_problem(const QString& line) {
    if (!line.endsWith(u']')) {
        return QStringLiteral("分类标题缺少“]”：%1").arg(line);
    }
    if (line.sliced(1, line.size() - 2).trimmed().isEmpty()) {
        return QStringLiteral("分类名称为空：%1").arg(line);
    }
    return {};
}

}  // namespace

QString tro_keyword_library_path(const QString& config_dir) {
    return QDir(config_dir).filePath(TRO_KEYWORD_FILE_NAME);
}

TroLibrary parse_tro_library(const QByteArray& bytes) {
    TroLibrary library;
    QString category;
    QByteArrayView rest(bytes);
    if (rest.startsWith("\xEF\xBB\xBF")) {
        rest = rest.sliced(3);
    }
    int number = 0;
    while (!rest.isEmpty()) {
        ++number;
        const qsizetype end = rest.indexOf('\n');
        QByteArrayView raw = end < 0 ? rest : rest.first(end);
        rest = end < 0 ? QByteArrayView() : rest.sliced(end + 1);
        const auto problem = [&](const QString& reason) {
            library.problems.append(
                QStringLiteral("词库第%1行无法读取：%2").arg(number).arg(reason));
        };
        // Each line is decoded on its own, so that one line saved in another
        // encoding costs that line only.
        QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
        const QString line = QString(utf8.decode(raw)).trimmed();
        if (utf8.hasError()) {
            problem(QStringLiteral("不是 UTF-8 文本"));
            continue;
        }
        if (line.isEmpty() || line.startsWith(u'#')) {
            continue;
        }
        if (line.startsWith(u'[') || line.startsWith(u'【')) {
            const QString normal = QString(line).replace(u'【', u'[').replace(u'】', u']');
            const QString wrong = heading_problem(normal);
            if (!wrong.isEmpty()) {
                problem(wrong);
                continue;
            }
            category = normal.sliced(1, normal.size() - 2).trimmed();
            continue;
        }
        QStringList names = QString(line).replace(u'｜', u'|').split(u'|');
        if (category == TRO_ORDINARY_HEADING) {
            for (const QString& name : names) {
                if (!name.trimmed().isEmpty()) {
                    library.ordinary_words.append(name.trimmed());
                }
            }
            continue;
        }
        const QString term = names.takeFirst().trimmed();
        if (term.isEmpty()) {
            problem(QStringLiteral("“|”前缺少词语：%1").arg(line));
            continue;
        }
        TroTerm entry{term.toLower(), {}, category};
        for (const QString& name : names) {
            if (!name.trimmed().isEmpty()) {
                entry.aliases.append(name.trimmed());
            }
        }
        library.terms.push_back(std::move(entry));
    }
    return library;
}

TroLibrary read_tro_library(const QString& path) {
    return parse_tro_library(read_whole_file(path, FolderReason::NotAFile));
}

QByteArray tro_starter_library() {
    return QByteArray(STARTER_LIBRARY);
}

bool create_tro_keyword_library(const QString& config_dir) {
    const QString path = tro_keyword_library_path(config_dir);
    if (QFileInfo(path).exists() || QFileInfo(path).isSymLink()) {
        return false;
    }
    replace_file(path, tro_starter_library());
    return true;
}

}  // namespace pavro
