// The rows of the module table.
#include "desktop_app/tools/modules.h"

#include "desktop_app/tools/collect_images.h"
#include "desktop_app/tools/convert_images.h"
#include "desktop_app/tools/generate_images.h"
#include "desktop_app/tools/image_to_text.h"
#include "desktop_app/tools/listing_images.h"
#include "desktop_app/tools/tro_keywords.h"
#include "desktop_app/tools/tro_scan.h"
#include "desktop_app/tools/video_plan.h"

#include <QDir>

#include <utility>

namespace pavro {

namespace {

// Sets only the label, key and default text; the rest keeps what FieldSpec itself starts with.
// Most other row builders start here and change the copy they get back, so a setting added here
// reaches nearly every form row.
FieldSpec entry(const QString& label, const QString& key, const QString& default_value) {
    FieldSpec field;
    field.label = label;
    field.key = key;
    field.default_value = default_value;
    return field;
}

// The default text stays empty because field_default answers a row marked OutputFolder with the
// current output directory and never looks at default_value. The key is fixed, so a form can hold
// one such row.
FieldSpec output_folder(const QString& label) {
    FieldSpec field = entry(label, QStringLiteral("output"), {});
    field.default_from = DefaultFrom::OutputFolder;
    field.pick_folder = true;
    return field;
}

// Works on its own copy and overwrites both pick flags and the file kinds. Leaving file_kinds out
// therefore clears any that the field had before.
FieldSpec picked(FieldSpec field, bool folder, bool file, QStringList file_kinds = {}) {
    field.pick_folder = folder;
    field.pick_file = file;
    field.file_kinds = std::move(file_kinds);
    return field;
}

// "名称 (*.a *.b)" for the suffixes ".a" and ".b".
QString file_kind(const QString& name, const QStringList& suffixes) {
    QStringList patterns;
    for (const QString& suffix : suffixes) {
        patterns.append(QLatin1Char('*') + suffix);
    }
    // The two-argument form of arg fills both places in one pass, so a "%2" inside the name would
    // be left as text. Chained calls would replace it with the patterns.
    return QStringLiteral("%1 (%2)").arg(name, patterns.join(QLatin1Char(' ')));
}

// The images every image tool reads: the suffixes of IMAGE_SUFFIXES, written
// out because this table is built while MODULES is initialised, which may be
// before IMAGE_SUFFIXES is.
QString images_kind() {
    return file_kind(QStringLiteral("图片"),
                     {QStringLiteral(".png"), QStringLiteral(".jpg"), QStringLiteral(".jpeg"),
                      QStringLiteral(".webp"), QStringLiteral(".bmp")});
}

// The choice texts are also the stored values: listing_rules turns check_only on only for exactly
// "是". Another spelling here would silently read as no.
FieldSpec yes_no(const QString& label, const QString& key, const QString& default_value) {
    FieldSpec field = entry(label, key, default_value);
    field.kind = FieldKind::Choice;
    field.choices = {QStringLiteral("是"), QStringLiteral("否")};
    return field;
}

// Has a key but no label or default text, so it can't be built through entry, which asks for all
// three.
FieldSpec chat_model_row() {
    FieldSpec field;
    field.kind = FieldKind::ChatModel;
    field.key = QStringLiteral("chat_model");
    return field;
}

FieldSpec image_settings_row() {
    FieldSpec field;
    field.kind = FieldKind::ImageSettings;
    return field;
}

// Every text row shares the key "prompt", even where the text merely explains the tool. A second
// one in the same form would collide with the first.
FieldSpec text(const QString& label, const QString& default_value) {
    FieldSpec field = entry(label, QStringLiteral("prompt"), default_value);
    field.kind = FieldKind::Text;
    return field;
}

// Builds one collection form; the modules made from it differ in name alone. Setting needs_source
// is what makes is_collection_module answer true for them.
ModuleSpec collection_module(const QString& name) {
    ModuleSpec spec;
    spec.name = name;
    spec.group = QStringLiteral("图片采集");
    spec.fields = {
        entry(QStringLiteral("关键词 / URL"), QStringLiteral("source"),
              QStringLiteral("输入关键词或网页地址")),
        output_folder(QStringLiteral("保存目录")),
        entry(QStringLiteral("最大数量"), QStringLiteral("count"), QStringLiteral("100")),
        entry(QStringLiteral("线程数"), QStringLiteral("threads"), QStringLiteral("10")),
        yes_no(QStringLiteral("跳过已采集"), QStringLiteral("skip_collected"),
               QStringLiteral("是")),
        text(QStringLiteral("采集说明"),
             QStringLiteral("下载网页中公开可访问的图片，自动去重并保存。")),
    };
    spec.needs_source = true;
    spec.verb = QStringLiteral("采集");
    spec.tool = collect_images;
    return spec;
}

// The order of the rows matters: module_names keeps it, and module_groups joins only neighbouring
// rows of the same group. As this can run during static initialisation, use literals and functions
// here, not constants that another source file defines.
std::vector<ModuleSpec> build_table() {
    std::vector<ModuleSpec> table;
    for (const char* name : {"Pinterest", "Temu", "Etsy", "Redbubble", "Midjourney", "Displate",
                             "Amazon", "Shein", "通用采集"}) {
        // The list holds narrow strings and its last name is Chinese, so the bytes have to be
        // decoded as UTF-8.
        table.push_back(collection_module(QString::fromUtf8(name)));
    }

    ModuleSpec image_text;
    image_text.name = QStringLiteral("AI图生文");
    image_text.group = QStringLiteral("图片标题");
    FieldSpec table_file = entry(QStringLiteral("输出表格"), QStringLiteral("output"),
                                 QStringLiteral("图生文结果.csv"));
    // Here the default text is a bare file name that field_default places in the output directory:
    // with "/data/out" the row shows "/data/out/图生文结果.csv".
    table_file.default_from = DefaultFrom::OutputFile;
    table_file.pick_save = true;
    table_file.file_kinds = {file_kind(QStringLiteral("CSV 表格"), {QStringLiteral(".csv")})};
    image_text.fields = {
        picked(entry(QStringLiteral("图片 / 文件夹"), QStringLiteral("input"),
                     QStringLiteral("选择图片或图片文件夹")),
               true, true, {images_kind()}),
        table_file,
        entry(QStringLiteral("线程数（最多5）"), QStringLiteral("threads"), QStringLiteral("3")),
        chat_model_row(),
        text(QStringLiteral("提示词"),
             QStringLiteral("请分析图片主体、材质、构图、色彩和适用场景，输出适合电商平台的"
                            "中文标题与描述。")),
    };
    image_text.needs_input = true;
    // This output row names a file, while the other modules with an output row name a folder. The
    // flag has to agree with the OutputFile default and the save picker set on table_file.
    image_text.output_is_file = true;
    image_text.tool = image_to_text;
    table.push_back(image_text);

    ModuleSpec tro;
    tro.name = QStringLiteral("TRO检测");
    tro.group = QStringLiteral("TRO检测");
    FieldSpec library =
        yes_no(QStringLiteral("使用词库"), QStringLiteral("use_library"), QStringLiteral("是"));
    library.open_button = QStringLiteral("打开词库");
    // The library is created before its path is handed back, as the path may otherwise name a file
    // that isn't there yet. The lambda captures nothing, so it can stay in the table for the life
    // of the program.
    library.open_file = [](const QString& config_dir) {
        create_tro_keyword_library(config_dir);
        return tro_keyword_library_path(config_dir);
    };
    tro.fields = {
        picked(entry(QStringLiteral("检测目录/文件"), QStringLiteral("input"),
                     QStringLiteral("选择图片目录，或 CSV/TXT 标题文件")),
               true, true,
               {file_kind(QStringLiteral("标题文件"),
                          {QStringLiteral(".csv"), QStringLiteral(".txt")}),
                images_kind()}),
        output_folder(QStringLiteral("结果目录")),
        library,
        text(QStringLiteral("风险关键词"),
             QStringLiteral("Disney, Marvel, Nike, Adidas, Pokémon, Star Wars, Ferrari, BMW, "
                            "Mercedes")),
    };
    tro.needs_input = true;
    tro.verb = QStringLiteral("检测");
    tro.tool = tro_scan;
    table.push_back(tro);

    ModuleSpec text_to_image;
    text_to_image.name = QStringLiteral("文本生图");
    text_to_image.group = QStringLiteral("图片工作台");
    text_to_image.fields = {
        picked(entry(QStringLiteral("提示词文档"), QStringLiteral("input"),
                     QStringLiteral("可选择 TXT 文档")),
               false, true, {file_kind(QStringLiteral("文本文档"), {QStringLiteral(".txt")})}),
        output_folder(QStringLiteral("输出目录")),
        text(QStringLiteral("提示词"),
             QStringLiteral("创建一张高质量电商产品图，主体清晰，背景整洁，构图专业。")),
        image_settings_row(),
    };
    // Only the prompt is required; the document row is optional, as its hint says. The next module
    // runs the same tool but requires an input as well.
    text_to_image.needs_prompt = true;
    text_to_image.tool = generate_images;
    table.push_back(text_to_image);

    ModuleSpec print_image;
    print_image.name = QStringLiteral("图生印刷图");
    print_image.group = QStringLiteral("图片工作台");
    print_image.fields = {
        picked(entry(QStringLiteral("输入图片/文件夹"), QStringLiteral("input"),
                     QStringLiteral("选择参考图片")),
               true, true, {images_kind()}),
        output_folder(QStringLiteral("输出图片/文件夹")),
        text(QStringLiteral("提示词"),
             QStringLiteral("提取参考图中的完整印刷图案主体，转换为平面印花，去除玻璃、汽车和"
                            "环境背景，保持主体完整。")),
        image_settings_row(),
    };
    print_image.needs_input = true;
    print_image.needs_prompt = true;
    print_image.tool = generate_images;
    table.push_back(print_image);

    ModuleSpec video;
    video.name = QStringLiteral("AI补视频");
    video.group = QStringLiteral("视频工作台");
    video.fields = {
        picked(entry(QStringLiteral("视频文件"), QStringLiteral("input"),
                     QStringLiteral("选择视频文件")),
               false, true,
               {file_kind(QStringLiteral("视频文件"),
                          {QStringLiteral(".mp4"), QStringLiteral(".mov"), QStringLiteral(".avi"),
                           QStringLiteral(".mkv"), QStringLiteral(".webm"), QStringLiteral(".flv"),
                           QStringLiteral(".wmv"), QStringLiteral(".m4v")})}),
        output_folder(QStringLiteral("输出目录")),
        text(QStringLiteral("任务要求"),
             QStringLiteral("分析视频并给出补帧、扩展镜头和画面优化方案。")),
    };
    video.needs_input = true;
    video.tool = video_plan;
    table.push_back(video);

    ModuleSpec conversion;
    conversion.name = QStringLiteral("格式转换");
    conversion.group = QStringLiteral("实用小工具");
    conversion.fields = {
        picked(entry(QStringLiteral("输入文件/目录"), QStringLiteral("input"),
                     QStringLiteral("选择图片或目录")),
               true, true, {images_kind()}),
        output_folder(QStringLiteral("输出目录")),
        entry(QStringLiteral("输出格式"), QStringLiteral("format"), QStringLiteral("png")),
        text(QStringLiteral("说明"), QStringLiteral("支持 PNG、JPG、WEBP 格式批量转换。")),
    };
    conversion.needs_input = true;
    conversion.verb = QStringLiteral("转换");
    conversion.tool = convert_images;
    table.push_back(conversion);

    ModuleSpec listing;
    listing.name = QStringLiteral("上架图处理");
    listing.group = QStringLiteral("实用小工具");
    // Takes a copy, because the list is a temporary that is gone after this statement and a
    // reference into it would dangle. The call relies on the preset table having at least one row.
    const QString first_platform = listing_platforms().front();
    FieldSpec platform = entry(QStringLiteral("平台"), QStringLiteral("platform"), first_platform);
    platform.kind = FieldKind::Choice;
    platform.choices = listing_platforms();
    // Choosing a platform yields pairs of field key and text, so the keys of the rows below must
    // match those in listing_preset_fields. "自定义" yields no pairs, which leaves the fields as they
    // are.
    platform.fills = listing_preset_fields;
    // Reads the opening values from the same source that fills the form later, so both agree with
    // the preset table. For the first platform "canvas" gives "2000x2000" and "max_kb" gives
    // "10240" (10 * 1024). A key the preset doesn't have gives an empty text.
    const auto preset_text = [&first_platform](const QString& key) {
        for (const auto& [field, text] : listing_preset_fields(first_platform)) {
            if (field == key) {
                return text;
            }
        }
        return QString();
    };
    // The default comes from the preset, so it must be spelled exactly like one of the choices.
    // listing_rules accepts the same texts, which means a new choice has to be added there too.
    const auto choice = [&preset_text](const QString& label, const QString& key,
                                       const QStringList& choices) {
        FieldSpec field = entry(label, key, preset_text(key));
        field.kind = FieldKind::Choice;
        field.choices = choices;
        return field;
    };
    listing.fields = {
        picked(entry(QStringLiteral("输入文件/目录"), QStringLiteral("input"),
                     QStringLiteral("选择图片或目录")),
               true, true, {images_kind()}),
        output_folder(QStringLiteral("输出目录")),
        platform,
        entry(QStringLiteral("画布"), QStringLiteral("canvas"),
              preset_text(QStringLiteral("canvas"))),
        choice(QStringLiteral("背景"), QStringLiteral("background"),
               {QStringLiteral("保留"), QStringLiteral("白色")}),
        choice(QStringLiteral("格式"), QStringLiteral("format"),
               {QStringLiteral("JPEG"), QStringLiteral("PNG"), QStringLiteral("WEBP")}),
        entry(QStringLiteral("大小上限（KB）"), QStringLiteral("max_kb"),
              preset_text(QStringLiteral("max_kb"))),
        entry(QStringLiteral("主体占比（%）"), QStringLiteral("subject_share"),
              preset_text(QStringLiteral("subject_share"))),
        yes_no(QStringLiteral("仅检查"), QStringLiteral("check_only"), QStringLiteral("否")),
        text(QStringLiteral("说明"),
             QStringLiteral("选择平台会填入该平台的画布、背景、格式、大小上限和主体占比，可再修改。"
                            "画布写 2000x2000（固定画布）或 1600（最长边）；主体占比用于白底规则。"
                            "仅检查只写检查报告，不输出图片。")),
    };
    listing.needs_input = true;
    // The rules returned are dropped; the call is made for the ValidationError it throws. A canvas
    // of "10x2000", for example, is refused because 10 is below the smallest side of 16.
    listing.validate = [](const FieldValues& vals) { listing_rules(vals); };
    listing.tool = listing_images;
    listing.verb = QStringLiteral("处理");
    table.push_back(listing);
    return table;
}

}  // namespace

// The table is built once, on the first call, and never changes afterwards. References and
// pointers into it, such as those module_spec returns, therefore stay valid until the program's
// statics are destroyed.
const std::vector<ModuleSpec>& module_specs() {
    static const std::vector<ModuleSpec> table = build_table();
    return table;
}

// Compares the whole name, case included, and returns the first match, so a second row with the
// same name could never be found. An unknown name gives null, which callers must check.
const ModuleSpec* module_spec(const QString& name) {
    for (const ModuleSpec& spec : module_specs()) {
        if (spec.name == name) {
            return &spec;
        }
    }
    return nullptr;
}

QStringList module_names() {
    QStringList names;
    for (const ModuleSpec& spec : module_specs()) {
        names.append(spec.name);
    }
    return names;
}

// Compares each row only with the group opened last. The two "实用小工具" rows stand together and share
// one group; moving another group's row between them would give two groups with that title.
std::vector<ModuleGroup> module_groups() {
    std::vector<ModuleGroup> groups;
    for (const ModuleSpec& spec : module_specs()) {
        // The empty test has to come first, since back() on an empty vector is undefined. For the
        // first row it also opens the first group.
        if (groups.empty() || groups.back().title != spec.group) {
            groups.push_back({spec.group, {}});
        }
        groups.back().modules.append(spec.name);
    }
    return groups;
}

// Decided by needs_source rather than by the group title, so renaming the group changes nothing
// here. An unknown name gives false.
bool is_collection_module(const QString& name) {
    const ModuleSpec* spec = module_spec(name);
    return spec != nullptr && spec->needs_source;
}

// Gives the text a row starts with. Both path cases use the platform's separators, so "C:/out"
// shows as "C:\out" on Windows.
QString field_default(const FieldSpec& field, const QString& output_dir) {
    switch (field.default_from) {
        case DefaultFrom::OutputFolder:
            return QDir::toNativeSeparators(output_dir);
        case DefaultFrom::OutputFile:
            // filePath returns an absolute default_value unchanged, so only a relative name ends
            // up inside output_dir.
            return QDir::toNativeSeparators(QDir(output_dir).filePath(field.default_value));
        // Plain text leaves the switch and is returned as written, without separator conversion,
        // which would alter slashes in ordinary text on Windows.
        case DefaultFrom::Text:
            break;
    }
    return field.default_value;
}

}  // namespace pavro
